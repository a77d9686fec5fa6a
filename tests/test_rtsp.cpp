// The parsers of the RTSP transport: message heads, the SDP, RTP and the
// ASF payload format, fragments gathered, packets padded back, Digest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "packets.h"
#include "rtsp/rtsp.h"
#include "util/util.h"
#include "wire.h"

namespace {

// Encodes three bytes at a time as one 24-bit number cut into four 6-bit indexes; missing input
// bytes become '='. For example "a" gives YQ==. Having its own encoder lets the tests check
// base64dec against something other than itself.
std::string base64(const std::string &in)
{
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended into the upper
        // bits where char is signed.
        uint32_t v = (uint8_t)in[i] << 16;
        if (i + 1 < in.size())
            v |= (uint8_t)in[i + 1] << 8;
        if (i + 2 < in.size())
            v |= (uint8_t)in[i + 2];
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        out += i + 1 < in.size() ? a[v >> 6 & 63] : '=';
        out += i + 2 < in.size() ? a[v & 63] : '=';
    }
    return out;
}

// A payload format header: flags byte, 24-bit value, the 4-byte fields.
std::string pf(uint8_t flags, uint32_t value, const std::vector<uint32_t> &fields = {})
{
    // The value and the fields are written high byte first: 0x012345 becomes 01 23 45. Bits of the
    // value above the low 24 are dropped.
    std::string s(1, (char)flags);
    s += (char)(value >> 16);
    s += (char)(value >> 8);
    s += (char)value;
    for (uint32_t f : fields)
        for (int i = 3; i >= 0; i--)
            s += (char)(f >> (8 * i));
    return s;
}

// The pointer belongs to the string. For a temporary it is good only until the end of the full
// expression, which is why the tests afterwards read offsets and lengths and do not go back
// through the pointer.
const uint8_t *bytes(const std::string &s) { return (const uint8_t *)s.data(); }

// A stream header: the Header Object (with nothing in it) and the 50
// bytes of the Data Object's head.
std::string small_header() { return mqwire::header_object("", 0) + std::string(50, '\x01'); }

// Feeds the parser one byte at a time, as a socket might, and stops at the first result that is
// not 0: 1 for a complete head, negative for a refusal. Bytes after that point are not fed. A
// result still 0 means the text ended inside the head.
rtsp_head read_head(const std::string &text, int *result)
{
    rtsp_head h;
    rtsp_head_begin(&h);
    *result = 0;
    for (size_t i = 0; i < text.size() && *result == 0; i++)
        *result = rtsp_head_byte(&h, (uint8_t)text[i]);
    return h;
}

} // namespace

TEST(RtspHead, RepliesAndRequestsOfTheServerAreRead)
{
    int r;
    // Header names match in any case, spaces before a value are skipped, and the timeout is split
    // from the session id. Of the two WWW-Authenticate lines the Digest one is kept, although
    // Basic comes first. "body" lies past the blank line and is not read.
    rtsp_head h = read_head("RTSP/1.0 200 OK\r\nCSeq: 3\r\nsession:  8127364512;timeout=20\r\n"
                            "Content-Length: 12\r\nServer: WMServer/9.1\r\n"
                            "WWW-Authenticate: Basic realm=\"a\"\r\n"
                            "WWW-Authenticate: Digest realm=\"b\", nonce=\"n\"\r\n\r\nbody",
                            &r);
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(h.valid);
    EXPECT_FALSE(h.request);
    EXPECT_EQ(h.code, 200);
    EXPECT_STREQ(h.reason, "OK");
    EXPECT_EQ(h.cseq, 3u);
    EXPECT_STREQ(h.session, "8127364512");
    EXPECT_EQ(h.timeout, 20u);
    EXPECT_EQ(h.content_length, 12);
    EXPECT_STREQ(h.server, "WMServer/9.1");
    EXPECT_STREQ(h.authenticate, "Digest realm=\"b\", nonce=\"n\"");

    // Lines that end in a bare LF are accepted, and a first line that begins with a method marks
    // the head as a request.
    h = read_head("SET_PARAMETER rtsp://h/a RTSP/1.0\nCSeq: 1\n\n", &r);
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(h.request);
    EXPECT_STREQ(h.method, "SET_PARAMETER");

    // An HTTP reply is refused at its first line like any other foreign text, but the http flag
    // lets a caller tell it from garbage.
    h = read_head("HTTP/1.0 200 OK\r\n\r\n", &r);
    EXPECT_EQ(r, -2);
    EXPECT_FALSE(h.valid);
    EXPECT_TRUE(h.http);
    read_head("GARBAGE\r\n", &r);
    EXPECT_EQ(r, -2);
    // An overlong first line gets -2, the result for a bad first line, not the -1 of a head past
    // its limits.
    read_head("RTSP/1.0 200 " + std::string(600, 'x'), &r);
    EXPECT_EQ(r, -2);
}

