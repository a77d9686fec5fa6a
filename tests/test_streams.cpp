// The choice of streams from a stream header: headers built here from the
// object layouts (Stream Properties, Header Extension, Extended Stream
// Properties, the three exclusion objects, Stream Bitrate Properties), the
// real sample headers, and hostile ones.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asf/asf.h"
#include "samples.h"
#include "wire.h"

namespace {

using mqwire::append_le16;
using mqwire::append_le32;
using mqwire::append_le64;

// Identifiers in ASF byte order.
// F8699E40-5B4D-11CF-A8FD-00805F5C442B, BC19EFC0-5B4D-11CF-A8FD-00805F5C442B
const std::string AUDIO("\x40\x9E\x69\xF8\x4D\x5B\xCF\x11\xA8\xFD\x00\x80\x5F\x5C\x44\x2B", 16);
const std::string VIDEO("\xC0\xEF\x19\xBC\x4D\x5B\xCF\x11\xA8\xFD\x00\x80\x5F\x5C\x44\x2B", 16);
// 5FBF03B5-A92E-11CF-8EE3-00C00C205365; its reserved field ABD3D211-A9BA-11CF-8EE6-00C00C205365
const std::string EXTENSION("\xB5\x03\xBF\x5F\x2E\xA9\xCF\x11\x8E\xE3\x00\xC0\x0C\x20\x53\x65", 16);
const std::string EXTENSION_RESERVED("\x11\xD2\xD3\xAB\xBA\xA9\xCF\x11\x8E\xE6\x00\xC0\x0C\x20\x53\x65", 16);
// D6E229DC-35DA-11D1-9034-00A0C90349BE, A08649CF-4775-4670-8A16-6E35357566CD,
// D1465A40-5A79-4338-B71B-E36B8FD6C249
const std::string BME("\xDC\x29\xE2\xD6\xDA\x35\xD1\x11\x90\x34\x00\xA0\xC9\x03\x49\xBE", 16);
const std::string AME("\xCF\x49\x86\xA0\x75\x47\x70\x46\x8A\x16\x6E\x35\x35\x75\x66\xCD", 16);
const std::string GME("\x40\x5A\x46\xD1\x79\x5A\x38\x43\xB7\x1B\xE3\x6B\x8F\xD6\xC2\x49", 16);
// Exclusion types: D6E22A00-... language, D6E22A01-... bitrate
const std::string LANGUAGE("\x00\x2A\xE2\xD6\xDA\x35\xD1\x11\x90\x34\x00\xA0\xC9\x03\x49\xBE", 16);
const std::string BITRATE("\x01\x2A\xE2\xD6\xDA\x35\xD1\x11\x90\x34\x00\xA0\xC9\x03\x49\xBE", 16);
// 7BF875CE-468D-11D1-8D82-006097C9A2B2, 14E6A5CB-C672-4332-8399-A96952065B5A
const std::string BITRATES("\xCE\x75\xF8\x7B\x8D\x46\xD1\x11\x8D\x82\x00\x60\x97\xC9\xA2\xB2", 16);
const std::string EXTENDED("\xCB\xA5\xE6\x14\x72\xC6\x32\x43\x83\x99\xA9\x69\x52\x06\x5B\x5A", 16);

// An object: identifier, 64-bit size of the whole, fields.
std::string object(const std::string &id, const std::string &fields)
{
    std::string o = id;
    append_le64(o, 24 + fields.size());
    return o + fields;
}

// Stream Properties: type, error correction type, time offset, type-specific
// length, error correction length, flags (the stream number), reserved,
// type-specific data (audio: an 18-byte WAVEFORMATEX, average bytes/s at 8).
std::string stream(uint16_t number, bool audio, uint32_t avg_bytes = 0)
{
    std::string f = audio ? AUDIO : VIDEO;
    f += std::string(16 + 8, '\0');
    std::string data;
    if (audio) {
        data = std::string(8, '\0');
        append_le32(data, avg_bytes);
        data += std::string(6, '\0');
    } else {
        data = std::string(11, '\0');
    }
    append_le32(f, (uint32_t)data.size());
    append_le32(f, 0);
    append_le16(f, number);
    append_le32(f, 0);
    return object(mqwire::STREAM_PROPERTIES_ID, f + data);
}

// Bitrate, Advanced Mutual Exclusion: type, count, numbers.
std::string exclusion(const std::string &id, const std::string &type,
                      const std::vector<uint16_t> &numbers)
{
    std::string f = type;
    append_le16(f, (uint16_t)numbers.size());
    for (uint16_t n : numbers)
        append_le16(f, n);
    return object(id, f);
}

// Group Mutual Exclusion: type, record count, records {count, numbers}.
std::string group_exclusion(const std::string &type, const std::vector<std::vector<uint16_t>> &records)
{
    std::string f = type;
    append_le16(f, (uint16_t)records.size());
    for (const auto &r : records) {
        append_le16(f, (uint16_t)r.size());
        for (uint16_t n : r)
            append_le16(f, n);
    }
    return object(GME, f);
}

// Stream Bitrate Properties: count, records {flags = number, bit/s}.
std::string bitrates(const std::vector<std::pair<uint16_t, uint32_t>> &records)
{
    std::string f;
    append_le16(f, (uint16_t)records.size());
    for (const auto &r : records) {
        append_le16(f, r.first);
        append_le32(f, r.second);
    }
    return object(BITRATES, f);
}

// Extended Stream Properties with one stream name and one payload extension
// system before the embedded Stream Properties (or none).
std::string extended(uint16_t number, uint32_t data_bitrate, const std::string &embedded)
{
    std::string f(16, '\0');             // start, end time
    append_le32(f, data_bitrate);
    f += std::string(28, '\0');
    append_le16(f, number);
    append_le16(f, 0);                   // language index
    append_le64(f, 0);                   // average time per frame
    append_le16(f, 1);                   // names
    append_le16(f, 1);                   // payload extension systems
    append_le16(f, 0);
    append_le16(f, 4);
    f += std::string("n\0m\0", 4);
    f += std::string(16, '\x5A');
    append_le16(f, 0xFFFF);
    append_le32(f, 3);
    f += "abc";
    return object(EXTENDED, f + embedded);
}

std::string extension(const std::string &objects)
{
    std::string f = EXTENSION_RESERVED;
    append_le16(f, 6);
    append_le32(f, (uint32_t)objects.size());
    return object(EXTENSION, f + objects);
}

// A stream header: a Header Object of a File Properties Object and the
// given objects, then the Data Object's head.
std::string header(const std::vector<std::string> &objects)
{
    std::string all = mqwire::file_properties_object(mqwire::FileProperties());
    for (const std::string &o : objects)
        all += o;
    return mqwire::header_object(all, (uint32_t)objects.size() + 1) +
           mqwire::data_object_head(std::string(16, '\0'), 50, 0);
}

// The four-stream MBR header: audio 64 kbit/s (stream 1), video 547, 297,
// 127 kbit/s (2, 3, 4), one bitrate group listed `order`, in the Header
// Extension or in the Header Object.
std::string mbr(const std::vector<uint16_t> &order = {2, 3, 4}, bool in_extension = true)
{
    std::string group = exclusion(BME, BITRATE, order);
    std::vector<std::string> objs = {stream(1, true, 8000), stream(2, false), stream(3, false),
                                     stream(4, false),
                                     bitrates({{1, 64000}, {2, 547000}, {3, 297000}, {4, 127000}})};
    objs.push_back(in_extension ? extension(group) : group);
    return header(objs);
}

struct chosen {
    std::vector<int> streams;
    std::vector<int> kept;
    int cap_unmet;
};

// The choice on an exact-size copy, so that a read past len is seen by the
// sanitizer build; the result is checked for what any choice must be.
chosen choose(const std::string &h, int64_t cap, size_t len = std::string::npos)
{
    if (len > h.size())
        len = h.size();
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
    memcpy(copy.get(), h.data(), len);
    asf_stream_choice c;
    memset(&c, 0x55, sizeof c);
    int n = asf_choose_streams(copy.get(), (int32_t)len, cap, &c);
    EXPECT_EQ(n, c.count);
    EXPECT_GE(c.count, 0);
    EXPECT_LE(c.count, ASF_STREAMS_CAP);
    chosen r{{}, {}, c.cap_unmet};
    bool seen[128] = {false};
    for (int i = 0; i < c.count && i < ASF_STREAMS_CAP; i++) {
        const asf_stream &s = c.stream[i];
        EXPECT_TRUE(s.number >= 1 && s.number <= 127) << (int)s.number;
        EXPECT_FALSE(seen[s.number & 127]) << "stream " << (int)s.number << " twice";
        seen[s.number & 127] = true;
        if (s.group == 0) {
            EXPECT_TRUE(s.kept) << "stream " << (int)s.number << " outside a group dropped";
        }
        r.streams.push_back(s.number);
        if (s.kept)
            r.kept.push_back(s.number);
    }
    return r;
}

typedef std::vector<int> ints;

} // namespace

