// Live time that holds: a live recording's stored times follow the stream
// through a wrap of the server's 32-bit clock, bridge a jump of it forward
// or back, rise in every stream across every reconnection, and start at 0;
// -m counts the stream time stored, across splits and reconnections; and a
// file's Play Duration runs to the end of its last presentation time, the
// preroll included, so that a player gives it the stream's own duration.
//
// Each row runs the program against a server of its own (the test server's
// modes: --time-jump, a --time-base near 2^32, --close-after) and checks
// the exit status, the closing message, every stored file with the shared
// validator (asf_check.h: check_recording and live_time_problem) and, where
// ffprobe and ffmpeg are installed, what they read: the start and the
// duration, and a remux with -c copy that finds no timestamp going back.
// A looping VLC live server is the peer whose clock starts again at every
// loop.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "asf_check.h"
#include "harness.h"
#include "samples.h"

using namespace mqtest;

namespace {

using mqsamples::PACKET;
using mqsamples::PREROLL;
using mqsamples::SINE;
using mqsamples::TESTSRC;

bool have_ffmpeg()
{
    static int known = -1;
    if (known < 0) {
        Run r = run_program({"ffmpeg", "-version"}, "", 30);
        known = !r.timed_out && r.status == 0 && have_ffprobe();
    }
    return known == 1;
}

double probe_value(const std::string &path, const std::string &key)
{
    Run r = run_program({"ffprobe", "-v", "error", "-show_entries", "format=" + key, "-of",
                         "default=nw=1:nk=1", path},
                        "", 60);
    return std::atof(r.out.c_str());
}

// What ffmpeg says of a timestamp that goes back when it copies the
// recording into another file: "" when nothing.
std::string remux_complaints(const std::string &path, const std::string &dir)
{
    Run r = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "warning", "-i", path, "-c",
                         "copy", "-f", "asf", "-y", dir + "/remux.asf"},
                        dir, 60);
    std::string found;
    size_t at = 0;
    for (int lines = 0; lines < 3 && (at = r.err.find("Non-monotonous DTS", at)) != std::string::npos;
         lines++) {
        size_t end = r.err.find('\n', at);
        found += r.err.substr(at, end - at) + "\n";
        at = end;
    }
    return found;
}

// The recordings of a run: the files of dir but the raw captures, by name.
std::vector<std::string> recordings(const std::string &dir)
{
    std::vector<std::string> names;
    for (const std::string &n : files_in(dir))
        if (n.find("_raw") == std::string::npos && n != "remux.asf")
            names.push_back(n);
    return names;
}

// Checks every recording of a run, and gives the stream time they hold
// together, s: their Send Durations (a file's length, its Play Duration
// less the preroll), which live_time_problem has found to be what the
// packets say. ffprobe, where installed, must give each file its start at 0
// and that length, and a remux must keep every timestamp rising.
double check_live_files(const std::string &dir, const std::vector<std::string> &names,
                        int64_t start_slack, bool strict = true)
{
    double total = 0;
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        std::string f = read_file(dir + "/" + n);
        EXPECT_EQ(mqwire::check_recording(f), "");
        EXPECT_EQ(mqwire::live_time_problem(f, start_slack, strict), "");
        double length = (double)mqwire::expected_live_durations(f).send / 1000.0;
        total += length;
        if (!have_ffmpeg())
            continue;
        EXPECT_NEAR(probe_value(dir + "/" + n, "start_time"), 0.0, 0.1);
        EXPECT_NEAR(probe_value(dir + "/" + n, "duration"), length, 0.1);
        EXPECT_EQ(remux_complaints(dir + "/" + n, dir), "");
    }
    return total;
}

// sine64k.wma: a packet every 371 ms.
const double SINE_PACKET_S = 0.371;

} // namespace

