// The log and the stored file while messages and file writes are buffered:
// the log reaches a pipe while the transfer waits for data, and Ctrl-C in
// the middle of a recording leaves every packet received in the file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "harness.h"
#include "samples.h"

using namespace mqtest;

namespace {

struct Interrupted {
    Run run;
    bool triggered = false;
    bool running_at_trigger = false;
    std::string at_trigger;   // the log as it stood then
};

// Records a live broadcast of sine64k.wma, paced at four times real time
// (about 90 ms between packets, so the program waits for every one), until
// the log, read from a pipe, holds trigger; then notes whether the program
// was still running and interrupts it.
Interrupted interrupt_at(const std::string &dir, const std::string &trigger)
{
    Interrupted r;
    Server s = start_server(
        {"--asf", test_data(mqsamples::SINE.name), "--live-loop", "--speed", "4"});
    EXPECT_NE(s.port, 0);
    r.run = run_marrowquill_watched(
        {"http://127.0.0.1:" + std::to_string(s.port) + "/live/feed.asf"}, dir,
        [&](pid_t pid, const std::string &out) {
            if (r.triggered || out.find(trigger) == std::string::npos)
                return;
            r.triggered = true;
            r.running_at_trigger = still_running(pid);
            r.at_trigger = out;
            kill(pid, SIGINT);
        },
        30);
    return r;
}

} // namespace

TEST(BufferedLog, ReachesAPipeWhileTheTransferWaitsForData)
{
    TempDir dir;
    Interrupted r = interrupt_at(dir.path, "seq $00000002");
    // The endless broadcast ends only by the interrupt: the progress lines
    // came while the program waited for the next packet.
    ASSERT_TRUE(r.triggered) << r.run.out;
    EXPECT_TRUE(r.running_at_trigger);
    EXPECT_NE(r.at_trigger.find("receiving stream...\n"), std::string::npos) << r.at_trigger;
    // Written out line by line as it came: nothing cut in the middle.
    EXPECT_EQ(r.at_trigger.back(), '\n');
    EXPECT_EQ(r.run.status, 1);
    // The notice keeps its place: after every line written before it, and
    // the transfer's end after it.
    size_t notice = r.run.out.find("\n***CTRL-C\n");
    ASSERT_NE(notice, std::string::npos) << r.run.out;
    EXPECT_GE(notice + 1, r.at_trigger.size());
    EXPECT_NE(r.run.out.find("Transfer aborted!\n", notice), std::string::npos) << r.run.out;
}

TEST(BufferedFile, InterruptLeavesEveryReceivedPacketInTheFile)
{
    TempDir dir;
    Interrupted r = interrupt_at(dir.path, "seq $0000000a");
    ASSERT_TRUE(r.triggered) << r.run.out;
    EXPECT_EQ(r.run.status, 1);
    // Every data chunk received has its progress line; one cut by the
    // interrupt is marked incomplete and is not stored.
    size_t received = occurrences(r.run.out, "HDR: $4424") -
                      occurrences(r.run.out, "Received incomplete chunk");
    ASSERT_GE(received, 11u) << r.run.out;

    // The broadcast starts alike for every connection, so the same number
    // of packets recorded to the end chunk is the same file, byte for byte.
    Server whole = start_server({"--asf", test_data(mqsamples::SINE.name), "--live-loop",
                                 "--max-packets", std::to_string(received)});
    ASSERT_NE(whole.port, 0);
    TempDir wdir;
    mqtest::Run w = run_clean({"http://127.0.0.1:" + std::to_string(whole.port) + "/live/feed.asf"},
                      wdir.path);
    ASSERT_EQ(w.status, 0) << w.out;
    std::string want = read_file(wdir.path + "/feed.asf");
    ASSERT_EQ(want.size(), mqsamples::SINE.header + received * mqsamples::PACKET);
    EXPECT_TRUE(read_file(dir.path + "/feed.asf") == want)
        << "the interrupted recording differs from " << received << " packets recorded whole";
}
