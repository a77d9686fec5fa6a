// The MMS-over-TCP test server (mmst_server) against two independent
// clients, FFmpeg's mmst:// reader and VLC's: when both record its streams
// with every packet, and refuse what its fault options break, the server
// speaks MMS over TCP as other clients understand it, and a fault that the
// tests of marrowquill's own client find is the client's. A scripted client
// then checks what neither peer asks for: starting at a packet or a byte
// offset, server-side playlists, live numbering, packets without their
// padding and cut connections.
//
// What the peers do not do, so the cases leave it out: FFmpeg's reader
// never ends a live broadcast (after ReportEndOfStream it goes on reading
// the closed connection, reporting an error each time), and it ends an
// on-demand stream after the last packet the header counts, closing with
// our ReportEndOfStream unread. VLC does not look at ReportOpenFile's hr.
// VLC refuses to run as root: as root it runs as nobody.

#include "harness.h"
#include "samples.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using namespace mqtest;

namespace {

using mqsamples::PACKET;
using mqsamples::SINE;
using mqsamples::TESTSRC;

// ------------------------------------------------------------------ peers

bool runs(const std::vector<std::string> &argv)
{
    Run r = run_program(argv, "", 30);
    return !r.timed_out && r.status == 0;
}

bool have_ffmpeg()
{
    static int known = -1;
    if (known < 0)
        known = runs({"ffmpeg", "-version"}) && have_ffprobe();
    return known == 1;
}

std::string mmst_url(const Server &s, const std::string &name)
{
    return "mmst://127.0.0.1:" + std::to_string(s.port) + "/" + name;
}

// What a client that stores the stream as it comes must store: the stream
// header and every packet, the bytes of the file up to its index.
std::string source_stream(const mqsamples::Sample &sample)
{
    return read_file(test_data(sample.name)).substr(0, sample.data_end());
}

// One line per stream, every packet read and counted.
std::string packet_counts(const std::string &path)
{
    Run r = run_program({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                         "stream=nb_read_packets", "-of", "csv=p=0", path},
                        "", 60);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out + r.err;
}

// The commands the server logged, as their numbers in two hex digits ("01
// 18 02 ..."): a MID that is not a client's (0x0003xxxx) in all 8 digits,
// bytes that framed as no command as "??".
std::string command_list(const Server &s)
{
    std::string out;
    for (const MmstCommand &c : server_commands(s)) {
        char n[16];
        if (!c.framed)
            std::snprintf(n, sizeof n, "??");
        else if (c.mid >> 16 == 3)
            std::snprintf(n, sizeof n, "%02x", c.mid & 0xFFFF);
        else
            std::snprintf(n, sizeof n, "%08x", c.mid);
        out += (out.empty() ? "" : " ") + std::string(n);
    }
    return out;
}

// Whether the client sent the command `number` (ReadBlock: 0x15).
bool sent_command(const Server &s, uint16_t number)
{
    for (const MmstCommand &c : server_commands(s))
        if (c.framed && c.mid == (0x00030000u | number))
            return true;
    return false;
}

// The sequence of a whole recording: the opening commands, a Pong for
// every ping, then CloseFile.
std::string recording_commands(const std::string &opening, int pongs)
{
    std::string s = opening;
    for (int i = 0; i < pongs; i++)
        s += " 1b";
    return s + " 0d";
}

const char FFMPEG_OPENING[] = "01 18 02 05 15 33 07";
const char VLC_OPENING[] = "01 02 05 15 33 07";

// Server options that change how the stream is carried, not what it holds.
struct Carriage {
    const char *what;
    std::vector<std::string> args;
    int pongs;       // pings the server sends, each answered
    bool live;       // the header and times are a broadcast's
};
const Carriage CARRIAGES[] = {
    {"on demand", {}, 0, false},
    {"packets without their padding", {"--strip-padding"}, 0, false},
    {"the header in three Data packets", {"--header-parts", "3"}, 0, false},
    // 233 packets: pings after packets 50, 100, 150 and 200.
    {"a ping every 50 packets", {"--ping-every", "50"}, 4, false},
    {"a live broadcast", {"--live"}, 0, true},
};

// Server options that break the stream for a client that checks what the
// protocol promises; reads_header: the fault comes after the OpenFile reply.
struct Fault {
    std::vector<std::string> args;
    bool reads_header;
    bool vlc_notices;
};
const Fault FAULTS[] = {
    {{"--bad-signature"}, false, true},
    {{"--length-beyond"}, false, true},
    {{"--hr", "0x80070002"}, false, false},
    {{"--password"}, false, true},
    {{"--header-longer"}, true, true},
    {{"--packet-longer"}, true, true},
};

std::string joined(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// The server for one client: one connection, after which it exits, so that
// once it has, its log holds everything the client sent.
Server one_client_server(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"--asf", test_data(TESTSRC.name), "--max-connections", "1"};
    all.insert(all.end(), args.begin(), args.end());
    return start_mmst_server(all);
}

void expect_server_done(Server &s)
{
    EXPECT_EQ(wait_server(s, 15000), 0) << "the server did not end with its one connection";
}

Run ffmpeg_record(const Server &s, const std::string &dir)
{
    return run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i",
                        mmst_url(s, TESTSRC.name), "-c", "copy", "-f", "asf", "out.asf"},
                       dir, 60);
}