// Which streams a header keeps, with and without a cap.
TEST(StreamChoice, Table)
{
    struct row {
        const char *name;
        std::string header;
        int64_t cap;            // bit/s
        ints streams, kept;
        int cap_unmet;
    };
    const std::string four = mbr();
    const row rows[] = {
        {"mbr: audio and the best video", four, 0, {1, 2, 3, 4}, {1, 2}, 0},
        {"listed lowest first", mbr({4, 3, 2}), 0, {1, 2, 3, 4}, {1, 2}, 0},
        {"listed 3, 2, 4", mbr({3, 2, 4}), 0, {1, 2, 3, 4}, {1, 2}, 0},
        {"in the Header Object", mbr({4, 3, 2}, false), 0, {1, 2, 3, 4}, {1, 2}, 0},
        {"cap 400 kbit/s: the middle", four, 400000, {1, 2, 3, 4}, {1, 3}, 0},
        {"cap 250 kbit/s: the lowest", four, 250000, {1, 2, 3, 4}, {1, 4}, 0},
        {"cap 191 kbit/s: just fits the lowest", four, 191000, {1, 2, 3, 4}, {1, 4}, 0},
        {"cap 100 kbit/s: cannot be met", four, 100000, {1, 2, 3, 4}, {1, 4}, 1},
        {"cap of a whole MBR", four, 10000000, {1, 2, 3, 4}, {1, 2}, 0},
        {"all", four, ASF_STREAMS_ALL, {1, 2, 3, 4}, {1, 2, 3, 4}, 0},
        {"no exclusion", header({stream(1, true, 8000), stream(2, false), stream(3, false),
                                 bitrates({{2, 500000}, {3, 100000}})}),
         0, {1, 2, 3}, {1, 2, 3}, 0},
        {"no exclusion, a cap below it all", header({stream(1, true, 8000), stream(2, false)}),
         1000, {1, 2}, {1, 2}, 1},
        {"language group", header({stream(1, true, 8000), stream(2, true, 8000), stream(3, false),
                                   extension(exclusion(BME, LANGUAGE, {1, 2}))}),
         0, {1, 2, 3}, {1, 2, 3}, 0},
        {"advanced exclusion", header({stream(1, false), stream(2, false),
                                       bitrates({{1, 100000}, {2, 300000}}),
                                       extension(exclusion(AME, BITRATE, {1, 2}))}),
         0, {1, 2}, {2}, 0},
        // Records exclude each other; a record's rate is its streams' sum.
        {"group exclusion by records", header({stream(1, false), stream(2, false), stream(3, false),
                                              bitrates({{1, 300000}, {2, 200000}, {3, 200000}}),
                                              extension(group_exclusion(BITRATE, {{1}, {2, 3}}))}),
         0, {1, 2, 3}, {2, 3}, 0},
        {"equal rates: the lower number", header({stream(3, false), stream(2, false),
                                                 bitrates({{2, 100000}, {3, 100000}}),
                                                 exclusion(BME, BITRATE, {3, 2})}),
         0, {3, 2}, {2}, 0},
        // Declared only inside Extended Stream Properties, rated by their
        // Data Bitrate; the audio by its WAVEFORMATEX (8000 B/s).
        {"streams inside Extended Stream Properties",
         header({stream(1, true, 8000),
                 extension(extended(2, 127000, stream(2, false)) + extended(3, 547000, stream(3, false)) +
                           extended(4, 297000, stream(4, false)) + exclusion(BME, BITRATE, {4, 2, 3}))}),
         200000, {1, 2, 3, 4}, {1, 2}, 0},
        // Stream Bitrate Properties outranks the Data Bitrate.
        {"listed rate before Data Bitrate",
         header({stream(1, false), stream(2, false), bitrates({{1, 100000}, {2, 50000}}),
                 extension(extended(1, 1, std::string()) + extended(2, 900000, std::string()) +
                           exclusion(BME, BITRATE, {1, 2}))}),
         0, {1, 2}, {1}, 0},
        // Two groups: each keeps its best; with a cap, the first group in
        // the order of the objects takes what fits first.
        {"two groups", header({stream(1, true), stream(2, true), stream(3, false), stream(4, false),
                               bitrates({{1, 32000}, {2, 128000}, {3, 300000}, {4, 100000}}),
                               exclusion(BME, BITRATE, {1, 2}), extension(exclusion(BME, BITRATE, {3, 4}))}),
         0, {1, 2, 3, 4}, {2, 3}, 0},
        {"two groups, a cap", header({stream(1, true), stream(2, true), stream(3, false), stream(4, false),
                                      bitrates({{1, 32000}, {2, 128000}, {3, 300000}, {4, 100000}}),
                                      exclusion(BME, BITRATE, {1, 2}), extension(exclusion(BME, BITRATE, {3, 4}))}),
         250000, {1, 2, 3, 4}, {2, 4}, 0},
    };
    for (const row &r : rows) {
        chosen c = choose(r.header, r.cap);
        EXPECT_EQ(c.streams, r.streams) << r.name;
        EXPECT_EQ(c.kept, r.kept) << r.name;
        EXPECT_EQ(c.cap_unmet, r.cap_unmet) << r.name;
    }
}

