// record.h: the ASF recording, fed by events from a transport. It knows
// the stream format and the output file, nothing of how the bytes came.
//
// A transport calls, in this order: record_begin; then for what the stream
// brings, record_header (a whole stream header), record_packet_room and
// record_packet (one data packet), record_entry_change (the server said
// that the next header starts another entry), record_foreign (bytes that
// carry nothing of the stream: counted, never written); then record_end
// with why the stream ended, and record_close for the result.
//
// The first header is inspected (asf.h), fills the caller's stream_info,
// and, in a file that already holds a recording (bytesdone above 0), is
// checked against it: on demand the same stream, live one of the same
// layout, which the packets go on after ("Appending to existing file!" is
// said on demand once the check has passed). A new file gets the header at
// offset 0. A later header of the same shape is a repeat; one after an
// entry change, or of another shape, begins the next entry: the current
// file is finished, the header inspected (its Content Description read
// into description, when given), and only a header that was accepted gets
// a file, which next_entry gives.
//
// The streams: on every header it accepts (each entry's too) the recording
// makes the choice of streams (asf_choose_streams, record_params
// .stream_cap), the one the transport asks the server for. When it keeps
// a subset, whatever the server sends, the payloads of the other streams
// are taken out of each packet (asf_filter_packet; a packet left with
// none is not stored), the header is stored with their objects padded
// (record_stored_header), and on demand the packets are stored densely,
// each at the next slot in the order they come (their numbers have gaps
// by design; one numbered at or below the last stored is passed over, and
// one not whole or cut short ends what the file holds); the counts say
// what is stored, and the durations stay the server's once the stream
// ended. A resumed file of a subset is asked again for its last packet
// (the session asks from its slot), and what comes is passed over up to
// the packet identical to it; one sent after it that comes first, or the
// stream's end before it, is the refusal of a file of another stream.
//
// Packets: on demand at the slot their sequence number gives, live at the
// next free slot with their times rebased, every one padded to the packet
// size. Each packet is read once (asf_read_packet), and every rule below
// reads that reading. A server may leave a packet's padding out, but a
// packet that the reading finds not whole (its payloads run past the bytes
// that came or past its own length, a payload of stream 0, no payload, a
// layout with nothing to read on by) is left out and said (once for each
// kind, then counted); on demand it is a gap, so the file ends before it
// and the recording is not stored completely. A live file starts at
// time 0: its first packet is sent at 0 and its earliest presentation time
// is the preroll (presentation times include it), whatever the server's
// times were; a continued recording goes on at the time offset. The
// server's clock is followed modulo 2^32 (its Send Time is 32-bit ms, and
// wraps after 49.7 days), and where it leaves the stream's pace (below) the
// stored times bridge the gap: the packet follows the last one stored by
// its Duration, as after a reconnection, and each stream's presentation
// times still rise. A live recording may be split into files of so many
// minutes. The time limit counts the stream time recorded, in every file
// of the recording and across its reconnections.
//
// The stream's pace: a Send Time more than 1 s before the previous one's,
// or more than a minute (and the previous packet's Duration) beyond it on
// top of the wall-clock time that passed between the two, is a jump of the
// server's clock, not stream time; so is one that takes what the steps of
// this try ran beyond their packets' Durations (and a second each) more
// than a minute ahead of the wall-clock time since its first packet, so
// that the allowance is had once, not at every step. Live servers send in bursts, and some
// step back a little (a packet sent with the time of its first payload),
// which stays within these bounds. A small step back keeps the Send Time
// at the one before it.
//
// The recording owns the output file while it runs: bytes gather in a
// 64 KiB buffer and go out with pwrite at explicit positions; a packet may
// be read straight into the buffer's free end (record_packet_room), so that
// it is copied once. The first failed write ends the recording, is reported
// once, and cuts the file back to what was stored before it. At the end
// the stored header is completed: the file size, the packet counts, and for
// a live recording the durations and flags: the Play Duration is the end of
// the last presentation time the file holds (which includes the preroll),
// that payload's time plus its duration (the step from its stream's
// presentation time before it, at most 1 s), or the end of its last packet
// after the preroll when that is later; the Send Duration is the Play
// Duration less the preroll. The completion, and a live recording that
// goes on in its file, read these times back from the last packets the
// file holds (its last 1 MiB, 64 packets at least). Standard output keeps
// the header as the server sent it (record_params.sequential).
//
// Messages go through the gui hooks; the transport hears of every packet
// through the progress callback, before the packet is stored, so that it
// prints its own progress line in the order of the stream.
//
// The files: record.cpp the events, a packet's way through them, the end
// and the result; entries.cpp the stream headers and the entries of a
// playlist; place.cpp a packet's place, what is left out, the on-demand
// slots and whether the stream ended whole; livetime.cpp a packet's time,
// the live clock, the rebasing with its lead, the joins and the split;
// output.cpp the buffer, the writes, the next file and the completion.
#ifndef MQ_RECORD_H
#define MQ_RECORD_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "asf/asf.h"

