// The reply reader, classification and chunk loop, fed from memory through
// the receive seam, storing into a temporary file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/net.h"
#include "transfer/transfer.h"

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

void le(std::string &s, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        s += (char)(v >> (8 * i) & 0xFF);
}

const char kHeaderObject[] = "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
const char kFileProps[] = "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65";
const char kDataObject[] = "\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";

// A minimal stream header: Header Object (30 bytes) holding a File
// Properties Object (104 bytes), then the 50-byte Data Object header.
// 184 bytes; File Properties at offset 30, Data Object at 134.
std::string stream_header(uint32_t packetsize, uint64_t play100ns, uint32_t preroll,
                          char fileid = 'F', uint32_t maxpacketsize = 0)
{
    std::string h(kHeaderObject, 16);
    le(h, 134, 8);
    le(h, 1, 4);
    h += '\x01';
    h += '\x02';
    h.append(kFileProps, 16);
    le(h, 104, 8);
    h += std::string(16, fileid);
    le(h, 0, 8);                 // file size
    le(h, 0, 8);                 // creation
    le(h, 0, 8);                 // packets
    le(h, play100ns, 8);
    le(h, play100ns, 8);         // send duration
    le(h, preroll, 8);
    le(h, play100ns ? 2 : 1, 4); // flags
    le(h, packetsize, 4);
    le(h, maxpacketsize ? maxpacketsize : packetsize, 4);
    le(h, 128000, 4);
    h.append(kDataObject, 16);
    le(h, 50, 8);
    h += std::string(16, fileid);
    le(h, 0, 8);
    h += '\x01';
    h += '\x01';
    return h;
}

// A single-payload packet of `size` bytes: send time t, presentation time
// t + 100 in 8 bytes of replicated data, payload bytes of `fill`, padding.
std::string packet(uint32_t size, uint32_t t, char fill)
{
    std::string p("\x82\x00\x00\x08\x5D", 5);
    size_t payload = 16;
    size_t pad = size - 27 - payload;
    p += (char)pad;
    le(p, t, 4);
    le(p, 0, 2);
    p += '\x01';                // stream number
    p += '\x00';                // media object number
    le(p, 0, 4);                // offset into media object
    p += '\x08';
    le(p, payload, 4);
    le(p, t + 100, 4);
    p += std::string(payload, fill);
    p += std::string(pad, '\0');
    return p;
}

std::string chunk(char type, uint32_t seq, uint16_t flags, const std::string &body)
{
    std::string c("$");
    c += type;
    le(c, body.size() + 8, 2);
    le(c, seq, 4);
    le(c, flags, 2);
    le(c, body.size() + 8, 2);
    return c + body;
}

const char kStreamReply[] = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                            "Pragma: features=\"seekable\"\r\n\r\n";

struct Result {
    std::string out;
    std::string file;
    stream_info info;
    int completed;
};

// One transfer of `reply` into a file that starts as `initial`.
Result receive(const std::string &reply, int headeronly = 0, const std::string &initial = "",
               int32_t maxminutes = 0)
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
    testing::internal::CaptureStdout();
    transfer_receive(0, headeronly, 0, nullptr, f, (int32_t)initial.size(), buffer,
                     sizeof buffer, &r.info, maxminutes);
    r.out = testing::internal::GetCapturedStdout();
    r.completed = collectdata_completed();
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
    return r;
}

bool has(const std::string &out, const std::string &text)
{
    return out.find(text) != std::string::npos;
}

uint32_t u32(const std::string &s, size_t at)
{
    return (uint8_t)s[at] | (uint8_t)s[at + 1] << 8 | (uint8_t)s[at + 2] << 16 |
           (uint32_t)(uint8_t)s[at + 3] << 24;
}

const uint64_t kTenSeconds = 100000000; // 100-ns units

} // namespace

