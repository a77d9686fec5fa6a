// ASF fields, time strings, header inspection, the Content Description and
// the reading of data packets.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asf/asf.h"
#include "samples.h"
#include "support/recording_gui.h"
#include "packets.h"
#include "wire.h"

namespace {

typedef std::vector<uint8_t> bytes;

// Little-endian writer for fixtures, independent of the code under test.
void set32(bytes &b, size_t off, uint32_t v) { mqwire::put_le32(b.data() + off, v); }

// A copy in a heap block of exactly n bytes, so that AddressSanitizer sees
// any access past them.
std::unique_ptr<uint8_t[]> exact(const bytes &b, size_t n)
{
    std::unique_ptr<uint8_t[]> p(new uint8_t[n]);
    if (n != 0)
        memcpy(p.get(), b.data(), n);
    return p;
}

bytes readfile(const char *name, size_t n)
{
    std::string path = std::string(MQ_TEST_DATA) + "/" + name;
    FILE *f = fopen(path.c_str(), "rb");
    bytes b(n);
    size_t got = f ? fread(b.data(), 1, n, f) : 0;
    if (f)
        fclose(f);
    b.resize(got);
    return b;
}

} // namespace

// ---------------------------------------------------------------------------
// Fields and time text

TEST(Fields, ByteOrders)
{
    const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t hi = 0, lo = 0, v = 0;
    get_quad(in, &hi, &lo);
    EXPECT_EQ(hi, 0x08070605u);
    EXPECT_EQ(lo, 0x04030201u);
    get_long(in + 4, &v);
    EXPECT_EQ(v, 0x08070605u);

    uint8_t out[4] = {0, 0, 0, 0};
    put_long(out, 0x12345678);
    EXPECT_EQ(bytes(out, out + 4), (bytes{0x78, 0x56, 0x34, 0x12}));

    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    write_quad(f, 0, 0x01020304);
    write_quad(f, 0xA0B0C0D0, 0xFFFFFFFE);
    write_long(f, 0x80000001);
    rewind(f);
    uint8_t got[20];
    ASSERT_EQ(fread(got, 1, sizeof got, f), sizeof got);
    EXPECT_EQ(fgetc(f), EOF);
    fclose(f);
    EXPECT_EQ(bytes(got, got + 20),
              (bytes{4, 3, 2, 1, 0, 0, 0, 0,
                     0xFE, 0xFF, 0xFF, 0xFF, 0xD0, 0xC0, 0xB0, 0xA0,
                     0x01, 0, 0, 0x80}));
}

