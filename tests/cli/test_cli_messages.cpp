// What the program says when a reference cannot be recorded, and what it
// then does: a reply that is no stream, a playlist that cannot be read, a
// URL that names no file, a server that asks for a password (on a terminal
// too), a cancellation, a resumed file of another stream, and -R for a first
// connection that fails. Each row has a server or a scripted reply of its
// own and checks the exit status and the console output.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "samples.h"

using namespace mqtest;

namespace {

using mqsamples::PACKET;
using mqsamples::SINE;
using mqsamples::TESTSRC;

// ------------------------------------------------------------------ gate

// Reads what the client sends up to the blank line of its request (10 s at
// most).
std::string read_request(int fd)
{
    std::string request;
    char buf[4096];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (request.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k <= 0)
            break;
        request.append(buf, (size_t)k);
    }
    return request;
}

void send_all(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t k = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (k <= 0)
            return;
        sent += (size_t)k;
    }
}

// A server of the test's own on 127.0.0.1 whose port is held from the
// start, but which refuses every connection (nothing listens) until it is
// opened. Then connection k (from 0) gets the k-th script, and every
// connection past the scripts is passed on to the upstream port, byte for
// byte both ways, until either side closes.
class Gate {
public:
    using Script = std::function<void(int fd)>;

    Gate(std::vector<Script> scripts, int upstream)
        : scripts_(std::move(scripts)), upstream_(upstream)
    {
        listener_ = bind_loopback(&port);
    }

    ~Gate()
    {
        stop_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        if (listener_ >= 0)
            close(listener_);
    }

    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    void open()
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (acceptor_.joinable() || listener_ < 0)
            return;
        if (listen(listener_, 16) != 0) {
            ADD_FAILURE() << "gate: listen failed";
            return;
        }
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    int connections() const { return connections_; }

    int port = 0;

private:
    void accept_loop()
    {
        while (!stop_) {
            pollfd p = {listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            size_t k = (size_t)connections_++;
            if (k < scripts_.size())
                scripts_[k](fd);
            else
                forward(fd);
            close(fd);
        }
    }

    void forward(int fd)
    {
        int up = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)upstream_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (up < 0 || connect(up, (const sockaddr *)&a, sizeof a) != 0) {
            ADD_FAILURE() << "gate: no upstream";
            if (up >= 0)
                close(up);
            return;
        }
        char buf[65536];
        while (!stop_) {
            pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            bool ended = false;
            for (int i = 0; i < 2; i++) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t k = recv(p[i].fd, buf, sizeof buf, 0);
                if (k <= 0) {
                    ended = true;
                    break;
                }
                send_all(p[1 - i].fd, std::string(buf, (size_t)k));
            }
            if (ended)
                break;
        }
        close(up);
    }

    std::vector<Script> scripts_;
    int upstream_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::thread acceptor_;
};

// Scripts of a gate's connection: the reply header cut before its blank
// line, and a reset (a close with SO_LINGER 0) once the request came.
void cut_reply(int fd)
{
    read_request(fd);
    send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n");
}

