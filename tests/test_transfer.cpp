// The reply reader, classification and chunk loop, fed from memory through
// the receive seam, storing into a temporary file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/net.h"
#include "support/recording_gui.h"
#include "mmsh/mmsh.h"
#include "asf_check.h"
#include "wire.h"

namespace {

std::string feed;
size_t feed_pos;

ssize_t feed_recv(int, void *buf, size_t cap, int)
{
    size_t n = std::min(cap, feed.size() - feed_pos);
    memcpy(buf, feed.data() + feed_pos, n);
    feed_pos += n;
    return (ssize_t)n;
}

using mqwire::chunk;

// A minimal stream header: Header Object (30 bytes) holding a File
// Properties Object (104 bytes), then the 50-byte Data Object header.
// 184 bytes; File Properties at offset 30, Data Object at 134.
std::string stream_header(uint32_t packetsize, uint64_t play100ns, uint32_t preroll,
                          char fileid = 'F', uint32_t maxpacketsize = 0)
{
    mqwire::FileProperties p;
    p.file_id = std::string(16, fileid);
    p.play = play100ns;
    p.send = play100ns;
    p.preroll = preroll;
    p.flags = play100ns ? 2 : 1;
    p.min_packet = packetsize;
    p.max_packet = maxpacketsize ? maxpacketsize : packetsize;
    p.max_bitrate = 128000;
    return mqwire::header_object(mqwire::file_properties_object(p), 1) +
           mqwire::data_object_head(std::string(16, fileid), 50, 0);
}

// A single-payload packet of `size` bytes: send time t, presentation time
// t + 100 in 8 bytes of replicated data, 16 payload bytes of `fill`, padding.
std::string packet(uint32_t size, uint32_t t, char fill)
{
    return mqwire::single_payload_packet(t, 0, 0, t + 100, std::string(16, fill),
                                         (uint8_t)(size - 27 - 16));
}

const char kStreamReply[] = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                            "Pragma: features=\"seekable\"\r\n\r\n";

struct Result {
    std::string out;
    std::string file;
    stream_info info;
    int completed;
    int inspected;
    end_reason reason;
    record_result result;
};

// Where a live recording goes on after a reconnection (record_params).
struct Continuation {
    uint32_t time_offset, stored_time, time_before;
};

// One transfer of `reply` into a file that starts as `initial`.
Result receive(const std::string &reply, int headeronly = 0, const std::string &initial = "",
               int32_t maxms = 0, Continuation cont = {0, 0, 0}, int dumpheaders = 0)
{
    feed = reply;
    feed_pos = 0;
    net_set_recv(feed_recv);
    abortflag = 0;
    FILE *f = headeronly ? nullptr : tmpfile();
    if (f && !initial.empty())
        fwrite(initial.data(), 1, initial.size(), f);
    static char buffer[65536];
    Result r{};
    mqtest::gui_reset();
    testing::internal::CaptureStdout();
    play_call c{};
    c.rec.headeronly = headeronly;
    c.dumpheaders = dumpheaders;
    c.rec.outfile = f;
    c.rec.bytesdone = (int32_t)initial.size();
    c.buffer = buffer;
    c.buffersize = sizeof buffer;
    c.rec.info = &r.info;
    c.rec.maxms = maxms;
    c.rec.outname = "clip.asf";
    c.rec.time_offset = cont.time_offset;
    c.rec.stored_time = cont.stored_time;
    c.rec.time_before = cont.time_before;
    record_result result;
    transport_call_begin(&c, &result);
    transfer_receive(0, &c, &result);
    r.out = testing::internal::GetCapturedStdout();
    r.completed = result.stored;
    r.inspected = result.inspected;
    r.reason = result.reason;
    r.result = result;
    if (f) {
        fflush(f);
        rewind(f);
        char tmp[65536];
        size_t n;
        while ((n = fread(tmp, 1, sizeof tmp, f)) > 0)
            r.file.append(tmp, n);
        fclose(f);
    }
    net_set_recv(nullptr);
    // What a transfer reports as stored must be a sound recording.
    if (r.completed) {
        EXPECT_EQ(mqwire::check_recording(r.file), "");
    }
    return r;
}

bool has(const std::string &out, const std::string &text)
{
    return out.find(text) != std::string::npos;
}

const uint64_t kTenSeconds = 100000000; // 100-ns units

using mqtest::Kind;
using mqtest::kinds_of;
typedef std::vector<Kind> Kinds;

} // namespace

