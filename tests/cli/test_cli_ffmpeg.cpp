// A second, independent MMSH client against the loopback test server:
// ffmpeg's mmsh:// reader. When it records the server's streams with every
// packet, the server speaks the protocol as a real peer understands it, and
// what the CLI tests find wrong in marrowquill's recordings is marrowquill's.
//
// What ffmpeg's client does not do, so the cases leave it out: it takes
// every $H chunk for the whole stream header (a header sent in parts,
// --header-parts, is refused as invalid data).

#include "harness.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mqtest;

namespace {

bool have_ffmpeg()
{
    static int known = -1;
    if (known < 0) {
        mqtest::Run r = run_program({"ffmpeg", "-version"}, "", 30);
        known = !r.timed_out && r.status == 0;
    }
    return known == 1;
}

// One line per stream, "codec_type,packets", every packet read and counted.
std::string packet_counts(const std::string &path)
{
    Run r = run_program({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                         "stream=codec_type,nb_read_packets", "-of", "csv=p=0", path},
                        "", 60);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out + r.err;
}

// The first line of text ("" for none).
std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

} // namespace

// Both a stored stream and a live broadcast, of an audio file and of one
// with a video and an audio stream. ffmpeg asks twice (the header, then the
// stream with xPlayStrm=1), remuxes what it gets into an ASF file, and that
// file holds as many packets of every stream as the source.
//
// A live broadcast has no packet count in its header, so ffmpeg reads on to
// the end chunk, which its client reports as the error "Stream ended!"
// (then it fails to read past the closed connection); that is how it ends
// every live stream. For a live case the log must begin with that line:
// nothing went wrong before the end.
TEST(FfmpegPeer, RecordsEveryPacketFromTheTestServer)
{
    if (!have_ffmpeg() || !have_ffprobe())
        GTEST_SKIP() << "ffmpeg and ffprobe are needed (apt-get install ffmpeg)";
    struct Case {
        const char *file;
        bool live;
    } cases[] = {
        {mqsamples::SINE.name, false},
        {mqsamples::TESTSRC.name, false},
        {mqsamples::SINE.name, true},
        {mqsamples::TESTSRC.name, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.live ? " live" : " on demand"));
        std::vector<std::string> args = {"--asf", test_data(c.file)};
        if (c.live)
            args.push_back("--live");
        Server s = start_server(args);
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i",
                             "mmsh://127.0.0.1:" + std::to_string(s.port) + "/" + c.file,
                             "-c", "copy", "-f", "asf", "out.asf"},
                            dir.path, 30);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.live)
            EXPECT_EQ(first_line(r.err), "Stream ended!") << r.err;
        else
            EXPECT_EQ(r.err, "");
        ASSERT_TRUE(file_exists(dir.path + "/out.asf")) << r.err;
        EXPECT_EQ(packet_counts(dir.path + "/out.asf"), packet_counts(test_data(c.file)));

        std::vector<std::string> requests = server_requests(s);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].find("xPlayStrm=1"), std::string::npos) << requests[0];
        EXPECT_NE(requests[1].find("\r\nPragma: xPlayStrm=1\r\n"), std::string::npos)
            << requests[1];
    }
}
