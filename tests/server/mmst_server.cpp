// mmst_server: a loopback MMS-over-TCP (MS-MMSP) server for the tests.
//
// It binds 127.0.0.1, prints "PORT <n>" on stdout, and serves one
// connection after another on one thread. Every client message is appended
// to the log file as received, one record per command:
//   "=== command <k> <MID, 8 hex digits> <length>\n" <length bytes> "\n=== end\n"
// and bytes that do not frame as a command (no 0xB00BFACE signature, or a
// length past what a command may have) as
//   "=== unframed <k> <length>\n" <length bytes> "\n=== end\n"
// after which the connection is closed. k is the connection number from 1.
//
// The stream is an ASF file (--asf) or a playlist of them (--playlist); the
// faults are options (tests/server/README.md and usage() below). It never
// outlives a test run: it exits after --max-connections connections, on
// SIGTERM or SIGINT, and after --lifetime seconds (an alarm a few seconds
// later kills it should a send ever hang).
//
// The wire, all integers little-endian (MS-MMSP 2.2.3, 2.2.4):
//   a command  = TcpMessageHeader, 40 bytes through the MID, then the
//                message's fields padded with zeros to a multiple of 8:
//                  0 rep 0x01, version 0, versionMinor 0, padding 0
//                  4 sessionId 0xB00BFACE
//                  8 messageLength: the bytes from offset 16 to the end
//                 12 seal "MMS "
//                 16 chunkCount = messageLength / 8
//                 20 seq (16 bits), 22 MBZ (16 bits), 24 timeSent (64 bits)
//                 32 chunkLen = chunkCount - 2
//                 36 MID: command number | 0x00030000 from the client,
//                    | 0x00040000 from the server
//                 40 the fields; a server reply's first one is hr
//   a Data packet (MS-MMSP 2.2.2) = LocationId (32 bits), playIncarnation
//                (8), AFFlags (8), PacketSize (16, these 8 bytes included),
//                then an ASF header fragment or one ASF data packet.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "asf_source.h"
#include "wire.h"

