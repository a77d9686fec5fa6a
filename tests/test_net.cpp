// The receive ring: receive sizes, reads, peeks and skips across its wrap,
// end of stream, raw capture, the cancellation rule of the wrappers, their
// time limits, the notice of a signal, and the messages written out before
// a receive waits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "full_listener.h"
#include "gui/gui.h"
#include "net/net.h"
#include "support/recording_gui.h"

namespace {

// A scripted peer: each receive takes up to cap bytes of what is left.
std::string peer_data;
size_t peer_pos;
std::vector<size_t> receive_caps;

ssize_t fake_recv(int, void *buf, size_t cap, int)
{
    receive_caps.push_back(cap);
    size_t n = std::min(cap, peer_data.size() - peer_pos);
    memcpy(buf, peer_data.data() + peer_pos, n);
    peer_pos += n;
    return (ssize_t)n;
}

// The ring's size: the cases below are placed relative to its wrap.
constexpr int32_t R = STREAMBUFFER_SIZE;

struct Ring : testing::Test {
    void SetUp() override
    {
        peer_data.clear();
        peer_pos = 0;
        receive_caps.clear();
        abortflag = 0;
        net_set_recv(fake_recv);
        flushstream();
    }
    void TearDown() override { net_set_recv(nullptr); }
    static std::string pattern(size_t n)
    {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++)
            s[i] = (char)(i * 7 + 3);
        return s;
    }
};

} // namespace

TEST_F(Ring, ShortStreamEndsAtTheNextRead)
{
    peer_data = "0123456789";
    char buf[16];
    EXPECT_EQ(readfromstream(0, buf, 0, nullptr), 0);
    EXPECT_TRUE(receive_caps.empty());
    EXPECT_EQ(readfromstream(0, buf, 10, nullptr), 10);
    EXPECT_EQ(eos(), 0);
    EXPECT_EQ(readfromstream(0, buf, 1, nullptr), 0);
    EXPECT_NE(eos(), 0);

    SetUp();
    peer_data = "0123456789";
    EXPECT_EQ(readfromstream(0, buf, 12, nullptr), 10);
    EXPECT_NE(eos(), 0);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
}

TEST_F(Ring, ReceiveAsksForTheContiguousRoomOnly)
{
    // Each read asks for one byte more than the ring holds, so it receives.
    struct { int out, in; size_t cap; } cases[] = {
        {R - 2096, R - 1596, 1596}, // up to the end of the buffer
        {R - 1096, 100, R - 1197},  // up to the byte before the read position
        {0, 1000, R - 1000},        // the whole rest: the ring may fill completely
    };
    for (auto &c : cases) {
        SetUp();
        peer_data = pattern(2 * R);
        sb_outpos = c.out;
        sb_inpos = c.in;
        std::vector<char> b(R);
        readfromstream(0, b.data(), (c.in - c.out + R) % R + 1, nullptr);
        ASSERT_EQ(receive_caps.size(), 1u) << c.out;
        EXPECT_EQ(receive_caps[0], c.cap) << c.out;
    }
}

TEST_F(Ring, NoReceiveWhileHalfTheRingIsHeld)
{
    peer_data = pattern(10000);
    sb_outpos = 0;
    sb_inpos = R / 2; // half free: not enough
    char b;
    readfromstream(0, &b, 1, nullptr);
    EXPECT_TRUE(receive_caps.empty());
}

TEST_F(Ring, AFullRingLosesNothingAndEveryByteReachesTheRawFile)
{
    const int32_t size = 2 * R + 1808;
    peer_data = pattern((size_t)size);
    FILE *raw = tmpfile();
    std::string got((size_t)size, '\0');
    // Byte reads first, as for a header, then a block.
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(readfromstream(0, &got[i], 1, raw), 1);
    EXPECT_EQ(readfromstream(0, &got[100], size - 100, raw), size - 100);
    EXPECT_EQ(got, peer_data);
    EXPECT_EQ(receive_caps[0], (size_t)R);
    char b;
    EXPECT_EQ(readfromstream(0, &b, 1, raw), 0);
    EXPECT_NE(eos(), 0);
    fflush(raw);
    rewind(raw);
    std::string captured(2 * (size_t)size, '\0');
    captured.resize(fread(&captured[0], 1, captured.size(), raw));
    fclose(raw);
    EXPECT_EQ(captured, peer_data);
}

