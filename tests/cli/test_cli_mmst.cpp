// The program over MMS over TCP, against the loopback test server: the
// recordings, on demand, resumed, live and of a server playlist, compared
// with the packets of the file served; the rollover of mms:// from HTTP to
// TCP, and what a hostile server gets.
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

using mqsamples::FILEPROPS;
using mqsamples::PACKET;

// An ASF file served, and what it is: the size of its Header Object and
// its packet count (3200-byte packets).
struct Served {
    std::string path, bytes;
    size_t header_object = 0, packets = 0;
    size_t header() const { return header_object + mqwire::DATA_HEADER_SIZE; }
};

Served sample(const mqsamples::Sample &s)
{
    return {test_data(s.name), read_file(test_data(s.name)), s.header_object, s.packets};
}

// sine64k.wma with a Content Description Object of a 2000-character title
// in its header: a stream header of 4474 bytes, longer than a packet, so
// that it comes in two Data packets and the packets start past 3200.
Served long_header_sine(const TempDir &dir)
{
    const std::string title = mqwire::content_description_object(
        {mqwire::utf16le(std::u16string(2000, u'x'))});
    Served s = sample(SINE);
    s.path = dir.path + "/long-header.wma";
    s.bytes = mqwire::with_header_object(s.bytes, title);
    s.header_object += title.size();
    write_file(s.path, s.bytes);
    return s;
}

// What an on-demand recording of the file stores: its stream header and its
// packets, the header made to agree with what the file holds (an index
// after the packets is not part of the stream).
std::string ondemand_file(const Served &s)
{
    return mqwire::completed_ondemand(s.bytes.substr(0, s.header() + s.packets * PACKET),
                                      FILEPROPS, s.header_object, PACKET);
}

std::vector<uint32_t> mids_of(const Server &s)
{
    std::vector<uint32_t> mids;
    for (const MmstCommand &c : server_commands(s))
        mids.push_back(c.mid);
    return mids;
}

} // namespace

