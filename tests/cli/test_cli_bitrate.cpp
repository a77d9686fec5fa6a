// The choice of streams of a multiple-bitrate stream: what the program
// asks for over HTTP (stream-switch-entry) and over TCP (StreamSwitch)
// from the four-stream test files (audio 1; videos 2, 3, 4 of 547, 297
// and 127 kbit/s in one exclusion group), with and without -B, on the
// play, its resume and its reconnection; and the file it stores, whether
// the server filters the streams or sends them all, as ffprobe, FFmpeg
// and VLC read it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "asf_check.h"
#include "harness.h"
#include "samples.h"
#include "wire.h"

using namespace mqtest;

namespace {

// The selection of a StreamSwitch command (its entry count at 40, then
// {source, stream, thinning} entries of 16 bits each from 44) written as
// the HTTP request writes it: "ffff:1:0 ffff:2:2".
std::string switch_entries(const std::string &raw)
{
    if (raw.size() < 44)
        return "(short StreamSwitch)";
    std::string out;
    uint32_t n = le32(raw, 40);
    for (uint32_t i = 0; i < n && 44 + 6 * (size_t)i + 6 <= raw.size(); i++) {
        char e[32];
        size_t at = 44 + 6 * (size_t)i;
        snprintf(e, sizeof e, "%s%x:%x:%x", i ? " " : "", le16(raw, at), le16(raw, at + 2),
                 le16(raw, at + 4));
        out += e;
    }
    return out;
}

// The selection of every stream request of an HTTP request log: the count
// line and the entry line, as "4|ffff:1:0 ...".
std::vector<std::string> request_selections(const std::vector<std::string> &requests)
{
    std::vector<std::string> out;
    for (const std::string &rq : requests) {
        if (rq.find("xPlayStrm=1") == std::string::npos)
            continue;
        size_t c = rq.find("Pragma: stream-switch-count="), e = rq.find("Pragma: stream-switch-entry=");
        if (c == std::string::npos || e == std::string::npos) {
            out.push_back("(no selection)");
            continue;
        }
        c += 28;
        e += 28;
        out.push_back(rq.substr(c, rq.find("\r\n", c) - c) + "|" +
                      rq.substr(e, rq.find("\r\n", e) - e));
    }
    return out;
}

std::vector<std::string> switch_selections(const std::vector<MmstCommand> &commands)
{
    std::vector<std::string> out;
    for (const MmstCommand &c : commands)
        if (c.framed && c.mid == 0x00030033)
            out.push_back(std::to_string(le32(c.raw, 40)) + "|" + switch_entries(c.raw));
    return out;
}

const std::string BEST = "4|ffff:1:0 ffff:2:0 ffff:3:2 ffff:4:2";
const std::string MIDDLE = "4|ffff:1:0 ffff:2:2 ffff:3:0 ffff:4:2";
const std::string LOWEST = "4|ffff:1:0 ffff:2:2 ffff:3:2 ffff:4:0";
const std::string EVERY = "4|ffff:1:0 ffff:2:0 ffff:3:0 ffff:4:0";

const std::string UNMET = "No choice of streams fits in 100 kbit/s (-B); the lowest bit rate of "
                          "each group is recorded, 191 kbit/s in all.\n";

// The streams ffprobe lists in the file at path, one line each: type,
// width, height and the packets it read of the stream ("video,320,240,45").
std::vector<std::string> probed_streams(const std::string &path)
{
    mqtest::Run r = run_program({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                 "stream=codec_type,width,height,nb_read_packets", "-of",
                                 "csv=p=0", path},
                                "", 60);
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl - at));
    if (r.status != 0 || !r.err.empty())
        lines.push_back("ffprobe: " + r.err);
    return lines;
}

} // namespace