namespace {

using namespace mqwire;
using mqserver::asf_source;
using mqserver::bytes;

using clock_type = std::chrono::steady_clock;

// ------------------------------------------------------------ the wire

const uint32_t SIGNATURE = 0xB00BFACE;
const uint32_t SEAL = 0x20534D4D;        // "MMS "
const size_t COMMAND_HEAD = 40;          // TcpMessageHeader through the MID
const uint32_t FROM_SERVER = 0x00040000;
const uint32_t NOT_USED = 0xFFFFFFFF;    // StartPlaying's asfOffset, locationId
// The largest command a client sends here is small; 64 KiB bounds a read.
const size_t MAX_COMMAND = 65536;

// Command numbers, MID & 0xFFFF.
enum : uint16_t {
    // client to server
    CONNECT = 0x01,          // LinkViewerToMacConnect (2.2.4.17)
    CONNECT_FUNNEL = 0x02,   // LinkViewerToMacConnectFunnel (2.2.4.18)
    OPEN_FILE = 0x05,        // LinkViewerToMacOpenFile (2.2.4.21)
    START_PLAYING = 0x07,    // LinkViewerToMacStartPlaying (2.2.4.25)
    STOP_PLAYING = 0x09,     // LinkViewerToMacStopPlaying (2.2.4.27)
    CLOSE_FILE = 0x0D,       // LinkViewerToMacCloseFile
    READ_BLOCK = 0x15,       // LinkViewerToMacReadBlock (2.2.4.23)
    FUNNEL_INFO = 0x18,      // LinkViewerToMacFunnelInfo (2.2.4.19)
    SECURITY_RESPONSE = 0x1A,
    PONG = 0x1B,             // LinkViewerToMacPong (2.2.4.22)
    STREAM_SWITCH = 0x33,    // LinkViewerToMacStreamSwitch (2.2.4.28)
    // server to client
    REPORT_CONNECTED_EX = 0x01,      // 2.2.4.2
    REPORT_CONNECTED_FUNNEL = 0x02,  // 2.2.4.3
    REPORT_STARTED_PLAYING = 0x05,   // 2.2.4.10
    REPORT_OPEN_FILE = 0x06,         // 2.2.4.7
    REPORT_READ_BLOCK = 0x11,        // 2.2.4.8
    REPORT_FUNNEL_INFO = 0x15,       // 2.2.4.6
    SECURITY_CHALLENGE = 0x1A,
    PING = 0x1B,                     // LinkMacToViewerPing (2.2.4.1)
    REPORT_END_OF_STREAM = 0x1E,     // 2.2.4.5
    REPORT_STREAM_CHANGE = 0x20,     // 2.2.4.12
    REPORT_STREAM_SWITCH = 0x21,     // 2.2.4.13
};

// Where a request carries its playIncarnation (offsets from the command's
// first byte): the replies echo it, and the Data packets that a ReadBlock or
// a StartPlaying triggers carry its low byte.
const size_t CONNECT_INCARNATION = 40;
const size_t OPEN_FILE_INCARNATION = 40;
const size_t READ_BLOCK_INCARNATION = 80;
const size_t START_PLAYING_INCARNATION = 68;
// StartPlaying: position (double, s) at 48, asfOffset at 56, locationId at 60.
const size_t START_ASF_OFFSET = 56;
const size_t START_LOCATION = 60;
// StreamSwitch: cStreamEntries at 40, then 6-byte entries {source stream,
// destination stream, thinning: 0 all, 1 key frames, 2 nothing}.
const size_t SWITCH_COUNT = 40;
const size_t SWITCH_ENTRIES = 44;

// A Data packet's AFFlags on a header fragment: 0x04 more of the header
// follows, 0x0C the last fragment.
const uint8_t HEADER_MORE = 0x04;
const uint8_t HEADER_LAST = 0x0C;
// The header's Data packets carry this incarnation when a ReadBlock is too
// short to hold one; both peers send 2.
const uint8_t HEADER_INCARNATION = 2;

// ReportOpenFile's fileAttributes: the top byte 0x02 marks a broadcast.
const uint32_t ATTRIBUTES_BROADCAST = 0x02000000;
// The hr of a refused password: E_ACCESSDENIED.
const uint32_t HR_ACCESS_DENIED = 0x80070005;
// What the hostile options add: bytes past the header or past a packet,
// and past a command's end in its messageLength.
const size_t LONGER_BY = 64;
const uint32_t LENGTH_BEYOND_BY = 4096;

// A command from the server: the TcpMessageHeader and the fields padded to
// a multiple of 8.
std::string command(uint16_t number, std::string fields, uint16_t seq,
                    uint32_t signature = SIGNATURE, uint32_t length_extra = 0)
{
    fields.resize((fields.size() + 7) / 8 * 8, '\0');
    uint32_t length = (uint32_t)(COMMAND_HEAD - 16 + fields.size());
    std::string m("\x01\x00\x00\x00", 4);
    append_le32(m, signature);
    append_le32(m, length + length_extra);
    append_le32(m, SEAL);
    append_le32(m, length / 8);
    append_le16(m, seq);
    append_le16(m, 0);
    append_le64(m, 0);  // timeSent: receivers ignore it
    append_le32(m, length / 8 - 2);
    append_le32(m, FROM_SERVER | number);
    return m + fields;
}

std::string data_packet(uint32_t location, uint8_t incarnation, uint8_t flags,
                        const std::string &payload)
{
    std::string d;
    append_le32(d, location);
    d += (char)incarnation;
    d += (char)flags;
    append_le16(d, (uint16_t)(payload.size() + 8));
    return d + payload;
}

std::string utf16z(const char *ascii)
{
    std::u16string u;
    for (const char *p = ascii; *p; p++)
        u += (char16_t)(unsigned char)*p;
    return mqwire::utf16le(u, true);
}

void append_double(std::string &s, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    append_le64(s, bits);
}

// ---------------------------------------------------------------- options

struct options {
    int port = 0;
    std::string log;
    std::string asf;
    std::vector<std::string> playlist;
    bool live = false;
    bool live_loop = false;
    uint32_t seq_base = 5000;
    uint32_t time_base = 100000;
    double speed = 0;
    int64_t max_packets = -1;
    uint32_t header_parts = 1;
    int64_t close_after = -1;
    int64_t cut_count = -1;       // connections cut by close_after; -1: all
    uint64_t ping_every = 0;
    uint64_t ping_flood = 0;      // after so many media packets: Pings only, nothing read
    bool password = false;
    bool strip_padding = false;
    bool end_next_close = false;  // the last play ends "another entry follows", then the close
    packet_cut cut_packets;                 // --cut-packets
    bool bad_signature = false;
    bool length_beyond = false;
    bool header_longer = false;
    bool packet_longer = false;
    uint32_t hr = 0;
    uint32_t end_hr = 0;                    // of the last ReportEndOfStream
    int64_t short_frame_at = -1;            // --short-frame-at
    bool no_broadcast_attribute = false;
    bool change_alone = false;              // --change-alone
    int64_t max_connections = -1;
    int lifetime = 120;
};

void usage()
{
    std::fprintf(stderr,
        "usage: mmst_server --port N [--log FILE] (--asf FILE | --playlist F1,F2,...) [options]\n"
        "stream: --live, --live-loop, --seq-base N, --time-base MS, --speed X,\n"
        "  --max-packets N, --header-parts K, --strip-padding, --ping-every N,\n"
        "  --ping-flood N, --end-next-close,\n"
        "  --cut-packets FIRST,COUNT,BYTES,\n"
        "  --close-after BYTES, --cut-count K\n"
        "faults: --password, --hr N, --bad-signature, --length-beyond,\n"
        "  --header-longer, --packet-longer, --end-hr N, --short-frame-at N,\n"
        "  --no-broadcast-attribute, --change-alone\n"
        "general: --max-connections N, --lifetime S\n");
}

bool parse_u64(const char *s, uint64_t max, uint64_t *out, int base = 10)
{
    if (!s || !*s || *s == '-')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s, &end, base);
    if (errno || *end || v > max)
        return false;
    *out = v;
    return true;
}

