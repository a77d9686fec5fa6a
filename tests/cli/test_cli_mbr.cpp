// A multiple-bitrate stream (tests/data/mbr*.asf: audio and three videos
// in one bitrate group) from the loopback server that sends every stream:
// the file holds audio and the best video alone, as a player of those two
// expects it, and a download broken halfway and resumed is the unbroken
// one byte for byte.

#include "harness.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace mqtest;

namespace {

// One line per stream, "codec_type,width,packets", every packet read.
std::string streams_of(const std::string &path)
{
    mqtest::Run r = run_program({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                         "stream=codec_type,width,nb_read_packets", "-of", "csv=p=0", path},
                        "", 60);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out + r.err;
}

// The first n lines of text.
std::string first_lines(const std::string &text, int n)
{
    size_t at = 0;
    for (int i = 0; i < n && at != std::string::npos; i++)
        at = text.find('\n', at == 0 && i == 0 ? 0 : at + 1);
    return at == std::string::npos ? text : text.substr(0, at + 1);
}

} // namespace

// Whatever the order or place of the exclusion object, over HTTP and over
// TCP: ffprobe finds the audio and the 320x240 video with every packet
// they have in the source, FFmpeg decodes the file without an error, and
// the header counts what the file holds.
TEST(MbrRecording, TheFileHoldsAudioAndTheBestVideoAlone)
{
    if (!have_ffprobe())
        GTEST_SKIP() << "ffprobe is needed (apt-get install ffmpeg)";
    struct { mqsamples::Sample s; bool tcp; } cases[] = {
        {mqsamples::MBR, false}, {mqsamples::MBR_LOWFIRST, false}, {mqsamples::MBR_EXT, false},
        {mqsamples::MBR, true}};
    std::string over_http;      // of mbr.asf, which the TCP case must equal
    for (const auto &c : cases) {
        const mqsamples::Sample &s = c.s;
        SCOPED_TRACE(std::string(s.name) + (c.tcp ? " over TCP" : " over HTTP"));
        Server srv = c.tcp ? start_mmst_server({"--asf", test_data(s.name)})
                           : start_server({"--asf", test_data(s.name)});
        ASSERT_NE(srv.port, 0);
        TempDir d;
        std::string where = c.tcp ? "mmst://127.0.0.1:" + std::to_string(srv.port) + "/mbr.asf"
                                  : url(srv, "/mbr.asf");
        mqtest::Run r = run_marrowquill({"-o", "out.asf", where}, d.path);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Transfer complete.\n"), std::string::npos) << r.out;
        const std::string path = d.path + "/out.asf";
        std::string source = streams_of(test_data(s.name));
        EXPECT_EQ(streams_of(path), first_lines(source, 2));
        EXPECT_EQ(first_lines(source, 2), "audio,65\nvideo,320,45\n");
        mqtest::Run dec = run_program({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path, "-map",
                               "0", "-f", "null", "-"},
                              d.path, 60);
        EXPECT_EQ(dec.status, 0);
        EXPECT_EQ(dec.err, "");
        std::string f = read_file(path);
        ASSERT_GT(f.size(), s.header);
        uint64_t packets = (f.size() - s.header) / mqsamples::PACKET;
        EXPECT_EQ(f.size(), s.header + packets * mqsamples::PACKET);
        EXPECT_LT(packets, s.packets);
        EXPECT_EQ(le64(f, mqsamples::FILEPROPS + 40), f.size());      // File Size
        EXPECT_EQ(le64(f, mqsamples::FILEPROPS + 56), packets);       // Data Packets Count
        EXPECT_EQ(le64(f, s.header_object + 16), f.size() - s.header_object);
        EXPECT_EQ(le64(f, s.header_object + 40), packets);            // Total Data Packets
        EXPECT_EQ(le64(f, mqsamples::FILEPROPS + 64), s.play);        // the server's
        if (std::string(s.name) == mqsamples::MBR.name && !c.tcp)
            over_http = f;
        if (c.tcp) {
            EXPECT_TRUE(f == over_http) << "differs from the file stored over HTTP";
        }
    }
}