// A directory VLC can write as nobody.
TempDir vlc_dir()
{
    TempDir d;
    chmod(d.path.c_str(), 0777);
    return d;
}

Run vlc_dump(const Server &s, const std::string &dir)
{
    return run_program(vlc_argv({"-q", "--play-and-exit", "--demux=dump",
                                 "--demuxdump-file=" + dir + "/vlc.asf",
                                 mmst_url(s, TESTSRC.name), "vlc://quit"},
                                dir),
                       dir, 60);
}

// ------------------------------------------------------- scripted client

const uint32_t SIGNATURE = 0xB00BFACE;
const uint32_t NOT_USED = 0xFFFFFFFF;

// A command or a Data packet from the server.
struct Message {
    bool command = false;
    uint16_t number = 0;      // command: MID & 0xFFFF
    uint32_t mid = 0;
    uint32_t location = 0;    // Data packet: LocationId
    uint8_t incarnation = 0;  // Data packet: playIncarnation
    uint8_t flags = 0;        // Data packet: AFFlags
    std::string raw;          // the whole message
    std::string payload;      // Data packet: after its 8 bytes
    uint32_t field(size_t off) const { return le32(raw, off); }
};

// Speaks MMS over TCP the way the peers do, one command at a time, and
// reads what comes back.
class MmstClient {
public:
    explicit MmstClient(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, (struct sockaddr *)&a, sizeof a) != 0)
            ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    }
    ~MmstClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    MmstClient(const MmstClient &) = delete;
    MmstClient &operator=(const MmstClient &) = delete;

    // A command: the TcpMessageHeader, then fields padded to 8 bytes.
    void send_command(uint16_t number, std::string fields)
    {
        fields.resize((fields.size() + 7) / 8 * 8, '\0');
        uint32_t length = (uint32_t)(24 + fields.size());
        std::string m("\x01\x00\x00\x00", 4);
        mqwire::append_le32(m, SIGNATURE);
        mqwire::append_le32(m, length);
        m += "MMS ";
        mqwire::append_le32(m, length / 8);
        mqwire::append_le32(m, seq_++);
        mqwire::append_le64(m, 0);
        mqwire::append_le32(m, length / 8 - 2);
        mqwire::append_le32(m, 0x00030000u | number);
        m += fields;
        if (::send(fd_, m.data(), m.size(), MSG_NOSIGNAL) != (ssize_t)m.size())
            ADD_FAILURE() << "send: " << std::strerror(errno);
    }

    // The next message; false when the connection ends first (or nothing
    // comes for 10 s, a failure).
    bool next(Message *m)
    {
        *m = Message();
        if (!fill(8))
            return false;
        size_t size;
        bool command = le32(in_, 4) == SIGNATURE;
        if (command) {
            if (!fill(16))
                return false;
            size = 16 + (size_t)le32(in_, 8);
        } else {
            size = le16(in_, 6);
            if (size < 8) {
                ADD_FAILURE() << "a Data packet of PacketSize " << size;
                return false;
            }
        }
        if (!fill(size))
            return false;
        m->raw = in_.substr(0, size);
        in_.erase(0, size);
        m->command = command;
        if (command) {
            m->mid = le32(m->raw, 36);
            m->number = (uint16_t)(m->mid & 0xFFFF);
        } else {
            m->location = le32(m->raw, 0);
            m->incarnation = (uint8_t)m->raw[4];
            m->flags = (uint8_t)m->raw[5];
            m->payload = m->raw.substr(8);
        }
        return true;
    }

    // The next message, which must be the command `number`.
    Message expect_command(uint16_t number)
    {
        Message m;
        EXPECT_TRUE(next(&m)) << "the connection ended before command " << std::hex << number;
        EXPECT_TRUE(m.command && m.mid == (0x00040000u | number))
            << "expected command " << std::hex << number << ", got "
            << (m.command ? "command " : "a Data packet, location ")
            << (m.command ? m.mid : m.location);
        return m;
    }

    // Every byte until the server closes.
    size_t drain()
    {
        size_t n = in_.size();
        in_.clear();
        char buf[65536];
        for (;;) {
            ssize_t k = recv(fd_, buf, sizeof buf, 0);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return n;
            n += (size_t)k;
        }
    }

    // The commands of a session, with the fields both peers send.
    void send_connect()
    {
        std::string f;
        mqwire::append_le32(f, 0xF0F0F0EF);
        mqwire::append_le32(f, 0x0004000B);
        mqwire::append_le32(f, 0x0003001C);
        f += mqwire::utf16le(u"NSPlayer/7.0.0.1956; {3300AD50-2C39-46C0-AE0A-0123456789AB}; Host: 127.0.0.1");
        send_command(0x01, f);
    }
    void send_open(const std::string &name)
    {
        std::string f;
        mqwire::append_le32(f, 1);
        mqwire::append_le32(f, 0xFFFFFFFF);
        mqwire::append_le64(f, 0);
        send_command(0x05, f + mqwire::utf16le(std::u16string(name.begin(), name.end())));
    }
    void send_read_block()
    {
        std::string f;
        mqwire::append_le32(f, 1);
        f.append(8, '\0');
        mqwire::append_le32(f, 0x8000);
        mqwire::append_le32(f, 0xFFFFFFFF);
        f.append(12, '\0');
        mqwire::append_le64(f, 0x40AC200000000000ull);  // tDeadline 3600.0
        mqwire::append_le32(f, 2);                     // playIncarnation
        send_command(0x15, f);
    }
    void send_start(uint32_t asf_offset, uint32_t location, uint32_t incarnation)
    {
        std::string f;
        mqwire::append_le32(f, 1);
        mqwire::append_le32(f, 0x0001FFFF);
        mqwire::append_le64(f, 0);       // position 0.0
        mqwire::append_le32(f, asf_offset);
        mqwire::append_le32(f, location);
        mqwire::append_le32(f, 0x00FFFFFF);
        mqwire::append_le32(f, incarnation);
        send_command(0x07, f);
    }

    // The steps, each with its reply: Connect and OpenFile (the
    // ReportOpenFile is kept in open_file)...
    void connect_and_open(const std::string &name)
    {
        send_connect();
        EXPECT_EQ(expect_command(0x01).field(40), 0u);
        send_open(name);
        open_file = expect_command(0x06);
    }
    // ... ReadBlock, then the header's Data packets up to the last
    // (AFFlags 0x0C), each checked; the header they make ...
    std::string read_header()
    {
        send_read_block();
        EXPECT_EQ(expect_command(0x11).field(40), 0u);
        std::string header;
        for (uint32_t i = 0;; i++) {
            Message m;
            if (!next(&m) || m.command) {
                ADD_FAILURE() << "the header ended without its last fragment";
                return header;
            }
            EXPECT_EQ(m.location, i);
            EXPECT_EQ(m.incarnation, 2);
            header += m.payload;
            if (m.flags != 0x04) {
                EXPECT_EQ(m.flags, 0x0C);
                return header;
            }
        }
    }
    // ... and StartPlaying.
    void start_playing(uint32_t asf_offset, uint32_t location, uint32_t incarnation)
    {
        send_start(asf_offset, location, incarnation);
        EXPECT_EQ(expect_command(0x05).field(40), 0u);
    }
    // The Data packets up to the next command, which is returned.
    Message packets(std::vector<Message> *out)
    {
        Message m;
        while (next(&m) && !m.command)
            out->push_back(m);
        if (!m.command)
            ADD_FAILURE() << "the connection ended inside the packets";
        return m;
    }

    Message open_file;  // the ReportOpenFile

