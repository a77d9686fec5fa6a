// rtsp.h: RTSP as Windows Media servers speak it, the transport of rtsp://
// and rtspt:// references (and the last try of mms://), on port 554 unless
// the URL names one. The media comes as RTP interleaved on the RTSP
// connection (RFC 2326 10.12); UDP is not spoken, and a server that can
// send only that (461 Unsupported Transport) is said so.
//
// One try is one connection. Requests (RFC 2326): OPTIONS with the
// Windows Media Supported tokens, DESCRIBE (an SDP: the ASF header in
// Base64 in a=pgmpu, the packet size in a=maxps, a=range open or absent
// for a live broadcast, one m= section per ASF stream with a=stream:N and
// its a=control, resolved against Content-Base); for a probe that is
// all, and the header is left in the call's buffer. The probe keeps its
// connection (the one static state of the module, in play.cpp), so that
// the session's look at the header (its kind, the file, the resume, the
// streams) comes between the two calls and the play goes on there, with
// no second DESCRIBE and credentials already accepted; any other call, or
// the row's release, closes a kept connection (no SETUP was made on it, so
// there is no session to end). The play: one
// SETUP per stream chosen from the header (transport.h), interleaved
// channels 2k and 2k+1 for the k-th, the Session of the first reply sent
// on every later request; PLAY from the start, on demand resumed by
// Range: x-asf-byte at the file's first missing packet (npt from the
// start, the packets the file holds passed over, when the server refuses
// a byte range); live from now. GET_PARAMETER (OPTIONS where the server
// answers it 405 or 501) keeps the session alive at least every half of
// its timeout. The server's EndOfStream notice (a SET_PARAMETER whose
// body says EOF: true) is answered 200 and ends the stream complete, or,
// with End-Of-Playlist-Entry: true, the entry of a server playlist:
// DESCRIBE on the session gives the next entry's header, which begins its
// file, and its streams, set up and played in turn. TEARDOWN ends every
// call that the connection outlives.
// Other requests of the server are answered (200 for GET_PARAMETER,
// SET_PARAMETER and OPTIONS, 501 else).
//
// Credentials: a 401 to a call with -a credentials is answered once on
// the same connection, with Basic or Digest (RFC 2617, MD5, qop auth
// with nc and cnonce), and the answer is sent on every later request of
// the connection; a 401 without them, or a second one, is the session's
// (STATUS_AUTH_REQUIRED). The -d dump masks what they say.
//
// Media (MS-RTSP 2.2.1): $, channel, 16-bit length, one RTP packet
// (V=2; M marks the end of an ASF packet). The RTP payload holds payload
// format headers, each followed by a whole ASF packet (L set: a length)
// or by a fragment (an offset into the packet). Packets are gathered per
// channel while each fragment's offset follows the bytes collected; one
// that does not follow, or that takes the packet past the packet size,
// is damage: the packet is not stored. A length is read as the packet
// alone or as the packet with its payload format header, whichever ends
// at the end of the RTP payload, or else at a plausible next header;
// once one reading has been seen to fit, it is preferred. Every packet is
// then padded to the packet size, its Padding Length (and an explicit
// Packet Length) written back, and goes to the recording (record.h):
// on demand at its slot (the LocationId field when the server sends one,
// else counted from the first slot asked for), live renumbered.
//
// What the server sends is untrusted: message heads are bounded (64 KiB,
// 200 lines) as HTTP reply heads are, bodies by RTSP_BODY_CAP, the SDP's
// lengths and Base64 checked, every interleaved and payload length
// checked against what arrived; the idle limit bounds every wait (net.h)
// and a deadline of that length each reply and, while playing, each
// packet that adds to the recording. Every byte comes through the ring,
// so the raw capture holds the bytes of the RTSP connection.
//
// The files: head.cpp message heads; sdp.cpp the SDP and URLs; media.cpp
// RTP, the payload format, gathering and padding; auth.cpp Digest;
// request.cpp requests, replies and the credentials sent; describe.cpp
// OPTIONS, DESCRIBE, SETUP and PLAY; play.cpp the play, the kept
// connection and the row.
#ifndef MQ_RTSP_H
#define MQ_RTSP_H

