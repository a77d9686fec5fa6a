// Recording end to end: what marrowquill stores from the loopback server,
// on demand and live, whole, broken and resumed, and from malformed
// streams. Every stored file is compared byte for byte with what the ASF
// samples hold.

#include "asf_check.h"
#include "harness.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace mqtest;

namespace {

using mqsamples::completed_live_header;
using mqsamples::FILEPROPS;
using mqsamples::PACKET;
using mqsamples::PREROLL;
using mqsamples::Sample;
using mqsamples::SINE;
using mqsamples::TESTSRC;
using mqwire::DATA_HEADER_SIZE, mqwire::DO_PACKETS, mqwire::DO_SIZE;
using mqwire::FP_CREATION, mqwire::FP_FILE_ID, mqwire::FP_FILE_SIZE, mqwire::FP_FLAGS,
    mqwire::FP_MAX_PACKET, mqwire::FP_MIN_PACKET, mqwire::FP_PACKETS, mqwire::FP_PLAY,
    mqwire::FP_SEND;
using mqwire::send_time;
using mqwire::send_time_offset;

std::string path_of(const Sample &s) { return test_data(s.name); }

// A server of the sample with extra options, and the case's name for traces.
Server serve(const Sample &sample, const std::vector<std::string> &extra)
{
    std::vector<std::string> args = {"--asf", path_of(sample)};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_server(args);
}

std::string describe(const Sample &sample, const std::vector<std::string> &extra)
{
    std::string trace = sample.name;
    for (const std::string &a : extra)
        trace += " " + a;
    return trace;
}

bool has(const std::string &text, const std::string &what) { return count_of(text, what) > 0; }

// The file an on-demand recording of the first `packets` packets leaves:
// the sample's header and packets, with File Size the stored size.
std::string ondemand_file(const Sample &s, size_t packets)
{
    return mqwire::ondemand_stored(read_file(path_of(s)).substr(0, s.header + packets * PACKET),
                                      FILEPROPS, s.header_object, PACKET);
}

// The stored packet n of a file with a header of header_size bytes.
std::string packet_at(const std::string &file, size_t header_size, size_t n)
{
    return file.substr(header_size + n * PACKET, PACKET);
}

// A request of the stream (xPlayStrm) or of the header only.
std::string raw_request(bool stream)
{
    return std::string("GET /x HTTP/1.0\r\n") + (stream ? "Pragma: xPlayStrm=1\r\n" : "") + "\r\n";
}

std::vector<Chunk> served_chunks(const Server &s, bool stream)
{
    Reply r = split_reply(fetch(s.port, raw_request(stream)));
    EXPECT_EQ(r.code(), 200) << r.head;
    return parse_chunks(r.body);
}

std::string ok_reply(bool live, const std::string &body)
{
    return http_reply("HTTP/1.0 200 OK",
                      {"Content-Type: application/octet-stream",
                       live ? "Pragma: features=\"broadcast\"" : "Pragma: features=\"seekable,stridable\""},
                      body);
}

// A scripted server: connection k gets replies[k] (the last repeats).
Server scripted(TempDir &dir, const std::vector<std::string> &replies)
{
    std::vector<std::string> args;
    for (size_t i = 0; i < replies.size(); i++) {
        std::string f = dir.path + "/reply" + std::to_string(i);
        write_file(f, replies[i]);
        args.push_back("--reply");
        args.push_back(f);
    }
    return start_server(args);
}

double ffprobe_duration(const std::string &out)
{
    std::string d = ffprobe_value(out, "duration");
    return d.empty() ? -1 : std::atof(d.c_str());
}

} // namespace

// ------------------------------------------------------------- on demand

