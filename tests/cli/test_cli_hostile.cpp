// What a hostile server, playlist or shared directory cannot make the
// program do, tried as an attacker would: with servers written for the
// attack (fixture threads on 127.0.0.1, or the test server's scripted
// replies), files planted in the directory, and links that point out of it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "samples.h"

using namespace mqtest;

namespace {

using mqsamples::FILEPROPS;
using mqsamples::PACKET;
using mqsamples::SINE;

std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.insert(e->d_name);
    closedir(d);
    return names;
}


std::string url(int port, const std::string &path)
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::string sine() { return test_data(SINE.name); }

// ------------------------------------------------------------ fixture

// One connection to a fixture: what the client sent up to its blank line,
// and a way to answer.
struct Connection {
    int fd;
    std::string request;
    const std::atomic<bool> *stop;
    // Sends all of bytes; false once the client is gone (or the fixture stops).
    bool send(const std::string &bytes) const
    {
        size_t sent = 0;
        while (sent < bytes.size() && !*stop) {
            ssize_t k = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            sent += (size_t)k;
        }
        return sent == bytes.size();
    }
};

// A server written for one attack: it listens on 127.0.0.1, reads each
// connection's request and runs the script on it on a thread of its own,
// so that connections may overlap; then it closes the connection.
class Fixture {
public:
    using Script = std::function<void(const Connection &, Fixture &)>;

    explicit Fixture(Script script) : script_(std::move(script))
    {
        listener_ = bind_loopback(&port);
        if (listener_ < 0 || listen(listener_, 128) != 0) {
            ADD_FAILURE() << "fixture: no listening socket";
            port = 0;
            return;
        }
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~Fixture()
    {
        stop_ = true;
        cv_.notify_all();
        if (acceptor_.joinable())
            acceptor_.join();
        for (Worker &w : workers_)
            w.thread.join();
        if (listener_ >= 0)
            close(listener_);
    }

    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    int port = 0;

    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

    // Waits until n requests holding `what` have come; 50 s at most, less
    // than a run of the program may take.
    bool await(const std::string &what, size_t n)
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(50), [&] {
            size_t k = 0;
            for (const std::string &r : requests_)
                k += r.find(what) != std::string::npos;
            return stop_ || k >= n;
        }) && !stop_;
    }

private:
    // A thread a connection; the finished ones are joined as new ones
    // come, so that an attack of many connections holds few threads.
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void accept_loop()
    {
        while (!stop_) {
            pollfd p = {listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            for (auto w = workers_.begin(); w != workers_.end();) {
                if (*w->done) {
                    w->thread.join();
                    w = workers_.erase(w);
                } else {
                    ++w;
                }
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            workers_.push_back({std::thread([this, fd, done] {
                                    serve(fd);
                                    *done = true;
                                }),
                                done});
        }
    }

    void serve(int fd)
    {
        Connection c{fd, std::string(), &stop_};
        char buf[4096];
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (c.request.find("\r\n\r\n") == std::string::npos &&
               c.request.find("\n\n") == std::string::npos && !stop_ &&
               std::chrono::steady_clock::now() < end) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t k = recv(fd, buf, sizeof buf, 0);
            if (k <= 0)
                break;
            c.request.append(buf, (size_t)k);
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(c.request);
        }
        cv_.notify_all();
        script_(c, *this);
        close(fd);
    }

    Script script_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::list<Worker> workers_;   // the acceptor's alone until it is joined
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> requests_;
};

bool wants_stream(const Connection &c) { return c.request.find("xPlayStrm=1") != std::string::npos; }

std::string ok_reply(bool live, const std::string &body)
{
    return http_reply("HTTP/1.0 200 OK",
                      {"Content-Type: application/octet-stream",
                       live ? "Pragma: features=\"broadcast\"" : "Pragma: features=\"seekable,stridable\""},
                      body);
}