#include <cstddef>
#include <cstdint>

#include "transport/transport.h"

extern const transport_ops rtsp_transport;

enum {
    RTSP_LINE_CAP = 512,        // a head line keeps this much, less one
    RTSP_HEAD_CAP = 65536,      // a head may not pass these bytes
    RTSP_HEAD_LINES_CAP = 200,  // ... nor these lines
    RTSP_VALUE_CAP = 512,
    RTSP_BODY_CAP = 262144,     // an SDP of the largest header in Base64 fits
    RTSP_STREAMS_CAP = 127,
    RTSP_PACKET_CAP = 65535,    // an ASF packet size is 16 bits
};

// One call on a socket of the caller's (tests and fuzz harnesses); the
// socket is neither made nor closed. A call whose recording is headeronly
// is a probe.
void rtsp_exchange(int sock, const play_call *call, record_result *result);

// ---------------------------------------------------------------------------
// Message heads: a reply ("RTSP/1.0 200 OK") or a request of the server
// ("SET_PARAMETER url RTSP/1.0"), then header lines, then a blank line.
// Fed one byte at a time (rtsp_head_byte): 0 for more, 1 when the head
// ended, -1 when it passed its limits, -2 as soon as its first line is
// neither a reply's nor a request's (http says whether it is an HTTP
// reply's), or longer than a line's cap. Header names are matched without
// case; a line longer than the cap keeps its start.
struct rtsp_head {
    int started;                // a first line came
    int request;                // the server's request; else a reply
    int valid;                  // the first line is a reply's or a request's
    int http;                   // the first line is an HTTP reply's
    int code;                   // a reply's status
    char reason[128];           // and its text
    char method[32];            // a request's method
    int has_cseq;
    uint32_t cseq;
    int64_t content_length;     // -1: none
    char session[RTSP_VALUE_CAP]; // up to its ';'
    uint32_t timeout;           // of the Session line; 0: none given
    char content_base[RTSP_VALUE_CAP];
    char content_location[RTSP_VALUE_CAP];
    char transport[RTSP_VALUE_CAP];
    char range[RTSP_VALUE_CAP];
    char server[RTSP_VALUE_CAP];
    char authenticate[RTSP_VALUE_CAP]; // Digest preferred to Basic
    // The reader's state.
    int32_t total;
    int lines;
    int linelen;
    int blank;
    char line[RTSP_LINE_CAP];
};
void rtsp_head_begin(rtsp_head *h);
int rtsp_head_byte(rtsp_head *h, uint8_t c);

// ---------------------------------------------------------------------------
// The SDP of DESCRIBE. The header (a=pgmpu, data: URL of the type
// application/vnd.ms.wms-hdr.asfv1, Base64) is decoded into header (cap
// bytes) and checked: the Header Object identifier first, and its size
// plus 50 (the Data Object's head) its whole length.
struct rtsp_stream_desc {
    uint8_t number;             // a=stream; 0: the section names none
    char control[RTSP_VALUE_CAP]; // a=control, as given
};
struct rtsp_sdp {
    uint32_t maxps;             // a=maxps; 0: none
    int live;                   // a=range open, or none, or npt=0-0
    double end;                 // a=range's end, s
    int32_t header_len;
    char control[RTSP_VALUE_CAP]; // the session's a=control
    int count;
    rtsp_stream_desc stream[RTSP_STREAMS_CAP];
};
enum rtsp_sdp_error {
    RTSP_SDP_OK,
    RTSP_SDP_NO_HEADER,         // no a=pgmpu of the ASF header's type
    RTSP_SDP_BAD_BASE64,
    RTSP_SDP_BAD_HEADER,        // not a Header Object, or not of its length
    RTSP_SDP_NO_STREAMS,        // no m= section names an ASF stream
};
rtsp_sdp_error rtsp_parse_sdp(const char *text, size_t len, rtsp_sdp *out, uint8_t *header,
                              int32_t cap);

