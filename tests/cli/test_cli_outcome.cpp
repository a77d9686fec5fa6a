// The outcome never lies: what the exit status and the closing message say
// about a recording against what the file holds. Each case is a stream
// that once ended "Transfer complete." with exit status 0 and a file that
// was empty, truncated or broken.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "asf_check.h"
#include "harness.h"
#include "samples.h"
#include "wire.h"

using namespace mqtest;
using mqsamples::FILEPROPS;
using mqsamples::PACKET;
using mqsamples::SINE;
using namespace mqwire;

namespace {

const std::string &sample()
{
    static const std::string s = read_file(test_data(SINE.name));
    return s;
}

std::string header() { return sample().substr(0, SINE.header); }
std::string packet(size_t i) { return sample().substr(SINE.header + i * PACKET, PACKET); }

// The header as a live server sends it: no sizes, counts or durations, the
// broadcast flag alone.
std::string live_header()
{
    std::string h = header();
    for (size_t field : {FP_FILE_SIZE, FP_PACKETS, FP_PLAY, FP_SEND})
        put_le64(h, FILEPROPS + field, 0);
    put_le32(h, FILEPROPS + FP_FLAGS, 1);
    put_le64(h, SINE.header_object + DO_SIZE, 0);
    put_le64(h, SINE.header_object + DO_PACKETS, 0);
    return h;
}

std::string reply(bool live, const std::string &body)
{
    return http_reply("HTTP/1.0 200 OK",
                      {"Content-Type: application/octet-stream",
                       live ? "Pragma: features=\"broadcast\""
                            : "Pragma: features=\"seekable,stridable\""},
                      body);
}

// Data chunks of the sample's packets first, first + 1, ..., carrying the
// sequence numbers given.
std::string packets(size_t first, const std::vector<uint32_t> &numbers)
{
    std::string r;
    for (size_t i = 0; i < numbers.size(); i++)
        r += chunk('D', numbers[i], 0, packet(first + i));
    return r;
}

std::string url(const Server &s) { return "http://127.0.0.1:" + std::to_string(s.port) + "/sine64k.wma"; }

// The packets of a live recording: n slots, sound, with the sample's
// packets in order, their send times rebased to the first.
void expect_live_recording(const std::string &f, size_t n)
{
    ASSERT_EQ(check_recording(f), "");
    ASSERT_EQ(f.size(), SINE.header + n * PACKET);
    uint32_t base = send_time(packet(0));
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(send_time(f.substr(SINE.header + i * PACKET, PACKET)), send_time(packet(i)) - base)
            << "slot " << i;
}

struct OutcomeCase {
    const char *name;
    std::vector<std::string> args;      // before the URL
    std::vector<std::string> replies;   // probe, stream; empty: the sample's server
    std::string existing;               // the file before the run; "" for none
    int status;
    std::vector<std::string> lines;     // in this order in the log
    std::function<void(const std::string &)> check; // the stored file
};

} // namespace

