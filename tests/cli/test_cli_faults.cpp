// Broken connections: a download cut anywhere in its reply must resume to
// the very file an unbroken download gives, a probe cut short must leave no
// file that a later run cannot use, and a live recording cut in mid-stream
// must be a complete, readable file of what came before the break.

#include "asf_check.h"
#include "harness.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace mqtest;

namespace {

// sine64k.wma (samples.h). Its File Properties Object is whole once
// FILEPROPS_END header bytes are in.
using mqsamples::FILEPROPS;
using mqsamples::PACKET;
using mqsamples::SINE;
using mqwire::CHUNK_HEAD;
using mqwire::DO_PACKETS, mqwire::DO_SIZE;
using mqwire::FP_FILE_SIZE, mqwire::FP_FLAGS, mqwire::FP_PACKETS, mqwire::FP_PLAY,
    mqwire::FP_PREROLL, mqwire::FP_SEND;
using mqwire::send_time;
const size_t FILEPROPS_END = FILEPROPS + mqwire::FP_SIZE;

std::string sine() { return test_data(SINE.name); }

std::string url(int port, const std::string &path = "/sine64k.wma")
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Where the bytes of one reply lie: the reply header's length and the
// offset of every chunk, counted from the status line.
struct layout {
    size_t head = 0;
    std::vector<size_t> starts;
    std::vector<char> types;
    std::vector<Chunk> chunks;
};

layout layout_of(const std::string &raw)
{
    layout l;
    Reply r = split_reply(raw);
    l.head = r.head.size();
    bool complete = false;
    size_t pos = l.head;
    l.chunks = parse_chunks(r.body, &complete);
    for (const Chunk &c : l.chunks) {
        l.starts.push_back(pos);
        l.types.push_back(c.type);
        pos += 4 + c.length;
    }
    EXPECT_TRUE(complete);
    return l;
}

std::string fetch_reply(const std::vector<std::string> &server_args, bool stream)
{
    Server s = start_server(server_args);
    std::string rq = std::string("GET /sine64k.wma HTTP/1.0\r\n") +
                     (stream ? "Pragma: xPlayStrm=1\r\n" : "") + "\r\n";
    return s.port ? fetch(s.port, rq) : std::string();
}

// The file of an unbroken download: the sample itself, whose header
// already describes its packets and which has no index. An unbroken
// download is checked to store exactly that, once.
const std::string &reference_file()
{
    static std::string ref;
    if (ref.empty()) {
        ref = read_file(sine());
        EXPECT_EQ(ref.size(), SINE.data_end());
        Server s = start_server({"--asf", sine()});
        TempDir d;
        mqtest::Run r = run_marrowquill({url(s.port)}, d.path);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(d.path + "/sine64k.wma") == ref)
            << "an unbroken download differs from " << SINE.name;
    }
    return ref;
}

// Runs until the download completes (4 runs at most); the first run is the
// broken one. Checks every run and the final file.
void resume_until_complete(int port, const std::string &dir)
{
    mqtest::Run first = run_marrowquill({url(port)}, dir);
    EXPECT_FALSE(first.signaled) << "signal " << first.signal << "\n" << first.out << first.err;
    EXPECT_EQ(first.status, 1) << first.out;
    EXPECT_EQ(first.out.find("Transfer complete.\n"), std::string::npos) << first.out;
    mqtest::Run r;
    for (int run = 2; run <= 4 && r.status != 0; run++) {
        r = run_marrowquill({url(port)}, dir);
        EXPECT_FALSE(r.signaled) << "run " << run << ": signal " << r.signal << "\n" << r.out;
    }
    EXPECT_EQ(r.status, 0) << "no complete download after 4 runs; last run printed:\n" << r.out;
    std::string got = read_file(dir + "/sine64k.wma");
    EXPECT_TRUE(got == reference_file())
        << "resumed file differs from an unbroken download (" << got.size() << " bytes, "
        << reference_file().size() << " expected)";
}

struct break_point {
    size_t offset;
    const char *where;
};

