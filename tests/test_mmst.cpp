// The MMS-over-TCP exchange fed from memory through the receive and send
// seams: what the client answers, and the bound on a reply that never
// comes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mmst/mmst.h"
#include "net/net.h"
#include "support/recording_gui.h"

namespace {

// A server command: the 40-byte header and its fields, padded to 8.
std::string command(uint32_t mid, const std::string &fields)
{
    std::string body = fields + std::string((8 - fields.size() % 8) % 8, '\0');
    std::string m(40, '\0');
    auto put = [&m](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            m[at + (size_t)i] = (char)(v >> (8 * i));
    };
    m[0] = 1;
    put(4, 0xB00BFACE);
    put(8, (uint32_t)(24 + body.size()));
    memcpy(&m[12], "MMS ", 4);
    put(16, (uint32_t)(24 + body.size()) / 8);
    put(32, (uint32_t)(24 + body.size()) / 8 - 2);
    put(36, mid);
    return m + body;
}

const std::string kPing = command(0x0004001B, std::string(8, '\0'));

// The server sends Pings without end.
ssize_t endless_pings(int, void *buf, size_t cap, int)
{
    static size_t at;
    size_t n = 0;
    for (; n < cap; n++, at++)
        static_cast<char *>(buf)[n] = kPing[at % kPing.size()];
    return (ssize_t)n;
}

std::vector<uint32_t> sent;

ssize_t note_send(int, const void *buf, size_t len, int)
{
    uint32_t mid = 0;
    if (len >= 40)
        memcpy(&mid, static_cast<const char *>(buf) + 36, 4);
    sent.push_back(mid);
    return (ssize_t)len;
}

} // namespace

// Pings are answered with Pongs while a reply is owed, but they are no
// reply: once the idle limit has passed without it, the connection is
// given up, as a silent server is.
TEST(Mmst, PingsWithoutAReplyAreGivenUpAtTheIdleLimit)
{
    net_set_recv(endless_pings);
    net_set_send(note_send);
    sent.clear();
    mqtest::gui_reset();
    mqtest::gui_script().echo = false;
    abortflag = 0;
    static char buffer[65536];
    char hostname[512] = "127.0.0.1";
    stream_info info{};
    play_call call{};
    call.target.hostname = hostname;
    call.target.path = "/clip.wmv";
    call.clientguid = "{00000000-0000-0000-0000-000000000000}";
    call.idle_limit = 1;
    call.buffer = buffer;
    call.buffersize = sizeof buffer;
    call.rec.headeronly = 1;
    call.rec.info = &info;
    record_result result;
    net_set_idle_limit(1);
    mmst_exchange(0, &call, &result);
    net_set_recv(nullptr);
    net_set_send(nullptr);
    net_set_idle_limit(0);
    EXPECT_EQ(result.reason, END_CONNECTION);
    EXPECT_EQ(result.inspected, 0);
    EXPECT_EQ(mqtest::kinds_of("No reply from the server for 1 s, connection given up.\n"),
              std::vector<mqtest::Kind>{mqtest::Kind::seterror});
    // Connect, then a Pong for every Ping.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], 0x00030001u);
    for (size_t i = 1; i < sent.size(); i++)
        ASSERT_EQ(sent[i], 0x0003001Bu) << i;
}
