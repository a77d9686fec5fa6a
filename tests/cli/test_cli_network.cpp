// Recordings that survive the network: the idle and connect limits (-t),
// the reconnection of a stream transfer that a broken connection ended
// (-R), live into the same file and on demand by resuming, and a real
// partition in a network namespace that the test makes.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asf_check.h"
#include "full_listener.h"
#include "harness.h"
#include "samples.h"
#include "wire.h"

using namespace mqtest;
using mqsamples::completed_live_header;
using mqsamples::FILEPROPS;
using mqsamples::PACKET;
using mqsamples::PREROLL;
using mqsamples::SINE;
using mqsamples::TESTSRC;
using mqwire::CHUNK_HEAD;
using mqwire::check_recording;
using mqwire::FP_FLAGS;
using mqwire::FP_PACKETS;
using mqwire::send_time;

namespace {

const std::string &sample()
{
    static const std::string s = read_file(test_data(SINE.name));
    return s;
}

const std::vector<std::string> &source()
{
    static const std::vector<std::string> p = asf_packets_of(test_data(SINE.name));
    return p;
}

// What an on-demand recording of the first n packets of the sample leaves.
std::string ondemand_file(size_t n)
{
    return mqwire::ondemand_stored(sample().substr(0, SINE.header + n * PACKET), FILEPROPS,
                                      SINE.header_object, PACKET);
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The sample's server with more options.
std::vector<std::string> sine(const std::vector<std::string> &more = {})
{
    return plus({"--asf", test_data(SINE.name)}, more);
}

// How a server with these options answers a probe: the length of its reply
// head (the same in its stream replies) and the stream header it sends.
struct Probe {
    size_t head = 0;
    std::string header;
};

Probe probe_of(const std::vector<std::string> &server)
{
    Server s = start_server(server);
    Reply r = split_reply(fetch(s.port, "GET /x HTTP/1.0\r\n\r\n"));
    std::vector<Chunk> chunks = parse_chunks(r.body);
    EXPECT_EQ(chunks.size(), 1u) << r.head;
    return {r.head.size(), chunks.empty() ? std::string() : chunks[0].body};
}

// The length of a stream reply cut 1000 bytes into the chunk of packet n:
// n whole packets came.
std::string cut_at(const Probe &p, size_t n)
{
    return std::to_string(p.head + CHUNK_HEAD + SINE.header + n * (CHUNK_HEAD + PACKET) + 1000);
}

uint16_t duration_of(const std::string &packet)
{
    return mqwire::get_le16(packet, mqwire::send_time_offset(packet) + 4);
}

std::string slot(const std::string &file, size_t i) { return file.substr(SINE.header + i * PACKET, PACKET); }

size_t slots_of(const std::string &file)
{
    return file.size() > SINE.header ? (file.size() - SINE.header) / PACKET : 0;
}

// A live recording of n packets whose stream header came as live_header:
// sound, and its header as the server sent it but for the fields that the
// completion fills in from what the file holds.
void expect_completed_live(const std::string &file, const std::string &live_header, size_t n)
{
    ASSERT_EQ(check_recording(file), "");
    const size_t hl = live_header.size();
    ASSERT_EQ(file.size(), hl + n * PACKET);
    mqwire::live_durations d = mqwire::expected_live_durations(file);
    EXPECT_TRUE(file.substr(0, hl) == completed_live_header(live_header, file.size(), (uint32_t)n,
                                                            d.play * 10000ull, d.send * 10000ull))
        << "completed header differs";
    EXPECT_EQ(mqwire::live_time_problem(file), "");
}

// The slots from `from` on of a file with a header of hl bytes hold these
// packets, with offset added to their times.
void expect_packets(const std::string &file, size_t hl, size_t from,
                    const std::vector<std::string> &packets, size_t n, uint32_t offset = 0)
{
    for (size_t i = 0; i < n; i++) {
        std::string want = packets[i];
        ASSERT_TRUE(mqwire::shift_times(want, offset));
        EXPECT_TRUE(file.substr(hl + (from + i) * PACKET, PACKET) == want) << "slot " << from + i;
    }
}

// A wait for the network is spent in the kernel, not on the CPU: a run
// that waited waited_s seconds used a small part of them in CPU time. A
// loop that polls while it waits uses about all of them; a quarter leaves
// room for whatever else the run did, however slowly.
void expect_waited_idle(const std::string &what, const mqtest::Run &r, int waited_s)
{
    std::printf("[ measured ] %s: %.3f CPU seconds, %d s of them waiting\n", what.c_str(),
                r.cpu_seconds, waited_s);
    EXPECT_LT(r.cpu_seconds, 0.25 * waited_s) << what << ": the wait used the CPU";
}

} // namespace

// ---------------------------------------------------------------- limits

// A server that stops sending but keeps the connection open, in the
// probe, the stream, live: the transfer ends at the idle limit like a
// broken connection, within the limit and 2 s, and what came is stored.
TEST(Timeouts, ASilentServerIsGivenUpAtTheIdleLimit)
{
    const Probe od = probe_of(sine()), live = probe_of(sine({"--live-loop"}));
    struct Case {
        const char *name;
        std::vector<std::string> server;
        int limit;                       // -t; 60: the default, no option
        std::vector<std::string> lines;  // in this order
        int packets;                     // in the stored file; 0: it is empty, -1: none
        bool live;
    } cases[] = {
        {"silent in the stream", sine({"--silent-after", cut_at(od, 10)}), 2,
         {"receiving stream...\n", "No data from the server for 2 s, connection given up.\n",
          "Connection reset\n"},
         10, false},
        {"a probe never answered", sine({"--mute-from", "1"}), 2,
         {"waiting for reply...\n", "No data from the server for 2 s, connection given up.\n",
          "readfromstream() returned other than 1!\n"},
         -1, false},
        {"a stream request never answered", sine({"--mute-from", "2"}), 3,
         {"Opening file 'sine64k.wma' for output\n", "waiting for reply...\n",
          "No data from the server for 3 s, connection given up.\n"},
         0, false},
        {"a live broadcast gone silent", sine({"--live-loop", "--silent-after", cut_at(live, 10)}),
         2, {"No data from the server for 2 s, connection given up.\n", "Connection reset\n"}, 10,
         true},
        {"the default limit", sine({"--silent-after", cut_at(od, 10)}), 60,
         {"No data from the server for 60 s, connection given up.\n", "Connection reset\n"}, 10,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server s = start_server(c.server);
        ASSERT_NE(s.port, 0);
        TempDir dir;
        std::vector<std::string> args;
        if (c.limit != 60)
            args = {"-t", std::to_string(c.limit)};
        args.push_back(url(s, c.live ? "/live/feed.asf" : "/sine64k.wma"));
        mqtest::Run r = run_clean(args, dir.path, c.limit + 2);
        expect_waited_idle(c.name, r, c.limit);
        EXPECT_EQ(r.status, 1) << r.out;
        expect_lines_in_order(r.out, c.lines);
        std::string file = dir.path + (c.live ? "/feed.asf" : "/sine64k.wma");
        if (c.packets < 0)
            EXPECT_FALSE(file_exists(file));
        else if (c.packets == 0)
            EXPECT_EQ(file_size(file), 0);
        else if (!c.live)
            EXPECT_TRUE(read_file(file) == ondemand_file((size_t)c.packets)) << "stored file differs";
        else {
            expect_completed_live(read_file(file), live.header, (size_t)c.packets);
            expect_packets(read_file(file), SINE.header, 0, source(), (size_t)c.packets);
        }
    }
}

// With -t 0 the program waits on a silent server as long as it takes, and
// Ctrl-C still ends the wait.
TEST(Timeouts, WithoutAnIdleLimitOnlyCtrlCEndsTheWait)
{
    const Probe od = probe_of(sine());
    Server s = start_server(sine({"--silent-after", cut_at(od, 10)}));
    ASSERT_NE(s.port, 0);
    TempDir dir;
    Background b = start_background({"-t", "0", url(s, "/sine64k.wma")}, dir.path);
    ASSERT_TRUE(wait_for_output(b, "receiving stream...\n", 30));
    // Longer than the limits above: no limit gives up.
    EXPECT_FALSE(ended_within(b, 4000)) << output_so_far(b);
    kill(b.pid, SIGINT);
    mqtest::Run r = finish(b, 10);
    expect_waited_idle("-t 0, interrupted", r, 4);
    EXPECT_EQ(r.status, 1);
    expect_lines_in_order(r.out, {"\n***CTRL-C\n", "Transfer aborted!\n"});
    EXPECT_EQ(r.out.find("No data from the server"), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == ondemand_file(10));
}

// A connect that does not succeed (a listener whose queue is full drops
// the SYN) is given up at the limit, which -t shortens.
TEST(Timeouts, AConnectThatDoesNotSucceedIsGivenUp)
{
    FullListener full;
    ASSERT_NE(full.port, 0);
    TempDir dir;
    std::string ref = "http://127.0.0.1:" + std::to_string(full.port) + "/x.asf";
    mqtest::Run r = run_clean({"-t", "2", ref}, dir.path, 4);
    EXPECT_EQ(r.status, 1);
    expect_lines_in_order(r.out, {"connecting to: ", "No connection to the server within 2 s, given up.\n"});
}

// ------------------------------------------------------------ reconnect

// An on-demand download broken five times: each try resumes where the
// file ends, as a second run would, and the file is the unbroken one.
TEST(Reconnect, AnOnDemandDownloadBrokenFiveTimesIsTheUnbrokenFile)
{
    const Probe od = probe_of(sine());
    // 12 packets a connection: the sixth gets the last 8 whole.
    Server s = start_server(sine({"--close-after", cut_at(od, 12), "--cut-count", "5"}));
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({"-R", "5", url(s, "/sine64k.wma")}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "Received incomplete chunk... (Chunk is NOT saved)\n"), 5u);
    // Every try stored packets: the count and the wait start anew.
    EXPECT_EQ(count_of(r.out, "Connection lost, reconnecting in 1 s (try 1 of 5)...\n"), 5u) << r.out;
    EXPECT_EQ(count_of(r.out, "Appending to existing file!\n"), 5u);
    expect_lines_in_order(r.out, {"Connection lost", "Transfer complete.\n"});
    EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == sample()) << "differs from the unbroken file";

