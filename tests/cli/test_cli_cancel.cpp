// Ctrl-C: the notice, the end of the transfer, the completed file, the
// exit status, and the batch rule for the references that follow.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "samples.h"

using namespace mqtest;

namespace {

// Runs the program, sends each of the signals (SIGINT when none is given)
// once `trigger` appears in its output, and returns the exit status and
// the output.
struct Interrupted {
    int status = -1;
    std::string out;
};

Interrupted run_and_interrupt(const std::vector<std::string> &args, const std::string &cwd,
                              const std::string &trigger, std::vector<int> signals = {SIGINT})
{
    Background b = start_background(args, cwd);
    bool sent = wait_for_output(b, trigger, 30);
    EXPECT_TRUE(sent) << "ended before the interrupt";
    for (int sig : signals)
        if (sent)
            kill(b.pid, sig);
    mqtest::Run r = finish(b, 30);
    return {r.status, r.out};
}

} // namespace

TEST(Cancel, InterruptEndsTheTransferCompletesTheFileAndTheRun)
{
    // A live broadcast paced in real time: it would run for minutes.
    Server s =
        start_server({"--asf", test_data(mqsamples::SINE.name), "--live-loop", "--speed", "1"});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    std::string base = "http://127.0.0.1:" + std::to_string(s.port);
    Interrupted r = run_and_interrupt({base + "/live/feed.asf", base + "/other.asf"}, dir.path,
                                      "seq $00000003");
    EXPECT_EQ(r.status, 1);
    size_t notice = r.out.find("\n***CTRL-C\n");
    ASSERT_NE(notice, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Transfer aborted!\n", notice), std::string::npos) << r.out;
    // Without batch mode the run ends: the second reference is not parsed.
    EXPECT_EQ(r.out.find("Parsing URL: '" + base + "/other.asf'"), std::string::npos);
    // What came before the interrupt is a completed recording.
    std::string f = read_file(dir.path + "/feed.asf");
    const size_t header = mqsamples::SINE.header, fp = mqsamples::FILEPROPS;
    ASSERT_GT(f.size(), header);
    uint32_t packets = le32(f, fp + mqwire::FP_PACKETS);
    EXPECT_EQ(f.size(), header + mqsamples::PACKET * packets);
    EXPECT_GE(packets, 4u);
    EXPECT_EQ(le32(f, fp + mqwire::FP_FLAGS), 2u);

    // In batch mode the next reference is parsed and resolved, but nothing
    // is fetched for it.
    TempDir dir2;
    size_t before = server_requests(s).size();
    r = run_and_interrupt({"-b", base + "/live/feed.asf", base + "/other.asf"}, dir2.path,
                          "seq $00000003");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Parsing URL: '" + base + "/other.asf'\n"), std::string::npos) << r.out;
    EXPECT_EQ(server_requests(s).size(), before + 2); // probe and stream of the first only
}
