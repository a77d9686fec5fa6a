// Ctrl-C: the notice, the end of the transfer, the completed file, the
// exit status, and the batch rule for the references that follow, nested
// runs included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "samples.h"

using namespace mqtest;

namespace {

// Runs the program with stdout into a file, sends SIGINT once `trigger`
// appears in that output, and returns the exit status and the output.
struct Interrupted {
    int status = -1;
    std::string out;
};

Interrupted run_and_interrupt(const std::vector<std::string> &args, const std::string &cwd,
                              const std::string &trigger)
{
    Interrupted result;
    std::string outpath = cwd + "/.stdout";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        int fd = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDONLY);
        dup2(fd, 1);
        dup2(null, 0);
        std::vector<char *> argv{const_cast<char *>(MQ_BINARY)};
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(MQ_BINARY, argv.data());
        _exit(127);
    }
    bool sent = false;
    for (int i = 0; i < 3000; i++) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            result.out = read_file(outpath);
            unlink(outpath.c_str());
            EXPECT_TRUE(sent) << "ended before the interrupt";
            return result;
        }
        if (!sent && read_file(outpath).find(trigger) != std::string::npos) {
            kill(pid, SIGINT);
            sent = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "no end within 30 s";
    return result;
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

// In batch mode the interrupt stays pending for the rest of the run: a
// local document after the interrupted reference is read, but its nested
// run does not clear the flag, so nothing it names is fetched.
TEST(Cancel, BatchModeKeepsTheInterruptAcrossNestedRuns)
{
    Server live =
        start_server({"--asf", test_data(mqsamples::SINE.name), "--live-loop", "--speed", "1"});
    Server later = start_server({"--asf", test_data(mqsamples::SINE.name)});
    ASSERT_NE(live.port, 0);
    ASSERT_NE(later.port, 0);
    TempDir dir;
    std::string after = "http://127.0.0.1:" + std::to_string(later.port) + "/after.wma";
    write_file(dir.path + "/local.asx", "<ASX><Entry><Ref href=\"" + after + "\"/></Entry></ASX>\r\n");
    Interrupted r = run_and_interrupt(
        {"-b", "http://127.0.0.1:" + std::to_string(live.port) + "/live/feed.asf", "local.asx"},
        dir.path, "seq $00000003");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Transfer aborted!\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Parsing URL: '" + after + "'\n"), std::string::npos) << r.out;
    EXPECT_TRUE(server_requests(later).empty());
    EXPECT_FALSE(file_exists(dir.path + "/after.wma"));
}
