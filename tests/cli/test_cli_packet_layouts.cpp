// Every packet layout the ASF format allows, recorded end to end over MMS
// over HTTP and over TCP: live, each packet rebased to start at 0 with
// every presentation time one lead after its Send Time (compressed
// payloads too); on demand, each packet stored whole at its place. And the
// packets that are not whole (a zero-filled tail, read as payloads of
// stream 0; a layout with nothing to read on by), each said once and
// never stored as sound. Once only ten of the 128 Length Type Flags
// values were rebased: the rest were stored with the server's times, and
// their message said twice a packet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asf_check.h"
#include "harness.h"
#include "packets.h"
#include "samples.h"
#include "wire.h"

using namespace mqtest;
using namespace mqwire;
using mqsamples::FILEPROPS;
using mqsamples::PACKET;
using mqsamples::PREROLL;
using mqsamples::SINE;

namespace {

bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

const uint32_t START = 3600000;     // the server's clock at the first packet
const uint32_t STEP = 100;          // ms from packet to packet
const uint32_t LEAD = 3300;         // presentation time after Send Time, as sent

// Packet i: Length Type Flags i (mod 128), payloads of stream 1 (the
// sample's one stream), timed by replicated data or compressed.
std::string layout_packet(uint32_t i)
{
    mqpackets::layout l;
    l.ltf = (uint8_t)(i % 128);
    bool multiple = l.ltf & 1;
    uint32_t send = START + STEP * i;
    mqpackets::payload a, b;
    a.stream = 0x81;
    a.object = (2 * i) & 0xFF;
    a.pres = send + LEAD;
    a.compressed = !multiple && (i / 2) % 2 == 1;
    a.data = std::string(40, (char)('a' + i % 26));
    b.stream = 1;
    b.object = (2 * i + 1) & 0xFF;
    b.pres = send + LEAD + 40;
    b.compressed = true;
    b.data = std::string(25, (char)('A' + i % 26));
    std::vector<mqpackets::payload> p{a};
    if (multiple)
        p.push_back(b);
    return mqpackets::build_packet(l, send, (uint16_t)STEP, p, PACKET, i);
}

// The sample's header over the given packets, as a whole ASF file.
std::string asf_file(const std::vector<std::string> &packets)
{
    using namespace mqwire;
    std::string f = read_file(test_data(SINE.name)).substr(0, SINE.header);
    put_le64(f, FILEPROPS + FP_PACKETS, packets.size());
    put_le64(f, FILEPROPS + FP_FILE_SIZE, SINE.header + packets.size() * PACKET);
    put_le64(f, SINE.header_object + DO_SIZE, DATA_HEADER_SIZE + packets.size() * PACKET);
    put_le64(f, SINE.header_object + DO_PACKETS, packets.size());
    for (const std::string &p : packets)
        f += p;
    return f;
}

struct Served {
    Server server;
    std::string url;
};

// The packets go out as they are made, whatever the client selects: a
// server that filtered them for the selection would take the payloads of
// stream 0 of a hostile packet out and send it whole.
Served serve(const std::string &file, bool tcp, bool live)
{
    std::vector<std::string> a = {"--asf", file, "--time-base", "0", "--all-streams"};
    if (live)
        a.push_back("--live");
    Served s{tcp ? start_mmst_server(a) : start_server(a), ""};
    EXPECT_NE(s.server.port, 0);
    std::string path = live ? "/live/feed.asf" : "/clip.asf";
    s.url = (tcp ? "mmst://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(s.server.port) + path;
    return s;
}

} // namespace

TEST(PacketLayouts, EveryLayoutIsRebasedFittedAndTimedAlike)
{
    std::vector<std::string> packets;
    for (uint32_t i = 0; i < 128; i++)
        packets.push_back(layout_packet(i));
    TempDir src;
    const std::string file = src.path + "/layouts.asf";
    const std::string source = asf_file(packets);
    write_file(file, source);
    ASSERT_EQ(check_recording(source), "");

    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "MMS over TCP" : "MMS over HTTP");
        {
            SCOPED_TRACE("live");
            Served s = serve(file, tcp, true);
            TempDir dir;
            mqtest::Run r = run_marrowquill({s.url}, dir.path);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_FALSE(has(r.out, "unknown format type")) << r.out;
            EXPECT_FALSE(has(r.out, "not whole")) << r.out;
            const std::string stored = dir.path + "/feed.asf";
            EXPECT_EQ(check_recording(read_file(stored)), "");
            EXPECT_EQ(live_time_problem(read_file(stored)), "");
            std::vector<check_detail::packet_times> t = recording_times(read_file(stored));
            ASSERT_EQ(t.size(), packets.size());
            for (uint32_t k = 0; k < t.size(); k++) {
                SCOPED_TRACE("packet " + std::to_string(k));
                EXPECT_EQ(t[k].send, STEP * k);
                ASSERT_EQ(t[k].payloads.size(), (k & 1) ? 2u : 1u);
                // The earliest presentation time is the preroll: every one
                // keeps the lead that puts it there.
                EXPECT_EQ(t[k].payloads[0].pres, (int64_t)(STEP * k + PREROLL));
                if (k & 1) {
                    EXPECT_TRUE(t[k].payloads[1].compressed);
                    EXPECT_EQ(t[k].payloads[1].pres, (int64_t)(STEP * k + PREROLL + 40));
                }
            }
        }
        {
            SCOPED_TRACE("on demand");
            Served s = serve(file, tcp, false);
            TempDir dir;
            mqtest::Run r = run_marrowquill({s.url}, dir.path);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_FALSE(has(r.out, "unknown format type")) << r.out;
            EXPECT_TRUE(read_file(dir.path + "/clip.asf") == source)
                << "the stored file differs from the one served";
        }
    }
}