// The wrap of the ring, at byte R. A first receive takes all R bytes; a
// read of R - 1096 leaves 1096 of them held up to the wrap; a read of 1200
// then receives first, into the free start of the ring (R - 1097 bytes: up
// to the byte before the read position), and takes the run up to the wrap
// and then the start.
TEST_F(Ring, AReadGoesOnAcrossTheWrap)
{
    peer_data = pattern(8 * (size_t)R);
    std::string got((size_t)R - 1096, '\0');
    ASSERT_EQ(readfromstream(0, &got[0], R - 1096, nullptr), R - 1096);
    EXPECT_EQ(got, peer_data.substr(0, (size_t)R - 1096));
    got.assign(1200, '\0');
    ASSERT_EQ(readfromstream(0, &got[0], 1200, nullptr), 1200);
    EXPECT_EQ(got, peer_data.substr((size_t)R - 1096, 1200));
    EXPECT_EQ(receive_caps, (std::vector<size_t>{(size_t)R, (size_t)R - 1097}));

    // And on through more wraps, in reads of every size.
    size_t at = (size_t)R + 104;
    for (int32_t n : {1, R - 1, 7, R / 2, R / 2 + 1, 3333, R, 1, 1}) {
        SCOPED_TRACE(n);
        got.assign((size_t)n, '\0');
        ASSERT_EQ(readfromstream(0, &got[0], n, nullptr), n);
        ASSERT_EQ(got, peer_data.substr(at, (size_t)n));
        at += (size_t)n;
    }
}

// A peek at the wrap: after a read of 1000 from a full receive, the
// R - 1000 bytes up to the wrap are one run, offered in place; one byte
// more is not. A read takes them and goes on across the wrap; a skip of exactly
// that run lands on the wrap, and the stream goes on at the ring's first
// byte.
TEST_F(Ring, APeekAndASkipEndAtTheWrap)
{
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "skipped" : "read");
        SetUp();
        peer_data = pattern(4 * (size_t)R);
        std::string got(1000, '\0');
        ASSERT_EQ(readfromstream(0, &got[0], 1000, nullptr), 1000);
        const uint8_t *p = ring_peek(R - 1000);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string((const char *)p, (size_t)R - 1000),
                  peer_data.substr(1000, (size_t)R - 1000));
        EXPECT_EQ(ring_peek(R - 999), nullptr) << "the run ends at the wrap";
        size_t at = 1000;
        if (skip) {
            ring_skip(R - 1000);
            at += (size_t)R - 1000;
            EXPECT_EQ(sb_outpos, 0) << "the read position is the ring's first byte";
        }
        // Across the wrap, or from the ring's start after the skip.
        for (int32_t n : {R - 800, 100, R - 96}) {
            got.assign((size_t)n, '\0');
            ASSERT_EQ(readfromstream(0, &got[0], n, nullptr), n);
            ASSERT_EQ(got, peer_data.substr(at, (size_t)n)) << "at " << at;
            at += (size_t)n;
        }
        EXPECT_EQ(receive_caps.front(), (size_t)R);
    }
}

// A look holds the next bytes in one run, wherever the ring's positions
// stand (held bytes that wrap are moved to its start), without delivering
// them: the reads after it get every byte in order, and the raw file each
// one once. A stream that ends first gives what came.
TEST_F(Ring, ALookHoldsTheNextBytesInOneRunAndLeavesThemToTheReader)
{
    for (int32_t first : {0, 1000, R - 96, R - 6}) {
        SCOPED_TRACE(first);
        SetUp();
        peer_data = pattern(5 * (size_t)R);
        FILE *raw = tmpfile();
        ASSERT_NE(raw, nullptr);
        std::string got((size_t)first + 1, '\0');
        ASSERT_EQ(readfromstream(0, &got[0], first, raw), first);
        for (int32_t n : {1, 16, 512, R - 1}) {
            int32_t have = 0;
            const uint8_t *p = ring_look(0, n, &have, raw);
            ASSERT_GE(have, n);
            EXPECT_EQ(std::string((const char *)p, (size_t)n), peer_data.substr((size_t)first, (size_t)n));
        }
        size_t at = (size_t)first;
        for (int32_t n : {3000, 5000, 1}) {
            got.assign((size_t)n, '\0');
            ASSERT_EQ(readfromstream(0, &got[0], n, raw), n);
            ASSERT_EQ(got, peer_data.substr(at, (size_t)n)) << "at " << at;
            at += (size_t)n;
        }
        fflush(raw);
        long size = ftell(raw);
        EXPECT_GE(size, (long)at);
        std::string stored((size_t)size, '\0');
        rewind(raw);
        ASSERT_EQ(fread(&stored[0], 1, stored.size(), raw), stored.size());
        EXPECT_EQ(stored, peer_data.substr(0, stored.size())) << "every byte once, in order";
        fclose(raw);
    }
    SetUp();
    peer_data = "short";
    int32_t have = 0;
    const uint8_t *p = ring_look(0, 64, &have, nullptr);
    EXPECT_EQ(std::string((const char *)p, (size_t)have), "short");
    std::string got(64, '\0');
    EXPECT_EQ(readfromstream(0, &got[0], 64, nullptr), 5);
    EXPECT_TRUE(eos());
}

