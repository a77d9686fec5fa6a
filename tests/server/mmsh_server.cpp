// mmsh_server: a loopback MMS-over-HTTP server for the tests and the demo.
//
// It binds 127.0.0.1 (::1 with --ipv6), prints "PORT <n>" on stdout, and serves one
// connection after another on one thread. Every request is appended to the
// log file exactly as received, framed as
//   "=== request <k> <length>\n" <length bytes> "\n=== end\n"
// so that a reader can split the log by the length alone. The stream it
// serves is made from a real ASF file (--asf) or built on the fly
// (--synthetic); scripted replies (--reply, --status) serve malformed
// replies, redirection documents and error codes. Faults are injected by
// options (see tests/server/README.md and usage() below).
//
// It never outlives a test run: it exits after --max-connections
// connections, on SIGTERM or SIGINT, and after --lifetime seconds (an alarm
// a few seconds later kills it should a send ever hang).

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asf_source.h"
#include "serve.h"
#include "wire.h"

namespace {

// Little-endian fields, the ASF field offsets, GUIDs and builders, chunks.
using namespace mqwire;
// The ASF file as served, and what is done to its packets (asf_source.h).
using mqserver::bytes;
using mqserver::make_live_header;
using mqserver::read_whole_file;
// The lifetime, the sending, the log, the listener and the options of
// every test server (serve.h).
using mqserver::conn;
using mqserver::parse_u64;
using mqserver::send_all;
using mqserver::should_stop;
using mqserver::TICK_MS;

// ---------------------------------------------------------------- options

// The options of every test server (serve.h), and these. cut_count counts
// the stream replies cut by close_after or silent_after.
struct options : mqserver::server_options {
    bool synthetic = false;
    uint32_t syn_count = 0;
    uint32_t syn_size = 0;
    uint32_t syn_step = 100;
    int64_t unknown_chunk_after = -1;
    int64_t bad_confirmation_at = -1;
    int64_t empty_chunk_at = -1;
    int64_t silent_after = -1;
    bool new_file_id = false;
    int64_t mute_from = -1;
    int64_t refuse_from = -1;
    std::string auth;  // "user:pass", empty: no authorization asked
    bool proxy = false;
    bool ipv6 = false;      // bind ::1 instead of 127.0.0.1
    std::vector<std::string> reply_files;
    std::string status_line;
    std::vector<std::string> header_lines;
    std::string body_file;
    bool features_set = false;
    std::string features;
    bool no_end_chunk = false;
    bool playlist_split = false;
    int frame_b = 0;                    // 1: on every $D, 2: on every other
    int64_t end_reason = -1;            // -1: the 8-byte $E
    std::string metadata;
    uint32_t metadata_parts = 1;
    int64_t repeat_header_every = -1;
};

void usage()
{
    std::fprintf(stderr,
        "usage: mmsh_server --port N [--log FILE] MODE [options]\n"
        "modes:\n"
        "  --asf FILE            serve the ASF file as an MMSH stream\n"
        "  --synthetic N,SIZE    serve N generated packets of SIZE bytes\n"
        "  --playlist F1,F2,...  serve the ASF files one after the other, as the\n"
        "                        entries of a server-side playlist\n"
        "  --step MS             the send times of generated packets step by MS\n"
        "                        (1 to 1000; default 100)\n"
        "  --reply FILE          connection k gets the k-th FILE verbatim (repeatable;\n"
        "                        the last repeats)\n"
        "  --status LINE         reply with LINE, the --header lines, a blank line and\n"
        "                        the --body FILE\n"
        "stream options:\n"
        "  --live, --live-loop, --seq-base N, --time-base MS, --time-jump N,MS,\n"
        "  --max-packets N,\n"
        "  --header-parts K, --strip-padding, --cut-packets FIRST,COUNT,BYTES,\n"
        "  --unknown-chunk-after N,\n"
        "  --bad-confirmation-at N, --empty-chunk-at N, --close-after BYTES,\n"
        "  --silent-after BYTES, --close-after-once, --cut-count K, --new-file-id,\n"
        "  --speed X, --features TEXT, --no-end-chunk,\n"
        "  --playlist F1,F2,..., --playlist-split, --frame-b all|alternate,\n"
        "  --end-reason N, --metadata TEXT, --metadata-parts K,\n"
        "  --repeat-header-every N\n"
        "general: --auth USER:PASS, --proxy, --ipv6, --mute-from K, --refuse-from K,\n"
        "  --max-connections N, --lifetime S\n");
}

// The options of mmsh_server alone.
bool own_option(mqserver::option_args &r, options *o)
{
    const std::string &a = r.a;
    uint64_t &n = r.n;
    if (a == "--synthetic") {
        std::string s;
        if (!r.text(&s)) return false;
        size_t comma = s.find(',');
        uint64_t c = 0, z = 0;
        if (comma == std::string::npos ||
            !parse_u64(s.substr(0, comma).c_str(), 0xFFFFFFFFu, &c) ||
            !parse_u64(s.substr(comma + 1).c_str(), 65535, &z))
            return r.fail("--synthetic COUNT,SIZE");
        o->synthetic = true;
        o->syn_count = (uint32_t)c;
        o->syn_size = (uint32_t)z;
    }
    else if (a == "--step") {
        if (!r.num(1000) || n == 0)
            return r.fail("--step MS, 1 to 1000");
        o->syn_step = (uint32_t)n;
    }
    else if (a == "--time-jump") {
        std::string s;
        if (!r.text(&s)) return false;
        size_t comma = s.find(',');
        uint64_t at = 0, ms = 0;
        bool back = comma != std::string::npos && s.compare(comma + 1, 1, "-") == 0;
        if (comma == std::string::npos ||
            !parse_u64(s.substr(0, comma).c_str(), INT64_MAX, &at) ||
            !parse_u64(s.substr(comma + 1 + (back ? 1 : 0)).c_str(), 0xFFFFFFFFu, &ms))
            return r.fail("--time-jump N,MS (MS may be negative)");
        o->jump_at = (int64_t)at;
        o->jump_ms = back ? 0u - (uint32_t)ms : (uint32_t)ms;
    }
    else if (a == "--header-parts") { if (!r.num(65535)) return false; o->header_parts = (uint32_t)n; }
    else if (a == "--unknown-chunk-after") { if (!r.num(INT64_MAX)) return false; o->unknown_chunk_after = (int64_t)n; }
    else if (a == "--bad-confirmation-at") { if (!r.num(INT64_MAX)) return false; o->bad_confirmation_at = (int64_t)n; }
    else if (a == "--empty-chunk-at") { if (!r.num(INT64_MAX)) return false; o->empty_chunk_at = (int64_t)n; }
    else if (a == "--close-after-once") o->cut_count = 1;
    else if (a == "--silent-after") { if (!r.num(INT64_MAX)) return false; o->silent_after = (int64_t)n; }
    else if (a == "--new-file-id") o->new_file_id = true;
    else if (a == "--mute-from") { if (!r.num(INT64_MAX)) return false; o->mute_from = (int64_t)n; }
    else if (a == "--refuse-from") { if (!r.num(INT64_MAX)) return false; o->refuse_from = (int64_t)n; }
    else if (a == "--auth") {
        if (!r.text(&o->auth)) return false;
        if (o->auth.find(':') == std::string::npos)
            return r.fail("--auth USER:PASS");
    }
    else if (a == "--proxy") o->proxy = true;
    else if (a == "--ipv6") o->ipv6 = true;
    else if (a == "--reply") { std::string f; if (!r.text(&f)) return false; o->reply_files.push_back(f); }
    else if (a == "--status") return r.text(&o->status_line);
    else if (a == "--header") { std::string h; if (!r.text(&h)) return false; o->header_lines.push_back(h); }
    else if (a == "--body") return r.text(&o->body_file);
    else if (a == "--features") { if (!r.text(&o->features)) return false; o->features_set = true; }
    else if (a == "--no-end-chunk") o->no_end_chunk = true;
    else if (a == "--playlist-split") o->playlist_split = true;
    else if (a == "--frame-b") {
        std::string w;
        if (!r.text(&w))
            return false;
        o->frame_b = w == "all" ? 1 : w == "alternate" ? 2 : -1;
        if (o->frame_b < 0)
            return r.fail("--frame-b all|alternate");
    }
    else if (a == "--end-reason") { if (!r.num(0xFFFFFFFFu)) return false; o->end_reason = (int64_t)n; }
    else if (a == "--metadata") return r.text(&o->metadata);
    else if (a == "--metadata-parts") { if (!r.num(64)) return false; o->metadata_parts = n ? (uint32_t)n : 1; }
    else if (a == "--repeat-header-every") { if (!r.num(INT64_MAX)) return false; o->repeat_header_every = n ? (int64_t)n : -1; }
    else return r.other();
    return true;
}

// The options taken together.
bool check_options(const options &o)
{
    int modes = !o.asf.empty() + o.synthetic + !o.reply_files.empty() + !o.status_line.empty() +
                !o.playlist.empty();
    if (modes != 1) {
        std::fprintf(stderr, "mmsh_server: give exactly one of --asf, --synthetic, --playlist, "
                             "--reply, --status\n");
        return false;
    }
    if (o.header_parts < 1) {
        std::fprintf(stderr, "mmsh_server: --header-parts must be at least 1\n");
        return false;
    }
    return true;
}

// ------------------------------------------------------------ ASF layout

// Object identifiers in the byte order in which ASF stores them; the
// Header, File Properties, Data and Stream Properties Object ones, the
// field offsets and the object builders are those of wire.h.
const unsigned char AUDIO_MEDIA_ID[16] = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                                          0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
const unsigned char NO_ERROR_CORRECTION_ID[16] = {0x00, 0x57, 0xFB, 0x20, 0x55, 0x5B, 0xCF, 0x11,
                                                  0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

// A chunk's Length field is 16 bits and counts 8 header bytes before the body.
const size_t MAX_CHUNK_BODY = 65535 - 8;

// What is served: an ASF file held in memory (asf_source.h), or packets
// made on the fly from their number.
struct source : mqserver::asf_source {
    bool synthetic = false;
    uint32_t syn_step = 0;    // --synthetic: ms between packets
};

static_assert(mqserver::MAX_PACKET == MAX_CHUNK_BODY, "load_asf() takes packets that fit a chunk");

bool load_asf(const std::string &path, source *src)
{
    return mqserver::load_asf("mmsh_server", path, src);
}

// Synthetic packets: a single payload each, laid out as
// mqwire::single_payload_packet() shows (27 bytes before the payload).
// Packet i has Send Time step * i ms (--step, 100 by default), Duration
// step ms, media object number i mod 256, presentation time send time +
// preroll, payload bytes (i * 7 + k) mod 256, and syn_padding() zero bytes
// of padding.
const uint32_t SYN_PREROLL = 3100;
const uint32_t SYN_FIXED = 27;
const uint32_t SYN_MAX_PADDING = 19;

// Padding that varies from packet to packet and leaves an even payload
// length, so that the 16-bit PCM the header announces decodes cleanly.
uint32_t syn_padding(uint32_t i, uint32_t size)
{
    uint32_t pad = (i % 7) * 3;
    return pad + ((size - SYN_FIXED - pad) & 1);
}

std::string syn_packet(uint32_t i, uint32_t size, uint32_t step)
{
    uint32_t pad = syn_padding(i, size);
    uint32_t t = i * step;
    std::string payload(size - SYN_FIXED - pad, '\0');
    for (uint32_t k = 0; k < payload.size(); k++)
        payload[k] = (char)((i * 7 + k) & 0xFF);
    return mqwire::single_payload_packet(t, (uint16_t)step, (uint8_t)(i & 0xFF), t + SYN_PREROLL,
                                         payload, (uint8_t)pad);
}

bool make_synthetic(uint32_t count, uint32_t size, uint32_t step, source *src)
{
    if (size < SYN_FIXED + SYN_MAX_PADDING + 1 || size > MAX_CHUNK_BODY) {
        std::fprintf(stderr, "mmsh_server: --synthetic SIZE must be %u to %zu\n",
                     SYN_FIXED + SYN_MAX_PADDING + 1, MAX_CHUNK_BODY);
        return false;
    }
    if ((uint64_t)count * step > 0xFFFFFFFFu - SYN_PREROLL) {
        std::fprintf(stderr, "mmsh_server: --synthetic COUNT too large for 32-bit times\n");
        return false;
    }
    const unsigned char file_id[16] = {'m', 'a', 'r', 'r', 'o', 'w', 'q', 'u',
                                       'i', 'l', 'l', '-', 't', 'e', 's', 't'};
    uint64_t play_ms = (uint64_t)count * step + SYN_PREROLL;

    mqwire::FileProperties props;
    props.file_id.assign((const char *)file_id, 16);
    props.packets = count;
    props.play = play_ms * 10000;
    props.send = (uint64_t)count * step * 10000;
    props.preroll = SYN_PREROLL;
    props.flags = 2;              // seekable
    props.min_packet = size;
    props.max_packet = size;
    props.max_bitrate = (uint32_t)((uint64_t)size * 8 * 1000 / step);

    // An audio stream of 16-bit mono PCM, so that tools see one stream.
    std::string sp = mqwire::STREAM_PROPERTIES_ID;
    append_le64(sp, 96);
    sp.append((const char *)AUDIO_MEDIA_ID, 16);
    sp.append((const char *)NO_ERROR_CORRECTION_ID, 16);
    append_le64(sp, 0);           // time offset
    append_le32(sp, 18);          // type-specific data: a WAVEFORMATEX
    append_le32(sp, 0);           // error correction data
    append_le16(sp, 1);           // stream number 1
    append_le32(sp, 0);
    append_le16(sp, 1);           // PCM
    append_le16(sp, 1);           // mono
    append_le32(sp, 8000);
    append_le32(sp, 16000);
    append_le16(sp, 2);
    append_le16(sp, 16);
    append_le16(sp, 0);

    uint64_t data_size = DATA_HEADER_SIZE + (uint64_t)count * size;
    props.file_size = mqwire::HEADER_OBJECT_HEAD + FP_SIZE + sp.size() + data_size;
    std::string h = mqwire::header_object(mqwire::file_properties_object(props) + sp, 2);
    src->fileprops = mqwire::HEADER_OBJECT_HEAD;
    h += mqwire::data_object_head(props.file_id, data_size, count);

    src->header = h;
    src->packet_size = size;
    src->packet_count = count;
    src->preroll = SYN_PREROLL;
    src->span_ms = (uint32_t)play_ms;
    src->synthetic = true;
    src->syn_step = step;
    return true;
}

std::string packet_of(const source &src, uint32_t i)
{
    if (src.synthetic)
        return syn_packet(i, src.packet_size, src.syn_step);
    return mqserver::file_packet(src, i);
}

// ----------------------------------------------------------------- chunks

// A chunk (wire.h) whose Length confirmation is its Length xor confirm_xor:
// 0 for a sound chunk.
std::string chunk(char type, uint32_t seq, uint32_t flags, const std::string &body,
                  uint32_t confirm_xor = 0)
{
    uint16_t len = (uint16_t)(8 + body.size());
    return mqwire::chunk_raw(type, len, seq, (uint16_t)flags, (uint16_t)(len ^ confirm_xor), body);
}

// ---------------------------------------------------------------- network

// 64 KiB: no request of a media player comes near it.
const size_t MAX_REQUEST = 65536;
// 10 s: a client that has connected sends its request at once.
const int REQUEST_WAIT_MS = 10000;

// Reads up to the blank line that ends the request (CR LF CR LF, or LF LF);
// raw gets every byte received, as received.
bool read_request(int fd, std::string *raw)
{
    char buf[4096];
    int idle = 0;
    while (raw->size() < MAX_REQUEST) {
        if (raw->find("\r\n\r\n") != std::string::npos || raw->find("\n\n") != std::string::npos)
            return true;
        if (should_stop())
            return false;
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, TICK_MS);
        if (r < 0 && errno != EINTR)
            return false;
        if (r <= 0) {
            idle += TICK_MS;
            if (idle >= REQUEST_WAIT_MS)
                return false;
            continue;
        }
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (k <= 0)
            return false;
        idle = 0;
        raw->append(buf, (size_t)k);
    }
    return true;
}

void log_request(const std::string &path, int k, const std::string &raw)
{
    mqserver::log_record(path, "=== request " + std::to_string(k), raw);
}

// ---------------------------------------------------------------- request

struct request {
    std::string method, target, version;
    std::vector<std::string> lines;  // header lines after the request line
    bool stream = false;             // "xPlayStrm=1" in a Pragma line
    bool has_offset = false;
    uint64_t offset_a = 0, offset_b = 0;
    std::string authorization;       // value of the Authorization line
    mqserver::selection selected;    // streams that stream-switch-entry
                                     // selects; none: every stream
};

bool starts_nocase(const std::string &s, const char *prefix)
{
    size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

bool contains_nocase(const std::string &s, const char *what)
{
    size_t n = std::strlen(what);
    for (size_t i = 0; i + n <= s.size(); i++)
        if (strncasecmp(s.c_str() + i, what, n) == 0)
            return true;
    return false;
}

request parse_request(const std::string &raw)
{
    request r;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t nl = raw.find('\n', pos);
        std::string line = raw.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() && !lines.empty())
            break;
        lines.push_back(line);
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    if (lines.empty())
        return r;
    const std::string &rl = lines[0];
    size_t s1 = rl.find(' ');
    size_t s2 = s1 == std::string::npos ? s1 : rl.find(' ', s1 + 1);
    if (s2 != std::string::npos) {
        r.method = rl.substr(0, s1);
        r.target = rl.substr(s1 + 1, s2 - s1 - 1);
        r.version = rl.substr(s2 + 1);
    }
    r.lines.assign(lines.begin() + 1, lines.end());
    for (const std::string &l : r.lines) {
        if (starts_nocase(l, "Pragma:")) {
            if (contains_nocase(l, "xPlayStrm=1"))
                r.stream = true;
            size_t at = l.find("stream-offset=");
            if (at != std::string::npos && !r.has_offset) {
                const char *s = l.c_str() + at + 14;
                char *end = nullptr;
                r.offset_a = std::strtoull(s, &end, 10);
                if (*end == ':') {
                    r.offset_b = std::strtoull(end + 1, &end, 10);
                    r.has_offset = true;
                }
            }
            // stream-switch-entry=ffff:1:0 ffff:2:0: the source, the stream
            // number (hexadecimal) and the thinning level, 2 for none of it.
            at = l.find("stream-switch-entry=");
            if (at != std::string::npos) {
                const char *e = l.c_str() + at + 20;
                for (;;) {
                    char *end = nullptr;
                    std::strtoul(e, &end, 16);
                    if (end == e || *end != ':')
                        break;
                    unsigned long stream = std::strtoul(end + 1, &end, 16);
                    if (*end != ':')
                        break;
                    unsigned long level = std::strtoul(end + 1, &end, 10);
                    if (level != 2)
                        r.selected.streams.push_back((unsigned)stream);
                    e = end;
                    while (*e == ' ')
                        e++;
                    if (!*e)
                        break;
                }
            }
        } else if (starts_nocase(l, "Authorization:")) {
            size_t v = 14;
            while (v < l.size() && l[v] == ' ')
                v++;
            r.authorization = l.substr(v);
        }
    }
    r.selected.active = !r.selected.streams.empty();
    return r;
}

// ---------------------------------------------------------------- replies

struct server {
    options opt;
    source src;
    std::vector<std::string> replies;  // --reply contents
    std::string body;                  // --body contents
    int stream_requests = 0;
    std::vector<source> entries;       // --playlist
    size_t entry = 0;                  // the entry the next stream request gets
};

void simple_error(conn &c, const char *status, const char *extra)
{
    std::string r = std::string("HTTP/1.0 ") + status + "\r\n" + extra +
                    "Content-Type: text/html\r\nServer: mmsh_server\r\n\r\n<html><body>" + status +
                    "</body></html>\n";
    send_all(c, r);
}

std::string stream_reply_header(const server &s)
{
    std::string features = s.opt.features_set ? s.opt.features
                           : s.opt.live       ? "\"broadcast\""
                                              : "\"seekable,stridable\"";
    return "HTTP/1.0 200 OK\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Server: Cougar/9.01.01.3814\r\n"
           "Cache-Control: no-cache\r\n"
           "Pragma: no-cache\r\n"
           "Pragma: client-id=1234567\r\n"
           "Pragma: features=" + features + "\r\n"
           "\r\n";
}

// The stream header of src for connection k: with --new-file-id the File
// ID, in the File Properties and the Data Object, ends with k (4 bytes), as
// a live server may give every connection a File ID of its own.
std::string header_of(const server &s, const source &src, int k)
{
    std::string h = src.header;
    if (s.opt.new_file_id) {
        put_le32(bytes(h) + src.fileprops + FP_FILE_ID + 12, (uint32_t)k);
        put_le32(bytes(h) + h.size() - DATA_HEADER_SIZE + DO_FILE_ID + 12, (uint32_t)k);
    }
    return h;
}

bool send_header_chunks(conn &c, const server &s, const std::string &h)
{
    std::vector<std::string> parts = mqserver::split_parts(h, s.opt.header_parts);
    for (size_t k = 0; k < parts.size(); k++) {
        uint32_t flags = (k == 0 ? 0x0400 : 0) | (k + 1 == parts.size() ? 0x0800 : 0);
        if (!send_all(c, chunk('H', 0, flags, parts[k])))
            return false;
    }
    return true;
}

// An end chunk of a 4-byte Reason: 0 the end of the stream, 1 the end of a
// playlist entry.
std::string end_reason_chunk(uint32_t reason)
{
    std::string e("$E", 2);
    append_le16(e, 4);
    append_le32(e, reason);
    return e;
}

// A stream change, ahead of the next entry's header: its 4-byte Reason 0.
std::string change_chunk()
{
    std::string ch("$C", 2);
    append_le16(ch, 4);
    append_le32(ch, 0);
    return ch;
}

// The --metadata text in --metadata-parts $M chunks.
bool send_metadata(conn &c, const options &o)
{
    const std::string &m = o.metadata;
    if (m.empty())
        return true;
    size_t base = m.size() / o.metadata_parts, pos = 0;
    for (uint32_t k = 0; k < o.metadata_parts; k++) {
        size_t n = k + 1 == o.metadata_parts ? m.size() - pos : base;
        if (!send_all(c, chunk('M', 0, 0, m.substr(pos, n))))
            return false;
        pos += n;
    }
    return true;
}

// The header again, with running totals: the packets sent so far.
std::string header_with_totals(const source &src, uint64_t packets)
{
    std::string h = src.header;
    put_le64(bytes(h) + src.fileprops + FP_PACKETS, packets);
    return h;
}

// The packets of one entry from packet first on. Returns the sequence
// number that would follow, or -1 when the connection ended.
int64_t send_packets(conn &c, server &s, const source &src, const request &rq, uint64_t first)
{
    const options &o = s.opt;
    mqserver::stream_walk walk;
    walk.begin(src, o, first);
    mqserver::walked p;
    while (walk.next(src, o, rq.selected, [&](uint32_t i) { return packet_of(src, i); }, &p)) {
        mqserver::pace_until(p.due);
        std::string ch;
        if ((int64_t)p.n == o.bad_confirmation_at)
            ch = chunk('D', p.number, 0, p.pkt, 0x0101);
        else if ((int64_t)p.n == o.empty_chunk_at)
            ch = chunk('D', p.number, 0, std::string());
        else
            ch = chunk('D', p.number, 0, p.pkt);
        // The frame byte's B bit: a hint that the next packet follows.
        if (o.frame_b == 1 || (o.frame_b == 2 && p.j % 2 == 1))
            ch[0] = (char)(ch[0] | 0x80);
        bool ok = send_all(c, ch);
        if (ok && (int64_t)p.n == o.unknown_chunk_after)
            ok = send_all(c, chunk('X', p.number, 0, std::string("UNKNOWN!", 8)));
        if (ok && o.repeat_header_every > 0 && (p.j + 1) % (uint64_t)o.repeat_header_every == 0)
            ok = send_all(c, chunk('H', 0, 0x0C00, header_with_totals(src, p.j + 1)));
        if (!ok)
            return -1;
    }
    if (walk.stopped)
        return -1;
    return (int64_t)walk.number_after(o);
}

void serve_stream(conn &c, server &s, int k, const request &rq)
{
    const options &o = s.opt;
    bool playlist = !s.entries.empty();
    const source *src = playlist ? &s.entries[s.entry] : &s.src;
    if (!rq.stream) {  // the probe: the header alone
        if (send_all(c, stream_reply_header(s)))
            send_header_chunks(c, s, header_of(s, *src, k));
        return;
    }
    s.stream_requests++;
    if (o.cut_count < 0 || s.stream_requests <= o.cut_count) {
        if (o.close_after >= 0) {
            c.limit = o.close_after;
        } else if (o.silent_after >= 0) {
            c.limit = o.silent_after;
            c.hold = true;
        }
    }

    // On demand the second offset is a byte position in the client's file;
    // all ones (a fresh download) and 0 mean the start.
    uint64_t first = 0;
    if (!o.live && rq.has_offset && rq.offset_b != 0xFFFFFFFFull && rq.offset_b != 0)
        first = mqserver::packet_at(*src, rq.offset_b);
    if (!send_all(c, stream_reply_header(s)) || !send_metadata(c, o) ||
        !send_header_chunks(c, s, header_of(s, *src, k)))
        return;
    // The selection of the request is made for the entry it gets; a later
    // entry on the same connection, whose header the client had not seen,
    // is sent whole.
    request later = rq;
    later.selected = mqserver::selection();
    const request *selection = &rq;
    int64_t seq;
    for (;;) {
        seq = send_packets(c, s, *src, *selection, first);
        if (seq < 0)
            return;
        if (!playlist || s.entry + 1 >= s.entries.size())
            break;
        // The entry ends, a stream change follows, then the next entry's
        // header; with --playlist-split the connection ends there, and the
        // next stream request gets that entry.
        s.entry++;
        src = &s.entries[s.entry];
        selection = &later;
        first = 0;
        if (!send_all(c, end_reason_chunk(1)) || !send_all(c, change_chunk()) ||
            !send_metadata(c, o) || !send_header_chunks(c, s, header_of(s, *src, k)) ||
            o.playlist_split)
            return;
    }
    if (o.no_end_chunk)
        return;
    if (o.end_reason >= 0)
        send_all(c, end_reason_chunk((uint32_t)o.end_reason));
    else
        send_all(c, chunk('E', (uint32_t)seq, 0, std::string()));
}

void serve(conn &c, server &s, int k, const request &rq)
{
    const options &o = s.opt;
    if (rq.method != "GET" || rq.target.empty() || rq.version.compare(0, 5, "HTTP/") != 0) {
        simple_error(c, "400 Bad Request", "");
        return;
    }
    bool absolute = starts_nocase(rq.target, "http://");
    if (absolute != o.proxy) {  // a proxy is asked with absolute URLs only
        simple_error(c, "400 Bad Request", "");
        return;
    }
    if (!o.auth.empty() && rq.authorization != "Basic " + mqwire::base64(o.auth)) {
        simple_error(c, "401 Unauthorized", "WWW-Authenticate: Basic realm=\"test\"\r\n");
        return;
    }
    if (!s.replies.empty()) {
        size_t i = (size_t)k - 1 < s.replies.size() ? (size_t)k - 1 : s.replies.size() - 1;
        send_all(c, s.replies[i]);
        return;
    }
    if (!o.status_line.empty()) {
        std::string r = o.status_line + "\r\n";
        for (const std::string &h : o.header_lines)
            r += h + "\r\n";
        r += "\r\n";
        r += s.body;
        send_all(c, r);
        return;
    }
    serve_stream(c, s, k, rq);
}

} // namespace

