// What a packet that is not whole, and a message that a server can bring
// about for every packet, do to the exit status, the closing message, the
// log and the stored file. Each row once ended with a zero-padded packet
// stored as whole and exit status 0, or with hundreds of lines of one
// message, one a packet, on a terminal as in a log.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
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
    using namespace mqwire;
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

// The probe's reply: the header and the end.
std::string probe(bool live)
{
    return reply(live, chunk('H', 0, 0x0C00, live ? live_header() : header()) + end_chunk(0));
}

// A live stream of n packets numbered 0, 2, 4, ...: the sample's packets
// over and over, their times going on from round to round.
std::string jumping_stream(size_t n)
{
    std::string body = chunk('H', 0, 0x0C00, live_header());
    for (size_t i = 0; i < n; i++) {
        std::string p = packet(i % SINE.packets);
        mqwire::shift_times(p, (uint32_t)(i / SINE.packets) * 30000);
        body += chunk('D', (uint32_t)(2 * i), 0, p);
    }
    return reply(true, body + end_chunk((uint32_t)(2 * n)));
}

// The sample on demand, with `extra` after (or, for `before`, ahead of)
// every data chunk.
std::string flooded_stream(const std::string &extra, bool before)
{
    std::string body = chunk('H', 0, 0x0C00, header());
    for (uint32_t i = 0; i < SINE.packets; i++) {
        std::string d = chunk('D', i, 0, packet(i));
        body += before ? extra + d : d + extra;
    }
    return reply(false, body + end_chunk(SINE.packets));
}

// The sample's header with no packet count.
std::string uncounted_header()
{
    std::string h = header();
    mqwire::put_le64(h, FILEPROPS + mqwire::FP_PACKETS, 0);
    mqwire::put_le64(h, SINE.header_object + mqwire::DO_PACKETS, 0);
    return h;
}

// The sample on demand behind that header, its last packet cut to its
// first 1000 bytes.
std::string uncounted_cut_stream()
{
    std::string body = chunk('H', 0, 0x0C00, uncounted_header());
    for (uint32_t i = 0; i < SINE.packets; i++)
        body += chunk('D', i, 0, i + 1 < SINE.packets ? packet(i) : packet(i).substr(0, 1000));
    return reply(false, body + end_chunk(SINE.packets));
}

struct Scene {
    TempDir work, scripts;
    std::deque<Server> servers;
    Server &serve(const std::vector<std::string> &args, bool mmst)
    {
        servers.push_back(mmst ? start_mmst_server(args) : start_server(args));
        EXPECT_NE(servers.back().port, 0);
        return servers.back();
    }
    // Connection k gets the k-th reply, the last one repeating.
    Server &scripted(const std::vector<std::string> &replies)
    {
        std::vector<std::string> a;
        for (const std::string &r : replies) {
            std::string f = scripts.path + "/reply" + std::to_string(a.size());
            write_file(f, r);
            a.push_back("--reply");
            a.push_back(f);
        }
        return serve(a, false);
    }
};

std::string http_url(const Server &s, const std::string &path)
{
    return "http://127.0.0.1:" + std::to_string(s.port) + path;
}

std::string mmst_url(const Server &s, const std::string &path)
{
    return "mmst://127.0.0.1:" + std::to_string(s.port) + path;
}

// The sample served with packets 10, 11 and 12 cut to their first 1000 of
// 3200 bytes, whose payloads claim 3117; the rest without their padding.
std::vector<std::string> cut_sample(bool live)
{
    std::vector<std::string> a = {"--asf", test_data(SINE.name), "--strip-padding",
                                  "--cut-packets", "10,3,1000"};
    if (live)
        a.push_back("--live");
    return a;
}

const char *const kNotWhole =
    "Packet 10 is not whole: its payloads run past the 1000 bytes received, not saved.\n";
const char *const kNotWholeMore =
    "Packet ... is not whole: its payloads run past the ... bytes received, not saved. (the same "
    "2 more times)\n";
const char *const kLiveNotWhole =
    "Packet 5010 is not whole: its payloads run past the 1000 bytes received, not saved.\n";

struct Row {
    const char *finding;
    std::function<std::vector<std::string>(Scene &)> set_up; // the program's arguments
    bool terminal;                    // standard output on a pseudo-terminal
    int status;
    std::vector<std::string> lines;   // in this order; the closing message last
    std::map<std::string, size_t> counts; // how often each text stands in the output
    std::string file;                 // the one file stored
    size_t slots;                     // its packet slots
    bool whole_sample = false;        // it is sine64k.wma byte for byte
};

} // namespace

