// The status line: what the program shows when standard output is a
// terminal, in tmux and on a pseudo-terminal of the harness, against what
// the same run prints into a pipe, which is the log of the program before
// the status line existed, computed from the stream sent.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace mqtest;

namespace {

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    if (from < text.size())
        lines.push_back(text.substr(from));
    return lines;
}

// Empty lines at both ends dropped.
std::vector<std::string> trimmed(std::vector<std::string> lines)
{
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    size_t first = 0;
    while (first < lines.size() && lines[first].empty())
        first++;
    return std::vector<std::string>(lines.begin() + (long)first, lines.end());
}

// What a terminal shows after bytes, all lines kept: "\r" returns to the
// start of the line, ESC [ K erases from the cursor to its end, "\n"
// starts the next line; any other byte is written at the cursor.
std::vector<std::string> screen_of(const std::string &bytes)
{
    std::vector<std::string> lines(1);
    size_t col = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        std::string &line = lines.back();
        char c = bytes[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            col = 0;
        } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
            line.resize(std::min(col, line.size()));
            i += 2;
        } else {
            if (col >= line.size())
                line.resize(col + 1, ' ');
            line[col++] = c;
        }
    }
    return trimmed(lines);
}

// The per-chunk progress line: "%5d kB (%2d%%), HDR: ...".
bool is_chunk_line(const std::string &line)
{
    static const std::regex chunk("^ *[0-9]+ kB \\( ?[0-9]+%\\), HDR: .*");
    return std::regex_match(line, chunk);
}

std::vector<std::string> without_chunk_lines(const std::vector<std::string> &lines)
{
    std::vector<std::string> kept;
    for (const std::string &l : lines)
        if (!is_chunk_line(l))
            kept.push_back(l);
    return kept;
}

// The live stream of these tests: 250 packets of 800 bytes, 20 ms apart,
// 50 a second, each one a chunk line in a log; 4.98 s of stream time.
const std::vector<std::string> LIVE = {"--synthetic", "1000,800", "--step", "20", "--live-loop",
                                       "--max-packets", "250"};
const double LIVE_SECONDS = 4.98;
// feed.asf  <kB> kB  <M:SS>  <rate> kB/s  live
const std::regex LIVE_STATUS("feed\\.asf  ([0-9]+) kB  ([0-9]+):([0-9][0-9])  (-|[0-9.]+) kB/s  live");

// The log the program writes into a pipe for the live stream of server s,
// as before there was a status line, computed from what went over the
// wire: the URL; for the probe and the stream request, the length of the
// request s received and the line of the stream header's chunk; then the
// stream as a server of the same options sends it, a line for each data
// chunk: the kB stored before it (the stream header and the packets before
// it), 0 % (live), its type and part flags, its length, its number in the
// recording (from 0) and its time, the send time less the first packet's,
// in seconds (under a minute here).
std::string live_log(const Server &s)
{
    std::vector<std::string> requests = server_requests(s);
    EXPECT_EQ(requests.size(), 2u);
    Server same = start_server(LIVE);
    Reply reply = split_reply(
        fetch(same.port, "GET /live/feed.asf HTTP/1.0\r\nPragma: xPlayStrm=1\r\n\r\n"));
    std::vector<Chunk> chunks = parse_chunks(reply.body);
    EXPECT_EQ(reply.code(), 200);
    if (chunks.size() < 2 || chunks.front().type != 'H' || chunks.back().type != 'E') {
        ADD_FAILURE() << "no live stream from the server";
        return "";
    }
    auto line = [](size_t before, const Chunk &c, size_t number, const std::string &tc) {
        char b[128];
        std::snprintf(b, sizeof b, "%5d kB (%2d%%), HDR: $%04x, part: $%04x, %4d bytes, seq $%08x, tc: %s\n",
                      (int)(before / 1024), 0, c.type16, c.flags, (int)c.length, (unsigned)number,
                      tc.c_str());
        return std::string(b);
    };
    const Chunk &header = chunks.front();
    std::string log = "Parsing URL: '" + url(s, "/live/feed.asf") + "'\nResolving host: '127.0.0.1'\n";
    for (size_t k = 0; k < 2 && k < requests.size(); k++)
        log += "connecting to: 127.0.0.1\nsending request [" + std::to_string(requests[k].size()) +
               " bytes]\nwaiting for reply...\nreply: 200 - OK\n" + line(0, header, 0, "???") +
               "received ASF header!\n" +
               (k == 0 ? "Opening file 'feed.asf' for output\n" : "receiving stream...\n");
    size_t stored = header.body.size();
    uint32_t first = mqwire::send_time(chunks[1].body);
    for (size_t i = 1; i + 1 < chunks.size(); i++) {
        const Chunk &c = chunks[i];
        uint32_t t = mqwire::send_time(c.body) - first;
        char tc[32];
        std::snprintf(tc, sizeof tc, "%u.%03u", t / 1000, t % 1000);
        log += line(stored, c, i - 1, tc);
        stored += c.body.size();
    }
    return log + "Transfer complete.\n";
}

