// -s: a live recording split into files by stream time. Each file starts at
// a packet boundary, at time 0, with the stream header, is completed, and
// plays on its own; together they hold every packet received, in order,
// once; -m counts the whole recording.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "asf_check.h"
#include "harness.h"
#include "samples.h"
#include "wire.h"

using namespace mqtest;
using mqsamples::PACKET;
using mqsamples::SINE;

TEST(Split, ALiveRecordingIsSplitIntoFilesOfItsMinutes)
{
    Server s = start_server({"--asf", test_data(SINE.name), "--live-loop"});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean(
        {"-r", "-s", "1", "-m", "3", "http://127.0.0.1:" + std::to_string(s.port) + "/live/feed.asf"},
        dir.path, 120);
    EXPECT_EQ(r.status, 0) << r.out;
    expect_lines_in_order(r.out, {"Opening file 'feed.asf' for output\n",
                                  "Opening file 'feed-1.asf' for output\n",
                                  "Opening file 'feed-2.asf' for output\n", "maxtime reached.\n"});

    // The packets received, from the raw capture: the stream reply's $D
    // chunks, up to the one that reached the time limit (the capture holds
    // what the receive ring read ahead too).
    Reply raw = split_reply(read_file(dir.path + "/feed_raw.asf"));
    std::vector<std::string> sent;
    for (const Chunk &c : parse_chunks(raw.body)) {
        if (c.type != 'D')
            continue;
        sent.push_back(c.body);
        if (mqwire::send_time(c.body) - mqwire::send_time(sent[0]) >= 180000)
            break;
    }
    ASSERT_FALSE(sent.empty());

    size_t next = 0;  // the next packet received that a file must hold
    uint32_t first = mqwire::send_time(sent[0]);
    const char *names[] = {"feed.asf", "feed-1.asf", "feed-2.asf"};
    for (size_t k = 0; k < 3; k++) {
        SCOPED_TRACE(names[k]);
        std::string f = read_file(dir.path + "/" + names[k]);
        ASSERT_EQ(mqwire::check_recording(f), "");
        size_t slots = (f.size() - SINE.header) / PACKET;
        ASSERT_GT(slots, 0u);
        ASSERT_LE(next + slots, sent.size());
        uint32_t base = mqwire::send_time(sent[next]);
        for (size_t i = 0; i < slots; i++, next++) {
            std::string p = f.substr(SINE.header + i * PACKET, PACKET);
            ASSERT_EQ(mqwire::send_time(p), mqwire::send_time(sent[next]) - base) << "slot " << i;
            ASSERT_EQ(p.substr(PACKET - 64), sent[next].substr(PACKET - 64)) << "slot " << i;
        }
        // A file begins when the one before it holds a minute.
        EXPECT_GE(base - first, 60000u * (unsigned)k);
        if (k == 2)
            break;
        // It ends at the packet that reaches its minute: every packet it
        // holds lies inside the minute, and the next file begins with that
        // packet.
        ASSERT_LT(next, sent.size());
        EXPECT_LT(mqwire::send_time(sent[next - 1]) - base, 60000u) << "the last packet stored";
        EXPECT_GE(mqwire::send_time(sent[next]) - base, 60000u) << "the next file's first packet";
    }
    // Every packet received is in one of the files: the last one is the
    // packet that reached three minutes.
    EXPECT_EQ(next, sent.size());
    EXPECT_GE(mqwire::send_time(sent.back()) - first, 180000u);
    EXPECT_FALSE(file_exists(dir.path + "/feed-3.asf"));

    if (!have_ffprobe())
        GTEST_SKIP() << "ffprobe not installed (apt-get install ffmpeg): the split files were "
                        "not probed";
    for (const char *name : names) {
        SCOPED_TRACE(name);
        std::string probe = ffprobe(dir.path + "/" + name);
        // ffprobe gives the play duration less the preroll: the minute the
        // file holds.
        double d = std::atof(ffprobe_value(probe, "duration").c_str());
        EXPECT_NEAR(d, 60.0, 1.5) << probe;
    }
}