// control resolved against base (RFC 3986, as RTSP clients do: an absolute
// rtsp:// URL stands; "*" or "" is base itself; one beginning with '/' keeps
// base's scheme and authority; else it follows base's last '/'). Returns
// 0, or -1 when it does not fit cap.
int rtsp_resolve(const char *base, const char *control, char *out, size_t cap);

// ---------------------------------------------------------------------------
// RTP and the payload format.
struct rtsp_rtp {
    int marker;
    uint16_t seq;
    uint32_t timestamp;
    int32_t payload_at;         // after CSRCs and an extension
    int32_t payload_len;        // less the padding when P is set
};
// 0, or -1 for no RTP version 2 packet whose parts fit its len bytes.
int rtsp_read_rtp(const uint8_t *p, int32_t len, rtsp_rtp *out);

// One payload format header: S, L, R, D, I, the 24-bit Length/Offset and
// the 4-byte fields flagged.
struct rtsp_pf {
    int key;                    // S
    int whole;                  // L: value is a length
    uint32_t value;             // Length or Offset
    int has_location;
    uint32_t location;          // I: the ASF packet number
    int32_t size;               // of the header: 4 to 16
};
// The header's size, or -1 when it does not fit len or its reserved bits
// are set.
int32_t rtsp_read_pf(const uint8_t *p, int32_t len, rtsp_pf *out);

// The readings of a Length: the ASF packet alone, or with its header.
enum { RTSP_READING_UNKNOWN, RTSP_READING_PACKET, RTSP_READING_WITH_HEADER };

// One ASF packet or fragment in an RTP payload: its header, and its data
// at p + at, len bytes.
struct rtsp_unit {
    rtsp_pf pf;
    int32_t at;
    int32_t len;
};
enum { RTSP_UNITS_CAP = 64 };
// The units of the RTP payload of len bytes at p, in packets of size bytes
// at most, into units (cap of them); *reading is the reading of a Length
// preferred, and becomes the one seen to fit. A fragment runs to the
// payload's end. Returns the count, or -1 when the payload cannot be
// divided so (a header that does not fit or reads wrong, a length past
// the payload, more units than cap).
int rtsp_split(const uint8_t *p, int32_t len, uint32_t size, int *reading, rtsp_unit *units,
               int cap);

// A packet gathered from fragments on one channel.
struct rtsp_gather {
    uint8_t *buf;               // RTSP_PACKET_CAP bytes; nullptr until used
    int32_t have;
    int open;                   // fragments are being gathered
    int broken;                 // the packet being sent was found damaged
    rtsp_pf first;              // the first fragment's header
};
enum { RTSP_GATHER_MORE, RTSP_GATHER_DONE, RTSP_GATHER_DAMAGED, RTSP_GATHER_SKIPPED };
// Adds the fragment u of p to g: RTSP_GATHER_DONE when last (the RTP
// marker) or the packet size made it whole (g->buf holds g->have bytes),
// RTSP_GATHER_DAMAGED when its offset does not follow what was gathered
// or it takes the packet past size (what was gathered is dropped; a
// fragment at offset 0 begins anew), RTSP_GATHER_SKIPPED for a later
// fragment of a packet found damaged.
int rtsp_gather_fragment(rtsp_gather *g, const rtsp_unit *u, const uint8_t *p, int last, uint32_t size);

// The packet of len bytes at pkt (room for size bytes) padded to size:
// zeros appended, the Padding Length field set to what lies past the
// packet's content and an explicit Packet Length to size. 0, or -1 for a
// packet that cannot be: longer than size, not read whole by the packet
// reading (asf.h), short without a Padding Length field, or a padding
// wider than its field.
int rtsp_repad(uint8_t *pkt, int32_t len, uint32_t size);

