// transport.h: what every transport offers the session, and what it is
// given. A transport is one way of bringing a stream from a server (MMS
// over HTTP, MMS over TCP, RTSP): a row of operations, each one connection
// that plays the stream into a recording (record.h) and returns its result.
//
// probe: the stream's description, its header alone, left at the start of
// the call's buffer (or a redirection document there, its length in
// info->textlength); info->status says what the server offers.
// play: the stream from a point into the recording: on demand from byte
// resume of the file (0: from its start), live from now.
// The rest of a row is what the session needs to know of the transport:
// its names (for messages, for -T, and the wire's own, "HTTP" in "No
// stream over HTTP"), what it resumes by (resume_limit: the greatest file
// offset a resume can name; a longer file resumes at its last whole packet
// below it), default_port (the port of a URL that names none; 0: the one
// -p gives) and whether it goes through an HTTP proxy (-P, http_proxy).
//
// Both return 0, or -1 when the call cannot even be made (its request does
// not fit), which the caller says; the result is complete either way.
//
// The transports are MMS over HTTP (mmsh), MMS over TCP (mmst) and RTSP
// (rtsp); each is a folder and a row, and the session knows it by its row
// alone.
#ifndef MQ_TRANSPORT_H
#define MQ_TRANSPORT_H

#include <cstdint>
#include <cstdio>

#include "net/net.h"
#include "record/record.h"

// Where the connection goes: the server, or the proxy.
struct play_target {
    const net_addresses *addresses; // its addresses, resolved
    uint16_t port;
    const char *hostname;      // as the URL (or -P) names it: for the Host
                               // line and the log
    const char *path;          // the URL path on the server
    const char *proxyurl;      // the absolute URL through a proxy; or nullptr
};

struct play_call {
    play_target target;
    const char *clientguid;    // the reference's client GUID text
    const char *authtext;      // Base64 Basic credentials; or nullptr
    int live;                  // play: the stream is a live broadcast
    int64_t resume;            // play, on demand: the file offset to go on from
    uint32_t duration;         // play, on demand: the stream's length, ms
    const asf_stream *streams; // every stream of the header, with whether it
    int streamcount;           // is kept: the selection the play asks for
    int dumpheaders;           // log what is sent and the reply (-d)
    FILE *rawfile;             // receives every byte read; or nullptr
    const char *rawname;
    int idle_limit;            // seconds without a byte that end it; 0: none
    char *buffer;              // the header or document, left here
    int32_t buffersize;
    int hold;                  // probe: the transport may keep its connection
                               // for the play that follows (release ends it)
    record_params rec;         // the recording (headeronly for a probe);
                               // its stream_cap is the cap of the choice
                               // that the play asks for
};

struct transport_ops {
    const char *name;          // "MMS over HTTP"
    const char *option;        // its name for -T: "http"
    const char *wire;          // "HTTP"
    int (*probe)(const play_call *call, record_result *result);
    int (*play)(const play_call *call, record_result *result);
    int64_t resume_limit;
    uint16_t default_port;     // when the URL names none; 0: the -p port
    int via_proxy;             // it goes through an HTTP proxy
    // Ends a connection that a probe kept for a play that does not come;
    // or nullptr for a transport that keeps none.
    void (*release)(void);
};

// ---------------------------------------------------------------------------
// The call that every transport shares (transport.cpp). A transport's row
// supplies only its exchange: its requests and its framing on the
// connection that transport_run makes.

// The start of every call: the stream info, the description and the
// result cleared (last_time: the stored time), the idle limit set.
void transport_call_begin(const play_call *call, record_result *result);

// The exchange of a transport on the connected socket sock (which it
// neither makes nor closes). Returns 1 when it keeps the socket (a probe
// whose connection goes on in the play that follows), else 0.
typedef int (*transport_exchange)(int sock, const play_call *call, record_result *result,
                                  void *ctx);

// One call: transport_call_begin, the connection to the call's target (a
// connection that fails ends the call as a broken one, a cancellation
// while connecting as cancelled), the exchange, the socket closed (unless
// the exchange kept it) and the messages flushed.
void transport_run(const play_call *call, record_result *result, transport_exchange exchange,
                   void *ctx);

// What an exchange holds of its connection: the socket, the call, and the
// raw capture of every byte read (the call's, stopped once a write of it
// failed).
struct transport_link {
    int sock;
    const play_call *call;
    FILE *rawfile;
    int rawfailed;
};
void transport_link_begin(transport_link *l, int sock, const play_call *call);
// Reads n bytes (net_read_captured): what was read, the raw capture too.
inline int32_t transport_read(transport_link *l, void *dst, int32_t n)
{
    return net_read_captured(l->sock, dst, n, &l->rawfile, l->call->rawname, &l->rawfailed);
}

