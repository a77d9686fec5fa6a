// On demand a packet goes to the slot its number gives, but a stored file
// holds no hole: a number skipped, or one far ahead, is a stream that broke
// off, and the file ends at its last whole packet before the gap, where the
// next run (or a -R try) resumes it into the unbroken file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asf_check.h"
#include "harness.h"
#include "samples.h"
#include "wire.h"

using namespace mqtest;
using mqsamples::PACKET;
using mqsamples::SINE;

namespace {

const std::string &sample()
{
    static const std::string s = read_file(test_data(SINE.name));
    return s;
}

std::string on_demand(const std::string &chunks)
{
    return http_reply("HTTP/1.0 200 OK",
                      {"Content-Type: application/octet-stream",
                       "Pragma: features=\"seekable,stridable\""},
                      chunks);
}

// A stream header, then data chunks of these numbers, each carrying the
// sample's packet of its number (modulo the packet count), then the end
// chunk.
std::string stream_of(const std::vector<uint32_t> &numbers, const std::string &header)
{
    std::string body = mqwire::chunk('H', 0, 0x0C00, header);
    for (uint32_t n : numbers)
        body += mqwire::chunk('D', n, 0,
                              sample().substr(SINE.header + n % SINE.packets * PACKET, PACKET));
    return on_demand(body + mqwire::end_chunk(SINE.packets));
}

std::vector<uint32_t> range(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; i++)
        v.push_back(i);
    return v;
}

} // namespace

TEST(Order, AGapInADownloadIsABrokenStreamThatTheNextRunResumes)
{
    // The second connection of every try is the stream; the probe gets the
    // header alone.
    const std::string probe = on_demand(mqwire::chunk('H', 0, 0x0C00, sample().substr(0, SINE.header)));
    std::vector<uint32_t> skipped = range(0, 10), far = range(0, 10), swapped = range(0, 68);
    skipped.push_back(11);          // 10 never comes
    far.push_back(4000000);         // a slot 12 GB into the file
    // At the edges of the window of slots that may be placed ahead of the
    // first one missing (10): 63 ahead is placed and leaves a hole, 64
    // ahead is past it.
    std::vector<uint32_t> edge_in = range(0, 10), edge_out = range(0, 10);
    edge_in.push_back(10 + 63);
    edge_out.push_back(10 + 64);
    std::swap(swapped[20], swapped[21]);
    // A header that declares no packet count gives no number a bound.
    std::string uncounted = sample().substr(0, SINE.header);
    mqwire::put_le64(uncounted, mqsamples::FILEPROPS + mqwire::FP_PACKETS, 0);
    struct {
        const char *what;
        std::vector<uint32_t> numbers;
        std::string header;
        int status;
        const char *message;
        size_t kept;                // whole packets the file keeps
    } cases[] = {
        {"a number skipped", skipped, sample().substr(0, SINE.header), 1,
         "Packet 10 is missing from the stream; the file ends before it.\n", 10},
        {"a number far ahead", far, uncounted, 1,
         "Packet 4000000 is far beyond packet 10, the next one of the stream; the stream is "
         "broken.\n",
         10},
        {"a number 63 slots ahead", edge_in, uncounted, 1,
         "Packet 10 is missing from the stream; the file ends before it.\n", 10},
        {"a number 64 slots ahead", edge_out, uncounted, 1,
         "Packet 74 is far beyond packet 10, the next one of the stream; the stream is broken.\n",
         10},
        {"two numbers swapped", swapped, sample().substr(0, SINE.header), 0,
         "Transfer complete.\n", 68},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Server s = start_scripted({probe, stream_of(c.numbers, c.header)});
        ASSERT_NE(s.port, 0);
        TempDir dir;
        const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/sine64k.wma";
        mqtest::Run r = run_clean({url}, dir.path, 60);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(count_of(r.out, c.message), 1u) << r.out;
        EXPECT_EQ(count_of(r.out, "Connection reset\n"), 0u) << r.out;
        const std::string f = read_file(dir.path + "/sine64k.wma");
        ASSERT_EQ(f.size(), SINE.header + c.kept * PACKET) << "the file ends at the gap";
        EXPECT_EQ(mqwire::check_recording(f), "");
        EXPECT_TRUE(f.substr(SINE.header) == sample().substr(SINE.header, c.kept * PACKET));
        if (c.status == 0)
            continue;
        // The next run, against a server that sends the rest, resumes it.
        Server whole = start_server({"--asf", test_data(SINE.name)});
        const std::string again = "http://127.0.0.1:" + std::to_string(whole.port) + "/sine64k.wma";
        mqtest::Run next = run_clean({again}, dir.path, 60);
        EXPECT_EQ(next.status, 0) << next.out;
        EXPECT_EQ(count_of(next.out, "Appending to existing file!\n"), 1u);
        EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") ==
                    sample().substr(0, SINE.data_end()))
            << "the resumed file is the unbroken one";
    }
}

// The header counts the stream's packets: an end chunk before the last of
// them ends a stream that broke off, said with how many came, and the file
// is one that the next run resumes; so is a resumed download that the
// server answers with the end chunk at once.
TEST(Order, AStreamEndedBeforeItsCountIsNotStored)
{
    const std::string header = sample().substr(0, SINE.header);
    const std::string probe = on_demand(mqwire::chunk('H', 0, 0x0C00, header));
    auto first = [](size_t n) {
        return mqwire::ondemand_stored(sample().substr(0, SINE.header + n * PACKET),
                                       mqsamples::FILEPROPS, SINE.header_object, PACKET);
    };
    struct {
        const char *what;
        std::string before;         // the file before the run
        std::vector<uint32_t> numbers;
        size_t kept;                // whole packets stored then
    } cases[] = {
        {"20 of 68 packets, then the end", "", range(0, 20), 20},
        {"67 of 68 packets, then the end", "", range(0, 67), 67},
        {"a resumed file answered by the end at once", first(20), {}, 20},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Server s = start_scripted({probe, stream_of(c.numbers, header)});
        ASSERT_NE(s.port, 0);
        TempDir dir;
        if (!c.before.empty())
            write_file(dir.path + "/sine64k.wma", c.before);
        const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/sine64k.wma";
        mqtest::Run r = run_clean({url}, dir.path, 60);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(count_of(r.out, "The stream ended after " + std::to_string(c.kept) +
                                      " of 68 packets.\n"),
                  1u)
            << r.out;
        EXPECT_EQ(count_of(r.out, "Transfer complete.\n"), 0u) << r.out;
        EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == first(c.kept)) << "the whole packets";
        Server whole = start_server({"--asf", test_data(SINE.name)});
        const std::string again = "http://127.0.0.1:" + std::to_string(whole.port) + "/sine64k.wma";
        mqtest::Run next = run_clean({again}, dir.path, 60);
        EXPECT_EQ(next.status, 0) << next.out;
        EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == sample().substr(0, SINE.data_end()))
            << "the resumed file is the unbroken one";
    }
}
