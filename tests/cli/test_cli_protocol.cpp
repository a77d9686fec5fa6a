// The protocol as servers speak it: the B bit of the frame byte, end chunks
// with a Reason, stream changes, server-side playlists stored one entry a
// file, $M metadata, a header repeated with running totals, and the
// selection of every stream. Each case runs the program against the test
// server and checks the files stored, the exit status and the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "asf_check.h"
#include "harness.h"
#include "samples.h"
#include "wire.h"

using namespace mqtest;
using mqsamples::PACKET;
using mqsamples::SINE;
using mqsamples::Sample;
using mqsamples::TESTSRC;

namespace {

std::string path_of(const Sample &s) { return test_data(s.name); }

// The on-demand recording of a whole sample: its header and packets,
// completed (the index of testsrc320.wmv is not part of a stream).
std::string recording_of(const Sample &s)
{
    return mqwire::ondemand_stored(read_file(path_of(s)).substr(0, s.data_end()),
                                      mqsamples::FILEPROPS, s.header_object, PACKET);
}

// What a stored file must hold: the recording of a sample on demand, or,
// live, the sample's packets rebased to start at 0.
struct Expect {
    const char *file;
    const Sample *sample;
};

void expect_file(const std::string &dir, const Expect &x, bool live)
{
    SCOPED_TRACE(x.file);
    std::string f = read_file(dir + "/" + x.file);
    ASSERT_EQ(mqwire::check_recording(f), "");
    if (!live) {
        EXPECT_TRUE(f == recording_of(*x.sample)) << "differs from " << x.sample->name;
    } else {
        ASSERT_EQ(f.size(), x.sample->data_end());
        std::string first = f.substr(x.sample->header, PACKET);
        EXPECT_EQ(mqwire::send_time(first), 0u);
        // The packets' own bytes, but for the rebased times, are the
        // sample's: compare the last packet's payload data.
        std::string src = read_file(path_of(*x.sample));
        EXPECT_EQ(f.substr(x.sample->data_end() - 100, 100), src.substr(x.sample->data_end() - 100, 100));
    }
    // Without ffprobe the test is marked skipped once its other checks ran.
    if (have_ffprobe()) {
        std::string probe = ffprobe(dir + "/" + x.file);
        std::string want = x.sample == &TESTSRC ? "2" : "1";
        EXPECT_EQ(ffprobe_value(probe, "nb_streams"), want) << probe;
        double d = std::atof(ffprobe_value(probe, "duration").c_str());
        EXPECT_NEAR(d, 25.0, 3.5) << probe;
    }
}

struct ProtocolCase {
    const char *name;
    std::vector<std::string> server;    // the test server's options
    bool live;
    int status;
    std::vector<Expect> files;          // every file the directory ends with
    std::vector<std::string> lines;     // in this order in the log
    int stream_requests;                // how many the server received
};

} // namespace