// The request names every stream of the header, 0 for those played and 2
// for those left out: audio and the best video by default, whatever the
// order of the group or the place of its object; under -B the best that
// fits, the lowest (said once) when none does; -B all every stream. A
// resume and a reconnection ask for the same. Over TCP StreamSwitch
// carries the same selection.
TEST(Bitrate, EveryRequestNamesEveryStreamWithWhatIsPlayed)
{
    using mqsamples::MBR;
    using mqsamples::MBR_EXT;
    using mqsamples::MBR_LOWFIRST;
    const std::vector<std::string> cut = {"--close-after", "150000", "--cut-count", "1"};
    struct Case {
        const char *name;
        const mqsamples::Sample *file;
        std::vector<std::string> args;
        std::vector<std::string> server;
        std::string selection;
        size_t plays;           // stream requests, StreamSwitch commands
        bool unmet;
    } cases[] = {
        {"by default the best video", &MBR, {}, {}, BEST, 1, false},
        {"the group listed lowest first", &MBR_LOWFIRST, {}, {}, BEST, 1, false},
        {"the group in the Header Extension", &MBR_EXT, {}, {}, BEST, 1, false},
        {"-B 400: the middle video", &MBR, {"-B", "400"}, {}, MIDDLE, 1, false},
        {"-B 250: the lowest video", &MBR, {"-B250"}, {}, LOWEST, 1, false},
        {"-B 100: the lowest, said", &MBR, {"-B", "100"}, {}, LOWEST, 1, true},
        {"-B 0: the best, as without it", &MBR, {"-B", "0"}, {}, BEST, 1, false},
        {"-B all: every stream", &MBR, {"-B", "all"}, {}, EVERY, 1, false},
        {"a reconnection asks for the same", &MBR, {"-R", "2"}, cut, BEST, 2, false},
        {"... under -B too", &MBR, {"-R", "2", "-B", "250"}, cut, LOWEST, 2, false},
    };
    for (const Case &c : cases) {
        for (bool tcp : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tcp ? " over TCP" : " over HTTP"));
            std::vector<std::string> server = {"--asf", test_data(c.file->name)};
            server.insert(server.end(), c.server.begin(), c.server.end());
            Server s = tcp ? start_mmst_server(server) : start_server(server);
            ASSERT_NE(s.port, 0);
            TempDir dir;
            std::vector<std::string> args = c.args;
            args.push_back((tcp ? "mmst://127.0.0.1:" : "http://127.0.0.1:") +
                           std::to_string(s.port) + "/mbr.asf");
            mqtest::Run r = run_clean(args, dir.path);
            stop_server(s);
            std::vector<std::string> got = tcp ? switch_selections(server_commands(s))
                                               : request_selections(server_requests(s));
            EXPECT_EQ(got, std::vector<std::string>(c.plays, c.selection)) << r.out;
            EXPECT_EQ(count_of(r.out, UNMET), c.unmet ? 1u : 0u) << r.out;
        }
    }
}

// Each entry of a server's playlist is chosen from its own header: over
// TCP the StreamSwitch after each ReportStreamChange, over HTTP the request
// of an entry that the server ends the connection before; a cap that no
// choice fits is said for each entry.
TEST(Bitrate, EachEntryOfAPlaylistIsChosenFromItsOwnHeader)
{
    const std::string mbr = test_data(mqsamples::MBR.name),
                      sine = test_data(mqsamples::SINE.name);
    const std::string SINE_ONLY = "1|ffff:1:0";
    struct Case {
        bool tcp;
        std::vector<std::string> args, server;
        std::vector<std::string> selections;
        size_t unmet;
    } cases[] = {
        {true, {}, {"--playlist", mbr + "," + sine}, {BEST, SINE_ONLY}, 0},
        {true, {"-B", "100"}, {"--playlist", mbr + "," + mbr}, {LOWEST, LOWEST}, 2},
        {false, {}, {"--playlist", sine + "," + mbr, "--playlist-split"}, {SINE_ONLY, BEST}, 0},
        {false, {"-B", "100"}, {"--playlist", mbr + "," + mbr, "--playlist-split"},
         {LOWEST, LOWEST}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.server) + (c.tcp ? " over TCP" : " over HTTP"));
        Server s = c.tcp ? start_mmst_server(c.server) : start_server(c.server);
        ASSERT_NE(s.port, 0);
        TempDir dir;
        std::vector<std::string> args = c.args;
        args.push_back((c.tcp ? "mmst://127.0.0.1:" : "http://127.0.0.1:") +
                       std::to_string(s.port) + "/list");
        mqtest::Run r = run_clean(args, dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
        stop_server(s);
        EXPECT_EQ(c.tcp ? switch_selections(server_commands(s))
                        : request_selections(server_requests(s)),
                  c.selections)
            << r.out;
        EXPECT_EQ(count_of(r.out, UNMET), c.unmet) << r.out;
    }
}