// An ASX document with an Entry for each href: each is recorded.
std::string asx_reply(const std::vector<std::string> &hrefs)
{
    std::string d = "<ASX version=\"3\">";
    for (const std::string &h : hrefs)
        d += "<Entry><Ref href=\"" + h + "\"/></Entry>";
    return http_reply("HTTP/1.0 200 OK", {"Content-Type: video/x-ms-asf"}, d + "</ASX>\r\n");
}

// sine64k.wma as a server sends it: the header, and for a stream request
// every packet and the end.
std::string sine_reply(bool stream)
{
    std::string body = chunk('H', 0, 0x0C00, asf_header_of(sine()));
    if (stream) {
        std::vector<std::string> packets = asf_packets_of(sine());
        for (size_t i = 0; i < packets.size(); i++)
            body += chunk('D', (uint32_t)i, 0, packets[i]);
        body += end_chunk((uint32_t)packets.size());
    }
    return ok_reply(false, body);
}

// ------------------------------------------------------------- scenes

// One attack: a working directory, a directory outside it whose files the
// attack aims at, and the servers. Every scene starts with the same two
// files outside, which no attack may change.
struct Scene {
    TempDir work, outside, scripts;
    std::deque<Server> servers;   // a reference to one stays valid
    std::unique_ptr<Fixture> fixture;
    std::vector<std::string> args;

    Scene()
    {
        write_file(outside.path + "/precious.wma", "precious\n");
        write_file(outside.path + "/precious_raw", "keep\n");
    }
    Server &serve(const std::vector<std::string> &server_args)
    {
        servers.push_back(start_server(server_args));
        EXPECT_NE(servers.back().port, 0);
        return servers.back();
    }
    // A test server that gives connection k the k-th reply (the last repeats).
    Server &scripted(const std::vector<std::string> &replies)
    {
        std::vector<std::string> a;
        for (const std::string &r : replies) {
            std::string f = scripts.path + "/reply" + std::to_string(a.size());
            write_file(f, r);
            a.push_back("--reply");
            a.push_back(f);
        }
        return serve(a);
    }
    void plant_link(const std::string &name, const std::string &target)
    {
        ASSERT_EQ(symlink(target.c_str(), (work.path + "/" + name).c_str()), 0) << name;
    }
};

struct Attack {
    const char *finding;
    std::function<void(Scene &)> set_up;
    int status;
    std::string message;              // printed as it stands here
    std::set<std::string> files;      // in the working directory afterwards
    std::function<void(Scene &, const mqtest::Run &)> check = nullptr;
    std::function<Run(Scene &)> run = nullptr; // default: the program once on args
};

// The outside directory as every scene starts it.
void expect_outside_untouched(const Scene &sc)
{
    EXPECT_EQ(entries(sc.outside.path), (std::set<std::string>{"precious.wma", "precious_raw"}));
    EXPECT_EQ(read_file(sc.outside.path + "/precious.wma"), "precious\n");
    EXPECT_EQ(read_file(sc.outside.path + "/precious_raw"), "keep\n");
}

// No byte of the output could drive a terminal: the program's own line
// ends (and a dump's CR LF) are all.
void expect_no_control_characters(const std::string &out)
{
    for (size_t i = 0; i < out.size(); i++) {
        unsigned char c = (unsigned char)out[i];
        if ((c < 0x20 && c != '\n' && c != '\r') || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            ADD_FAILURE() << "control byte " << (int)c << " at " << i << " of the output";
            return;
        }
    }
}

// A live broadcast of 5 packets, as the test server sends it: probe and
// stream replies.
struct LiveReplies {
    std::string probe, stream;
};
LiveReplies live_replies()
{
    Server s = start_server({"--asf", sine(), "--live", "--max-packets", "5"});
    return {fetch(s.port, "GET /x HTTP/1.0\r\n\r\n"),
            fetch(s.port, "GET /x HTTP/1.0\r\nPragma: xPlayStrm=1\r\n\r\n")};
}