TEST(TimeString, ByWholeSeconds)
{
    const struct { uint32_t ms; const char *text; } cases[] = {
        {0, "0.000"},
        {7, "0.007"},
        {59999, "59.999"},
        {60000, "1:00.000"},
        {61234, "1:01.234"},
        {3599999, "59:59.999"},
        {3600000, "1:00:00.000"},
        {3723004, "1:02:03.004"},
        {86399999, "23:59:59.999"},
        {86400000, "1:00:00:00.000"},
        {90061001, "1:01:01:01.001"},
        {2147483648u, "24:20:31:23.648"},
        {4294967295u, "49:17:02:47.295"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(createtimestring(c.ms), c.text) << c.ms;
        // 16 bytes hold the longest; a smaller buffer gets what fits.
        char exact[16], small[6];
        EXPECT_EQ(asf_timetext(exact, sizeof exact, c.ms), (int)strlen(c.text));
        EXPECT_STREQ(exact, c.text);
        int n = asf_timetext(small, sizeof small, c.ms);
        EXPECT_EQ(std::string(small), std::string(c.text).substr(0, sizeof small - 1));
        EXPECT_EQ(n, strlen(c.text) < sizeof small ? (int)strlen(c.text) : -1);
    }
    // One buffer serves every call: each text is written whole, with no
    // trace of a longer one before it, and must be copied to be kept.
    std::string longest = createtimestring(4294967295u);
    std::string shortest = createtimestring(1);
    EXPECT_EQ(longest, "49:17:02:47.295");
    EXPECT_EQ(shortest, "0.001");
    EXPECT_EQ(std::string(createtimestring(61234)), "1:01.234");
}

// ---------------------------------------------------------------------------
// Header

namespace {

struct props {
    uint32_t play_hi, play_lo, preroll, minsize, maxsize;
};

// A header of headersize + 50 bytes with the File Properties Object at
// offset 30, as real headers have it (after the 30-byte Header Object
// head).
bytes make_header(uint32_t headersize, const props &p)
{
    bytes b(headersize + 50, 0);
    memcpy(&b[0], mqwire::HEADER_OBJECT_ID.data(), 16);
    set32(b, 16, headersize);
    memcpy(&b[30], HDR_ID, 16);
    set32(b, 30 + 64, p.play_lo);
    set32(b, 30 + 68, p.play_hi);
    set32(b, 30 + 80, p.preroll);
    set32(b, 30 + 92, p.minsize);
    set32(b, 30 + 96, p.maxsize);
    return b;
}

struct inspected {
    int result;
    std::string log;
    std::vector<mqtest::Kind> kinds;   // of the messages, in order
    stream_info info;
};

inspected inspect(const bytes &b, int32_t received, int32_t expected)
{
    inspected r;
    memset(&r.info, 0xA5, sizeof r.info);     // fields not filled stay so
    r.info.status = STATUS_ONDEMAND;
    auto buf = exact(b, (size_t)received);
    mqtest::gui_reset();
    testing::internal::CaptureStdout();
    r.result = asf_inspect_header(buf.get(), received, expected, &r.info);
    r.log = testing::internal::GetCapturedStdout();
    for (const mqtest::Message &m : mqtest::gui_record().messages)
        r.kinds.push_back(m.kind);
    return r;
}

const uint32_t UNFILLED = 0xA5A5A5A5u;

// A refused header ends the reference: the refusal is a critical error.
const std::vector<mqtest::Kind> REFUSED = {mqtest::Kind::setstatus, mqtest::Kind::criticalerror};
const char PARSE_ERROR[] = "received ASF header!\nUnable to parse this ASF header!\n";
const char SIZE_ERROR[] = "received ASF header!\n"
                          "Unable to capture this stream!\n"
                          "This one uses variable chunk sizes,\n"
                          "which is not supported. Sorry! ;-)\n";

} // namespace

TEST(Header, ExpectedLength)
{
    const struct { uint32_t size; int32_t length; } cases[] = {
        {5000, 5050},
        {0, 50},
        {INT32_MAX - 50, INT32_MAX},
        {INT32_MAX - 49, -1},
        {0xFFFFFFFFu, -1},
    };
    for (const auto &c : cases) {
        bytes b(24, 0);
        set32(b, 16, c.size);
        set32(b, 20, 0x77777777);             // the high word plays no part
        EXPECT_EQ(asf_header_length(b.data()), c.length) << c.size;
    }
}

TEST(Header, FindIdSkipsAnIdentifierEndingAtTheLastByte)
{
    bytes b(40, 0);
    memcpy(&b[23], HDR_ID, 16);               // ends at byte 38
    EXPECT_EQ(find_id(HDR_ID, b.data(), 40), 23);
    EXPECT_EQ(find_id(HDR_ID, b.data(), 39), -1);
    EXPECT_EQ(find_id(HDR_ID, b.data() + 23, 16), -1);
    EXPECT_EQ(find_id(HDR_ID, b.data() + 23, 17), 0);
    EXPECT_EQ(find_id(HDR_ID, b.data(), 0), -1);
    EXPECT_EQ(find_id(HDR_ID, b.data(), INT32_MIN), -1);
}

TEST(Header, FieldsAtTheirOffsets)
{
    bytes b = make_header(5000, {0, 600000000, 5000, 3200, 3200});
    // File Properties at 30: File Size at 70..77, Flags at 118, packet
    // sizes at 122..129.
    set32(b, 70, 0x11223344);
    set32(b, 74, 0x55667788);
    set32(b, 118, 0x0000000D);
    inspected r = inspect(b, 5050, 5050);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.log, "received ASF header!\n");
    EXPECT_EQ(r.info.status, STATUS_ONDEMAND);
    EXPECT_EQ(r.info.propsoffset, 30);
    EXPECT_EQ(r.info.filesize_hi, 0x55667788u);
    EXPECT_EQ(r.info.filesize_lo, 0x11223344u);
    EXPECT_EQ(r.info.playduration_hi, 0u);
    EXPECT_EQ(r.info.playduration_lo, 600000000u);
    EXPECT_EQ(r.info.preroll, 5000u);
    EXPECT_EQ(r.info.flags, 13u);
    EXPECT_EQ(r.info.minpacketsize, 3200u);
    EXPECT_EQ(r.info.maxpacketsize, 3200u);
    EXPECT_EQ(r.info.duration, 55000u);
    EXPECT_EQ(r.info.dataoffset, 5000);
    EXPECT_EQ(asf_header_length(b.data()), 5050);
}

TEST(Header, Duration)
{
    const struct { uint32_t hi, lo, preroll, duration; } cases[] = {
        {0, 0, 5000, 0},                      // live broadcast
        {0, 600000000, 5000, 55000},          // 60 s
        {1, 2704, 0, 429496},                 // each word truncated apart
        {1, 2704, 3100, 426396},
        {625, 0, 0, 268435456},               // high share exactly 2^28 ms
        {4999, 9999, 0, 2147054151},
        {0, 10000, 2, 0xFFFFFFFFu},           // preroll past the end wraps
        {5000, 0, 0, 2147483648u},            // 2^31 ms: exact quotient
        {5000, 0, 3100, 2147480548u},
        {5000, 0, 0xFFFFFFFFu, 1},            // still a stored stream
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFFu},
    };
    for (const auto &c : cases) {
        bytes b = make_header(400, {c.hi, c.lo, c.preroll, 3200, 3200});
        inspected r = inspect(b, 450, 450);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.info.duration, c.duration) << c.hi << " " << c.lo << " " << c.preroll;
    }
}

TEST(Header, PacketSizes)
{
    const struct { uint32_t minsize, maxsize; int result; } cases[] = {
        {65535, 65535, 0},
        {20, 20, 0},
        {19, 19, 1},              // too small for a packet header
        {0, 0, 1},                // every packet would sit at one offset
        {65536, 65536, 1},
        {1000, 1024, 1},
        {1024, 1000, 1},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 1},
    };
    for (const auto &c : cases) {
        bytes b = make_header(400, {0, 600000000, 5000, c.minsize, c.maxsize});
        inspected r = inspect(b, 450, 450);
        EXPECT_EQ(r.result, c.result) << c.minsize << " " << c.maxsize;
        EXPECT_EQ(r.info.minpacketsize, c.minsize);
        EXPECT_EQ(r.info.maxpacketsize, c.maxsize);
        if (c.result) {
            EXPECT_EQ(r.log, SIZE_ERROR);
            EXPECT_EQ(r.kinds, REFUSED);
            EXPECT_EQ(r.info.status, STATUS_UNUSABLE);
            EXPECT_EQ(r.info.duration, UNFILLED);
            EXPECT_EQ((uint32_t)r.info.dataoffset, UNFILLED);
        } else {
            EXPECT_EQ(r.log, "received ASF header!\n");
            EXPECT_EQ(r.info.status, STATUS_ONDEMAND);
        }
    }
}

