// mmst.h: MMS over TCP (MS-MMSP), the transport of mmst:// references, on
// port 1755 unless the URL names one.
//
// One try is one connection: Connect, ConnectFunnel, OpenFile (the URL
// path without its leading '/'), ReadBlock (the stream header, in data
// packets whose flags say "more follows" until the last fragment); for a
// probe that is all. The probe keeps its connection once the header came
// (the one static of the module, in play.cpp): the session looks at the
// header between the two calls, and the play goes on on that connection,
// the header given to its recording from the call's buffer; any other
// call, or the row's release, closes a kept connection with CloseFile. To
// play: StreamSwitch (the streams chosen from the header, transport.h)
// and StartPlaying, from the first packet
// or, resuming, from the packet where the file's whole packets end; then
// data packets, each one ASF data packet, until ReportEndOfStream. A
// server playlist ends an entry with ReportEndOfStream of result 1 and a
// ReportStreamChange: the header is read again and the next entry played
// into the recording's next file. The server's Ping is answered with a
// Pong at any time; CloseFile ends the call.
//
// What the server says is untrusted: every length is checked against what
// arrived and against the header's packet size; a command of an unknown
// kind is logged once and passed over; a non-zero result is "Server error
// 0x%08x"; a password demand is refused (no authentication over TCP). The
// idle limit bounds every wait (net.h), and a deadline of that length the
// whole of each step: a reply owed, the stream header, and in the play the
// next packet that adds to the recording, so that neither trickled bytes
// nor messages that store nothing (Pings, packet pairs) keep it going.
// Every byte comes through the ring, so the raw capture holds the bytes
// received on the connection.
//
// Framing (all integers little-endian). A command is a 40-byte header
// followed by its fields, padded with zeros to a multiple of 8:
//   off size
//    0   1  0x01
//    4   4  session signature 0xB00BFACE
//    8   4  messageLength: bytes from offset 16 to the end
//   12   4  seal "MMS "
//   16   4  chunkCount: messageLength / 8
//   20   2  sequence of the sender's commands
//   24   8  timeSent (0)
//   32   4  chunkLen: chunkCount - 2
//   36   4  MID: command number, direction 3 (to the server) or 4 (from it)
//   40      fields; a server's reply begins with its result (HRESULT)
// A data packet has an 8-byte header of its own, told apart by the
// signature's absence: LocationId (4), incarnation (1), flags (1), and
// PacketSize (2) counting these 8 bytes.
#ifndef MQ_MMST_H
#define MQ_MMST_H

#include <cstddef>
#include <cstdint>

#include "transport/transport.h"

extern const transport_ops mmst_transport;

enum : uint32_t { MMST_SIGNATURE = 0xB00BFACE };
enum {
    MMST_HEADER = 40,          // command header, to the first field
    MMST_DATA_HEADER = 8,
    MMST_MESSAGE_CAP = 65536,  // the longest command taken
};

// What one message of the server is, from its first bytes. kind is
// MMST_COMMAND (mid and length set), MMST_DATA (location, incarnation,
// flags, length: the whole packet with its 8-byte header), or
// MMST_BROKEN: a length that cannot be (a command shorter than its header
// or longer than MMST_MESSAGE_CAP, a data packet shorter than its header).
enum { MMST_BROKEN, MMST_COMMAND, MMST_DATA };
struct mmst_frame {
    int kind;
    uint32_t mid;              // commands: after the whole header came
    uint32_t length;           // bytes of the whole message
    uint32_t location;         // data
    uint8_t incarnation;
    uint8_t flags;
};

// Frames the message whose first 16 bytes are at head (a data packet needs
// only 8): sets kind and length, and for data its fields.
void mmst_frame_head(const uint8_t *head, mmst_frame *f);

// The fields of ReportOpenFile (0x00040006) that the client uses, from the
// whole message of len bytes. 0, or -1 when it is too short.
struct mmst_open_file {
    uint32_t file_id;
    uint32_t attributes;
    uint32_t packet_size;
    uint32_t packet_count;     // low word
    uint32_t header_size;
};
int mmst_read_open_file(const uint8_t *msg, size_t len, mmst_open_file *out);

// One call on a socket of the caller's (tests and fuzz harnesses); the
// socket is neither made nor closed. A call whose recording is headeronly
// is a probe.
void mmst_exchange(int sock, const play_call *call, record_result *result);

// ---------------------------------------------------------------------------
// The transport's own, shared by its files (frames.cpp: framing and the
// command texts; mmst.cpp: the commands and the header; play.cpp: the play,
// the call and the transport's row). Not for
// callers.