// The limits are separate. 200 lines of 6 bytes make only 1200 bytes, so the first refusal is for
// the number of lines; the second head has few lines but 70000 bytes. A line of 2000 bytes is
// under both limits and must not stop the CSeq after it from being read.
TEST(RtspHead, AHeadPastItsLimitsIsRefused)
{
    int r;
    std::string lines = "RTSP/1.0 200 OK\r\n";
    for (int i = 0; i < 200; i++)
        lines += "X: y\r\n";
    read_head(lines + "\r\n", &r);
    EXPECT_EQ(r, -1);
    read_head("RTSP/1.0 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", &r);
    EXPECT_EQ(r, -1);
    // A long line keeps its start, and the head goes on.
    rtsp_head h = read_head("RTSP/1.0 200 OK\r\nX: " + std::string(2000, 'a') +
                                "\r\nCSeq: 9\r\n\r\n", &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(h.cseq, 9u);
}

TEST(RtspSdp, TheDescriptionGivesTheHeaderAndTheStreams)
{
    std::string header = small_header();
    std::string good = "a=pgmpu:data:application/vnd.ms.wms-hdr.asfv1;base64," + base64(header);
    std::string streams = "m=video 0 RTP/AVP 96\r\na=control:video\r\na=stream:1\r\n"
                          "m=audio 0 RTP/AVP 96\r\na=control:rtsp://other/a\r\na=stream:2\r\n";
    // live is 0 only when the range has an end past its start, as in 0 to 25.046; an open range,
    // no range and 0-0 all count as live. Dropping the last Base64 character leaves a length that
    // is no multiple of four, and '!' is outside the alphabet. A header short by one byte, or with
    // its first 16 bytes replaced, decodes well and fails only as a header. The last row has a
    // media section without an a=stream number, so no stream is usable.
    struct row {
        std::string sdp;
        rtsp_sdp_error error;
        int live;
    } rows[] = {
        {"v=0\r\na=maxps:3200\r\na=range:npt=0.000000-25.046000\r\n" + good + "\r\n" + streams,
         RTSP_SDP_OK, 0},
        {"a=range:npt=0.000000-\n" + good + "\n" + streams, RTSP_SDP_OK, 1},
        {good + "\r\n" + streams, RTSP_SDP_OK, 1},
        {"a=range:npt=0-0\r\n" + good + "\r\n" + streams, RTSP_SDP_OK, 1},
        {streams, RTSP_SDP_NO_HEADER, 1},
        {"a=pgmpu:data:text/plain;base64,AAAA\r\n" + streams, RTSP_SDP_NO_HEADER, 1},
        {good.substr(0, good.size() - 1) + "\r\n" + streams, RTSP_SDP_BAD_BASE64, 1},
        {good.substr(0, good.size() - 4) + "!AAA\r\n" + streams, RTSP_SDP_BAD_BASE64, 1},
        {"a=pgmpu:data:application/vnd.ms.wms-hdr.asfv1;base64," +
             base64(header.substr(0, header.size() - 1)) + "\r\n" + streams,
         RTSP_SDP_BAD_HEADER, 1},
        {"a=pgmpu:data:application/vnd.ms.wms-hdr.asfv1;base64," +
             base64(std::string(16, 'x') + header.substr(16)) + "\r\n" + streams,
         RTSP_SDP_BAD_HEADER, 1},
        {good + "\r\nm=video 0 RTP/AVP 96\r\na=control:video\r\n", RTSP_SDP_NO_STREAMS, 1},
    };
    std::vector<uint8_t> out(65536);
    for (const row &r : rows) {
        SCOPED_TRACE(r.sdp.substr(0, 60));
        // One object serves all the rows, so each parse has to clear what the one before left: the
        // count must be 2 again, not 4.
        static rtsp_sdp sdp;
        ASSERT_EQ(rtsp_parse_sdp(r.sdp.data(), r.sdp.size(), &sdp, out.data(), (int32_t)out.size()),
                  r.error);
        // The rows that fail are checked for their error only; their live value is not compared.
        if (r.error != RTSP_SDP_OK)
            continue;
        EXPECT_EQ(sdp.live, r.live);
        EXPECT_EQ(std::string((const char *)out.data(), (size_t)sdp.header_len), header);
        ASSERT_EQ(sdp.count, 2);
        EXPECT_EQ(sdp.stream[0].number, 1);
        EXPECT_STREQ(sdp.stream[0].control, "video");
        EXPECT_EQ(sdp.stream[1].number, 2);
        EXPECT_STREQ(sdp.stream[1].control, "rtsp://other/a");
    }
    // A header longer than the room is refused as Base64 that does not fit.
    static rtsp_sdp sdp;
    // The same text is parsed twice, and only the room for the decoded header changes: 40 bytes
    // are too few, 80 are enough.
    std::string one = good + "\r\n" + streams;
    EXPECT_EQ(rtsp_parse_sdp(one.data(), one.size(), &sdp, out.data(), 40), RTSP_SDP_BAD_BASE64);
    EXPECT_EQ(rtsp_parse_sdp(one.data(), one.size(), &sdp, out.data(), 80), RTSP_SDP_OK);
    // This text has no a=maxps line, and 0 stands for that.
    EXPECT_EQ(sdp.maxps, 0u);
}

// A relative control replaces whatever follows the last slash of the base, so without a closing
// slash clip.wmv itself is lost. A control that begins with a slash keeps only scheme, host and
// port; "*" means the base itself, and a full URL is taken as it is. A result that does not fit
// gives -1.
TEST(RtspSdp, ControlsResolveAgainstTheBase)
{
    struct row {
        const char *base, *control, *url;
    } rows[] = {
        {"rtsp://h/clip.wmv/", "video", "rtsp://h/clip.wmv/video"},
        {"rtsp://h/clip.wmv", "video", "rtsp://h/video"},
        {"rtsp://h:8554/a/b/", "/x/y", "rtsp://h:8554/x/y"},
        {"rtsp://h/a/", "*", "rtsp://h/a/"},
        {"rtsp://h/a/", "rtsp://g/s", "rtsp://g/s"},
    };
    for (const row &r : rows) {
        char out[512];
        ASSERT_EQ(rtsp_resolve(r.base, r.control, out, sizeof out), 0);
        EXPECT_STREQ(out, r.url);
    }
    char small[10];
    EXPECT_EQ(rtsp_resolve("rtsp://h/clip.wmv/", "video", small, sizeof small), -1);
}

TEST(RtspRtp, TheHeaderIsCheckedAgainstItsLength)
{
    // 0x80 is version 2 with no padding, extension or CSRC; 0xE0 is the marker bit with payload
    // type 96. The length 12 is given because the bytes contain zeros, which would otherwise end
    // the string early.
    std::string base("\x80\xE0\x00\x07\x00\x00\x00\x10\x01\x02\x03\x04", 12);
    rtsp_rtp r;
    ASSERT_EQ(rtsp_read_rtp(bytes(base + "abcd"), 16, &r), 0);
    EXPECT_EQ(r.marker, 1);
    EXPECT_EQ(r.seq, 7);
    EXPECT_EQ(r.timestamp, 16u);
    EXPECT_EQ(r.payload_at, 12);
    EXPECT_EQ(r.payload_len, 4);
    // A CSRC and an extension of one word come before the payload, the
    // padding after it.
    std::string ext = base;
    // 0xB1 is version 2 with the padding and extension bits set and a CSRC count of 1. The payload
    // then starts at 12 + 4 for the CSRC + 4 for the extension head + 4 for its one word = 24. The
    // last byte, 2, counts itself among the padding, so 28 - 24 - 2 leaves the 2 bytes "ab".
    ext[0] = (char)0xB1;
    ext += std::string(4, 'c') + std::string("\x00\x01\x00\x01", 4) + "eeee" + "ab" +
           std::string("\x00\x02", 2);
    ASSERT_EQ(rtsp_read_rtp(bytes(ext), (int32_t)ext.size(), &r), 0);
    EXPECT_EQ(r.payload_at, 24);
    EXPECT_EQ(r.payload_len, 2);
    std::string wrong = base;
    // 0x40 is version 1, and only version 2 is read. The next check gives one byte less than the
    // fixed header of 12.
    wrong[0] = 0x40;
    EXPECT_EQ(rtsp_read_rtp(bytes(wrong), 12, &r), -1);
    EXPECT_EQ(rtsp_read_rtp(bytes(base), 11, &r), -1);
    std::string pad = base + "ab";
    pad[0] = (char)0xA0;
    pad[13] = 9;  // more padding than bytes
    EXPECT_EQ(rtsp_read_rtp(bytes(pad), 14, &r), -1);
    std::string cc = base;
    cc[0] = (char)0x8F;  // 15 CSRCs that did not come
    EXPECT_EQ(rtsp_read_rtp(bytes(cc), 12, &r), -1);
}

// Bit 0x80 is the key flag and 0x40 marks a whole packet. Each of 0x20, 0x10 and 0x08 adds a
// 4-byte field after the first 4 bytes, in that order, so 0x78 gives 4 + 3 * 4 = 16. The location
// belongs to 0x08 and is the last field, which is why 77 ends each list that has one.
TEST(RtspPayload, EveryPackingOfTheHeaderIsRead)
{
    struct row {
        uint8_t flags;
        std::vector<uint32_t> fields;
        int32_t size;
        int location;  // -1: none
    } rows[] = {
        {0x40, {}, 4, -1},           {0xC0, {}, 4, -1},
        {0x60, {5}, 8, -1},          {0x50, {6}, 8, -1},
        {0x48, {77}, 8, 77},         {0x70, {5, 6}, 12, -1},
        {0x68, {5, 77}, 12, 77},     {0x58, {6, 77}, 12, 77},
        {0x78, {5, 6, 77}, 16, 77},  {0x38, {5, 6, 77}, 16, 77},
        {0x00, {}, 4, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.flags);
        std::string h = pf(r.flags, 0x012345, r.fields);
        rtsp_pf p;
        ASSERT_EQ(rtsp_read_pf(bytes(h), (int32_t)h.size(), &p), r.size);
        EXPECT_EQ(p.key, r.flags >> 7);
        EXPECT_EQ(p.whole, (r.flags >> 6) & 1);
        // The value has to come out the same whichever fields follow it.
        EXPECT_EQ(p.value, 0x012345u);
        EXPECT_EQ(p.has_location, r.location >= 0);
        if (r.location >= 0) {
            EXPECT_EQ(p.location, (uint32_t)r.location);
        }
        // Cut short, the header does not read.
        EXPECT_EQ(rtsp_read_pf(bytes(h), (int32_t)h.size() - 1, &p), -1);
    }
    rtsp_pf p;
    EXPECT_EQ(rtsp_read_pf(bytes(pf(0x41, 10)), 4, &p), -1);  // reserved bits
}

// The length in a payload header may count the packet alone or the packet with its header. A
// packet of 100 bytes behind a 4-byte header is thus announced as 100 or as 104, and behind a
// 16-byte header as 100 or 116. rtsp_split finds the reading under which the units fill the
// payload exactly.
TEST(RtspPayload, PacketsAreFoundUnderEitherReadingOfTheLength)
{
    // Each packet is filled with its own letter, so the byte at a unit's offset tells which packet
    // was found there.
    std::string a(100, 'a'), b(90, 'b'), c(80, 'c');
    const int P = RTSP_READING_PACKET, H = RTSP_READING_WITH_HEADER, U = RTSP_READING_UNKNOWN;
    struct row {
        const char *what;
        std::string payload;
        int before, after;
        std::vector<int32_t> lens;  // empty: refused
    } rows[] = {
        {"one, with its header", pf(0x40, 104) + a, U, H, {100}},
        {"one, alone", pf(0x40, 100) + a, U, P, {100}},
        {"one, alone, where the other reading is preferred", pf(0x40, 100) + a, H, P, {100}},
        {"two, with their headers", pf(0x40, 104) + a + pf(0x40, 94) + b, U, H, {100, 90}},
        {"two, alone", pf(0x40, 100) + a + pf(0x40, 90) + b, U, P, {100, 90}},
        {"three with R, D, I, alone", pf(0x78, 100, {1, 2, 3}) + a + pf(0x58, 90, {2, 4}) + b +
                                          pf(0x60, 80, {9}) + c, U, P, {100, 90, 80}},
        {"three with R, D, I, with headers", pf(0x78, 116, {1, 2, 3}) + a +
                                                 pf(0x58, 102, {2, 4}) + b + pf(0x60, 88, {9}) + c,
         U, H, {100, 90, 80}},
        {"a fragment", pf(0x00, 0) + a, U, U, {100}},
        {"a whole packet, then a fragment", pf(0x40, 104) + a + pf(0x00, 300) + b, U, U,
         {100, 90}},
        {"a length past the payload", pf(0x40, 200) + a, U, U, {}},
        {"a second header that does not read", pf(0x40, 100) + a + "\x47zz", U, U, {}},
        {"a packet past the packet size, alone: the recording refuses it",
         pf(0x40, 1004) + std::string(1000, 'a'), U, H, {1000}},
        {"a packet past the packet size, another after it",
         pf(0x40, 1004) + std::string(1000, 'a') + pf(0x40, 94) + b, U, U, {}},
        {"an empty fragment", pf(0x00, 0), U, U, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The reading goes in as the preferred one and comes out as the one that fitted. A
        // preference does not bind: the third row starts with WITH_HEADER and ends with PACKET.
        int reading = r.before;
        rtsp_unit units[RTSP_UNITS_CAP];
        int n = rtsp_split(bytes(r.payload), (int32_t)r.payload.size(), 500, &reading, units,
                           RTSP_UNITS_CAP);
        if (r.lens.empty()) {
            EXPECT_EQ(n, -1);
            continue;
        }
        ASSERT_EQ(n, (int)r.lens.size());
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(units[i].len, r.lens[(size_t)i]);
            EXPECT_EQ((char)r.payload[(size_t)units[i].at], "abc"[i]);
        }
        // An expected reading of UNKNOWN means the row makes no claim about it, so it is not
        // compared.
        if (r.after != U) {
            EXPECT_EQ(reading, r.after);
        }
    }
}

// A fragment's offset must equal the number of bytes gathered so far. After 100 bytes an offset of
// 150 damages the packet, and what follows is skipped until offset 0 starts a new one. Offset 0 in
// the middle starts over as well, so after the repeat 100 bytes are held and 50 does not follow. A
// sum above 250 is damage; exactly 250 completes the packet even without the last mark.
TEST(RtspPayload, FragmentsAreGatheredOnlyWhileTheirOffsetsFollow)
{
    std::string data(300, 'x');
    // Neighbouring bytes differ, so a fragment copied to the wrong place shows up in the
    // comparison.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)i;
    // For a fragment the 24-bit value is its offset in the packet, not a length; at and len say
    // where its bytes lie in the payload.
    auto unit = [&](uint32_t offset, int32_t at, int32_t len) {
        rtsp_unit u;
        memset(&u, 0, sizeof u);
        u.pf.value = offset;
        u.at = at;
        u.len = len;
        return u;
    };
    struct step {
        uint32_t offset;
        int32_t at, len;
        int last, result;
    };
    struct row {
        const char *what;
        std::vector<step> steps;
    } rows[] = {
        {"in order", {{0, 0, 100, 0, RTSP_GATHER_MORE}, {100, 100, 100, 0, RTSP_GATHER_MORE},
                      {200, 200, 50, 1, RTSP_GATHER_DONE}}},
        {"a gap", {{0, 0, 100, 0, RTSP_GATHER_MORE}, {150, 150, 50, 0, RTSP_GATHER_DAMAGED},
                   {200, 200, 50, 1, RTSP_GATHER_SKIPPED}, {0, 0, 10, 1, RTSP_GATHER_DONE}}},
        {"a repeat", {{0, 0, 100, 0, RTSP_GATHER_MORE}, {0, 0, 100, 0, RTSP_GATHER_MORE},
                      {50, 50, 10, 1, RTSP_GATHER_DAMAGED}}},
        {"past the packet size", {{0, 0, 200, 0, RTSP_GATHER_MORE},
                                  {200, 200, 100, 1, RTSP_GATHER_DAMAGED}}},
        {"no start", {{100, 100, 100, 1, RTSP_GATHER_DAMAGED}}},
        {"the packet size reached", {{0, 0, 200, 0, RTSP_GATHER_MORE},
                                     {200, 200, 50, 0, RTSP_GATHER_DONE}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A zeroed state is the valid start. It is kept across the steps of a row, so that damage
        // in one step can affect the next.
        rtsp_gather g;
        memset(&g, 0, sizeof g);
        for (const step &s : r.steps) {
            rtsp_unit u = unit(s.offset, s.at, s.len);
            ASSERT_EQ(rtsp_gather_fragment(&g, &u, bytes(data), s.last, 250), s.result);
            if (s.result == RTSP_GATHER_DONE) {
                EXPECT_EQ(std::string((const char *)g.buf, (size_t)g.have),
                          data.substr(0, (size_t)(s.at + s.len)));
            }
        }
        // The gathering allocates buf and leaves it to its owner to free.
        free(g.buf);
    }
}

// rtsp_repad grows a packet in place to the full size and has to give the same bytes as a packet
// built at that size from the same payloads. Without a Padding Length field there is nowhere to
// record the padding, and the result is -2.
TEST(RtspPayload, AStrippedPacketIsPaddedBackToTheFileBytes)
{
    using mqpackets::layout;
    using mqpackets::payload;
    const size_t size = 300;
    std::vector<payload> one = {{0x81, 1, 1000, false, std::string(60, 'v')}};
    std::vector<payload> two = {{0x81, 1, 1000, false, std::string(40, 'v')},
                                {0x02, 7, 1010, false, std::string(30, 'a')}};
    struct row {
        const char *what;
        layout l;
        std::vector<payload> payloads;
        int result;   // of the stripped packet
    } rows[] = {
        {"a Padding Length byte", {true, 0x08, 0x5D, 2}, one, 0},
        {"a Padding Length word and a Packet Length word", {true, 0x50, 0x5D, 2}, one, 0},
        {"two payloads, a Padding Length byte", {true, 0x09, 0x5D, 2}, two, 0},
        {"two payloads, no error correction, dword fields", {false, 0x79, 0x5D, 2}, two, 0},
        {"no Padding Length field", {true, 0x00, 0x5D, 2}, one, -2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string file = mqpackets::build_packet(r.l, 5000, 100, r.payloads, size);
        // The packet as a server sends it with its padding left out: of its
        // content's length, with no padding.
        std::string stripped;
        // build_packet throws while the size is too small for the content, so the first size that
        // succeeds is the packet without padding.
        for (size_t n = 20; n <= size && stripped.empty(); n++) {
            try {
                stripped = mqpackets::build_packet(r.l, 5000, 100, r.payloads, n);
            } catch (const std::exception &) {
            }
        }
        ASSERT_FALSE(stripped.empty());
        ASSERT_LT(stripped.size(), size);
        // The room has to hold the full 300 bytes, not just the stripped packet, since the padding
        // is written behind it.
        std::vector<uint8_t> room(size);
        memcpy(room.data(), stripped.data(), stripped.size());
        ASSERT_EQ(rtsp_repad(room.data(), (int32_t)stripped.size(), size), r.result);
        if (r.result == 0) {
            EXPECT_EQ(std::string((const char *)room.data(), size), file);
        }
        // The packet that came whole stays as it is.
        memcpy(room.data(), file.data(), size);
        // At full size nothing needs adding, so the result is 0 even for the layout that has no
        // Padding Length field.
        ASSERT_EQ(rtsp_repad(room.data(), (int32_t)size, size), 0);
        EXPECT_EQ(std::string((const char *)room.data(), size), file);
    }
    // One byte more than the packet size is refused with -1, apart from the -2 of a layout that
    // cannot be padded.
    uint8_t big[400] = {0x82};
    EXPECT_EQ(rtsp_repad(big, 301, 300), -1);
}

// The response is the MD5 of the hashed user:realm:password, the nonce, the count, the cnonce, the
// qop and the hashed method:uri, joined by colons. "auth" is picked out of the offered list
// "auth,auth-int", and the count 1 is written as eight hexadecimal digits.
TEST(RtspDigest, TheAnswerOfRfc2617sExample)
{
    rtsp_digest d;
    ASSERT_EQ(rtsp_read_digest("realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                               "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                               &d),
              0);
    EXPECT_STREQ(d.realm, "testrealm@host.com");
    EXPECT_TRUE(d.qop_auth);
    char out[1024];
    ASSERT_EQ(rtsp_digest_answer(&d, "Mufasa", "Circle Of Life", "GET", "/dir/index.html",
                                 "0a4f113b", 1, out, sizeof out),
              0);
    EXPECT_STREQ(out, "username=\"Mufasa\", realm=\"testrealm@host.com\", "
                      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                      "response=\"6629fae49393a05397450978507c4ef1\", "
                      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001, "
                      "cnonce=\"0a4f113b\"");
    // A challenge without a nonce cannot be answered. In the next one the realm's quote is not
    // closed, so it runs on into the nonce and the challenge is refused.
    EXPECT_EQ(rtsp_read_digest("realm=\"r\"", &d), -1);
    EXPECT_EQ(rtsp_read_digest("realm=\"r, nonce=\"n\"", &d), -1);
    // The text up to the opening quote of the realm already takes 21 characters, so 20 bytes of
    // room must give -1.
    EXPECT_EQ(rtsp_digest_answer(&d, "u", "p", "GET", "/", "c", 1, out, 20), -1);
}

// The last input is 80 bytes long, so the digest has to run past one 64-byte block. Each input
// also goes through Base64 and back, where the empty one must give the length 0 and not an error.
TEST(RtspDigest, Md5AndBase64)
{
    struct row {
        std::string in;
        const char *md5;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const row &r : rows) {
        char hex[MD5_HEX_CAP];
        md5_hex(r.in.data(), r.in.size(), hex);
        EXPECT_STREQ(hex, r.md5);
        uint8_t back[128];
        std::string b = base64(r.in);
        ASSERT_EQ(base64dec(b.data(), b.size(), back, sizeof back), (int64_t)r.in.size());
        EXPECT_EQ(std::string((const char *)back, r.in.size()), r.in);
    }
    uint8_t out[8];
    // In turn: a length that is no multiple of four, data after '=', three '=' signs, a character
    // outside the alphabet, '=' at the start, and '=' in the middle of a text whose length is
    // right.
    for (const char *bad : {"abc", "ab=c", "a===", "ab!d", "=abc", "abcd=ab="})
        EXPECT_EQ(base64dec(bad, strlen(bad), out, sizeof out), -1) << bad;
    EXPECT_EQ(base64dec("YWJjZGVmZ2hp", 12, out, sizeof out), -1);  // 9 bytes
}