// ------------------------------------------------------------------ tmux

// A tmux server of its own (socket and configuration in a temporary
// directory), stopped with its sessions when it goes out of scope.
struct Tmux {
    TempDir dir;
    std::string sock = dir.path + "/tmux.sock";

    Tmux()
    {
        // A pane stays when its program ends, with nothing but the program
        // on the screen.
        write_file(dir.path + "/tmux.conf",
                   "set -g remain-on-exit on\nset -g status off\nset -g history-limit 5000\n");
    }
    ~Tmux() { run({"kill-server"}); }

    Run run(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {"tmux", "-S", sock, "-f", dir.path + "/tmux.conf"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, dir.path, 20);
    }

    // The pane's lines, without the notice tmux adds once its program ended.
    std::vector<std::string> screen() const
    {
        std::vector<std::string> lines = lines_of(run({"capture-pane", "-p", "-t", "mq"}).out);
        for (auto l = lines.begin(); l != lines.end();)
            l = l->rfind("Pane is dead", 0) == 0 ? lines.erase(l) : l + 1;
        return trimmed(lines);
    }
};

bool have_tmux() { return run_program({"tmux", "-V"}, "/", 10).status == 0; }

// The status lines of a screen, and where the last one stands.
struct Status {
    int count = 0;
    size_t at = 0;
    long kb = -1;
    long seconds = -1;
};

Status status_of(const std::vector<std::string> &screen)
{
    Status s;
    for (size_t i = 0; i < screen.size(); i++) {
        std::smatch m;
        if (std::regex_match(screen[i], m, LIVE_STATUS)) {
            s.count++;
            s.at = i;
            s.kb = std::stol(m[1]);
            s.seconds = std::stol(m[2]) * 60 + std::stol(m[3]);
        }
    }
    return s;
}

// Polls the screen (every 50 ms, 30 s at most) until done(status) holds.
std::vector<std::string> screen_when(const Tmux &t, const std::function<bool(const Status &)> &done)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> screen;
    while (std::chrono::steady_clock::now() < end) {
        screen = t.screen();
        if (done(status_of(screen)))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return screen;
}

// A screen in mid-recording: one status line, the last, with the messages
// so far above it, as the log has them, and no chunk line.
void expect_recording_screen(const std::vector<std::string> &screen,
                             const std::vector<std::string> &messages)
{
    Status s = status_of(screen);
    ASSERT_EQ(s.count, 1) << testing::PrintToString(screen);
    EXPECT_EQ(s.at, screen.size() - 1) << testing::PrintToString(screen);
    std::vector<std::string> above(screen.begin(), screen.begin() + (long)s.at);
    ASSERT_LE(above.size(), messages.size());
    EXPECT_EQ(above, std::vector<std::string>(messages.begin(), messages.begin() + (long)above.size()));
}

} // namespace