bool parse_options(int argc, char **argv, options *o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t n = 0;
        auto num = [&](uint64_t max, int base = 10) {
            if (!parse_u64(v, max, &n, base)) {
                std::fprintf(stderr, "mmst_server: %s needs a number\n", a.c_str());
                return false;
            }
            i++;
            return true;
        };
        auto text = [&](std::string *dst) {
            if (!v) {
                std::fprintf(stderr, "mmst_server: %s needs a value\n", a.c_str());
                return false;
            }
            *dst = v;
            i++;
            return true;
        };
        if (a == "--port") { if (!num(65535)) return false; o->port = (int)n; }
        else if (a == "--log") { if (!text(&o->log)) return false; }
        else if (a == "--asf") { if (!text(&o->asf)) return false; }
        else if (a == "--playlist") {
            std::string list;
            if (!text(&list))
                return false;
            for (size_t at = 0; at <= list.size();) {
                size_t comma = std::min(list.find(',', at), list.size());
                o->playlist.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        }
        else if (a == "--live") o->live = true;
        else if (a == "--live-loop") { o->live = true; o->live_loop = true; }
        else if (a == "--seq-base") { if (!num(0xFFFFFFFFu)) return false; o->seq_base = (uint32_t)n; }
        else if (a == "--time-base") { if (!num(0xFFFFFFFFu)) return false; o->time_base = (uint32_t)n; }
        else if (a == "--speed") {
            if (!v) { std::fprintf(stderr, "mmst_server: --speed needs a value\n"); return false; }
            char *end = nullptr;
            o->speed = std::strtod(v, &end);
            if (*end || !(o->speed >= 0)) { std::fprintf(stderr, "mmst_server: bad --speed\n"); return false; }
            i++;
        }
        else if (a == "--max-packets") { if (!num(INT64_MAX)) return false; o->max_packets = (int64_t)n; }
        else if (a == "--header-parts") {
            if (!num(65535) || n == 0) { std::fprintf(stderr, "mmst_server: --header-parts K, 1 to 65535\n"); return false; }
            o->header_parts = (uint32_t)n;
        }
        else if (a == "--close-after") { if (!num(INT64_MAX)) return false; o->close_after = (int64_t)n; }
        else if (a == "--cut-count") { if (!num(INT64_MAX)) return false; o->cut_count = (int64_t)n; }
        else if (a == "--ping-every") {
            if (!num(0xFFFFFFFFu) || n == 0) { std::fprintf(stderr, "mmst_server: --ping-every N, N > 0\n"); return false; }
            o->ping_every = n;
        }
        else if (a == "--ping-flood") {
            if (!num(0xFFFFFFFFu) || n == 0) { std::fprintf(stderr, "mmst_server: --ping-flood N, N > 0\n"); return false; }
            o->ping_flood = n;
        }
        else if (a == "--end-next-close") o->end_next_close = true;
        else if (a == "--password") o->password = true;
        else if (a == "--hr") {
            if (!num(0xFFFFFFFFu, 0) || n == 0) { std::fprintf(stderr, "mmst_server: --hr N, N nonzero\n"); return false; }
            o->hr = (uint32_t)n;
        }
        else if (a == "--end-hr") {
            if (!num(0xFFFFFFFFu, 0) || n == 0) { std::fprintf(stderr, "mmst_server: --end-hr N, N nonzero\n"); return false; }
            o->end_hr = (uint32_t)n;
        }
        else if (a == "--short-frame-at") { if (!num(INT64_MAX)) return false; o->short_frame_at = (int64_t)n; }
        else if (a == "--no-broadcast-attribute") o->no_broadcast_attribute = true;
        else if (a == "--change-alone") o->change_alone = true;
        else if (a == "--strip-padding") o->strip_padding = true;
        else if (a == "--cut-packets") {
            if (!v || !o->cut_packets.parse(v)) {
                std::fprintf(stderr, "mmst_server: --cut-packets FIRST,COUNT,BYTES\n");
                return false;
            }
            i++;
        }
        else if (a == "--bad-signature") o->bad_signature = true;
        else if (a == "--length-beyond") o->length_beyond = true;
        else if (a == "--header-longer") o->header_longer = true;
        else if (a == "--packet-longer") o->packet_longer = true;
        else if (a == "--max-connections") { if (!num(INT64_MAX)) return false; o->max_connections = (int64_t)n; }
        else if (a == "--lifetime") { if (!num(86400 * 7)) return false; o->lifetime = (int)n; }
        else if (a == "--help" || a == "-h") { usage(); std::exit(0); }
        else {
            std::fprintf(stderr, "mmst_server: unknown option %s\n", a.c_str());
            return false;
        }
    }
    if (o->asf.empty() == o->playlist.empty()) {
        std::fprintf(stderr, "mmst_server: give exactly one of --asf, --playlist\n");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- network

volatile sig_atomic_t stop_requested = 0;
clock_type::time_point deadline;

void on_stop(int) { stop_requested = 1; }

bool should_stop() { return stop_requested || clock_type::now() >= deadline; }

// 30 s: a peer that neither reads, sends nor closes for that long is given up.
const int STALL_MS = 30000;
// 200 ms: how often a blocked wait looks at the stop flag and the lifetime.
const int TICK_MS = 200;
// 10 s: how long a ping waits for its Pong before the client is dropped.
const int PONG_WAIT_MS = 10000;

struct conn {
    int fd = -1;
    int64_t limit = -1;   // bytes to send before the connection is cut; -1 all
    int64_t sent = 0;
    bool dead = false;    // the peer went away, or the limit was reached
    bool cut = false;     // the limit was reached
};

bool send_all(conn &c, const std::string &s)
{
    if (c.dead)
        return false;
    const char *d = s.data();
    size_t n = s.size();
    bool cut = false;
    if (c.limit >= 0 && (int64_t)n > c.limit - c.sent) {
        n = (size_t)(c.limit - c.sent);
        cut = true;
    }
    int idle = 0;
    while (n > 0) {
        if (should_stop()) {
            c.dead = true;
            return false;
        }
        struct pollfd pfd = {c.fd, POLLOUT, 0};
        int r = poll(&pfd, 1, TICK_MS);
        if (r < 0 && errno != EINTR) {
            c.dead = true;
            return false;
        }
        if (r <= 0) {
            idle += TICK_MS;
            if (idle >= STALL_MS) {
                std::fprintf(stderr, "mmst_server: peer stalled, closing\n");
                c.dead = true;
                return false;
            }
            continue;
        }
        ssize_t k = send(c.fd, d, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            c.dead = true;  // EPIPE, ECONNRESET: the client left, which is normal
            return false;
        }
        idle = 0;
        c.sent += k;
        d += k;
        n -= (size_t)k;
    }
    if (cut)
        c.dead = c.cut = true;
    return !c.dead;
}

// Sends our FIN and waits (briefly) for the client's, so that nothing it
// sent late turns our close into a reset that could cost it the last bytes.
void finish(conn &c)
{
    shutdown(c.fd, SHUT_WR);
    char buf[4096];
    for (int waited = 0; waited < 2000 && !stop_requested; waited += TICK_MS) {
        struct pollfd pfd = {c.fd, POLLIN, 0};
        int r = poll(&pfd, 1, TICK_MS);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0 && recv(c.fd, buf, sizeof buf, 0) <= 0)
            break;
    }
    close(c.fd);
}

void log_record(const std::string &path, const std::string &head, const std::string &raw)
{
    if (path.empty())
        return;
    std::string rec = head + " " + std::to_string(raw.size()) + "\n" + raw + "\n=== end\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "mmst_server: cannot open log %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    size_t done = 0;
    while (done < rec.size()) {
        ssize_t w = write(fd, rec.data() + done, rec.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += (size_t)w;
    }
    close(fd);
}

int listen_loopback(int port, int *bound)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, (struct sockaddr *)&a, sizeof a) < 0 || listen(fd, 16) < 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) < 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(a.sin_port);
    return fd;
}