TEST(Protocol, ServerBehavioursAndWhatIsStored)
{
    const std::string sine = path_of(SINE), video = path_of(TESTSRC);
    const std::string meta = "playlist-gen-id=3, broadcast-id=7, features=\"broadcast,playlist\"";
    const ProtocolCase cases[] = {
        {"the B bit on every packet", {"--asf", sine, "--frame-b", "all"}, false, 0,
         {{"feed.asf", &SINE}},
         {", HDR: $44a4, part: $0000, 3208 bytes, seq $00000000", "Transfer complete.\n"}, 1},
        {"the B bit on every other packet", {"--asf", video, "--frame-b", "alternate"}, false, 0,
         {{"feed.asf", &TESTSRC}},
         {", HDR: $4424, part: $0000", ", HDR: $44a4, part: $0000", "Transfer complete.\n"}, 1},
        {"an end chunk of Reason 0", {"--asf", sine, "--end-reason", "0"}, false, 0,
         {{"feed.asf", &SINE}}, {"Transfer complete.\n"}, 1},
        {"an end chunk of an error", {"--asf", sine, "--end-reason", "2147942405"}, false, 1,
         {{"feed.asf", &SINE}}, {"Server ended the stream: 0x80070005\n"}, 1},
        {"a playlist on one connection", {"--playlist", sine + "," + video}, false, 0,
         {{"feed.asf", &SINE}, {"feed-1.asf", &TESTSRC}},
         {"Stream change: a new entry follows.\n", "Opening file 'feed-1.asf' for output\n",
          "Transfer complete.\n"},
         1},
        {"a live playlist of three", {"--playlist", sine + "," + video + "," + sine, "--live"}, true,
         0, {{"feed.asf", &SINE}, {"feed-1.asf", &TESTSRC}, {"feed-2.asf", &SINE}},
         {"Opening file 'feed-1.asf' for output\n", "Opening file 'feed-2.asf' for output\n",
          "Transfer complete.\n"},
         1},
        {"a playlist that closes after each new header",
         {"--playlist", sine + "," + video + "," + sine, "--live", "--playlist-split"}, true, 0,
         {{"feed.asf", &SINE}, {"feed-1.asf", &TESTSRC}, {"feed-2.asf", &SINE}},
         {"Opening file 'feed-1.asf' for output\n",
          "The next entry of the playlist follows on a new connection.\n",
          "Opening file 'feed-2.asf' for output\n",
          "The next entry of the playlist follows on a new connection.\n", "Transfer complete.\n"},
         3},
        {"metadata in one chunk", {"--asf", sine, "--metadata", meta}, false, 0,
         {{"feed.asf", &SINE}},
         {"Stream metadata: playlist-gen-id=3, broadcast-id=7, features=\"broadcast,playlist\"\n",
          "Transfer complete.\n"},
         1},
        {"metadata split, with a control character",
         {"--asf", sine, "--metadata", "title=\x1b]2;x\x07 done", "--metadata-parts", "3"}, false, 0,
         {{"feed.asf", &SINE}}, {"Stream metadata: title=\\x1B]2;x\\x07 done\n"}, 1},
        // A backslash is escaped too, so that the text "\x1B" and the
        // byte 0x1B read apart in the log.
        {"metadata with backslashes",
         {"--asf", sine, "--metadata", "path=C:\\x1B\\dir\\\x1B"}, false, 0, {{"feed.asf", &SINE}},
         {"Stream metadata: path=C:\\x5Cx1B\\x5Cdir\\x5C\\x1B\n"}, 1},
        {"a live header repeated with running totals",
         {"--asf", sine, "--live", "--repeat-header-every", "20"}, true, 0, {{"feed.asf", &SINE}},
         {"Stream header repeated by the server; recording goes on.\n", "Transfer complete.\n"}, 1},
    };
    for (const ProtocolCase &c : cases) {
        SCOPED_TRACE(c.name);
        Server s = start_server(c.server);
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = run_clean({"http://127.0.0.1:" + std::to_string(s.port) + "/live/feed.asf"},
                                  dir.path);
        EXPECT_EQ(r.status, c.status) << r.out;
        expect_lines_in_order(r.out, c.lines);
        std::vector<std::string> names;
        for (const auto &[name, state] : dir_state(dir.path).files)
            names.push_back(name);
        std::vector<std::string> want;
        for (const Expect &x : c.files)
            want.push_back(x.file);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want);
        for (const Expect &x : c.files)
            expect_file(dir.path, x, c.live);
        // Every stream request of a reference carries its one client GUID.
        std::vector<std::string> requests = server_requests(s);
        ASSERT_EQ(requests.size(), 1u + c.stream_requests);
        std::string guid = requests[0].substr(requests[0].find("xClientGUID="), 50);
        for (const std::string &rq : requests)
            EXPECT_NE(rq.find(guid), std::string::npos) << rq;
    }
    // A log line of metadata appears once, however it was split.
    Server s = start_server({"--asf", sine, "--metadata", meta, "--metadata-parts", "4"});
    TempDir dir;
    mqtest::Run r = run_clean({"http://127.0.0.1:" + std::to_string(s.port) + "/a.wma"}, dir.path);
    EXPECT_EQ(r.out.find("Stream metadata: "), r.out.rfind("Stream metadata: ")) << r.out;
    EXPECT_NE(r.out.find("Stream metadata: " + meta + "\n"), std::string::npos) << r.out;
    if (!have_ffprobe())
        GTEST_SKIP() << "ffprobe not installed (apt-get install ffmpeg): the stored files were "
                        "not probed";
}

// The stream request selects every stream of the header: both of
// testsrc320.wmv, so that the test server, which sends only what is
// selected, delivers the whole recording.
TEST(Protocol, EveryStreamOfTheHeaderIsSelected)
{
    Server s = start_server({"--asf", path_of(TESTSRC)});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({"http://127.0.0.1:" + std::to_string(s.port) + "/v.wmv"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> requests = server_requests(s);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find("Pragma: stream-switch-count=2\r\n"
                               "Pragma: stream-switch-entry=ffff:1:0 ffff:2:0\r\n"),
              std::string::npos)
        << requests[1];
    EXPECT_TRUE(read_file(dir.path + "/v.wmv") == recording_of(TESTSRC));
}
