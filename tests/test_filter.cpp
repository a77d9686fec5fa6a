// The rewrite of a data packet with only the payloads of the kept streams
// (asf_filter_packet), on packets of every layout built from the format
// alone (packets.h), and on the packets of the multiple-bitrate file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asf/asf.h"
#include "packets.h"
#include "samples.h"

namespace {

using mqpackets::build_packet;
using mqpackets::layout;
using mqpackets::payload;

struct reading {
    int whole;
    asf_packet pk;
};

// s read as a packet of size bytes, from a block of exactly its length.
reading read_exact(const std::string &s, uint32_t size)
{
    std::unique_ptr<uint8_t[]> b(new uint8_t[s.size() ? s.size() : 1]);
    memcpy(b.get(), s.data(), s.size());
    reading r;
    r.whole = asf_read_packet(b.get(), (int32_t)s.size(), size, &r.pk);
    return r;
}

// The bytes of payload i of a reading of s: from its stream number byte to
// the end of its data.
std::string payload_bytes(const std::string &s, const asf_packet &pk, int i)
{
    size_t start = i == 0 ? 0 : (size_t)pk.payload[i - 1].data_at + pk.payload[i - 1].length;
    if (i == 0) {
        // The first payload starts right after the fixed fields (and the
        // Payload Flags byte of multiple payloads).
        size_t w[4] = {0, 1, 2, 4};
        start = (size_t)pk.flags_at + 2 + w[pk.lengthflags >> 5 & 3] + w[pk.lengthflags >> 1 & 3] +
                w[pk.lengthflags >> 3 & 3] + 6 + ((pk.lengthflags & 1) ? 1 : 0);
    }
    const asf_payload &p = pk.payload[i];
    return s.substr(start, (size_t)p.data_at + p.length - start);
}

struct filtered {
    int32_t n;
    std::string out;
};

filtered filter(const std::string &s, size_t received, uint32_t size, const std::vector<int> &keep)
{
    uint8_t kept[128] = {0};
    for (int k : keep)
        kept[k] = 1;
    std::string in = s.substr(0, received);
    std::unique_ptr<uint8_t[]> b(new uint8_t[in.size() ? in.size() : 1]);
    memcpy(b.get(), in.data(), in.size());
    asf_packet pk;
    asf_read_packet(b.get(), (int32_t)in.size(), size, &pk);
    std::vector<uint8_t> out(size + 1, 0xEE);
    int32_t n = asf_filter_packet(b.get(), (int32_t)in.size(), &pk, kept, out.data());
    EXPECT_EQ(out[size], 0xEE) << "written past the packet size";
    filtered f{n, std::string()};
    if (n > 0)
        f.out.assign(reinterpret_cast<const char *>(out.data()), (size_t)n);
    return f;
}

// Three payloads of streams 1, 2 and 3; the middle one compressed or not.
std::vector<payload> three(size_t each, bool compressed)
{
    std::vector<payload> v(3);
    for (int i = 0; i < 3; i++) {
        v[i].stream = (uint8_t)((i + 1) | (i == 0 ? 0x80 : 0));
        v[i].object = 5 + (uint32_t)i;
        v[i].pres = 4000 + 40 * (uint32_t)i;
        v[i].data = std::string(each, (char)('a' + i));
    }
    v[1].compressed = compressed;
    return v;
}

} // namespace

// Every layout of multiple payloads (Packet Length, Sequence and Padding
// Length of every width), with and without error correction data, object
// and offset fields of several widths, compressed payloads or not, sent
// whole or without its padding, and packet sizes that keep the padding
// under 256 bytes or take it past (the field of 1 byte is widened, one of
// none gains one): the rewrite keeps the kept payloads byte for byte in
// their order, the Send Time, Duration, Sequence and Packet Length, and
// reads whole at the packet size with its freed bytes as zero padding,
// which its Padding Length counts.
TEST(Filter, KeepsThePayloadsOfTheKeptStreamsInEveryLayout)
{
    const uint8_t props[] = {0x5D, 0x40 | 0x0C | 0x01, 0x70 | 0x0C | 0x03};
    struct { std::vector<int> keep; int left; } sets[] = {
        {{1, 3}, 2}, {{2}, 1}, {{3}, 1}, {{1, 2}, 2}};
    int rewritten = 0;
    for (unsigned ltf = 1; ltf < 128; ltf += 2)
        for (bool ec : {true, false})
            for (uint8_t prop : props)
                for (bool compressed : {false, true})
                    for (size_t each : {(size_t)30, (size_t)150}) {
                        layout l;
                        l.ec = ec;
                        l.ltf = (uint8_t)ltf;
                        l.prop = prop;
                        const uint32_t size = 600;
                        std::string p;
                        try {
                            p = build_packet(l, 90210, 40, three(each, compressed), size, 3);
                        } catch (const std::exception &) {
                            continue;       // a Packet Length too narrow for the payloads
                        }
                        SCOPED_TRACE("ltf " + std::to_string(ltf) + " ec " + std::to_string(ec) +
                                     " prop " + std::to_string(prop) + " compressed " +
                                     std::to_string(compressed) + " each " + std::to_string(each));
                        reading in = read_exact(p, size);
                        ASSERT_TRUE(in.whole);
                        ASSERT_EQ(in.pk.count, 3);
                        for (size_t received : {p.size(), (size_t)in.pk.content_end})
                            for (const auto &set : sets) {
                                filtered f = filter(p, received, size, set.keep);
                                ASSERT_EQ(f.n, (int32_t)size);
                                reading out = read_exact(f.out, size);
                                ASSERT_TRUE(out.whole) << out.pk.verdict;
                                ASSERT_EQ(out.pk.count, set.left);
                                EXPECT_EQ(out.pk.send, 90210u);
                                EXPECT_EQ(out.pk.duration, 40u);
                                EXPECT_EQ(out.pk.sequence, in.pk.sequence);
                                EXPECT_EQ(out.pk.packet_length, in.pk.packet_length);
                                EXPECT_EQ(out.pk.propflags, in.pk.propflags);
                                int j = 0;
                                for (int i = 0; i < 3; i++) {
                                    if (std::find(set.keep.begin(), set.keep.end(), i + 1) ==
                                        set.keep.end())
                                        continue;
                                    EXPECT_EQ(payload_bytes(f.out, out.pk, j),
                                              payload_bytes(p, in.pk, i)) << "payload " << i;
                                    j++;
                                }
                                // The Padding Length says where the payloads end.
                                const asf_payload &last = out.pk.payload[out.pk.count - 1];
                                EXPECT_EQ((int64_t)out.pk.content_end,
                                          (int64_t)last.data_at + last.length);
                                EXPECT_EQ(f.out.substr((size_t)out.pk.content_end),
                                          std::string(size - (size_t)out.pk.content_end, '\0'));
                                rewritten++;
                            }
                        // Every stream kept: nothing to do; none kept: not stored.
                        EXPECT_EQ(filter(p, p.size(), size, {1, 2, 3}).n, ASF_FILTER_UNCHANGED);
                        EXPECT_EQ(filter(p, p.size(), size, {4}).n, ASF_FILTER_EMPTY);
                    }
    EXPECT_GT(rewritten, 0);
}

