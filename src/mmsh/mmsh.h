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
// ended in the caller's transfer_result.
//
// Its row for the session (mmsh_transport, transport.h) composes the
// request texts from a play_call; collectdata is the same transfer with its
// fourteen parameters. The three request texts (request.cpp) are byte for
// byte those of the Windows Media player.
#ifndef MQ_MMSH_H
#define MQ_MMSH_H

#include <cstdint>
#include <cstdio>

#include "asf/asf.h"
#include "net/net.h"
#include "record/record.h"
#include "transport/transport.h"

// What a transfer is given. The fields up to maxms are collectdata's
// parameters, with the same meanings, but for bytesdone, which may pass
// 2 GiB, and the time limit, which is in ms here.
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
    const net_addresses *addresses; // of the server or proxy (net.h)
    const char *hostname;   // as it is named, for the log
    uint16_t port;
    int sockettype;
    stream_info *info;      // the caller's record, cleared at entry
    int64_t maxms;          // the time limit, ms; 0: none
    const char *outname;    // outfile's name, for messages; or nullptr
    const char *rawname;    // rawfile's name, for messages; or nullptr
    // A server that plays a playlist starts each entry with a new stream
    // header, after an end chunk of Reason 1 or a stream change, or simply
    // a header of another shape or File ID. When next_entry is given, the
    // current file is completed and next_entry(next_ctx, &name) is asked
    // for the file of the new entry: it closes the old one and returns the
    // new one with its name, or nullptr (after saying why) to end the
    // transfer there. Without it, such a header ends the recording.
    FILE *(*next_entry)(void *ctx, int64_t part_ms, const char **name);
    void *next_ctx;
    // A live recording is split into files of this many ms of stream
    // time, through next_entry: each file starts at a packet, at time 0,
    // with the stream header, and is completed. 0: one file.
    int64_t splitms;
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
    int sequential;         // outfile is standard output (record.h)
    FILE *entry_before;     // record_params.entry_before; or nullptr
    const record_quota *quota; // record_params.quota; or nullptr
};

// What a transfer gives: the recording's result, and whether the raw
// capture failed.
typedef record_result transfer_result;

// One transfer; the result is also complete when it fails at once.
void transfer_run(const transfer_params *p, transfer_result *result);

// One transfer. Returns abortflag as it stands at the end (1: cancelled).
int collectdata(int headeronly, int dumpheaders, FILE *rawfile, FILE *outfile,
                int32_t bytesdone, char *buffer, int32_t buffersize,
                int32_t requestlength, const net_addresses *addresses,
                const char *hostname, uint16_t port,
                int sockettype, stream_info *info, int32_t maxminutes);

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

// The row of this transport (transport.h): the probe and the play build
// the request texts above from the call and run one transfer.
extern const transport_ops mmsh_transport;

// ---------------------------------------------------------------------------
// The transfer's own, shared by its files (reply.cpp: the reply header and
// its classification; chunks.cpp: the chunk loop; mmsh.cpp: connection,
// the transport's row and the shims). Not for callers.

// 4096: metadata text is kept up to this many bytes; the rest is dropped.
enum { MMSH_REPLYTEXT_CAP = 128, MMSH_VALUE_CAP = 256, MMSH_REPLYDUMP_CAP = 1024,
       MMSH_META_CAP = 4096 };

// The middle of the progress line (see chunks.cpp), and what it shows; len
// 0 until the first line. At most 5 + 11 + 10 + 4 + 9 + 4 + 2 + 11 + 13 =
// 69 characters.
struct progress_middle {
    int32_t percent, rawtype, partflags, length;
    size_t len;
    char text[80];
};

struct mmsh_chunk;

// Working values of one transfer. The recording goes last: its buffers are
// not cleared, only used.
struct mmsh_transfer {
    int sock;
    int dumpheaders;
    FILE *rawfile;
    const char *rawname;
    int rawfailed;              // the raw capture failed and was stopped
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
    return net_read_captured(t->sock, dst, n, &t->rawfile, t->rawname, &t->rawfailed);
}
// Reads the reply header: 0, 1 when the stream ended first, -1 when the
// header passed its limits.
int mmsh_read_reply(mmsh_transfer *t);
// Sets info->status from the reply (a document's body is read).
void mmsh_classify_reply(mmsh_transfer *t);

#endif
