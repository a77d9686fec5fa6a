// mmsh.h: MMS over HTTP, the transport. One transfer connects to the
// server or proxy, sends the request, reads and classifies the reply (by
// the first bytes of its body, a redirection document or a stream whatever
// its content type says, and otherwise by that type), and
// for a stream frames its chunks and hands what they carry to a recording
// (record.h): the header parts gathered into a whole header, each data
// packet (read straight into the recording's buffer when it can be
// stored from there), the end and stream-change chunks as the end or the
// next entry, metadata and unknown chunks as foreign bytes; it prints the
// progress line of every chunk. A receive that waits for the idle limit
// ends it like a broken connection (net.h), and so does a deadline of that
// length: the reply header (with a document's body) and then the stream
// header must each come whole within it, and after the header every packet
// that adds to the recording gives the next one that long, however the
// bytes trickle and whatever else the chunks carry. It works in the caller's
// buffers and allocates nothing; its working state lives on its own stack.
// It reports through the gui hooks, puts what it found in the caller's
// stream_info record (asf.h), which it clears at entry, the stream's
// Content Description in the caller's record when one is given, and why it
// ended in the caller's record_result.
//
// Its row for the session (mmsh_transport, transport.h) composes the
// request texts from a play_call and runs the exchange on the connection
// of the call that every transport shares (transport_run): the request
// sent, the reply and the chunks read into the call's recording. The
// three request texts (request.cpp) are byte for byte those of the
// Windows Media player.
#ifndef MQ_MMSH_H
#define MQ_MMSH_H

#include <cstdint>
#include <cstdio>

#include "asf/asf.h"
#include "net/net.h"
#include "record/record.h"
#include "transport/transport.h"

// Request composition. Kinds of request.
enum { REQUEST_PROBE, REQUEST_ONDEMAND, REQUEST_BROADCAST };

struct request_fields {
    const char *target;     // urlpath, or proxyurl when a proxy is used
    const char *host;       // the Host line's value; nullptr through a proxy
    const char *clientguid; // the reference's GUID text
    const char *authtext;   // Base64 credentials; nullptr for none
    uint32_t offset_first;  // stream-offset pair of the on-demand request
    uint32_t offset_second;
    uint32_t duration;      // max-duration of the on-demand request
    const asf_stream *streams; // every stream of the header, streamcount of
    int streamcount;        // them, each played or not; none: stream 1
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
// stream into the call's recording and completes its file. It neither
// creates nor closes sock, and uses of the call neither the request nor
// its target; the call's start (transport_call_begin) is the caller's.
// Tests and fuzz harnesses call it on a socket of their own.
void transfer_receive(int sock, const play_call *call, record_result *result);

// The row of this transport (transport.h): the probe and the play build
// the request texts above from the call and run one transfer.
extern const transport_ops mmsh_transport;

// ---------------------------------------------------------------------------
// The transfer's own, shared by its files (reply.cpp: the reply header and
// its classification; chunks.cpp: the chunk loop; mmsh.cpp: the request
// sent and the transport's row). Not for callers.

// 4096: metadata text is kept up to this many bytes; the rest is dropped.
enum { MMSH_REPLYTEXT_CAP = 128, MMSH_VALUE_CAP = 256, MMSH_REPLYDUMP_CAP = 1024,
       MMSH_META_CAP = 4096 };

// The middle of the progress line (see chunks.cpp), and what it shows; len
// 0 until the first line. At most 5 + 11 + 10 + 4 + 9 + 4 + 2 + 11 + 13 =
// 69 characters. The kB in front, at most 11 characters, is kept as text
// too, for the kB it shows; kblen 0 until the first line.
struct progress_middle {
    int32_t percent, rawtype, partflags, length;
    size_t len;
    char text[80];
    int64_t kb;
    size_t kblen;
    char kbtext[16];
};

struct mmsh_chunk;

// Working values of one transfer. The recording goes last: its buffers are
// not cleared, only used.
struct mmsh_transfer {
    transport_link link;        // the socket, the call, the raw capture
    int dumpheaders;
    char *buffer;               // header parts gather here; other bodies
    int32_t buffersize;
    stream_info *info;

    int32_t replycode;
    char replytext[MMSH_REPLYTEXT_CAP];
    char contenttype[MMSH_VALUE_CAP];
    char features[MMSH_VALUE_CAP];
    char replydump[MMSH_REPLYDUMP_CAP];

    int32_t headerlength;       // of the header being gathered
    int32_t headerfill;         // its bytes gathered so far
    size_t metalen;             // metadata text gathered from $M chunks
    char meta[MMSH_META_CAP];
    progress_middle middle;     // of the last progress line
    const mmsh_chunk *current;       // the chunk in hand, for its progress line
    recording rec;
};

// Every byte of the reply comes through here; the raw capture too.
inline int32_t mmsh_receive(mmsh_transfer *t, void *dst, int32_t n)
{
    return transport_read(&t->link, dst, n);
}
// Reads the reply header: 0, 1 when the stream ended first, -1 when the
// header passed its limits.
int mmsh_read_reply(mmsh_transfer *t);
// Sets info->status from the reply (a document's body is read).
void mmsh_classify_reply(mmsh_transfer *t);

#endif
