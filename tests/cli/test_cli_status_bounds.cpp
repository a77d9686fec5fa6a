// No wait without end: a server that keeps every receive short (a reply or
// stream header trickled a byte at a time, a stream of chunks or commands
// that store nothing) is given up within the idle limit, over HTTP and over
// TCP; and with -R the tries go on while each of them stores packets, with
// no count of their own to run out silently.
//
// The hostile servers are relays on 127.0.0.1 in front of the project's
// own test servers: each passes the server's messages on whole until the
// row's message comes, and from there trickles the server's bytes or sends
// its own messages in their place.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asf_check.h"
#include "harness.h"
#include "samples.h"
#include "session/session.h"
#include "wire.h"

using namespace mqtest;
using mqsamples::FILEPROPS;
using mqsamples::PACKET;
using mqsamples::SINE;
using mqwire::check_recording;
using mqwire::CHUNK_HEAD;

namespace {

using Clock = std::chrono::steady_clock;

std::string sine() { return test_data(SINE.name); }

const std::string &sample()
{
    static const std::string s = read_file(sine());
    return s;
}

// What an on-demand recording of the first n packets of the sample leaves.
std::string ondemand_file(size_t n)
{
    return mqwire::ondemand_stored(sample().substr(0, SINE.header + n * PACKET), FILEPROPS,
                                      SINE.header_object, PACKET);
}

// ------------------------------------------------------------ framing

// The length of the message at the start of what a server sent, index
// messages into its connection; 0 while more bytes are needed.
using Framer = size_t (*)(const std::string &b, size_t index);

// MMS over HTTP: the reply header, then chunks of 4 + PacketLength bytes.
size_t http_message(const std::string &b, size_t index)
{
    size_t n;
    if (index == 0) {
        size_t end = b.find("\r\n\r\n");
        n = end == std::string::npos ? 0 : end + 4;
    } else {
        n = b.size() >= 4 ? 4 + mqwire::get_le16(b, 2) : 0;
    }
    return n != 0 && b.size() >= n ? n : 0;
}

const uint32_t MMST_SIGNATURE = 0xB00BFACE;

bool mmst_is_command(const std::string &m)
{
    return m.size() >= 8 && mqwire::get_le32(m, 4) == MMST_SIGNATURE;
}

// MMS over TCP: a command (its length at 8, counted from 16), or a data
// packet (its whole length at 6).
size_t tcp_message(const std::string &b, size_t)
{
    size_t n = 0;
    if (b.size() >= 16 && mmst_is_command(b))
        n = 16 + mqwire::get_le32(b, 8);
    else if (b.size() >= 8 && !mmst_is_command(b))
        n = mqwire::get_le16(b, 6);
    return n != 0 && b.size() >= n ? n : 0;
}

// A server command of MMS over TCP: the 40-byte header and its fields,
// padded to 8.
std::string mmst_command(uint32_t mid, const std::string &fields)
{
    std::string body = fields + std::string((8 - fields.size() % 8) % 8, '\0');
    std::string m(40, '\0');
    m[0] = 1;
    mqwire::put_le32(m, 4, MMST_SIGNATURE);
    mqwire::put_le32(m, 8, (uint32_t)(24 + body.size()));
    memcpy(&m[12], "MMS ", 4);
    mqwire::put_le32(m, 16, (uint32_t)(24 + body.size()) / 8);
    mqwire::put_le32(m, 32, (uint32_t)(24 + body.size()) / 8 - 2);
    mqwire::put_le32(m, 36, mid);
    return m + body;
}

// -------------------------------------------------------------- relay

// What a relay does to the server's messages of a connection (numbered
// from 1) from the one that starts says so: trickles them, a byte every
// gap_ms, or, with flood, drops them and every gap_ms sends flood(k), k =
// 0, 1, ..., in their place until the client goes.
struct Shape {
    Framer framer;
    std::function<bool(int conn, size_t index, const std::string &msg)> starts;
    int gap_ms;
    std::function<std::string(size_t k)> flood;
};

bool send_all(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t k = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        sent += (size_t)k;
    }
    return true;
}