// A packet of one payload holds one stream: kept as it is, or not stored.
// A packet that is not whole is never rewritten.
TEST(Filter, SinglePayloadsAndBrokenPacketsAreNotRewritten)
{
    for (unsigned ltf = 0; ltf < 128; ltf += 2) {
        layout l;
        l.ltf = (uint8_t)ltf;
        std::vector<payload> one = three(30, false);
        one.resize(1);
        std::string p;
        try {
            p = build_packet(l, 500, 40, one, 400, 1);
        } catch (const std::exception &) {
            continue;
        }
        SCOPED_TRACE("ltf " + std::to_string(ltf));
        EXPECT_EQ(filter(p, p.size(), 400, {1}).n, ASF_FILTER_UNCHANGED);
        EXPECT_EQ(filter(p, p.size(), 400, {2}).n, ASF_FILTER_EMPTY);
    }
    layout m;
    m.ltf = 0x09;
    std::string p = build_packet(m, 500, 40, three(30, true), 400);
    reading in = read_exact(p, 400);
    ASSERT_TRUE(in.whole);
    for (size_t cut = 0; cut < (size_t)in.pk.content_end; cut += 11)
        EXPECT_EQ(filter(p, cut, 400, {1}).n, ASF_FILTER_UNCHANGED) << cut;
}

// The packets of the multiple-bitrate file, audio and the best video kept:
// each rewritten one reads whole with the payloads of streams 1 and 2
// alone, and together they hold every payload byte of those streams.
TEST(Filter, MbrFilePacketsKeepAudioAndTheBestVideo)
{
    const mqsamples::Sample &s = mqsamples::MBR;
    std::string path = std::string(MQ_TEST_DATA) + "/" + s.name;
    FILE *fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr) << path;
    std::string file(s.file_size, '\0');
    ASSERT_EQ(fread(&file[0], 1, file.size(), fp), file.size());
    fclose(fp);
    const uint32_t size = mqsamples::PACKET;
    size_t bytes_in[5] = {0}, bytes_out[5] = {0};
    int empty = 0, unchanged = 0, rewritten = 0;
    for (size_t i = 0; i < s.packets; i++) {
        std::string p = file.substr(s.header + i * size, size);
        reading in = read_exact(p, size);
        ASSERT_TRUE(in.whole) << i;
        for (int k = 0; k < in.pk.count; k++)
            bytes_in[in.pk.payload[k].stream] += in.pk.payload[k].length;
        filtered f = filter(p, p.size(), size, {1, 2});
        std::string kept = f.n == ASF_FILTER_UNCHANGED ? p : f.out;
        if (f.n == ASF_FILTER_EMPTY) {
            empty++;
            continue;
        }
        (f.n == ASF_FILTER_UNCHANGED ? unchanged : rewritten)++;
        reading out = read_exact(kept, size);
        ASSERT_TRUE(out.whole) << i;
        for (int k = 0; k < out.pk.count; k++) {
            ASSERT_TRUE(out.pk.payload[k].stream == 1 || out.pk.payload[k].stream == 2) << i;
            bytes_out[out.pk.payload[k].stream] += out.pk.payload[k].length;
        }
    }
    EXPECT_EQ(bytes_out[1], bytes_in[1]);
    EXPECT_EQ(bytes_out[2], bytes_in[2]);
    EXPECT_GT(empty, 0);
    EXPECT_GT(unchanged, 0);
    EXPECT_GT(rewritten, 0);
}