// Digest credentials (RFC 2617) for a request: the Authorization value
// (after "Digest ") of user, password, method and uri against the
// challenge's realm, nonce, opaque and qop (auth when offered: with nc,
// cnonce). 0, or -1 when it does not fit cap.
struct rtsp_digest {
    char realm[RTSP_VALUE_CAP];
    char nonce[RTSP_VALUE_CAP];
    char opaque[RTSP_VALUE_CAP];
    int qop_auth;
    int stale;
};
// The challenge after "Digest " into d: 0, or -1 without a nonce or for
// one that does not read.
int rtsp_read_digest(const char *challenge, rtsp_digest *d);
int rtsp_digest_answer(const rtsp_digest *d, const char *user, const char *pass,
                       const char *method, const char *uri, const char *cnonce, uint32_t nc,
                       char *out, size_t cap);

// ---------------------------------------------------------------------------
// The transport's own, shared by its files (request.cpp and play.cpp). Not
// for callers.

struct rtsp_conn {
    transport_link link;
    const play_call *call;
    uint32_t cseq;              // of the last request sent
    char url[RTSP_VALUE_CAP];   // the request URL of the presentation
    char base[RTSP_VALUE_CAP];  // Content-Base, or url with a '/'
    char session[RTSP_VALUE_CAP];
    uint32_t timeout;           // of the session, s
    // Credentials: sent on every request once a 401 asked for them.
    int auth;                   // 0 none, 1 Basic, 2 Digest
    char user[RTSP_VALUE_CAP];
    char pass[RTSP_VALUE_CAP];
    rtsp_digest digest;
    uint32_t nc;
    rtsp_head head;             // of the last message read
    int dumplen;
    char dump[1024];            // its first bytes, for -d
    rtsp_sdp sdp;
    int reading;                // RTSP_READING_*
    uint32_t next_slot;         // on demand: the slot of the next packet
    int32_t packetlen;          // of the packet in hand, for its line
    int playing;                // frames come: PLAY was answered
    int64_t keepalive_ms;       // when the next keep-alive is due
    uint32_t keepalive_cseq;    // of the last one sent
    int keepalive_options;      // GET_PARAMETER was refused: OPTIONS keeps
                                // the session alive
    rtsp_gather gather[256];     // by channel
    uint8_t frame[65536];       // one interleaved frame
    uint8_t packet[RTSP_PACKET_CAP + 1];
    char body[RTSP_BODY_CAP + 1];
    recording rec;
};

// The request method to the URL url, with the extra header lines (each
// ending in CRLF; or nullptr), sent; then its reply read (messages of the
// server before it answered; frames passed over). END_NONE with the reply
// in c->head and its body in c->body (NUL-terminated), or why it ended. A
// 401 is answered once when the call has credentials.
end_reason rtsp_request(rtsp_conn *c, const char *method, const char *url, const char *extra);
// The request sent alone (its reply to come in the stream).
end_reason rtsp_send_request(rtsp_conn *c, const char *method, const char *url,
                             const char *extra);
// The head of the next message after its first byte first, and its body
// into c->body: END_NONE, or why not.
end_reason rtsp_read_message(rtsp_conn *c, uint8_t first);
// A request of the server in c->head answered.
end_reason rtsp_answer(rtsp_conn *c);
// OPTIONS and DESCRIBE: the header in the call's buffer, info->status set.
end_reason rtsp_describe(rtsp_conn *c);
// SETUP of every stream that the choice of the header keeps (transport.h)
// and the SDP names; entry: a later entry of a playlist, whose choice
// says when no choice fits the cap.
end_reason rtsp_setup(rtsp_conn *c, int entry);
// PLAY from the packet first (0: the start; live: now).
end_reason rtsp_play(rtsp_conn *c, uint32_t first);
// The next entry of a server playlist, on the same session: DESCRIBE
// again (its header, which begins the entry's file, and its streams), a
// SETUP per stream, PLAY from its start.
end_reason rtsp_next_entry(rtsp_conn *c);
// Milliseconds of the monotonic clock.
int64_t rtsp_now_ms(void);

#endif