    // A probe and the stream for every try; the probe is the first one
    // byte for byte, and each stream request asks from where the file ends.
    std::vector<std::string> req = server_requests(s);
    ASSERT_EQ(req.size(), 12u);
    for (size_t k = 0; k < 6; k++) {
        EXPECT_EQ(req[2 * k], req[0]) << "probe of try " << k;
        std::string from = k == 0 ? "stream-offset=4294967295:4294967295"
                                  : "stream-offset=0:" + std::to_string(SINE.header + 12 * k * PACKET) + ",";
        EXPECT_NE(req[2 * k + 1].find(from), std::string::npos) << req[2 * k + 1];
    }
}

// A resumed try whose connection breaks inside the stream header chunk is
// a broken connection like any other: the cut header is neither inspected
// nor compared with the file, which is the same stream, and the next try
// resumes it.
TEST(Reconnect, AResumedTryCutInsideTheHeaderChunkIsRetried)
{
    const Probe od = probe_of(sine());
    Server s = start_server(
        sine({"--close-after", std::to_string(od.head + CHUNK_HEAD + 100), "--close-after-once"}));
    ASSERT_NE(s.port, 0);
    TempDir dir;
    write_file(dir.path + "/sine64k.wma", ondemand_file(12));
    mqtest::Run r = run_clean({"-R", "3", url(s, "/sine64k.wma")}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "holds another stream"), 0u) << r.out;
    expect_lines_in_order(r.out, {"Connection reset\n",
                                  "Connection lost, reconnecting in 1 s (try 1 of 3)...\n",
                                  "Appending to existing file!\n", "Transfer complete.\n"});
    EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == sample()) << "differs from the unbroken file";
}