TEST(Outcome, TheExitStatusSaysWhetherASoundFileWasStored)
{
    const std::string od_probe = reply(false, chunk('H', 0, 0x0C00, header()));
    const std::string live_probe = reply(true, chunk('H', 0, 0x0C00, live_header()));
    const std::string all = packets(0, [] {
        std::vector<uint32_t> n;
        for (uint32_t i = 0; i < SINE.packets; i++)
            n.push_back(i);
        return n;
    }());
    auto empty = [](const std::string &f) { EXPECT_EQ(f.size(), 0u); };
    auto whole = [](const std::string &f) { EXPECT_TRUE(f == sample()) << "differs from the sample"; };
    const OutcomeCase cases[] = {
        {"end chunk only", {}, {od_probe, reply(false, end_chunk(0))}, "", 1,
         {"Transfer complete.\n", "No data packet was stored.\n"}, empty},
        {"data before any header", {}, {od_probe, reply(false, packets(0, {0, 1}) + end_chunk(2))},
         "", 1,
         {"Data chunk before the stream header, not saved.\n", "Transfer complete.\n",
          "No data packet was stored.\n"},
         empty},
        {"header only", {}, {od_probe, reply(false, chunk('H', 0, 0x0C00, header()) + end_chunk(0))},
         "", 1, {"The stream ended after 0 of 68 packets.\n"},
         [](const std::string &f) { EXPECT_EQ(f.size(), SINE.header); }},
        {"backwards live numbers", {},
         {live_probe, reply(true, chunk('H', 0, 0x0C00, live_header()) +
                                      packets(0, {10, 11, 12, 5, 6, 7}) + end_chunk(8))},
         "", 0,
         {"Packet number 5 follows 12; packets are stored in the order they arrive.\n",
          "Transfer complete.\n"},
         [](const std::string &f) { expect_live_recording(f, 6); }},
        {"a skipped live number", {},
         {live_probe, reply(true, chunk('H', 0, 0x0C00, live_header()) +
                                      packets(0, {10, 11, 13, 14}) + end_chunk(15))},
         "", 0,
         {"Packet number 13 follows 11; packets are stored in the order they arrive.\n",
          "Transfer complete.\n"},
         [](const std::string &f) { expect_live_recording(f, 4); }},
        {"on-demand number beyond the header's count", {},
         {od_probe, reply(false, chunk('H', 0, 0x0C00, header()) + packets(0, {0, 1, 68}) +
                                     end_chunk(69))},
         "", 1,
         {"Packet 68 is beyond the 68 packets of the stream header, not saved.\n",
          "The stream ended after 2 of 68 packets.\n"},
         [](const std::string &f) { EXPECT_EQ(f.size(), SINE.header + 2 * PACKET); }},
        {"an unflagged last header part", {},
         {reply(false, chunk('H', 0, 0x0400, header().substr(0, 200)) +
                           chunk('H', 0, 0, header().substr(200))),
          reply(false, chunk('H', 0, 0x0400, header().substr(0, 200)) +
                           chunk('H', 0, 0, header().substr(200)) + all + end_chunk(68))},
         "", 0, {"received ASF header!\n", "Transfer complete.\n"}, whole},
        {"a file shorter than its header", {}, {}, header().substr(0, 300), 0,
         {"The file 'sine64k.wma' holds only a part of the stream header; it is written anew.\n",
          "Transfer complete.\n"},
         whole},
        {"a short file of something else", {}, {}, std::string(300, 'x'), 1,
         {"The file 'sine64k.wma' holds another stream; it is left as it is.\n"},
         [](const std::string &f) { EXPECT_EQ(f, std::string(300, 'x')); }},
        {"a negative time limit", {"-m", "-5"}, {}, "", 2,
         {"\nYOU SPECIFIED AN INVALID OPTION!:\n\n"},
         [](const std::string &f) { EXPECT_EQ(f, ""); }},
        {"a negative split length", {"-s", "-1"}, {}, "", 2,
         {"\nYOU SPECIFIED AN INVALID OPTION!:\n\n"},
         [](const std::string &f) { EXPECT_EQ(f, ""); }},
    };
    for (const OutcomeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Server s = c.replies.empty() ? start_server({"--asf", test_data(SINE.name)})
                                     : start_scripted(c.replies);
        ASSERT_NE(s.port, 0);
        TempDir dir;
        if (!c.existing.empty())
            write_file(dir.path + "/sine64k.wma", c.existing);
        std::vector<std::string> args = c.args;
        args.push_back(url(s));
        mqtest::Run r = run_clean(args, dir.path);
        EXPECT_EQ(r.status, c.status) << r.out;
        expect_lines_in_order(r.out, c.lines);
        if (c.status == 2) {
            EXPECT_TRUE(server_requests(s).empty());
        }
        c.check(read_file(dir.path + "/sine64k.wma"));
    }
}