TEST(Reply, StatusLinesAndContentTypesClassify)
{
    struct { std::string reply; int status; int32_t textlength; const char *report; } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: Application/Octet-Stream\r\n"
         "Pragma: features=\"Broadcast\"\r\n\r\n",
         STATUS_ONDEMAND, 0, "reply: 200 - OK\n"},
        {"HTTP/1.0 200 OK\r\nPragma: no-cache\r\nPragma: features=\"broadcast\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n",
         STATUS_BROADCAST, 0, "reply: 200 - OK\n"},
        {"HTTP/1.0 401 Unauthorized\nContent-Type: application/octet-stream\n\n",
         STATUS_AUTH_REQUIRED, 0, "reply: 401 - Unauthorized\n"},
        {"HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>",
         STATUS_HTTP_ERROR, 6, "reply: 404 - Not Found\n"},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n\r\n\r\nmms://h/x.asf\r\n",
         STATUS_REDIRECTION, 19, nullptr},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><asx>", STATUS_UNUSABLE, 11,
         nullptr},
        {"HTTP/1.0 200 OK\r\nContent-Type: video/x-ms-asf\r\n\r\n<ASX>", STATUS_REDIRECTION, 5,
         nullptr},
        {"HTTP/1.0 200 OK\r\nContent-Type:video/x-ms-asf\r\n\r\n", STATUS_UNUSABLE, 0,
         "unknown content-type: \n"},
        {"\r\nHTTP/1.0 200 OK\r\n\r\n", STATUS_HTTP_ERROR, 0,
         "Illegal server reply! Expected HTTP/1.0 or HTTP/1.1\n"},
        {"HTTP/1.0 200 OK\r\nContent-Type: appli", STATUS_UNUSABLE, 0,
         "readfromstream() returned other than 1!\n"},
    };
    for (auto &c : cases) {
        Result r = receive(c.reply, 1);
        EXPECT_EQ(r.info.status, c.status) << c.reply;
        EXPECT_EQ(r.info.textlength, c.textlength) << c.reply;
        if (c.report) {
            EXPECT_TRUE(has(r.out, c.report)) << r.out;
        }
    }
}

TEST(Reply, CutShortOctetStreamIsClassifiedButNotRead)
{
    Result r = receive("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n");
    EXPECT_EQ(r.info.status, STATUS_ONDEMAND);
    EXPECT_TRUE(has(r.out, "readfromstream() returned other than 1!\n"));
    EXPECT_FALSE(has(r.out, "Connection reset\n"));
    EXPECT_EQ(r.file, "");
    // A complete header and then the end: the loop finds the end.
    r = receive("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
    EXPECT_TRUE(has(r.out, "Connection reset\n"));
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
    EXPECT_EQ(r.completed, 1);
    EXPECT_EQ(r.info.dataoffset, 134);
    EXPECT_EQ(r.info.duration, 9000u);
    ASSERT_EQ(r.file.size(), 184u + 3 * 64);
    EXPECT_EQ(r.file.substr(184, 64), packet(64, 1000, 'a'));
    EXPECT_EQ(r.file.substr(184 + 64, 64), packet(64, 1100, 'b'));
    // The short body is padded with zero bytes to the packet size.
    EXPECT_EQ(r.file.substr(184 + 128, 43), packet(64, 1200, 'c').substr(0, 43));
    EXPECT_EQ(r.file.substr(184 + 128 + 43), std::string(21, '\0'));
    // On demand only the File Size is rewritten.
    std::string want = h;
    want.replace(30 + 40, 8, std::string("\x78\x01\0\0\0\0\0\0", 8)); // 376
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
    std::string big("$D", 2);
    le(big, 65535, 2);
    le(big, 1, 4);
    le(big, 0, 2);
    le(big, 65535, 2);
    struct { std::string tail; const char *message; } cases[] = {
        {bad_confirm, "Length confirmation doesn't match!\n"},
        {chunk('D', 1, 0, ""), "Chunk has no body!\n"},
        {"", "Connection reset\n"},
        {chunk('D', 1, 0, packet(64, 1100, 'b')).substr(0, 30), "Received incomplete chunk... "
                                                                 "(Chunk is NOT saved)\n"},
        {chunk('D', 1, 0, packet(64, 1100, 'b')).substr(0, 7), "Connection reset\n"},
    };
    for (auto &c : cases) {
        Result r = receive(start + c.tail);
        EXPECT_TRUE(has(r.out, c.message)) << c.message << r.out;
        EXPECT_EQ(r.completed, 0) << c.message;
        ASSERT_EQ(r.file.size(), 184u + 64) << c.message;
        EXPECT_EQ(r.file.substr(184), packet(64, 1000, 'a'));
        EXPECT_EQ(u32(r.file, 30 + 40), 248u);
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
            EXPECT_EQ(r.info.status, STATUS_UNUSABLE);
            EXPECT_EQ(r.completed, 0);
            EXPECT_EQ(r.file, "");
        }
    }
}