// A live broadcast broken three times, by a server that gives every
// connection a File ID of its own: one file, its header completed as for
// an unbroken recording, its packets the server's in order, each part's
// times after the last packet of the part before and its Duration, and
// the time limit counted over all of them.
TEST(Reconnect, ALiveBroadcastBrokenThreeTimesIsOneRecording)
{
    const std::vector<std::string> server = sine({"--live-loop", "--new-file-id"});
    const Probe live = probe_of(server);
    const size_t part = 40;  // packets a broken connection brings
    Server s = start_server(plus(server, {"--close-after", cut_at(live, part), "--cut-count", "3"}));
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({"-R", "5", "-m", "1", url(s, "/live/feed.asf")}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "Connection lost, reconnecting in 1 s (try 1 of 5)...\n"), 3u) << r.out;
    expect_lines_in_order(r.out, {"Connection lost", "Connection lost", "Connection lost",
                                  "maxtime reached.\n"});
    EXPECT_EQ(r.out.find("new file"), std::string::npos) << r.out;
    DirState files = dir_state(dir.path);
    ASSERT_EQ(files.files.size(), 1u);
    ASSERT_EQ(files.files.begin()->first, "feed.asf");

    std::string f = read_file(dir.path + "/feed.asf");
    ASSERT_EQ(check_recording(f), "");
    size_t n = slots_of(f);
    ASSERT_GT(n, 3 * part);
    ASSERT_LE(n - 3 * part, source().size());
    // Each part's times follow the last packet of the part before and its
    // Duration, and 1 ms more: the sample's last payload of that packet is
    // presented that Duration after its Send Time, as the next part's first
    // is, and a stream's presentation times rise.
    const uint32_t step = send_time(source()[part - 1]) + duration_of(source()[part - 1]) + 1;
    for (size_t k = 0; k < 4; k++)
        expect_packets(f, SINE.header, k * part, source(), k < 3 ? part : n - 3 * part,
                       (uint32_t)k * step);
    for (size_t i = 1; i < n; i++)
        EXPECT_GE(send_time(slot(f, i)), send_time(slot(f, i - 1))) << "slot " << i;
    uint32_t last = send_time(slot(f, n - 1));
    EXPECT_GE(last, 60000u);
    EXPECT_LT(send_time(slot(f, n - 2)), 60000u);

    // The header of the first stream connection (the second connection).
    std::string h = live.header;
    for (size_t at : {FILEPROPS + mqwire::FP_FILE_ID, SINE.header_object + mqwire::DO_FILE_ID})
        mqwire::put_le32(h, at + 12, 2);
    std::string got = f.substr(0, SINE.header);
    mqwire::live_durations held = mqwire::expected_live_durations(f);
    EXPECT_TRUE(got == completed_live_header(h, f.size(), (uint32_t)n, held.play * 10000ull,
                                             held.send * 10000ull))
        << "completed header differs";
    EXPECT_EQ(mqwire::live_time_problem(f), "");
    EXPECT_EQ(le64(got, FILEPROPS + FP_PACKETS), n);
    EXPECT_EQ(le32(got, FILEPROPS + FP_FLAGS), 2u);
    if (!have_ffprobe())
        GTEST_SKIP() << "ffprobe not installed (apt-get install ffmpeg): the recording was not "
                        "probed";
    std::string info = ffprobe(dir.path + "/feed.asf");
    double d = std::atof(ffprobe_value(info, "duration").c_str());
    // A minute of stream time, as from an unbroken one: up to the last
    // packet and the presentation times it carries beyond its send time.
    EXPECT_NEAR(d, last / 1000.0 + 0.4, 0.1) << info;
    EXPECT_NEAR(d, 60.4, 0.5) << info;
}