class Relay {
public:
    Relay(int upstream, Shape shape) : upstream_(upstream), shape_(std::move(shape))
    {
        listener_ = bind_loopback(&port);
        if (listener_ < 0 || listen(listener_, 16) != 0) {
            ADD_FAILURE() << "relay: no listening socket";
            port = 0;
            return;
        }
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Relay()
    {
        stop_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        for (std::thread &t : workers_)
            t.join();
        if (listener_ >= 0)
            close(listener_);
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    int port = 0;

private:
    void accept_loop()
    {
        int conn = 0;
        while (!stop_) {
            pollfd p = {listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept(listener_, nullptr, nullptr);
            if (fd >= 0)
                workers_.emplace_back([this, fd, n = ++conn] { serve(fd, n); });
        }
    }

    int connect_upstream()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)upstream_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, (const sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
        return fd;
    }

    void serve(int client, int conn)
    {
        int up = connect_upstream();
        std::string buf;            // the server's bytes not yet passed on
        size_t index = 0;           // of the message at buf's start
        bool shaping = false, up_open = up >= 0;
        size_t k = 0;
        Clock::time_point next = Clock::now();
        char chunk[65536];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {up_open ? up : -1, POLLIN, 0}};
            poll(p, 2, 20);
            if (p[0].revents) {
                ssize_t n = recv(client, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;              // the client is gone
                if (up_open)
                    send_all(up, std::string(chunk, (size_t)n));
            }
            if (up_open && p[1].revents) {
                ssize_t n = recv(up, chunk, sizeof chunk, 0);
                if (n <= 0)
                    up_open = false;
                else
                    buf.append(chunk, (size_t)n);
            }
            if (!shaping) {
                size_t n;
                while (!shaping && (n = shape_.framer(buf, index)) > 0) {
                    if (shape_.starts(conn, index, buf.substr(0, n))) {
                        shaping = true;
                        break;
                    }
                    if (!send_all(client, buf.substr(0, n)))
                        goto done;
                    buf.erase(0, n);
                    index++;
                }
                if (!shaping && !up_open) {
                    send_all(client, buf);  // the server's end, passed on
                    break;
                }
            }
            if (shaping && Clock::now() >= next) {
                next = Clock::now() + std::chrono::milliseconds(shape_.gap_ms);
                if (shape_.flood) {
                    buf.clear();
                    if (!send_all(client, shape_.flood(k++)))
                        break;
                } else if (!buf.empty()) {
                    if (!send_all(client, buf.substr(0, 1)))
                        break;
                    buf.erase(0, 1);
                } else if (!up_open) {
                    break;
                }
            }
        }
    done:
        if (up >= 0)
            close(up);
        close(client);
    }

    int upstream_;
    Shape shape_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::list<std::thread> workers_;   // the acceptor's alone until it is joined
};

// The index-th message of connection conn.
std::function<bool(int, size_t, const std::string &)> at(int conn, size_t index)
{
    return [conn, index](int c, size_t i, const std::string &) { return c == conn && i == index; };
}

// Over TCP: the n-th data packet (from 0) of connection conn whose
// incarnation is incarnation (2: the stream header, 4: the play).
std::function<bool(int, size_t, const std::string &)> tcp_data(int conn, int incarnation, int n)
{
    auto seen = std::make_shared<std::atomic<int>>(0);
    return [=](int c, size_t, const std::string &m) {
        return c == conn && !mmst_is_command(m) && (uint8_t)m[4] == incarnation &&
               (*seen)++ == n;
    };
}

// ---------------------------------------------------------------- rows

struct Row {
    const char *finding;
    bool tcp;                     // the MMS-over-TCP test server, else the HTTP one
    std::vector<std::string> server; // its options after --asf sine64k.wma
    Shape shape;
    std::vector<std::string> args;   // before the URL
    int status;
    std::vector<std::string> lines;  // in this order
    long long packets;            // stored: on demand the sample's first n; -1: no file
};

} // namespace