// Why a recording ended. The recording itself knows header only, refused,
// write failed, time limit and byte limit; the transport says complete, connection,
// malformed, server error and cancelled.
enum end_reason {
    END_NONE,        // not ended: go on (at the end: no stream was received)
    END_COMPLETE,    // the stream's end: "Transfer complete."
    END_TIME_LIMIT,  // a packet reached the time limit: "maxtime reached."
    END_HEADER_ONLY, // a probe that has what it came for: the header, or a
                     // packet that came before it
    END_CONNECTION,  // the connection failed or ended before the stream did:
                     // "Connection reset"
    END_MALFORMED,   // the transport could not frame what came
    END_REFUSED,     // the stream or the file was refused: a header that cannot
                     // be inspected or recorded, a different repeated header,
                     // a resumed file that holds another stream
    END_SERVER_ERROR, // the server ended the stream with an error
    END_WRITE_FAILED, // a write, seek or flush of the output file failed:
                     // "Write to '%s' failed: %s"
    END_CANCELLED,   // the run was cancelled when the transfer ended
    END_BYTE_LIMIT,  // the next packet would take what the reference wrote
                     // past its byte bound (record_quota): live the
                     // recording ends as at the time limit, on demand the
                     // download is not complete
};

// What a recording that ended by the connection says of a next entry.
enum {
    NEXT_NONE = 0,
    NEXT_IN_NEW_FILE = 1,   // the server announced another entry: ask again,
                            // into a new file
    NEXT_IN_THIS_FILE = 2,  // the file holds the next entry's header and no
                            // packet of it yet: ask again, into this file
};

struct record_result {
    end_reason reason;
    int stored;             // the stream was stored completely: it ended
                            // complete or at the time limit, not cancelled,
                            // the file holds the inspected header and at
                            // least one packet, and no write failed
    int rawfailed;          // (the transport's) a raw capture write failed
    int entries;            // files of later playlist entries begun
    int entries_failed;     // finished files that are not sound recordings
    int next;               // NEXT_*: the connection ended before the next
                            // entry's packets came, after packets were stored
    int inspected;          // the stream header arrived and was accepted
    uint32_t slots;         // packet slots the file holds at the end, when it
                            // holds the inspected header; else 0
    uint32_t packets;       // packets of the last file stored
    uint32_t last_time;     // the greatest packet time stored, ms (live:
                            // rebased, time_offset included); stored_time
                            // when no packet was stored
    uint32_t last_duration; // the Duration field of that packet, ms
    uint32_t time_before;   // live: ms recorded into the files of the
                            // recording before the last one, for a next try
    int64_t written;        // bytes this recording put into its files
};

