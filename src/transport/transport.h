// transport.h: what every transport offers the session, and what it is
// given. A transport is one way of bringing a stream from a server (MMS
// over HTTP today): a row of operations, each one connection that plays
// the stream into a recording (record.h) and returns its result.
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
    const uint8_t *streams;    // the stream numbers to select
    int streamcount;
    int dumpheaders;           // log what is sent and the reply (-d)
    FILE *rawfile;             // receives every byte read; or nullptr
    const char *rawname;
    int idle_limit;            // seconds without a byte that end it; 0: none
    char *buffer;              // the header or document, left here
    int32_t buffersize;
    record_params rec;         // the recording (headeronly for a probe)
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
};

#endif