// ---------------------------------------------------------------- session

struct server {
    options opt;
    std::vector<asf_source> entries;  // --asf: one; --playlist: each file
    int64_t connections_cut = 0;
};

// One connection: the commands it has sent, and where its play stands.
struct session {
    server &srv;
    const options &o;
    int k;                       // connection number
    conn c;
    std::string in;              // received, not yet framed
    uint16_t seq = 0;            // of the next command we send
    size_t entry = 0;            // the playlist entry served
    bool selecting = false;      // a StreamSwitch chose streams
    std::vector<unsigned> selected;
    bool closed = false;         // CloseFile came, or a fault ends the connection
    bool packet_longer_done = false;
    uint64_t media_sent = 0;     // media packets sent on this connection
    bool awaiting_pong = false;  // a ping went out; no packet until its Pong
    clock_type::time_point pong_deadline;

    // The play that a StartPlaying began, while it lasts.
    bool playing = false;
    uint32_t play_incarnation = 0;
    uint64_t first = 0;          // packet number it started at
    uint64_t done = 0;           // packets of it handled so far
    uint64_t total = 0;          // packets it is to handle
    clock_type::time_point start;
    bool timed = false;          // t0 is the send time of its first packet
    uint64_t t0 = 0;
    uint32_t last_time = 0;
    bool pending = false;        // next holds the Data packet due at due
    std::string next;
    clock_type::time_point due;