TEST(FaultsOnDemand, EveryBreakPointResumesToTheSameFile)
{
    layout l = layout_of(fetch_reply({"--asf", sine()}, true));
    ASSERT_EQ(l.types.size(), SINE.packets + 2);
    ASSERT_EQ(l.types.front(), 'H');
    ASSERT_EQ(l.types.back(), 'E');
    const size_t H = l.head, end = l.starts.back();

    std::mt19937 rng(20240611u);
    auto pick = [&](size_t lo, size_t hi) {
        return std::uniform_int_distribution<size_t>(lo, hi)(rng);
    };
    auto data_chunk = [&]() { return l.starts[pick(1, SINE.packets)]; };
    std::vector<break_point> points = {
        {0, "before the status line"},
        {H - 1, "last byte of the reply header"},
        {H, "right after the reply header"},
        {l.starts[1], "right after the header chunk"},
        {end, "at the end chunk"},
        {end + 1, "inside the end chunk's type"},
    };
    for (int i = 0; i < 3; i++)
        points.push_back({pick(1, H - 2), "inside the reply header"});
    for (int i = 0; i < 3; i++)
        points.push_back({H + pick(1, CHUNK_HEAD - 1), "inside the header chunk's chunk header"});
    for (int i = 0; i < 2; i++)
        points.push_back({H + CHUNK_HEAD + pick(0, FILEPROPS_END - 1),
                          "inside the header chunk, File Properties not whole"});
    // A cut header can still be inspected, but it is not stored, and then
    // nothing may be written into the file: the next run must start afresh.
    for (int i = 0; i < 3; i++)
        points.push_back({H + CHUNK_HEAD + pick(FILEPROPS_END, SINE.header - 1),
                          "inside the header chunk, File Properties whole"});
    for (int i = 0; i < 6; i++)
        points.push_back({data_chunk() + pick(1, CHUNK_HEAD - 1), "inside a data chunk header"});
    for (int i = 0; i < 16; i++)
        points.push_back({data_chunk() + CHUNK_HEAD + pick(0, PACKET - 1), "inside a packet"});
    for (int i = 0; i < 6; i++)
        points.push_back({data_chunk(), "at a chunk boundary"});

    std::set<size_t> seen;
    for (const break_point &p : points) {
        if (!seen.insert(p.offset).second)
            continue;
        SCOPED_TRACE("break after " + std::to_string(p.offset) + " bytes of the reply (" +
                     p.where + ")");
        Server s = start_server({"--asf", sine(), "--close-after", std::to_string(p.offset),
                                 "--close-after-once"});
        ASSERT_NE(s.port, 0);
        TempDir d;
        resume_until_complete(s.port, d.path);
    }
    std::cout << "[ faults   ] tested " << seen.size() << " break points\n";
    RecordProperty("break_points", (int)seen.size());
    EXPECT_GE(seen.size(), 40u);
}

// The probe is cut (every connection gets the same cut reply): the run
// fails, and whatever it left lets a later run against a sound server
// store the whole stream.
TEST(FaultsOnDemand, BrokenProbeLeavesNoCorruptFile)
{
    std::string probe = fetch_reply({"--asf", sine()}, false);
    layout l = layout_of(probe);
    ASSERT_EQ(l.types, std::vector<char>{'H'});
    const size_t H = l.head;
    const break_point cuts[] = {
        {H / 2, "inside the reply header"},
        {H, "right after the reply header"},
        {H + 7, "inside the header chunk's chunk header"},
        {H + CHUNK_HEAD + FILEPROPS_END - 40, "inside the header, File Properties not whole"},
        // A cut header that can be inspected: the stream request follows,
        // but nothing is written into the file (see the breaks above).
        {H + CHUNK_HEAD + 300, "inside the header, File Properties whole"},
        {H + CHUNK_HEAD + SINE.header - 1, "last header byte missing"},
    };
    for (const break_point &c : cuts) {
        SCOPED_TRACE("probe cut after " + std::to_string(c.offset) + " bytes (" + c.where + ")");
        TempDir d;
        std::string cut = d.path + "/cut.bin";
        write_file(cut, probe.substr(0, c.offset));
        mqtest::Run r;
        {
            Server broken = start_server({"--reply", cut});
            ASSERT_NE(broken.port, 0);
            r = run_marrowquill({url(broken.port)}, d.path);
        }
        EXPECT_FALSE(r.signaled) << r.out << r.err;
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out.find("Transfer complete.\n"), std::string::npos) << r.out;

        Server good = start_server({"--asf", sine()});
        mqtest::Run again = run_marrowquill({url(good.port)}, d.path);
        EXPECT_EQ(again.status, 0) << "the file left by the broken run was not usable:\n"
                                   << again.out;
        EXPECT_TRUE(read_file(d.path + "/sine64k.wma") == reference_file())
            << "file after the broken probe and one sound run is not the stream";
    }
}