// On demand: the probe and the play are one connection (the header read
// on it is looked at before StreamSwitch and StartPlaying), and the file
// is the stream header and the packets of the file served, byte for byte.
TEST(Mmst, AnOnDemandFileIsTheFileServed)
{
    const std::string want = ondemand_file(sample(TESTSRC));
    ASSERT_EQ(want.size(), TESTSRC.data_end());
    Server s = start_mmst_server({"--asf", test_data(TESTSRC.name), "--max-connections", "1"});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({mmst_url(s, "/testsrc320.wmv")}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    // The program may end before the server has read its last command: the
    // log is whole once the server, done with its one connection, has exited.
    EXPECT_EQ(wait_server(s, 20000), 0);
    expect_lines_in_order(r.out, {"MMS over TCP: opening '/testsrc320.wmv'\n",
                                  "receiving stream...\n", "Transfer complete.\n"});
    EXPECT_EQ(count_of(r.out, "packet $"), (size_t)TESTSRC.packets);
    EXPECT_TRUE(read_file(dir.path + "/testsrc320.wmv") == want) << "differs from the file served";
    // Connect, ConnectFunnel, OpenFile, ReadBlock, StreamSwitch,
    // StartPlaying, CloseFile.
    EXPECT_EQ(mids_of(s), (std::vector<uint32_t>{0x30001, 0x30002, 0x30005, 0x30015, 0x30033,
                                                 0x30007, 0x3000D}));
    EXPECT_EQ(count_of(r.out, "connecting to: "), 1u) << r.out;
}

// Broken again and again in the media packets: -R resumes each time, on
// one connection a try, from
// the packet where the file's whole packets end, which StartPlaying names
// (the bytes of the file less its stream header, in packets: with a
// header longer than a packet the count is off if the header is not taken
// away), and the file is the unbroken one.
TEST(Mmst, ADownloadBrokenAgainAndAgainIsTheUnbrokenFile)
{
    TempDir served;
    const struct {
        const char *what;
        Served file;
        const char *close_after;
        int cuts;
    } cases[] = {
        {"testsrc320.wmv, broken five times", sample(TESTSRC), "150000", 5},
        {"a stream header longer than a packet, broken three times", long_header_sine(served),
         "60000", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Server s = start_mmst_server({"--asf", c.file.path, "--close-after", c.close_after,
                                      "--cut-count", std::to_string(c.cuts)});
        ASSERT_NE(s.port, 0);
        TempDir dir;
        const std::string tries = std::to_string(c.cuts);
        mqtest::Run r = run_clean({"-R", tries, "-o", "rec.asf", mmst_url(s, "/x.asf")}, dir.path, 60);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count_of(r.out, "Connection lost, reconnecting in 1 s (try 1 of " + tries + ")...\n"),
                  (size_t)c.cuts)
            << r.out;
        EXPECT_EQ(count_of(r.out, "Appending to existing file!\n"), (size_t)c.cuts);
        EXPECT_TRUE(read_file(dir.path + "/rec.asf") == ondemand_file(c.file))
            << "differs from the file served";
        // The first StartPlaying starts at the beginning (locationId all
        // ones, at 60 of the command); every resumed one names the packet
        // where the file's whole packets ended, further on each time.
        std::vector<uint32_t> locations;
        for (const MmstCommand &m : server_commands(s))
            if (m.mid == 0x30007 && m.raw.size() >= 64)
                locations.push_back(le32(m.raw, 60));
        ASSERT_EQ(locations.size(), (size_t)c.cuts + 1);
        // One connection a try: its probe's header goes on in its play.
        std::vector<uint32_t> mids = mids_of(s);
        EXPECT_EQ(std::count(mids.begin(), mids.end(), 0x30001u), c.cuts + 1) << "Connect";
        EXPECT_EQ(locations[0], 0xFFFFFFFFu);
        for (size_t i = 1; i < locations.size(); i++) {
            EXPECT_NE(locations[i], 0xFFFFFFFFu) << "try " << i;
            if (i > 1) {
                EXPECT_GT(locations[i], locations[i - 1]) << "try " << i;
            }
        }
    }
}

// Live: the recording holds the packets sent, numbered from 0, their times
// from 0 (the server's time base taken away), its header the one sent,
// completed. A file whose ReportOpenFile announces no packets is a
// broadcast too, whatever its attributes say: a second recording takes a
// name of its own and leaves the first as it was.
TEST(Mmst, ALiveRecordingHoldsThePacketsSentFromTimeZero)
{
    const std::string header = sample(SINE).bytes.substr(0, SINE.header);
    const std::vector<std::string> packets = asf_packets_of(test_data(SINE.name));
    for (const char *announced : {"--live", "--no-broadcast-attribute"}) {
        SCOPED_TRACE(announced);
        std::vector<std::string> args = {"--asf", test_data(SINE.name), "--live", "--max-packets",
                                         "40"};
        if (std::string(announced) != "--live")
            args.push_back(announced);
        Server s = start_mmst_server(args);
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = run_clean({mmst_url(s, "/live/feed.asf")}, dir.path, 60);
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string got = read_file(dir.path + "/feed.asf");
        ASSERT_EQ(mqwire::check_recording(got), "");
        ASSERT_EQ(got.size(), SINE.header + 40 * PACKET);
        for (size_t i = 0; i < 40; i++)
            EXPECT_TRUE(got.substr(SINE.header + i * PACKET, PACKET) == packets[i]) << "packet " << i;
        mqwire::live_durations d = mqwire::expected_live_durations(got);
        EXPECT_TRUE(got.substr(0, SINE.header) ==
                    mqsamples::completed_live_header(header, got.size(), 40, d.play * 10000ull,
                                                     d.send * 10000ull))
            << "completed header differs";
        EXPECT_EQ(mqwire::live_time_problem(got), "");

        mqtest::Run again = run_clean({mmst_url(s, "/live/feed.asf")}, dir.path, 60);
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_EQ(count_of(again.out, "Opening file 'feed-1.asf' for output\n"), 1u) << again.out;
        EXPECT_TRUE(read_file(dir.path + "/feed.asf") == got) << "the first recording changed";
        EXPECT_EQ(file_size(dir.path + "/feed-1.asf"), (long long)got.size());
    }
}

// A server playlist: ReportEndOfStream with result 1 and a stream change
// start the next entry, which goes into a file of its own after its header
// was read again; so it does when the next entry's header is of the same
// shape, the same file again, and when the stream change comes alone.
TEST(Mmst, AServerPlaylistGoesIntoOneFilePerEntry)
{
    const struct {
        const char *what;
        Served first, second;
        std::vector<std::string> options;
    } cases[] = {
        {"two files", sample(SINE), sample(TESTSRC), {}},
        {"the same file twice", sample(SINE), sample(SINE), {}},
        {"the same file twice, the stream change alone", sample(SINE), sample(SINE),
         {"--change-alone"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--playlist", c.first.path + "," + c.second.path};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Server s = start_mmst_server(args);
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = run_clean({mmst_url(s, "/list.asf")}, dir.path, 60);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count_of(r.out, "Stream change: a new entry follows.\n"), 1u) << r.out;
        EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"list-1.asf", "list.asf"}));
        EXPECT_TRUE(read_file(dir.path + "/list.asf") == ondemand_file(c.first)) << "the first entry";
        EXPECT_TRUE(read_file(dir.path + "/list-1.asf") == ondemand_file(c.second))
            << "the second entry";
        std::vector<uint32_t> mids = mids_of(s);
        EXPECT_EQ(std::count(mids.begin(), mids.end(), 0x30015u), 2)
            << "ReadBlock: the probe's, on the play's connection, and the second entry's";
        EXPECT_EQ(std::count(mids.begin(), mids.end(), 0x30001u), 1) << "one connection";
    }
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
        // Each fragment within the announced size, their sum past it.
        {{"--header-longer", "--header-parts", "3"},
         "The server's stream header is longer than it announced.\n"},
        {{"--end-hr", "0x80004005"}, "Server error 0x80004005\n"},
        {{"--short-frame-at", "3"}, "The server sent a message that cannot be framed.\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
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
    const std::string want = read_file(test_data(SINE.name));
    ASSERT_EQ(want.size(), SINE.data_end());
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