// Each row but the last two is a server that never goes silent yet never
// finishes: a bound on each receive alone waits on it for as long as it
// keeps sending (27 hours for a trickled 64 KiB reply header, for ever for
// the floods).
// Every row must end well within the harness's 40 s, give the stream up
// like a silent one (which -R takes for a broken connection), and leave
// what came stored soundly. The last two are -R over tries that each
// store packets: they go on, and the end is said.
TEST(StatusBounds, AServerThatNeverFinishesIsGivenUpAtTheIdleLimit)
{
    const std::string header = asf_header_of(sine());
    const std::string ping = mmst_command(0x0004001B, std::string(8, '\0'));
    // A stream reply cut 1000 bytes into the chunk of packet 12: 12 whole
    // packets a connection.
    Server probe = start_server({"--asf", sine()});
    const size_t head = split_reply(fetch(probe.port, "GET /x HTTP/1.0\r\n\r\n")).head.size();
    const std::string cut =
        std::to_string(head + CHUNK_HEAD + SINE.header + 12 * (CHUNK_HEAD + PACKET) + 1000);
    const Shape passed_on = {http_message, [](int, size_t, const std::string &) { return false; },
                             0, nullptr};
    const std::vector<Row> rows = {
        {"a reply header trickled a byte every 1.5 s", false, {},
         {http_message, at(1, 0), 1500, nullptr}, {"-t", "2"}, 1,
         {"waiting for reply...\n",
          "The server's reply did not come whole within 2 s, connection given up.\n",
          "readfromstream() returned other than 1!\n"},
         -1},
        {"a stream header trickled a byte every 0.5 s", false, {},
         {http_message, at(1, 1), 500, nullptr}, {"-t", "1"}, 1,
         // The body's first bytes are looked at before the reply is said.
         {"The stream header did not come whole within 1 s, connection given up.\n",
          "reply: 200 - OK\n"},
         -1},
        {"endless metadata chunks after three packets", false, {},
         {http_message, at(2, 5), 100,
          [](size_t k) { return mqwire::chunk('M', (uint32_t)k, 0, "title=endless"); }},
         {"-t", "1"}, 1,
         {"receiving stream...\n", "No packet stored for 1 s, connection given up.\n",
          "Connection reset\n"},
         3},
        {"the stream header again and again after three packets", false, {},
         {http_message, at(2, 5), 100,
          [header](size_t) { return mqwire::chunk('H', 0, 0x0C00, header); }},
         {"-t", "1"}, 1,
         {"receiving stream...\n", "No packet stored for 1 s, connection given up.\n",
          "Connection reset\n"},
         3},
        {"data chunks that are dropped, every try, with -R 1", false, {},
         {http_message,
          [](int c, size_t i, const std::string &) { return c % 2 == 0 && i == 2; }, 100,
          [](size_t k) { return mqwire::chunk('D', (uint32_t)k, 0, std::string(PACKET + 8, 'x')); }},
         {"-t", "1", "-R", "1"}, 1,
         {"No packet stored for 1 s, connection given up.\n",
          "Connection lost, reconnecting in 1 s (try 1 of 1)...\n",
          "No packet stored for 1 s, connection given up.\n",
          "Gave up reconnecting after 1 tries.\n"},
         0},
        {"over TCP: the reply to Connect trickled a byte every 1.5 s", true, {},
         {tcp_message, at(1, 0), 1500, nullptr}, {"-t", "2"}, 1,
         {"No reply from the server for 2 s, connection given up.\n"},
         -1},
        {"over TCP: the stream header trickled a byte every 0.5 s", true, {},
         {tcp_message, tcp_data(1, 2, 0), 500, nullptr}, {"-t", "1"}, 1,
         {"The stream header did not come whole within 1 s, connection given up.\n"},
         -1},
        // Over TCP the probe's connection goes on in the play: connection 1.
        {"over TCP: endless Pings after three packets", true, {},
         {tcp_message, tcp_data(1, 4, 3), 100, [ping](size_t) { return ping; }},
         {"-t", "1"}, 1,
         {"No packet stored for 1 s, connection given up.\n", "Connection reset\n"},
         3},
        // -R: a try that stores a packet starts the count anew, and no
        // other count ends the tries; the end says why.
        {"-R 1: five breaks, each try storing packets, to the end", false,
         {"--close-after", cut, "--cut-count", "5"}, passed_on, {"-R", "1"}, 0,
         {"Connection lost, reconnecting in 1 s (try 1 of 1)...\n",
          "Connection lost, reconnecting in 1 s (try 1 of 1)...\n",
          "Connection lost, reconnecting in 1 s (try 1 of 1)...\n",
          "Connection lost, reconnecting in 1 s (try 1 of 1)...\n",
          "Connection lost, reconnecting in 1 s (try 1 of 1)...\n", "Transfer complete.\n"},
         (long long)SINE.packets},
        // Connections 1 to 6 are the probe and the stream of three tries;
        // the fourth try's probe is refused.
        {"-R 1: three tries storing packets, then the server gone", false,
         {"--close-after", cut, "--refuse-from", "7"}, passed_on, {"-R", "1"}, 1,
         {"Connection lost, reconnecting in 1 s (try 1 of 1)...\n",
          "Connection lost, reconnecting in 1 s (try 1 of 1)...\n",
          "Connection lost, reconnecting in 1 s (try 1 of 1)...\n",
          "Gave up reconnecting after 1 tries.\n"},
         36},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.finding);
        std::vector<std::string> server = {"--asf", sine()};
        server.insert(server.end(), row.server.begin(), row.server.end());
        Server s = row.tcp ? start_mmst_server(server) : start_server(server);
        ASSERT_NE(s.port, 0);
        Relay relay(s.port, row.shape);
        ASSERT_NE(relay.port, 0);
        TempDir dir;
        std::vector<std::string> args = row.args;
        args.push_back((row.tcp ? "mmst://127.0.0.1:" : "http://127.0.0.1:") +
                       std::to_string(relay.port) + "/sine64k.wma");
        mqtest::Run r = run_clean(args, dir.path, 40);
        EXPECT_FALSE(r.timed_out) << r.out;
        EXPECT_EQ(r.status, row.status) << r.out;
        expect_lines_in_order(r.out, row.lines);
        const std::string file = dir.path + "/sine64k.wma";
        if (row.packets < 0) {
            EXPECT_FALSE(file_exists(file)) << r.out;
        } else {
            std::string f = read_file(file);
            EXPECT_TRUE(f == ondemand_file((size_t)row.packets))
                << "stored " << f.size() << " bytes\n" << r.out;
            if (row.packets > 0) {
                EXPECT_EQ(check_recording(f), "");
            }
        }
    }
}