// Sends the len bytes at data on the link's socket, over as many sends as
// it takes: END_NONE, or END_CONNECTION once a send failed (said), or
// END_CANCELLED.
end_reason transport_send(transport_link *l, const void *data, size_t len);

// The recording of the call's parameters, with the transport's progress
// line, told of a cancellation through abortflag.
void transport_record_begin(recording *rec, const play_call *call,
                            void (*progress)(void *ctx, const record_progress *p), void *ctx);

// The end of a recording that ended for why: the deadline ended, closing
// (the transport's last words to the server; or nullptr), the recording
// ended, a cancellation's notice and "Transfer aborted!", the result.
void transport_record_end(recording *rec, end_reason why, int rawfailed, record_result *result,
                          void (*closing)(void *ctx, end_reason why), void *ctx);

// A transport that keeps a probe's connection for the play that follows
// (MMS over TCP, RTSP: the header comes before the play is asked for).
// held_for: whether a kept connection serves this target; play_held: the
// play on it; release: ends a kept one (the row's release); exchange: the
// transport's exchange on a new connection.
struct transport_keeping {
    int (*held_for)(const play_target *to);
    void (*play_held)(const play_call *call, record_result *result);
    void (*release)(void);
    transport_exchange exchange;
};
// A probe or a play: a play that a kept connection serves goes on there;
// any other call ends a kept one first and runs on a connection of its
// own (transport_run). Returns 0.
int transport_call_keeping(const play_call *call, record_result *result,
                           const transport_keeping *k);
// The start of a play on a kept connection: what the probe received (raw,
// rawlen) first into the raw capture, the recording begun, and the header
// the probe left in the call's buffer (header_len bytes) given to it.
// END_NONE, or why the recording ends.
end_reason transport_held_begin(transport_link *l, recording *rec, const play_call *call,
                                const char *raw, size_t rawlen, int32_t header_len,
                                void (*progress)(void *ctx, const record_progress *p),
                                void *ctx);
// Its end: the recording ended for why (transport_record_end, with the
// transport's last words closing), the socket closed, the messages out.
void transport_held_end(transport_link *l, recording *rec, end_reason why, record_result *result,
                        void (*closing)(void *ctx, end_reason why), void *ctx);

// The packet a play goes on from: on demand, resumed, the first packet
// the file lacks (its whole packets counted after the stream header);
// none when it plays from the start, and live.
uint32_t transport_first_packet(const play_call *call, uint32_t none);

// The play's loop: from its start every packet that adds to the recording
// gives the next one the idle limit (NET_DEADLINE_PACKET), nothing else
// does. step reads and handles what comes next, until it or a
// cancellation ends the play: why.
end_reason transport_play(recording *rec, end_reason (*step)(void *ctx), void *ctx);

// Logs a request (-d) under "\n<title>:\n"; the value of an Authorization
// line, after its scheme's name, is masked ("Authorization: Basic
// ********"), so that the dump never shows what the credentials say.
void transport_dump_request(const char *title, const char *request);

// The progress line of a packet of len bytes (MMS over TCP, RTSP):
//   "%5d kB (%2d%%), packet $%08x, %4d bytes, tc: %s\n"
void transport_packet_line(const record_progress *r, int32_t len);

// What a transport calls a packet that could not be stored, in its own
// words: before the stream header (said once, then counted), longer than
// the packet size (a format of the length and the size, said once with
// its label; nullptr: the transport refuses it itself), cut short (not
// after a cancellation, whose notice is the last word).
struct transport_fate_texts {
    const char *before_header;
    const char *too_long;
    const char *too_long_label;
    const char *cut_short;
};
void transport_say_fate(recording *rec, const transport_fate_texts *texts, int32_t length);

// The streams of the stream header of len bytes at header, each with
// whether it is played: the one choice (asf_choose_streams under the cap
// of bit/s), which every transport asks for and the recording keeps. A
// header that declares no stream, or that is too long to read, leaves the
// choice empty. When say is set and no choice fits the cap, it says so
// once: the lowest of each group is then kept. Returns choice->count.
int transport_streams(const uint8_t *header, int64_t len, int64_t cap_bps, int say,
                      asf_stream_choice *choice);

#endif