// The sample files declare no exclusion: every stream is kept.
TEST(StreamChoice, RealHeadersKeepEveryStream)
{
    struct { mqsamples::Sample s; ints streams; } files[] = {
        {mqsamples::SINE, {1}}, {mqsamples::TESTSRC, {1, 2}}, {mqsamples::TITLED, {1}}};
    for (const auto &f : files) {
        std::string path = std::string(MQ_TEST_DATA) + "/" + f.s.name;
        FILE *fp = fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr) << path;
        std::string h(f.s.header, '\0');
        size_t got = fread(&h[0], 1, h.size(), fp);
        fclose(fp);
        ASSERT_EQ(got, h.size()) << path;
        for (int64_t cap : {(int64_t)0, (int64_t)1000, (int64_t)ASF_STREAMS_ALL}) {
            chosen c = choose(h, cap);
            EXPECT_EQ(c.streams, f.streams) << f.s.name;
            EXPECT_EQ(c.kept, f.streams) << f.s.name;
        }
        // The audio, the last stream of each, is WMA 2 at 64 kbit/s.
        asf_stream_choice out;
        asf_choose_streams(reinterpret_cast<const uint8_t *>(h.data()), (int32_t)h.size(), 0, &out);
        ASSERT_GE(out.count, 1);
        EXPECT_EQ(out.stream[out.count - 1].bitrate, 64000u) << f.s.name;
    }
}