// The count of -R's tries as the try loop keeps it: a try that stores a
// packet starts it anew, so a recording whose every try stores packets is
// tried again however many times its connection breaks (a cap of 1000
// passes once stopped it silently); failed tries in a row wait 1, 2, 4, ...
// at most 60 s, and the limit's tries in a row end it.
TEST(StatusBounds, TriesThatStorePacketsAreNeverUsedUp)
{
    try_count storing{};
    for (int i = 0; i < 5000; i++) {
        int wait = 0;
        ASSERT_EQ(next_try(&storing, 1, &wait), 1) << "break " << i;
        ASSERT_EQ(wait, 1) << "break " << i;
        count_try(&storing, 1);
    }

    try_count failing{};
    const int waits[] = {1, 2, 4, 8, 16, 32, 60, 60, 60, 60};
    for (int i = 0; i < 10; i++) {
        int wait = 0;
        ASSERT_EQ(next_try(&failing, 10, &wait), i + 1);
        EXPECT_EQ(wait, waits[i]) << "try " << i + 1;
        count_try(&failing, 0);
    }
    int wait = -1;
    EXPECT_EQ(next_try(&failing, 10, &wait), 0) << "ten failed tries in a row end it";
    // A try that stores a packet after failed ones starts the count and
    // the wait anew.
    count_try(&failing, 7);
    EXPECT_EQ(next_try(&failing, 10, &wait), 1);
    EXPECT_EQ(wait, 1);

    // The greatest -R: the wait stays at 60 s however long the row.
    try_count longest{};
    for (int i = 0; i < 1000000; i++) {
        ASSERT_EQ(next_try(&longest, 1000000, &wait), i + 1);
        ASSERT_EQ(wait, i < 6 ? 1 << i : 60);
    }
    EXPECT_EQ(next_try(&longest, 1000000, &wait), 0);
}