// A live broadcast played in real time, 50 packets a second, recorded in a
// tmux pane: one status line grows in place below the messages, no chunk
// line is shown, and the line is redrawn at most ten times a second of
// stream time. The same recording into a pipe prints the log of old.
TEST(CliTerminal, LiveStatusLineInTmux)
{
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed (apt-get install tmux): the status line is not "
                        "checked in a terminal";
    Server paced = start_server([] {
        std::vector<std::string> a = LIVE;
        a.insert(a.end(), {"--speed", "1"});
        return a;
    }());
    ASSERT_NE(paced.port, 0);

    Tmux t;
    TempDir rec;
    std::string raw = t.dir.path + "/raw";
    // The program waits for a line on its terminal, so that the pipe that
    // copies what the pane receives is in place before it writes anything;
    // its exit status goes to a file (tmux does not always learn it).
    std::string status = t.dir.path + "/status";
    ASSERT_EQ(t.run({"new-session", "-d", "-s", "mq", "-x", "150", "-y", "60", "-c", rec.path,
                     "sh", "-c", "read go; \"$0\" \"$@\"; echo $? > " + status + ".new; mv " +
                         status + ".new " + status,
                     MQ_BINARY, url(paced, "/live/feed.asf")})
                  .status,
              0);
    ASSERT_EQ(t.run({"pipe-pane", "-t", "mq", "-o", "cat > " + raw + "; touch " + raw + ".done"})
                  .status,
              0);
    ASSERT_EQ(t.run({"send-keys", "-t", "mq", "Enter"}).status, 0);

    std::vector<std::string> first = screen_when(t, [](const Status &s) { return s.kb > 0; });
    // Both requests have come by now.
    const std::vector<std::string> messages = without_chunk_lines(lines_of(live_log(paced)));
    Status s1 = status_of(first);
    ASSERT_GT(s1.kb, 0) << testing::PrintToString(first);
    expect_recording_screen(first, messages);
    std::vector<std::string> second =
        screen_when(t, [&](const Status &s) { return s.seconds > s1.seconds; });
    Status s2 = status_of(second);
    expect_recording_screen(second, messages);
    EXPECT_GT(s2.kb, s1.kb);
    EXPECT_GT(s2.seconds, s1.seconds);

    // The end: every message of the log, in its order, then the status line
    // with all that was stored (280 header bytes and 250 packets), ended.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!file_exists(status) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(status), "0\n") << "the program's exit status";
    std::vector<std::string> last = t.screen();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(std::vector<std::string>(last.begin(), last.end() - 1), messages);
    EXPECT_TRUE(std::regex_match(last.back(),
                                 std::regex("feed\\.asf  195 kB  0:04  [0-9.]+ kB/s  live")))
        << last.back();
    EXPECT_EQ(file_size(rec.path + "/feed.asf"), 280 + 250 * 800);

    // What the pane received: the status line drawn again and again, never
    // more often than ten times a second of the stream, and never a chunk
    // line. The slack of 5 allows for the last values drawn at the end and
    // for packets that reach the program later than they were sent; every
    // chunk drawn would be 250 draws.
    t.run({"kill-server"});
    auto done = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!file_exists(raw + ".done") && std::chrono::steady_clock::now() < done)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string bytes = read_file(raw);
    size_t draws = count_of(bytes, "\rfeed.asf  ");
    std::cout << "[ status   ] " << draws << " draws of the status line for " << LIVE_SECONDS
              << " s of stream and 250 chunks\n";
    EXPECT_GE(draws, 2u);
    EXPECT_LE(draws, (size_t)(10 * LIVE_SECONDS) + 5);
    EXPECT_EQ(bytes.find(" kB ( 0%), HDR:"), std::string::npos);

    // The same recording with standard output to a pipe: the log, byte for
    // byte.
    Server fast = start_server(LIVE);
    ASSERT_NE(fast.port, 0);
    TempDir piped;
    mqtest::Run r = run_clean({url(fast, "/live/feed.asf")}, piped.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, live_log(fast));
}