// The multiple-bitrate files, whatever the order or the place of their
// exclusion object: audio and the best video; a cap of 400 and 250 kbit/s
// the middle and the lowest video; "all" every stream.
TEST(StreamChoice, MbrFilesKeepAudioAndTheBestVideo)
{
    struct { int64_t cap; ints kept; int cap_unmet; } caps[] = {
        {0, {1, 2}, 0}, {400000, {1, 3}, 0}, {250000, {1, 4}, 0}, {100000, {1, 4}, 1},
        {ASF_STREAMS_ALL, {1, 2, 3, 4}, 0}};
    for (const mqsamples::Sample &s : {mqsamples::MBR, mqsamples::MBR_LOWFIRST, mqsamples::MBR_EXT}) {
        std::string path = std::string(MQ_TEST_DATA) + "/" + s.name;
        FILE *fp = fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr) << path;
        std::string h(s.header, '\0');
        size_t got = fread(&h[0], 1, h.size(), fp);
        fclose(fp);
        ASSERT_EQ(got, h.size()) << path;
        for (const auto &c : caps) {
            chosen ch = choose(h, c.cap);
            EXPECT_EQ(ch.streams, (ints{1, 2, 3, 4})) << s.name;
            EXPECT_EQ(ch.kept, c.kept) << s.name << " cap " << c.cap;
            EXPECT_EQ(ch.cap_unmet, c.cap_unmet) << s.name << " cap " << c.cap;
        }
    }
}