void reset(int fd)
{
    read_request(fd);
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// --------------------------------------------------------------- scenes

// What a row works with: the directory it runs in ({W} in its texts), the
// test server ({P}), the gate ({G}) and the arguments.
struct Scene {
    TempDir work;
    TempDir scripts;
    Server server;
    std::unique_ptr<Gate> gate;
    std::vector<std::string> args;

    void serve(const std::vector<std::string> &server_args)
    {
        server = start_server(server_args);
        ASSERT_NE(server.port, 0);
    }
    void reply(const std::string &bytes)
    {
        write_file(scripts.path + "/reply", bytes);
        serve({"--reply", scripts.path + "/reply"});
    }
    std::string text(const std::string &t) const
    {
        return replace_all(t, {{"{W}", work.path},
                               {"{P}", std::to_string(server.port)},
                               {"{G}", std::to_string(gate ? gate->port : 0)}});
    }
};

std::string sine() { return test_data(SINE.name); }

// The first bytes of a sample: its stream header and n packets.
std::string head_of(const mqsamples::Sample &s, size_t n)
{
    return read_file(test_data(s.name)).substr(0, s.header + n * PACKET);
}

std::string after(const std::string &out, const std::string &mark)
{
    size_t at = out.rfind(mark);
    if (at == std::string::npos)
        return "<no " + mark + ">";
    // A packet whose bytes had come when the signal did may still be
    // stored, with its progress line: that is no word about the
    // connection, and is left out.
    std::string rest, line;
    for (size_t from = at + mark.size(); from < out.size();) {
        size_t end = out.find('\n', from);
        end = end == std::string::npos ? out.size() : end + 1;
        line = out.substr(from, end - from);
        if (!(line.rfind("    ", 0) == 0 && line.find(" kB (") != std::string::npos))
            rest += line;
        from = end;
    }
    return rest;
}

struct Row {
    const char *name;
    std::function<void(Scene &)> setup;     // the server, files and args
    int status;
    std::vector<std::string> lines;         // in this order; {W} {P} {G} replaced
    std::vector<std::string> absent;        // nowhere in the output
    const char *signal_after;               // SIGTERM once this is printed; or nullptr
    const char *open_after;                 // the gate opens once this is printed; or nullptr
    std::function<void(Scene &, const mqtest::Run &)> check; // or nullptr
};

const char *const NO_STREAM = "The server sent text/html, not a stream.\n";
const char *const ASK_FOR_A = "The server asks for a password; give it with -a user:password.\n";
const char *const NO_NAME = "The URL names no file; give one with -o.\n";

std::vector<Row> rows()
{
    auto nothing_stored = [](Scene &sc, const mqtest::Run &) {
        std::vector<std::string> names = files_in(sc.work.path);
        EXPECT_TRUE(names.empty()) << testing::PrintToString(names);
    };
    auto whole_sine = [](Scene &sc, const mqtest::Run &) {
        EXPECT_TRUE(read_file(sc.work.path + "/sine64k.wma") == read_file(sine()));
    };
    auto requests = [](size_t n) {
        return [n](Scene &sc, const mqtest::Run &) {
            EXPECT_EQ(server_requests(sc.server).size(), n);
        };
    };
    return {
        // A reply that is no stream says what the server sent.
        {"an HTML page",
         [](Scene &sc) {
             sc.reply(http_reply("HTTP/1.0 200 OK", {"Content-Type: text/html"},
                                 "<html><body>Moved to our new player</body></html>"));
             sc.args = {sc.text("http://127.0.0.1:{P}/radio/live.asf")};
         },
         1, {"reply: 200 - OK\n", NO_STREAM}, {}, nullptr, nullptr, nothing_stored},
        {"a reply without a content type",
         [](Scene &sc) {
             sc.reply("HTTP/1.0 200 OK\r\n\r\nhello");
             sc.args = {sc.text("http://127.0.0.1:{P}/x.asf")};
         },
         1, {"unknown content-type: \n", "reply: 200 - OK\n",
             "The server sent a reply without a content type, not a stream.\n"},
         {}, nullptr, nullptr, nothing_stored},
        {"a picture",
         [](Scene &sc) {
             sc.reply(http_reply("HTTP/1.0 200 OK", {"Content-Type: image/png"}, "\x89PNG"));
             sc.args = {sc.text("http://127.0.0.1:{P}/x.asf")};
         },
         1, {"unknown content-type: image/png\n", "reply: 200 - OK\n",
             "The server sent image/png, not a stream.\n"},
         {}, nullptr, nullptr, nothing_stored},

        // A local playlist that cannot be read is said with the system's
        // words, and nothing else is tried.
        {"a missing playlist", [](Scene &sc) { sc.args = {"list.asx"}; }, 1,
         {"Cannot read 'list.asx': No such file or directory\n"}, {"Invalid URL format!"},
         nullptr, nullptr,
         [](Scene &, const mqtest::Run &r) {
             EXPECT_EQ(r.out, "Cannot read 'list.asx': No such file or directory\n");
         }},
        {"a playlist in a missing directory",
         [](Scene &sc) { sc.args = {sc.text("{W}/gone/list.asx")}; }, 1,
         {"Cannot read '{W}/gone/list.asx': No such file or directory\n"}, {"Parsing URL"},
         nullptr, nullptr, nullptr},
        {"a directory named as a playlist",
         [](Scene &sc) {
             ASSERT_EQ(mkdir((sc.work.path + "/lists").c_str(), 0700), 0);
             sc.args = {"lists"};
         },
         1, {"Cannot read 'lists': Is a directory\n"}, {"Invalid URL format!"}, nullptr, nullptr,
         nullptr},

        // A URL that names no file asks for -o, and stores nothing.
        {"a URL that ends in '/'",
         [](Scene &sc) {
             sc.serve({"--asf", sine()});
             sc.args = {sc.text("http://127.0.0.1:{P}/radio/")};
         },
         1, {"reply: 200 - OK\n", NO_NAME}, {"Opening file"}, nullptr, nullptr, nothing_stored},
        {"the same URL with -o",
         [](Scene &sc) {
             sc.serve({"--asf", sine()});
             sc.args = {"-o", "talk.wma", sc.text("http://127.0.0.1:{P}/radio/")};
         },
         0, {"Opening file 'talk.wma' for output\n", "Transfer complete.\n"}, {NO_NAME}, nullptr,
         nullptr,
         [](Scene &sc, const mqtest::Run &) {
             EXPECT_TRUE(read_file(sc.work.path + "/talk.wma") == read_file(sine()));
         }},

        // A 401 without credentials says how to give them; nobody is asked
        // away from a terminal.
        {"a 401 without -a",
         [](Scene &sc) {
             sc.serve({"--asf", sine(), "--auth", "joe:secret"});
             sc.args = {sc.text("http://127.0.0.1:{P}/x.wma")};
         },
         1, {"reply: 401 - Unauthorized\n", ASK_FOR_A}, {"Authorization cancelled!"}, nullptr,
         nullptr, requests(1)},
        {"a 401 without -a, in batch mode",
         [](Scene &sc) {
             sc.serve({"--asf", sine(), "--auth", "joe:secret"});
             sc.args = {"-b", sc.text("http://127.0.0.1:{P}/x.wma")};
         },
         1, {"reply: 401 - Unauthorized\n", ASK_FOR_A}, {"Authorization cancelled!"}, nullptr,
         nullptr, requests(1)},

        // After a cancellation its notice is the last word about the
        // transfer: no connection error follows it.
        {"SIGTERM during a stream",
         [](Scene &sc) {
             sc.serve({"--synthetic", "300,800", "--speed", "1"});
             sc.args = {sc.text("http://127.0.0.1:{P}/clip.wma")};
         },
         1, {"receiving stream...\n", "***SIGTERM\n"}, {"Connection reset"}, "HDR: $4424", nullptr,
         [](Scene &, const mqtest::Run &r) {
             EXPECT_EQ(after(r.out, "***SIGTERM\n"), "Transfer aborted!\n");
         }},
        {"SIGTERM during a stream over MMS over TCP",
         [](Scene &sc) {
             sc.server = start_mmst_server({"--asf", sine(), "--speed", "1"});
             ASSERT_NE(sc.server.port, 0);
             sc.args = {sc.text("mmst://127.0.0.1:{P}/clip.wma")};
         },
         1, {"receiving stream...\n", "***SIGTERM\n"}, {"Connection reset"}, "packet $00000001",
         nullptr,
         [](Scene &, const mqtest::Run &r) {
             EXPECT_EQ(after(r.out, "***SIGTERM\n"), "Transfer aborted!\n");
         }},
        {"SIGTERM while the reply is awaited",
         [](Scene &sc) {
             sc.serve({"--asf", sine(), "--mute-from", "1"});
             sc.args = {sc.text("http://127.0.0.1:{P}/clip.wma")};
         },
         1, {"waiting for reply...\n", "***SIGTERM\n"}, {"readfromstream()"},
         "waiting for reply...\n", nullptr,
         [](Scene &, const mqtest::Run &r) { EXPECT_EQ(after(r.out, "***SIGTERM\n"), ""); }},
        {"SIGTERM between the tries of a first connection",
         [](Scene &sc) {
             sc.gate = std::make_unique<Gate>(std::vector<Gate::Script>{}, 0);
             sc.args = {"-R", "5", sc.text("http://127.0.0.1:{G}/clip.wma")};
         },
         1, {"Connection failed, reconnecting in 1 s (try 1 of 5)...\n", "***SIGTERM\n"},
         {"Gave up", "try 2 of 5"}, "reconnecting in 1 s", nullptr,
         [](Scene &, const mqtest::Run &r) { EXPECT_EQ(after(r.out, "***SIGTERM\n"), ""); }},

        // A resumed file is appended to only once its header is the
        // stream's.
        {"a resumed file that holds another stream",
         [](Scene &sc) {
             write_file(sc.work.path + "/sine64k.wma", head_of(TESTSRC, 5));
             sc.serve({"--asf", sine()});
             sc.args = {sc.text("http://127.0.0.1:{P}/sine64k.wma")};
         },
         1, {"The file 'sine64k.wma' holds another stream; it is left as it is.\n"},
         {"Appending to existing file!"}, nullptr, nullptr,
         [](Scene &sc, const mqtest::Run &) {
             EXPECT_TRUE(read_file(sc.work.path + "/sine64k.wma") == head_of(TESTSRC, 5));
         }},
        {"a resumed file of the same stream",
         [](Scene &sc) {
             write_file(sc.work.path + "/sine64k.wma", head_of(SINE, 5));
             sc.serve({"--asf", sine()});
             sc.args = {sc.text("http://127.0.0.1:{P}/sine64k.wma")};
         },
         0, {"Opening file 'sine64k.wma' for output\n", "waiting for reply...\n",
             "received ASF header!\n", "Appending to existing file!\n",
             "Not saving header since this is a RESUME.\n", "Transfer complete.\n"},
         {}, nullptr, nullptr, whole_sine},

        // -R: a first connection that fails is tried again as a broken
        // stream is; an answer of the server is not.
        {"-R 2: refused every time",
         [](Scene &sc) {
             sc.gate = std::make_unique<Gate>(std::vector<Gate::Script>{}, 0);
             sc.args = {"-R", "2", sc.text("http://127.0.0.1:{G}/clip.wma")};
         },
         1, {"connect() failed: 111 (Connection refused)\n",
             "Connection failed, reconnecting in 1 s (try 1 of 2)...\n",
             "connect() failed: 111 (Connection refused)\n",
             "Connection failed, reconnecting in 2 s (try 2 of 2)...\n",
             "connect() failed: 111 (Connection refused)\n",
             "Gave up reconnecting after 2 tries.\n"},
         {"try 3"}, nullptr, nullptr, nothing_stored},
        {"-R 3: refused, then the server is up",
         [](Scene &sc) {
             sc.serve({"--asf", sine()});
             sc.gate = std::make_unique<Gate>(std::vector<Gate::Script>{}, sc.server.port);
             sc.args = {"-R", "3", sc.text("http://127.0.0.1:{G}/sine64k.wma")};
         },
         0, {"connect() failed: 111 (Connection refused)\n",
             "Connection failed, reconnecting in 1 s (try 1 of 3)...\n", "reply: 200 - OK\n",
             "Transfer complete.\n"},
         {"Gave up"}, nullptr, "reconnecting in 1 s (try 1 of 3)", whole_sine},
        {"-R 1: a probe cut before the end of its reply",
         [](Scene &sc) {
             sc.serve({"--asf", sine()});
             sc.gate = std::make_unique<Gate>(std::vector<Gate::Script>{cut_reply}, sc.server.port);
             sc.gate->open();
             sc.args = {"-R", "1", sc.text("http://127.0.0.1:{G}/sine64k.wma")};
         },
         0, {"readfromstream() returned other than 1!\n",
             "Connection failed, reconnecting in 1 s (try 1 of 1)...\n", "Transfer complete.\n"},
         {}, nullptr, nullptr, whole_sine},
        {"-R 1: a probe reset",
         [](Scene &sc) {
             sc.serve({"--asf", sine()});
             sc.gate = std::make_unique<Gate>(std::vector<Gate::Script>{reset}, sc.server.port);
             sc.gate->open();
             sc.args = {"-R", "1", sc.text("http://127.0.0.1:{G}/sine64k.wma")};
         },
         0, {"Connection failed, reconnecting in 1 s (try 1 of 1)...\n", "Transfer complete.\n"},
         {}, nullptr, nullptr, whole_sine},
        {"-R 1 -t 1: a probe that gets no reply",
         [](Scene &sc) {
             sc.serve({"--asf", sine(), "--mute-from", "1"});
             sc.args = {"-R", "1", "-t", "1", sc.text("http://127.0.0.1:{P}/clip.wma")};
         },
         1, {"No data from the server for 1 s, connection given up.\n",
             "Connection failed, reconnecting in 1 s (try 1 of 1)...\n",
             "No data from the server for 1 s, connection given up.\n",
             "Gave up reconnecting after 1 tries.\n"},
         {}, nullptr, nullptr, requests(2)},
        {"-R 3: a 404 is the server's answer",
         [](Scene &sc) {
             sc.reply(http_reply("HTTP/1.0 404 Not Found", {"Content-Type: text/html"},
                                 "<html>gone</html>"));
             sc.args = {"-R", "3", sc.text("http://127.0.0.1:{P}/gone.wma")};
         },
         1, {"reply: 404 - Not Found\n"}, {"reconnecting", "Gave up"}, nullptr, nullptr,
         requests(1)},
        {"-R 1 over MMS over TCP: refused",
         [](Scene &sc) {
             sc.gate = std::make_unique<Gate>(std::vector<Gate::Script>{}, 0);
             sc.args = {"-R", "1", sc.text("mmst://127.0.0.1:{G}/clip.wma")};
         },
         1, {"connect() failed: 111 (Connection refused)\n",
             "Connection failed, reconnecting in 1 s (try 1 of 1)...\n",
             "connect() failed: 111 (Connection refused)\n",
             "Gave up reconnecting after 1 tries.\n"},
         {}, nullptr, nullptr, nothing_stored},
    };
}

} // namespace