// Broken after about half of the stream, and the same command run again
// (and, in one run, -R): the file is the one an unbroken download stores.
// So is a file that holds a part of the stored header.
TEST(MbrRecording, ADownloadBrokenHalfwayAndResumedIsTheUnbrokenOne)
{
    const std::string src = test_data(mqsamples::MBR.name);
    Server whole = start_server({"--asf", src});
    ASSERT_NE(whole.port, 0);
    TempDir d;
    mqtest::Run r = run_marrowquill({"-o", "uncut.asf", url(whole, "/mbr.asf")}, d.path);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string want = read_file(d.path + "/uncut.asf");
    for (const char *cut : {"150000", "203333", "1400"}) {
        SCOPED_TRACE(std::string("cut after ") + cut);
        Server broken = start_server({"--asf", src, "--close-after", cut});
        ASSERT_NE(broken.port, 0);
        TempDir e;
        mqtest::Run first = run_marrowquill({"-o", "out.asf", url(broken, "/mbr.asf")}, e.path);
        EXPECT_NE(first.status, 0) << first.out;
        EXPECT_LT(file_size(e.path + "/out.asf"), (long long)want.size());
        mqtest::Run again = run_marrowquill({"-o", "out.asf", url(whole, "/mbr.asf")}, e.path);
        EXPECT_EQ(again.status, 0) << again.out;
        if (std::string(cut) != "1400") {   // past the stream header
            EXPECT_NE(again.out.find("Appending to existing file!\n"), std::string::npos)
                << again.out;
        }
        EXPECT_EQ(read_file(e.path + "/out.asf"), want);
    }
    // A file that holds the first bytes of the stored (padded) header is
    // written anew.
    TempDir h;
    write_file(h.path + "/out.asf", want.substr(0, 600));
    mqtest::Run anew = run_marrowquill({"-o", "out.asf", url(whole, "/mbr.asf")}, h.path);
    EXPECT_EQ(anew.status, 0) << anew.out;
    EXPECT_NE(anew.out.find("holds only a part of the stream header; it is written anew.\n"),
              std::string::npos) << anew.out;
    EXPECT_EQ(read_file(h.path + "/out.asf"), want);

    Server once = start_server({"--asf", src, "--close-after", "203333", "--close-after-once"});
    ASSERT_NE(once.port, 0);
    TempDir g;
    mqtest::Run retried = run_marrowquill({"-R", "2", "-o", "out.asf", url(once, "/mbr.asf")}, g.path);
    EXPECT_EQ(retried.status, 0) << retried.out;
    EXPECT_EQ(read_file(g.path + "/out.asf"), want);
}

// VLC as a player of the stored file finds one video stream, the kept
// 320x240 one, decodes it and opens its picture (a file that still
// declared the other videos would have VLC take the first one of the
// exclusion, which may hold no packet).
TEST(MbrRecording, VlcPlaysTheKeptVideo)
{
    if (!have_vlc())
        GTEST_SKIP() << "VLC is needed (apt-get install vlc-bin vlc-plugin-base)";
    Server srv = start_server({"--asf", test_data(mqsamples::MBR_LOWFIRST.name)});
    ASSERT_NE(srv.port, 0);
    TempDir d;
    chmod(d.path.c_str(), 0777);
    mqtest::Run r = run_marrowquill({"-o", "out.asf", url(srv, "/mbr.asf")}, d.path);
    ASSERT_EQ(r.status, 0) << r.out;
    chmod((d.path + "/out.asf").c_str(), 0644);
    mqtest::Run v = run_program(vlc_argv({"-vv", "--play-and-exit", "--vout=dummy", "--aout=dummy",
                                          d.path + "/out.asf", "vlc://quit"},
                                         d.path),
                                d.path, 60);
    std::string log = v.out + v.err;
    EXPECT_EQ(count_of(log, "added new video stream"), 1u) << log;
    EXPECT_NE(log.find("added new video stream(codec:WMV2,ID:2)"), std::string::npos) << log;
    EXPECT_NE(log.find("codec (wmv2) started"), std::string::npos) << log;
    EXPECT_NE(log.find("vsz 320x240"), std::string::npos) << log;
}

// Live, broken halfway and reconnected (-R): one file, the recording going
// on after what it holds (the stored header, padded, is the one compared),
// with audio and the best video alone, decoded clean.
TEST(MbrRecording, ALiveSubsetBrokenAndReconnectedIsOneRecording)
{
    if (!have_ffprobe())
        GTEST_SKIP() << "ffprobe is needed (apt-get install ffmpeg)";
    Server srv = start_server({"--asf", test_data(mqsamples::MBR.name), "--live", "--close-after",
                               "203333", "--close-after-once"});
    ASSERT_NE(srv.port, 0);
    TempDir d;
    mqtest::Run r = run_marrowquill({"-R", "2", "-o", "feed.asf", url(srv, "/live/feed.asf")}, d.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Connection lost"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("new file"), std::string::npos) << r.out;
    EXPECT_EQ(files_in(d.path), std::vector<std::string>{"feed.asf"});
    std::string lines = streams_of(d.path + "/feed.asf");
    EXPECT_EQ(lines.substr(0, 6), "audio,") << lines;
    EXPECT_NE(lines.find("\nvideo,320,"), std::string::npos) << lines;
    EXPECT_EQ(count_of(lines, "\n"), 2u) << lines;
    mqtest::Run dec = run_program({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i",
                                   d.path + "/feed.asf", "-map", "0", "-f", "null", "-"},
                                  d.path, 60);
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.err, "");
}
