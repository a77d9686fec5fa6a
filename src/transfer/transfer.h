// transfer.h: one transfer from connection to stored file. transfer_run
// connects to the server or proxy, sends the request the caller composed,
// reads and classifies the reply, and for a stream receives its chunks,
// stores the header and every data packet at the place its sequence number
// gives (live: the next slot), and completes the stored header. A live
// transfer into a file that holds an earlier part of the same broadcast
// goes on after it, its times after the stored ones (transfer_params). A
// receive that waits for the idle limit ends it like a broken connection
// (net.h). It works in the caller's buffers
// and allocates nothing; its working state lives on its own stack. It
// reports through the gui hooks, puts what it found in the caller's
// stream_info record (asf.h), which it clears at entry, the stream's
// Content Description in the caller's record when one is given, and why it
// ended in the caller's transfer_result. collectdata is the same transfer
// with its fifteen parameters.
//
// Also here: the three request texts (request.cpp), byte for byte those of
// the Windows Media player.
#ifndef MQ_TRANSFER_H
#define MQ_TRANSFER_H

#include <cstdint>
#include <cstdio>

#include "asf/asf.h"

struct hostent;

// Why a transfer ended.
enum end_reason {
    END_NONE,        // no stream was received: a reply without one (inside
                     // the chunk loop: not ended, go on)
    END_COMPLETE,    // the end chunk: "Transfer complete."
    END_TIME_LIMIT,  // a packet reached the time limit: "maxtime reached."
    END_HEADER_ONLY, // a probe that has what it came for: the header, or a
                     // data chunk that came before it
    END_CONNECTION,  // the connection failed, or ended (closed, reset, or
                     // silent for the idle limit) before the reply header was
                     // whole, or at or inside a chunk: "Connection reset"
    END_MALFORMED,   // a chunk that cannot be framed: its length fields differ,
                     // it has no body, or it does not fit the buffer
    END_REFUSED,     // the stream or the file was refused: a header that cannot
                     // be inspected or recorded, a different repeated header,
                     // a resumed file that holds another stream
    END_SERVER_ERROR, // an end chunk with an error reason: "Server ended the
                     // stream: 0x%08x"
    END_WRITE_FAILED, // a write, seek or flush of the output file failed:
                     // "Write to '%s' failed: %s"
    END_CANCELLED,   // abortflag was set when the transfer ended
};

// What a transfer is given. The fields up to maxminutes are collectdata's
// parameters, with the same meanings, but for bytesdone, which may pass
// 2 GiB.
struct transfer_params {
    int headeronly;         // a probe: stop once the header is known
    int dumpheaders;        // log the request and the reply header (-d)
    FILE *rawfile;          // receives every byte read; or nullptr
    FILE *outfile;          // the stream file; or nullptr. Written through
                            // its descriptor at explicit positions, never
                            // through the stream's own buffer
    int64_t bytesdone;      // bytes already stored: above 0, a resume
    char *buffer;           // the request on entry, then bodies
    int32_t buffersize;
    int32_t requestlength;
    struct hostent *hostentry;
    char *hostname;         // 512 bytes; receives hostentry's official name
    uint32_t hostaddress;   // network order, when hostentry is nullptr
    uint16_t port;
    int sockettype;
    stream_info *info;      // the caller's record, cleared at entry
    int32_t maxminutes;     // 0: no time limit
    const char *outname;    // outfile's name, for messages; or nullptr
    const char *rawname;    // rawfile's name, for messages; or nullptr
    // A server that plays a playlist starts each entry with a new stream
    // header, after an end chunk of Reason 1 or a stream change, or simply
    // a header of another shape or File ID. When next_entry is given, the
    // current file is completed and next_entry(next_ctx, &name) is asked
    // for the file of the new entry: it closes the old one and returns the
    // new one with its name, or nullptr (after saying why) to end the
    // transfer there. Without it, such a header ends the recording.
    FILE *(*next_entry)(void *ctx, const char **name);
    void *next_ctx;
    // A live recording is split into files of this many minutes of stream
    // time, through next_entry: each file starts at a packet, at time 0,
    // with the stream header, and is completed. 0: one file.
    int32_t splitminutes;
    asf_description *description; // receives the Content Description of the
                            // inspected header (transfer_run empties it at
                            // entry); or nullptr
    int idle_limit;         // seconds without a byte that end the transfer,
                            // which also bound its connect (net.h); 0: none