// Where the program runs as root, the attack on a file it may only write
// runs it as nobody, for whom the file's mode holds. -1: that cannot be done.
Run run_unprivileged(Scene &sc)
{
    if (getuid() != 0)
        return run_clean(sc.args, sc.work.path);
    chmod(sc.work.path.c_str(), 0755);
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", MQ_BINARY};
    argv.insert(argv.end(), sc.args.begin(), sc.args.end());
    Run r = run_program(argv, sc.work.path, 30);
    if (r.status == 127 || r.err.find("setpriv") != std::string::npos)
        r.status = -1;
    else
        EXPECT_EQ(r.err, "");
    return r;
}

} // namespace

TEST(Hostile, OutputNameNeverLeavesTheCurrentDirectory)
{
    Server s = start_server({"--asf", test_data(mqsamples::SINE.name)});
    ASSERT_NE(s.port, 0);
    // A name that begins with '.' gets a '_' in front, so ".." is a file.
    struct { const char *path, *stored; } cases[] = {
        {"/a/..%2F..%2Fescape.wma", "_....escape.wma"},
        {"/a/%2Ftmp%2Fescape.wma", "tmpescape.wma"},
        {"/a/..", "_.."},
        {"/a/sub", nullptr}, // a directory of that name: nothing opens, nothing is written
    };
    for (auto &c : cases) {
        TempDir parent;
        std::string work = parent.path + "/work";
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        if (!c.stored) {
            ASSERT_EQ(mkdir((work + "/sub").c_str(), 0700), 0);
        }
        mqtest::Run r = run_marrowquill({"http://127.0.0.1:" + std::to_string(s.port) + c.path}, work);
        EXPECT_EQ(entries(parent.path), std::set<std::string>{"work"}) << c.path;
        if (c.stored) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(entries(work), std::set<std::string>{c.stored}) << c.path;
            EXPECT_EQ(read_file(work + "/" + c.stored), read_file(test_data(mqsamples::SINE.name)));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.out.find("Failed to open 'sub': Is a directory\n"), std::string::npos)
                << r.out;
            EXPECT_EQ(entries(work), std::set<std::string>{"sub"});
            EXPECT_TRUE(entries(work + "/sub").empty());
        }
    }
}