TEST(Recording, OnDemandStoresHeaderAndPacketsByteForByte)
{
    struct Case {
        Sample sample;
        std::vector<std::string> server;
    } cases[] = {
        {SINE, {}},
        {TESTSRC, {}},                      // its index is not streamed
        {SINE, {"--strip-padding"}},        // the padding comes back as zeroes
        {TESTSRC, {"--strip-padding"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.sample, c.server));
        Server s = serve(c.sample, c.server);
        TempDir dir;
        mqtest::Run r = run_marrowquill({url(s, std::string("/media/") + c.sample.name)}, dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has(r.out, "Transfer complete.\n")) << r.out;
        std::string stored = read_file(dir.path + "/" + c.sample.name);
        EXPECT_EQ(stored.size(), c.sample.data_end());
        EXPECT_TRUE(stored == ondemand_file(c.sample, c.sample.packets))
            << "stored file differs from the sample";
        EXPECT_EQ(le64(stored, FILEPROPS + FP_FILE_SIZE), stored.size());
    }
    // sine64k.wma has no index: the recording is the file itself.
    EXPECT_TRUE(ondemand_file(SINE, SINE.packets) == read_file(path_of(SINE)));
}

TEST(Recording, HeaderInPartsIsReportedAsItGathers)
{
    Server s = start_server({"--asf", path_of(SINE), "--header-parts", "3"});
    std::vector<Chunk> parts = served_chunks(s, false);
    ASSERT_EQ(parts.size(), 3u);
    // The probe and the stream each gather the header from the same parts.
    std::string lines;
    size_t got = 0;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        got += parts[i].body.size();
        lines += "receiving ASF header (" + std::to_string(got) + "/" +
                 std::to_string(SINE.header) + ")!\n";
    }
    TempDir dir;
    mqtest::Run r = run_marrowquill({url(s, "/sine64k.wma")}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    std::string reported;
    for (size_t p = r.out.find("receiving ASF header ("); p != std::string::npos;
         p = r.out.find("receiving ASF header (", p + 1))
        reported += r.out.substr(p, r.out.find('\n', p) + 1 - p);
    EXPECT_EQ(reported, lines + lines);
    EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == read_file(path_of(SINE)));
}

TEST(Recording, OnDemandFilePlaysInFfprobe)
{
    if (!have_ffprobe())
        GTEST_SKIP() << "ffprobe not installed; stored files not checked with it";
    struct Case {
        Sample sample;
        const char *streams;
    } cases[] = {{SINE, "1"}, {TESTSRC, "2"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sample.name);
        Server s = start_server({"--asf", path_of(c.sample)});
        TempDir dir;
        mqtest::Run r = run_marrowquill({url(s, std::string("/") + c.sample.name)}, dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        std::string probe = ffprobe(dir.path + "/" + c.sample.name);
        EXPECT_EQ(ffprobe_value(probe, "nb_streams"), c.streams) << probe;
        EXPECT_NEAR(ffprobe_duration(probe), 25.0, 0.2) << probe;
    }
}

// ---------------------------------------------------- broken and resumed

TEST(Recording, BrokenDownloadIsResumedIntoTheSameFile)
{
    struct Case {
        Sample sample;
        size_t k;          // the packet during which the server hangs up
        size_t into;       // bytes of its chunk sent (12 are the chunk header)
        const char *note;  // what the first run says about it
    } cases[] = {
        {SINE, 20, 12 + 1000, "Received incomplete chunk... (Chunk is NOT saved)\n"},
        {SINE, 20, 5, "Connection reset\n"},
        {TESTSRC, 100, 12 + PACKET - 1, "Received incomplete chunk... (Chunk is NOT saved)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sample.name) + " packet " + std::to_string(c.k) + " +" +
                     std::to_string(c.into));
        size_t head;
        {
            Server whole = start_server({"--asf", path_of(c.sample)});
            head = split_reply(fetch(whole.port, raw_request(true))).head.size();
        }
        size_t cut = head + 12 + c.sample.header + c.k * (12 + PACKET) + c.into;
        Server s = start_server({"--asf", path_of(c.sample), "--close-after", std::to_string(cut),
                                 "--close-after-once"});
        TempDir dir;
        std::string file = dir.path + "/" + c.sample.name;
        std::string link = url(s, std::string("/") + c.sample.name);

        mqtest::Run first = run_marrowquill({link}, dir.path);
        EXPECT_EQ(first.status, 1) << first.out;
        EXPECT_TRUE(has(first.out, c.note)) << first.out;
        EXPECT_FALSE(has(first.out, "Transfer complete.\n")) << first.out;
        std::string partial = read_file(file);
        EXPECT_EQ(partial.size(), c.sample.header + c.k * PACKET);
        EXPECT_TRUE(partial == ondemand_file(c.sample, c.k)) << "partial file differs";

        mqtest::Run second = run_marrowquill({link}, dir.path);
        EXPECT_EQ(second.status, 0) << second.out;
        EXPECT_TRUE(has(second.out, "Appending to existing file!\n")) << second.out;
        EXPECT_TRUE(has(second.out, "Not saving header since this is a RESUME.\n")) << second.out;
        EXPECT_TRUE(read_file(file) == ondemand_file(c.sample, c.sample.packets))
            << "resumed file differs from an unbroken download";
        std::vector<std::string> req = server_requests(s);
        ASSERT_EQ(req.size(), 4u);
        EXPECT_TRUE(has(req[3], "stream-offset=0:" + std::to_string(partial.size()) + ","))
            << req[3];
    }
}

TEST(Recording, ResumeLeavesAFileOfAnotherStreamAlone)
{
    std::string other_id = read_file(path_of(SINE)).substr(0, SINE.header + 5 * PACKET);
    other_id[FILEPROPS + FP_FILE_ID] ^= 0x5A;  // another recording: its File ID differs
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"text", "These are my notes, not a stream.\n"},
        {"other ASF file", read_file(path_of(TESTSRC)).substr(0, TESTSRC.header + 10 * PACKET)},
        {"same layout, other File ID", other_id},
    };
    Server s = start_server({"--asf", path_of(SINE)});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string file = dir.path + "/sine64k.wma";
        write_file(file, c.bytes);
        mqtest::Run r = run_marrowquill({url(s, "/sine64k.wma")}, dir.path);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has(r.out, "The file 'sine64k.wma' holds another stream; it is left as it is.\n"))
            << r.out;
        EXPECT_TRUE(read_file(file) == c.bytes) << "the foreign file was changed";
    }
}