// A server that breaks the stream and then refuses every connection: -R 2
// makes two tries, 1 and 2 s apart, says each, and gives up with status
// 1; the file is completed, and on demand a later run resumes it.
TEST(Reconnect, GivesUpAfterTheFailedTriesInARow)
{
    struct Case {
        const char *name;
        std::vector<std::string> server;
        const char *path;
        bool live;
    } cases[] = {
        {"on demand", sine(), "/sine64k.wma", false},
        {"live", sine({"--live-loop"}), "/live/feed.asf", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Probe p = probe_of(c.server);
        Server s = start_server(plus(c.server, {"--close-after", cut_at(p, 10), "--refuse-from", "3"}));
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = run_clean({"-R", "2", url(s, c.path)}, dir.path, 30);
        EXPECT_EQ(r.status, 1) << r.out;
        expect_lines_in_order(r.out, {"Connection reset\n",
                                      "Connection lost, reconnecting in 1 s (try 1 of 2)...\n",
                                      "connect() failed: ",
                                      "Connection lost, reconnecting in 2 s (try 2 of 2)...\n",
                                      "connect() failed: ", "Gave up reconnecting after 2 tries.\n"});
        EXPECT_EQ(count_of(r.out, "Connection lost"), 2u) << r.out;
        // The system's words go after the number.
        EXPECT_EQ(count_of(r.out, "connect() failed: " + std::to_string(ECONNREFUSED) + " (" +
                                      strerror(ECONNREFUSED) + ")\n"),
                  2u)
            << r.out;
        EXPECT_EQ(server_requests(s).size(), 2u);
        std::string file = dir.path + (c.live ? "/feed.asf" : "/sine64k.wma");
        if (c.live) {
            expect_completed_live(read_file(file), p.header, 10);
            expect_packets(read_file(file), SINE.header, 0, source(), 10);
            continue;
        }
        EXPECT_TRUE(read_file(file) == ondemand_file(10)) << "stored file differs";
        Server whole = start_server(sine());
        r = run_clean({url(whole, c.path)}, dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(file) == sample()) << "resumed file differs";
    }
}

// Ctrl-C or SIGTERM while waiting for the next try ends the recording at
// once: no further try, status 1, the file as the last try completed it.
TEST(Reconnect, ASignalWhileWaitingEndsTheRecording)
{
    const std::vector<std::string> server = sine({"--live-loop"});
    const Probe p = probe_of(server);
    Server s = start_server(plus(server, {"--close-after", cut_at(p, 10), "--refuse-from", "3"}));
    ASSERT_NE(s.port, 0);
    TempDir dir;
    Background b = start_background({"-R", "5", url(s, "/live/feed.asf")}, dir.path);
    ASSERT_TRUE(wait_for_output(b, "reconnecting in 2 s (try 2 of 5)...\n", 30)) << output_so_far(b);
    kill(b.pid, SIGTERM);
    mqtest::Run r = finish(b, 10);
    EXPECT_EQ(r.status, 1);
    size_t notice = r.out.find("\n***SIGTERM\n");
    ASSERT_NE(notice, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("connecting to", notice), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, "Connection lost"), 2u) << r.out;
    expect_completed_live(read_file(dir.path + "/feed.asf"), p.header, 10);
    expect_packets(read_file(dir.path + "/feed.asf"), SINE.header, 0, source(), 10);
}