// The stream ends in the middle of a chunk: a read delivers what came and
// says the end by its short count and eos(), at the wrap as anywhere; once
// the connection has ended, what is held is offered in place, but not a
// byte more.
TEST_F(Ring, TheEndOfTheStreamInTheMiddleOfAChunk)
{
    const std::string head = "$D" + std::string("\x58\x0C\0\0\0\0\0\0\x58\x0C", 10);
    struct {
        const char *name;
        size_t before;   // bytes of the stream before the chunk
    } cases[] = {{"inside the ring", 0}, {"across the wrap", 4000}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // 3200 bytes of body announced, 1000 sent.
        peer_data = pattern(c.before) + head + pattern(1000);
        std::string got(c.before, '\0');
        ASSERT_EQ(readfromstream(0, &got[0], (int32_t)c.before, nullptr), (int32_t)c.before);
        got.assign(12, '\0');
        ASSERT_EQ(readfromstream(0, &got[0], 12, nullptr), 12);
        EXPECT_EQ(got, head);
        EXPECT_EQ(eos(), 0);
        got.assign(3200, '\0');
        EXPECT_EQ(readfromstream(0, &got[0], 3200, nullptr), 1000);
        EXPECT_EQ(got.substr(0, 1000), pattern(1000));
        EXPECT_NE(eos(), 0);
        EXPECT_EQ(ring_peek(1), nullptr);
        EXPECT_EQ(readfromstream(0, &got[0], 1, nullptr), 0);
    }

    // The 999 bytes left of the chunk are offered in place, not one more,
    // and the stream ends after them.
    SetUp();
    peer_data = head + pattern(1000);
    char b = 0;
    std::string got(12, '\0');
    ASSERT_EQ(readfromstream(0, &got[0], 12, nullptr), 12);
    ASSERT_EQ(readfromstream(0, &b, 1, nullptr), 1);
    EXPECT_EQ(eos(), 0);
    const uint8_t *p = ring_peek(999);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string((const char *)p, 999), pattern(1000).substr(1));
    EXPECT_EQ(ring_peek(1000), nullptr);
    ring_skip(999);
    EXPECT_EQ(readfromstream(0, &b, 1, nullptr), 0);
    EXPECT_NE(eos(), 0);
}

namespace {

// The peer of the walk below: each receive takes the next of piece_sizes
// (or what the receive asks for, when less), then all it asks for.
std::vector<size_t> piece_sizes;
size_t piece_next;

ssize_t piece_recv(int sock, void *buf, size_t cap, int flags)
{
    if (piece_next < piece_sizes.size())
        cap = std::min(cap, piece_sizes[piece_next++]);
    return fake_recv(sock, buf, cap, flags);
}

} // namespace