// ------------------------------------------------------------------ live

TEST(Recording, LiveRecordingStartsAtZeroAndCompletesTheHeader)
{
    struct Case {
        Sample sample;
        std::vector<std::string> server;
        uint32_t packets;
        uint32_t last_ms;   // send time of the last packet in the sample
        uint64_t play;      // the sample's own Play Duration for the whole stream; 0
        const char *streams;
    } cases[] = {
        {SINE, {"--live"}, SINE.packets, SINE.last_send_time, SINE.play, "1"},
        {TESTSRC, {"--live", "--speed", "100", "--seq-base", "77", "--time-base", "4000000"},
         TESTSRC.packets, TESTSRC.last_send_time, TESTSRC.play, "2"},
        {SINE, {"--live", "--max-packets", "2"}, 2, 371, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.sample, c.server));
        Server s = serve(c.sample, c.server);
        std::vector<Chunk> probe = served_chunks(s, false);
        ASSERT_EQ(probe.size(), 1u);
        const std::string live_header = probe[0].body;
        ASSERT_EQ(le32(live_header, FILEPROPS + FP_FLAGS), 1u);  // broadcast

        TempDir dir;
        mqtest::Run r = run_marrowquill({url(s, "/live/feed.asf")}, dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has(r.out, "Transfer complete.\n")) << r.out;
        std::string stored = read_file(dir.path + "/feed.asf");
        ASSERT_EQ(stored.size(), c.sample.header + c.packets * PACKET);

        // The sample's first send time is 0, so rebased packets are the
        // sample's own.
        std::vector<std::string> source = asf_packets_of(path_of(c.sample));
        for (uint32_t i = 0; i < c.packets; i++)
            EXPECT_TRUE(packet_at(stored, c.sample.header, i) == source[i]) << "packet " << i;
        EXPECT_EQ(send_time(packet_at(stored, c.sample.header, 0)), 0u);
        EXPECT_EQ(send_time(packet_at(stored, c.sample.header, c.packets - 1)), c.last_ms);

        // The durations run to the end of the last presentation time, which
        // includes the preroll: for the whole stream, the sample's own (to
        // the millisecond that a video frame's 66.7 ms leave).
        mqwire::live_durations d = mqwire::expected_live_durations(stored);
        std::string want = completed_live_header(live_header, stored.size(), c.packets,
                                                 d.play * 10000ull, d.send * 10000ull);
        std::string got = stored.substr(0, c.sample.header);
        EXPECT_TRUE(got == want) << "completed header differs";
        EXPECT_EQ(mqwire::live_time_problem(stored), "");
        EXPECT_EQ(le64(got, FILEPROPS + FP_FILE_SIZE), stored.size());
        EXPECT_EQ(le64(got, FILEPROPS + FP_PACKETS), c.packets);
        if (c.play != 0) {
            EXPECT_NEAR((double)le64(got, FILEPROPS + FP_PLAY), (double)c.play, 10000.0);
            EXPECT_NEAR((double)le64(got, FILEPROPS + FP_SEND), (double)c.play - PREROLL * 10000.0,
                        10000.0);
        }
        EXPECT_EQ(le32(got, FILEPROPS + FP_FLAGS), 2u);
        EXPECT_EQ(le64(got, c.sample.header_object + DO_SIZE),
                  c.packets * PACKET + DATA_HEADER_SIZE);
        EXPECT_EQ(le32(got, c.sample.header_object + DO_PACKETS), c.packets);

        // Without ffprobe the test is marked skipped once every case ran.
        if (c.streams && have_ffprobe()) {
            std::string info = ffprobe(dir.path + "/feed.asf");
            EXPECT_EQ(ffprobe_value(info, "nb_streams"), c.streams) << info;
            // The duration ffprobe gives the sample itself, not less the
            // preroll; and the start at 0.
            std::string own = ffprobe(path_of(c.sample));
            EXPECT_NEAR(ffprobe_duration(info), ffprobe_duration(own), 0.002) << info << own;
        }
    }
    if (!have_ffprobe())
        GTEST_SKIP() << "ffprobe not installed (apt-get install ffmpeg): the recordings were not "
                        "probed";
}

