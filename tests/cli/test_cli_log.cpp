// The log and the stored file while messages and file writes are buffered:
// the log reaches a pipe while the transfer waits for data, Ctrl-C while
// the log waits for a full pipe loses no line of it, and Ctrl-C in the
// middle of a recording leaves every packet received in the file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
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
    std::string wchan;        // where the program waited when interrupted
};

// Where the process waits in the kernel ("anon_pipe_write" or "pipe_write"
// while it writes to a full pipe; "0" while it runs, or always where the
// kernel does not say).
std::string wchan_of(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/wchan"); }

// Records a live broadcast of sine64k.wma, paced at `speed` times real time
// (at 4 about 90 ms between packets, so the program waits for every one),
// until the log, read from a pipe, holds trigger; then notes whether the
// program was still running and interrupts it. With stall, the test stops
// reading until the program waits to write to the full pipe (10 s at most)
// and until 300 ms after the interrupt.
Interrupted interrupt_at(const std::string &dir, const std::string &trigger,
                         const std::string &speed = "4", bool stall = false)
{
    Interrupted r;
    Server s = start_server(
        {"--asf", test_data(mqsamples::SINE.name), "--live-loop", "--speed", speed});
    EXPECT_NE(s.port, 0);
    r.run = run_marrowquill_watched(
        {"http://127.0.0.1:" + std::to_string(s.port) + "/live/feed.asf"}, dir,
        [&](pid_t pid, const std::string &out) {
            if (r.triggered || out.find(trigger) == std::string::npos)
                return;
            r.triggered = true;
            r.running_at_trigger = still_running(pid);
            r.at_trigger = out;
            for (int i = 0; stall && i < 200; i++) {
                r.wchan = wchan_of(pid);
                if (r.wchan.find("pipe_write") != std::string::npos)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            kill(pid, SIGINT);
            // Still not reading: the interrupt ends the waiting write, rather
            // than the room that a read would make.
            if (stall)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
        },
        30);
    return r;
}

// The sequence numbers of the data progress lines, in order.
std::vector<uint32_t> data_sequences(const std::string &log)
{
    std::vector<uint32_t> seqs;
    const std::string data = "HDR: $4424", seq = "seq $";
    for (size_t at = log.find(data); at != std::string::npos; at = log.find(data, at + 1)) {
        size_t s = log.find(seq, at);
        if (s == std::string::npos)
            break;
        seqs.push_back((uint32_t)std::stoul(log.substr(s + seq.size(), 8), nullptr, 16));
    }
    return seqs;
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

TEST(BufferedLog, InterruptWhileTheLogWaitsForAFullPipeLosesNoLine)
{
    // Fast enough that the unread pipe is full within a second, so that the
    // interrupt comes while the program waits to write its log.
    // On a loaded machine the interrupt may come before the pipe is full:
    // a few tries, each in a fresh directory, before the case is given up.
    std::unique_ptr<TempDir> dir;
    Interrupted r;
    for (int attempt = 0; attempt < 4; attempt++) {
        dir.reset(new TempDir);
        r = interrupt_at(dir->path, "receiving stream...\n", "400", true);
        ASSERT_TRUE(r.triggered) << r.run.out;
        if (r.wchan.find("pipe_write") != std::string::npos)
            break;
    }
    if (r.wchan.find("pipe_write") == std::string::npos)
        GTEST_SKIP() << "never seen waiting on the pipe (wchan " << r.wchan << ")";
    EXPECT_EQ(r.run.status, 1);
    std::vector<uint32_t> seqs = data_sequences(r.run.out);
    ASSERT_FALSE(seqs.empty());
    for (size_t i = 0; i < seqs.size(); i++)
        ASSERT_EQ(seqs[i], i) << "a progress line is missing before packet " << seqs[i];
    size_t notice = r.run.out.find("\n***CTRL-C\n");
    ASSERT_NE(notice, std::string::npos);
    EXPECT_NE(r.run.out.find("Transfer aborted!\n", notice), std::string::npos);
}