// The fields of a command being built; overflow once one did not fit.
struct mmst_fields {
    uint8_t data[2048];
    size_t len;
    int overflow;
};
void fields_begin(mmst_fields *f);
void fields_long(mmst_fields *f, uint32_t v);
void fields_short(mmst_fields *f, uint16_t v);
void fields_double(mmst_fields *f, double v);
void fields_text(mmst_fields *f, const char *text);

// The whole command mid with fields f into out (cap bytes): its length, or
// 0 when it does not fit.
size_t mmst_command(uint8_t *out, size_t cap, uint32_t mid, uint16_t seq, const mmst_fields *f);

// Commands, incarnations and flags of the exchange.
enum : uint32_t {
    MMST_CMD_CONNECT = 0x00030001,
    MMST_CMD_CONNECT_FUNNEL = 0x00030002,
    MMST_CMD_OPEN_FILE = 0x00030005,
    MMST_CMD_START_PLAYING = 0x00030007,
    MMST_CMD_CLOSE_FILE = 0x0003000D,
    MMST_CMD_READ_BLOCK = 0x00030015,
    MMST_CMD_PONG = 0x0003001B,
    MMST_CMD_STREAM_SWITCH = 0x00030033,
    MMST_REP_CONNECTED = 0x00040001,
    MMST_REP_FUNNEL = 0x00040002,
    MMST_REP_FUNNEL_REFUSED = 0x00040003,
    MMST_REP_STARTED_PLAYING = 0x00040005,
    MMST_REP_OPEN_FILE = 0x00040006,
    MMST_REP_READ_BLOCK = 0x00040011,
    MMST_REP_PASSWORD = 0x0004001A,
    MMST_REP_PING = 0x0004001B,
    MMST_REP_END_OF_STREAM = 0x0004001E,
    MMST_REP_STREAM_CHANGE = 0x00040020,
    MMST_REP_STREAM_SWITCH = 0x00040021,
};

// The play incarnations of ReadBlock and StartPlaying; a data packet
// carries the low byte of the one that asked for it. Packet-pair packets
// (bandwidth probes) carry 0xFF.
enum { MMST_INCARNATION_HEADER = 2, MMST_INCARNATION_MEDIA = 4, MMST_INCARNATION_PAIR = 0xFF };

// Flags of a header fragment: 0x04 more follows, 0x08 the last one (sent
// as 0x08 or 0x0C).
enum { MMST_FRAGMENT_LAST = 0x08 };

// End of an entry: 0 the stream ends, 1 another entry follows.
enum { MMST_EOS_LAST = 0, MMST_EOS_NEXT = 1 };

enum { MMST_HOSTNAME_CAP = 512, MMST_LOGGED_CAP = 16 };

// One call's exchange: the connection, the open file's fields, and the
// recording the stream goes into.
struct mmst_conn {
    transport_link link;        // the socket, the call, the raw capture
    const play_call *call;      // link.call
    uint16_t seq;
    mmst_open_file file;
    uint32_t logged[MMST_LOGGED_CAP]; // kinds of command said once
    int nlogged;
    int32_t packetlen;          // of the packet in hand, for its line
    int playing;                // the play has begun: the packets' deadline
                                // bounds every wait from then on (net.h)
    asf_stream_choice streams;  // of the header being played
    size_t msglen;              // of the command in msg
    uint8_t msg[MMST_MESSAGE_CAP];
    recording rec;
};

// The exchange's steps, shared by mmst.cpp (the commands and the header)
// and play.cpp (the play, the call and the row).
int32_t mmst_receive(mmst_conn *c, void *dst, int32_t n);
end_reason mmst_send_command(mmst_conn *c, uint32_t mid, const mmst_fields *f);
uint32_t mmst_result_of(const mmst_conn *c);
end_reason mmst_next_message(mmst_conn *c, mmst_frame *f);
end_reason mmst_skip_payload(mmst_conn *c, const mmst_frame *f);
void mmst_log_unknown(mmst_conn *c, uint32_t mid);
end_reason mmst_pong(mmst_conn *c);
end_reason mmst_server_error(uint32_t hr);
// Connect, ConnectFunnel, OpenFile: the file is open on the server.
end_reason mmst_open_stream(mmst_conn *c);
// ReadBlock: the stream header, whole, to the recording.
end_reason mmst_read_header(mmst_conn *c);
// StreamSwitch and StartPlaying from packet first (all ones: the start);
// a new entry's header (entry) says a cap that no choice fits.
end_reason mmst_start_playing(mmst_conn *c, uint32_t first, int entry);

#endif
