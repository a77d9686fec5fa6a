// The names and the number of the files that one recording makes: a
// server's playlist or a split recording cannot make files without bound,
// a free name is searched from the last number used, a file that would
// hold no packet does not stay, each raw capture stands beside its own
// recording, and each playlist entry is named from its own header. Each
// row has a fixture server of its own, written for the case.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "asf_check.h"
#include "harness.h"
#include "samples.h"

using namespace mqtest;
using mqsamples::FILEPROPS;
using mqsamples::SINE;

namespace {

// A server for one case: it listens on 127.0.0.1 and runs the script on
// each connection, on a thread of its own, with the request read up to its
// blank line; then it closes the connection.
class Fixture {
public:
    struct Connection {
        int fd;
        std::string request;
        const std::atomic<bool> *stop;
        bool wants_stream() const { return request.find("xPlayStrm=1") != std::string::npos; }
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
    using Script = std::function<void(const Connection &, Fixture &)>;

    explicit Fixture(Script script) : script_(std::move(script))
    {
        listener_ = bind_loopback(&port);
        if (listener_ < 0 || listen(listener_, 16) != 0) {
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
        for (std::thread &t : workers_)
            t.join();
        if (listener_ >= 0)
            close(listener_);
    }
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    int port = 0;

    // Waits until n stream requests have come (50 s at most).
    bool await_streams(int n)
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(50), [&] { return stop_ || streams_ >= n; }) &&
               !stop_;
    }

private:
    void accept_loop()
    {
        while (!stop_) {
            pollfd p = {listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept(listener_, nullptr, nullptr);
            if (fd >= 0)
                workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd)
    {
        Connection c{fd, std::string(), &stop_};
        char buf[4096];
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (c.request.find("\r\n\r\n") == std::string::npos && !stop_ &&
               std::chrono::steady_clock::now() < end) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t k = recv(fd, buf, sizeof buf, 0);
            if (k <= 0)
                break;
            c.request.append(buf, (size_t)k);
        }
        if (c.wants_stream()) {
            std::lock_guard<std::mutex> lock(mu_);
            streams_++;
        }
        cv_.notify_all();
        script_(c, *this);
        close(fd);
    }

    Script script_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::condition_variable cv_;
    int streams_ = 0;
};

std::string live_reply(const std::string &body)
{
    return http_reply("HTTP/1.0 200 OK",
                      {"Content-Type: application/octet-stream", "Pragma: features=\"broadcast\""},
                      body);
}

// sine64k.wma's stream header as a live server sends it (no sizes, counts
// or durations; the broadcast flag), with a Content Description of title
// when one is given.
std::string live_header(const std::string &title = "")
{
    std::string h = asf_header_of(test_data(SINE.name));
    for (size_t f : {mqwire::FP_FILE_SIZE, mqwire::FP_PACKETS, mqwire::FP_PLAY, mqwire::FP_SEND})
        set_le64(h, FILEPROPS + f, 0);
    set_le32(h, FILEPROPS + mqwire::FP_FLAGS, 1);
    size_t data = h.size() - mqwire::DATA_HEADER_SIZE;
    set_le64(h, data + mqwire::DO_SIZE, 0);
    set_le64(h, data + mqwire::DO_PACKETS, 0);
    if (title.empty())
        return h;
    std::u16string t(title.begin(), title.end());
    return mqwire::with_header_object(h, mqwire::content_description_object({mqwire::utf16le(t)}));
}

// Packet 0 of sine64k.wma, sent at `at` ms.
std::string packet_at(uint32_t at)
{
    std::string p = asf_packets_of(test_data(SINE.name))[0];
    uint32_t own = mqwire::send_time(p);
    EXPECT_TRUE(mqwire::shift_times(p, at - own));
    return p;
}

// One entry of a server's playlist: its header and `packets` packets.
std::string entry(const std::string &header, int packets, uint32_t &seq)
{
    std::string e = chunk('H', 0, 0x0C00, header);
    for (int i = 0; i < packets; i++, seq++)
        e += chunk('D', seq, 0, packet_at(100000 + 100 * (uint32_t)i));
    return e;
}

// "$E" of Length 4, Reason 1: the entry ends and another follows.
const std::string ENTRY_END("$E\x04\x00\x01\x00\x00\x00", 8);

// The entries one after another, each but the first after ENTRY_END, and
// the end of the stream.
std::string playlist(const std::vector<std::pair<std::string, int>> &entries)
{
    std::string body;
    uint32_t seq = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        if (i > 0)
            body += ENTRY_END;
        body += entry(entries[i].first, entries[i].second, seq);
    }
    return body + end_chunk(seq);
}

struct Scene {
    TempDir work;
    std::unique_ptr<Fixture> fixture;
    std::vector<std::string> args;
    std::set<std::string> planted;   // files the case put there: not recordings
    void serve(Fixture::Script script) { fixture.reset(new Fixture(std::move(script))); }
    // A server that answers a probe with probe and a stream request with stream.
    void serve(const std::string &probe, const std::string &stream)
    {
        serve([probe, stream](const Fixture::Connection &c, Fixture &) {
            c.send(c.wants_stream() ? stream : probe);
        });
    }
    std::string url() const
    {
        return "http://127.0.0.1:" + std::to_string(fixture->port) + "/live/feed.asf";
    }
    void plant(const std::string &name, const std::string &bytes)
    {
        write_file(work.path + "/" + name, bytes);
        planted.insert(name);
    }
};

struct Row {
    const char *finding;
    std::function<void(Scene &)> set_up;
    int status;
    std::string message;                 // printed as it stands here
    std::set<std::string> files;         // the working directory afterwards
    std::function<void(Scene &, const mqtest::Run &)> check = nullptr;
    std::function<Run(Scene &)> run = nullptr;   // default: the program once on args
    size_t count = 0;    // names that differ run by run: only how many there are
};

std::set<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> v = files_in(dir);
    return std::set<std::string>(v.begin(), v.end());
}