// On a terminal of the harness: the screen holds what the pipe shows, the
// chunk lines left out unless -v, and below it the last status line, with
// what it says about the stream.
TEST(CliTerminal, StatusLineOnAPseudoTerminal)
{
    const struct {
        const char *name;
        std::vector<std::string> server;
        std::string path;
        std::vector<std::string> options;
        const char *status;   // the last status line, as a pattern
    } cases[] = {
        // 60 packets 20 ms apart, played in real time: the last one at
        // 1180 ms of 1200, and a whole download ends at 100 %; a rate
        // measured.
        {"on demand", {"--synthetic", "60,800", "--step", "20", "--speed", "1"}, "/clip.wma", {},
         "clip\\.wma  47 kB  0:01  [0-9.]+ kB/s  100%  0:00 left"},
        {"live with a time limit", {"--synthetic", "30,800", "--live"}, "/live/feed.asf",
         {"-m", "1"}, "feed\\.asf  23 kB  0:02  (-|[0-9.]+) kB/s  live, limit 1:00"},
        {"live without one", {"--synthetic", "30,800", "--live"}, "/live/feed.asf", {},
         "feed\\.asf  23 kB  0:02  (-|[0-9.]+) kB/s  live"},
        // A control character of the URL never reaches the name.
        {"a control character in the name", {"--synthetic", "5,800"}, "/a%07b.wma", {},
         "a_b\\.wma  4 kB  0:00  (-|[0-9.]+) kB/s  100%  0:00 left"},
        {"-v", {"--synthetic", "5,800"}, "/clip.wma", {"-v"},
         "clip\\.wma  4 kB  0:00  (-|[0-9.]+) kB/s  100%  0:00 left"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Server s = start_server(c.server);
        ASSERT_NE(s.port, 0);
        std::vector<std::string> args = c.options;
        args.push_back(url(s, c.path));
        TempDir piped, shown;
        mqtest::Run p = run_clean(args, piped.path);
        mqtest::Run t = run_on_terminal(args, shown.path);
        EXPECT_EQ(t.status, p.status);
        EXPECT_EQ(t.err, "");
        bool verbose = !c.options.empty() && c.options[0] == "-v";
        std::vector<std::string> want = lines_of(p.out);
        if (!verbose)
            want = without_chunk_lines(want);
        std::vector<std::string> screen = screen_of(t.out);
        ASSERT_FALSE(screen.empty());
        EXPECT_EQ(std::vector<std::string>(screen.begin(), screen.end() - 1), want);
        EXPECT_TRUE(std::regex_match(screen.back(), std::regex(c.status))) << screen.back();
        // The status line ends with its line end, and only there is ESC.
        EXPECT_EQ(t.out.substr(t.out.size() - 4), "\x1b[K\n");
        EXPECT_EQ(count_of(t.out, "\x1b"), count_of(t.out, "\x1b[K"));
        if (verbose) {
            EXPECT_EQ(p.out, run_clean({url(s, c.path)}, TempDir().path).out)
                << "-v changes nothing away from a terminal";
        }
    }
}

// A terminal too narrow for the name and the figures: the figures stay
// whole, the name keeps its start and shows its cut, "..."; where not even
// that fits, the figures stand alone, cut at the edge. In tmux, 60 columns
// wide, and on pseudo-terminals of other widths. The line never takes the
// last column, so it never wraps.
TEST(CliTerminal, ANarrowTerminalCutsTheNameAndKeepsTheFigures)
{
    const std::string name = "a-recording-with-a-rather-long-name-of-its-own.wma";
    const std::string figures = "  23 kB  0:00  (-|[0-9.]+) kB/s  100%  0:00 left";
    Server s = start_server({"--synthetic", "30,800", "--step", "20"});
    ASSERT_NE(s.port, 0);
    const std::string u = url(s, "/" + name);
    // The name's start, cut and marked, and the figures: the line fills
    // the width but its last column.
    const std::regex cut("(a[-a-z]*)\\.\\.\\." + figures);
    auto expect_cut = [&](const std::string &line, size_t cols) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, cut)) << line;
        EXPECT_EQ(name.compare(0, m[1].length(), m[1].str()), 0) << line;
        EXPECT_EQ(line.size(), cols - 1) << line;
    };
    for (size_t cols : {120, 60, 45, 30}) {
        SCOPED_TRACE(cols);
        TempDir dir;
        mqtest::Run t = run_on_terminal({u}, dir.path, (int)cols);
        EXPECT_EQ(t.status, 0);
        std::vector<std::string> screen = screen_of(t.out);
        ASSERT_FALSE(screen.empty());
        const std::string &line = screen.back();
        if (cols == 120) {
            EXPECT_TRUE(std::regex_match(line, std::regex(name + figures))) << line;
        } else if (cols >= 45) {
            expect_cut(line, cols);
        } else {
            // No room for a character of the name: the figures alone, cut
            // at the edge.
            EXPECT_EQ(line.rfind("23 kB  0:00  ", 0), 0u) << line;
            EXPECT_EQ(line.size(), cols - 1) << line;
        }
    }

    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed (apt-get install tmux): the narrow status line is "
                        "not checked in tmux";
    Tmux t;
    TempDir rec;
    std::string status = t.dir.path + "/status";
    ASSERT_EQ(t.run({"new-session", "-d", "-s", "mq", "-x", "60", "-y", "40", "-c", rec.path,
                     "sh", "-c", "\"$0\" \"$@\"; echo $? > " + status + ".new; mv " + status +
                         ".new " + status,
                     MQ_BINARY, u})
                  .status,
              0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!file_exists(status) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(status), "0\n") << "the program's exit status";
    std::vector<std::string> last = t.screen();
    ASSERT_FALSE(last.empty());
    expect_cut(last.back(), 60);
    EXPECT_GT(file_size(rec.path + "/" + name), 0);
}