    session(server &s, int number) : srv(s), o(s.opt), k(number) {}
    const asf_source &src() const { return srv.entries[entry]; }

    bool reply(uint16_t number, const std::string &fields)
    {
        return send_all(c, command(number, fields, seq++));
    }
};

uint32_t field32(const std::string &m, size_t off, uint32_t fallback)
{
    return off + 4 <= m.size() ? get_le32(bytes(m) + off) : fallback;
}

// hr 0 and the request's playIncarnation: how most replies begin.
std::string ok_fields(uint32_t incarnation)
{
    std::string f;
    append_le32(f, 0);
    append_le32(f, incarnation);
    return f;
}

// LinkMacToViewerReportConnectedEX. VLC reads the four string counts at
// 80-95 and wants at least 96 bytes; the counts are UTF-16 characters, the
// terminating zeros included, and the strings follow at 96.
std::string connected_fields(uint32_t incarnation)
{
    std::string server_version = utf16z("9.01.01.3814");
    std::string auth_package = utf16z("NTLM");
    std::string f = ok_fields(incarnation);
    append_le32(f, 0x0004000B);  // MacToViewerProtocolRevision
    append_le32(f, 0x0003001C);  // ViewerToMacProtocolRevision
    append_double(f, 1.0);       // blockGroupPlayTime
    append_le32(f, 1);           // blockGroupBlocks
    append_le32(f, 1);           // nMaxOpenFiles
    append_le32(f, 0x8000);      // nBlockMaxBytes
    append_le32(f, 0x00989680);  // maxBitRate
    append_le32(f, (uint32_t)server_version.size() / 2);
    append_le32(f, 0);           // cbVersionInfo
    append_le32(f, 0);           // cbVersionUrl
    append_le32(f, (uint32_t)auth_package.size() / 2);
    return f + server_version + auth_package;
}

// LinkMacToViewerReportOpenFile, offsets from the command's first byte:
// 40 hr, 44 playIncarnation, 48 openFileId, 52 padding, 56 fileName,
// 60 fileAttributes, 64 fileDuration (double, s), 72 fileBlocks,
// 76 16 unused bytes, 92 filePacketSize, 96 filePacketCount (64 bits),
// 104 fileBitRate, 108 fileHeaderSize, 112 36 unused bytes.
std::string open_file_fields(const session &s, uint32_t hr, uint32_t incarnation)
{
    const asf_source &src = s.src();
    bool live = s.o.live;
    double duration = (double)src.play_100ns / 1e7 - src.preroll / 1000.0;
    std::string f;
    append_le32(f, hr);
    append_le32(f, incarnation);
    append_le32(f, 1);           // openFileId
    append_le32(f, 0);
    append_le32(f, 0);           // fileName
    append_le32(f, live && !s.o.no_broadcast_attribute ? ATTRIBUTES_BROADCAST : 0);
    append_double(f, live || duration < 0 ? 0.0 : duration);
    append_le32(f, live ? 0 : src.packet_count);  // fileBlocks
    f.append(16, '\0');
    append_le32(f, src.packet_size);
    append_le64(f, live ? 0 : src.packet_count);
    append_le32(f, src.max_bitrate);
    append_le32(f, (uint32_t)src.header.size());
    f.append(36, '\0');
    return f;
}

// The header in Data packets numbered 0, 1, ...: in --header-parts parts,
// or more when a part would make a Data packet longer than the packet size.
bool send_header(session &s, uint8_t incarnation)
{
    std::string h = s.src().header;
    if (s.o.header_longer)
        h.append(LONGER_BY, '\0');
    size_t room = std::min<size_t>(s.src().packet_size - 8, mqserver::MAX_PACKET);
    size_t parts = std::max<size_t>(s.o.header_parts, (h.size() + room - 1) / room);
    parts = std::min(parts, h.size());
    size_t base = h.size() / parts, extra = h.size() % parts, pos = 0;
    for (size_t i = 0; i < parts; i++) {
        size_t n = base + (i < extra ? 1 : 0);
        uint8_t flags = i + 1 == parts ? HEADER_LAST : HEADER_MORE;
        if (!send_all(s.c, data_packet((uint32_t)i, incarnation, flags, h.substr(pos, n))))
            return false;
        pos += n;
    }
    return true;
}