TEST(Reply, StatusLinesAndContentTypesClassify)
{
    // report: a text and the hook it goes through (kind).
    struct {
        std::string reply;
        int status;
        int32_t textlength;
        const char *report;
        Kind kind = Kind::setstatus;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: Application/Octet-Stream\r\n"
         "Pragma: features=\"Broadcast\"\r\n\r\n",
         STATUS_ONDEMAND, 0, "reply: 200 - OK\n", Kind::setstatus},
        {"HTTP/1.0 200 OK\r\nPragma: no-cache\r\nPragma: features=\"broadcast\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n",
         STATUS_BROADCAST, 0, "reply: 200 - OK\n", Kind::setstatus},
        {"HTTP/1.0 401 Unauthorized\nContent-Type: application/octet-stream\n\n",
         STATUS_AUTH_REQUIRED, 0, "reply: 401 - Unauthorized\n", Kind::setstatus},
        {"HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>",
         STATUS_HTTP_ERROR, 6, "reply: 404 - Not Found\n", Kind::seterror},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n\r\n\r\nmms://h/x.asf\r\n",
         STATUS_REDIRECTION, 19, nullptr},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><asx>", STATUS_UNUSABLE, 11,
         nullptr},
        {"HTTP/1.0 200 OK\r\nContent-Type: video/x-ms-asf\r\n\r\n<ASX>", STATUS_REDIRECTION, 5,
         nullptr},
        {"HTTP/1.0 200 OK\r\nContent-Type:video/x-ms-asf\r\n\r\n", STATUS_UNUSABLE, 0,
         "unknown content-type: \n", Kind::logtext},
        {"\r\nHTTP/1.0 200 OK\r\n\r\n", STATUS_HTTP_ERROR, 0,
         "Illegal server reply! Expected HTTP/1.0 or HTTP/1.1\n", Kind::seterror},
        {"HTTP/1.0 200 OK\r\nContent-Type: appli", STATUS_UNUSABLE, 0,
         "readfromstream() returned other than 1!\n", Kind::seterror},
        // The first bytes of the body say what it is, whatever its type: a
        // redirection document after a byte-order mark and blanks, in any
        // case; a stream whose header chunk holds the ASF header.
        {"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
         "\xEF\xBB\xBF \r\n<asx version=\"3\">",
         STATUS_REDIRECTION, 23, nullptr},
        {"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
         "[Reference]\r\nRef1=http://h/x\r\n",
         STATUS_REDIRECTION, 30, nullptr},
        {"HTTP/1.0 200 OK\r\n\r\n<ASX>", STATUS_REDIRECTION, 5, nullptr},
        {"HTTP/1.0 200 OK\r\nContent-Type: video/x-ms-asf\r\n\r\n" +
             chunk('H', 0, 0x0C00, stream_header(1000, kTenSeconds, 0)),
         STATUS_ONDEMAND, 0, nullptr},
        // Beginnings that are none of them: the content type decides.
        {"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n[Refer",
         STATUS_ONDEMAND, 0, nullptr},
        {"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n \r\n",
         STATUS_ONDEMAND, 0, nullptr},
        {"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n<AS", STATUS_UNUSABLE, 0,
         "unknown content-type: audio/mpeg\n", Kind::logtext},
        {"HTTP/1.0 404 Not Found\r\nContent-Type: application/octet-stream\r\n\r\n<ASX>",
         STATUS_HTTP_ERROR, 0, "reply: 404 - Not Found\n", Kind::seterror},
    };
    for (auto &c : cases) {
        Result r = receive(c.reply, 1);
        EXPECT_EQ(r.info.status, c.status) << c.reply;
        EXPECT_EQ(r.info.textlength, c.textlength) << c.reply;
        if (c.report) {
            EXPECT_TRUE(has(r.out, c.report)) << r.out;
            EXPECT_EQ(kinds_of(c.report), Kinds{c.kind}) << c.report;
        }
    }
}