TEST(Recording, LiveLoopStopsAtTheTimeLimit)
{
    Server s = start_server({"--asf", path_of(SINE), "--live-loop"});
    TempDir dir;
    mqtest::Run r = run_marrowquill({"-m", "1", url(s, "/live/feed.asf")}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "maxtime reached.\n")) << r.out;
    std::string stored = read_file(dir.path + "/feed.asf");
    ASSERT_GT(stored.size(), SINE.header + 2 * SINE.packets * PACKET);
    ASSERT_EQ((stored.size() - SINE.header) % PACKET, 0u);
    size_t n = (stored.size() - SINE.header) / PACKET;

    std::vector<std::string> source = asf_packets_of(path_of(SINE));
    for (size_t i = 0; i < SINE.packets; i++)
        EXPECT_TRUE(packet_at(stored, SINE.header, i) == source[i]) << "packet " << i;
    uint32_t prev = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t t = send_time(packet_at(stored, SINE.header, i));
        EXPECT_GE(t, prev) << "packet " << i;
        prev = t;
    }
    // The recording ends with the first packet at or past 60 s.
    uint32_t last = send_time(packet_at(stored, SINE.header, n - 1));
    EXPECT_GE(last, 60000u);
    EXPECT_LT(send_time(packet_at(stored, SINE.header, n - 2)), 60000u);

    const std::string h = stored.substr(0, SINE.header);
    EXPECT_EQ(le64(h, FILEPROPS + FP_FILE_SIZE), stored.size());
    EXPECT_EQ(le64(h, FILEPROPS + FP_PACKETS), n);
    EXPECT_EQ(mqwire::live_time_problem(stored), "");
    EXPECT_EQ(le32(h, FILEPROPS + FP_FLAGS), 2u);
    EXPECT_EQ(le64(h, SINE.header_object + DO_SIZE), n * PACKET + DATA_HEADER_SIZE);
    EXPECT_EQ(le32(h, SINE.header_object + DO_PACKETS), n);
    if (!have_ffprobe())
        GTEST_SKIP() << "ffprobe not installed (apt-get install ffmpeg): the recording was not "
                        "probed";
    std::string info = ffprobe(dir.path + "/feed.asf");
    EXPECT_EQ(ffprobe_value(info, "nb_streams"), "1") << info;
    // What the file holds: up to the last packet, past the minute, and
    // the presentation times that it carries beyond its send time.
    EXPECT_NEAR(ffprobe_duration(info), last / 1000.0 + 0.4, 0.1) << info;
}