// The client's stream selection: a packet without a payload of a selected
// stream is not sent, and the payloads of the others are cleared.
bool select_streams(const session &s, std::string &pkt)
{
    if (!s.selecting)
        return true;
    return mqserver::keep_payloads(pkt, [&](unsigned stream) {
        return std::find(s.selected.begin(), s.selected.end(), stream) != s.selected.end();
    });
}

// On demand, StartPlaying names the first packet by locationId, or by
// asfOffset, a byte position in the client's file; all ones means unused.
// A live broadcast starts where it is.
void start_play(session &s, const std::string &m)
{
    const asf_source &src = s.src();
    uint64_t first = 0;
    uint32_t location = field32(m, START_LOCATION, NOT_USED);
    uint32_t offset = field32(m, START_ASF_OFFSET, NOT_USED);
    if (!s.o.live) {
        if (location != NOT_USED)
            first = location;
        else if (offset != NOT_USED && offset > src.header.size())
            first = (offset - src.header.size()) / src.packet_size;
        first = std::min<uint64_t>(first, src.packet_count);
    }
    s.playing = true;
    s.play_incarnation = field32(m, START_PLAYING_INCARNATION, 0);
    s.first = first;
    s.done = 0;
    s.total = s.o.live_loop ? UINT64_MAX : src.packet_count - first;
    if (s.o.max_packets >= 0)
        s.total = std::min(s.total, (uint64_t)s.o.max_packets);
    if (src.packet_count == 0)
        s.total = 0;
    s.start = clock_type::now();
    s.timed = false;
    s.last_time = 0;
    s.pending = false;
}

// The play is over: ReportEndOfStream hr 0, or, with a playlist entry to
// follow, hr 1 (not with --change-alone) and ReportStreamChange with the
// next entry's packet size, header size and bit rate; the client then reads the header (ReadBlock)
// and starts playing again. The new entry's streams are all selected until
// a StreamSwitch says otherwise.
void end_play(session &s)
{
    s.playing = false;
    s.pending = false;
    // --end-next-close: the last entry ends with hr 1, another entry
    // follows, and no ReportStreamChange; the connection ends instead.
    if (s.o.end_next_close && s.entry + 1 >= s.srv.entries.size()) {
        std::string eos;
        append_le32(eos, 1);
        append_le32(eos, s.play_incarnation);
        s.reply(REPORT_END_OF_STREAM, eos);
        s.closed = true;
        return;
    }
    if (s.entry + 1 >= s.srv.entries.size()) {
        std::string eos;
        append_le32(eos, s.o.end_hr);
        append_le32(eos, s.play_incarnation);
        s.reply(REPORT_END_OF_STREAM, eos);
        return;
    }
    std::string eos;
    append_le32(eos, 1);
    append_le32(eos, s.play_incarnation);
    if (!s.o.change_alone && !s.reply(REPORT_END_OF_STREAM, eos))
        return;
    s.entry++;
    s.selecting = false;
    s.selected.clear();
    const asf_source &next = s.src();
    std::string change;
    append_le32(change, 0);      // hr
    append_le32(change, 0xFF);   // dwTcpHdrIncarnation
    append_le32(change, next.packet_size);
    append_le32(change, (uint32_t)next.header.size());
    append_le32(change, next.max_bitrate);
    s.reply(REPORT_STREAM_CHANGE, change);
}

// Makes the next Data packet of the play, with its due time; ends the play
// after its last packet.
void prepare_next(session &s)
{
    const asf_source &src = s.src();
    while (s.done < s.total) {
        uint64_t n = s.first + s.done;  // packet number in the stream
        s.done++;
        uint32_t index = (uint32_t)(n % src.packet_count);
        uint64_t round = n / src.packet_count;
        std::string pkt = mqserver::file_packet(src, index);
        s.last_time = mqserver::send_time_of(pkt, s.last_time);
        if (!select_streams(s, pkt))
            continue;
        uint64_t t = (uint64_t)s.last_time + round * src.span_ms;
        if (!s.timed) {
            s.t0 = t;
            s.timed = true;
        }
        uint64_t since = t - std::min(t, s.t0);
        s.due = s.start + std::chrono::microseconds(
                              s.o.speed > 0 ? (int64_t)((double)since * 1000.0 / s.o.speed) : 0);
        if (s.o.live)
            shift_times(pkt, (uint32_t)(s.o.time_base + round * src.span_ms));
        if (s.o.strip_padding)
            mqserver::strip_padding(pkt);
        s.o.cut_packets.apply(n, pkt);
        if (s.o.packet_longer && !s.packet_longer_done) {
            pkt.resize(std::min(pkt.size() + LONGER_BY, mqserver::MAX_PACKET), '\0');
            s.packet_longer_done = true;
        }
        uint32_t location = (uint32_t)(s.o.live ? s.o.seq_base + n : n);
        s.next = data_packet(location, (uint8_t)s.play_incarnation, 0, pkt);
        // A PacketSize of 4: shorter than the Data packet's own 8-byte
        // header, so it frames as nothing.
        if ((int64_t)n == s.o.short_frame_at)
            put_le16(s.next, 6, 4);
        s.pending = true;
        return;
    }
    end_play(s);
}