// Each message of the table, with what the program does around it.
TEST(CliMessages, EachFailureSaysWhatWentWrongAndWhatToDo)
{
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        Scene sc;
        const testing::TestResult *result =
            testing::UnitTest::GetInstance()->current_test_info()->result();
        int failures_before = result->total_part_count();
        row.setup(sc);
        if (testing::Test::HasFatalFailure())
            continue;
        bool signalled = false;
        auto watch = [&](pid_t pid, const std::string &out) {
            if (row.open_after && sc.gate && out.find(row.open_after) != std::string::npos)
                sc.gate->open();
            if (row.signal_after && !signalled && out.find(row.signal_after) != std::string::npos) {
                signalled = true;
                kill(pid, SIGTERM);
            }
        };
        mqtest::Run r = run_marrowquill_watched(sc.args, sc.work.path, watch, 60);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, row.status) << r.out;
        if (row.signal_after) {
            EXPECT_TRUE(signalled) << r.out;
        }
        std::vector<std::string> lines;
        for (const std::string &l : row.lines)
            lines.push_back(sc.text(l));
        expect_lines_in_order(r.out, lines);
        for (const std::string &a : row.absent)
            EXPECT_EQ(r.out.find(a), std::string::npos) << a << " in:\n" << r.out;
        if (row.check)
            row.check(sc, r);
        if (result->total_part_count() != failures_before)
            std::cout << "[ output   ] " << row.name << ":\n" << r.out;
    }
}