// ------------------------------------------------------ malformed streams

TEST(Recording, MalformedChunkEndsTheRecordingAndKeepsWhatWasStored)
{
    struct Case {
        std::vector<std::string> server;
        const char *message;
        size_t packets;  // stored before the fault
        int status;
    } cases[] = {
        {{"--bad-confirmation-at", "5"}, "Length confirmation doesn't match!\n", 5, 1},
        {{"--empty-chunk-at", "3"}, "Chunk has no body!\n", 3, 1},
        {{"--no-end-chunk"}, "Connection reset\n", SINE.packets, 1},
        // An unknown chunk is logged and passed over, and nothing of it is
        // written: after the last packet it would otherwise extend the file.
        {{"--unknown-chunk-after", "67"}, "Unknown header type: $5824\n", SINE.packets, 0},
        {{"--unknown-chunk-after", "10"}, "Unknown header type: $5824\n", SINE.packets, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server[0]);
        std::vector<std::string> args = {"--asf", path_of(SINE)};
        args.insert(args.end(), c.server.begin(), c.server.end());
        Server s = start_server(args);
        TempDir dir;
        mqtest::Run r = run_marrowquill({url(s, "/sine64k.wma")}, dir.path);
        EXPECT_FALSE(r.signaled) << "signal " << r.signal;
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(count_of(r.out, c.message), 1u) << r.out;
        EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == ondemand_file(SINE, c.packets))
            << "stored file differs";
    }
}

TEST(Recording, RefusedProbeHeaderCreatesNoFileAndRequestsNoStream)
{
    const std::string header = asf_header_of(path_of(SINE));
    std::string variable = header;
    set_le32(variable, FILEPROPS + FP_MAX_PACKET, 3300);
    std::string huge = header;
    set_le32(huge, FILEPROPS + FP_MIN_PACKET, 65536);
    set_le32(huge, FILEPROPS + FP_MAX_PACKET, 65536);
    std::string no_props = header;
    no_props[FILEPROPS + 5] ^= 0x01;  // the File Properties identifier is gone

    const char *sizes = "Unable to capture this stream!\nThis one uses variable chunk sizes,\n"
                        "which is not supported. Sorry! ;-)\n";
    struct Case {
        const char *what;
        std::string header;
        const char *message;
    } cases[] = {
        {"max packet size differs", variable, sizes},
        {"packets over 65535 bytes", huge, sizes},
        {"no File Properties", no_props, "Unable to parse this ASF header!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir replies;
        Server s = scripted(replies, {ok_reply(false, chunk('H', 0, 0x0C00, c.header) + end_chunk(0))});
        TempDir dir;
        mqtest::Run r = run_marrowquill({url(s, "/sine64k.wma")}, dir.path);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(count_of(r.out, c.message), 1u) << r.out;
        EXPECT_FALSE(has(r.out, "Opening file")) << r.out;
        EXPECT_FALSE(file_exists(dir.path + "/sine64k.wma"));
        std::vector<std::string> req = server_requests(s);
        ASSERT_EQ(req.size(), 1u) << "a stream was requested after the probe";
        EXPECT_FALSE(has(req[0], "xPlayStrm=1")) << req[0];
    }
}

// ----------------------------------------- nothing written out of place

TEST(Recording, DataChunkBeforeTheHeaderIsNotWritten)
{
    const std::string header = asf_header_of(path_of(SINE));
    std::vector<std::string> packets = asf_packets_of(path_of(SINE));
    // A stray data chunk first, longer than all that the stream stores after
    // it: written anywhere, it would show in the file.
    std::string stream = chunk('D', 5, 0, std::string(40000, '\xEE')) + chunk('H', 0, 0x0C00, header);
    for (size_t i = 0; i < 10; i++)
        stream += chunk('D', (uint32_t)i, 0, packets[i]);
    stream += end_chunk(10);
    TempDir replies;
    Server s = scripted(replies, {ok_reply(false, chunk('H', 0, 0x0C00, header) + end_chunk(0)),
                                  ok_reply(false, stream)});
    TempDir dir;
    mqtest::Run r = run_marrowquill({url(s, "/sine64k.wma")}, dir.path);
    // 10 of the header's 68 packets came: a file to resume, not a stored one.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(count_of(r.out, "The stream ended after 10 of 68 packets.\n"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "Data chunk before the stream header, not saved.\n"), 1u) << r.out;
    EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == ondemand_file(SINE, 10))
        << "stored file is not the header and the 10 packets";
}