// One row a finding, each with the server that shows it. The stored time
// of the whole recording is what -m asked for, to within the packet that
// reached the limit; where no -m is given, the stream's own.
TEST(LiveTime, TimesHoldThroughWrapsJumpsSplitsAndReconnections)
{
    struct Row {
        const char *what;
        std::vector<std::string> server;
        std::vector<std::string> args;
        const char *closing;
        std::vector<std::string> files;
        double minutes;              // the stream time the files hold together
        const char *said;            // a line the log holds, or nullptr
        bool tcp = false;            // over MMS over TCP (mmst_server)
    };
    const std::string sine = test_data(SINE.name), testsrc = test_data(TESTSRC.name);
    // 400 packets, 148 s of stream: a run that never reaches -m ends too.
    const Row rows[] = {
        {"1 the server's clock jumps 2^31 ms forward",
         {"--asf", sine, "--live-loop", "--max-packets", "400", "--time-jump", "20,2147483648"},
         {"-m", "1"}, "maxtime reached.\n", {"feed.asf"}, 1,
         // Packet 19 was sent at 107058 ms, the next one 2^31 ms after its
         // own time, 107430: it follows packet 19 by its Duration, 325 ms,
         // and 2 ms, as its presentation time must pass packet 19's last.
         "The stream's clock jumps from 1:47.058 to 24:20:33:11.078; the stored times go on at "
         "7.385.\n"},
        {"1 the server's clock steps 50 s back",
         {"--asf", sine, "--live-loop", "--max-packets", "400", "--time-jump", "20,-50000"},
         {"-m", "1"}, "maxtime reached.\n", {"feed.asf"}, 1,
         "The stream's clock jumps from 1:47.058 to 57.430; the stored times go on at 7.385.\n"},
        {"1 the server's 32-bit clock wraps after 7.3 s",
         {"--asf", sine, "--live-loop", "--max-packets", "400", "--time-base", "4294960000"},
         {"-m", "1"}, "maxtime reached.\n", {"feed.asf"}, 1, nullptr},
        {"1 the server's 32-bit clock wraps, over MMS over TCP",
         {"--asf", sine, "--live-loop", "--max-packets", "400", "--time-base", "4294960000"},
         {"-m", "1"}, "maxtime reached.\n", {"feed.asf"}, 1, nullptr, true},
        {"2 files of a minute, three in all, through a broken connection",
         {"--asf", sine, "--live-loop", "--max-packets", "1000", "--close-after", "800000",
          "--cut-count", "1"},
         {"-s", "1", "-m", "3", "-R", "3"}, "maxtime reached.\n",
         {"feed-1.asf", "feed-2.asf", "feed.asf"}, 3,
         "Connection lost, reconnecting in 1 s (try 1 of 3)...\n"},
        {"3 a whole live stream lasts what the stream does",
         {"--asf", testsrc, "--live"}, {}, "Transfer complete.\n", {"feed.asf"},
         (28146 - PREROLL) / 60000.0, nullptr},
        // The sample's last payload in a packet is presented the packet's
        // Duration after its Send Time, as the next connection's first
        // is: joined by that Duration alone, the two would share a time.
        {"3 reconnections whose server clock starts again",
         {"--asf", sine, "--live-loop", "--max-packets", "1000", "--close-after", "300000",
          "--cut-count", "2"},
         {"-m", "1", "-R", "3"}, "maxtime reached.\n", {"feed.asf"}, 1,
         "Connection lost, reconnecting in 1 s (try 1 of 3)...\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Server s = row.tcp ? start_mmst_server(row.server) : start_server(row.server);
        ASSERT_NE(s.port, 0);
        TempDir dir;
        std::vector<std::string> args = row.args;
        args.push_back(row.tcp ? "mmst://127.0.0.1:" + std::to_string(s.port) + "/live/feed.asf"
                               : url(s, "/live/feed.asf"));
        mqtest::Run r = run_clean(args, dir.path, 120);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count_of(r.out, row.closing), 1u) << r.out;
        if (row.said) {
            EXPECT_NE(r.out.find(row.said), std::string::npos) << r.out;
        }
        std::vector<std::string> names = recordings(dir.path);
        EXPECT_EQ(names, row.files);
        double total = check_live_files(dir.path, names, 0);
        // The packet that reaches the limit is stored: up to its end.
        EXPECT_GE(total, row.minutes * 60 - 0.001);
        EXPECT_LE(total, row.minutes * 60 + 2 * SINE_PACKET_S);
    }
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg and ffprobe are needed to read the recordings (apt-get install "
                        "ffmpeg); the rest was checked";
}

// ---------------------------------------------------------------- VLC

namespace {

// VLC in a process group of its own, ended with it: SIGTERM, which
// runuser and timeout pass on to VLC, then SIGKILL.
struct VlcServer {
    pid_t pid = -1;
    VlcServer(std::vector<std::string> argv)
    {
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            close_inherited_descriptors();
            std::vector<char *> v;
            for (std::string &a : argv)
                v.push_back(&a[0]);
            v.push_back(nullptr);
            execvp(v[0], v.data());
            _exit(127);
        }
        if (pid > 0)
            setpgid(pid, pid);
    }
    ~VlcServer()
    {
        if (pid <= 0)
            return;
        kill(-pid, SIGTERM);
        for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, WNOHANG);
    }
    VlcServer(const VlcServer &) = delete;
    VlcServer &operator=(const VlcServer &) = delete;
};