TEST(Header, UnparsableWhenFilePropertiesMissingOrCutShort)
{
    bytes good = make_header(400, {0, 600000000, 5000, 3200, 3200});
    bytes noid = good;
    noid[30 + 15] ^= 1;
    bytes atend(60, 0);
    memcpy(&atend[44], HDR_ID, 16);           // ends at the last byte
    const struct { const char *name; const bytes *b; int32_t received; } cases[] = {
        {"no identifier", &noid, 450},
        {"identifier ends at the last byte", &atend, 60},
        {"object cut at byte 103", &good, 30 + 103},
        {"identifier only", &good, 30 + 17},
    };
    for (const auto &c : cases) {
        inspected r = inspect(*c.b, c.received, 450);
        EXPECT_EQ(r.result, 1) << c.name;
        EXPECT_EQ(r.log, PARSE_ERROR) << c.name;
        EXPECT_EQ(r.kinds, REFUSED) << c.name;
        EXPECT_EQ(r.info.status, STATUS_UNUSABLE) << c.name;
        EXPECT_EQ(r.info.minpacketsize, UNFILLED) << c.name;
        EXPECT_EQ(r.info.duration, UNFILLED) << c.name;
    }
    inspected whole = inspect(good, 30 + 104, 450);
    EXPECT_EQ(whole.result, 0);
    EXPECT_EQ(whole.info.dataoffset, 400);
}

// A resumed file must hold the very header received, but for the File
// Size that a broken download's completion wrote: the first 4444 bytes of
// a file of 5050 + 1000 bytes against a header of 5050 bytes.
TEST(Header, StoredHeaderMatchesByteForByteButTheCompletedFields)
{
    bytes header = make_header(5000, {0, 600000000, 5000, 3200, 3200});
    for (size_t i = 30 + 104; i < header.size(); i++)
        header[i] = (uint8_t)(i * 7);       // other objects, and the Data Object head
    const struct { const char *name; size_t at; uint8_t flip; size_t cut; int same; } cases[] = {
        {"the same header", 0, 0, 0, 1},
        {"File Size rewritten", 30 + 40, 0x5A, 0, 1},
        {"last byte of the File Size", 30 + 47, 0x01, 0, 1},
        {"Header Object size", 16, 0x01, 0, 0},
        {"File ID, both zero elsewhere", 30 + 24, 0x01, 0, 0},
        {"Creation Date, right after the File Size", 30 + 48, 0x01, 0, 0},
        {"Data Packets Count rewritten", 30 + 56, 0x33, 0, 1},
        {"Play Duration rewritten (a partial file's)", 30 + 64, 0x01, 0, 1},
        {"last byte of the Send Duration rewritten", 30 + 79, 0x01, 0, 1},
        {"Preroll, right after it", 30 + 80, 0x01, 0, 0},
        {"Data Object size rewritten", 5000 + 16, 0x33, 0, 1},
        {"low word of Total Data Packets rewritten", 5000 + 43, 0x01, 0, 1},
        {"high word of Total Data Packets", 5000 + 44, 0x01, 0, 0},
        {"a byte of another object", 2000, 0x01, 0, 0},
        {"last byte of the Data Object head", 5049, 0x01, 0, 0},
        {"file shorter than the header", 0, 0, 5049, 0},
    };
    for (const auto &c : cases) {
        bytes file = header;
        file.resize(header.size() + 1000, 0xEE);
        file[c.at] ^= c.flip;
        if (c.cut)
            file.resize(c.cut);
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        fwrite(file.data(), 1, file.size(), f);
        auto h = exact(header, header.size());
        EXPECT_EQ(asf_stored_header_matches(f, h.get(), (int32_t)header.size(), 30), c.same)
            << c.name;
        fclose(f);
    }
    // A header that does not hold all of its File Properties Object
    // matches nothing.
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(header.data(), 1, header.size(), f);
    EXPECT_EQ(asf_stored_header_matches(f, header.data(), 30 + 103, 30), 0);
    EXPECT_EQ(asf_stored_header_matches(f, header.data(), 30 + 104 + 50, 30), 1);
    EXPECT_EQ(asf_stored_header_matches(f, header.data(), (int32_t)header.size(), -1), 0);
    fclose(f);
}

// sine64k.wma: its stream header as a server sends it (samples.h).
TEST(Header, RealFile)
{
    using mqsamples::SINE;
    const int32_t header = (int32_t)SINE.header;
    bytes b = readfile(SINE.name, SINE.header);
    ASSERT_EQ(b.size(), SINE.header);
    ASSERT_EQ(asf_header_length(b.data()), header);
    inspected r = inspect(b, header, header);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.log, "received ASF header!\n");
    EXPECT_EQ(r.info.propsoffset, (int32_t)mqsamples::FILEPROPS);
    EXPECT_EQ(r.info.filesize_hi, 0u);
    EXPECT_EQ(r.info.filesize_lo, SINE.file_size);
    EXPECT_EQ(r.info.preroll, mqsamples::PREROLL);
    EXPECT_EQ(r.info.flags, 2u);
    EXPECT_EQ(r.info.minpacketsize, mqsamples::PACKET);
    EXPECT_EQ(r.info.maxpacketsize, mqsamples::PACKET);
    EXPECT_EQ(r.info.duration, SINE.play / 10000 - mqsamples::PREROLL);
    EXPECT_EQ(r.info.dataoffset, (int32_t)SINE.header_object);
}