// Why a packet was not stored, when the recording leaves the saying of it
// to the transport.
enum packet_fate {
    PACKET_TAKEN,           // stored, or not stored and said why
    PACKET_BEFORE_HEADER,   // no header inspected yet: the packet has no place
    PACKET_TOO_LONG,        // longer than the header's packet size
    PACKET_CUT_SHORT,       // not whole (the file has none of it)
};

// Messages that a server can bring about for every packet it sends. Each
// is said the first time it comes in a transfer and after that only
// counted; when the transfer ends (record_end) the count is said once,
// before the closing message: the label given with the first, then "(the
// same 298 more times)". So neither a log nor a terminal, whose status line
// stands below the messages, is flooded.
enum repeated_message {
    REPEAT_NUMBER_JUMP,     // a live packet number that does not follow the last
    REPEAT_NOT_WHOLE,       // a packet whose payloads run past what came
    REPEAT_PAST_LENGTH,     // ... past its length less its padding
    REPEAT_NO_STREAM,       // ... that holds no payload of a stream
    REPEAT_UNREADABLE,      // ... of a layout with nothing to read on by
    REPEAT_BEYOND_COUNT,    // an on-demand packet beyond the header's count
    REPEAT_BEFORE_HEADER,   // a data packet before the stream header
    REPEAT_TOO_LONG,        // a data packet longer than the packet size
    REPEAT_UNKNOWN_CHUNK,   // a chunk of a type the transport does not know
    REPEAT_KINDS
};

// The progress of one packet, for the transport's progress line.
struct record_progress {
    int64_t bytesdone;      // bytes counted before this packet
    uint32_t sequence;      // its place (live: renumbered)
    int32_t percent;        // hundredths of a percent
    const char *timetext;   // 16 bytes readable; "???" without a time
    int timelen;
};

// The bytes that the files of one reference may take (-Q), over all its
// tries and files: its headers and its packets, each padded to the packet
// size (a packet that a file holds already is not written again, and a
// resumed file counts only what is written to it now). The packet that
// would take them past most is not written: the recording ends there,
// said once.
struct record_quota {
    int64_t most;           // the bound; 0: none
    int64_t before;         // written by the reference's earlier tries
    const char *said;       // the bound as the message says it ("100 KiB")
};

struct record_params {
    int headeronly;         // a probe: end once the header is known
    FILE *outfile;          // the stream file; or nullptr: with next_entry,
                            // the file of a later entry, had from it once
                            // the first header is accepted; without it,
                            // nothing is stored
    const char *outname;    // its name, for messages; or nullptr
    int sequential;         // outfile is standard output, which takes the
                            // bytes in order and cannot be read or sought
                            // (a pipe): every byte is written once, after
                            // the one before it; nothing is resumed, cut
                            // back or completed in place, and an on-demand
                            // packet goes out only in its turn (one that
                            // skips ahead is a gap that ends the stream)
    int64_t bytesdone;      // bytes the file holds already: above 0, resumed
    stream_info *info;      // filled by the header inspection
    int64_t maxms;          // the time limit, ms; 0: none
    int64_t splitms;        // live: files of this many ms; 0: one file
    // The file of the next playlist entry (or of the next part of a split
    // recording): closes the old file and returns the new one with its
    // name, or nullptr (after saying why). Without it, another entry ends
    // the recording. part_ms: for a part of a split recording, the stream
    // time recorded before it (time_before); -1 for a playlist's entry.
    FILE *(*next_entry)(void *ctx, int64_t part_ms, const char **name);
    void *next_ctx;
    asf_description *description; // receives the Content Description; or nullptr
    // A live broadcast that goes on in a file holding an earlier part of it.
    uint32_t time_offset;   // ms added to every rebased packet time
    uint32_t stored_time;   // the greatest packet time the file holds, ms
    uint32_t time_before;   // ms recorded into earlier files, counted toward
                            // the time limit
    // On demand, with no file yet: the file of the entry stored before this
    // connection, which the server ended. A first header that it holds is
    // that entry sent again, not the next one: the stream ends complete,
    // and nothing is stored again. Or nullptr.
    FILE *entry_before;
    const record_quota *quota; // the byte bound; or nullptr: none
    void (*progress)(void *ctx, const record_progress *p); // or nullptr
    void *progress_ctx;
    // Set when the run is cancelled (a signal handler's flag); or nullptr.
    const volatile sig_atomic_t *cancelled;
    // The choice of streams (asf_choose_streams) made on every header the
    // recording accepts: 0 the best of each bitrate group, ASF_STREAMS_ALL
    // every stream, above 0 a cap in bit/s. The transport asks the server
    // for the same choice.
    int64_t stream_cap;
};