    // A live broadcast that goes on in a file which holds an earlier part of
    // it (bytesdone above 0): the stored header stays, the stream's must have
    // the same layout (asf_stored_header_continues), and the packets follow
    // the last whole packet slot of the file.
    uint32_t time_offset;   // ms added to every rebased packet time
    uint32_t stored_time;   // the greatest packet time the file holds, ms
    uint32_t time_before;   // ms recorded into earlier files of the same
                            // recording, counted toward the time limit
};

// What a transfer that ended by the connection says of a next entry.
enum {
    NEXT_NONE = 0,
    NEXT_IN_NEW_FILE = 1,   // the server announced another entry: ask again,
                            // into a new file
    NEXT_IN_THIS_FILE = 2,  // the file holds the next entry's header and no
                            // packet of it yet: ask again, into this file
};

struct transfer_result {
    end_reason reason;
    int stored;             // the stream was stored completely: the end
                            // chunk or the time limit ended a stream
                            // transfer that was not cancelled, the file
                            // holds the inspected header and at least one
                            // packet, and no write failed
    int rawfailed;          // a write of the raw capture failed, was
                            // reported, and the capture was stopped
    int entries;            // files of later playlist entries begun
    int entries_failed;     // finished files that are not sound recordings
    int next;               // NEXT_*: the connection ended before the next
                            // entry's packets came, after packets of this
                            // transfer were stored
    int inspected;          // the stream header arrived and was accepted;
                            // a probe without it has found nothing to record
    uint32_t slots;         // packet slots the file holds at the end, when it
                            // holds the inspected header; else 0
    uint32_t packets;       // packets this transfer stored
    uint32_t last_time;     // the greatest packet time stored, ms (live:
                            // rebased, time_offset included); stored_time
                            // when no packet was stored
    uint32_t last_duration; // the Duration field of that packet, ms
};

// One transfer; the result is also complete when it fails at once.
void transfer_run(const transfer_params *p, transfer_result *result);

// One transfer. Returns abortflag as it stands at the end (1: cancelled).
// hostname is a 512-byte buffer; it receives the official name of
// hostentry when one is given.
int collectdata(int headeronly, int dumpheaders, FILE *rawfile, FILE *outfile,
                int32_t bytesdone, char *buffer, int32_t buffersize,
                int32_t requestlength, struct hostent *hostentry,
                char *hostname, uint32_t hostaddress, uint16_t port,
                int sockettype, stream_info *info, int32_t maxminutes);

// Request composition. Kinds of request.
enum { REQUEST_PROBE, REQUEST_ONDEMAND, REQUEST_BROADCAST };

struct request_fields {
    const char *target;     // urlpath, or proxyurl when a proxy is used
    const char *host;       // the Host line; nullptr through a proxy
    const char *clientguid; // the reference's GUID text
    const char *authtext;   // Base64 credentials; nullptr for none
    uint32_t offset_first;  // stream-offset pair of the on-demand request
    uint32_t offset_second;
    uint32_t duration;      // max-duration of the on-demand request
    const uint8_t *streams; // the stream numbers to select, streamcount of
    int streamcount;        // them; none, or stream 1 alone: stream 1
};

// Writes the request text with its terminator into buf; returns its length
// (the terminator not counted), or -1 when it does not fit cap.
int compose_request(char *buf, int cap, int kind, const request_fields *f);

// The Basic credentials "user:password" (none counts as empty) encoded
// into authtext (cap bytes). Returns 0, or -1 when the credentials text
// does not fit its 512-byte buffer (authtext is then empty).
int make_authtext(char *authtext, int cap, const char *username,
                  const char *password);

// The second half of a transfer, after the request was sent: empties the
// ring, reads and classifies the reply on sock, runs the chunk loop for a
// stream and completes outfile. It neither creates nor closes sock, and
// uses of p neither the request nor the connection fields. Tests and fuzz
// harnesses call it on a socket of their own.
void transfer_receive(int sock, const transfer_params *p, transfer_result *result);

#endif
