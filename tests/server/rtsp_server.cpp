// rtsp_server: a loopback RTSP server for the tests, as Windows Media
// servers speak it (RTSP 1.0 over TCP, RTP interleaved on the connection,
// the ASF header in the SDP, the X-ASF-PF payload format).
//
// It binds 127.0.0.1, prints "PORT <n>" on stdout, and serves one
// connection after another on one thread. Every RTSP message the client
// sends (requests, and its replies to the server's own requests) is
// appended to the log as received, head and body:
//   "=== request <k> <length>\n" <length bytes> "\n=== end\n"
// (k the connection number from 1); interleaved frames the client sends
// (RTCP reports) are read and dropped, not logged. Every reply carries
// "Server: WMServer/9.1.1.5000" (--server-header changes it).
//
// The exchange (one connection):
//   OPTIONS      200, Public and the Windows Media Supported tokens
//   DESCRIBE     200, application/sdp: a=maxps (the packet size),
//                a=range:npt=0.000000-D on demand (open live), a=control:*,
//                a=pgmpu (the Header Object and the Data Object's first 50
//                bytes, Base64), and per ASF stream an m= line with
//                a=rtpmap:96 x-asf-pf/1000, a=control:<name>, a=stream:<N>;
//                Content-Base is the request URL and "/"
//   SETUP        per stream: the Transport must be RTP/AVP/TCP (else 461);
//                the reply echoes interleaved=a-b (or gives the next free
//                pair), adds ssrc and mode=PLAY; the first SETUP's reply
//                makes the Session, "<id>;timeout=<S>"
//   PLAY         Range "x-asf-byte=N-" starts at the packet at byte N of the
//                client's file (header size + k x packet size: packet k),
//                "npt=T-" at the first packet whose Send Time >= T*1000;
//                live ignores it and joins where the broadcast is. The
//                reply has Range and RTP-Info (url, seq, rtptime per
//                stream); the media follows
//   PAUSE        200; the media stops until the next PLAY
//   GET_PARAMETER, SET_PARAMETER: 200 (a keep-alive)
//   TEARDOWN     200, then the server closes
// After the last packet the server sends its own request, the EndOfStream
// notice:
//   SET_PARAMETER <url> RTSP/1.0, CSeq (the server's own count from 1),
//   Session, Content-Type: application/x-wms-extension-cmd,
//   X-Notice: 2101 "End-of-Stream Reached", RTP-Info: url=...;seq=<the seq
//   after the last one sent>, ... per stream, and the body
//   "Session: <id>\r\nEOF: true\r\n"
// and waits for the client's reply and its TEARDOWN. With --playlist, the
// notice after an entry that is not the last adds the body line
// "End-Of-Playlist-Entry: true"; the client's next DESCRIBE on the session
// gets the next entry's SDP (its header), and its SETUPs and PLAY play it.
//
// Requests after the first SETUP must carry its Session (454 otherwise);
// a request without CSeq gets 400, an unknown method 501. While playing,
// a connection on which no request came for the Session timeout is closed;
// otherwise one idle for 30 s.
//
// Media: interleaved frames '$', channel, 16-bit big-endian length, one
// RTP packet (V=2, PT 96, M set when it completes an ASF packet, the
// sequence number +1 per packet on its channel, the timestamp the Send
// Time in ms of its first ASF packet, an SSRC per stream). In front of
// every ASF packet or fragment, the payload format header (big-endian):
// byte 0 S (0x80, a key-frame payload in the packet), L (0x40, a whole
// packet follows and bytes 1-3 are its Length; else an Offset into the
// packet), R (0x20), D (0x10), I (0x08: 4-byte Relative Timestamp,
// Duration, LocationId fields follow, in that order); bytes 1-3 Length or
// Offset. The Length counts the payload format header and the packet
// (--length packet: the packet alone).
//
// The options (tests/server/README.md has them in full):
//   the shared ones of serve.h: --port, --log, --asf, --playlist, --live,
//     --live-loop, --seq-base, --time-base, --speed, --max-packets,
//     --cut-packets, --close-after, --cut-count, --max-connections,
//     --lifetime (--close-after counts the bytes after the PLAY reply)
//   packing: --fragment N (fragments of at most N bytes), --several K (up to
//     K whole packets per RTP packet), --strip-padding (Padding Length 0,
//     an explicit Packet Length shrunk), --pf-fields [RDI]+, --length
//     packet|header, --channels first|stream, --ignore-selection
//   session: --session-timeout S, --basic USER:PASS, --digest USER:PASS,
//     --server-header TEXT
//   faults: --silent-after BYTES, --mute, --no-eos, --no-tcp,
//     --interleave-beyond N, --bad-base64, --pgmpu-longer, --fragment-gap N,
//     --packet-longer N, --endless-reply
// It never outlives a test run: it exits after --max-connections
// connections, on SIGTERM or SIGINT, and after --lifetime seconds.

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asf_source.h"
#include "md5.h"
#include "serve.h"
#include "wire.h"