// 64 KiB: the output buffer. A header or a packet goes in whole, so what
// the file holds after the last write that succeeded ends at a packet
// boundary.
enum { RECORD_BUFFER_CAP = 65536 };

// Where the stream header stands. It is stored only once it has been
// inspected, and only once; a resumed file holds one already, which the
// inspected header must match.
enum header_state {
    AWAITING_HEADER,  // nothing inspected, nothing written
    AWAITING_RESUMED, // nothing inspected; the file holds an earlier header
    HEADER_KNOWN,     // inspected, but not at offset 0 of the file: there is
                      // no file, or it is not written yet, or its write failed
    HEADER_STORED,    // inspected and written at offset 0 by this recording
    HEADER_RESUMED,   // inspected and found at offset 0 of the resumed file
};

// What a live file holds of each stream's presentation times, and of its
// send times.
enum { RECORD_STREAMS = 128 };  // stream numbers are 7 bits
struct record_stream {
    uint32_t top;               // the greatest presentation time, ms
    uint32_t step;              // how far the payload that set it passed the one
                                // before: its duration, at most 1 s
    uint8_t seen;               // a payload of the stream is there
    uint8_t joined;             // one came after the last join
};
struct record_times {
    record_stream stream[RECORD_STREAMS];
    int have_send;
    uint32_t send_top;          // the greatest Send Time
    uint32_t send_duration;     // that packet's Duration
};

struct record_out {
    int64_t pos;                // file position of data[0]
    size_t len;
    int has_header;             // data[0] is the start of the stream header
    int32_t packets;            // packets in it
    uint32_t maxtime;           // greatest packet time among them
    uint32_t maxduration;       // the Duration of the last packet of that time
    uint8_t data[RECORD_BUFFER_CAP];
};