TEST(Chunks, ForeignChunksAreCountedButNeverWritten)
{
    std::string h = stream_header(64, kTenSeconds, 1000);
    Result r = receive(kStreamReply + chunk('D', 7, 0, packet(64, 900, 'z')) +
                       chunk('H', 0, 0x0C00, h) + chunk('C', 0, 0, "12345678") +
                       chunk('D', 0, 0, packet(64, 1000, 'a')) + chunk('E', 1, 0, ""));
    EXPECT_TRUE(has(r.out, "Data chunk before the stream header, not saved.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Unknown header type: $4324\n"));
    EXPECT_TRUE(has(r.out, "HDR: $4324, part: $0000,   16 bytes"));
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
    size_t first = r.out.find("Stream header repeated");
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Stream header repeated", first + 1), std::string::npos);
    ASSERT_EQ(r.file.size(), 184u + 128);
    EXPECT_EQ(u32(r.file, 30 + 56), 2u); // packets counted by the completion

    r = receive(base + chunk('H', 0, 0x0C00, other) + chunk('D', 501, 0, packet(64, 7100, 'b')));
    EXPECT_TRUE(has(r.out, "The server sent a different stream header; recording ends here.\n"));
    EXPECT_EQ(r.completed, 0);
    EXPECT_EQ(r.file.size(), 184u + 64);
    EXPECT_EQ(u32(r.file, 30 + 56), 1u);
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
    Result r = receive(reply + chunk('E', 4, 0, ""), 0, "", 1);
    EXPECT_TRUE(has(r.out, "maxtime reached.\n")) << r.out;
    EXPECT_EQ(r.completed, 1);
    // The third packet (60 s) reaches the limit and is the last stored.
    ASSERT_EQ(r.file.size(), 184u + 3 * 64);
    for (uint32_t i = 0; i < 3; i++) {
        std::string p = r.file.substr(184 + 64 * i, 64);
        EXPECT_EQ(u32(p, 6), 30000 * i) << i;        // send time
        EXPECT_EQ(u32(p, 23), 30000 * i + 100) << i; // presentation time
    }
    EXPECT_TRUE(has(r.out, "seq $00000001, tc: 30.000\n"));
    EXPECT_TRUE(has(r.out, "(50%), HDR: $4424")); // 30 s of a 1-minute limit
    const std::string &f = r.file;
    EXPECT_EQ(u32(f, 30 + 40), 184u + 3 * 64);     // File Size
    EXPECT_EQ(u32(f, 30 + 56), 3u);                // Data Packets Count
    EXPECT_EQ(u32(f, 30 + 64), 600000000u);        // Play Duration 60 s
    EXPECT_EQ(u32(f, 30 + 72), 590000000u);        // Send Duration less preroll
    EXPECT_EQ(u32(f, 30 + 88), 2u);                // seekable, not broadcast
    EXPECT_EQ(u32(f, 134 + 16), 3u * 64 + 50);     // Data Object size
    EXPECT_EQ(u32(f, 134 + 40), 3u);               // Total Data Packets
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
    EXPECT_EQ(r.completed, 0);
    EXPECT_EQ(r.file, foreign);
    r = receive(reply, 0, "just some text that is not ours");
    EXPECT_EQ(r.file, "just some text that is not ours");
}

TEST(Chunks, ProbeStopsAfterTheHeaderOrAtTheFirstDataChunk)
{
    std::string h = stream_header(64, kTenSeconds, 1000);
    Result r = receive(kStreamReply + chunk('H', 0, 0x0C00, h) + chunk('D', 0, 0, packet(64, 0, 'a')), 1);
    EXPECT_EQ(r.info.status, STATUS_ONDEMAND);
    EXPECT_EQ(r.info.minpacketsize, 64u);
    EXPECT_FALSE(has(r.out, "receiving stream...\n"));
    EXPECT_TRUE(has(r.out, "received ASF header!\n"));
    r = receive(kStreamReply + chunk('H', 0, 0x0400, h.substr(0, 50)) +
                chunk('D', 0, 0, packet(64, 0, 'a')), 1);
    EXPECT_FALSE(has(r.out, "received ASF header!\n"));
    EXPECT_EQ(r.info.minpacketsize, 0u);
}
