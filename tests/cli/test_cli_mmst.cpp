// The program over MMS over TCP, against the loopback test server: the
// same recording as over HTTP, resumed, live, a server playlist, the
// rollover of mms:// from HTTP to TCP, and what a hostile server gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "samples.h"
#include "asf_check.h"
#include "wire.h"

using namespace mqtest;
using mqsamples::SINE;
using mqsamples::TESTSRC;

namespace {

std::string mmst_url(const Server &s, const std::string &path)
{
    return "mmst://127.0.0.1:" + std::to_string(s.port) + path;
}

// What the program stores from the HTTP test server with these options: the
// file the TCP recording must equal.
std::string http_recording(const std::vector<std::string> &server, const std::string &path,
                           const std::string &name)
{
    Server s = start_server(server);
    TempDir dir;
    mqtest::Run r = run_clean({url(s, path)}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    return read_file(dir.path + "/" + name);
}

std::vector<uint32_t> mids_of(const Server &s)
{
    std::vector<uint32_t> mids;
    for (const MmstCommand &c : server_commands(s))
        mids.push_back(c.mid);
    return mids;
}

} // namespace

// On demand: the probe and the play are one connection each, and the file
// is the HTTP download of the same source, byte for byte; a second run
// finds it whole.
TEST(Mmst, AnOnDemandFileIsTheHttpDownloadOfTheSameFile)
{
    const std::string want =
        http_recording({"--asf", test_data(TESTSRC.name)}, "/testsrc320.wmv", "testsrc320.wmv");
    ASSERT_EQ(want.size(), TESTSRC.data_end());
    Server s = start_mmst_server({"--asf", test_data(TESTSRC.name), "--max-connections", "2"});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({mmst_url(s, "/testsrc320.wmv")}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    // The program may end before the server has read its last command: the
    // log is whole once the server, done with both connections, has exited.
    EXPECT_EQ(wait_server(s, 20000), 0);
    expect_lines_in_order(r.out, {"MMS over TCP: opening '/testsrc320.wmv'\n",
                                  "receiving stream...\n", "Transfer complete.\n"});
    EXPECT_EQ(count_of(r.out, "packet $"), (size_t)TESTSRC.packets);
    EXPECT_TRUE(read_file(dir.path + "/testsrc320.wmv") == want) << "differs from the HTTP download";
    // Connect, ConnectFunnel, OpenFile, ReadBlock, CloseFile; then the same
    // and StreamSwitch, StartPlaying.
    EXPECT_EQ(mids_of(s), (std::vector<uint32_t>{0x30001, 0x30002, 0x30005, 0x30015, 0x3000D,
                                                 0x30001, 0x30002, 0x30005, 0x30015, 0x30033,
                                                 0x30007, 0x3000D}));
}

// Broken five times in the media packets: -R resumes each time from the
// packet where the file's whole packets end, and the file is the unbroken
// one.
TEST(Mmst, ADownloadBrokenFiveTimesIsTheUnbrokenFile)
{
    const std::string want =
        http_recording({"--asf", test_data(TESTSRC.name)}, "/testsrc320.wmv", "testsrc320.wmv");
    Server s = start_mmst_server(
        {"--asf", test_data(TESTSRC.name), "--close-after", "150000", "--cut-count", "5"});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({"-R", "5", mmst_url(s, "/testsrc320.wmv")}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "Connection lost, reconnecting in 1 s (try 1 of 5)...\n"), 5u) << r.out;
    EXPECT_EQ(count_of(r.out, "Appending to existing file!\n"), 5u);
    EXPECT_TRUE(read_file(dir.path + "/testsrc320.wmv") == want) << "differs from the unbroken file";
    // The first StartPlaying starts at the beginning (locationId all ones,
    // at 60 of the command); every resumed one names the packet where the
    // file's whole packets ended, further on each time.
    std::vector<uint32_t> locations;
    for (const MmstCommand &c : server_commands(s))
        if (c.mid == 0x30007 && c.raw.size() >= 64)
            locations.push_back(le32(c.raw, 60));
    ASSERT_EQ(locations.size(), 6u);
    EXPECT_EQ(locations[0], 0xFFFFFFFFu);
    for (size_t i = 1; i < locations.size(); i++) {
        EXPECT_NE(locations[i], 0xFFFFFFFFu) << "try " << i;
        if (i > 1) {
            EXPECT_GT(locations[i], locations[i - 1]) << "try " << i;
        }
    }
}

// Live: the recording over TCP is, packet for packet, the recording of the
// same source over HTTP: numbered from 0, its times from 0, its header
// completed.
TEST(Mmst, ALiveRecordingIsTheHttpLiveRecording)
{
    const std::vector<std::string> live = {"--asf", test_data(SINE.name), "--live",
                                           "--max-packets", "40"};
    const std::string want = http_recording(live, "/live/feed.asf", "feed.asf");
    ASSERT_EQ(mqwire::check_recording(want), "");
    Server s = start_mmst_server(live);
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({mmst_url(s, "/live/feed.asf")}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string got = read_file(dir.path + "/feed.asf");
    EXPECT_EQ(mqwire::check_recording(got), "");
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got.substr(SINE.header) == want.substr(SINE.header)) << "packets differ";
    EXPECT_TRUE(got == want) << "completed headers differ";
}

// A server playlist: ReportEndOfStream with result 1 and a stream change
// start the next entry, which goes into a file of its own after its header
// was read again.
TEST(Mmst, AServerPlaylistGoesIntoOneFilePerEntry)
{
    Server s = start_mmst_server(
        {"--playlist", test_data(SINE.name) + "," + test_data(TESTSRC.name)});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({mmst_url(s, "/list.asf")}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "Stream change: a new entry follows.\n"), 1u) << r.out;
    const std::string first = read_file(dir.path + "/list.asf");
    const std::string second = read_file(dir.path + "/list-1.asf");
    EXPECT_EQ(mqwire::check_recording(first), "");
    EXPECT_EQ(mqwire::check_recording(second), "");
    EXPECT_EQ(first.size(), SINE.data_end());
    EXPECT_EQ(second.size(), TESTSRC.data_end());
    EXPECT_TRUE(second.substr(TESTSRC.header) ==
                read_file(test_data(TESTSRC.name)).substr(TESTSRC.header, TESTSRC.packets * 3200))
        << "the second entry's packets";
    std::vector<uint32_t> mids = mids_of(s);
    EXPECT_EQ(std::count(mids.begin(), mids.end(), 0x30015u), 3) << "ReadBlock: probe and two entries";
}