// A completed live recording of `packets` packets: its header describes
// what the file holds, as a seekable file. Its durations run to the
// greatest time of the packets stored; a packet cut short does not count,
// even when its time had arrived.
void expect_completed_live_header(const std::string &path, uint64_t packets)
{
    std::string f = read_file(path);
    ASSERT_EQ(f.size(), SINE.header + packets * PACKET) << path;
    std::vector<std::string> stored = asf_packets_of(path);
    ASSERT_EQ(stored.size(), packets);
    uint32_t greatest = 0;
    for (const std::string &p : stored)
        greatest = std::max(greatest, send_time(p));
    uint32_t preroll = le32(f, FILEPROPS + FP_PREROLL);
    EXPECT_EQ(send_time(stored.front()), 0u) << "the recording starts at time 0";
    EXPECT_EQ(le64(f, FILEPROPS + FP_FILE_SIZE), f.size()) << "File Size";
    EXPECT_EQ(le64(f, FILEPROPS + FP_PACKETS), packets) << "Data Packets Count";
    EXPECT_GE(le64(f, FILEPROPS + FP_PLAY), (greatest + preroll) * 10000ull) << "Play Duration";
    EXPECT_EQ(mqwire::live_time_problem(f), "") << "Play and Send Duration";
    EXPECT_EQ(le32(f, FILEPROPS + FP_FLAGS), 2u) << "Flags";
    EXPECT_EQ(le64(f, SINE.header_object + DO_SIZE), packets * PACKET + mqwire::DATA_HEADER_SIZE)
        << "Data Object size";
    EXPECT_EQ(le32(f, SINE.header_object + DO_PACKETS), packets) << "Total Data Packets";
}

TEST(FaultsLive, BreakInMidStreamLeavesACompleteRecording)
{
    layout l = layout_of(fetch_reply({"--asf", sine(), "--live-loop", "--max-packets", "200"}, true));
    ASSERT_EQ(l.types.size(), 200u + 2);
    struct live_cut {
        size_t packet;  // packets whole before the break
        size_t into;    // bytes of the next chunk sent
        const char *where;
    };
    const std::vector<std::string> source = asf_packets_of(sine());
    ASSERT_EQ(source.size(), SINE.packets);
    const live_cut cuts[] = {
        {100, CHUNK_HEAD + 1500, "inside packet 100, in the second round, after its time"},
        {60, CHUNK_HEAD + 4, "inside packet 60, before its time"},
        {37, CHUNK_HEAD, "after the chunk header of packet 37"},
        {150, 5, "inside the chunk header of packet 150"},
    };
    for (const live_cut &c : cuts) {
        size_t offset = l.starts[1 + c.packet] + c.into;
        SCOPED_TRACE(std::string(c.where) + ": break after " + std::to_string(offset) + " bytes");
        TempDir d;
        Server s = start_server({"--asf", sine(), "--live-loop", "--close-after",
                                 std::to_string(offset)});
        ASSERT_NE(s.port, 0);
        mqtest::Run r = run_marrowquill({url(s.port, "/live/feed.asf")}, d.path);
        EXPECT_FALSE(r.signaled) << r.out << r.err;
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("Connection reset\n"), std::string::npos) << r.out;
        if (c.into >= CHUNK_HEAD) {
            EXPECT_NE(r.out.find("Received incomplete chunk... (Chunk is NOT saved)\n"),
                      std::string::npos);
        }
        std::string path = d.path + "/feed.asf";
        expect_completed_live_header(path, c.packet);

        // It holds the packets sent before the break: the sample's, round
        // after round, each round's times later by the sample's Play
        // Duration (the server's time base taken away); and its header is
        // the sample's, completed for them.
        const std::string broken = read_file(path);
        std::vector<std::string> stored = asf_packets_of(path);
        ASSERT_EQ(stored.size(), c.packet);
        for (size_t i = 0; i < c.packet; i++) {
            std::string want = source[i % SINE.packets];
            ASSERT_TRUE(mqwire::shift_times(want, (uint32_t)(i / SINE.packets * (SINE.play / 10000))));
            EXPECT_TRUE(stored[i] == want) << "packet " << i << " differs from the one sent";
        }
        mqwire::live_durations durations = mqwire::expected_live_durations(broken);
        EXPECT_TRUE(broken.substr(0, SINE.header) ==
                    mqsamples::completed_live_header(read_file(sine()).substr(0, SINE.header),
                                                     broken.size(), (uint32_t)c.packet,
                                                     durations.play * 10000ull,
                                                     durations.send * 10000ull))
            << "the completed header differs";

        // Without ffprobe the test is marked skipped once every cut ran.
        if (!have_ffprobe())
            continue;
        std::string probe = ffprobe(path);
        EXPECT_EQ(ffprobe_value(probe, "codec_type"), "audio") << probe;
        for (size_t pos = 0; pos < probe.size();) {
            size_t nl = probe.find('\n', pos);
            std::string line = probe.substr(pos, nl == std::string::npos ? nl : nl - pos);
            EXPECT_NE(line.find('='), std::string::npos) << "ffprobe: " << line;
            pos = nl == std::string::npos ? probe.size() : nl + 1;
        }
    }
    if (!have_ffprobe())
        GTEST_SKIP() << "ffprobe not installed (apt-get install ffmpeg): the broken recordings "
                        "were not probed";
}

} // namespace