namespace {

using namespace mqwire;
using mqserver::asf_source;
using mqserver::bytes;
using mqserver::clock_type;
using mqserver::conn;
using mqserver::log_record;
using mqserver::send_all;
using mqserver::send_time_of;
using mqserver::should_stop;
using mqserver::STALL_MS;
using mqserver::TICK_MS;

// ------------------------------------------------------------ the wire

// A request head longer than this, or a body, ends the connection.
const size_t MAX_HEAD = 65536;
const size_t MAX_BODY = 65536;
// The RTP header (RFC 3550) without CSRCs; payload type 96.
const size_t RTP_HEADER = 12;
const uint8_t PAYLOAD_TYPE = 96;
// An interleaved frame's length is 16 bits.
const size_t MAX_RTP = 65535;
// Payload format header flags.
const uint8_t PF_S = 0x80, PF_L = 0x40, PF_R = 0x20, PF_D = 0x10, PF_I = 0x08;
// The first RTP sequence number of every stream, and its SSRC base.
const uint16_t FIRST_SEQ = 1000;
const uint32_t SSRC_BASE = 0x10203040;
// What the hostile options add: bytes past a packet, past a frame.
const size_t LONGER_BY = 64;
const size_t BEYOND_BY = 4096;

const char SERVER_NAME[] = "WMServer/9.1.1.5000";

// The stream type GUIDs of a Stream Properties Object (at its offset 24).
// F8699E40-5B4D-11CF-A8FD-00805F5C442B, BC19EFC0-5B4D-11CF-A8FD-00805F5C442B
const std::string AUDIO_MEDIA("\x40\x9E\x69\xF8\x4D\x5B\xCF\x11\xA8\xFD\x00\x80\x5F\x5C\x44\x2B", 16);
const std::string VIDEO_MEDIA("\xC0\xEF\x19\xBC\x4D\x5B\xCF\x11\xA8\xFD\x00\x80\x5F\x5C\x44\x2B", 16);

void append_be16(std::string &s, uint16_t v)
{
    s += (char)(v >> 8);
    s += (char)(v & 0xFF);
}
void append_be32(std::string &s, uint32_t v)
{
    append_be16(s, (uint16_t)(v >> 16));
    append_be16(s, (uint16_t)v);
}

// ---------------------------------------------------------------- options

enum class packing { whole, fragments, several };

struct options : mqserver::server_options {
    packing pack = packing::whole;
    size_t fragment = 0;           // --fragment N: bytes of a packet per fragment
    size_t per_rtp = 1;            // --several K: packets per RTP packet, at most
    uint8_t fields = 0;            // --pf-fields: PF_R, PF_D, PF_I
    bool length_packet = false;    // --length packet: Length counts the packet alone
    bool channel_of_stream = false;// --channels stream
    bool ignore_selection = false;
    bool strip = false;            // --strip-padding, the RTSP way (fields rewritten)
    uint32_t session_timeout = 60;
    std::string basic, digest;     // USER:PASS
    std::string server_header = SERVER_NAME;
    bool no_eos = false;
    bool no_tcp = false;
    int64_t silent_after = -1;
    bool mute = false;
    int64_t interleave_beyond = -1;
    bool bad_base64 = false;
    bool pgmpu_longer = false;
    int64_t fragment_gap = -1;
    int64_t packet_longer = -1;
    bool endless_reply = false;
};

void usage()
{
    std::fprintf(stderr,
        "usage: rtsp_server --port N [--log FILE] (--asf FILE | --playlist F1,F2,...) [options]\n"
        "stream: --live, --live-loop, --seq-base N, --time-base MS, --speed X,\n"
        "  --max-packets N, --cut-packets FIRST,COUNT,BYTES\n"
        "packing: --fragment N, --several K, --strip-padding, --pf-fields [RDI]+,\n"
        "  --length packet|header, --channels first|stream, --ignore-selection\n"
        "session: --session-timeout S, --basic USER:PASS, --digest USER:PASS,\n"
        "  --server-header TEXT\n"
        "cuts and faults: --close-after BYTES, --cut-count K, --silent-after BYTES,\n"
        "  --mute, --no-eos, --no-tcp, --interleave-beyond N, --bad-base64,\n"
        "  --pgmpu-longer, --fragment-gap N, --packet-longer N, --endless-reply\n"
        "general: --max-connections N, --lifetime S\n");
}

bool own_option(mqserver::option_args &r, options *o)
{
    const std::string &a = r.a;
    if (a == "--fragment") {
        if (!r.num(MAX_RTP) || r.n == 0) return r.fail("--fragment N, 1 to 65535");
        o->pack = packing::fragments;
        o->fragment = (size_t)r.n;
    }
    else if (a == "--several") {
        if (!r.num(64) || r.n == 0) return r.fail("--several K, 1 to 64");
        o->pack = packing::several;
        o->per_rtp = (size_t)r.n;
    }
    else if (a == "--pf-fields") {
        std::string v;
        if (!r.text(&v)) return false;
        o->fields = 0;
        for (char c : v) {
            if (c == 'R') o->fields |= PF_R;
            else if (c == 'D') o->fields |= PF_D;
            else if (c == 'I') o->fields |= PF_I;
            else return r.fail("--pf-fields takes the letters R, D and I");
        }
    }
    else if (a == "--length") {
        std::string v;
        if (!r.text(&v)) return false;
        if (v != "packet" && v != "header") return r.fail("--length packet|header");
        o->length_packet = v == "packet";
    }
    else if (a == "--channels") {
        std::string v;
        if (!r.text(&v)) return false;
        if (v != "first" && v != "stream") return r.fail("--channels first|stream");
        o->channel_of_stream = v == "stream";
    }
    else if (a == "--ignore-selection") o->ignore_selection = true;
    else if (a == "--session-timeout") {
        if (!r.num(86400) || r.n == 0) return r.fail("--session-timeout S, 1 to 86400");
        o->session_timeout = (uint32_t)r.n;
    }
    else if (a == "--basic" || a == "--digest") {
        std::string v;
        if (!r.text(&v)) return false;
        if (v.find(':') == std::string::npos) return r.fail(a + " USER:PASS");
        (a == "--basic" ? o->basic : o->digest) = v;
    }
    else if (a == "--server-header") return r.text(&o->server_header);
    else if (a == "--silent-after") { if (!r.num(INT64_MAX)) return false; o->silent_after = (int64_t)r.n; }
    else if (a == "--mute") o->mute = true;
    else if (a == "--no-eos") o->no_eos = true;
    else if (a == "--no-tcp") o->no_tcp = true;
    else if (a == "--interleave-beyond") { if (!r.num(INT64_MAX)) return false; o->interleave_beyond = (int64_t)r.n; }
    else if (a == "--bad-base64") o->bad_base64 = true;
    else if (a == "--pgmpu-longer") o->pgmpu_longer = true;
    else if (a == "--fragment-gap") { if (!r.num(INT64_MAX)) return false; o->fragment_gap = (int64_t)r.n; }
    else if (a == "--packet-longer") { if (!r.num(INT64_MAX)) return false; o->packet_longer = (int64_t)r.n; }
    else if (a == "--endless-reply") o->endless_reply = true;
    else return r.other();
    return true;
}

bool check_options(const options &o)
{
    if (o.asf.empty() == o.playlist.empty()) {
        std::fprintf(stderr, "rtsp_server: give exactly one of --asf, --playlist\n");
        return false;
    }
    if (!o.basic.empty() && !o.digest.empty()) {
        std::fprintf(stderr, "rtsp_server: give one of --basic, --digest\n");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the file

struct asf_stream {
    unsigned number = 0;
    std::string media;    // "audio", "video" or "application"
    std::string control;  // its a=control name
};

// The streams of the Stream Properties Objects directly in the Header
// Object: 16-byte GUID, 64-bit size, then (from the object's start) the
// stream type GUID at 24 and the flags at 72, whose low 7 bits are the
// stream number.
std::vector<asf_stream> streams_of(const std::string &h)
{
    std::vector<asf_stream> out;
    if (h.size() < HEADER_OBJECT_HEAD)
        return out;
    uint64_t end = std::min<uint64_t>(get_le64(bytes(h) + OBJECT_SIZE), h.size());
    for (uint64_t pos = HEADER_OBJECT_HEAD; pos + 24 <= end;) {
        uint64_t size = get_le64(bytes(h) + pos + OBJECT_SIZE);
        if (size < 24 || size > end - pos)
            break;
        if (h.compare((size_t)pos, 16, STREAM_PROPERTIES_ID) == 0 && size >= 78) {
            asf_stream s;
            s.number = get_le16(bytes(h) + pos + 72) & 0x7F;
            std::string type = h.substr((size_t)pos + 24, 16);
            s.media = type == AUDIO_MEDIA ? "audio" : type == VIDEO_MEDIA ? "video" : "application";
            s.control = s.media;
            for (const asf_stream &o : out)
                if (o.media == s.media)
                    s.control = s.media + std::to_string(s.number);
            out.push_back(s);
        }
        pos += size;
    }
    return out;
}

// What the payload format header says of a packet: whether a payload is a
// key frame's (bit 7 of its stream number byte), the stream of its first
// payload (0: none parsed), and its 16-bit Duration.
struct packet_facts {
    bool key = false;
    unsigned first_stream = 0;
    uint16_t duration = 0;
};

packet_facts facts_of(const std::string &pkt)
{
    packet_facts f;
    // The walker only reads here.
    walker w{const_cast<unsigned char *>(bytes(pkt)), pkt.size(), 0, true};
    packet_head h;
    if (!read_head(w, &h))
        return f;
    f.duration = get_le16(w.p + w.pos + 4);
    w.pos += 6;
    if (!w.need(1))
        return f;
    bool multiple = h.ltf & 1;
    unsigned count = 1, length_type = 0, single = w.p[w.pos];
    if (multiple) {
        count = w.p[w.pos] & 0x3F;
        length_type = w.p[w.pos] >> 6;
    }
    w.pos++;
    size_t end = h.padding <= h.packet_len && h.packet_len <= w.len ? h.packet_len - h.padding : w.len;
    for (unsigned k = 0; k < count && w.ok; k++) {
        unsigned byte = multiple ? w.field(h.pf >> 6) : single;
        if (!w.ok)
            break;
        if (k == 0)
            f.first_stream = byte & 0x7F;
        if (byte & 0x80)
            f.key = true;
        w.field(h.pf >> 4);
        w.field(h.pf >> 2);
        uint32_t rl = w.field(h.pf);
        if (!w.need(rl))
            break;
        w.pos += rl;
        uint32_t l = multiple ? w.field(length_type) : (uint32_t)(end >= w.pos ? end - w.pos : 0);
        if (!w.need(l))
            break;
        w.pos += l;
    }
    return f;
}

// Removes the packet's padding and writes its Padding Length as 0 and an
// explicit Packet Length as the length left, as a server that strips the
// padding must. The fields follow the error correction data and the two
// flag bytes: Packet Length (type in bits 5-6 of the Length Type Flags),
// Sequence (bits 1-2), Padding Length (bits 3-4), each 0, 1, 2 or 4 bytes.
void strip_padding_fields(std::string &pkt)
{
    walker w{bytes(pkt), pkt.size(), 0, true};
    packet_head h;
    if (!read_head(w, &h))
        return;
    static const size_t width[4] = {0, 1, 2, 4};
    size_t at = (pkt[0] & 0x80) ? 1 + (size_t)(pkt[0] & 0x0F) : 0;
    size_t len_at = at + 2, len_w = width[(h.ltf >> 5) & 3];
    size_t seq_w = width[(h.ltf >> 1) & 3];
    size_t pad_at = len_at + len_w + seq_w, pad_w = width[(h.ltf >> 3) & 3];
    if (pad_w == 0 || h.padding == 0 || h.padding > h.packet_len || h.packet_len > pkt.size())
        return;
    uint32_t left = h.packet_len - h.padding;
    pkt.resize(left);
    auto put = [&](size_t off, size_t n, uint32_t v) {
        for (size_t i = 0; i < n; i++)
            pkt[off + i] = (char)(unsigned char)(v >> (8 * i));
    };
    put(pad_at, pad_w, 0);
    if (len_w)
        put(len_at, len_w, left);
}

// ---------------------------------------------------------------- messages

bool starts_nocase(const std::string &s, const char *prefix)
{
    size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

struct message {
    std::string first;                 // request line or status line
    std::string method, url;           // of a request
    bool reply = false;                // "RTSP/1.0 ..." from the client
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

    std::string get(const char *name) const
    {
        for (const auto &f : fields)
            if (strcasecmp(f.first.c_str(), name) == 0)
                return f.second;
        return std::string();
    }
    bool has(const char *name) const
    {
        for (const auto &f : fields)
            if (strcasecmp(f.first.c_str(), name) == 0)
                return true;
        return false;
    }
};

message parse_message(const std::string &head)
{
    message m;
    size_t pos = 0;
    bool firstline = true;
    while (pos < head.size()) {
        size_t nl = head.find('\n', pos);
        std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        pos = nl == std::string::npos ? head.size() : nl + 1;
        if (firstline) {
            m.first = line;
            firstline = false;
            continue;
        }
        if (line.empty())
            break;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        m.fields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    m.reply = m.first.compare(0, 5, "RTSP/") == 0;
    if (!m.reply) {
        size_t s1 = m.first.find(' ');
        size_t s2 = s1 == std::string::npos ? s1 : m.first.find(' ', s1 + 1);
        if (s2 != std::string::npos) {
            m.method = m.first.substr(0, s1);
            m.url = m.first.substr(s1 + 1, s2 - s1 - 1);
        }
    }
    return m;
}

// A parameter "name=value" of a header value whose parts are separated by
// sep (';' in Transport and Range, ',' in Authorization); quotes dropped.
std::string param_of(const std::string &v, const std::string &name, char sep)
{
    size_t pos = 0;
    while (pos <= v.size()) {
        size_t end = v.find(sep, pos);
        if (end == std::string::npos)
            end = v.size();
        std::string part = trim(v.substr(pos, end - pos));
        if (part.size() > name.size() && strncasecmp(part.c_str(), name.c_str(), name.size()) == 0 &&
            part[name.size()] == '=') {
            std::string val = trim(part.substr(name.size() + 1));
            if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
                val = val.substr(1, val.size() - 2);
            return val;
        }
        pos = end + 1;
    }
    return std::string();
}

// ---------------------------------------------------------------- session

struct server {
    options opt;
    std::vector<asf_source> entries;               // --asf: one; --playlist: each file
    std::vector<std::vector<asf_stream>> streams;  // of each entry
    int64_t connections_cut = 0;
    uint64_t live_at = 0;  // live: the packet the broadcast is at
};

struct setup_stream {
    asf_stream stream;
    uint8_t channel = 0;
    uint32_t ssrc = 0;
    uint16_t seq = FIRST_SEQ;
};

struct session {
    server &srv;
    const options &o;
    int k;
    conn c;
    std::string in;
    std::string id;                  // the Session, once a SETUP made it
    std::string base;                // Content-Base, from the DESCRIBE URL
    std::string play_url;            // the URL of the PLAY
    std::vector<setup_stream> set_up;
    mqserver::selection sel;
    uint32_t own_cseq = 1;           // of the server's own requests
    bool closed = false;
    bool playing = false;
    bool ended = false;              // the last packet has gone
    bool eos_sent = false;
    mqserver::stream_walk walk;
    bool have_carry = false;         // a packet taken from the walk, not sent yet
    mqserver::walked carry;
    std::vector<std::string> frames; // the next RTP frames, due at due
    clock_type::time_point due;
    clock_type::time_point last_request;
    std::string nonce;
    size_t entry = 0;                // the playlist entry served
    bool entry_over = false;         // its notice said another entry follows
    std::vector<std::pair<uint8_t, uint16_t>> next_seq;  // of channels of entries before

    session(server &s, int number) : srv(s), o(s.opt), k(number) {}
    const asf_source &src() const { return srv.entries[entry]; }
    const std::vector<asf_stream> &streams() const { return srv.streams[entry]; }
};

std::string reply_head(const session &s, const char *status, const std::string &cseq)
{
    std::string r = std::string("RTSP/1.0 ") + status + "\r\n";
    if (!cseq.empty())
        r += "CSeq: " + cseq + "\r\n";
    r += "Server: " + s.o.server_header + "\r\n";
    return r;
}

bool send_reply(session &s, const char *status, const std::string &cseq,
                const std::string &fields = std::string(), const std::string &body = std::string())
{
    std::string r = reply_head(s, status, cseq);
    if (!s.id.empty())
        r += "Session: " + s.id + "\r\n";
    r += fields;
    if (!body.empty())
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    return send_all(s.c, r);
}

std::string sdp_of(const session &s, const std::string &name)
{
    const asf_source &src = s.src();
    std::string header = src.header;
    if (s.o.pgmpu_longer)
        header.append(16, '\0');
    std::string b64 = base64(header);
    if (s.o.bad_base64 && b64.size() > 8)
        b64[b64.size() / 2] = '*';
    double duration = (double)src.play_100ns / 1e7 - src.preroll / 1000.0;
    if (duration < 0)
        duration = 0;
    char range[64];
    if (s.o.live)
        std::snprintf(range, sizeof range, "a=range:npt=0.000000-\r\n");
    else
        std::snprintf(range, sizeof range, "a=range:npt=0.000000-%.6f\r\n", duration);
    std::string sdp = "v=0\r\n"
                      "o=- 2021110203 2021110203 IN IP4 127.0.0.1\r\n"
                      "s=" + name + "\r\n"
                      "c=IN IP4 0.0.0.0\r\n"
                      "b=AS:" + std::to_string(src.max_bitrate / 1000 + 1) + "\r\n"
                      "a=maxps:" + std::to_string(src.packet_size) + "\r\n"
                      "t=0 0\r\n" + range +
                      "a=control:*\r\n"
                      "a=pgmpu:data:application/vnd.ms.wms-hdr.asfv1;base64," + b64 + "\r\n";
    for (const asf_stream &st : s.streams())
        sdp += "m=" + st.media + " 0 RTP/AVP 96\r\n"
               "a=rtpmap:96 x-asf-pf/1000\r\n"
               "a=control:" + st.control + "\r\n"
               "a=stream:" + std::to_string(st.number) + "\r\n";
    return sdp;
}

// ------------------------------------------------------------ authorization

// Whether the request carries the credentials asked for: Basic
// base64(user:pass), or Digest (RFC 2617, MD5): response =
// MD5(HA1:nonce:nc:cnonce:qop:HA2) with qop=auth, MD5(HA1:nonce:HA2)
// without, HA1 = MD5(user:realm:pass), HA2 = MD5(method:uri), the uri the
// request's own URL.
bool authorized(const session &s, const message &m)
{
    const options &o = s.o;
    std::string a = m.get("Authorization");
    if (!o.basic.empty())
        return a == "Basic " + base64(o.basic);
    if (o.digest.empty())
        return true;
    if (!starts_nocase(a, "Digest "))
        return false;
    std::string v = a.substr(7);
    std::string user = o.digest.substr(0, o.digest.find(':'));
    std::string pass = o.digest.substr(o.digest.find(':') + 1);
    if (param_of(v, "username", ',') != user || param_of(v, "realm", ',') != "test" ||
        param_of(v, "nonce", ',') != s.nonce || param_of(v, "uri", ',') != m.url)
        return false;
    std::string ha1 = mqserver::md5_hex(user + ":test:" + pass);
    std::string ha2 = mqserver::md5_hex(m.method + ":" + m.url);
    std::string qop = param_of(v, "qop", ',');
    std::string want;
    if (qop == "auth")
        want = mqserver::md5_hex(ha1 + ":" + s.nonce + ":" + param_of(v, "nc", ',') + ":" +
                                 param_of(v, "cnonce", ',') + ":auth:" + ha2);
    else if (qop.empty())
        want = mqserver::md5_hex(ha1 + ":" + s.nonce + ":" + ha2);
    else
        return false;
    return param_of(v, "response", ',') == want;
}

std::string challenge(const session &s)
{
    if (!s.o.basic.empty())
        return "WWW-Authenticate: Basic realm=\"test\"\r\n";
    return "WWW-Authenticate: Digest realm=\"test\", nonce=\"" + s.nonce +
           "\", qop=\"auth\", algorithm=MD5\r\n";
}

// ---------------------------------------------------------------- the media

// The channel of a packet: the first SETUP's, or with --channels stream
// that of the stream of its first payload when that stream was set up.
const setup_stream *channel_for(const session &s, const packet_facts &f)
{
    if (s.set_up.empty())
        return nullptr;
    if (s.o.channel_of_stream) {
        unsigned st = f.first_stream;
        for (const setup_stream &x : s.set_up)
            if (x.stream.number == st)
                return &x;
    }
    return &s.set_up[0];
}

// The payload format header for a packet (or a fragment of it) whose
// LocationId is n (its number in the file; live, from --seq-base); value
// is its Length or Offset.
std::string pf_header(const session &s, const packet_facts &f, uint64_t n, bool whole,
                      uint32_t value, uint32_t relative)
{
    uint8_t flags = (f.key ? PF_S : 0) | (whole ? PF_L : 0) | s.o.fields;
    std::string h;
    h += (char)flags;
    h += (char)(unsigned char)(value >> 16);
    h += (char)(unsigned char)(value >> 8);
    h += (char)(unsigned char)value;
    if (flags & PF_R)
        append_be32(h, relative);
    if (flags & PF_D)
        append_be32(h, f.duration);
    if (flags & PF_I)
        append_be32(h, (uint32_t)n);
    return h;
}

size_t pf_size(const session &s)
{
    return 4 + 4 * (size_t)(((s.o.fields & PF_R) != 0) + ((s.o.fields & PF_D) != 0) + ((s.o.fields & PF_I) != 0));
}

// One interleaved frame: '$', channel, length (big-endian), the RTP header
// and the payload. extra counts more bytes in the length than follow.
std::string frame(setup_stream &st, bool marker, uint32_t timestamp, const std::string &payload,
                  size_t extra = 0)
{
    std::string rtp;
    rtp += (char)0x80;  // V=2, no padding, no extension, no CSRC
    rtp += (char)((marker ? 0x80 : 0) | PAYLOAD_TYPE);
    append_be16(rtp, st.seq++);
    append_be32(rtp, timestamp);
    append_be32(rtp, st.ssrc);
    rtp += payload;
    std::string f = "$";
    f += (char)st.channel;
    append_be16(f, (uint16_t)std::min(rtp.size() + extra, MAX_RTP));
    return f + rtp;
}

// The packet as sent: its padding stripped and the faults applied.
std::string as_sent(const session &s, const mqserver::walked &p)
{
    std::string pkt = p.pkt;
    if (s.o.strip)
        strip_padding_fields(pkt);
    if ((int64_t)p.n == s.o.packet_longer)
        pkt.append(LONGER_BY, '\0');
    return pkt;
}

// Frames the next packet (or packets, --several) of the walk into
// s.frames, due at the first one's time. False at the end of the walk.
bool prepare_frames(session &s)
{
    s.frames.clear();
    mqserver::walked p;
    if (s.have_carry) {
        p = std::move(s.carry);
        s.have_carry = false;
    } else if (!s.walk.next(s.src(), s.o, s.sel, &p)) {
        return false;
    }
    std::string pkt = as_sent(s, p);
    packet_facts facts = facts_of(p.pkt);
    setup_stream *st = const_cast<setup_stream *>(channel_for(s, facts));
    if (!st)
        return false;
    s.due = p.due;
    uint32_t ts = send_time_of(p.pkt, 0);
    size_t pfs = pf_size(s);
    size_t room = MAX_RTP - RTP_HEADER;
    bool beyond = (int64_t)p.n == s.o.interleave_beyond;
    bool gap = (int64_t)p.n == s.o.fragment_gap;
    if (s.o.pack == packing::fragments || gap || pkt.size() + pfs > room) {
        size_t piece = s.o.pack == packing::fragments ? s.o.fragment : room - pfs;
        piece = std::min(piece, room - pfs);
        if (gap && piece >= pkt.size())
            piece = (pkt.size() + 1) / 2;  // at least two fragments
        for (size_t off = 0; off < pkt.size(); off += piece) {
            size_t n = std::min(piece, pkt.size() - off);
            uint32_t value = (uint32_t)off + (gap && off > 0 ? 1 : 0);
            std::string payload = pf_header(s, facts, p.number, false, value, 0) + pkt.substr(off, n);
            bool last = off + n >= pkt.size();
            s.frames.push_back(frame(*st, last, ts, payload, last && beyond ? BEYOND_BY : 0));
        }
        return true;
    }
    auto whole = [&](const mqserver::walked &w, const packet_facts &f, const std::string &bytes_sent) {
        uint32_t len = (uint32_t)(bytes_sent.size() + (s.o.length_packet ? 0 : pfs));
        uint32_t rel = send_time_of(w.pkt, ts) - ts;
        return pf_header(s, f, w.number, true, len, rel) + bytes_sent;
    };
    std::string payload = whole(p, facts, pkt);
    bool last_beyond = beyond;
    if (s.o.pack == packing::several) {
        for (size_t count = 1; count < s.o.per_rtp && !last_beyond;) {
            mqserver::walked q;
            if (!s.walk.next(s.src(), s.o, s.sel, &q))
                break;
            std::string qpkt = as_sent(s, q);
            packet_facts qfacts = facts_of(q.pkt);
            if (channel_for(s, qfacts) != st || payload.size() + pfs + qpkt.size() > room ||
                (int64_t)q.n == s.o.fragment_gap) {
                s.carry = std::move(q);
                s.have_carry = true;
                break;
            }
            payload += whole(q, qfacts, qpkt);
            count++;
            last_beyond = (int64_t)q.n == s.o.interleave_beyond;
        }
    }
    s.frames.push_back(frame(*st, true, ts, payload, last_beyond ? BEYOND_BY : 0));
    return true;
}

// The RTP-Info of the streams set up: url, and the seq of the next packet.
std::string rtp_info(const session &s, bool with_time, uint32_t rtptime)
{
    std::string v;
    for (const setup_stream &st : s.set_up) {
        if (!v.empty())
            v += ",";
        v += "url=" + s.base + st.stream.control + ";seq=" + std::to_string(st.seq);
        if (with_time)
            v += ";rtptime=" + std::to_string(rtptime);
    }
    return v;
}

// The notice after the last packet of an entry; with another playlist
// entry to follow, its body says so (End-Of-Playlist-Entry: true), and the
// client gets the next entry by DESCRIBE, SETUP and PLAY on the session.
void send_end_of_stream(session &s)
{
    std::string body = "Session: " + s.id + "\r\nEOF: true\r\n";
    if (s.entry + 1 < s.srv.entries.size()) {
        body += "End-Of-Playlist-Entry: true\r\n";
        s.entry_over = true;
    }
    std::string url = s.play_url.empty() ? s.base : s.play_url;
    std::string r = "SET_PARAMETER " + url + " RTSP/1.0\r\n"
                    "CSeq: " + std::to_string(s.own_cseq++) + "\r\n"
                    "Session: " + s.id + "\r\n"
                    "Server: " + s.o.server_header + "\r\n"
                    "Content-Type: application/x-wms-extension-cmd\r\n"
                    "X-Notice: 2101 \"End-of-Stream Reached\"\r\n"
                    "RTP-Info: " + rtp_info(s, false, 0) + "\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n"
                    "\r\n" + body;
    send_all(s.c, r);
    s.eos_sent = true;
}

// ---------------------------------------------------------------- requests

// The packet PLAY starts at: Range x-asf-byte=N- (a byte position in the
// client's file), npt=T- (the first packet whose Send Time >= T*1000 ms);
// live, where the broadcast is.
uint64_t start_packet(const session &s, const std::string &range, std::string *reply_range)
{
    const asf_source &src = s.src();
    char buf[96];
    if (s.o.live) {
        *reply_range = "npt=0.000-";
        return s.srv.live_at;
    }
    double duration = std::max(0.0, (double)src.play_100ns / 1e7 - src.preroll / 1000.0);
    std::string r = trim(range);
    if (starts_nocase(r, "x-asf-byte=")) {
        uint64_t at = std::strtoull(r.c_str() + 11, nullptr, 10);
        uint64_t first = mqserver::packet_at(src, at);
        *reply_range = "x-asf-byte=" + std::to_string(src.header.size() + first * src.packet_size) + "-";
        return first;
    }
    double t = 0;
    if (starts_nocase(r, "npt=")) {
        t = std::strtod(r.c_str() + 4, nullptr);
        if (!(t >= 0) || t > 1e9)
            t = 0;
    }
    uint64_t ms = (uint64_t)(t * 1000.0 + 0.5);
    uint64_t first = 0;
    while (first < src.packet_count &&
           send_time_of(mqserver::file_packet(src, (uint32_t)first), 0) < ms)
        first++;
    std::snprintf(buf, sizeof buf, "npt=%.3f-%.3f", (double)ms / 1000.0, duration);
    *reply_range = buf;
    return first;
}

void answer(session &s, const message &m)
{
    const options &o = s.o;
    std::string cseq = m.get("CSeq");
    if (cseq.empty()) {
        send_reply(s, "400 Bad Request", "");
        return;
    }
    const std::string &method = m.method;
    bool needs_session = method != "OPTIONS" && method != "DESCRIBE" &&
                         !(method == "SETUP" && s.id.empty());
    if (needs_session) {
        std::string sid = m.get("Session");
        sid = sid.substr(0, sid.find(';'));
        if (s.id.empty() || trim(sid) != s.id) {
            send_reply(s, "454 Session Not Found", cseq);
            return;
        }
    }
    bool guarded = method == "DESCRIBE" || method == "SETUP" || method == "PLAY";
    if (guarded && !authorized(s, m)) {
        send_reply(s, "401 Unauthorized", cseq, challenge(s));
        return;
    }
    if (method == "OPTIONS") {
        send_reply(s, "200 OK", cseq,
                   "Public: DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, OPTIONS, GET_PARAMETER, SET_PARAMETER\r\n"
                   "Supported: com.microsoft.wm.srvppair, com.microsoft.wm.sswitch, "
                   "com.microsoft.wm.eosmsg, com.microsoft.wm.fastcache, "
                   "com.microsoft.wm.packetpairssrc, com.microsoft.wm.startupprofile\r\n");
    } else if (method == "DESCRIBE") {
        if (s.entry_over) {
            // The next playlist entry: its streams are set up anew, and
            // the channels' sequence numbers go on.
            s.entry++;
            s.entry_over = false;
            for (const setup_stream &y : s.set_up)
                s.next_seq.emplace_back(y.channel, y.seq);
            s.set_up.clear();
            s.sel = mqserver::selection();
            s.playing = false;
            s.walk = mqserver::stream_walk();
            s.have_carry = false;
            s.frames.clear();
        }
        s.base = m.url;
        if (s.base.empty() || s.base.back() != '/')
            s.base += "/";
        std::string name = m.url.substr(m.url.rfind('/') + 1);
        if (name.empty())
            name = "stream";
        std::string sdp = sdp_of(s, name);
        if (o.endless_reply) {
            // A reply head that never ends: header lines until the client
            // gives up.
            std::string r = reply_head(s, "200 OK", cseq);
            send_all(s.c, r);
            std::string line = "X-Padding: " + std::string(1000, 'x') + "\r\n";
            while (send_all(s.c, line)) {
            }
            return;
        }
        send_reply(s, "200 OK", cseq,
                   "Content-Type: application/sdp\r\n"
                   "Content-Base: " + s.base + "\r\n"
                   "Last-Modified: Mon, 04 Jan 2027 00:00:00 GMT\r\n",
                   sdp);
    } else if (method == "SETUP") {
        std::string transport = m.get("Transport");
        if (o.no_tcp || transport.find("RTP/AVP/TCP") == std::string::npos) {
            send_reply(s, "461 Unsupported Transport", cseq);
            return;
        }
        if (s.base.empty()) {
            size_t slash = m.url.rfind('/');
            s.base = m.url.substr(0, slash == std::string::npos ? m.url.size() : slash + 1);
        }
        const asf_stream *found = nullptr;
        for (const asf_stream &st : s.streams()) {
            const std::string tail = "/" + st.control;
            if (m.url.size() >= tail.size() &&
                m.url.compare(m.url.size() - tail.size(), tail.size(), tail) == 0)
                found = &st;
        }
        if (!found && s.streams().size() == 1)
            found = &s.streams()[0];
        if (!found) {
            send_reply(s, "404 Stream Not Found", cseq);
            return;
        }
        setup_stream x;
        x.stream = *found;
        std::string il = param_of(transport, "interleaved", ';');
        unsigned channel = (unsigned)(2 * s.set_up.size());
        if (!il.empty())
            channel = (unsigned)std::strtoul(il.c_str(), nullptr, 10) & 0xFF;
        x.channel = (uint8_t)channel;
        x.ssrc = SSRC_BASE + x.stream.number;
        for (const auto &ns : s.next_seq)
            if (ns.first == x.channel)
                x.seq = ns.second;
        bool again = false;
        for (setup_stream &y : s.set_up)
            if (y.stream.number == x.stream.number) {
                y = x;
                again = true;
            }
        if (!again)
            s.set_up.push_back(x);
        std::string fields;
        if (s.id.empty()) {
            s.id = std::to_string(812736451234567000ull + (uint64_t)s.k);
            fields = "Session: " + s.id + ";timeout=" + std::to_string(o.session_timeout) + "\r\n";
        }
        char t[160];
        std::snprintf(t, sizeof t, "Transport: RTP/AVP/TCP;unicast;interleaved=%u-%u;ssrc=%08x;mode=PLAY\r\n",
                      channel, (channel + 1) & 0xFF, x.ssrc);
        // The Session goes once: with its timeout on the first SETUP.
        std::string id = s.id;
        if (!fields.empty())
            s.id.clear();
        send_reply(s, "200 OK", cseq, fields + t);
        s.id = id;
        s.sel.active = !o.ignore_selection;
        s.sel.streams.clear();
        for (const setup_stream &y : s.set_up)
            s.sel.streams.push_back(y.stream.number);
    } else if (method == "PLAY") {
        if (s.set_up.empty()) {
            send_reply(s, "455 Method Not Valid in This State", cseq);
            return;
        }
        s.play_url = m.url;
        std::string range = m.get("Range");
        std::string reply_range;
        // A Range starts the play anew (a seek), even while playing; without
        // one a PLAY after PAUSE goes on where the play stopped.
        if (s.walk.total == 0 || s.ended || (!range.empty() && !o.live)) {
            uint64_t first = start_packet(s, range, &reply_range);
            s.walk.begin(s.src(), o, first);
            s.have_carry = false;
            s.frames.clear();
            s.ended = s.eos_sent = false;
        } else {
            reply_range = "npt=0.000-";
        }
        uint32_t rtptime = 0;
        if (s.walk.first < s.src().packet_count)
            rtptime = send_time_of(mqserver::file_packet(s.src(), (uint32_t)(s.walk.first % s.src().packet_count)), 0);
        if (o.live)
            rtptime += o.time_base;
        send_reply(s, "200 OK", cseq,
                   "Range: " + reply_range + "\r\nRTP-Info: " + rtp_info(s, true, rtptime) + "\r\n");
        s.playing = true;
        // The cuts count the media: the bytes after the PLAY reply.
        if (o.close_after >= 0 && (o.cut_count < 0 || s.srv.connections_cut < o.cut_count))
            s.c.limit = s.c.sent + o.close_after;
        else if (o.silent_after >= 0 && (o.cut_count < 0 || s.srv.connections_cut < o.cut_count)) {
            s.c.limit = s.c.sent + o.silent_after;
            s.c.hold = true;
        }
    } else if (method == "PAUSE") {
        s.playing = false;
        send_reply(s, "200 OK", cseq);
    } else if (method == "GET_PARAMETER" || method == "SET_PARAMETER") {
        send_reply(s, "200 OK", cseq);
    } else if (method == "TEARDOWN") {
        send_reply(s, "200 OK", cseq);
        s.closed = true;
    } else {
        send_reply(s, "501 Not Implemented", cseq);
    }
}

// Takes the whole messages and interleaved frames received so far. False
// when what came cannot be framed (a head or a body too long).
bool take_messages(session &s)
{
    while (!s.in.empty() && !s.closed && !s.c.dead) {
        // Between messages a client may leave line ends, or the NUL that
        // GStreamer counts in the Content-Length of a body it copies: no
        // message starts with them.
        size_t skip = s.in.find_first_not_of(std::string("\r\n\0", 3));
        s.in.erase(0, skip == std::string::npos ? s.in.size() : skip);
        if (s.in.empty())
            return true;
        if (s.in[0] == '$') {
            if (s.in.size() < 4)
                return true;
            size_t len = (size_t)((unsigned char)s.in[2] << 8 | (unsigned char)s.in[3]);
            if (s.in.size() < 4 + len)
                return true;
            s.in.erase(0, 4 + len);
            continue;
        }
        size_t end = s.in.find("\r\n\r\n");
        size_t term = 4;
        size_t lf = s.in.find("\n\n");
        if (lf != std::string::npos && (end == std::string::npos || lf < end)) {
            end = lf;
            term = 2;
        }
        if (end == std::string::npos) {
            if (s.in.size() > MAX_HEAD) {
                log_record(s.o.log, "=== request " + std::to_string(s.k), s.in);
                return false;
            }
            return true;
        }
        std::string head = s.in.substr(0, end + term);
        message m = parse_message(head);
        std::string cl = m.get("Content-Length");
        uint64_t body = cl.empty() ? 0 : std::strtoull(cl.c_str(), nullptr, 10);
        if (body > MAX_BODY) {
            log_record(s.o.log, "=== request " + std::to_string(s.k), s.in);
            return false;
        }
        if (s.in.size() < head.size() + body)
            return true;
        std::string raw = s.in.substr(0, head.size() + (size_t)body);
        s.in.erase(0, raw.size());
        log_record(s.o.log, "=== request " + std::to_string(s.k), raw);
        s.last_request = clock_type::now();
        if (s.o.mute || m.reply)
            continue;  // a reply: the client's answer to the EndOfStream notice
        answer(s, m);
    }
    return true;
}

void serve(server &srv, int fd, int k)
{
    const options &o = srv.opt;
    session s(srv, k);
    s.c.fd = fd;
    s.last_request = clock_type::now();
    char nonce[32];
    std::snprintf(nonce, sizeof nonce, "%08x%08x", 0x5eed0000u + (unsigned)k,
                  (unsigned)std::chrono::duration_cast<std::chrono::milliseconds>(
                      clock_type::now().time_since_epoch()).count());
    s.nonce = nonce;
    int idle = 0;
    char buf[16384];
    while (!should_stop() && !s.c.dead && !s.closed) {
        int timeout = TICK_MS;
        if (s.playing && !s.ended && s.frames.empty() && !prepare_frames(s)) {
            s.ended = true;
            if (!s.walk.stopped) {
                if (o.live)
                    srv.live_at = s.walk.first + s.walk.done;
                if (o.no_eos)
                    break;
                send_end_of_stream(s);
            }
        }
        if (s.playing && !s.frames.empty()) {
            timeout = mqserver::wait_ms(s.due);
            if (timeout == 0) {
                for (const std::string &f : s.frames)
                    if (!send_all(s.c, f))
                        break;
                s.frames.clear();
                if (o.live)
                    srv.live_at = s.walk.first + s.walk.done - (s.have_carry ? 1 : 0);
            }
        }
        if (s.c.dead)
            break;
        // Keep-alive: while playing, a request at least every timeout.
        if (s.playing && clock_type::now() - s.last_request >= std::chrono::seconds(o.session_timeout)) {
            std::fprintf(stderr, "rtsp_server: connection %d: no request for %u s, closing\n", k,
                         o.session_timeout);
            break;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, timeout);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0) {
            if (!s.playing && (idle += std::max(timeout, 1)) >= STALL_MS) {
                std::fprintf(stderr, "rtsp_server: connection %d idle, closing\n", k);
                break;
            }
            continue;
        }
        idle = 0;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            if (!s.in.empty())  // a message cut short by the client's close
                log_record(o.log, "=== request " + std::to_string(k), s.in);
            break;
        }
        s.in.append(buf, (size_t)n);
        if (!take_messages(s))
            break;
    }
    if (s.c.cut)
        srv.connections_cut++;
    if (s.c.cut && s.c.hold)
        mqserver::hold(s.c);
    finish(s.c);
}

} // namespace

int main(int argc, char **argv)
{
    server srv;
    if (!mqserver::read_options("rtsp_server", argc, argv, &srv.opt, usage, own_option, check_options))
        return 2;
    // Padding goes the way of RTSP: removed with the packet's fields
    // rewritten (strip_padding_fields), not merely cut off.
    srv.opt.strip = srv.opt.strip_padding;
    srv.opt.strip_padding = false;
    std::vector<std::string> files = srv.opt.playlist;
    if (!srv.opt.asf.empty())
        files.push_back(srv.opt.asf);
    auto servable = [&](const std::string &f, const asf_source &entry) {
        srv.streams.push_back(streams_of(entry.header));
        if (srv.streams.back().empty()) {
            std::fprintf(stderr, "rtsp_server: %s: no stream found in the header\n", f.c_str());
            return false;
        }
        return true;
    };
    if (!mqserver::load_entries(files, srv.opt.live, &srv.entries, servable))
        return 2;
    mqserver::start_lifetime(srv.opt.lifetime);
    int lfd = mqserver::listen_announced(srv.opt.port, false);
    if (lfd < 0)
        return 1;
    mqserver::accept_connections(lfd, srv.opt.max_connections, -1,
                                 [&](int fd, int k) { serve(srv, fd, k); });
    return 0;
}