// A file that cannot grow: the first failed write ends the recording with
// the system's reason, the file keeps the header and the packets written
// before it, completed, and the same command, once there is room, resumes
// it into the file an unbroken download gives.
TEST(Outcome, AFailedWriteEndsTheRecordingAndTheNextRunResumesIt)
{
    struct {
        const char *name;
        const char *reason;
        bool tmpfs;              // a 64 KiB file system; else a file size limit
    } cases[] = {
        {"file size limit", "File too large", false},
        {"full file system", "No space left on device", true},
    };
    // A case that cannot run here marks the test skipped once the others ran.
    std::string not_run;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.tmpfs) {
            if (geteuid() != 0) {
                not_run += std::string("\n") + c.name + ": mounting a tmpfs needs root";
                continue;
            }
            ASSERT_EQ(mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
        }
        Server s = start_server({"--asf", test_data(SINE.name)});
        ASSERT_NE(s.port, 0);
        // 100 KiB: as the limit of bash's ulimit -f, in units of 1024 bytes.
        mqtest::Run r = c.tmpfs ? run_marrowquill({url(s)}, dir.path)
                        : run_program({"bash", "-c", "ulimit -f 100 && exec \"$0\" \"$@\"", MQ_BINARY,
                                       url(s)},
                                      dir.path);
        EXPECT_EQ(r.status, 1) << r.out;
        expect_lines_in_order(r.out, {"Write to 'sine64k.wma' failed: " + std::string(c.reason) + "\n"});
        EXPECT_EQ(r.out.find("Transfer complete."), std::string::npos) << r.out;
        std::string partial = read_file(dir.path + "/sine64k.wma");
        EXPECT_EQ(check_recording(partial), "");
        EXPECT_GT(partial.size(), SINE.header);
        EXPECT_LT(partial.size(), sample().size());

        if (c.tmpfs) {
            ASSERT_EQ(mount("tmpfs", dir.path.c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0);
        }
        r = run_clean({url(s)}, dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
        expect_lines_in_order(r.out, {"Appending to existing file!\n", "Transfer complete.\n"});
        EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == sample()) << "resumed file differs";
        if (c.tmpfs)
            umount(dir.path.c_str());
    }
    if (!not_run.empty())
        GTEST_SKIP() << "cases not run:" << not_run;
}