// The file holds the kept streams and nothing else, the same file whether
// the server filters them (fewer packets, their numbers with gaps) or
// sends every stream, over HTTP and TCP, on demand and live: a sound
// recording whose header counts what it holds, in which ffprobe finds the
// audio and the one kept video with every packet of theirs that the file
// served holds, FFmpeg decodes without an error and VLC shows the kept
// video. With -B all the file is the whole file served.
TEST(Bitrate, TheFileHoldsTheKeptStreamsWhateverTheServerSends)
{
    using mqsamples::MBR;
    if (!have_ffprobe())
        GTEST_SKIP() << "ffprobe not installed (apt-get install ffmpeg): the stored files are "
                        "read by it";
    const std::string source = test_data(MBR.name);
    // ffprobe's lines of the file served: the audio, then videos 2, 3, 4.
    const std::vector<std::string> served = probed_streams(source);
    ASSERT_EQ(served.size(), 4u);
    struct Case {
        const char *name;
        std::vector<std::string> args, server;
        int video;              // the kept video stream
        const char *size;       // its picture
        const char *stored;     // how the recording ends
    } cases[] = {
        {"by default", {}, {}, 2, "320x240", "complete"},
        {"-B 250", {"-B", "250"}, {}, 4, "160x120", "complete"},
        {"live", {}, {"--live"}, 2, "320x240", "the broadcast ended"},
        {"live, -B 400", {"-B", "400"}, {"--live"}, 3, "240x180", "the broadcast ended"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string first;
        TempDir kept;
        chmod(kept.path.c_str(), 0777);
        for (bool tcp : {false, true}) {
            for (bool all : {false, true}) {
                SCOPED_TRACE(std::string(tcp ? "TCP" : "HTTP") + (all ? ", every stream sent" : ""));
                std::vector<std::string> server = {"--asf", source};
                server.insert(server.end(), c.server.begin(), c.server.end());
                if (all)
                    server.push_back("--all-streams");
                Server s = tcp ? start_mmst_server(server) : start_server(server);
                ASSERT_NE(s.port, 0);
                TempDir dir;
                std::vector<std::string> args = c.args;
                args.insert(args.end(), {"-q", "-o", "rec.asf",
                                         (tcp ? "mmst://127.0.0.1:" : "http://127.0.0.1:") +
                                             std::to_string(s.port) + "/mbr.asf"});
                mqtest::Run r = run_clean(args, dir.path);
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_EQ(r.out, "Stored 'rec.asf' (" + std::string(c.stored) + ").\n");
                std::string file = read_file(dir.path + "/rec.asf");
                if (first.empty()) {
                    first = file;
                    write_file(kept.path + "/rec.asf", file);
                } else {
                    EXPECT_TRUE(file == first) << "differs from the first file stored";
                }
            }
        }
        ASSERT_FALSE(first.empty());
        const std::string path = kept.path + "/rec.asf";
        chmod(path.c_str(), 0644);
        EXPECT_EQ(mqwire::check_recording(first), "");
        EXPECT_EQ(probed_streams(path), (std::vector<std::string>{served[0], served[c.video - 1]}));
        mqtest::Run f = run_program({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path,
                                     "-f", "null", "-"},
                                    "", 60);
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.out + f.err, "");
        if (!have_vlc())
            continue;
        mqtest::Run v = run_program(vlc_argv({"-vv", "--play-and-exit", "--vout", "dummy", "--aout",
                                              "dummy", "--rate", "4", path, "vlc://quit"},
                                             kept.path),
                                    "", 60);
        EXPECT_EQ(count_of(v.out + v.err, "added new video stream"), 1u) << v.out << v.err;
        EXPECT_NE((v.out + v.err).find("video stream(codec:WMV2,ID:" + std::to_string(c.video) + ")"),
                  std::string::npos);
        EXPECT_NE((v.out + v.err).find(std::string(", vsz ") + c.size + ","), std::string::npos);
        EXPECT_NE((v.out + v.err).find("Received first picture"), std::string::npos);
    }
    // -B all: every stream, the file served as earlier versions stored it.
    const std::string whole = mqwire::completed_ondemand(
        read_file(source).substr(0, MBR.data_end()), mqsamples::FILEPROPS, MBR.header_object,
        mqsamples::PACKET);
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "-B all over TCP" : "-B all over HTTP");
        Server s = tcp ? start_mmst_server({"--asf", source}) : start_server({"--asf", source});
        TempDir dir;
        mqtest::Run r = run_clean({"-B", "all", "-q", "-o", "rec.asf",
                                   (tcp ? "mmst://127.0.0.1:" : "http://127.0.0.1:") +
                                       std::to_string(s.port) + "/mbr.asf"},
                                  dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(dir.path + "/rec.asf") == whole);
    }
    if (!have_vlc())
        GTEST_SKIP() << "VLC is needed (apt-get install vlc-bin vlc-plugin-base): the stored "
                        "files were not played";
}
