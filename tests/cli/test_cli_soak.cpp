// A long live recording: half an hour of stream time, played fast, with
// the recorder's resident memory sampled all along. Every packet passes
// through the same fixed buffers, so memory must stay flat however long
// the recording runs, and the completed header must describe all of it.

#include "asf_check.h"
#include "harness.h"
#include "samples.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace mqtest;

namespace {

// The stream is sine64k.wma (samples.h), played as a live loop.
using mqsamples::FILEPROPS;
using mqsamples::PACKET;
using mqsamples::SINE;
using mqwire::DO_PACKETS, mqwire::DO_SIZE;
using mqwire::FP_FILE_SIZE, mqwire::FP_FLAGS, mqwire::FP_PACKETS, mqwire::FP_PLAY;
using mqwire::send_time;
const uint32_t HALF_HOUR_MS = 30 * 60 * 1000;

// VmRSS of a process in KiB; -1 when it is gone or has not yet become
// `name` (between fork and exec it is still the test).
long rss_kib(pid_t pid, const std::string &name)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool named = false;
    while (std::getline(f, line)) {
        if (line.rfind("Name:", 0) == 0)
            named = line.find(name) != std::string::npos;
        else if (line.rfind("VmRSS:", 0) == 0)
            return named ? std::atol(line.c_str() + 6) : -1;
    }
    return -1;
}

struct sampled_run {
    int status = -1;
    std::vector<long> rss;  // KiB, every few milliseconds
    std::string out;
};

// Runs MQ_BINARY in dir with stdout and stderr into a file there, and
// samples its resident memory until it exits (killed after 120 s).
sampled_run run_sampled(const std::vector<std::string> &args, const std::string &dir)
{
    sampled_run s;
    std::vector<std::string> argv = {MQ_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (std::string &a : argv)
        cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    std::string outpath = dir + "/stdout.txt";

    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return s;
    }
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || chdir(dir.c_str()) != 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        close_inherited_descriptors();
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    const std::string name = "marrowquill";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int wstatus = 0;
    for (;;) {
        long kib = rss_kib(pid, name);
        if (kib > 0)
            s.rss.push_back(kib);
        if (waitpid(pid, &wstatus, WNOHANG) == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "marrowquill did not finish within 120 s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    s.out = read_file(outpath);
    return s;
}

TEST(SoakLive, HalfHourRecordingStaysFlatInMemory)
{
    // 30 minutes of stream time are some 4400 packets of sine64k.wma
    // (68 per round of about 28 s); 6000 leave the end to -m 30. Played
    // 1000 times faster than real time, the recording lasts a couple of
    // seconds: long enough for a few hundred samples of its memory.
    Server srv = start_server({"--asf", test_data(SINE.name), "--live-loop", "--max-packets",
                               "6000", "--speed", "1000", "--lifetime", "300"});
    ASSERT_NE(srv.port, 0);
    TempDir d;
    sampled_run r = run_sampled(
        {"-m", "30", "http://127.0.0.1:" + std::to_string(srv.port) + "/live/feed.asf"}, d.path);
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    EXPECT_NE(r.out.find("maxtime reached.\n"), std::string::npos);

    // The completed header describes the whole half hour.
    std::string path = d.path + "/feed.asf";
    std::string f = read_file(path);
    ASSERT_GT(f.size(), SINE.header);
    ASSERT_EQ((f.size() - SINE.header) % PACKET, 0u);
    uint64_t packets = (f.size() - SINE.header) / PACKET;
    std::vector<std::string> stored = asf_packets_of(path);
    ASSERT_EQ(stored.size(), packets);
    uint32_t greatest = 0;
    size_t beyond = 0;  // packets at or past the time limit
    for (const std::string &p : stored) {
        greatest = std::max(greatest, send_time(p));
        beyond += send_time(p) >= HALF_HOUR_MS;
    }
    EXPECT_EQ(beyond, 1u) << "the packet that reaches 30 minutes is the last one stored";
    EXPECT_GE(send_time(stored.back()), HALF_HOUR_MS);
    EXPECT_EQ(le64(f, FILEPROPS + FP_FILE_SIZE), f.size()) << "File Size";
    EXPECT_EQ(le64(f, FILEPROPS + FP_PACKETS), packets) << "Data Packets Count";
    EXPECT_GE(le64(f, FILEPROPS + FP_PLAY), greatest * 10000ull) << "Play Duration";
    EXPECT_EQ(mqwire::live_time_problem(f), "") << "Play and Send Duration";
    EXPECT_EQ(le32(f, FILEPROPS + FP_FLAGS), 2u) << "Flags";
    EXPECT_EQ(le64(f, SINE.header_object + DO_SIZE), packets * PACKET + mqwire::DATA_HEADER_SIZE)
        << "Data Object size";
    EXPECT_EQ(le32(f, SINE.header_object + DO_PACKETS), packets) << "Total Data Packets";

    // Memory: nothing in the last quarter of the run above the level
    // reached by the end of the first quarter (a little slack for pages
    // touched late, far less than any per-packet growth would give).
    const size_t n = r.rss.size();
    ASSERT_GE(n, 8u) << "too few memory samples to judge";
    long settled = r.rss[n / 4];
    long late = *std::max_element(r.rss.begin() + (long)(3 * n / 4), r.rss.end());
    std::cout << "[ soak     ] " << packets << " packets, " << n << " RSS samples: "
              << r.rss.front() << " KiB at start, " << settled << " KiB after a quarter, "
              << late << " KiB at most in the last quarter\n";
    EXPECT_LE(late, settled + 512) << "resident memory grew during the recording";
}

} // namespace