int main(int argc, char **argv)
{
    server s;
    if (!mqserver::read_options("mmsh_server", argc, argv, &s.opt, usage, own_option, check_options))
        return 2;
    options &o = s.opt;
    if (!o.asf.empty() && !load_asf(o.asf, &s.src))
        return 2;
    if (!mqserver::load_entries(o.playlist, o.live, &s.entries))
        return 2;
    if (o.synthetic && !make_synthetic(o.syn_count, o.syn_size, o.syn_step, &s.src))
        return 2;
    if (!s.src.header.empty()) {
        if (o.header_parts > s.src.header.size() ||
            (s.src.header.size() + o.header_parts - 1) / o.header_parts > MAX_CHUNK_BODY) {
            std::fprintf(stderr, "mmsh_server: the %zu-byte header cannot be sent in %u parts\n",
                         s.src.header.size(), o.header_parts);
            return 2;
        }
        if (o.live)
            make_live_header(&s.src);
    }
    for (const std::string &f : o.reply_files) {
        std::string r;
        if (!read_whole_file(f, &r)) {
            std::fprintf(stderr, "mmsh_server: cannot read %s\n", f.c_str());
            return 2;
        }
        s.replies.push_back(r);
    }
    if (!o.body_file.empty() && !read_whole_file(o.body_file, &s.body)) {
        std::fprintf(stderr, "mmsh_server: cannot read %s\n", o.body_file.c_str());
        return 2;
    }

    mqserver::start_lifetime(o.lifetime);
    int lfd = mqserver::listen_announced(o.port, o.ipv6);
    if (lfd < 0)
        return 1;
    mqserver::accept_connections(lfd, o.max_connections, o.refuse_from, [&](int fd, int k) {
        conn c;
        c.fd = fd;
        std::string raw;
        bool complete = read_request(fd, &raw);
        if (!raw.empty())
            log_request(o.log, k, raw);
        if (complete && o.mute_from >= 0 && k >= o.mute_from)
            c.hold = true;  // accepted, and never answered
        else if (complete)
            serve(c, s, k, parse_request(raw));
        if (c.hold)
            mqserver::hold(c);
        mqserver::finish(c);
    });
    return 0;
}