TEST(Reply, CutShortOctetStreamIsClassifiedButNotRead)
{
    Result r = receive("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n");
    EXPECT_EQ(r.info.status, STATUS_ONDEMAND);
    EXPECT_EQ(r.reason, END_CONNECTION);
    EXPECT_TRUE(has(r.out, "readfromstream() returned other than 1!\n"));
    EXPECT_EQ(kinds_of("readfromstream() returned other than 1!\n"), Kinds{Kind::seterror});
    EXPECT_FALSE(has(r.out, "Connection reset\n"));
    EXPECT_EQ(r.file, "");
    // A complete header and then the end: the loop finds the end.
    r = receive("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
    EXPECT_TRUE(has(r.out, "Connection reset\n"));
}

// A server that sends header lines without end is cut off at 200 lines or
// 65536 bytes, whichever comes first; what it sends after that is never
// read (the ring reads at most its size ahead).
TEST(Reply, HeaderPastItsLimitsEndsTheTransfer)
{
    const std::string status = "HTTP/1.0 200 OK\r\n";
    const std::string type = "Content-Type: application/octet-stream\r\n";
    auto lines = [](size_t n) {
        std::string l;
        for (size_t i = 0; i < n; i++)
            l += "X-Filler: " + std::to_string(i) + "\r\n";
        return l;
    };
    // A header of exactly n bytes, its blank line included.
    auto bytes = [&](size_t n) {
        std::string h = status + type + "X: ";
        return h + std::string(n - h.size() - 4, 'a') + "\r\n\r\n";
    };
    const std::string endless(1 << 20, 'a');
    struct { const char *name; std::string reply; bool refused; } cases[] = {
        {"200 lines", status + type + lines(198) + "\r\n", false},
        {"201 lines", status + type + lines(199) + "\r\n", true},
        {"lines without end", status + lines(100000), true},
        {"65536 bytes", bytes(65536), false},
        {"65537 bytes", bytes(65537), true},
        {"a line without end", status + endless, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = receive(c.reply, 1);
        EXPECT_EQ(has(r.out, "Reply header too long!\n"), c.refused) << r.out;
        if (c.refused) {
            EXPECT_EQ(kinds_of("Reply header too long!\n"), Kinds{Kind::criticalerror});
            EXPECT_EQ(r.info.status, STATUS_UNUSABLE);
            EXPECT_FALSE(has(r.out, "reply: ")) << r.out;
            EXPECT_LE(feed_pos, (size_t)65536 + STREAMBUFFER_SIZE);
        } else {
            EXPECT_EQ(r.info.status, STATUS_ONDEMAND);
            EXPECT_TRUE(has(r.out, "reply: 200 - OK\n")) << r.out;
        }
    }
}

// Escape sequences in the reason text, the content type or any header line
// never reach the terminal as such; the dump keeps its line ends.
TEST(Reply, ServerTextIsPrintedWithItsControlCharactersEscaped)
{
    Result r = receive("HTTP/1.0 404 \x1B]2;owned\x07\x1B[2J\r\n"
                       "Content-Type: audio/\x1B[31mevil\r\nX: \x9B" "2J\r\n\r\n",
                       1, "", 0, {0, 0, 0}, 1);
    EXPECT_TRUE(has(r.out, "reply: 404 - \\x1B]2;owned\\x07\\x1B[2J\n")) << r.out;
    EXPECT_TRUE(has(r.out, "unknown content-type: audio/\\x1B[31mevil\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nHTTP-Reply:\nHTTP/1.0 404 \\x1B]2;owned\\x07\\x1B[2J\r\n"
                           "Content-Type: audio/\\x1B[31mevil\r\nX: \\x9B" "2J\r\n\r\n"))
        << r.out;
    EXPECT_EQ(r.out.find_first_of("\x1B\x07\x9B"), std::string::npos) << r.out;
}

TEST(Chunks, HeaderInTwoPartsThenPacketsStoredAtTheirPlaces)
{
    std::string h = stream_header(64, kTenSeconds, 1000);
    std::string reply = kStreamReply + chunk('H', 0, 0x0400, h.substr(0, 100)) +
                        chunk('H', 0, 0x0800, h.substr(100)) +
                        chunk('D', 0, 0, packet(64, 1000, 'a')) +
                        chunk('D', 2, 0, packet(64, 1200, 'c').substr(0, 43)) +
                        chunk('D', 1, 0, packet(64, 1100, 'b')) + chunk('E', 3, 0, "");
    Result r = receive(reply);
    EXPECT_TRUE(has(r.out, "receiving ASF header (100/184)!\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Transfer complete.\n"));
    EXPECT_EQ(kinds_of("Transfer complete.\n"), Kinds{Kind::setstatus});
    EXPECT_EQ(r.completed, 1);
    EXPECT_EQ(r.reason, END_COMPLETE);
    EXPECT_EQ(r.info.dataoffset, 134);
    EXPECT_EQ(r.info.duration, 9000u);
    ASSERT_EQ(r.file.size(), 184u + 3 * 64);
    EXPECT_EQ(r.file.substr(184, 64), packet(64, 1000, 'a'));
    EXPECT_EQ(r.file.substr(184 + 64, 64), packet(64, 1100, 'b'));
    // The short body is padded with zero bytes to the packet size.
    EXPECT_EQ(r.file.substr(184 + 128, 43), packet(64, 1200, 'c').substr(0, 43));
    EXPECT_EQ(r.file.substr(184 + 128 + 43), std::string(21, '\0'));
    // On demand the sizes and counts are made to agree with the file.
    std::string want = h;
    mqwire::put_le64(want, 30 + 40, 376);      // File Size
    mqwire::put_le64(want, 30 + 56, 3);        // Data Packets Count
    mqwire::put_le64(want, 134 + 16, 376 - 134); // Data Object size
    mqwire::put_le32(want, 134 + 40, 3);       // Total Data Packets
    EXPECT_EQ(r.file.substr(0, 184), want);
    EXPECT_TRUE(has(r.out, "    0 kB ( 0%), HDR: $4824, part: $0400,  108 bytes, seq $00000000, "
                           "tc: ???\n"));
    EXPECT_TRUE(has(r.out, ", HDR: $4424, part: $0000,   72 bytes, seq $00000000, tc: 1.000\n"));
}

TEST(Chunks, MalformedChunksEndTheLoopAndKeepWhatWasStored)
{
    std::string h = stream_header(64, kTenSeconds, 1000);
    std::string start = kStreamReply + chunk('H', 0, 0x0C00, h) + chunk('D', 0, 0, packet(64, 1000, 'a'));
    std::string bad_confirm = chunk('D', 1, 0, packet(64, 1100, 'b'));
    bad_confirm[10] ^= 1;
    // 65527 body bytes do not fit behind 100 bytes of gathered header parts.
    std::string big = chunk('H', 0, 0x0400, h.substr(0, 100)) +
                      mqwire::chunk_raw('H', 65535, 0, 0x0800, 65535, "");
    struct { std::string tail; const char *message; end_reason reason; } cases[] = {
        {bad_confirm, "Length confirmation doesn't match!\n", END_MALFORMED},
        {chunk('D', 1, 0, ""), "Chunk has no body!\n", END_MALFORMED},
        {big, "Buffer too small. Chunk is 65535 bytes!\n", END_MALFORMED},
        {"", "Connection reset\n", END_CONNECTION},
        {chunk('D', 1, 0, packet(64, 1100, 'b')).substr(0, 30), "Received incomplete chunk... "
                                                                 "(Chunk is NOT saved)\n",
         END_CONNECTION},
        {chunk('D', 1, 0, packet(64, 1100, 'b')).substr(0, 7), "Connection reset\n",
         END_CONNECTION},
        {"$", "Connection reset\n", END_CONNECTION},
    };
    for (auto &c : cases) {
        Result r = receive(start + c.tail);
        EXPECT_TRUE(has(r.out, c.message)) << c.message << r.out;
        EXPECT_EQ(r.completed, 0) << c.message;
        EXPECT_EQ(r.reason, c.reason) << c.message;
        ASSERT_EQ(r.file.size(), 184u + 64) << c.message;
        EXPECT_EQ(r.file.substr(184), packet(64, 1000, 'a'));
        EXPECT_EQ(mqwire::get_le32(r.file, 30 + 40), 248u);
    }
}

TEST(Chunks, UnusableHeadersAreRefusedWithTheirMessage)
{
    std::string noprops = stream_header(64, kTenSeconds, 1000);
    noprops[30] = 'X';
    struct { std::string header; const char *message; } cases[] = {
        {stream_header(1000, kTenSeconds, 0, 'F', 1024),
         "Unable to capture this stream!\nThis one uses variable chunk sizes,\n"
         "which is not supported. Sorry! ;-)\n"},
        {noprops, "Unable to parse this ASF header!\n"},
    };
    for (auto &c : cases) {
        for (int headeronly : {1, 0}) {
            Result r = receive(kStreamReply + chunk('H', 0, 0x0C00, c.header) +
                               chunk('D', 0, 0, packet(64, 0, 'a')) + chunk('E', 1, 0, ""),
                               headeronly);
            EXPECT_TRUE(has(r.out, c.message)) << r.out;
            EXPECT_EQ(kinds_of(c.message), Kinds{Kind::criticalerror});
            EXPECT_EQ(r.info.status, STATUS_UNUSABLE);
            EXPECT_EQ(r.completed, 0);
            EXPECT_EQ(r.reason, END_REFUSED);
            EXPECT_EQ(r.file, "");
        }
    }
}

// A data chunk longer than the packet size would run over the next
// packets' places, or past the data; it is dropped and the rest goes on.
TEST(Chunks, DataChunkLongerThanThePacketIsNotStored)
{
    std::string h = stream_header(64, kTenSeconds, 1000);
    std::string longer = packet(64, 1100, 'x') + std::string(1000, 'x');
    Result r = receive(kStreamReply + chunk('H', 0, 0x0C00, h) + chunk('D', 0, 0, packet(64, 1000, 'a')) +
                       chunk('D', 1, 0, longer) + chunk('D', 1, 0, packet(64, 1100, 'b')) +
                       chunk('E', 2, 0, ""));
    EXPECT_EQ(kinds_of("Data chunk longer than the packet size (1064 > 64 bytes), not saved.\n"),
              Kinds{Kind::logtext})
        << r.out;
    EXPECT_EQ(r.completed, 1);
    ASSERT_EQ(r.file.size(), 184u + 128);
    EXPECT_EQ(r.file.substr(184), packet(64, 1000, 'a') + packet(64, 1100, 'b'));
}

TEST(Chunks, ForeignChunksAreCountedButNeverWritten)
{
    std::string h = stream_header(64, kTenSeconds, 1000);
    Result r = receive(kStreamReply + chunk('D', 7, 0, packet(64, 900, 'z')) +
                       chunk('H', 0, 0x0C00, h) + chunk('X', 0, 0, "12345678") +
                       chunk('D', 0, 0, packet(64, 1000, 'a')) + chunk('E', 1, 0, ""));
    EXPECT_TRUE(has(r.out, "Data chunk before the stream header, not saved.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Unknown header type: $5824\n"));
    EXPECT_TRUE(has(r.out, "HDR: $5824, part: $0000,   16 bytes"));
    ASSERT_EQ(r.file.size(), 184u + 64);
    EXPECT_EQ(r.file.substr(184), packet(64, 1000, 'a'));
}

TEST(Chunks, RepeatedHeaderIsSkippedOrEndsTheRecording)
{
    std::string live = stream_header(64, 0, 1000);
    std::string again = stream_header(64, kTenSeconds, 1000); // running totals
    std::string other = stream_header(32, 0, 1000);
    std::string base = std::string("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                   "Pragma: features=\"broadcast\"\r\n\r\n") +
                       chunk('H', 0, 0x0C00, live) + chunk('D', 500, 0, packet(64, 7000, 'a'));
    Result r = receive(base + chunk('H', 0, 0x0C00, again) + chunk('H', 0, 0x0C00, again) +
                       chunk('D', 501, 0, packet(64, 7100, 'b')) + chunk('E', 2, 0, ""));
    EXPECT_EQ(r.info.duration, 0u); // still live
    EXPECT_EQ(r.completed, 1);
    EXPECT_EQ(r.reason, END_COMPLETE);
    size_t first = r.out.find("Stream header repeated");
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Stream header repeated", first + 1), std::string::npos);
    ASSERT_EQ(r.file.size(), 184u + 128);
    EXPECT_EQ(mqwire::get_le32(r.file, 30 + 56), 2u); // packets counted by the completion

    r = receive(base + chunk('H', 0, 0x0C00, other) + chunk('D', 501, 0, packet(64, 7100, 'b')));
    EXPECT_TRUE(has(r.out, "The server sent a different stream header; recording ends here.\n"));
    EXPECT_EQ(kinds_of("The server sent a different stream header"), Kinds{Kind::criticalerror});
    EXPECT_EQ(r.completed, 0);
    EXPECT_EQ(r.reason, END_REFUSED);
    EXPECT_EQ(r.file.size(), 184u + 64);
    EXPECT_EQ(mqwire::get_le32(r.file, 30 + 56), 1u);
}

TEST(Chunks, LiveBroadcastIsRebasedAndItsHeaderCompleted)
{
    std::string live = stream_header(64, 0, 1000);
    std::string reply = std::string("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                    "Pragma: features=\"broadcast\"\r\n\r\n") +
                        chunk('H', 0, 0x0C00, live);
    // Sequence numbers from 5000, send times from 100000 ms, 30 s apart.
    for (uint32_t i = 0; i < 4; i++)
        reply += chunk('D', 5000 + i, 0, packet(64, 100000 + 30000 * i, 'a' + (char)i));
    Result r = receive(reply + chunk('E', 4, 0, ""), 0, "", 60000);
    EXPECT_TRUE(has(r.out, "maxtime reached.\n")) << r.out;
    EXPECT_EQ(kinds_of("maxtime reached.\n"), Kinds{Kind::setstatus});
    EXPECT_EQ(r.completed, 1);
    EXPECT_EQ(r.reason, END_TIME_LIMIT);
    // The third packet (60 s) reaches the limit and is the last stored.
    ASSERT_EQ(r.file.size(), 184u + 3 * 64);
    for (uint32_t i = 0; i < 3; i++) {
        std::string p = r.file.substr(184 + 64 * i, 64);
        EXPECT_EQ(mqwire::get_le32(p, 6), 30000 * i) << i;        // send time
        // The presentation times keep their distance from the send times,
        // the earliest moved to the preroll (1000 ms): the file starts at 0.
        EXPECT_EQ(mqwire::get_le32(p, 23), 30000 * i + 1000) << i;
    }
    EXPECT_TRUE(has(r.out, "seq $00000001, tc: 30.000\n"));
    EXPECT_TRUE(has(r.out, "(50%), HDR: $4424")); // 30 s of a 1-minute limit
    const std::string &f = r.file;
    EXPECT_EQ(mqwire::get_le32(f, 30 + 40), 184u + 3 * 64);     // File Size
    EXPECT_EQ(mqwire::get_le32(f, 30 + 56), 3u);                // Data Packets Count
    // Play Duration: the last presentation time, 61 s, and its step (at
    // most 1 s); Send Duration: that less the preroll.
    EXPECT_EQ(mqwire::get_le32(f, 30 + 64), 620000000u);
    EXPECT_EQ(mqwire::get_le32(f, 30 + 72), 610000000u);
    EXPECT_EQ(mqwire::get_le32(f, 30 + 88), 2u);                // seekable, not broadcast
    EXPECT_EQ(mqwire::get_le32(f, 134 + 16), 3u * 64 + 50);     // Data Object size
    EXPECT_EQ(mqwire::get_le32(f, 134 + 40), 3u);               // Total Data Packets
}

TEST(Chunks, ResumeGoesOnOnlyInAFileOfTheSameStream)
{
    std::string h = stream_header(64, kTenSeconds, 1000);
    std::string first = h + packet(64, 1000, 'a');
    std::string reply = kStreamReply + chunk('H', 0, 0x0C00, h) +
                        chunk('D', 1, 0, packet(64, 1100, 'b')) + chunk('E', 2, 0, "");
    Result r = receive(reply, 0, first);
    EXPECT_TRUE(has(r.out, "Not saving header since this is a RESUME.\n")) << r.out;
    EXPECT_EQ(r.completed, 1);
    ASSERT_EQ(r.file.size(), 184u + 128);
    EXPECT_EQ(r.file.substr(184 + 64), packet(64, 1100, 'b'));

    std::string foreign = stream_header(64, kTenSeconds, 1000, 'G') + packet(64, 1000, 'a');
    r = receive(reply, 0, foreign);
    EXPECT_TRUE(has(r.out, "holds another stream")) << r.out;
    EXPECT_EQ(kinds_of("holds another stream"), Kinds{Kind::criticalerror});
    EXPECT_EQ(r.completed, 0);
    EXPECT_EQ(r.reason, END_REFUSED);
    EXPECT_EQ(r.file, foreign);
    r = receive(reply, 0, "just some text that is not ours");
    EXPECT_EQ(r.file, "just some text that is not ours");
}

TEST(Chunks, ProbeStopsAfterTheHeaderOrAtTheFirstDataChunk)
{
    std::string h = stream_header(64, kTenSeconds, 1000);
    Result r = receive(kStreamReply + chunk('H', 0, 0x0C00, h) + chunk('D', 0, 0, packet(64, 0, 'a')), 1);
    EXPECT_EQ(r.info.status, STATUS_ONDEMAND);
    EXPECT_EQ(r.reason, END_HEADER_ONLY);
    EXPECT_EQ(r.inspected, 1);
    EXPECT_EQ(r.info.minpacketsize, 64u);
    EXPECT_FALSE(has(r.out, "receiving stream...\n"));
    EXPECT_TRUE(has(r.out, "received ASF header!\n"));
    r = receive(kStreamReply + chunk('H', 0, 0x0400, h.substr(0, 50)) +
                chunk('D', 0, 0, packet(64, 0, 'a')), 1);
    EXPECT_FALSE(has(r.out, "received ASF header!\n"));
    EXPECT_EQ(r.info.minpacketsize, 0u);
    EXPECT_EQ(r.reason, END_HEADER_ONLY);
    EXPECT_EQ(r.inspected, 0);   // nothing to request a stream for
    r = receive(kStreamReply, 1);
    EXPECT_EQ(r.info.status, STATUS_ONDEMAND);
    EXPECT_EQ(r.inspected, 0);
}

// A server that does not flag the last header part: the header is
// inspected once all of its announced length is there, and only the
// inspected header is written, once.
TEST(Chunks, UnflaggedHeaderIsInspectedWhenItsLengthIsThere)
{
    std::string h = stream_header(64, kTenSeconds, 1000);
    std::string other = stream_header(64, 2 * kTenSeconds, 1000);
    std::string packets = chunk('D', 0, 0, packet(64, 1000, 'a')) +
                          chunk('D', 1, 0, packet(64, 1100, 'b')) + chunk('E', 2, 0, "");
    std::string want = mqwire::ondemand_stored(h + packet(64, 1000, 'a') + packet(64, 1100, 'b'),
                                                  30, 134, 64);
    struct { const char *name; std::string header; } cases[] = {
        {"one first part", chunk('H', 0, 0x0400, h)},
        {"a first part and an unflagged one",
         chunk('H', 0, 0x0400, h.substr(0, 100)) + chunk('H', 0, 0, h.substr(100))},
        {"then a first part of another header",
         chunk('H', 0, 0x0C00, h) + chunk('H', 0, 0x0400, other)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = receive(kStreamReply + c.header + packets);
        EXPECT_TRUE(has(r.out, "received ASF header!\n")) << r.out;
        EXPECT_EQ(r.completed, 1);
        EXPECT_TRUE(r.file == want) << r.file.size();
    }
}

// Why a transfer without a stream ended: a reply that the connection's end
// cut short is a broken connection (which -R tries again); a whole reply
// without a stream is the server's answer.
TEST(Reply, ACutReplyIsABrokenConnectionAndAWholeOneAnAnswer)
{
    const struct { std::string reply; end_reason reason; } cases[] = {
        {"", END_CONNECTION},
        {"HTTP/1.0 200 OK\r\nContent-Ty", END_CONNECTION},
        {"HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html></html>", END_NONE},
        {"HTTP/1.0 200 OK\r\nContent-Type: video/x-ms-asf\r\n\r\n<ASX></ASX>", END_NONE},
        {"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n", END_CONNECTION},
    };
    for (const auto &c : cases)
        EXPECT_EQ(receive(c.reply).reason, c.reason) << c.reply;
}

// A live broadcast that goes on in its file after a reconnection: the
// stored header stays, the packets follow the last whole slot, their times
// start at the offset (the last stored time and its packet's Duration),
// and the time limit counts the time of earlier files. A stream header of
// another layout leaves the file as it is.
TEST(Chunks, LiveRecordingGoesOnAfterWhatTheFileHolds)
{
    const std::string live = stream_header(64, 0, 1000);
    auto timed = [](uint32_t t, uint16_t duration, char fill) {
        return mqwire::single_payload_packet(t, duration, 0, t + 100, std::string(16, fill),
                                             (uint8_t)(64 - 27 - 16));
    };
    // What the first part left: two packets at 0 and 500 ms (Duration 40),
    // completed, with the File ID of another connection.
    std::string stored = stream_header(64, 0, 1000, 'Z') + timed(0, 40, 'a') + timed(500, 40, 'b');
    mqwire::put_le64(stored, 30 + 40, stored.size());
    mqwire::put_le64(stored, 30 + 56, 2);
    mqwire::put_le64(stored, 30 + 64, 5000000);
    mqwire::put_le32(stored, 30 + 88, 2);
    mqwire::put_le64(stored, 134 + 16, 50 + 128);
    mqwire::put_le32(stored, 134 + 40, 2);
    std::string reply = std::string("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                    "Pragma: features=\"broadcast\"\r\n\r\n") +
                        chunk('H', 0, 0x0C00, live) + chunk('D', 7000, 0, timed(100000, 30, 'c')) +
                        chunk('D', 7001, 0, timed(100300, 30, 'd')) + chunk('E', 7002, 0, "");

    Result r = receive(reply, 0, stored, 0, {540, 500, 0});
    EXPECT_EQ(r.reason, END_COMPLETE) << r.out;
    EXPECT_EQ(r.completed, 1);
    EXPECT_TRUE(has(r.out, "Not saving header since this is a RESUME.\n")) << r.out;
    ASSERT_EQ(r.file.size(), 184u + 4 * 64);
    EXPECT_EQ(r.file.substr(184, 128), stored.substr(184, 128));
    for (uint32_t i = 0; i < 2; i++) {
        std::string p = r.file.substr(184 + 64 * (2 + i), 64);
        EXPECT_EQ(mqwire::get_le32(p, 6), 540 + 300 * i) << i;        // send time
        // The earliest presentation time of the connection at the preroll.
        EXPECT_EQ(mqwire::get_le32(p, 23), 540 + 300 * i + 1000) << i;
        EXPECT_EQ(p.substr(27, 16), std::string(16, (char)('c' + i))) << i;
    }
    EXPECT_EQ(r.result.slots, 4u);
    EXPECT_EQ(r.result.packets, 2u);
    EXPECT_EQ(r.result.last_time, 840u);
    EXPECT_EQ(r.result.last_duration, 30u);
    // The stored header, completed anew: its own File ID, the whole file.
    EXPECT_EQ(r.file.substr(30 + 24, 16), std::string(16, 'Z'));
    EXPECT_EQ(mqwire::get_le64(r.file, 30 + 40), r.file.size());
    EXPECT_EQ(mqwire::get_le64(r.file, 30 + 56), 4u);
    // The last presentation time, 1840 ms, and its 300 ms step.
    EXPECT_EQ(mqwire::get_le64(r.file, 30 + 64), 21400000u);
    EXPECT_EQ(mqwire::get_le32(r.file, 134 + 40), 4u);

    // 59.5 s recorded into earlier files: the first packet reaches the minute.
    r = receive(reply, 0, stored, 60000, {540, 500, 59500});
    EXPECT_EQ(r.reason, END_TIME_LIMIT) << r.out;
    EXPECT_EQ(r.file.size(), 184u + 3 * 64);

    // Nothing stored: the stored time stays the file's.
    r = receive(reply.substr(0, reply.find("$D")), 0, stored, 0, {540, 500, 0});
    EXPECT_EQ(r.reason, END_CONNECTION);
    EXPECT_EQ(r.result.packets, 0u);
    EXPECT_EQ(r.result.last_time, 500u);
    // The completion gives the durations of the packets the file holds:
    // the last one's end (500 + 40 ms) after the preroll.
    EXPECT_EQ(mqwire::get_le64(r.file, 30 + 64), 15400000u);

    // A server that turns a resumed on-demand download (same File ID) into
    // a broadcast: its packets go after the file's, never over them.
    std::string ondemand = stream_header(64, kTenSeconds, 1000) + packet(64, 1000, 'x') +
                           packet(64, 1100, 'y');
    r = receive(reply, 0, ondemand);
    ASSERT_EQ(r.file.size(), 184u + 4 * 64);
    EXPECT_EQ(r.file.substr(184, 128), ondemand.substr(184, 128));

    std::string other = stream_header(32, 0, 1000);
    r = receive(reply.substr(0, reply.find("$H")) + chunk('H', 0, 0x0C00, other), 0, stored, 0,
                {540, 500, 0});
    EXPECT_EQ(r.reason, END_REFUSED);
    EXPECT_TRUE(has(r.out, "The file 'clip.asf' holds another stream; it is left as it is.\n"));
    EXPECT_EQ(r.file, stored);
}