// Sends the due packet and, every --ping-every media packets while more of
// the play is to come, a LinkMacToViewerPing (its first field 0: FFmpeg
// takes a nonzero one for an error hr). No packet follows until the client
// has answered with a Pong: every Pong then arrives while the client still
// reads, before it can close the connection with anything of ours unread
// (a close that resets the connection and drops what it had not yet sent).
void send_next(session &s)
{
    s.pending = false;
    if (!send_all(s.c, s.next))
        return;
    s.media_sent++;
    if (s.o.ping_every && s.media_sent % s.o.ping_every == 0 && s.done < s.total &&
        s.reply(PING, std::string(8, '\0'))) {
        s.awaiting_pong = true;
        s.pong_deadline = clock_type::now() + std::chrono::milliseconds(PONG_WAIT_MS);
    }
}

void answer(session &s, uint16_t number, const std::string &m)
{
    const options &o = s.o;
    switch (number) {
    case CONNECT:
        s.reply(REPORT_CONNECTED_EX, connected_fields(field32(m, CONNECT_INCARNATION, 0)));
        break;
    case FUNNEL_INFO: {
        std::string f = ok_fields(0);
        f.append(32, '\0');
        s.reply(REPORT_FUNNEL_INFO, f);
        break;
    }
    case CONNECT_FUNNEL: {
        std::string f = ok_fields(0);
        append_le32(f, 0);  // packetPayloadSize
        s.reply(REPORT_CONNECTED_FUNNEL, f + utf16z("Funnel Of The Gods"));
        break;
    }
    case OPEN_FILE: {
        uint32_t incarnation = field32(m, OPEN_FILE_INCARNATION, 0);
        if (o.password) {
            std::string f = ok_fields(incarnation);
            append_le32(f, 0);  // no challenge token
            s.reply(SECURITY_CHALLENGE, f);
        } else if (o.bad_signature || o.length_beyond) {
            // The faulty reply, then the connection ends.
            std::string r = command(REPORT_OPEN_FILE, open_file_fields(s, 0, incarnation), s.seq++,
                                    o.bad_signature ? 0xDEADBEEF : SIGNATURE,
                                    o.length_beyond ? LENGTH_BEYOND_BY : 0);
            send_all(s.c, r);
            s.closed = true;
        } else {
            s.reply(REPORT_OPEN_FILE, open_file_fields(s, o.hr, incarnation));
        }
        break;
    }
    case SECURITY_RESPONSE:
        if (o.password)
            s.reply(REPORT_OPEN_FILE, open_file_fields(s, HR_ACCESS_DENIED, 0));
        break;
    case READ_BLOCK: {
        uint32_t incarnation = field32(m, READ_BLOCK_INCARNATION, HEADER_INCARNATION);
        std::string f = ok_fields(incarnation);
        f.append(8, '\0');
        if (s.reply(REPORT_READ_BLOCK, f))
            send_header(s, (uint8_t)incarnation);
        break;
    }
    case STREAM_SWITCH: {
        uint32_t count = field32(m, SWITCH_COUNT, 0);
        s.selecting = true;
        s.selected.clear();
        for (uint32_t i = 0; i < count && SWITCH_ENTRIES + 6 * (size_t)i + 6 <= m.size(); i++) {
            const unsigned char *e = bytes(m) + SWITCH_ENTRIES + 6 * (size_t)i;
            if (get_le16(e + 4) != 2)
                s.selected.push_back(get_le16(e + 2));
        }
        s.reply(REPORT_STREAM_SWITCH, ok_fields(0));
        break;
    }
    case START_PLAYING:
        // A server seeks only when it is not streaming already.
        if (s.playing)
            break;
        start_play(s, m);
        if (!s.reply(REPORT_STARTED_PLAYING, ok_fields(s.play_incarnation) + std::string(8, '\0')))
            s.playing = false;
        break;
    case STOP_PLAYING:
        s.playing = false;
        s.pending = false;
        s.reply(REPORT_END_OF_STREAM, ok_fields(s.play_incarnation));
        break;
    case CLOSE_FILE:
        s.closed = true;
        break;
    case PONG:
        s.awaiting_pong = false;
        break;
    default:  // logged, not answered
        break;
    }
}