// Reads, peeks and skips of every size over receives of every size: every
// byte comes once and in order wherever the wrap falls, and a peek offers
// only bytes that a read would deliver without receiving.
TEST_F(Ring, ARandomWalkDeliversTheStreamInOrder)
{
    std::mt19937 rng(4096u);
    auto upto = [&](size_t n) { return std::uniform_int_distribution<size_t>(1, n)(rng); };
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        SetUp();
        peer_data = pattern(8 * (size_t)R + upto(3000));
        piece_sizes.clear();
        piece_next = 0;
        for (int i = 0; i < 200; i++)
            piece_sizes.push_back(upto(i % 3 ? (size_t)R : 40));
        net_set_recv(piece_recv);
        size_t at = 0;
        while (at < peer_data.size()) {
            int32_t n = (int32_t)upto(rng() % 4 ? 400 : (size_t)R - 96);
            const uint8_t *p = ring_peek(n);
            size_t receives = receive_caps.size();
            std::string want = peer_data.substr(at, (size_t)n);
            if (p) {
                ASSERT_EQ(std::string((const char *)p, (size_t)n), want) << "peek at " << at;
                if (rng() % 2) {
                    ring_skip(n);
                    at += (size_t)n;
                    continue;
                }
            }
            std::string got((size_t)n, '\0');
            int32_t k = readfromstream(0, &got[0], n, nullptr);
            ASSERT_EQ(k, (int32_t)want.size()) << "read at " << at;
            ASSERT_EQ(got.substr(0, want.size()), want) << "read at " << at;
            if (p) {
                ASSERT_EQ(receive_caps.size(), receives) << "a receive after a peek at " << at;
            }
            at += want.size();
        }
        char b;
        EXPECT_EQ(readfromstream(0, &b, 1, nullptr), 0);
        EXPECT_NE(eos(), 0);
    }
}

TEST_F(Ring, CancelledReceiveTouchesNothingAndEndsTheStream)
{
    peer_data = "data";
    abortflag = 1;
    char buf[4];
    EXPECT_EQ(my_recv(0, buf, 4, 0), 0);
    EXPECT_EQ(my_send(0, buf, 4, 0), 0);
    EXPECT_EQ(my_connect(0, nullptr, 0), 0);
    EXPECT_EQ(readfromstream(0, buf, 4, nullptr), 0);
    EXPECT_NE(eos(), 0);
    EXPECT_TRUE(receive_caps.empty());
    abortflag = 0;
}

// ---------------------------------------------------------------------------
// Time limits, on real sockets.

namespace {

struct Limits : testing::Test {
    int pair[2] = {-1, -1};
    void SetUp() override
    {
        abortflag = 0;
        net_set_recv(nullptr);
        flushstream();
        mqtest::gui_reset();
        mqtest::gui_script().echo = false;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    }
    void TearDown() override
    {
        net_set_idle_limit(0);
        abortflag = 0;
        close(pair[0]);
        close(pair[1]);
        mqtest::gui_reset();
    }
};

volatile sig_atomic_t alarms;
void on_alarm(int)
{
    alarms++;
    abortflag = 1;
}

} // namespace

TEST(LimitSettings, TheConnectLimitIsThirtySecondsOrTheShorterIdleLimit)
{
    const struct { int set, idle, connect; } cases[] = {
        {0, 0, 0}, {5, 5, 5}, {30, 30, 30}, {60, 60, 30}, {INT_MAX, INT_MAX, 30}, {-3, 0, 0},
    };
    for (const auto &c : cases) {
        net_set_idle_limit(c.set);
        EXPECT_EQ(net_idle_limit(), c.idle) << c.set;
        EXPECT_EQ(net_connect_limit(), c.connect) << c.set;
    }
    net_set_idle_limit(0);
}