// A live server whose header after a reconnection has the stored layout
// (another File ID, creation date and counts) goes on in the same file;
// one whose codec setup or header length differs starts a new file, as a
// live broadcast never replaces an earlier recording.
TEST(Reconnect, ALiveHeaderOfAnotherLayoutStartsANewFile)
{
    auto live_stream = [](const mqsamples::Sample &sample, size_t n) {
        Server src = start_server({"--asf", test_data(sample.name), "--live", "--max-packets",
                                   std::to_string(n)});
        return parse_chunks(split_reply(fetch(src.port, "GET /x HTTP/1.0\r\nPragma: xPlayStrm=1\r\n\r\n")).body);
    };
    std::vector<Chunk> a = live_stream(SINE, 10), other = live_stream(TESTSRC, 5);
    ASSERT_EQ(a.size(), 12u);
    ASSERT_EQ(other.size(), 7u);
    const std::string header = a[0].body;
    std::string renamed = header;
    renamed[FILEPROPS + mqwire::FP_FILE_ID] ^= 0x5A;
    mqwire::put_le64(renamed, FILEPROPS + mqwire::FP_CREATION, 0x01D0000012345678ull);
    mqwire::put_le64(renamed, FILEPROPS + FP_PACKETS, 77);
    std::string codec = header;
    size_t sp = codec.find(mqwire::STREAM_PROPERTIES_ID);
    ASSERT_NE(sp, std::string::npos);
    codec[sp + mqwire::get_le64(codec, sp + 16) - 1] ^= 0x01;  // its last byte

    auto reply = [](const std::string &body) {
        return http_reply("HTTP/1.0 200 OK",
                          {"Content-Type: application/octet-stream", "Pragma: features=\"broadcast\""},
                          body);
    };
    const std::vector<std::string> testsrc = asf_packets_of(test_data(TESTSRC.name));
    // A try that breaks before its stream header came: the probe, and a
    // stream reply cut inside its reply header.
    const std::vector<std::string> no_header = {
        reply(chunk('H', 0, 0x0C00, header)),
        "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nPra"};
    struct Case {
        const char *name;
        std::string second;                      // the header after the reconnection
        std::vector<Chunk> chunks;               // its stream: header, packets, end
        const std::vector<std::string> *packets; // what they are in their sample
        bool new_file;
        std::vector<std::string> between;        // replies of tries before it
    } cases[] = {
        {"another File ID, date and count", renamed, a, &source(), false, {}},
        {"a try broken before its header in between", renamed, a, &source(), false, no_header},
        {"another codec setup", codec, a, &source(), true, {}},
        {"another header length", other[0].body, other, &testsrc, true, no_header},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string broken = chunk('H', 0, 0x0C00, header);
        for (size_t i = 1; i <= 10; i++)
            broken += chunk('D', a[i].seq, 0, a[i].body);
        std::string rest = chunk('H', 0, 0x0C00, c.second);
        for (size_t i = 1; i <= 5; i++)
            rest += chunk('D', c.chunks[i].seq, 0, c.chunks[i].body);
        rest += mqwire::end_chunk(c.chunks[5].seq + 1);
        std::vector<std::string> replies = {reply(chunk('H', 0, 0x0C00, header)), reply(broken)};
        replies.insert(replies.end(), c.between.begin(), c.between.end());
        replies.push_back(reply(chunk('H', 0, 0x0C00, c.second)));
        replies.push_back(reply(rest));
        Server s = start_scripted(replies);
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = run_clean({"-R", "3", url(s, "/live/feed.asf")}, dir.path, 30);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count_of(r.out, "The stream header changed; the recording goes on in a new file.\n"),
                  c.new_file ? 1u : 0u)
            << r.out;
        std::string first = read_file(dir.path + "/feed.asf");
        std::string second = read_file(dir.path + "/feed-1.asf");
        expect_packets(first, SINE.header, 0, source(), 10);
        if (!c.new_file) {
            expect_completed_live(first, header, 15);
            // After the last packet and its Duration, and 1 ms more, so that
            // the presentation times rise (as in
            // Reconnect.ALiveBroadcastBrokenThreeTimesIsOneRecording).
            uint32_t offset = send_time(source()[9]) + duration_of(source()[9]) + 1;
            expect_packets(first, SINE.header, 10, source(), 5, offset);
            EXPECT_FALSE(file_exists(dir.path + "/feed-1.asf"));
            continue;
        }
        // A recording of its own, whose times start at zero.
        expect_completed_live(first, header, 10);
        expect_completed_live(second, c.second, 5);
        expect_packets(second, c.second.size(), 0, *c.packets, 5);
    }
}