// Some live servers repeat the stream header in mid-stream. One of the same
// layout is passed over and the recording stays live; a different one ends
// the recording, and the file is completed as it stands.
TEST(Recording, RepeatedLiveHeaderIsNotWrittenAnotherBeginsTheNextFile)
{
    std::vector<Chunk> live;
    {
        Server src = start_server({"--asf", path_of(SINE), "--live", "--max-packets", "30"});
        live = served_chunks(src, true);
    }
    ASSERT_EQ(live.size(), 32u);  // $H, 30 x $D, $E
    const std::string header = live[0].body;
    std::string totals = header;  // running totals, as such servers send
    set_le64(totals, FILEPROPS + FP_PACKETS, 10);
    set_le64(totals, FILEPROPS + FP_PLAY, 123456789);
    set_le64(totals, FILEPROPS + FP_CREATION, 0x01D0000012345678ull);
    std::string other = header;   // another stream: another File ID
    other[FILEPROPS + FP_FILE_ID] ^= 0x55;

    struct Case {
        const char *what;
        std::string repeat;
        const char *message;
        uint32_t packets;
        int status;
    } cases[] = {
        {"same layout", totals, "Stream header repeated by the server; recording goes on.\n", 30, 0},
        {"another stream", other, "Opening file 'feed-1.asf' for output\n", 10, 0},
    };
    std::vector<std::string> source = asf_packets_of(path_of(SINE));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string stream = chunk('H', 0, 0x0C00, header);
        for (size_t i = 1; i <= 30; i++) {
            stream += chunk('D', live[i].seq, 0, live[i].body);
            if (i == 10 || i == 20)
                stream += chunk('H', 0, 0x0C00, c.repeat);
        }
        stream += end_chunk(live[30].seq + 1);
        TempDir replies;
        Server s = scripted(replies, {ok_reply(true, chunk('H', 0, 0x0C00, header) + end_chunk(0)),
                                      ok_reply(true, stream)});
        TempDir dir;
        mqtest::Run r = run_clean({url(s, "/live/feed.asf")}, dir.path);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(count_of(r.out, c.message), 1u) << r.out;
        std::string stored = read_file(dir.path + "/feed.asf");
        ASSERT_EQ(stored.size(), SINE.header + c.packets * PACKET);
        for (uint32_t i = 0; i < c.packets; i++)
            EXPECT_TRUE(packet_at(stored, SINE.header, i) == source[i]) << "packet " << i;
        mqwire::live_durations d = mqwire::expected_live_durations(stored);
        EXPECT_TRUE(stored.substr(0, SINE.header) ==
                    completed_live_header(header, stored.size(), c.packets, d.play * 10000ull,
                                          d.send * 10000ull))
            << "completed header differs";
        EXPECT_EQ(le32(stored, FILEPROPS + FP_FLAGS), 2u);
        EXPECT_EQ(le64(stored, FILEPROPS + FP_PACKETS), c.packets);
        // Another stream's header begins a recording of its own, which
        // holds the rest of the packets.
        std::string next = read_file(dir.path + "/feed-1.asf");
        EXPECT_EQ(next.size(), c.packets == 30 ? 0 : SINE.header + 20 * PACKET);
    }
}