// A packet whose tail came as zero bytes: its Payload Flags count five
// payloads, of which the first is whole and the rest read as empty
// payloads of stream 0. Not whole: said once, left out; on demand its
// slot is a gap, so the download is not stored (status 1, the file cut
// before it); live the recording goes on without it, the file sound.
// Packets of a layout with nothing to read on by (opaque error correction
// data) are left out the same way, their message said once and counted.
TEST(PacketLayouts, APacketNotWholeIsLeftOutAndSaidOnce)
{
    // Twenty packets of several payloads (Length Type Flags 11), one each.
    std::vector<std::string> packets;
    for (uint32_t i = 0; i < 20; i++) {
        mqpackets::layout l;
        l.ltf = 0x11;
        mqpackets::payload a;
        a.stream = 0x81;
        a.object = (uint8_t)i;
        a.pres = START + STEP * i + LEAD;
        a.data = std::string(40, 'x');
        packets.push_back(mqpackets::build_packet(l, START + STEP * i, (uint16_t)STEP, {a}, PACKET));
    }
    // Packet 10: five payloads, of which only the first (14 to 70) came;
    // the rest of the packet is zero bytes.
    std::vector<std::string> zero = packets;
    {
        mqpackets::layout l;
        l.ltf = 0x11;
        mqpackets::payload a;
        a.stream = 1;
        a.pres = START + STEP * 10 + LEAD;
        a.data = std::string(40, 'z');
        std::string &p = zero[10];
        p = mqpackets::build_packet(l, START + STEP * 10, (uint16_t)STEP, {a, a, a, a, a}, PACKET);
        const size_t first_end = 14 + 1 + 1 + 4 + 1 + 8 + 2 + 40;
        p.replace(first_end, PACKET - first_end, PACKET - first_end, '\0');
    }
    // Packets 5 and 6 with opaque data in their error correction.
    std::vector<std::string> opaque = packets;
    opaque[5][0] = opaque[6][0] = (char)0x92;
    TempDir src;
    const std::string zero_file = src.path + "/zero.asf", opaque_file = src.path + "/opaque.asf";
    write_file(zero_file, asf_file(zero));
    write_file(opaque_file, asf_file(opaque));
    ASSERT_EQ(check_recording(asf_file(zero)), "packet 10: payload of stream 0");

    const struct {
        const char *name;
        std::string file;
        std::string said;           // once, for the first such packet
        std::string counted;        // the count of the others, or ""
        uint32_t first_bad;
        uint32_t live_packets;      // packets of the live file
    } cases[] = {
        {"zero-filled tail", zero_file, " is not whole: it holds no payload of a stream, not saved.\n",
         "", 10, 19},
        {"opaque error correction data", opaque_file, "unknown format type: $92\n",
         "unknown format type: $.. (the same once more)\n", 5, 18},
    };
    for (const auto &c : cases)
        for (bool tcp : {false, true})
            for (bool live : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (tcp ? ", TCP" : ", HTTP") +
                             (live ? ", live" : ", on demand"));
                Served s = serve(c.file, tcp, live);
                TempDir dir;
                mqtest::Run r = run_marrowquill({s.url}, dir.path);
                EXPECT_EQ(count_of(r.out, c.said), 1u) << r.out;
                if (!c.counted.empty()) {
                    EXPECT_TRUE(has(r.out, c.counted)) << r.out;
                }
                const std::string stored = dir.path + (live ? "/feed.asf" : "/clip.asf");
                if (live) {
                    // Left out; the live recording goes on, sound.
                    EXPECT_EQ(r.status, 0) << r.out;
                    EXPECT_EQ(check_recording(read_file(stored)), "");
                    EXPECT_EQ(recording_times(read_file(stored)).size(), c.live_packets);
                } else {
                    // A gap: the download is not stored, the file ends before it.
                    EXPECT_EQ(r.status, 1) << r.out;
                    EXPECT_TRUE(has(r.out, "Packet " + std::to_string(c.first_bad) +
                                               " is missing from the stream; the file ends "
                                               "before it.\n"))
                        << r.out;
                    EXPECT_EQ(read_file(stored).size(), SINE.header + c.first_bad * PACKET);
                }
            }
}