namespace {

const std::string PADDING("\x74\xD4\x06\x18\xDF\xCA\x09\x45\xA4\xBA\x9A\xAB\xCB\x96\xAA\xE8", 16);

// The header as a subset stores it: chosen with cap, kept as
// asf_kept_streams gives it, padded. Also the count padded, and whether a
// subset is kept.
struct padded {
    std::string h;
    int count;
    int subset;
};
padded pad(const std::string &h, int64_t cap)
{
    asf_stream_choice c;
    asf_choose_streams(reinterpret_cast<const uint8_t *>(h.data()), (int32_t)h.size(), cap, &c);
    uint8_t kept[128];
    padded r{h, 0, asf_kept_streams(&c, kept)};
    std::unique_ptr<uint8_t[]> copy(new uint8_t[h.size()]);
    memcpy(copy.get(), h.data(), h.size());
    if (r.subset)
        r.count = asf_pad_unkept(copy.get(), (int32_t)h.size(), kept);
    r.h.assign(reinterpret_cast<const char *>(copy.get()), h.size());
    return r;
}

// h with the objects at the given offsets (each of the size it declares)
// made Padding Objects.
std::string with_padding_at(std::string h, const std::vector<size_t> &at)
{
    for (size_t o : at) {
        uint64_t size = 0;
        for (int i = 7; i >= 0; i--)
            size = size << 8 | (uint8_t)h[o + 16 + (size_t)i];
        h.replace(o, 16, PADDING);
        h.replace(o + 24, (size_t)size - 24, std::string((size_t)size - 24, '\0'));
    }
    return h;
}

size_t find_object(const std::string &h, const std::string &id, size_t from = 0)
{
    return h.find(id, from);
}

} // namespace

// The stored header of a subset: the Stream Properties (and Extended
// Stream Properties) objects of the streams not kept, and an exclusion
// left with one choice, become Padding Objects of their size; every other
// byte stays. A choice that keeps every stream changes nothing.
TEST(StreamChoice, StoredHeaderPadsWhatIsNotKept)
{
    using mqsamples::MBR_STREAM_AT;
    struct file_row { mqsamples::Sample s; size_t exclusion; } files[] = {
        {mqsamples::MBR, mqsamples::MBR_EXCLUSION_AT},
        {mqsamples::MBR_LOWFIRST, mqsamples::MBR_EXCLUSION_AT},
        {mqsamples::MBR_EXT, mqsamples::MBR_EXT_EXCLUSION_AT}};
    for (const auto &f : files) {
        std::string path = std::string(MQ_TEST_DATA) + "/" + f.s.name;
        FILE *fp = fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr) << path;
        std::string h(f.s.header, '\0');
        ASSERT_EQ(fread(&h[0], 1, h.size(), fp), h.size());
        fclose(fp);
        struct { int64_t cap; std::vector<size_t> at; } caps[] = {
            {0, {MBR_STREAM_AT[2], MBR_STREAM_AT[3], f.exclusion}},
            {400000, {MBR_STREAM_AT[1], MBR_STREAM_AT[3], f.exclusion}},
            {250000, {MBR_STREAM_AT[1], MBR_STREAM_AT[2], f.exclusion}}};
        for (const auto &c : caps) {
            padded p = pad(h, c.cap);
            EXPECT_EQ(p.subset, 1) << f.s.name;
            EXPECT_EQ(p.count, 3) << f.s.name;
            EXPECT_EQ(p.h, with_padding_at(h, c.at)) << f.s.name << " cap " << c.cap;
            EXPECT_EQ(choose(p.h, ASF_STREAMS_ALL).streams.size(), 2u) << f.s.name;
        }
        padded all = pad(h, ASF_STREAMS_ALL);
        EXPECT_EQ(all.subset, 0);
        EXPECT_EQ(all.h, h);
    }

    // Streams declared inside Extended Stream Properties, and exclusions
    // that keep a choice: a language group of two kept streams stays.
    const std::string inside =
        header({stream(1, true, 8000), stream(5, true, 8000),
                extension(extended(2, 127000, stream(2, false)) + extended(3, 547000, stream(3, false)) +
                          exclusion(BME, BITRATE, {2, 3}) + exclusion(AME, LANGUAGE, {1, 5}))});
    padded p = pad(inside, 0);
    EXPECT_EQ(p.count, 2);
    EXPECT_EQ(p.h, with_padding_at(inside, {find_object(inside, EXTENDED), find_object(inside, BME)}));
    EXPECT_EQ(choose(p.h, 0).kept, (ints{1, 5, 3}));

    // A group exclusion left with one record goes; one left with two stays.
    const std::string groups =
        header({stream(1, false), stream(2, false), stream(3, false), stream(4, false),
                bitrates({{1, 300000}, {2, 200000}, {3, 200000}, {4, 1}}),
                extension(group_exclusion(BITRATE, {{1}, {2, 3}}) +
                          exclusion(AME, LANGUAGE, {1, 2, 3}))});
    p = pad(groups, 0);
    size_t s1 = find_object(groups, stream(1, false).substr(0, 16));
    EXPECT_EQ(p.h, with_padding_at(groups, {s1, find_object(groups, GME)}));
}