// A playlist that exists but cannot be read for its permissions; root
// reads every file, so the row needs another user.
TEST(CliMessages, AnUnreadablePlaylistIsSaidWithTheSystemsWords)
{
    TempDir work;
    write_file(work.path + "/secret.asx", "http://127.0.0.1:9/x.wma\n");
    ASSERT_EQ(chmod((work.path + "/secret.asx").c_str(), 0), 0);
    mqtest::Run r;
    if (geteuid() != 0) {
        r = run_clean({"secret.asx"}, work.path);
    } else {
        // Root reads every file: the program runs as nobody, for whom the
        // file's mode holds.
        ASSERT_EQ(chmod(work.path.c_str(), 0755), 0);
        r = run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         MQ_BINARY, "secret.asx"},
                        work.path, 30);
        if (r.status == 127 || r.err.find("setpriv") != std::string::npos)
            GTEST_SKIP() << "run as root, and the program cannot be run as an unprivileged "
                            "user (setpriv, util-linux): " << r.err;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cannot read 'secret.asx': Permission denied\n");
}

namespace {

// A tmux server of its own (socket and configuration in a temporary
// directory), stopped with its sessions when it goes out of scope.
struct Tmux {
    TempDir dir;
    std::string sock = dir.path + "/tmux.sock";