// The server's Pings are answered, during play as at any other time.
TEST(Mmst, EveryPingIsAnsweredWithAPong)
{
    Server s = start_mmst_server({"--asf", test_data(SINE.name), "--ping-every", "10"});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({mmst_url(s, "/sine64k.wma")}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<uint32_t> mids = mids_of(s);
    EXPECT_EQ(std::count(mids.begin(), mids.end(), 0x3001Bu), (long)(SINE.packets / 10)) << r.out;
    EXPECT_EQ(mqwire::check_recording(read_file(dir.path + "/sine64k.wma")), "");
}

// What a server says is untrusted: each fault ends the recording with its
// message and status 1, and no file is said to be stored.
TEST(Mmst, AHostileOrRefusingServerGetsStatusOne)
{
    struct {
        std::vector<std::string> options;
        const char *message;
    } cases[] = {
        {{"--password"}, "The server asks for a password; authentication is not supported over "
                         "MMS over TCP.\n"},
        {{"--hr", "2147942402"}, "Server error 0x80070002\n"},
        {{"--bad-signature"}, "The server sent a data packet where it owed a reply.\n"},
        {{"--header-longer"}, "The server's stream header is longer than it announced.\n"},
        {{"--length-beyond"}, "Connection reset\n"},
        {{"--packet-longer"}, "Data packet longer than the packet size (3264 > 3200 bytes); "
                              "the stream is broken.\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.options[0]);
        std::vector<std::string> args = {"--asf", test_data(SINE.name)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Server s = start_mmst_server(args);
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = run_clean({mmst_url(s, "/sine64k.wma")}, dir.path, 60);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_GE(count_of(r.out, c.message), 1u) << r.out;
        EXPECT_EQ(count_of(r.out, "Transfer complete.\n"), 0u) << r.out;
    }
}

// mms:// goes over HTTP first; when that gives no stream (nothing listens,
// or an HTTP error), the same reference goes over TCP on port 1755, said
// once. Through a proxy there is no TCP: mmst:// is refused and mms://
// stays on HTTP.
TEST(Mmst, MmsRollsOverFromHttpToTcpButNotThroughAProxy)
{
    // Port 1755 in a network namespace of the test's own: nothing else
    // can hold it there.
    OwnNetwork net;
    if (!net.error.empty())
        GTEST_SKIP() << "needs a network namespace of its own (root), for port 1755: "
                     << net.error;
    Server tcp = start_mmst_server({"--port", "1755", "--asf", test_data(SINE.name)});
    ASSERT_EQ(tcp.port, 1755);
    int closed_port = 0;
    int fd = bind_loopback(&closed_port);
    ASSERT_GE(fd, 0);
    close(fd); // nothing listens there now
    Server notfound = start_server({"--status", "HTTP/1.0 404 Not Found"});
    ASSERT_NE(notfound.port, 0);
    const std::string want = http_recording({"--asf", test_data(SINE.name)}, "/sine64k.wma",
                                            "sine64k.wma");
    for (int http_port : {closed_port, (int)notfound.port}) {
        SCOPED_TRACE(http_port);
        TempDir dir;
        mqtest::Run r = run_clean({"-p", std::to_string(http_port), "mms://127.0.0.1/sine64k.wma"},
                          dir.path, 60);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count_of(r.out, "No stream over HTTP; trying MMS over TCP on port 1755.\n"), 1u)
            << r.out;
        EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == want);
    }
    TempDir dir;
    mqtest::Run r = run_clean({"-P", "127.0.0.1:" + std::to_string(closed_port),
                       "mmst://127.0.0.1/sine64k.wma", "mms://127.0.0.1/sine64k.wma"},
                      dir.path, 60);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_of(r.out, "MMS over TCP does not go through an HTTP proxy (-P); the reference "
                              "is passed over.\n"),
              1u)
        << r.out;
    EXPECT_EQ(count_of(r.out, "trying MMS over TCP"), 0u) << r.out;
    // -T tcp sends an http:// reference over TCP as well.
    TempDir forced;
    mqtest::Run t = run_clean({"-T", "tcp", "http://127.0.0.1/sine64k.wma"}, forced.path, 60);
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_TRUE(read_file(forced.path + "/sine64k.wma") == want);
}