// Packets of a live stream are rewritten in place; a packet whose fields
// point outside it, or outside the bytes that came, is not whole: it is
// left out without harm, and the recording goes on.
TEST(Recording, HostileLivePacketsAreLeftOutWithoutHarm)
{
    std::vector<Chunk> live;
    {
        Server src = start_server({"--asf", path_of(SINE), "--live", "--max-packets", "6"});
        live = served_chunks(src, true);
    }
    ASSERT_EQ(live.size(), 8u);
    const std::string header = live[0].body;
    auto packet = [](const std::string &fields) {
        std::string p = fields;
        p.resize(PACKET, '\x33');
        return p;
    };
    // Live send times are the sample's plus 100000 ms.
    const std::vector<std::string> hostile = {
        // 2-byte Packet Length 3200, 2-byte Padding Length 60000.
        packet(std::string("\x82\x00\x00\x50\x5D\x80\x0C\x60\xEA\xA0\x86\x01\x00\x00\x00\x01", 16)),
        // 2-byte Packet Length 65535, far past the packet; padding 10.
        packet(std::string("\x82\x00\x00\x48\x5D\xFF\xFF\x0A\xA0\x86\x01\x00\x00\x00\x01", 15)),
        // 63 payloads whose 4-byte Replicated Data Length is 0x7FFFFFF0.
        packet(std::string("\x82\x00\x00\x09\x5F\x00\xA0\x86\x01\x00\x00\x00\xBF"
                           "\x01\x07\x00\x00\x00\x00\xF0\xFF\xFF\x7F", 23)),
        // A body of 20 bytes that declares a full packet with 255 bytes of
        // padding and 8 bytes of replicated data past its end.
        std::string("\x82\x00\x00\x08\x5D\xFF\xA0\x86\x01\x00\x00\x00\x01\x07\x00\x00\x00\x00\x08\x01", 20),
    };
    std::string stream = chunk('H', 0, 0x0C00, header);
    uint32_t seq = live[1].seq;
    for (size_t i = 1; i <= 3; i++)
        stream += chunk('D', seq++, 0, live[i].body);
    for (const std::string &h : hostile)
        stream += chunk('D', seq++, 0, h);
    for (size_t i = 4; i <= 6; i++)
        stream += chunk('D', seq++, 0, live[i].body);
    stream += end_chunk(seq);
    TempDir replies;
    Server s = scripted(replies, {ok_reply(true, chunk('H', 0, 0x0C00, header) + end_chunk(0)),
                                  ok_reply(true, stream)});
    TempDir dir;
    mqtest::Run r = run_marrowquill({url(s, "/live/feed.asf")}, dir.path);
    EXPECT_FALSE(r.signaled) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Transfer complete.\n")) << r.out;
    EXPECT_EQ(r.err, "");
    // None of them is whole: each is left out, and the live recording goes
    // on without them. The first three run past their own length, the last
    // past the bytes that came: each kind is said once and then counted.
    const std::string first = std::to_string(live[1].seq + 3);
    const std::string last = std::to_string(live[1].seq + 6);
    EXPECT_EQ(count_of(r.out, " is not whole: "), 3u) << r.out;
    EXPECT_TRUE(has(r.out, "Packet " + first +
                               " is not whole: its payloads run past its length less its "
                               "padding, not saved.\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "Packet ... is not whole: its payloads run past its length less its "
                           "padding, not saved. (the same 2 more times)\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "Packet " + last +
                               " is not whole: its payloads run past the 20 bytes received, "
                               "not saved.\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Packet number ")) << r.out;

    const uint32_t n = 6;
    std::string stored = read_file(dir.path + "/feed.asf");
    ASSERT_EQ(stored.size(), SINE.header + n * PACKET);
    EXPECT_EQ(mqwire::check_recording(stored), "");
    std::vector<std::string> source = asf_packets_of(path_of(SINE));
    for (size_t i = 0; i < n; i++)
        EXPECT_TRUE(packet_at(stored, SINE.header, i) == source[i]) << "packet " << i;
    const std::string h = stored.substr(0, SINE.header);
    EXPECT_EQ(le64(h, FILEPROPS + FP_PACKETS), n);
    EXPECT_EQ(le32(h, SINE.header_object + DO_PACKETS), n);
    EXPECT_EQ(le32(h, FILEPROPS + FP_FLAGS), 2u);
}