private:
    bool fill(size_t n)
    {
        char buf[65536];
        while (in_.size() < n) {
            struct pollfd p = {fd_, POLLIN, 0};
            int r = poll(&p, 1, 10000);
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0) {
                ADD_FAILURE() << "nothing from the server for 10 s";
                return false;
            }
            ssize_t k = recv(fd_, buf, sizeof buf, 0);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            in_.append(buf, (size_t)k);
        }
        return true;
    }

    int fd_ = -1;
    uint16_t seq_ = 0;
    std::string in_;
};

// The packets played, each checked against packet first + i of the file,
// with the incarnation the StartPlaying gave.
void expect_file_packets(const std::vector<Message> &got, const std::string &file, size_t first,
                         uint8_t incarnation)
{
    std::vector<std::string> want = asf_packets_of(test_data(file));
    ASSERT_EQ(got.size(), want.size() - first);
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("packet " + std::to_string(first + i));
        EXPECT_EQ(got[i].location, first + i);
        EXPECT_EQ(got[i].incarnation, incarnation);
        EXPECT_TRUE(got[i].payload == want[first + i]);
    }
}

} // namespace

// ------------------------------------------------------------- FFmpeg

// FFmpeg records the stream, however it is carried, with every packet of
// every stream, reports nothing, and sent the commands it always sends,
// with a Pong for every ping (the server sends no packet before it).
TEST(MmstPeers, FfmpegRecordsEveryPacket)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg and ffprobe are needed (apt-get install ffmpeg)";
    for (const Carriage &c : CARRIAGES) {
        if (c.live)
            continue;  // FFmpeg's reader never ends a broadcast
        SCOPED_TRACE(c.what);
        Server s = one_client_server(c.args);
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = ffmpeg_record(s, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_server_done(s);
        ASSERT_TRUE(file_exists(dir.path + "/out.asf")) << r.err;
        EXPECT_EQ(packet_counts(dir.path + "/out.asf"), packet_counts(test_data(TESTSRC.name)));
        EXPECT_EQ(command_list(s), recording_commands(FFMPEG_OPENING, c.pongs));
        // The log holds the commands as sent: OpenFile names the file in
        // UTF-16 at offset 56.
        std::vector<MmstCommand> cmds = server_commands(s);
        ASSERT_GE(cmds.size(), 4u);
        EXPECT_EQ(cmds[3].raw.substr(56, 28), mqwire::utf16le(u"testsrc320.wmv", false));
    }
}