    Tmux()
    {
        write_file(dir.path + "/tmux.conf",
                   "set -g remain-on-exit on\nset -g status off\nset -g history-limit 5000\n");
    }
    ~Tmux() { run({"kill-server"}); }

    mqtest::Run run(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {"tmux", "-S", sock, "-f", dir.path + "/tmux.conf"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, dir.path, 20);
    }

    // All the pane holds, its history too (tmux leaves out the blanks that
    // end a line).
    std::string screen() const { return run({"capture-pane", "-p", "-S", "-", "-t", "mq"}).out; }

    // Waits (20 s at most) until the pane shows text.
    bool shows(const std::string &text) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (screen().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

bool have_tmux() { return run_program({"tmux", "-V"}, "/", 10).status == 0; }

} // namespace

// On a terminal the console asks for the user name and the password (not
// echoed) once, and the probe is made again with them; they go to the
// server that asked alone, and a second server that asks is told about -a.
// Credentials refused after they were typed are not asked for again, and
// in batch mode nothing is asked. Ctrl-C at the question cancels the run;
// the terminal echoes again afterwards, whatever happened.
TEST(CliMessages, TheTerminalAsksOnceForTheCredentialsOfTheServerThatAsked)
{
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed (apt-get install tmux): the question for the "
                        "credentials is not tried in a terminal";
    const std::string good = "Authorization: Basic am9lOnNlY3JldA==\r\n";
    const std::string interrupt = "C-c";
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::vector<std::string> typed;   // user name, password (or C-c); none: not asked
        int status;
        std::vector<std::string> screen;  // in this order
        std::vector<std::string> absent;
        size_t to_a, to_b;                // requests of each server
        bool stored;                      // x.wma and z.wma, from a
    } cases[] = {
        {"typed", {}, {"joe", "secret"}, 1,
         {"reply: 401 - Unauthorized\n", "User name: joe\n", "Password:\n",
          "Transfer complete.\n", ASK_FOR_A, "Transfer complete.\n"},
         {"Authorization cancelled!", "secret"}, 5, 1, true},
        {"refused after they were typed", {}, {"joe", "wrong"}, 1,
         {"User name: joe\n", "Password:\n", "reply: 401 - Unauthorized\n",
          "Authorization failed!\n", ASK_FOR_A},
         {"Authorization cancelled!", "wrong"}, 3, 1, false},
        {"batch mode", {"-b"}, {}, 1, {ASK_FOR_A, ASK_FOR_A, ASK_FOR_A},
         {"User name:", "Authorization cancelled!"}, 2, 1, false},
        {"Ctrl-C at the password", {}, {"joe", interrupt}, 1,
         {"User name: joe\n", "Password:\n", "Authorization cancelled!\n", "***CTRL-C\n"},
         {ASK_FOR_A}, 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server a = start_server({"--asf", sine(), "--auth", "joe:secret"});
        Server b = start_server({"--asf", sine(), "--auth", "joe:secret"});
        ASSERT_NE(a.port, 0);
        ASSERT_NE(b.port, 0);
        Tmux t;
        TempDir rec;
        // The shell ignores Ctrl-C, which the program handles itself; after
        // the program it keeps the exit status and the terminal's settings.
        std::string status = t.dir.path + "/status", stty = t.dir.path + "/stty";
        std::vector<std::string> cmd = {
            "new-session", "-d", "-s", "mq", "-x", "150", "-y", "50", "-c", rec.path, "sh", "-c",
            "trap '' INT; \"$0\" \"$@\"; echo $? > " + status + ".new; stty -a > " + stty +
                "; mv " + status + ".new " + status,
            MQ_BINARY};
        cmd.insert(cmd.end(), c.options.begin(), c.options.end());
        for (const std::string &u : {url(a, "/x.wma"), url(b, "/y.wma"), url(a, "/z.wma")})
            cmd.push_back(u);
        ASSERT_EQ(t.run(cmd).status, 0);
        if (!c.typed.empty()) {
            ASSERT_TRUE(t.shows("User name:")) << t.screen();
            t.run({"send-keys", "-t", "mq", "-l", c.typed[0]});
            t.run({"send-keys", "-t", "mq", "Enter"});
            ASSERT_TRUE(t.shows("Password:")) << t.screen();
            if (c.typed[1] == interrupt) {
                t.run({"send-keys", "-t", "mq", interrupt});
            } else {
                t.run({"send-keys", "-t", "mq", "-l", c.typed[1]});
                t.run({"send-keys", "-t", "mq", "Enter"});
            }
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!file_exists(status) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string screen = t.screen();
        EXPECT_EQ(read_file(status), std::to_string(c.status) + "\n") << screen;
        expect_lines_in_order(screen, c.screen);
        EXPECT_EQ(count_of(screen, "User name:"), c.typed.empty() ? 0u : 1u) << screen;
        for (const std::string &text : c.absent)
            EXPECT_EQ(screen.find(text), std::string::npos) << text << " in:\n" << screen;
        std::string settings = " " + read_file(stty);
        EXPECT_NE(settings.find(" echo "), std::string::npos) << "the terminal echoes\n"
                                                               << settings;
        std::vector<std::string> to_a = server_requests(a), to_b = server_requests(b);
        ASSERT_EQ(to_a.size(), c.to_a) << screen;
        EXPECT_EQ(to_a[0].find("Authorization:"), std::string::npos);
        for (size_t i = 1; i < to_a.size(); i++)
            EXPECT_EQ(to_a[i].find(good) != std::string::npos, c.stored) << to_a[i];
        ASSERT_EQ(to_b.size(), c.to_b);
        for (const std::string &r : to_b)
            EXPECT_EQ(r.find("Authorization:"), std::string::npos) << r;
        EXPECT_EQ(read_file(rec.path + "/x.wma") == read_file(sine()), c.stored);
        EXPECT_EQ(read_file(rec.path + "/z.wma") == read_file(sine()), c.stored);
        EXPECT_FALSE(file_exists(rec.path + "/y.wma"));
    }
}