// The time limit (-m) counts the whole recording, the files that a
// reconnection with a header of another layout closed included: each of
// them counts with its last packet's time and Duration. Three connections
// of the sample's 68 packets (25 s each), the second with another codec
// setup, the third with the first one's again: three files, the third of
// them ended by the minute.
TEST(Reconnect, TheTimeLimitCountsTheFilesBeforeAHeaderOfAnotherLayout)
{
    Server src = start_server({"--asf", test_data(SINE.name), "--live", "--max-packets",
                               std::to_string(SINE.packets)});
    std::vector<Chunk> a =
        parse_chunks(split_reply(fetch(src.port, "GET /x HTTP/1.0\r\nPragma: xPlayStrm=1\r\n\r\n")).body);
    ASSERT_EQ(a.size(), SINE.packets + 2);
    const std::string header = a[0].body;
    std::string codec = header;
    size_t sp = codec.find(mqwire::STREAM_PROPERTIES_ID);
    ASSERT_NE(sp, std::string::npos);
    codec[sp + mqwire::get_le64(codec, sp + 16) - 1] ^= 0x01;  // its last byte

    auto reply = [](const std::string &body) {
        return http_reply("HTTP/1.0 200 OK",
                          {"Content-Type: application/octet-stream", "Pragma: features=\"broadcast\""},
                          body);
    };
    // Every packet, the connection then closed without an end chunk (the
    // last connection ends with one).
    auto stream = [&](const std::string &h, bool end) {
        std::string s = chunk('H', 0, 0x0C00, h);
        for (size_t i = 1; i <= SINE.packets; i++)
            s += chunk('D', a[i].seq, 0, a[i].body);
        return reply(end ? s + mqwire::end_chunk(a[SINE.packets].seq + 1) : s);
    };
    const std::string headers[3] = {header, codec, header};
    std::vector<std::string> replies;
    for (int k = 0; k < 3; k++) {
        replies.push_back(reply(chunk('H', 0, 0x0C00, headers[k])));
        replies.push_back(stream(headers[k], k == 2));
    }

    // A whole file spans the last packet's time and its Duration; the third
    // file's packets count from two of those, and the first that reaches
    // the minute is its last.
    const std::vector<std::string> &p = source();
    const uint32_t span = send_time(p.back()) + duration_of(p.back());
    size_t third = 0;
    while (third < p.size() && 2 * span + send_time(p[third]) < 60000)
        third++;
    third++;
    ASSERT_LT(third, p.size()) << "the third connection must bring more than the minute";

    Server s = start_scripted(replies);
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({"-R", "3", "-m", "1", url(s, "/live/feed.asf")}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "The stream header changed; the recording goes on in a new file.\n"), 2u)
        << r.out;
    expect_lines_in_order(r.out, {"Opening file 'feed-2.asf' for output\n", "maxtime reached.\n"});
    EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"feed-1.asf", "feed-2.asf", "feed.asf"}));
    const char *names[3] = {"feed.asf", "feed-1.asf", "feed-2.asf"};
    const size_t counts[3] = {SINE.packets, SINE.packets, third};
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(names[k]);
        std::string f = read_file(dir.path + "/" + names[k]);
        ASSERT_EQ(slots_of(f), counts[k]);
        expect_completed_live(f, headers[k], counts[k]);
        expect_packets(f, SINE.header, 0, p, counts[k]);
    }
}