// Frames, logs and answers the whole commands received so far. False when
// the bytes do not frame as a command: they are logged and the connection
// ends.
bool take_commands(session &s)
{
    while (s.in.size() >= 16 && !s.closed && !s.c.dead) {
        uint32_t signature = get_le32(bytes(s.in) + 4);
        uint32_t length = get_le32(bytes(s.in) + 8);
        if (signature != SIGNATURE || length < COMMAND_HEAD - 16 || length > MAX_COMMAND - 16) {
            log_record(s.o.log, "=== unframed " + std::to_string(s.k), s.in);
            s.in.clear();
            return false;
        }
        if (s.in.size() < 16 + (size_t)length)
            return true;
        std::string m = s.in.substr(0, 16 + (size_t)length);
        s.in.erase(0, m.size());
        uint32_t mid = get_le32(bytes(m) + 36);
        char head[64];
        std::snprintf(head, sizeof head, "=== command %d %08x", s.k, mid);
        log_record(s.o.log, head, m);
        answer(s, (uint16_t)(mid & 0xFFFF), m);
    }
    return true;
}

void serve(server &srv, int fd, int k)
{
    const options &o = srv.opt;
    session s(srv, k);
    s.c.fd = fd;
    // Every connection that reaches --close-after bytes is cut, up to
    // --cut-count of them: one shorter (a client's probe for the header)
    // is not cut and does not count.
    if (o.close_after >= 0 && (o.cut_count < 0 || srv.connections_cut < o.cut_count))
        s.c.limit = o.close_after;
    int idle = 0;
    char buf[16384];
    while (!should_stop() && !s.c.dead && !s.closed) {
        int timeout = TICK_MS;
        if (s.awaiting_pong && clock_type::now() >= s.pong_deadline) {
            std::fprintf(stderr, "mmst_server: connection %d: no Pong, closing\n", k);
            break;
        }
        if (o.ping_flood && s.media_sent >= o.ping_flood) {
            // A server that sends and never reads: Pings until the client
            // goes, or stops reading them too (send_all's stall).
            while (s.reply(PING, std::string(8, '\0'))) {
            }
            break;
        }
        if (s.playing && !s.pending && !s.awaiting_pong)
            prepare_next(s);
        if (s.playing && s.pending && !s.awaiting_pong) {
            auto now = clock_type::now();
            if (now >= s.due) {
                send_next(s);
                timeout = 0;
            } else {
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(s.due - now);
                timeout = (int)std::min<int64_t>(wait.count() + 1, TICK_MS);
            }
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, timeout);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0) {
            if (!s.playing && (idle += timeout) >= STALL_MS) {
                std::fprintf(stderr, "mmst_server: connection %d idle, closing\n", k);
                break;
            }
            continue;
        }
        idle = 0;
        ssize_t n = recv(fd, buf, std::min(sizeof buf, MAX_COMMAND - s.in.size()), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            if (!s.in.empty())  // a command cut short by the client's close
                log_record(o.log, "=== unframed " + std::to_string(k), s.in);
            break;
        }
        s.in.append(buf, (size_t)n);
        if (!take_commands(s))
            break;
    }
    if (s.c.cut)
        srv.connections_cut++;
    finish(s.c);
}

} // namespace

int main(int argc, char **argv)
{
    server srv;
    if (!parse_options(argc, argv, &srv.opt)) {
        usage();
        return 2;
    }
    options &o = srv.opt;
    std::vector<std::string> files = o.playlist;
    if (!o.asf.empty())
        files.push_back(o.asf);
    for (const std::string &f : files) {
        asf_source entry;
        if (!mqserver::load_asf("mmst_server", f, &entry))
            return 2;
        if (entry.packet_size <= 8) {
            std::fprintf(stderr, "mmst_server: %s: packet size %u is too small\n", f.c_str(),
                         entry.packet_size);
            return 2;
        }
        if (o.packet_longer && entry.packet_size >= mqserver::MAX_PACKET) {
            std::fprintf(stderr, "mmst_server: %s: no packet can be longer than %u bytes\n",
                         f.c_str(), entry.packet_size);
            return 2;
        }
        if (o.live)
            mqserver::make_live_header(&entry);
        srv.entries.push_back(entry);
    }

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;  // no SA_RESTART: a blocked call returns EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    deadline = clock_type::now() + std::chrono::seconds(o.lifetime);
    alarm((unsigned)o.lifetime + 10);  // the default action ends a hung server

    int port = 0;
    int lfd = listen_loopback(o.port, &port);
    if (lfd < 0) {
        std::fprintf(stderr, "mmst_server: cannot listen on 127.0.0.1:%d: %s\n", o.port,
                     std::strerror(errno));
        return 1;
    }
    std::printf("PORT %d\n", port);
    std::fflush(stdout);

    int k = 0;
    while (!should_stop() && (o.max_connections < 0 || k < o.max_connections)) {
        struct pollfd pfd = {lfd, POLLIN, 0};
        if (poll(&pfd, 1, TICK_MS) <= 0)
            continue;
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            continue;
        serve(srv, fd, ++k);
    }
    close(lfd);
    return 0;
}