// The streams of a header, in order, and a walk that stops where an
// object's size leaves the header.
TEST(Header, StreamNumbers)
{
    using mqsamples::SINE;
    using mqsamples::TESTSRC;
    uint8_t n[127];
    bytes sine = readfile(SINE.name, SINE.header);
    ASSERT_EQ(asf_stream_numbers(sine.data(), (int32_t)sine.size(), n, 127), 1);
    EXPECT_EQ(n[0], 1);
    bytes video = readfile(TESTSRC.name, TESTSRC.header);
    ASSERT_EQ(asf_stream_numbers(video.data(), (int32_t)video.size(), n, 127), 2);
    EXPECT_EQ(n[0], 1);
    EXPECT_EQ(n[1], 2);
    EXPECT_EQ(asf_stream_numbers(video.data(), (int32_t)video.size(), n, 1), 1);
    // Cut inside the first object, or with the Header Object's size beyond
    // the bytes given, nothing past them is read (the sanitizer build sees
    // a read past the exact-size copy).
    for (int32_t len : {29, 30, 60, 200}) {
        auto copy = exact(video, (size_t)len);
        int got = asf_stream_numbers(copy.get(), len, n, 127);
        EXPECT_LE(got, 2) << len;
    }
    // An object whose size runs past the header ends the walk.
    bytes broken = video;
    mqwire::put_le64(broken.data() + 30 + 16, 1u << 20);
    EXPECT_EQ(asf_stream_numbers(broken.data(), (int32_t)broken.size(), n, 127), 0);
}

// ---------------------------------------------------------------------------
// Content Description

namespace {

struct described {
    int result;
    std::vector<std::string> fields;
};

// asf_read_description on the first len bytes of h, in a block of exactly
// that size.
described describe(const std::string &h, size_t len)
{
    bytes b(h.begin(), h.end());
    auto copy = exact(b, len);
    asf_description d;
    memset(&d, 'x', sizeof d);
    described r;
    r.result = asf_read_description(copy.get(), (int32_t)len, &d);
    for (const char *f : d.field)
        r.fields.push_back(f);
    return r;
}

// A Header Object of a File Properties Object and the given objects.
std::string header_with(const std::string &objects, uint32_t count)
{
    return mqwire::header_object(mqwire::file_properties_object(mqwire::FileProperties()) + objects,
                                 1 + count);
}

std::string cd(const std::vector<std::u16string> &texts, bool terminated = true)
{
    std::vector<std::string> raw;
    for (const std::u16string &t : texts)
        raw.push_back(mqwire::utf16le(t, terminated));
    return mqwire::content_description_object(raw);
}

const std::vector<std::string> NONE(5);

} // namespace

TEST(Description, TextsBecomeEscapedUtf8CutAt200Characters)
{
    const std::u16string note = u"\U0001F3B5";                  // a surrogate pair
    std::u16string euros(250, u'\u20AC');
    std::u16string controls(250, u'\x07');
    std::string escapes;
    for (int i = 0; i < 200; i++)
        escapes += "\\x07";
    std::string euro_text;
    for (int i = 0; i < 200; i++)
        euro_text += "\xE2\x82\xAC";
    std::u16string pairs;
    for (int i = 0; i < 250; i++)
        pairs += note;
    std::string pair_text;
    for (int i = 0; i < 200; i++)
        pair_text += "\xF0\x9F\x8E\xB5";
    const struct {
        const char *name;
        std::string object;
        std::vector<std::string> fields;
    } cases[] = {
        {"title and author", cd({u"News at Nine", u"Radio X"}),
         {"News at Nine", "Radio X", "", "", ""}},
        {"all five", cd({u"T", u"A", u"C", u"D", u"R"}), {"T", "A", "C", "D", "R"}},
        {"no terminating zero", cd({u"News", u"X"}, false), {"News", "X", "", "", ""}},
        {"a zero ends the text", cd({std::u16string(u"ab\0cd", 5)}), {"ab", "", "", "", ""}},
        {"non-ASCII", cd({u"Caf\u00E9 \u20AC " + note}),
         {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "", "", "", ""}},
        {"lone surrogates", cd({u"a\xD800" u"b\xDC00"}), {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "", "", "", ""}},
        // U+009B, a C1 control, is shown by its two UTF-8 bytes, as in
        // every escaped text.
        {"control characters", cd({u"a\tb\x1B[2J\x9B"}), {"a\\x09b\\x1B[2J\\xC2\\x9B", "", "", "", ""}},
        {"200 characters of 3 bytes", cd({euros}), {euro_text, "", "", "", ""}},
        {"200 pairs", cd({pairs}), {pair_text, "", "", "", ""}},
        {"200 escapes", cd({controls}), {escapes, "", "", "", ""}},
    };
    for (const auto &c : cases) {
        std::string h = header_with(c.object, 1);
        described r = describe(h, h.size());
        EXPECT_EQ(r.result, 1) << c.name;
        EXPECT_EQ(r.fields, c.fields) << c.name;
    }
    // An odd length: the last byte is no character.
    std::string odd = mqwire::content_description_object({mqwire::utf16le(u"ab", false) + "c"});
    std::string h = header_with(odd, 1);
    EXPECT_EQ(describe(h, h.size()).fields, (std::vector<std::string>{"ab", "", "", "", ""}));
}