// What comes before the limit is delivered; then the wait ends at the
// limit, said once, and the stream ends.
TEST_F(Limits, AReceiveGivesUpAtTheIdleLimit)
{
    net_set_idle_limit(1);
    ASSERT_EQ(write(pair[1], "abc", 3), 3);
    char buf[8];
    EXPECT_EQ(readfromstream(pair[0], buf, 3, nullptr), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(my_recv(pair[0], buf, 1, 0), NET_TIMED_OUT);
    EXPECT_EQ(readfromstream(pair[0], buf, 1, nullptr), 0);
    EXPECT_NE(eos(), 0);
    EXPECT_EQ(mqtest::kinds_of("No data from the server for 1 s, connection given up.\n"),
              std::vector<mqtest::Kind>{mqtest::Kind::seterror})
        << mqtest::transcript();
}

// A connect that does not succeed is given up at the limit, and the
// socket is blocking again; one that succeeds, or is refused, is as ever.
TEST_F(Limits, AConnectGivesUpAtTheLimit)
{
    mqtest::FullListener full;
    ASSERT_NE(full.port, 0);
    net_set_idle_limit(1);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(my_connect(s, (struct sockaddr *)&full.addr, sizeof full.addr), NET_TIMED_OUT);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    close(s);

    int open_listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(open_listener, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(open_listener, 4), 0);
    ASSERT_EQ(getsockname(open_listener, (struct sockaddr *)&a, &len), 0);
    s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(my_connect(s, (struct sockaddr *)&a, sizeof a), 0);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    close(s);
    close(open_listener);  // nothing listens there now
    s = socket(AF_INET, SOCK_STREAM, 0);
    errno = 0;
    EXPECT_EQ(my_connect(s, (struct sockaddr *)&a, sizeof a), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(s);
}

// A signal that sets abortflag (Ctrl-C) ends either wait at once, far
// before its limit: the call counts as one never made.
TEST_F(Limits, ASignalEndsTheWaitAtOnce)
{
    mqtest::FullListener full;
    ASSERT_NE(full.port, 0);
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;  // no SA_RESTART, as the driver installs it
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    net_set_idle_limit(60);
    for (int connecting = 0; connecting < 2; connecting++) {
        SCOPED_TRACE(connecting ? "connect" : "receive");
        abortflag = 0;
        alarms = 0;
        struct itimerval t = {{0, 0}, {0, 200000}};
        setitimer(ITIMER_REAL, &t, nullptr);
        char b;
        int s = socket(AF_INET, SOCK_STREAM, 0);
        int r = connecting ? my_connect(s, (struct sockaddr *)&full.addr, sizeof full.addr)
                           : my_recv(pair[0], &b, 1, 0);
        close(s);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(alarms, 1);
    }
    sigaction(SIGALRM, &old, nullptr);
}

// The signal that comes after a wrapper tested abortflag but before the
// kernel has the receive waiting: the receive, made as the signal lands,
// ends at once, as cancelled, not at the idle limit.
static ssize_t signal_then_recv(int sock, void *buf, size_t n, int flags)
{
    cancel_from_signal("\n***SIGTERM\n");
    return recv(sock, buf, n, flags);
}

TEST_F(Limits, ASignalJustBeforeTheWaitEndsItToo)
{
    net_set_idle_limit(2);
    net_set_recv(signal_then_recv);
    char buf[4];
    EXPECT_EQ(my_recv(pair[0], buf, 1, 0), 0);
    net_set_recv(nullptr);
    EXPECT_EQ(mqtest::kinds_of("No data from the server for 2 s, connection given up.\n"),
              std::vector<mqtest::Kind>{})
        << mqtest::transcript();
}

namespace {

// A peer that has nothing yet for the first receive made without waiting;
// every receive is kept with its flags.
struct receive_call {
    size_t cap;
    int flags;
};
std::vector<receive_call> receive_calls;
int nothing_yet;

ssize_t fake_recv_later(int sock, void *buf, size_t cap, int flags)
{
    receive_calls.push_back({cap, flags});
    if (nothing_yet && (flags & MSG_DONTWAIT)) {
        nothing_yet = 0;
        errno = EAGAIN;
        return -1;
    }
    return fake_recv(sock, buf, cap, flags);
}

// The hook calls, without the message hooks' kinds.
std::vector<std::string> hook_calls() { return mqtest::gui_record().calls; }

} // namespace

TEST_F(Ring, AReceiveThatWouldWaitHasTheHeldMessagesWrittenOutFirst)
{
    struct {
        const char *name;
        int held;       // gui_messages_pending's answer
        int nothing;    // the peer has nothing yet for a receive without waiting
        std::vector<int> flags;
        std::vector<std::string> calls;
    } cases[] = {
        {"nothing held: a receive as always", 0, 1, {0}, {"gui_messages_pending"}},
        {"held, data there: one receive without waiting", 1, 0, {MSG_DONTWAIT},
         {"gui_messages_pending"}},
        {"held, nothing yet: written out, then the receive waits", 1, 1, {MSG_DONTWAIT, 0},
         {"gui_messages_pending", "gui_flush_messages"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        mqtest::gui_reset();
        mqtest::gui_script().echo = false;
        mqtest::gui_script().messages_pending = c.held;
        receive_calls.clear();
        nothing_yet = c.nothing;
        net_set_recv(fake_recv_later);
        peer_data = pattern(100);
        std::string got(100, '\0');
        EXPECT_EQ(readfromstream(0, &got[0], 100, nullptr), 100);
        EXPECT_EQ(got, peer_data);
        std::vector<int> flags;
        for (const receive_call &r : receive_calls) {
            flags.push_back(r.flags);
            // The same room is asked for either way.
            EXPECT_EQ(r.cap, (size_t)R);
        }
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(hook_calls(), c.calls);
    }
    mqtest::gui_reset();
}

TEST_F(Ring, ASignalsNoticeIsSaidOnceByTheNextWrapperAfterEarlierMessages)
{
    mqtest::gui_reset();
    mqtest::gui_script().echo = false;
    gui_logtext("before\n");
    cancel_from_signal("\n***NOTICE\n");
    EXPECT_EQ(abortflag, 1);
    // The handler's part says nothing.
    ASSERT_EQ(mqtest::gui_record().messages.size(), 1u);
    char buf[4];
    EXPECT_EQ(my_recv(0, buf, 4, 0), 0);
    EXPECT_EQ(my_send(0, buf, 4, 0), 0);
    EXPECT_EQ(my_connect(0, nullptr, 0), 0);
    say_cancel_notice();
    EXPECT_TRUE(receive_caps.empty());
    EXPECT_EQ(mqtest::transcript(), "logtext: before\nseterror: \n***NOTICE\n");
    // Shown at once: written out right after it was said.
    std::vector<std::string> calls = hook_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "gui_seterror");
    EXPECT_EQ(calls[2], "gui_flush_messages");
    abortflag = 0;
    mqtest::gui_reset();
}

// ---------------------------------------------------------------------------
// Resolving and connecting, on real sockets of the loopback.

namespace {

// A listener on a free port of 127.0.0.1 only: 127.0.0.2, on the same
// loopback, refuses that port.
int listen_on_loopback(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

void add_address(net_addresses *list, const char *text)
{
    ASSERT_LT(list->count, (int)NET_ADDRESSES_CAP);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1);
    memcpy(&list->addr[list->count], &a, sizeof a);
    list->len[list->count++] = sizeof a;
}

size_t said(const std::string &text)
{
    size_t n = 0;
    for (const mqtest::Message &m : mqtest::gui_record().messages)
        n += m.text == text;
    return n;
}

} // namespace

// Names and addresses of both families resolve; a name in brackets is no
// name (the brackets belong to a URL), nor is an empty one.
TEST(Resolve, NamesAndAddressesOfBothFamilies)
{
    net_addresses a;
    ASSERT_EQ(net_resolve("127.0.0.1", &a), 0);
    ASSERT_EQ(a.count, 1);
    EXPECT_EQ(a.addr[0].ss_family, AF_INET);
    ASSERT_EQ(net_resolve("::1", &a), 0);
    ASSERT_GE(a.count, 1);
    EXPECT_EQ(a.addr[0].ss_family, AF_INET6);
    EXPECT_EQ(net_resolve("localhost", &a), 0);
    EXPECT_GE(a.count, 1);
    EXPECT_EQ(net_resolve("[::1]", &a), -1);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(net_resolve("", &a), -1);
}

// Each address is tried in turn: one that refuses gives way to the next,
// said by nothing but the one "connecting to:"; when all refuse, the last
// one's reason is said once.
TEST(Resolve, AConnectTriesEachAddressInTurn)
{
    mqtest::gui_reset();
    mqtest::gui_script().echo = false;
    abortflag = 0;
    uint16_t port = 0;
    int listener = listen_on_loopback(&port);
    ASSERT_GE(listener, 0);
    net_set_idle_limit(5);

    net_addresses list = {};
    add_address(&list, "127.0.0.2");
    add_address(&list, "127.0.0.2");
    add_address(&list, "127.0.0.1");
    int sock = net_connect_server(&list, port, SOCK_STREAM, "media.example");
    ASSERT_GE(sock, 0);
    struct sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(sock, (struct sockaddr *)&peer, &len), 0);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), (uint32_t)INADDR_LOOPBACK);
    EXPECT_EQ(said("connecting to: media.example\n"), 1u);
    EXPECT_EQ(mqtest::gui_record().messages.size(), 1u);
    my_closesocket(sock);

    mqtest::gui_reset();
    mqtest::gui_script().echo = false;
    list.count = 2;
    EXPECT_EQ(net_connect_server(&list, port, SOCK_STREAM, "::1"), NET_NOT_CONNECTED);
    EXPECT_EQ(said("connecting to: [::1]\n"), 1u);
    size_t failures = 0;
    for (const mqtest::Message &m : mqtest::gui_record().messages)
        failures += m.text.rfind("connect() failed: ", 0) == 0;
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(mqtest::gui_record().messages.size(), 2u);
    close(listener);
    net_set_idle_limit(0);
    mqtest::gui_reset();
}