// The raw capture fails while the recording goes on (it is appended to a
// capture that is already large): that is said once, the capture stops,
// and the recording is stored.
TEST(Outcome, AFailedRawCaptureStopsOnlyTheCapture)
{
    Server s = start_server({"--asf", test_data(SINE.name)});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    const std::string earlier(150 * 1024, 'r');
    write_file(dir.path + "/sine64k_raw.wma", earlier);
    // 213 KiB: room for the recording's 218044 bytes, not for the capture.
    mqtest::Run r = run_program({"bash", "-c", "ulimit -f 213 && exec \"$0\" \"$@\"", MQ_BINARY,
                                 "-r", url(s)},
                                dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    expect_lines_in_order(
        r.out, {"Write to 'sine64k_raw.wma' failed: File too large; the raw capture stops here.\n",
                "Transfer complete.\n"});
    EXPECT_EQ(r.out.find("failed", r.out.find("stops here")), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == sample());
    std::string raw = read_file(dir.path + "/sine64k_raw.wma");
    EXPECT_LE(raw.size(), 213u * 1024);
    EXPECT_EQ(raw.substr(0, earlier.size()), earlier);
}

// A validator that let a broken file pass would hide every fault above:
// each damage at a known offset is found.
TEST(Outcome, TheRecordingCheckFindsEachDamage)
{
    ASSERT_EQ(check_recording(sample()), "");
    struct {
        const char *name;
        std::function<void(std::string &)> damage;
    } cases[] = {
        {"cut inside a packet", [](std::string &f) { f.resize(f.size() - 100); }},
        {"a zeroed slot", [](std::string &f) { f.replace(SINE.header + 5 * PACKET, PACKET, PACKET, '\0'); }},
        {"a packet count that disagrees", [](std::string &f) { put_le64(f, FILEPROPS + FP_PACKETS, 67); }},
        {"a File Size that disagrees", [](std::string &f) { put_le64(f, FILEPROPS + FP_FILE_SIZE, 1); }},
        {"a Data Object size that disagrees",
         [](std::string &f) { put_le64(f, SINE.header_object + DO_SIZE, 50); }},
        {"more payloads than the packet holds", [](std::string &f) {
             // Packet 3's Payload Flags (after 82 00 00, the two flag bytes,
             // the padding length, the send time and the duration): 63.
             f[SINE.header + 3 * PACKET + 12] |= 0x3F;
         }},
        {"no header", [](std::string &f) { f[0] = 'X'; }},
    };
    for (auto &c : cases) {
        std::string f = sample();
        c.damage(f);
        EXPECT_NE(check_recording(f), "") << c.name;
    }
    // What a packet that was not whole leaves in a file, each found for
    // what it is: a slot of zeros where a packet should be, and payloads
    // that run past what came, as the packet's own length and padding
    // say, or into the zeros it was padded with.
    struct {
        const char *name;
        std::function<void(std::string &)> damage;
        const char *problem;
    } named[] = {
        {"a zero slot", [](std::string &f) { f.replace(SINE.header + 5 * PACKET, PACKET, PACKET, '\0'); },
         "packet 5: a slot of zero bytes where a packet should be"},
        {"payloads past the padding that packet 3 declares", [](std::string &f) {
             // Packet 3's Padding Length (after 82 00 00 and the two flag
             // bytes): 255 rather than its own, so its payloads, which
             // came whole, run past the Packet Length less the padding.
             f[SINE.header + 3 * PACKET + 5] = '\xFF';
         }, "packet 3: payload data past the packet's length less its padding"},
        {"packet 3 cut at 1000 bytes and padded with zeros", [](std::string &f) {
             f.replace(SINE.header + 3 * PACKET + 1000, PACKET - 1000, PACKET - 1000, '\0');
         }, "packet 3: payload of stream 0"},
    };
    for (auto &c : named) {
        std::string f = sample();
        c.damage(f);
        EXPECT_EQ(check_recording(f), c.problem) << c.name;
    }
}

// Resume past 2 GiB: a sparse file of 3 GiB resumes at its exact size, one
// of 5 GiB at its last whole packet below 4 GiB, which the request's
// 32-bit offset can carry. The packets land where their numbers say.
TEST(Outcome, ResumeBeyondTwoGigabytes)
{
    const uint64_t kGiB = 1ull << 30;
    // The stream has 1400000 packets (4.48 GB): a file of 3 GiB is short of
    // them, and three more packets do not make it whole; a file of 5 GiB
    // holds as many slots as that already.
    struct {
        uint64_t size;
        bool said;                  // the resume point is logged
        bool whole;                 // the file holds the header's count of slots
    } cases[] = {{3 * kGiB, false, false}, {5 * kGiB, true, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        Server s = start_server({"--synthetic", "1400000,3200", "--max-packets", "3"});
        ASSERT_NE(s.port, 0);
        // The probe's header, so that the file holds this very stream.
        std::vector<Chunk> probe = parse_chunks(
            split_reply(fetch(s.port, "GET /x HTTP/1.0\r\n\r\n")).body);
        ASSERT_FALSE(probe.empty());
        const std::string h = probe[0].body;
        const uint64_t hl = h.size();
        uint64_t size = hl + (c.size - hl) / 3200 * 3200;
        TempDir dir;
        std::string path = dir.path + "/sine64k.wma";
        write_file(path, h);
        ASSERT_EQ(truncate(path.c_str(), (off_t)size), 0);
        mqtest::Run r = run_marrowquill({url(s)}, dir.path, 120);
        EXPECT_EQ(r.status, c.whole ? 0 : 1) << r.out;
        EXPECT_EQ(count_of(r.out, " of 1400000 packets.\n"), c.whole ? 0u : 1u) << r.out;
        uint64_t from = size < 0xFFFFFFFFull ? size : hl + (0xFFFFFFFEull - hl) / 3200 * 3200;
        std::string offset = "stream-offset=0:" + std::to_string(from);
        std::vector<std::string> requests = server_requests(s);
        ASSERT_EQ(requests.size(), 3u); // this test's fetch, the probe, the stream
        EXPECT_NE(requests[2].find(offset), std::string::npos) << requests[2];
        EXPECT_EQ(r.out.find("after the last whole packet below 4 GiB") != std::string::npos, c.said)
            << r.out;
        // The three packets from the resume point, at their places, and the
        // File Size of the whole file.
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string head(hl, '\0'), first(3200, '\0');
        ASSERT_EQ(pread(fd, &head[0], hl, 0), (ssize_t)hl);
        ASSERT_EQ(pread(fd, &first[0], 3200, (off_t)from), 3200);
        close(fd);
        EXPECT_EQ(get_le64(head, FILEPROPS + FP_FILE_SIZE), std::max(size, from + 3 * 3200));
        EXPECT_EQ(first[0], '\x82');
        EXPECT_EQ(send_time(first), (uint32_t)((from - hl) / 3200 * 100));
    }
}

// The request's stream offset is 32 bits, and all ones (4294967295) there
// means no offset: a fresh download from packet 0. A header of 895 bytes
// and packets of 3200 put a packet boundary at exactly 2^32 - 1 (895 +
// 1342177 * 3200), so a resume point taken below 2^32 rather than below
// 2^32 - 1 would be that value. A file of that very length and one of
// 5 GiB both resume one packet earlier; the server, asked for a point past
// its 68 packets, sends none, and the file stays as it was.
TEST(Outcome, AResumeNeverAsksForTheOffsetThatMeansNone)
{
    // ASF's Padding Object, 1806D474-CADF-4509-A338-9A0E4F6C5F08: the
    // sample's header grows from 444 to 895 bytes.
    const std::string padding_id("\x74\xD4\x06\x18\xDF\xCA\x09\x45\xA3\x38\x9A\x0E\x4F\x6C\x5F\x08",
                                 16);
    std::string padding = padding_id;
    append_le64(padding, 451);
    padding.resize(451, '\0');
    std::string grown = with_header_object(sample(), padding);
    put_le64(grown, FILEPROPS + FP_FILE_SIZE, grown.size());
    TempDir src;
    write_file(src.path + "/grown.wma", grown);

    const uint64_t all_ones = 0xFFFFFFFFull, kGiB = 1ull << 30;
    const uint64_t hl = SINE.header + padding.size();
    ASSERT_EQ((all_ones - hl) % PACKET, 0u) << "no packet boundary at 2^32 - 1";
    const uint64_t from = all_ones - PACKET;   // the last boundary below it
    struct {
        const char *name;
        uint64_t size;
    } cases[] = {
        {"a file of 2^32 - 1 bytes", all_ones},
        {"a file of 5 GiB", hl + (5 * kGiB - hl) / PACKET * PACKET},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Server s = start_server({"--asf", src.path + "/grown.wma"});
        ASSERT_NE(s.port, 0);
        std::vector<Chunk> probe = parse_chunks(
            split_reply(fetch(s.port, "GET /x HTTP/1.0\r\n\r\n")).body);
        ASSERT_FALSE(probe.empty());
        const std::string h = probe[0].body;
        ASSERT_EQ(h.size(), hl);
        TempDir dir;
        std::string path = dir.path + "/sine64k.wma";
        write_file(path, h);
        ASSERT_EQ(truncate(path.c_str(), (off_t)c.size), 0);
        mqtest::Run r = run_marrowquill({url(s)}, dir.path, 120);
        EXPECT_NE(r.out.find("after the last whole packet below 4 GiB"), std::string::npos) << r.out;
        std::vector<std::string> requests = server_requests(s);
        ASSERT_EQ(requests.size(), 3u); // this test's fetch, the probe, the stream
        EXPECT_NE(requests[2].find("stream-offset=0:" + std::to_string(from) + ","),
                  std::string::npos)
            << requests[2];
        EXPECT_EQ(requests[2].find("4294967295"), std::string::npos) << requests[2];
        // Nothing came, so no packet was written: the length is the same,
        // the first packet slot stays empty, and the header is the one
        // stored, completed for what the file holds.
        EXPECT_EQ(file_size(path), (long long)c.size);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string head(hl, '\0'), slot0(PACKET, '\0');
        ASSERT_EQ(pread(fd, &head[0], hl, 0), (ssize_t)hl);
        ASSERT_EQ(pread(fd, &slot0[0], PACKET, (off_t)hl), (ssize_t)PACKET);
        close(fd);
        EXPECT_TRUE(slot0 == std::string(PACKET, '\0')) << "a packet was stored at the file's start";
        const uint64_t data = hl - DATA_HEADER_SIZE, slots = (c.size - hl) / PACKET;
        std::string want = h;
        put_le64(want, FILEPROPS + FP_FILE_SIZE, c.size);
        put_le64(want, FILEPROPS + FP_PACKETS, slots);
        put_le64(want, data + DO_SIZE, c.size - data);
        put_le32(want, data + DO_PACKETS, (uint32_t)slots);
        EXPECT_TRUE(head == want) << "the stored header differs";
    }
}