TEST(StatusPayload, CutPacketsAndRepeatedMessagesEndAsTheReadmeSays)
{
    const std::string jump =
        "Packet number 2 follows 0; packets are stored in the order they arrive.\n";
    const std::string jump_more = "Packet number ... follows ...; packets are stored in the order "
                                  "they arrive. (the same 298 more times)\n";
    const std::string too_long =
        "Data chunk longer than the packet size (3264 > 3200 bytes), not saved.\n";
    const std::string too_long_more =
        "Data chunk longer than the packet size (... > ... bytes), not saved. (the same 67 more "
        "times)\n";
    const std::string missing = "Packet 10 is missing from the stream; the file ends before it.\n";
    const Row rows[] = {
        {"a cut body on demand, MMS over HTTP",
         [](Scene &sc) { return std::vector<std::string>{http_url(sc.serve(cut_sample(false), false), "/sine64k.wma")}; },
         false, 1, {kNotWhole, kNotWholeMore, missing},
         {{"is not whole", 2}, {"Transfer complete.", 0}}, "sine64k.wma", 10},
        {"a cut body live, MMS over HTTP",
         [](Scene &sc) { return std::vector<std::string>{http_url(sc.serve(cut_sample(true), false), "/feed.asf")}; },
         false, 0, {kLiveNotWhole, kNotWholeMore, "Transfer complete.\n"},
         {{"is not whole", 2}, {"Packet number", 0}}, "feed.asf", SINE.packets - 3},
        {"a cut body on demand, MMS over TCP",
         [](Scene &sc) { return std::vector<std::string>{mmst_url(sc.serve(cut_sample(false), true), "/sine64k.wma")}; },
         false, 1, {kNotWhole, kNotWholeMore, missing},
         {{"is not whole", 2}, {"Transfer complete.", 0}}, "sine64k.wma", 10},
        {"a cut body live, MMS over TCP",
         [](Scene &sc) { return std::vector<std::string>{mmst_url(sc.serve(cut_sample(true), true), "/feed.asf")}; },
         false, 0, {kLiveNotWhole, kNotWholeMore, "Transfer complete.\n"},
         {{"is not whole", 2}, {"Packet number", 0}}, "feed.asf", SINE.packets - 3},
        {"an empty media packet on demand, MMS over TCP",
         [](Scene &sc) {
             return std::vector<std::string>{mmst_url(
                 sc.serve({"--asf", test_data(SINE.name), "--cut-packets", "10,1,0"}, true),
                 "/sine64k.wma")};
         },
         false, 1,
         {"Packet 10 is not whole: its payloads run past the 0 bytes received, not saved.\n",
          missing},
         {{"is not whole", 1}, {"Transfer complete.", 0}}, "sine64k.wma", 10},
        {"the last packet cut, behind a header that counts no packets",
         [](Scene &sc) {
             std::string p = reply(false, chunk('H', 0, 0x0C00, uncounted_header()) + end_chunk(0));
             return std::vector<std::string>{
                 http_url(sc.scripted({p, uncounted_cut_stream()}), "/sine64k.wma")};
         },
         false, 1,
         {"Packet 67 is not whole: its payloads run past the 1000 bytes received, not saved.\n",
          "Packet 67 is missing from the stream; the file ends before it.\n"},
         {{"is not whole", 1}, {"Transfer complete.", 0}}, "sine64k.wma", SINE.packets - 1},
        {"packet numbers that jump on every packet, in a log",
         [](Scene &sc) {
             return std::vector<std::string>{http_url(sc.scripted({probe(true), jumping_stream(300)}), "/feed.asf")};
         },
         false, 0, {jump, jump_more, "Transfer complete.\n"}, {{"Packet number", 2}}, "feed.asf",
         300},
        {"packet numbers that jump on every packet, on a terminal",
         [](Scene &sc) {
             return std::vector<std::string>{http_url(sc.scripted({probe(true), jumping_stream(300)}), "/feed.asf")};
         },
         true, 0, {jump, jump_more, "Transfer complete.\n"}, {{"Packet number", 2}}, "feed.asf",
         300},
        {"a chunk of an unknown type after every packet",
         [](Scene &sc) {
             std::string x = mqwire::chunk('X', 0, 0, std::string("UNKNOWN!", 8));
             return std::vector<std::string>{http_url(sc.scripted({probe(false), flooded_stream(x, false)}), "/sine64k.wma")};
         },
         false, 0,
         {"Unknown header type: $5824\n", "Unknown header type: ... (the same 67 more times)\n",
          "Transfer complete.\n"},
         {{"Unknown header type", 2}}, "sine64k.wma", SINE.packets, true},
        {"a data chunk longer than the packet size before every packet",
         [](Scene &sc) {
             std::string big = mqwire::chunk('D', 0, 0, std::string(PACKET + 64, '\xEE'));
             return std::vector<std::string>{http_url(sc.scripted({probe(false), flooded_stream(big, true)}), "/sine64k.wma")};
         },
         false, 0, {too_long, too_long_more, "Transfer complete.\n"},
         {{"Data chunk longer", 2}}, "sine64k.wma", SINE.packets, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.finding);
        Scene sc;
        std::vector<std::string> args = row.set_up(sc);
        mqtest::Run r = row.terminal ? run_on_terminal(args, sc.work.path) : run_clean(args, sc.work.path);
        EXPECT_EQ(r.status, row.status) << r.out.substr(0, 4000);
        expect_lines_in_order(r.out, row.lines);
        // The closing message is the last message: on a terminal only the
        // status line and its line end follow it.
        size_t close = r.out.rfind(row.lines.back());
        std::string after = close == std::string::npos
                                ? r.out
                                : r.out.substr(close + row.lines.back().size());
        // But for the word on how to go on after a broken download.
        const std::string go_on = "The download is not complete; run the command again to "
                                  "resume it, or give -R to reconnect by itself.\n";
        if (after.compare(0, go_on.size(), go_on) == 0)
            after = after.substr(go_on.size());
        if (row.terminal) {
            EXPECT_EQ(after.find('\n'), after.size() - 1) << after;
        } else {
            EXPECT_EQ(after, "");
        }
        for (const auto &c : row.counts)
            EXPECT_EQ(count_of(r.out, c.first), c.second) << c.first << "\n" << r.out.substr(0, 4000);
        EXPECT_EQ(files_in(sc.work.path), std::vector<std::string>{row.file});
        std::string f = read_file(sc.work.path + "/" + row.file);
        EXPECT_EQ(mqwire::check_recording(f), "");
        EXPECT_EQ(f.size(), SINE.header + row.slots * PACKET);
        if (row.whole_sample) {
            EXPECT_TRUE(f == sample()) << "the stored file differs from sine64k.wma";
        }
    }
}