// Every fault of the server is one that FFmpeg reports, at the reply that
// carries it: the OpenFile reply's faults stop it before it asks for the
// header.
TEST(MmstPeers, FfmpegReportsEveryFault)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg and ffprobe are needed (apt-get install ffmpeg)";
    for (const Fault &f : FAULTS) {
        SCOPED_TRACE(joined(f.args));
        Server s = one_client_server(f.args);
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = ffmpeg_record(s, dir.path);
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(r.err, "") << "FFmpeg took the broken stream without a word";
        expect_server_done(s);
        EXPECT_EQ(sent_command(s, 0x15), f.reads_header) << command_list(s);
    }
}

// ---------------------------------------------------------------- VLC

// VLC's dump of the stream is the source's header and packets byte for
// byte (it pads a short packet with zeros, as the file has them), and a
// broadcast's dump holds every packet; it sent the commands it always
// sends, with a Pong for every ping.
TEST(MmstPeers, VlcDumpsTheSourceBytes)
{
    if (!have_vlc())
        GTEST_SKIP() << "VLC is needed (apt-get install vlc-bin vlc-plugin-base)"
                     << (geteuid() == 0 ? ", run as nobody through runuser" : "");
    const std::string want = source_stream(TESTSRC);
    bool not_counted = false;
    for (const Carriage &c : CARRIAGES) {
        SCOPED_TRACE(c.what);
        Server s = one_client_server(c.args);
        ASSERT_NE(s.port, 0);
        TempDir dir = vlc_dir();
        mqtest::Run r = vlc_dump(s, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        expect_server_done(s);
        std::string got = read_file(dir.path + "/vlc.asf");
        EXPECT_EQ(got.size(), want.size());
        if (!c.live) {
            EXPECT_TRUE(got == want) << "the dump differs from the source";
        } else if (have_ffprobe()) {
            EXPECT_EQ(packet_counts(dir.path + "/vlc.asf"),
                      packet_counts(test_data(TESTSRC.name)));
        } else {
            not_counted = true;
        }
        EXPECT_EQ(command_list(s), recording_commands(VLC_OPENING, c.pongs));
    }
    if (not_counted)
        GTEST_SKIP() << "ffprobe is needed to count the packets of the live dump";
}

// VLC stores no copy of the source from a broken stream, except that it
// does not look at ReportOpenFile's hr.
TEST(MmstPeers, VlcStoresNoSourceFromAFault)
{
    if (!have_vlc())
        GTEST_SKIP() << "VLC is needed (apt-get install vlc-bin vlc-plugin-base)"
                     << (geteuid() == 0 ? ", run as nobody through runuser" : "");
    const std::string want = source_stream(TESTSRC);
    for (const Fault &f : FAULTS) {
        if (!f.vlc_notices)
            continue;
        SCOPED_TRACE(joined(f.args));
        Server s = one_client_server(f.args);
        ASSERT_NE(s.port, 0);
        TempDir dir = vlc_dir();
        mqtest::Run r = vlc_dump(s, dir.path);
        EXPECT_FALSE(r.timed_out);
        expect_server_done(s);
        EXPECT_FALSE(read_file(dir.path + "/vlc.asf") == want);
        EXPECT_EQ(sent_command(s, 0x15), f.reads_header) << command_list(s);
    }
}

// ------------------------------------------------------ scripted client

// ReportOpenFile describes the file; ReadBlock gets the stream header;
// StartPlaying starts at its locationId, else at the packet that holds its
// asfOffset (a byte position in the client's file), else at packet 0, and
// every packet after carries the low byte of its playIncarnation and its
// packet number; ReportEndOfStream hr 0 follows the last.
TEST(MmstServer, PlaysFromThePacketStartPlayingNames)
{
    const size_t header = TESTSRC.header;
    struct Case {
        const char *what;
        uint32_t asf_offset, location;
        size_t first;
    } cases[] = {
        {"neither", NOT_USED, NOT_USED, 0},
        {"a location", NOT_USED, 100, 100},
        {"the last location", NOT_USED, 232, 232},
        {"a location past the end", NOT_USED, 500, 233},
        {"a byte offset inside packet 7", (uint32_t)(header + 7 * PACKET + 5), NOT_USED, 7},
        {"a byte offset inside the header", 10, NOT_USED, 0},
        {"both: the location wins", (uint32_t)(header + 7 * PACKET), 9, 9},
    };
    Server s = start_mmst_server({"--asf", test_data(TESTSRC.name)});
    ASSERT_NE(s.port, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MmstClient client(s.port);
        client.connect_and_open(TESTSRC.name);
        const Message &of = client.open_file;
        EXPECT_EQ(of.field(40), 0u);                 // hr
        EXPECT_EQ(of.field(48), 1u);                 // openFileId
        EXPECT_EQ(of.field(60) >> 24, 0u);           // no broadcast
        EXPECT_EQ(of.field(92), PACKET);             // filePacketSize
        EXPECT_EQ(le64(of.raw, 96), TESTSRC.packets); // filePacketCount
        EXPECT_EQ(of.field(108), header);            // fileHeaderSize
        EXPECT_GE(of.raw.size(), 112u);
        EXPECT_TRUE(client.read_header() == asf_header_of(test_data(TESTSRC.name)));
        client.start_playing(c.asf_offset, c.location, 0x105);
        std::vector<Message> got;
        Message end = client.packets(&got);
        expect_file_packets(got, TESTSRC.name, c.first, 0x05);
        EXPECT_EQ(end.mid, 0x0004001Eu);
        EXPECT_EQ(end.field(40), 0u);
    }
}

// A server-side playlist on one connection: the first entry's packets,
// ReportEndOfStream hr 1, ReportStreamChange with the next entry's packet
// size, header size and bit rate; the client reads the new header and
// starts playing again; the last entry ends with hr 0.
TEST(MmstServer, PlaysAPlaylistOnOneConnection)
{
    Server s = start_mmst_server(
        {"--playlist", test_data(SINE.name) + "," + test_data(TESTSRC.name)});
    ASSERT_NE(s.port, 0);
    MmstClient client(s.port);
    client.connect_and_open("list");
    EXPECT_EQ(client.open_file.field(108), SINE.header);
    EXPECT_TRUE(client.read_header() == asf_header_of(test_data(SINE.name)));
    client.start_playing(NOT_USED, NOT_USED, 4);
    std::vector<Message> got;
    Message end = client.packets(&got);
    expect_file_packets(got, SINE.name, 0, 4);
    EXPECT_EQ(end.mid, 0x0004001Eu);
    EXPECT_EQ(end.field(40), 1u);
    Message change = client.expect_command(0x20);
    std::string next_header = asf_header_of(test_data(TESTSRC.name));
    EXPECT_EQ(change.field(40), 0u);
    EXPECT_EQ(change.field(48), PACKET);
    EXPECT_EQ(change.field(52), next_header.size());
    EXPECT_EQ(change.field(56), le32(next_header, mqsamples::FILEPROPS + mqwire::FP_MAX_BITRATE));

    EXPECT_TRUE(client.read_header() == next_header);
    client.start_playing(NOT_USED, NOT_USED, 6);
    got.clear();
    end = client.packets(&got);
    expect_file_packets(got, TESTSRC.name, 0, 6);
    EXPECT_EQ(end.mid, 0x0004001Eu);
    EXPECT_EQ(end.field(40), 0u);
}

// A live broadcast: ReportOpenFile's broadcast attribute and no packet
// count, the header with Flags 1, packets numbered from --seq-base, and
// --max-packets of them before ReportEndOfStream.
TEST(MmstServer, NumbersALiveBroadcastFromItsBase)
{
    Server s = start_mmst_server({"--asf", test_data(TESTSRC.name), "--live", "--seq-base", "7000",
                                  "--max-packets", "10"});
    ASSERT_NE(s.port, 0);
    MmstClient client(s.port);
    client.connect_and_open("live");
    EXPECT_EQ(client.open_file.field(60) >> 24, 0x02u);
    EXPECT_EQ(le64(client.open_file.raw, 96), 0u);
    std::string header = client.read_header();
    EXPECT_EQ(le32(header, mqsamples::FILEPROPS + mqwire::FP_FLAGS), 1u);
    client.start_playing(NOT_USED, 3, 4);  // a broadcast starts where it is
    std::vector<Message> got;
    Message end = client.packets(&got);
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].location, 7000 + i);
    EXPECT_EQ(end.mid, 0x0004001Eu);
}