std::set<std::string> numbered(const std::string &stem, const std::string &ext, int count)
{
    std::set<std::string> names;
    for (int i = 0; i < count; i++)
        names.insert(i == 0 ? stem + ext : stem + "-" + std::to_string(i) + ext);
    return names;
}

} // namespace

// One row per finding on the names and the number of the files: each with
// its fixture server, the exit status, a message exactly as printed, every
// file of the working directory afterwards, and every stored recording
// sound by the shared validator.
TEST(StatusNames, FilesOfARecordingAreBoundedAndNamedFromTheirOwn)
{
    const std::string live = live_header();
    const std::string probe = live_reply(chunk('H', 0, 0x0C00, live));
    const char refusal[] = "Unable to capture this stream!\nThis one uses variable chunk sizes,\n"
                           "which is not supported. Sorry! ;-)\n";

    const Row rows[] = {
        {"1 a playlist of 10001 entries makes 10000 files",
         [&](Scene &sc) {
             std::vector<std::pair<std::string, int>> entries(10001, {live, 1});
             sc.serve(probe, live_reply(playlist(entries)));
             sc.args = {sc.url()};
         },
         1, "10000 files made by this run; no more are started.\n", numbered("feed", ".asf", 10000),
         [](Scene &, const mqtest::Run &r) {
             EXPECT_EQ(count_of(r.out, "no more are started"), 1u);
         }},
        {"1 a split recording of sparse packets sent at once is held to the wall clock",
         [&](Scene &sc) {
             // Every packet is 59 s after the one before it, each step
             // within the stream's pace, but all of them sent at once: the
             // stream time may run ahead of the wall clock by one allowance
             // (a minute) in all, and past it the packets are bridged,
             // each after the sound of the one before (a third of a
             // second). So 400 packets make 3 files of a minute and one
             // shorter, not a file for every two packets.
             std::string body = chunk('H', 0, 0x0C00, live);
             for (uint32_t i = 0; i < 400; i++)
                 body += chunk('D', i, 0, packet_at(100000 + 59000 * i));
             sc.serve(probe, live_reply(body + end_chunk(400)));
             sc.args = {"-s", "1", sc.url()};
         },
         0, "The stream's clock jumps from ",
         numbered("feed", ".asf", 4)},
        {"1 a playlist named by the time of each entry makes 10000 files",
         [&](Scene &sc) {
             std::vector<std::pair<std::string, int>> entries(10001, {live, 1});
             sc.serve(probe, live_reply(playlist(entries)));
             sc.args = {"-o", "%H%M%S-%n", sc.url()};
         },
         1, "10000 files made by this run; no more are started.\n", {}, nullptr, nullptr, 10000},
        {"1 the next free name goes on from the last number used",
         [&](Scene &sc) {
             // An earlier recording holds feed.asf; once the stream is asked
             // for (feed-1.asf is open), it goes, and feed.asf is free.
             write_file(sc.work.path + "/feed.asf", "an earlier recording\n");
             std::string stream = live_reply(playlist({{live, 2}, {live, 2}, {live, 2}}));
             std::string path = sc.work.path + "/feed.asf";
             sc.serve([probe, stream, path](const Fixture::Connection &c, Fixture &) {
                 if (c.wants_stream())
                     unlink(path.c_str());
                 c.send(c.wants_stream() ? stream : probe);
             });
             sc.args = {sc.url()};
         },
         0, "Opening file 'feed-3.asf' for output\n", {"feed-1.asf", "feed-2.asf", "feed-3.asf"}},
        {"1 an entry without a packet leaves no file",
         [&](Scene &sc) {
             sc.serve(probe, live_reply(playlist({{live, 2}, {live, 0}, {live, 2}})));
             sc.args = {sc.url()};
         },
         1, "No packet was stored in 'feed-1.asf'; the file is removed.\n",
         {"feed.asf", "feed-1.asf"},
         [](Scene &, const mqtest::Run &r) {
             expect_lines_in_order(r.out, {"Opening file 'feed-1.asf' for output\n",
                                           "No packet was stored in 'feed-1.asf'; the file is removed.\n",
                                           "Opening file 'feed-1.asf' for output\n",
                                           "Transfer complete.\n"});
         }},
        {"1 a live recording that stores no packet leaves no file",
         [&](Scene &sc) {
             sc.serve(probe, live_reply(playlist({{live, 0}})));
             sc.args = {sc.url()};
         },
         1, "No packet was stored in 'feed.asf'; the file is removed.\n", {}},
        {"2 two live recordings of one URL capture beside their own files",
         [&](Scene &sc) {
             // The first stream request is held until the second has come:
             // both recordings have chosen their files by then.
             std::string stream = live_reply(playlist({{live, 3}}));
             sc.serve([probe, stream](const Fixture::Connection &c, Fixture &f) {
                 if (!c.wants_stream()) {
                     c.send(probe);
                     return;
                 }
                 EXPECT_TRUE(f.await_streams(2)) << "only one stream request";
                 c.send(stream);
             });
             sc.args = {"-r", sc.url()};
         },
         0, "Transfer complete.\n", {"feed.asf", "feed-1.asf", "feed_raw.asf", "feed-1_raw.asf"},
         [](Scene &sc, const mqtest::Run &r) {
             EXPECT_EQ(count_of(r.out, "Opening raw file 'feed_raw.asf' for output\n") +
                           count_of(r.out, "Opening raw file 'feed-1_raw.asf' for output\n"),
                       2u)
                 << r.out;
             // Each capture holds one stream reply, whole.
             std::string a = read_file(sc.work.path + "/feed_raw.asf");
             std::string b = read_file(sc.work.path + "/feed-1_raw.asf");
             EXPECT_TRUE(a == b) << "the two captures differ";
             Reply reply = split_reply(a);
             EXPECT_EQ(reply.code(), 200);
             bool complete = false;
             std::vector<Chunk> chunks = parse_chunks(reply.body, &complete);
             EXPECT_TRUE(complete);
             EXPECT_EQ(count_of(a, "HTTP/1.0 200 OK"), 1u);
         },
         [](Scene &sc) {
             // The files are checked once both recordings have ended: one
             // that ends first would otherwise find the other's file still
             // being written (its header waits in the output buffer until
             // the first write, at its end for three packets).
             const DirState before = dir_state(sc.work.path);
             mqtest::Run first, second;
             std::thread t([&] { second = run_marrowquill(sc.args, sc.work.path); });
             first = run_marrowquill(sc.args, sc.work.path);
             t.join();
             for (const mqtest::Run *r : {&first, &second}) {
                 EXPECT_FALSE(r->timed_out);
                 EXPECT_EQ(r->err, "");
                 EXPECT_EQ(r->status, 0) << r->out;
             }
             expect_sound_recordings(sc.work.path, before);
             first.out += second.out;
             return first;
         }},
        {"2 the raw capture of another recording is left alone",
         [&](Scene &sc) {
             sc.plant("feed_raw.asf", "keep\n");
             sc.serve(probe, live_reply(playlist({{live, 3}})));
             sc.args = {"-r", sc.url()};
         },
         0, "The raw file 'feed_raw.asf' exists already; no raw capture is made.\n",
         {"feed.asf", "feed_raw.asf"},
         [](Scene &sc, const mqtest::Run &r) {
             EXPECT_EQ(read_file(sc.work.path + "/feed_raw.asf"), "keep\n");
             expect_lines_in_order(r.out, {"Opening file 'feed.asf' for output\n",
                                           "Transfer complete.\n"});
         }},
        {"3 each entry is named from its own title",
         [&](Scene &sc) {
             std::string one = live_header("Song One"), two = live_header("Song Two");
             sc.serve(live_reply(chunk('H', 0, 0x0C00, one)),
                      live_reply(playlist({{one, 2}, {two, 2}, {one, 2}})));
             sc.args = {"-o", "%t.asf", sc.url()};
         },
         0, "Transfer complete.\n", {"Song One.asf", "Song Two.asf", "Song One-1.asf"},
         [](Scene &, const mqtest::Run &r) {
             expect_lines_in_order(r.out, {"Opening file 'Song One.asf' for output\n",
                                           "Opening file 'Song Two.asf' for output\n",
                                           "Opening file 'Song One-1.asf' for output\n"});
         }},
        {"3 an entry on a new connection is named from its own title",
         [&](Scene &sc) {
             // The connection ends after the first entry's end; the next
             // stream request gets the second entry.
             std::string one = live_header("Song One"), two = live_header("Song Two");
             uint32_t seq = 0;
             std::string first = live_reply(entry(one, 2, seq) + ENTRY_END);
             std::string second = live_reply(playlist({{two, 2}}));
             auto streams = std::make_shared<std::atomic<int>>(0);
             std::string probe_one = live_reply(chunk('H', 0, 0x0C00, one));
             sc.serve([=](const Fixture::Connection &c, Fixture &) {
                 c.send(!c.wants_stream() ? probe_one : (*streams)++ == 0 ? first : second);
             });
             sc.args = {"-o", "%t.asf", sc.url()};
         },
         0, "The next entry of the playlist follows on a new connection.\n",
         {"Song One.asf", "Song Two.asf"}},
        {"3 an entry whose header is refused makes no file",
         [&](Scene &sc) {
             std::string zero = live;
             set_le32(zero, FILEPROPS + mqwire::FP_MIN_PACKET, 0);
             set_le32(zero, FILEPROPS + mqwire::FP_MAX_PACKET, 0);
             sc.serve(probe, live_reply(playlist({{live, 2}, {zero, 0}, {live, 2}})));
             sc.args = {sc.url()};
         },
         1, refusal, {"feed.asf"}},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.finding);
        Scene sc;
        row.set_up(sc);
        ASSERT_NE(sc.fixture->port, 0);
        mqtest::Run r = row.run ? row.run(sc) : run_clean(sc.args, sc.work.path, 120);
        EXPECT_EQ(r.status, row.status) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
        EXPECT_NE(r.out.find(row.message), std::string::npos)
            << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
        std::set<std::string> got = names_in(sc.work.path);
        if (row.count > 0)
            EXPECT_EQ(got.size(), row.count);
        else
            EXPECT_TRUE(got == row.files) << got.size() << " files, " << row.files.size()
                                      << " expected; first: " << (got.empty() ? "" : *got.begin());
        int unsound = 0;
        for (const std::string &name : got) {
            if (name.find("_raw") != std::string::npos || sc.planted.count(name))
                continue;
            std::string problem = mqwire::check_recording(read_file(sc.work.path + "/" + name));
            if (!problem.empty() && unsound++ < 5)
                ADD_FAILURE() << name << ": " << problem;
        }
        EXPECT_EQ(unsound, 0);
        if (row.check)
            row.check(sc, r);
    }
}