TEST(Description, BrokenOrMissingObjectGivesNoText)
{
    std::string good = cd({u"Title", u"Author"});
    std::string past = good;   // title length 0xFFFF, far past the object
    mqwire::put_le16(past, mqwire::CD_LENGTHS, 0xFFFF);
    std::string one_over = good;   // the lengths exceed the object by one byte
    mqwire::put_le16(one_over, mqwire::CD_LENGTHS + 2, (uint16_t)(mqwire::get_le16(good, 26) + 1));
    std::string small = good;      // an object size below its 34 fixed bytes
    mqwire::put_le64(small, 16, 30);
    std::string zero(24, '\0');    // an object of size 0 stops the walk
    zero.replace(0, 16, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10", 16);
    std::string whole = header_with(good, 1);
    std::string short_header = whole;   // the Header Object ends inside it
    mqwire::put_le64(short_header, 16, whole.size() - 1);
    const struct {
        const char *name;
        std::string header;
        size_t len;     // 0: all of it
    } cases[] = {
        {"no Content Description", header_with("", 0), 0},
        {"lengths far past the object", header_with(past, 1), 0},
        {"lengths one byte past the object", header_with(one_over, 1), 0},
        {"object smaller than its fields", header_with(small, 1), 0},
        {"after an object of size 0", header_with(zero + good, 2), 0},
        {"object past the bytes received", whole, whole.size() - 1},
        {"object past the Header Object", short_header, 0},
        {"received bytes end in its lengths", whole, whole.size() - good.size() + 30},
        {"no Header Object", whole.substr(16), 0},
        {"shorter than a Header Object's head", whole, 29},
    };
    for (const auto &c : cases) {
        described r = describe(c.header, c.len ? c.len : c.header.size());
        EXPECT_EQ(r.result, 0) << c.name;
        EXPECT_EQ(r.fields, NONE) << c.name;
    }
    EXPECT_EQ(describe(whole, whole.size()).result, 1);
}

// sine64k-titled.wma carries a title and an author; sine64k.wma carries no
// Content Description (samples.h).
TEST(Description, RealFiles)
{
    bytes titled = readfile(mqsamples::TITLED.name, mqsamples::TITLED.header);
    ASSERT_EQ(titled.size(), mqsamples::TITLED.header);
    std::string h(titled.begin(), titled.end());
    ASSERT_EQ(h.compare(mqsamples::DESCRIPTION_AT, 16, mqwire::CONTENT_DESCRIPTION_ID), 0);
    described r = describe(h, h.size());
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.fields,
              (std::vector<std::string>{mqsamples::TITLE, mqsamples::AUTHOR, "", "", ""}));
    bytes sine = readfile(mqsamples::SINE.name, mqsamples::SINE.header);
    std::string s(sine.begin(), sine.end());
    EXPECT_EQ(describe(s, s.size()).result, 0);
}

// A live broadcast goes on in a file after a reconnection only when the
// new header places and plays its packets as the stored one does. The
// stored header is the sample's, completed as a recording's is; the new
// one is that header as a live server sends it, then changed.
TEST(Header, StoredHeaderContinuesWhereLayoutAndPlayingAgree)
{
    using mqsamples::FILEPROPS;
    using mqsamples::SINE;
    using namespace mqwire;
    const std::string sample = [] {
        bytes b = readfile(SINE.name, SINE.header);
        return std::string(b.begin(), b.end());
    }();
    ASSERT_EQ(sample.size(), SINE.header);
    std::string live = sample;
    for (size_t f : {FP_FILE_SIZE, FP_PACKETS, FP_PLAY, FP_SEND})
        put_le64(live, FILEPROPS + f, 0);
    put_le32(live, FILEPROPS + FP_FLAGS, 1);
    put_le64(live, SINE.header_object + DO_SIZE, 0);
    put_le64(live, SINE.header_object + DO_PACKETS, 0);
    const size_t sp = sample.find(mqwire::STREAM_PROPERTIES_ID);
    ASSERT_NE(sp, std::string::npos);
    const size_t after_sp = sp + (size_t)get_le64(sample, sp + mqwire::OBJECT_SIZE);

    struct {
        const char *name;
        std::function<void(std::string &)> change;
        int continues;
    } cases[] = {
        {"as the server sent it", [](std::string &) {}, 1},
        {"another File ID", [](std::string &h) { h[FILEPROPS + FP_FILE_ID + 3] ^= 0x40; }, 1},
        {"another Data Object File ID",
         [](std::string &h) { h[SINE.header_object + DO_FILE_ID] ^= 0x40; }, 1},
        {"another creation date", [](std::string &h) { put_le64(h, FILEPROPS + FP_CREATION, 77); }, 1},
        {"running totals", [](std::string &h) { put_le64(h, FILEPROPS + FP_PACKETS, 500); }, 1},
        {"another maximum bitrate", [](std::string &h) { put_le32(h, FILEPROPS + FP_MAX_BITRATE, 9); }, 1},
        {"another packet size",
         [](std::string &h) {
             put_le32(h, FILEPROPS + FP_MIN_PACKET, 1600);
             put_le32(h, FILEPROPS + FP_MAX_PACKET, 1600);
         }, 0},
        {"another preroll", [](std::string &h) { put_le64(h, FILEPROPS + FP_PREROLL, 5000); }, 0},
        {"another codec setup", [after_sp](std::string &h) { h[after_sp - 1] ^= 0x01; }, 0},
        {"another stream number", [sp](std::string &h) { h[sp + 72] ^= 0x03; }, 0},
        {"another object after the streams", [after_sp](std::string &h) { h[after_sp] ^= 0x01; }, 0},
        {"an object size past the header",
         [after_sp](std::string &h) { put_le64(h, after_sp + mqwire::OBJECT_SIZE, 1u << 20); }, 0},
        {"an object size below its head",
         [after_sp](std::string &h) { put_le64(h, after_sp + mqwire::OBJECT_SIZE, 3); }, 0},
        {"an object count that differs",
         [](std::string &h) { h[mqwire::OBJECT_SIZE + 8] ^= 0x01; }, 0},
    };
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    std::string stored = sample;
    put_le64(stored, FILEPROPS + FP_FILE_ID, 0x1234);  // another connection's
    ASSERT_EQ(fwrite(stored.data(), 1, stored.size(), f), stored.size());
    fflush(f);
    for (auto &c : cases) {
        std::string h = live;
        c.change(h);
        bytes b(h.begin(), h.end());
        auto copy = exact(b, b.size());
        EXPECT_EQ(asf_stored_header_continues(f, copy.get(), (int32_t)h.size(), (int32_t)FILEPROPS),
                  c.continues)
            << c.name;
    }
    // A header of another length, and a file shorter than the header.
    bytes other = readfile(mqsamples::TESTSRC.name, mqsamples::TESTSRC.header);
    EXPECT_EQ(asf_stored_header_continues(f, other.data(), (int32_t)other.size(), (int32_t)FILEPROPS), 0);
    FILE *cut = tmpfile();
    ASSERT_EQ(fwrite(stored.data(), 1, 200, cut), 200u);
    fflush(cut);
    EXPECT_EQ(asf_stored_header_continues(cut, (const uint8_t *)live.data(), (int32_t)live.size(),
                                          (int32_t)FILEPROPS),
              0);
    fclose(cut);
    fclose(f);
}

