// Ctrl-C and the signals that stop a program: the notice, the end of the
// transfer, the completed file, the exit status, and the batch rule for
// the references that follow, nested runs included; and a closed standard
// output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "asf_check.h"
#include "harness.h"
#include "samples.h"
#include "wire.h"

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

// timeout, cron, systemd and job schedulers stop a program with SIGTERM; a
// closed terminal sends SIGHUP. Each ends a live recording as Ctrl-C does,
// with its own notice: the stored header is completed field by field as
// after Ctrl-C, and a second signal does not cut the completion short.
TEST(Cancel, TerminationSignalsCompleteTheFileAsCtrlCDoes)
{
    using namespace mqwire;
    using mqsamples::FILEPROPS;
    using mqsamples::PACKET;
    using mqsamples::SINE;
    Server s = start_server({"--asf", test_data(SINE.name), "--live-loop", "--speed", "2"});
    ASSERT_NE(s.port, 0);
    std::vector<Chunk> probe = parse_chunks(split_reply(fetch(s.port, "GET /x HTTP/1.0\r\n\r\n")).body);
    ASSERT_EQ(probe.size(), 1u);
    const std::string live_header = probe[0].body;
    struct {
        const char *name;
        std::vector<int> signals;
        const char *notice;
    } cases[] = {
        {"SIGINT", {SIGINT}, "\n***CTRL-C\n"},
        {"SIGTERM", {SIGTERM}, "\n***SIGTERM\n"},
        {"SIGHUP", {SIGHUP}, "\n***SIGHUP\n"},
        {"SIGTERM twice", {SIGTERM, SIGTERM}, "\n***SIGTERM\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Interrupted r = run_and_interrupt({"http://127.0.0.1:" + std::to_string(s.port) + "/live/feed.asf"},
                                          dir.path, "seq $00000003", c.signals);
        EXPECT_EQ(r.status, 1);
        size_t notice = r.out.find(c.notice);
        ASSERT_NE(notice, std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Transfer aborted!\n", notice), std::string::npos) << r.out;
        std::string f = read_file(dir.path + "/feed.asf");
        ASSERT_EQ(check_recording(f), "");
        ASSERT_GT(f.size(), SINE.header + 3 * PACKET);
        const uint64_t n = (f.size() - SINE.header) / PACKET;
        // The durations run to the end of the last presentation time.
        const mqwire::live_durations d = mqwire::expected_live_durations(f);
        const uint64_t play = d.play * 10000, send = d.send * 10000;
        const std::string h = f.substr(0, SINE.header);
        EXPECT_EQ(mqwire::live_time_problem(f), "");
        EXPECT_EQ(le64(h, FILEPROPS + FP_FILE_SIZE), f.size());
        EXPECT_EQ(le64(h, FILEPROPS + FP_PACKETS), n);
        EXPECT_EQ(le64(h, FILEPROPS + FP_PLAY), play);
        EXPECT_EQ(le64(h, FILEPROPS + FP_SEND), send);
        EXPECT_EQ(le32(h, FILEPROPS + FP_FLAGS), 2u);
        EXPECT_EQ(le64(h, SINE.header_object + DO_SIZE), n * PACKET + DATA_HEADER_SIZE);
        EXPECT_EQ(le64(h, SINE.header_object + DO_PACKETS), n);
        // And every other byte as the server sent it.
        EXPECT_TRUE(h == mqsamples::completed_live_header(live_header, f.size(), (uint32_t)n,
                                                          play, send));
    }
}

// A reader of the log that goes away (here: no reader at all) must not
// end the recording: the program stores the whole stream and exits 0.
TEST(Cancel, AClosedOutputPipeDoesNotEndTheRecording)
{
    Server s = start_server({"--asf", test_data(mqsamples::SINE.name)});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);  // before the program starts: no process can read the pipe
    std::string ref = "http://127.0.0.1:" + std::to_string(s.port) + "/sine64k.wma";
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        if (chdir(dir.path.c_str()) != 0 || null < 0)
            _exit(126);
        dup2(null, 0);
        dup2(p[1], 1);
        close_inherited_descriptors();
        execl(MQ_BINARY, MQ_BINARY, ref.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(p[1]);
    ASSERT_GT(pid, 0);
    int st = 0;
    for (int i = 0; i < 3000 && waitpid(pid, &st, WNOHANG) == 0; i++)
        usleep(10000);
    if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        FAIL() << "no end within 30 s";
    }
    EXPECT_FALSE(WIFSIGNALED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == read_file(test_data(mqsamples::SINE.name)));
}
