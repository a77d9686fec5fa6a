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

#include <poll.h>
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
#include "serve.h"
#include "wire.h"

namespace {

using namespace mqwire;
using mqserver::asf_source;
using mqserver::bytes;
// The lifetime, the sending, the log, the listener and the options of
// every test server (serve.h).
using mqserver::clock_type;
using mqserver::conn;
using mqserver::log_record;
using mqserver::send_all;
using mqserver::should_stop;
using mqserver::STALL_MS;
using mqserver::TICK_MS;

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

// The options of every test server (serve.h), and these. cut_count counts
// the connections cut by close_after.
struct options : mqserver::server_options {
    uint64_t ping_every = 0;
    uint64_t ping_flood = 0;      // after so many media packets: Pings only, nothing read
    bool password = false;
    bool end_next_close = false;  // the last play ends "another entry follows", then the close
    bool bad_signature = false;
    bool length_beyond = false;
    bool header_longer = false;
    bool packet_longer = false;
    uint32_t hr = 0;
    uint32_t end_hr = 0;                    // of the last ReportEndOfStream
    int64_t short_frame_at = -1;            // --short-frame-at
    bool no_broadcast_attribute = false;
    bool change_alone = false;              // --change-alone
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

// The options of mmst_server alone.
bool own_option(mqserver::option_args &r, options *o)
{
    if (r.a == "--header-parts") {
        if (!r.num(65535) || r.n == 0) return r.fail("--header-parts K, 1 to 65535");
        o->header_parts = (uint32_t)r.n;
    }
    else if (r.a == "--ping-every") {
        if (!r.num(0xFFFFFFFFu) || r.n == 0) return r.fail("--ping-every N, N > 0");
        o->ping_every = r.n;
    }
    else if (r.a == "--ping-flood") {
        if (!r.num(0xFFFFFFFFu) || r.n == 0) return r.fail("--ping-flood N, N > 0");
        o->ping_flood = r.n;
    }
    else if (r.a == "--end-next-close") o->end_next_close = true;
    else if (r.a == "--password") o->password = true;
    else if (r.a == "--hr") {
        if (!r.num(0xFFFFFFFFu, 0) || r.n == 0) return r.fail("--hr N, N nonzero");
        o->hr = (uint32_t)r.n;
    }
    else if (r.a == "--end-hr") {
        if (!r.num(0xFFFFFFFFu, 0) || r.n == 0) return r.fail("--end-hr N, N nonzero");
        o->end_hr = (uint32_t)r.n;
    }
    else if (r.a == "--short-frame-at") { if (!r.num(INT64_MAX)) return false; o->short_frame_at = (int64_t)r.n; }
    else if (r.a == "--no-broadcast-attribute") o->no_broadcast_attribute = true;
    else if (r.a == "--change-alone") o->change_alone = true;
    else if (r.a == "--bad-signature") o->bad_signature = true;
    else if (r.a == "--length-beyond") o->length_beyond = true;
    else if (r.a == "--header-longer") o->header_longer = true;
    else if (r.a == "--packet-longer") o->packet_longer = true;
    else return r.other();
    return true;
}

// The options taken together.
bool check_options(const options &o)
{
    if (o.asf.empty() == o.playlist.empty()) {
        std::fprintf(stderr, "mmst_server: give exactly one of --asf, --playlist\n");
        return false;
    }
    return true;
}

// 10 s: how long a ping waits for its Pong before the client is dropped.
const int PONG_WAIT_MS = 10000;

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
    mqserver::selection sel;     // what a StreamSwitch chose
    bool closed = false;         // CloseFile came, or a fault ends the connection
    bool packet_longer_done = false;
    uint64_t media_sent = 0;     // media packets sent on this connection
    bool awaiting_pong = false;  // a ping went out; no packet until its Pong
    clock_type::time_point pong_deadline;

    // The play that a StartPlaying began, while it lasts.
    bool playing = false;
    uint32_t play_incarnation = 0;
    mqserver::stream_walk walk;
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
    size_t count = std::max<size_t>(s.o.header_parts, (h.size() + room - 1) / room);
    std::vector<std::string> parts = mqserver::split_parts(h, std::min(count, h.size()));
    for (size_t i = 0; i < parts.size(); i++) {
        uint8_t flags = i + 1 == parts.size() ? HEADER_LAST : HEADER_MORE;
        if (!send_all(s.c, data_packet((uint32_t)i, incarnation, flags, parts[i])))
            return false;
    }
    return true;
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
            first = std::min<uint64_t>(location, src.packet_count);
        else if (offset != NOT_USED)
            first = mqserver::packet_at(src, offset);
    }
    s.playing = true;
    s.play_incarnation = field32(m, START_PLAYING_INCARNATION, 0);
    s.walk.begin(src, s.o, first);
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
    s.sel = mqserver::selection();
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
    mqserver::walked p;
    if (!s.walk.next(s.src(), s.o, s.sel, &p)) {
        if (!s.walk.stopped)
            end_play(s);
        return;
    }
    if (s.o.packet_longer && !s.packet_longer_done) {
        p.pkt.resize(std::min(p.pkt.size() + LONGER_BY, mqserver::MAX_PACKET), '\0');
        s.packet_longer_done = true;
    }
    s.due = p.due;
    s.next = data_packet(p.number, (uint8_t)s.play_incarnation, 0, p.pkt);
    // A PacketSize of 4: shorter than the Data packet's own 8-byte
    // header, so it frames as nothing.
    if ((int64_t)p.n == s.o.short_frame_at)
        put_le16(s.next, 6, 4);
    s.pending = true;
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
    if (s.o.ping_every && s.media_sent % s.o.ping_every == 0 && s.walk.more() &&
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
        s.sel.active = true;
        s.sel.streams.clear();
        for (uint32_t i = 0; i < count && SWITCH_ENTRIES + 6 * (size_t)i + 6 <= m.size(); i++) {
            const unsigned char *e = bytes(m) + SWITCH_ENTRIES + 6 * (size_t)i;
            if (get_le16(e + 4) != 2)
                s.sel.streams.push_back(get_le16(e + 2));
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
            timeout = mqserver::wait_ms(s.due);
            if (timeout == 0)
                send_next(s);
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

// The entries to serve: the --asf file, or the --playlist files.
bool load_entries(server &srv)
{
    const options &o = srv.opt;
    std::vector<std::string> files = o.playlist;
    if (!o.asf.empty())
        files.push_back(o.asf);
    auto servable = [&](const std::string &f, const asf_source &entry) {
        if (entry.packet_size <= 8) {
            std::fprintf(stderr, "mmst_server: %s: packet size %u is too small\n", f.c_str(),
                         entry.packet_size);
            return false;
        }
        if (o.packet_longer && entry.packet_size >= mqserver::MAX_PACKET) {
            std::fprintf(stderr, "mmst_server: %s: no packet can be longer than %u bytes\n",
                         f.c_str(), entry.packet_size);
            return false;
        }
        return true;
    };
    return mqserver::load_entries(files, o.live, &srv.entries, servable);
}

} // namespace

int main(int argc, char **argv)
{
    server srv;
    if (!mqserver::read_options("mmst_server", argc, argv, &srv.opt, usage, own_option, check_options) ||
        !load_entries(srv))
        return 2;
    mqserver::start_lifetime(srv.opt.lifetime);
    int lfd = mqserver::listen_announced(srv.opt.port, false);
    if (lfd < 0)
        return 1;
    mqserver::accept_connections(lfd, srv.opt.max_connections, -1,
                                 [&](int fd, int k) { serve(srv, fd, k); });
    return 0;
}