// ---------------------------------------------------------------------------
// Packets

TEST(Packet, GetDataWidths)
{
    const uint8_t p[4] = {0x01, 0x02, 0x03, 0x84};
    const struct { int type; uint32_t value; int advance; const char *log; } cases[] = {
        {0, 0, 0, ""},
        {1, 0x01, 1, ""},
        {2, 0x0201, 2, ""},
        {3, 0x84030201u, 4, ""},
        {4, 0, 0, "unknown format type 4\n"},
        {-1, 0, 0, "unknown format type -1\n"},
    };
    for (const auto &c : cases) {
        const uint8_t *pos = p;
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_data(&pos, c.type), c.value) << c.type;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log);
        EXPECT_EQ(pos - p, c.advance);
    }
}

namespace {

using mqpackets::build_packet;
using mqpackets::layout;
using mqpackets::payload;

// Reads s (its first len bytes, in a block of exactly that size) as a
// packet of size bytes.
asf_packet read_of(const std::string &s, size_t len, uint32_t size)
{
    bytes b(s.begin(), s.begin() + (long)len);
    auto buf = exact(b, len);
    asf_packet pk;
    asf_read_packet(buf.get(), (int32_t)len, size, &pk);
    return pk;
}

// Two payloads for a packet: one timed by its replicated data, one
// compressed; or the first alone.
std::vector<payload> payloads_of(bool multiple, uint32_t pres, bool compressed_first)
{
    payload a, b;
    a.stream = 0x81;                // stream 1, a key frame
    a.object = 7;
    a.pres = pres;
    a.compressed = compressed_first;
    a.data = std::string(30, 'a');
    b.stream = 2;
    b.object = 9;
    b.pres = pres + 40;
    b.compressed = true;
    b.data = std::string(20, 'b');
    if (multiple)
        return {a, b};
    return {a};
}

} // namespace

// Every layout the format allows: each Length Type Flags value (packet
// length, sequence and padding length of every width, one payload or
// several), with and without error correction data, media object number,
// offset and replicated data length fields of every width, payloads timed
// by replicated data or compressed. Each is read whole, with its Send
// Time, Duration, and every payload's stream, key frame, time and data
// where they were written; cut short before its content ends, it is not
// whole, and nothing past the cut is read.
TEST(Packet, ReadsEveryLayout)
{
    // Property Flags: stream number 1 byte; object, offset and replicated
    // data length types as given. A compressed payload needs its time in
    // an offset field of 4 bytes; a timed one, a replicated data length
    // of a byte or more.
    const uint8_t props[] = {0x5D, 0x40 | 0x0C | 0x01, 0x40 | 0x0C | 0x02, 0x70 | 0x0C | 0x03,
                             0x60 | 0x0C | 0x01};
    int layouts = 0;
    for (unsigned ltf = 0; ltf < 128; ltf++)
        for (bool ec : {true, false})
            for (uint8_t prop : props)
                for (bool compressed : {false, true}) {
                    bool multiple = ltf & 1;
                    layout l;
                    l.ec = ec;
                    l.ltf = (uint8_t)ltf;
                    l.prop = prop;
                    const size_t size = 400;
                    std::string p = build_packet(l, 3600500 + ltf, 40,
                                                 payloads_of(multiple, 3603600, compressed), size,
                                                 ltf);
                    SCOPED_TRACE("ltf " + std::to_string(ltf) + " ec " + std::to_string(ec) +
                                 " prop " + std::to_string(prop) + " compressed " +
                                 std::to_string(compressed));
                    asf_packet pk = read_of(p, size, size);
                    ASSERT_EQ(pk.verdict, ASF_WHOLE);
                    layouts++;
                    EXPECT_EQ(pk.send, 3600500 + ltf);
                    EXPECT_EQ(mqwire::get_le32(p, (size_t)pk.send_at), pk.send);
                    EXPECT_EQ(pk.duration, 40u);
                    EXPECT_EQ(pk.sequence, (ltf >> 1 & 3) ? ltf : 0);
                    ASSERT_EQ(pk.count, multiple ? 2 : 1);
                    const asf_payload &a = pk.payload[0];
                    EXPECT_EQ(a.stream, 1);
                    EXPECT_EQ(a.key, 1);
                    EXPECT_EQ(a.object, (prop >> 4 & 3) ? 7u : 0u);
                    EXPECT_EQ(a.compressed, compressed);
                    EXPECT_EQ(a.time, 3603600u);
                    ASSERT_NE(a.time_width, 0);
                    EXPECT_EQ(mqwire::get_le32(p, (size_t)a.time_at), 3603600u);
                    if (!compressed) {
                        EXPECT_EQ(p.substr((size_t)a.data_at, 30), std::string(30, 'a'));
                    }
                    if (multiple) {
                        const asf_payload &b = pk.payload[1];
                        EXPECT_EQ(b.stream, 2);
                        EXPECT_EQ(b.key, 0);
                        EXPECT_TRUE(b.compressed);
                        EXPECT_EQ(b.time, 3603640u);
                        EXPECT_EQ((size_t)b.data_at + b.length, (size_t)pk.content_end);
                    }
                    // Cut short anywhere before its content ends: not whole;
                    // what came before the cut reads as in the whole packet:
                    // the fields once the Send Time and Duration came, the
                    // Send Time once its 4 bytes came, a first payload of
                    // several once its data came.
                    for (size_t len = 0; len < (size_t)pk.content_end; len++) {
                        asf_packet cut = read_of(p, len, size);
                        ASSERT_EQ(cut.verdict, ASF_PAST_RECEIVED) << len;
                        bool sent = len >= (size_t)pk.send_at + 4;
                        ASSERT_EQ(cut.send_at, sent ? pk.send_at : 0) << len;
                        ASSERT_EQ(cut.send, sent ? pk.send : 0) << len;
                        if (len >= (size_t)pk.send_at + 6) {
                            ASSERT_EQ(cut.packet_length, pk.packet_length) << len;
                            ASSERT_EQ(cut.sequence, pk.sequence) << len;
                            ASSERT_EQ(cut.padding, pk.padding) << len;
                        }
                        int first = multiple && len >= (size_t)a.data_at + a.length;
                        ASSERT_EQ(cut.count, first) << len;
                        if (first) {
                            EXPECT_EQ(cut.payload[0].object, a.object);
                            EXPECT_EQ(cut.payload[0].offset, a.offset);
                            EXPECT_EQ(cut.payload[0].replicated, a.replicated);
                            EXPECT_EQ(cut.payload[0].time_at, a.time_at);
                        }
                    }
                    // A server may leave the padding out.
                    EXPECT_EQ(read_of(p, (size_t)pk.content_end, size).verdict, ASF_WHOLE);
                }
    EXPECT_EQ(layouts, 128 * 2 * 5 * 2);
}