// The recording's own state; the caller only provides the memory.
struct recording {
    record_params p;
    FILE *outfile;
    const char *outname;
    int outfd;                  // outfile's descriptor; -1: none
    int write_error;            // errno of the first failed write; 0: none
    int64_t filled;             // the file holds what was written below this
    int64_t written;            // bytes put into the files (record_quota)
    int64_t bytesdone;
    stream_info *info;
    header_state header;
    int header_repeat_logged;
    int have_lastseq;           // live: a packet came, numbered lastseq
    uint32_t lastseq;
    uint32_t packetlimit;       // Data Packets Count of the header; 0: none
    uint32_t splitms;           // live: a new file after this much; 0: never
    uint32_t time_offset;       // live: the time of the file's first packet
    uint32_t time_before;       // live: ms recorded into earlier files
    // The live clock: where the last timed packet fell.
    int clock_set;              // a packet was timed in this file
    uint32_t clock_sent;        // its Send Time, as the server gave it
    int64_t clock_time;         // its time in the file
    uint32_t clock_duration;    // its Duration
    uint64_t clock_wall;        // when it came, ms of the wall clock
    // The pace of this try: when its first timed packet came, and how far
    // its steps took the time beyond their packets' Durations.
    int pace_set;
    uint64_t pace_wall;
    int64_t pace_excess;
    int lead_set;               // lead is known for this try of the file
    int64_t lead;               // ms added to presentation times beyond the
                                // send time's rebasing: the file's earliest
                                // one is the preroll
    int join;                   // the packets follow a join: each stream's
                                // first one after it passes its stored ones
    int jump_said;
    // The time text of the last packet with a time, and its whole second:
    // the next one within that second differs in its milliseconds alone.
    char timetext[16];
    int timetext_len;           // 0: none yet
    uint32_t timetext_second;
    record_times times;         // of the packets stored in this file
    uint32_t maxtimecode;       // of the packets that reached the file
    uint32_t lastduration;      // the Duration of the last packet of that time
    uint32_t first_slot;        // the whole slots of a resumed file; live:
                                // the slot of the first packet stored
    uint32_t next_slot;         // on demand: every slot below it is stored
    uint64_t ahead;             // on demand: bit i, slot next_slot + i stored
    uint32_t start_slot;        // next_slot when the header came
    int end_said;               // the closing message was said where found
    int32_t packetcount;        // packets stored (in the file or buffered)
    int entry_change;           // a new header starts a new file
    int entries;                // files of later entries begun
    int entries_failed;         // finished entry files that are not sound
    int64_t packets_total;      // packets stored over all entries
    uint64_t gained;            // of them, those that added to a file (see
                                // record_gained)
    uint8_t fileid[FILE_ID_SIZE]; // the File ID of the inspected header
    int sound;                  // the last file finished is a sound recording
    int entry_again;            // the first header is entry_before's
    int entry_broken;           // on demand: the entry the server ended has a
                                // hole or is short (said)
    int complete;               // the file is being finished at the stream's
                                // (or the entry's) end
    uint8_t durations[16];      // on demand: Play and Send Duration of the
                                // inspected header, as the server sent them
    packet_fate fate;           // of the last packet
    int dropped;                // on demand: a packet not whole was left out,
    uint32_t dropped_slot;      //   the greatest of their numbers
    const char *repeat_label[REPEAT_KINDS]; // said once: the label of its count
    uint32_t repeat_more[REPEAT_KINDS];     // then this many more times
    // A subset of the streams is kept (asf_kept_streams): payloads of the
    // others are taken out of every packet, the header stored has their
    // objects padded, and on demand packets are stored densely, in their
    // order at the next slot, as their numbers have gaps by design.
    int subset;
    uint8_t kept[128];
    int dense_have_last;        // on demand, subset: a packet was stored in
    uint32_t dense_last;        //   this try, of this server number
    int dense_seek;             // resumed subset: the packets that come are
                                // passed over up to the one the file ends with
    int dense_seek_send_known;  //   whose Send Time is known:
    uint32_t dense_seek_send;
    record_out out;
    // The padded stream header while it is inspected, and a packet with
    // the payloads of the streams not kept taken out, on its way into the
    // output buffer.
    uint8_t scratch[RECORD_BUFFER_CAP];
    // A packet that a split finds in the output buffer's free end moves
    // here, since the next file's header goes into the buffer.
    uint8_t moved[RECORD_BUFFER_CAP];
};

void record_begin(recording *r, const record_params *p);

// The stream header as a recording with the stream cap cap
// (record_params.stream_cap) stores it: the len bytes at h copied to out,
// and when the choice keeps a subset of the streams, the objects of the
// others padded (asf_pad_unkept). Returns 1 for a subset, else 0 (out is
// h's bytes). A file that holds the recording of a subset holds this
// header, and its packets in their order, one slot each, whatever their
// numbers were: a resume asks again for the last packet it holds.
int record_stored_header(const uint8_t *h, int32_t len, int64_t cap, uint8_t *out);

// A whole stream header of len bytes, at most RECORD_BUFFER_CAP (a longer
// one is refused); sequence is the transport's number of it (0 without
// one), for the front end. END_NONE to go on, or why the
// recording ends (END_HEADER_ONLY for a probe).
end_reason record_header(recording *r, uint32_t sequence, const uint8_t *header, int32_t len);

// Bytes counted so far (headers, packets and foreign bytes).
int64_t record_bytes(const recording *r);