// The options of a recording act over TCP as over HTTP: -m ends a live
// recording at its time limit with the header completed, and -r keeps
// every byte received on the connection, the server's commands included.
TEST(Mmst, TimeLimitAndRawCaptureActOverTcp)
{
    Server s = start_mmst_server({"--asf", test_data(SINE.name), "--live-loop"});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({"-m", "1", "-r", mmst_url(s, "/live/feed.asf")}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "maxtime reached.\n"), 1u) << r.out;
    const std::string f = read_file(dir.path + "/feed.asf");
    EXPECT_EQ(mqwire::check_recording(f), "");
    // The last packet reached a minute of stream time, the one before not.
    ASSERT_GT(f.size(), SINE.header + 2 * mqsamples::PACKET);
    const size_t last = (f.size() - SINE.header) / mqsamples::PACKET - 1;
    EXPECT_GE(mqwire::send_time(f.substr(SINE.header + last * mqsamples::PACKET, mqsamples::PACKET)),
              60000u);
    EXPECT_LT(mqwire::send_time(f.substr(SINE.header + (last - 1) * mqsamples::PACKET,
                                         mqsamples::PACKET)),
              60000u);
    // The capture of the play connection: ConnectedEX first, then the
    // header and every packet as they came.
    const std::string raw = read_file(dir.path + "/feed_raw.asf");
    ASSERT_GE(raw.size(), f.size());
    EXPECT_EQ(le32(raw, 4), 0xB00BFACEu);
    EXPECT_EQ(le32(raw, 36), 0x00040001u);
}