// ------------------------------------------------------------ partition

namespace {

bool have_tool(const char *name)
{
    mqtest::Run r = run_program({"sh", "-c", std::string("command -v ") + name}, "", 10);
    return r.status == 0;
}

mqtest::Run nft(const std::string &command)
{
    return run_program({"nft", command}, "", 10);
}

} // namespace

// A real partition, not a closed socket: in a network namespace that the
// test makes, nftables drops every packet the server sends in the middle
// of a live stream, so that no FIN or reset arrives. The idle limit ends
// the stalled transfer, the tries into the partition fail at the connect
// limit, and once the rule is lifted a try goes through and the recording
// reaches its time limit in the same file.
TEST(Partition, TheIdleLimitEndsAStalledTransferAndReconnectingRecovers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a network namespace and nftables rules";
    if (!have_tool("ip") || !have_tool("nft"))
        GTEST_SKIP() << "needs ip and nft (apt-get install iproute2 nftables)";
    OwnNetwork net;
    if (!net.error.empty())
        GTEST_SKIP() << "no network namespace can be made here: " << net.error;

    // A minute of stream time in 10 s.
    Server s = start_server(sine({"--live-loop", "--speed", "6"}));
    ASSERT_NE(s.port, 0);
    TempDir dir;
    Background b = start_background({"-t", "2", "-R", "10", "-m", "1", url(s, "/live/feed.asf")},
                                    dir.path);
    ASSERT_TRUE(wait_for_output(b, "seq $00000010", 30)) << output_so_far(b);
    const std::string rule = "add rule inet mqtest out tcp sport " + std::to_string(s.port) + " drop";
    ASSERT_EQ(nft("add table inet mqtest").status, 0);
    ASSERT_EQ(nft("add chain inet mqtest out { type filter hook output priority 0 ; }").status, 0);
    ASSERT_EQ(nft(rule).status, 0);
    bool stalled = wait_for_output(b, "No data from the server for 2 s, connection given up.\n", 30);
    // One try into the partition, which cannot connect.
    bool tried = wait_for_output(b, "(try 2 of 10)...\n", 30);
    EXPECT_EQ(nft("delete table inet mqtest").status, 0);
    mqtest::Run r = finish(b, 120);
    ASSERT_TRUE(stalled) << r.out;
    ASSERT_TRUE(tried) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    expect_lines_in_order(r.out, {"No data from the server for 2 s, connection given up.\n",
                                  "Connection lost, reconnecting in 1 s (try 1 of 10)...\n",
                                  "No connection to the server within 2 s, given up.\n",
                                  "Not saving header since this is a RESUME.\n",
                                  "maxtime reached.\n"});
    EXPECT_EQ(dir_state(dir.path).files.size(), 1u);
    std::string f = read_file(dir.path + "/feed.asf");
    ASSERT_EQ(check_recording(f), "");
    size_t n = slots_of(f);
    ASSERT_GT(n, 11u);
    for (size_t i = 1; i < n; i++)
        EXPECT_GE(send_time(slot(f, i)), send_time(slot(f, i - 1))) << "slot " << i;
    EXPECT_GE(send_time(slot(f, n - 1)), 60000u);
    EXPECT_EQ(le64(f, FILEPROPS + FP_PACKETS), n);
}