// With -o - the stream takes standard output (here a file) and the
// messages go to standard error, a tmux pane: the status line stands
// there, below the messages and without chunk lines, and ends at 100 %.
TEST(CliTerminal, WithTheStreamOnStandardOutputTheStatusLineIsOnStandardError)
{
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed (apt-get install tmux): the status line is not "
                        "checked in a terminal";
    Server s = start_server({"--asf", test_data("sine64k.wma")});
    ASSERT_NE(s.port, 0);
    Tmux t;
    TempDir rec;
    std::string status = t.dir.path + "/status";
    ASSERT_EQ(t.run({"new-session", "-d", "-s", "mq", "-x", "120", "-y", "40", "-c", rec.path,
                     "sh", "-c", "\"$0\" -o - \"$1\" > stream.asf; echo $? > " + status +
                         ".new; mv " + status + ".new " + status,
                     MQ_BINARY, url(s, "/sine64k.wma")})
                  .status,
              0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!file_exists(status) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(status), "0\n") << "the program's exit status";
    std::vector<std::string> screen = t.screen();
    ASSERT_GE(screen.size(), 2u);
    EXPECT_TRUE(std::regex_match(screen.back(),
                                 std::regex("standard output  212 kB  0:25  (-|[0-9.]+) kB/s  "
                                            "100%  0:00 left")))
        << testing::PrintToString(screen);
    EXPECT_EQ(screen[screen.size() - 2], "Transfer complete.");
    EXPECT_TRUE(without_chunk_lines(screen) == screen) << testing::PrintToString(screen);
    EXPECT_TRUE(read_file(rec.path + "/stream.asf") == read_file(test_data("sine64k.wma")));
    EXPECT_EQ(files_in(rec.path), std::vector<std::string>{"stream.asf"});
}