// --strip-padding: each packet comes without the zero bytes of its
// declared padding (packet 0 of sine64k.wma declares 83), and padded back
// to the packet size it is the file's.
TEST(MmstServer, SendsPacketsWithoutTheirPadding)
{
    Server s = start_mmst_server({"--asf", test_data(SINE.name), "--strip-padding"});
    ASSERT_NE(s.port, 0);
    MmstClient client(s.port);
    client.connect_and_open(SINE.name);
    client.read_header();
    client.start_playing(NOT_USED, NOT_USED, 4);
    std::vector<Message> got;
    client.packets(&got);
    std::vector<std::string> want = asf_packets_of(test_data(SINE.name));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got[0].payload.size(), PACKET - mqsamples::SINE_FIRST_PADDING);
    for (size_t i = 0; i < got.size(); i++) {
        std::string padded = got[i].payload;
        ASSERT_LE(padded.size(), PACKET);
        padded.resize(PACKET, '\0');
        EXPECT_TRUE(padded == want[i]) << "packet " << i;
    }
}

// --close-after cuts a connection after exactly that many bytes of it;
// with --cut-count 1 only the first, and the next one gets the whole
// stream.
TEST(MmstServer, CutsTheFirstConnectionsAfterTheirBytes)
{
    Server s = start_mmst_server({"--asf", test_data(TESTSRC.name), "--close-after", "100000",
                                  "--cut-count", "1"});
    ASSERT_NE(s.port, 0);
    {
        // The commands at once, then every byte until the server closes.
        MmstClient cut(s.port);
        cut.send_connect();
        cut.send_open(TESTSRC.name);
        cut.send_read_block();
        cut.send_start(NOT_USED, NOT_USED, 4);
        EXPECT_EQ(cut.drain(), 100000u);
    }
    MmstClient whole(s.port);
    whole.connect_and_open(TESTSRC.name);
    whole.read_header();
    whole.start_playing(NOT_USED, NOT_USED, 4);
    std::vector<Message> got;
    Message end = whole.packets(&got);
    expect_file_packets(got, TESTSRC.name, 0, 4);
    EXPECT_EQ(end.mid, 0x0004001Eu);
}