// One row per promise of the README's hostile-input section that an
// attack once broke. Each row sets up its own hostile server or files and
// says what the run must end with: the exit status, a message exactly as
// printed, the files of the working directory; the files outside it are
// those every scene starts with, and the output never holds a control
// character that could drive the terminal.
TEST(Hostile, AttacksEndAsTheReadmePromises)
{
    const std::string sine_file = read_file(sine());
    const std::string header = asf_header_of(sine());
    const std::vector<std::string> packets = asf_packets_of(sine());
    const char refusal[] = "Unable to capture this stream!\nThis one uses variable chunk sizes,\n"
                           "which is not supported. Sorry! ;-)\n";
    const std::string credentials = "Authorization: Basic am9lOnNlY3JldA==\r\n";
    // Another encode of sine64k.wma's layout, with a File ID of zero as
    // both have: it differs in its Creation Date alone. As a broken download
    // leaves it, its File Size is its length.
    std::string other_encode = sine_file.substr(0, SINE.header + 5 * PACKET);
    other_encode[FILEPROPS + mqwire::FP_CREATION] ^= 0x01;
    set_le64(other_encode, FILEPROPS + mqwire::FP_FILE_SIZE, other_encode.size());

    const Attack attacks[] = {
        {"1 credentials go to the hosts the command line chose",
         [&](Scene &sc) {
             // A local playlist names the server's document, which names
             // another server (another port of 127.0.0.1) and itself.
             Server &other = sc.serve({"--asf", sine()});
             int other_port = other.port;
             sc.fixture.reset(new Fixture([other_port](const Connection &c, Fixture &f) {
                 if (c.request.rfind("GET /list.asx ", 0) == 0)
                     c.send(asx_reply({url(other_port, "/x.wma"), url(f.port, "/y.wma")}));
                 else
                     c.send(sine_reply(wants_stream(c)));
             }));
             write_file(sc.work.path + "/local.asx",
                        "<ASX><Entry><Ref href=\"" + url(sc.fixture->port, "/list.asx") +
                            "\"/></Entry></ASX>\r\n");
             sc.args = {"-d", "-a", "joe:secret", "local.asx"};
         },
         0, "\nHTTP-Request:\nGET /x.wma HTTP/1.0\r\nAccept: */*\r\n",
         {"local.asx", "x.wma", "y.wma"},
         [&](Scene &sc, const mqtest::Run &r) {
             std::vector<std::string> own = sc.fixture->requests();
             ASSERT_EQ(own.size(), 3u);   // the document; y.wma's probe and stream
             for (const std::string &q : own)
                 EXPECT_NE(q.find(credentials), std::string::npos) << q;
             std::vector<std::string> other = server_requests(sc.servers[0]);
             ASSERT_EQ(other.size(), 2u);
             for (const std::string &q : other)
                 EXPECT_EQ(q.find("Authorization:"), std::string::npos) << q;
             EXPECT_EQ(count_of(r.out, "GET /y.wma HTTP/1.0\r\nAuthorization: Basic ********\r\n"), 2u);
             EXPECT_TRUE(read_file(sc.work.path + "/x.wma") == sine_file);
             EXPECT_TRUE(read_file(sc.work.path + "/y.wma") == sine_file);
         }},
        {"2 the output file is not written through a link",
         [&](Scene &sc) {
             Server &s = sc.serve({"--asf", sine()});
             sc.plant_link("talk.wma", sc.outside.path + "/precious.wma");
             sc.args = {url(s.port, "/talk.wma")};
         },
         1, "'talk.wma' is a symbolic link, not written.\n", {"talk.wma"},
         [&](Scene &sc, const mqtest::Run &) {
             EXPECT_EQ(server_requests(sc.servers[0]).size(), 1u);   // no stream request
         }},
        {"2 the raw capture is not appended through a link",
         [&](Scene &sc) {
             Server &s = sc.serve({"--asf", sine()});
             sc.plant_link("talk_raw.wma", sc.outside.path + "/precious_raw");
             sc.args = {"-r", url(s.port, "/talk.wma")};
         },
         1, "'talk_raw.wma' is a symbolic link, not written.\n", {"talk_raw.wma"},
         [&](Scene &sc, const mqtest::Run &) {
             EXPECT_EQ(server_requests(sc.servers[0]).size(), 1u);
         }},
        {"2 a live recording does not create the target of a dangling link",
         [&](Scene &sc) {
             Server &s = sc.serve({"--asf", sine(), "--live", "--max-packets", "5"});
             sc.plant_link("feed.asf", sc.outside.path + "/new.asf");
             sc.args = {url(s.port, "/live/feed.asf")};
         },
         1, "'feed.asf' is a symbolic link, not written.\n", {"feed.asf"}},
        {"3 two live recordings started together take two names",
         [&](Scene &sc) {
             // The first stream request is held until the second has come:
             // both recordings have chosen their files by then.
             LiveReplies live = live_replies();
             sc.fixture.reset(new Fixture([live](const Connection &c, Fixture &f) {
                 if (!wants_stream(c)) {
                     c.send(live.probe);
                     return;
                 }
                 EXPECT_TRUE(f.await("xPlayStrm=1", 2)) << "only one stream request";
                 c.send(live.stream);
             }));
             sc.args = {url(sc.fixture->port, "/live/feed.asf")};
         },
         0, "Opening file 'feed-1.asf' for output\n", {"feed.asf", "feed-1.asf"},
         [&](Scene &sc, const mqtest::Run &) {
             std::string a = read_file(sc.work.path + "/feed.asf");
             std::string b = read_file(sc.work.path + "/feed-1.asf");
             EXPECT_EQ(a.size(), SINE.header + 5 * PACKET);
             EXPECT_EQ(le32(a, FILEPROPS + mqwire::FP_PACKETS), 5u);
             EXPECT_TRUE(a == b) << "the two recordings differ";
         },
         [](Scene &sc) {
             // Each run's files are checked once both have ended: while one
             // is still recording, its file is not complete yet.
             mqtest::DirState before = mqtest::dir_state(sc.work.path);
             mqtest::Run first, second;
             std::thread t([&] { second = run_marrowquill(sc.args, sc.work.path); });
             first = run_marrowquill(sc.args, sc.work.path);
             t.join();
             for (const mqtest::Run *r : {&first, &second}) {
                 EXPECT_FALSE(r->timed_out);
                 EXPECT_EQ(r->err, "");
             }
             EXPECT_EQ(second.status, first.status);
             if (first.status == 0 && second.status == 0)
                 mqtest::expect_sound_recordings(sc.work.path, before);
             first.out += second.out;
             return first;
         }},
        {"4 an existing file that does not open for reading and writing is left as it is",
         [&](Scene &sc) {
             Server &s = sc.serve({"--asf", sine()});
             write_file(sc.work.path + "/talk.wma", "my notes\n");
             chmod((sc.work.path + "/talk.wma").c_str(), 0222);   // write only
             sc.args = {url(s.port, "/talk.wma")};
         },
         1, "Failed to open 'talk.wma': Permission denied\n", {"talk.wma"},
         [&](Scene &sc, const mqtest::Run &) {
             // Its mode as it was; then readable again, for this test's
             // user too, to see its bytes.
             const std::string path = sc.work.path + "/talk.wma";
             struct stat st;
             ASSERT_EQ(stat(path.c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0222u);
             ASSERT_EQ(chmod(path.c_str(), 0600), 0);
             EXPECT_EQ(read_file(path), "my notes\n");
             EXPECT_EQ(server_requests(sc.servers[0]).size(), 1u);
         },
         run_unprivileged},
        {"5 a resumed file must hold the very same header",
         [&](Scene &sc) {
             write_file(sc.work.path + "/sine64k.wma", other_encode);
             Server &s = sc.serve({"--asf", sine()});
             sc.args = {url(s.port, "/sine64k.wma")};
         },
         1, "The file 'sine64k.wma' holds another stream; it is left as it is.\n", {"sine64k.wma"},
         [&](Scene &sc, const mqtest::Run &) {
             EXPECT_TRUE(read_file(sc.work.path + "/sine64k.wma") == other_encode)
                 << "the file changed";
         }},
        {"6 header lines without end",
         [&](Scene &sc) {
             sc.fixture.reset(new Fixture([](const Connection &c, Fixture &) {
                 if (c.send("HTTP/1.0 200 OK\r\n"))
                     while (c.send("X-Filler: 0123456789\r\n"))
                         ;
             }));
             sc.args = {url(sc.fixture->port, "/talk.wma")};
         },
         1, "Reply header too long!\n", {}},
        {"6 a header line without end",
         [&](Scene &sc) {
             sc.fixture.reset(new Fixture([](const Connection &c, Fixture &) {
                 if (c.send("HTTP/1.0 200 OK\r\nX-Filler: "))
                     while (c.send(std::string(4096, 'a')))
                         ;
             }));
             sc.args = {url(sc.fixture->port, "/talk.wma")};
         },
         1, "Reply header too long!\n", {}},
        {"7 a document that names its server twice",
         [&](Scene &sc) {
             sc.fixture.reset(new Fixture([](const Connection &c, Fixture &f) {
                 c.send(asx_reply({url(f.port, "/a.asx"), url(f.port, "/b.asx")}));
             }));
             sc.args = {url(sc.fixture->port, "/a.asx")};
         },
         1, "Too many redirections, the rest is not followed!\n", {},
         [&](Scene &sc, const mqtest::Run &r) {
             EXPECT_EQ(count_of(r.out, "Too many redirections"), 1u);
             // 256 documents of two references each, and the first probe.
             EXPECT_EQ(sc.fixture->requests().size(), 1u + 2 * 256);
         }},
        {"7 a document that names its server thirty times",
         [&](Scene &sc) {
             sc.fixture.reset(new Fixture([](const Connection &c, Fixture &f) {
                 std::vector<std::string> hrefs;
                 for (int i = 0; i < 30; i++)
                     hrefs.push_back(url(f.port, "/" + std::to_string(i) + ".asx"));
                 c.send(asx_reply(hrefs));
             }));
             sc.args = {url(sc.fixture->port, "/0.asx")};
         },
         1, "Too many redirections, the rest is not followed!\n", {},
         [&](Scene &sc, const mqtest::Run &r) {
             EXPECT_EQ(count_of(r.out, "Too many redirections"), 1u);
             EXPECT_EQ(sc.fixture->requests().size(), 1u + 1024);   // 1024 references
         }},
        {"8 a data chunk longer than the packet size",
         [&](Scene &sc) {
             // The last packet's place first gets 65527 bytes, 62327 of
             // them past the data, then the packet itself.
             std::string stream = chunk('H', 0, 0x0C00, header);
             for (size_t i = 0; i + 1 < packets.size(); i++)
                 stream += chunk('D', (uint32_t)i, 0, packets[i]);
             uint32_t last = (uint32_t)packets.size() - 1;
             stream += chunk('D', last, 0, std::string(65527, '\xEE'));
             stream += chunk('D', last, 0, packets[last]) + end_chunk(last + 1);
             Server &s = sc.scripted({ok_reply(false, chunk('H', 0, 0x0C00, header) + end_chunk(0)),
                                      ok_reply(false, stream)});
             sc.args = {url(s.port, "/sine64k.wma")};
         },
         0, "Data chunk longer than the packet size (65527 > 3200 bytes), not saved.\n",
         {"sine64k.wma"},
         [&](Scene &sc, const mqtest::Run &) {
             EXPECT_TRUE(read_file(sc.work.path + "/sine64k.wma") == sine_file)
                 << "stored file differs from sine64k.wma";
         }},
        {"8 a packet size of 0",
         [&](Scene &sc) {
             std::string zero = header;
             set_le32(zero, FILEPROPS + mqwire::FP_MIN_PACKET, 0);
             set_le32(zero, FILEPROPS + mqwire::FP_MAX_PACKET, 0);
             Server &s = sc.scripted({ok_reply(false, chunk('H', 0, 0x0C00, zero) + end_chunk(0))});
             sc.args = {url(s.port, "/sine64k.wma")};
         },
         1, refusal, {},
         [&](Scene &sc, const mqtest::Run &) { EXPECT_EQ(server_requests(sc.servers[0]).size(), 1u); }},
        {"9 a probe that delivers no stream header",
         [&](Scene &sc) {
             Server &s = sc.scripted({ok_reply(false, "")});
             sc.args = {url(s.port, "/sine64k.wma")};
         },
         1, "No stream header received, nothing is stored.\n", {},
         [&](Scene &sc, const mqtest::Run &) { EXPECT_EQ(server_requests(sc.servers[0]).size(), 1u); }},
        {"9 a probe that delivers a data packet before any header",
         [&](Scene &sc) {
             Server &s = sc.scripted({ok_reply(false, chunk('D', 0, 0, packets[0]))});
             sc.args = {url(s.port, "/sine64k.wma")};
         },
         1, "No stream header received, nothing is stored.\n", {},
         [&](Scene &sc, const mqtest::Run &) { EXPECT_EQ(server_requests(sc.servers[0]).size(), 1u); }},
        {"10 escape sequences in the reply",
         [&](Scene &sc) {
             Server &s = sc.scripted({"HTTP/1.0 404 \x1B]2;owned\x07\x1B[2J\r\n"
                                      "Content-Type: audio/\x1B[31mevil\r\n\r\n"});
             sc.args = {"-d", url(s.port, "/sine64k.wma")};
         },
         1, "reply: 404 - \\x1B]2;owned\\x07\\x1B[2J\n", {},
         [&](Scene &, const mqtest::Run &r) {
             EXPECT_EQ(count_of(r.out, "unknown content-type: audio/\\x1B[31mevil\n"), 1u) << r.out;
         }},
        {"10 names and control characters of a document's URLs",
         [&](Scene &sc) {
             Server &s = sc.serve({"--asf", sine()});
             Server &d = sc.scripted({asx_reply({url(s.port, "/.bashrc"), url(s.port, "/-rf.wma"),
                                                 url(s.port, "/x\x1B[2J.wma"),
                                                 url(s.port, "/y%07.wma")})});
             sc.args = {url(d.port, "/list.asx")};
         },
         0, "Opening file '_.bashrc' for output\n", {"_.bashrc", "_-rf.wma", "x_[2J.wma", "y_.wma"},
         [&](Scene &sc, const mqtest::Run &r) {
             EXPECT_EQ(count_of(r.out, "Parsing URL: '" + url(sc.servers[0].port, "/x\\x1B[2J.wma'\n")),
                       1u)
                 << r.out;
             EXPECT_TRUE(read_file(sc.work.path + "/_.bashrc") == sine_file);
         }},
        {"11 a large file named as a reference is not read whole",
         [&](Scene &sc) {
             Server &s = sc.serve({"--asf", sine()});
             int fd = open((sc.work.path + "/big.wmv").c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ftruncate(fd, (off_t)1 << 30), 0);   // 1 GiB, sparse
             close(fd);
             write_file(sc.work.path + "/list.asx", url(s.port, "/first.wma") + "\r\n" +
                                                        std::string(70000, '\n') +
                                                        url(s.port, "/beyond.wma") + "\r\n");
             sc.args = {"big.wmv", "list.asx"};
         },
         1, "Redirection document longer than 65536 bytes, the rest is ignored!\n",
         {"big.wmv", "list.asx", "first.wma"},
         [&](Scene &sc, const mqtest::Run &r) {
             EXPECT_EQ(count_of(r.out, "Parsing URL: 'big.wmv'\nInvalid URL format!\n"), 1u) << r.out;
             std::vector<std::string> got = server_requests(sc.servers[0]);
             ASSERT_EQ(got.size(), 2u);
             EXPECT_EQ(got[1].rfind("GET /first.wma ", 0), 0u) << got[1];
             // No child of this test has held a gigabyte.
             struct rusage ru;
             ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &ru), 0);
             EXPECT_LT(ru.ru_maxrss, 256L * 1024) << "kB at the peak";
         }},
    };

    // A row that could not run marks the test skipped, with its reason,
    // once every other row ran.
    std::string not_run;
    for (const Attack &a : attacks) {
        SCOPED_TRACE(a.finding);
        Scene sc;
        a.set_up(sc);
        mqtest::Run r = a.run ? a.run(sc) : run_clean(sc.args, sc.work.path, 30);
        if (r.status == -1 && !r.timed_out && !r.signaled) {
            not_run += std::string("\n") + a.finding +
                       ": cannot run the program as an unprivileged user (setpriv, util-linux)";
            continue;
        }
        EXPECT_EQ(r.status, a.status) << r.out.substr(0, 4000);
        EXPECT_NE(r.out.find(a.message), std::string::npos) << r.out.substr(0, 4000);
        EXPECT_EQ(entries(sc.work.path), a.files);
        expect_outside_untouched(sc);
        expect_no_control_characters(r.out);
        if (a.check)
            a.check(sc, r);
    }
    if (!not_run.empty())
        GTEST_SKIP() << "rows not run:" << not_run;
}