// Whether the server on port answers a probe with a stream header ($H):
// VLC listens before its stream has one.
bool serves_header(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, (sockaddr *)&a, sizeof a) == 0) {
        const std::string probe = "GET /live.asf HTTP/1.0\r\nUser-Agent: NSPlayer/4.1.0.3856\r\n"
                                  "Host: 127.0.0.1\r\n\r\n";
        timeval tv = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (send(fd, probe.data(), probe.size(), MSG_NOSIGNAL) == (ssize_t)probe.size()) {
            char buf[4096];
            ssize_t k;
            while (got.find("$H") == std::string::npos && got.size() < 65536 &&
                   (k = recv(fd, buf, sizeof buf, 0)) > 0)
                got.append(buf, (size_t)k);
        }
    }
    close(fd);
    return got.find("$H") != std::string::npos;
}

} // namespace

// VLC serving a sample in a loop as a live MMS-over-HTTP broadcast: its
// presentation times do not include the preroll, its packets' Send Times
// step back a little, and at every loop it drops its clients and starts
// its clock again. A minute recorded through those reconnections, for each
// sample (a sound stream; a picture and a sound): files that start at 0,
// whose times rise in every stream across each join, that ffmpeg copies
// without a complaint, and that hold the minute.
TEST(LiveTime, AMinuteFromALoopingVlcServerThroughItsReconnections)
{
    if (!have_vlc())
        GTEST_SKIP() << "VLC is needed (apt-get install vlc-bin vlc-plugin-base)";
    for (const mqsamples::Sample &sample : {SINE, TESTSRC}) {
        SCOPED_TRACE(sample.name);
        TempDir home;
        chmod(home.path.c_str(), 0777);
        write_file(home.path + "/" + sample.name, read_file(test_data(sample.name)));
        int port = 0;
        int probe = bind_loopback(&port);
        ASSERT_GE(probe, 0);
        close(probe);
        VlcServer vlc(vlc_argv({"-q", "--loop", home.path + "/" + sample.name, "--sout",
                                "#std{access=mmsh,mux=asfh,dst=127.0.0.1:" +
                                    std::to_string(port) + "/live.asf}"},
                               home.path, 150));
        ASSERT_GT(vlc.pid, 0);
        bool serving = false;
        for (int i = 0; i < 100 && !(serving = serves_header(port)); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(serving) << "VLC serves no stream header on port " << port;
        TempDir dir;
        mqtest::Run r = run_clean({"-m", "1", "-R", "5",
                           "http://127.0.0.1:" + std::to_string(port) + "/live.asf"},
                          dir.path, 120);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count_of(r.out, "maxtime reached.\n"), 1u) << r.out;
        EXPECT_GE(count_of(r.out, "Connection lost, reconnecting in 1 s"), 1u) << r.out;
        std::vector<std::string> names = recordings(dir.path);
        ASSERT_FALSE(names.empty());
        // VLC's earliest presentation time may lie a few ms before another
        // stream's, and it may give two objects of a stream one time.
        double total = check_live_files(dir.path, names, 100, false);
        EXPECT_NEAR(total, 60.0, 1.0);
    }
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg and ffprobe are needed to read the recordings (apt-get install "
                        "ffmpeg); the rest was checked";
}