// Hostile headers: nothing read past the bytes or an object, no crash, and
// a choice that still holds together.
TEST(StreamChoice, HostileHeaders)
{
    // Every cut of the MBR header, with the exclusion in either place and
    // of streams inside Extended Stream Properties.
    const std::string inside =
        header({stream(1, true, 8000), extension(extended(2, 127000, stream(2, false)) +
                                                 extended(3, 547000, stream(3, false)) +
                                                 exclusion(BME, BITRATE, {2, 3}))});
    for (const std::string &h : {mbr(), mbr({2, 3, 4}, false), inside})
        for (size_t len = 0; len <= h.size(); len++) {
            chosen c = choose(h, 0, len);
            EXPECT_LE(c.streams.size(), 4u) << len;
        }

    const size_t first = mqwire::HEADER_OBJECT_HEAD + mqwire::FP_SIZE; // the first stream
    std::string h = mbr();
    // A size of 0, or one past the header, ends the walk there.
    for (uint64_t size : {(uint64_t)0, (uint64_t)23, (uint64_t)1 << 40, (uint64_t)h.size()}) {
        std::string b = h;
        mqwire::put_le64(b, first + stream(1, true).size() + 16, size);
        EXPECT_EQ(choose(b, 0).streams, ints{1}) << size;
    }
    // The Header Object's size past the bytes: only what came is walked.
    {
        std::string b = h;
        mqwire::put_le64(b, 16, (uint64_t)1 << 62);
        EXPECT_EQ(choose(b, 0).kept, (ints{1, 2})) << "huge Header Object";
    }
    // Stream numbers 0 and above 127, declared or listed, are passed over;
    // a number declared twice counts once; a stream in two groups is in
    // the first; a count past the object reads what the object holds.
    {
        std::string b = header({stream(0, false), stream(1, false), stream(1, false),
                                stream(0x80 | 2, false), stream(3, false),
                                bitrates({{1, 100}, {2, 300}, {3, 200}, {0, 999}}),
                                exclusion(BME, BITRATE, {0, 200, 0x8003, 1, 2}),
                                exclusion(BME, BITRATE, {2, 3})});
        chosen c = choose(b, 0);
        // Flags 0x82: bits 0-6 give stream 2.
        EXPECT_EQ(c.streams, (ints{1, 2, 3}));
        EXPECT_EQ(c.kept, (ints{2, 3}));
    }
    {
        std::string group = exclusion(BME, BITRATE, {2, 3, 4});
        mqwire::put_le16(group, 40, 60000);
        chosen c = choose(header({stream(1, true), stream(2, false), stream(3, false), stream(4, false),
                                  bitrates({{2, 3}, {3, 2}, {4, 1}}), group}),
                          0);
        EXPECT_EQ(c.kept, (ints{1, 2}));
        std::string records = group_exclusion(BITRATE, {{2}, {3, 4}});
        mqwire::put_le16(records, 40, 60000);
        mqwire::put_le16(records, 46, 60000); // the second record's count
        c = choose(header({stream(1, true), stream(2, false), stream(3, false), stream(4, false),
                           bitrates({{2, 3}, {3, 2}, {4, 2}}), records}),
                   0);
        EXPECT_EQ(c.kept, (ints{1, 3, 4}));
    }
    // Lengths inside Extended Stream Properties past the object: its
    // embedded stream is not read.
    {
        std::string e = extended(2, 1000, stream(2, false));
        for (size_t at : {(size_t)90, (size_t)114}) { // the name's length, the system's info length
            std::string b = e;
            if (at == 90)
                mqwire::put_le16(b, at, 0xFFFF);
            else
                mqwire::put_le32(b, at, 0xFFFFFFFF);
            EXPECT_EQ(choose(header({stream(1, true), extension(b)}), 0).streams, ints{1}) << at;
        }
    }
    // A Header Extension whose data size is past the object walks the
    // object only.
    {
        std::string x = extension(extended(2, 1000, stream(2, false)));
        mqwire::put_le32(x, 42, 0xFFFFFFFF);
        EXPECT_EQ(choose(header({stream(1, true), x}), 0).streams, (ints{1, 2}));
    }
}