// Whether a header has been inspected, so that packets have their places.
int record_has_header(const recording *r);

// A count that grows with every packet that adds to the recording: live,
// every packet stored; on demand, every packet stored into a slot that
// held none (a packet sent again adds nothing). The transports measure a
// stream's progress by it.
inline uint64_t record_gained(const recording *r) { return r->gained; }

// Where a packet body of length bytes may be read so that it is stored
// without another copy: the output buffer's free end; nullptr when it
// cannot be stored from there (the caller reads it elsewhere). Inline,
// below: it is asked for every packet.
inline uint8_t *record_packet_room(recording *r, int32_t length);

// One data packet: received of its expected bytes at body (which may be
// rewritten in place). A packet cut short is not stored. END_NONE to go
// on, or why the recording ends.
end_reason record_packet(recording *r, uint32_t sequence, uint8_t *body, int32_t received,
                         int32_t expected);

// What became of the last packet, for the transport to say in its own
// terms: PACKET_TAKEN when it was stored, or had its say already.
packet_fate record_packet_fate(const recording *r);

// Whether a message of kind m is to be said now: 1 the first time in this
// recording, which keeps label (a static text naming the message, its
// values as "...") for the count; 0 after that, and counted.
int record_say_once(recording *r, repeated_message m, const char *label);

// The server announced that the next header begins another entry.
void record_entry_change(recording *r);

// Bytes that carry nothing of the stream, counted but never written.
void record_foreign(recording *r, uint32_t sequence, int32_t len);

// The stream ended for why: what is buffered is written, the closing
// message said (none for a broken connection once the run is cancelled: the
// cancellation's notice is the last word), the file completed. Returns the reason, END_WRITE_FAILED
// when the last write failed.
end_reason record_end(recording *r, end_reason why);

// The result of a recording that ended for why (after record_end; the
// transport may have found it cancelled meanwhile).
void record_close(recording *r, end_reason why, record_result *result);

// ---------------------------------------------------------------------------
// The recording's own, shared by its files (see the top). Not for callers.

enum { TIMETEXT_CAP = 64 };

// The packet in hand.
struct packet_in_hand {
    uint32_t sequence;          // as numbered; live: renumbered to its slot
    uint8_t *body;
    int32_t received;           // bytes held, from body's start
    int32_t expected;           // bytes of the whole packet
    uint32_t packettime;         // the packet's time in ms; 0 without one
    uint32_t rectime;           // live: the time recorded up to this packet
    int64_t at;                 // live: its time in the file
    uint64_t wall;              // live: when it came
    int jump;                   // live: its time jumps, and at bridges it
    asf_packet read;            // its reading, made once; live: its times
                                // as stored
    uint32_t packetduration;    // its Duration field in ms; 0 without one
    int32_t percent;            // progress, hundredths of a percent
    char timetext[TIMETEXT_CAP]; // "???" without a time
    int timelen;                // its length: at most 15
};

inline int header_inspected(const recording *r) { return r->header >= HEADER_KNOWN; }

// record.cpp. Something was counted: the front end hears of it.
void counted(const recording *r, const char *timetext, int32_t percent,
             uint32_t sequence, uint32_t packettime);

// entries.cpp. The whole header is there: inspect it, and in a resumed file
// check it; store it (a resumed file keeps its own). An on-demand entry
// that the server ended is checked as the end of a download is.
end_reason header_complete(recording *r, const uint8_t *h, int32_t len);
end_reason store_header(recording *r, uint32_t sequence, const uint8_t *h, int32_t len);
void check_entry_end(recording *r);

// place.cpp. The place of a packet: 0, or -1 for one that is not stored.
// Whether it is longer than the packet size; whether it was left out as
// not whole (and said). On demand, the stream's end is its end only with
// no slot missing: why, or END_CONNECTION (said).
int place_packet(recording *r, packet_in_hand *pk);
// record.cpp. A resumed file found not to be the stream's: said, and left
// as it is. END_REFUSED.
end_reason refuse_resumed(recording *r);
int longer_than_packet(const recording *r, const packet_in_hand *pk);
int left_out(recording *r, packet_in_hand *pk);
end_reason whole_or_broken(recording *r, end_reason why);