// What is not whole, and why: the verdict names the first fault found.
TEST(Packet, RefusesWhatIsNotWhole)
{
    layout l;                                   // 82 00 00, 1-byte padding
    layout m;
    m.ltf = 0x11;                               // several payloads, 2-byte padding
    const std::string single = build_packet(l, 5000, 0, payloads_of(false, 8100, false), 200);
    const std::string several = build_packet(m, 5000, 0, payloads_of(true, 8100, false), 200);
    auto with = [](std::string s, size_t at, std::initializer_list<uint8_t> v) {
        for (uint8_t x : v)
            s[at++] = (char)x;
        return s;
    };
    // The first payload of `several` is 14..60; from 62 on, zero bytes.
    std::string zero_tail = several.substr(0, 62) + std::string(200 - 62, '\0');
    zero_tail = with(zero_tail, 13, {0x85});    // five payloads, three of them zero bytes
    const struct {
        const char *name;
        std::string packet;
        size_t len;
        asf_verdict verdict;
    } cases[] = {
        {"opaque data", with(single, 0, {0x92}), 200, ASF_UNREADABLE},
        {"error correction length type", with(single, 0, {0xA2}), 200, ASF_UNREADABLE},
        {"error correction in the length type flags", with(single, 3, {0x88}), 200,
         ASF_UNREADABLE},
        {"a stream number of two bytes", with(single, 4, {0x9D}), 200, ASF_UNREADABLE},
        {"padding longer than the packet", with(single, 3, {0x48, 0x5D, 0x20, 0x00, 0x40}), 200,
         ASF_PAST_LENGTH},
        {"packet length past the packet size", with(single, 3, {0x48, 0x5D, 0xC9, 0x00, 0x00}),
         200, ASF_PAST_LENGTH},
        {"payload length past the padding", with(several, 29, {0xFF, 0x00}), 200,
         ASF_PAST_LENGTH},
        {"huge replicated data length", with(with(several, 4, {0x5F}), 20, {0xF0, 0xFF, 0xFF, 0x7F}),
         200, ASF_PAST_LENGTH},
        {"a zero-filled tail: payloads of stream 0", zero_tail, 200, ASF_STREAM_ZERO},
        {"no payloads", with(several, 13, {0x80}), 200, ASF_NO_PAYLOADS},
        {"stream 0 in a single payload", with(single, 12, {0x00}), 200, ASF_STREAM_ZERO},
        {"payloads past the bytes that came", several, 80, ASF_PAST_RECEIVED},
        {"nothing", single, 0, ASF_PAST_RECEIVED},
    };
    EXPECT_EQ(read_of(single, 200, 200).verdict, ASF_WHOLE);
    EXPECT_EQ(read_of(several, 200, 200).verdict, ASF_WHOLE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_of(c.packet, c.len, 200).verdict, c.verdict);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// A live packet's times are written back where the reading found them,
// the padding zeroed: the packets of the format's examples, a compressed
// payload's time in its offset field (a narrow one takes what fits).
TEST(Packet, RewritesTimesInPlace)
{
    // Single payload, 32 bytes: Length Type Flags 08, Property Flags 5D,
    // Padding Length 4, Send Time 5000, presentation time 5100 at 23, one
    // byte of data at 27, padding 28..31.
    const bytes s{0x82, 0x00, 0x00, 0x08, 0x5D, 0x04, 0x88, 0x13, 0x00, 0x00, 0x00,
                  0x00, 0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00,
                  0x00, 0xEC, 0x13, 0x00, 0x00, 0xAA, 0xEE, 0xEE, 0xEE, 0xEE};
    // Multiple payloads, 64 bytes: flags 11, 2-byte Padding Length 3, Send
    // Time 1500, times 1700 (at 25) and 900 (at 44), payloads ending at 53.
    bytes m{0x82, 0x00, 0x00, 0x11, 0x5D, 0x03, 0x00, 0xDC, 0x05, 0x00, 0x00, 0x00, 0x00,
            0x82, 0x01, 0x01, 0, 0, 0, 0, 0x08, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x06, 0x00,
            0x00, 0x02, 0x00, 0xB1, 0xB2, 0x02, 0x02, 0, 0, 0, 0, 0x08, 0x03, 0x00, 0x00,
            0x00, 0x84, 0x03, 0x00, 0x00, 0x03, 0x00, 0xC1, 0xC2, 0xC3};
    m.resize(64, 0x55);
    // A compressed single payload whose 2-byte offset field holds the time.
    layout c;
    c.prop = 0x59;                              // offset 2 bytes, R 1 byte
    payload cp;
    cp.compressed = true;
    cp.pres = 60000;
    cp.data = "xyz";
    std::string cs = build_packet(c, 59000, 0, {cp}, 64);
    const bytes compressed(cs.begin(), cs.end());

    const struct {
        const char *name;
        bytes in;
        uint32_t base;
        uint32_t offset;
        std::vector<std::pair<size_t, uint32_t>> times; // offset, 32-bit value after
        size_t pad_from;
    } cases[] = {
        {"single payload", s, 5000, 0, {{6, 0}, {23, 100}}, 28},
        {"times at or below the base become the offset", s, 5100, 7000, {{6, 7000}, {23, 7000}},
         28},
        {"multiple payloads", m, 1000, 0, {{7, 500}, {25, 700}, {44, 0}}, 61},
        {"compressed, narrow field", compressed, 59000, 70000, {{6, 70000}}, 64},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        auto buf = exact(k.in, k.in.size());
        asf_packet pk;
        ASSERT_EQ(asf_read_packet(buf.get(), (int32_t)k.in.size(), (uint32_t)k.in.size(), &pk), 1);
        pk.send = asf_rebase_time(pk.send, k.base, k.offset);
        for (int i = 0; i < pk.count; i++)
            pk.payload[i].time = asf_rebase_time(pk.payload[i].time, k.base, k.offset);
        asf_write_times(buf.get(), (int32_t)k.in.size(), &pk);
        bytes out(buf.get(), buf.get() + k.in.size());
        for (const auto &t : k.times)
            EXPECT_EQ(mqwire::get_le32(out.data() + t.first), t.second) << t.first;
        for (size_t i = k.pad_from; i < k.in.size(); i++)
            EXPECT_EQ(out[i], 0) << i;
        for (size_t i = 0; i < k.pad_from; i++) {
            bool time = false;
            for (const auto &t : k.times)
                time = time || (i >= t.first && i < t.first + 4);
            for (int j = 0; j < pk.count; j++)
                time = time || (pk.payload[j].time_width != 0 && (int)i >= pk.payload[j].time_at &&
                                (int)i < pk.payload[j].time_at + pk.payload[j].time_width);
            if (!time) {
                EXPECT_EQ(out[i], k.in[i]) << "byte " << i << " changed";
            }
        }
        if (k.in.size() == 64 && k.times.size() == 1) {
            // The 2-byte field takes 65535 at most.
            EXPECT_EQ(pk.payload[0].time_width, 2);
            EXPECT_EQ(mqwire::get_le16(out.data() + pk.payload[0].time_at), 0xFFFF);
        }
    }
}

// A live recording that goes on after a reconnection continues its times:
// every rebased time gets the offset, and none passes 2^32 - 1.
TEST(Packet, RebasedTimesGetTheOffset)
{
    const struct { uint32_t t, base, offset, want; } cases[] = {
        {1000, 400, 0, 600},
        {1000, 400, 7000, 7600},
        {400, 400, 7000, 7000},          // at the base: the offset itself
        {300, 400, 7000, 7000},          // before it: never a step back
        {UINT32_MAX, 0, 10, UINT32_MAX},
        {5000, 1000, UINT32_MAX - 100, UINT32_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(asf_rebase_time(c.t, c.base, c.offset), c.want) << c.t << " " << c.offset;
}

// Every data packet of sine64k.wma (length type flags 0x09, the last one
// 0x11 with 2022 bytes of 2-byte padding; property flags 0x5D) reads whole,
// one payload of stream 1 each. The first packet has 83 bytes of padding;
// cut anywhere, it is not whole until its content has come, and whole
// after, without a read past the cut.
TEST(Packet, RealFilePackets)
{
    using mqsamples::SINE;
    const size_t P = mqsamples::PACKET;
    const size_t pad = mqsamples::SINE_FIRST_PADDING;
    bytes file = readfile(SINE.name, 1 << 20);
    ASSERT_EQ(file.size(), SINE.file_size);
    size_t packets = 0;
    for (size_t off = SINE.header; off + P <= file.size(); off += P, packets++) {
        bytes b(file.begin() + (long)off, file.begin() + (long)(off + P));
        asf_packet pk;
        ASSERT_EQ(asf_read_packet(b.data(), (int32_t)P, P, &pk), 1) << packets;
        EXPECT_EQ(pk.send_at, off + 2 * P > file.size() ? 7 : 6);
        ASSERT_GE(pk.count, 1);
        EXPECT_EQ(pk.payload[0].stream, 1);
    }
    EXPECT_EQ(packets, SINE.packets);

    bytes first(file.begin() + (long)SINE.header, file.begin() + (long)(SINE.header + P));
    ASSERT_EQ(first[5], pad);
    for (size_t len = 0; len <= P; len++) {
        auto buf = exact(first, len);
        asf_packet pk;
        EXPECT_EQ(asf_read_packet(buf.get(), (int32_t)len, P, &pk), len >= P - pad ? 1 : 0) << len;
    }
}