// livetime.cpp. A live packet's place in time, before the split; the split
// that it may begin; its time, Duration and progress, rebased live; the
// greatest packet time so far, and the Duration of the last of that time.
void clock_live(recording *r, packet_in_hand *pk);
end_reason maybe_split(recording *r, packet_in_hand *pk);
void time_packet(recording *r, packet_in_hand *pk);
void note_time(uint32_t *maxtime, uint32_t *duration, const packet_in_hand *pk);

// output.cpp; the on-demand slots (out_in_window to out_cut_at_hole) are
// place.cpp's.

// Puts len bytes and then zeroes up to size bytes at pos of the file, as
// one piece. 0, or -1 once a write failed.
int out_put(recording *r, int64_t pos, const void *data, size_t len, size_t size);
int out_flush(recording *r);
void out_write_failed(recording *r, int err);
// The size of the output file, or -1; the whole packet slots of size bytes.
int64_t out_size(const recording *r);
uint64_t out_slots(const recording *r, int64_t size);
// The file holds the inspected header, so its fields may be completed.
int out_header_in_file(const recording *r);
// Ends the file of the current entry: what is buffered is written and the
// header completed. Returns whether it is a sound recording: the inspected
// header, at least one packet, every write made.
int out_finish_file(recording *r);
// Finishes the current file (one that is no sound recording is counted
// failed) and lets it go: nothing of the next file is known yet, and there
// is none until out_open_file. END_NONE or END_WRITE_FAILED.
end_reason out_next_file(recording *r);
// The next file, from next_entry (part_ms as it takes it): END_NONE, or
// END_REFUSED when it gave none.
end_reason out_open_file(recording *r, int64_t part_ms);
// On demand, packets may come a little out of order, but a file holds no
// hole: a packet is placed at most ORDER_WINDOW slots past the first slot
// still missing. out_in_window says whether seq may be placed; out_mark_slot
// notes that it was, 1 when the slot was not stored before (out_slot_stored
// says whether it is); out_cut_at_hole cuts off what lies past a slot still
// missing at the end, so that the file ends at its last whole packet before
// the hole, where a resume goes on.
enum { ORDER_WINDOW = 64 };
int out_in_window(const recording *r, uint32_t seq);
int out_mark_slot(recording *r, uint32_t seq);
int out_slot_stored(const recording *r, uint32_t seq);
// Whether the file holds the len bytes at body in slot seq (written before
// this recording: the output buffer is not looked at).
int out_slot_holds(recording *r, uint32_t seq, const uint8_t *body, int32_t len);
void out_cut_at_hole(recording *r);

// Splits a live recording: the current file is finished and the recording
// goes on in the next one, which gets the same stream header and starts at
// time 0 with the packet in hand.
end_reason out_split_file(recording *r);

// Adds what a stored packet's times are to m.
void out_note_times(record_times *m, const asf_packet *t);
// The times of the last packets of the file (the last 1 MiB, 64 packets at
// least), read back into m; the output buffer must be empty.
void out_scan_times(recording *r, record_times *m);

// Whether the run was cancelled, as the recording was told.
inline int record_cancelled(const recording *r) { return r->p.cancelled && *r->p.cancelled; }

inline uint8_t *record_packet_room(recording *r, int32_t length)
{
    record_out *b = &r->out;
    size_t size = r->info->minpacketsize; // 20 to 65535 once inspected
    if (!r->outfile || r->write_error || r->p.headeronly || r->header < HEADER_KNOWN ||
        length > (int32_t)size)
        return nullptr;
    if (sizeof b->data - b->len < size && out_flush(r) != 0)
        return nullptr;
    return b->data + b->len;
}

#endif
