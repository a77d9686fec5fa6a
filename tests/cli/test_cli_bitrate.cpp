// The choice of streams of a multiple-bitrate stream on the wire: what the
// program asks for over HTTP (stream-switch-entry) and over TCP
// (StreamSwitch) from the four-stream test files (audio 1; videos 2, 3, 4
// of 547, 297 and 127 kbit/s in one exclusion group), with and without -B,
// on the play, its resume and its reconnection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "samples.h"
#include "wire.h"

using namespace mqtest;

namespace {

// The selection of a StreamSwitch command (its entry count at 40, then
// {source, stream, thinning} entries of 16 bits each from 44) written as
// the HTTP request writes it: "ffff:1:0 ffff:2:2".
std::string switch_entries(const std::string &raw)
{
    if (raw.size() < 44)
        return "(short StreamSwitch)";
    std::string out;
    uint32_t n = le32(raw, 40);
    for (uint32_t i = 0; i < n && 44 + 6 * (size_t)i + 6 <= raw.size(); i++) {
        char e[32];
        size_t at = 44 + 6 * (size_t)i;
        snprintf(e, sizeof e, "%s%x:%x:%x", i ? " " : "", le16(raw, at), le16(raw, at + 2),
                 le16(raw, at + 4));
        out += e;
    }
    return out;
}

// The selection of every stream request of an HTTP request log: the count
// line and the entry line, as "4|ffff:1:0 ...".
std::vector<std::string> request_selections(const std::vector<std::string> &requests)
{
    std::vector<std::string> out;
    for (const std::string &rq : requests) {
        if (rq.find("xPlayStrm=1") == std::string::npos)
            continue;
        size_t c = rq.find("Pragma: stream-switch-count="), e = rq.find("Pragma: stream-switch-entry=");
        if (c == std::string::npos || e == std::string::npos) {
            out.push_back("(no selection)");
            continue;
        }
        c += 28;
        e += 28;
        out.push_back(rq.substr(c, rq.find("\r\n", c) - c) + "|" +
                      rq.substr(e, rq.find("\r\n", e) - e));
    }
    return out;
}

std::vector<std::string> switch_selections(const std::vector<MmstCommand> &commands)
{
    std::vector<std::string> out;
    for (const MmstCommand &c : commands)
        if (c.framed && c.mid == 0x00030033)
            out.push_back(std::to_string(le32(c.raw, 40)) + "|" + switch_entries(c.raw));
    return out;
}

const std::string BEST = "4|ffff:1:0 ffff:2:0 ffff:3:2 ffff:4:2";
const std::string MIDDLE = "4|ffff:1:0 ffff:2:2 ffff:3:0 ffff:4:2";
const std::string LOWEST = "4|ffff:1:0 ffff:2:2 ffff:3:2 ffff:4:0";
const std::string EVERY = "4|ffff:1:0 ffff:2:0 ffff:3:0 ffff:4:0";

const std::string UNMET = "No choice of streams fits in 100 kbit/s (-B); the lowest bit rate of "
                          "each group is recorded, 191 kbit/s in all.\n";

} // namespace

// The request names every stream of the header, 0 for those played and 2
// for those left out: audio and the best video by default, whatever the
// order of the group or the place of its object; under -B the best that
// fits, the lowest (said once) when none does; -B all every stream. A
// resume and a reconnection ask for the same. Over TCP StreamSwitch
// carries the same selection.
TEST(Bitrate, EveryRequestNamesEveryStreamWithWhatIsPlayed)
{
    using mqsamples::MBR;
    using mqsamples::MBR_EXT;
    using mqsamples::MBR_LOWFIRST;
    const std::vector<std::string> cut = {"--close-after", "150000", "--cut-count", "1"};
    struct Case {
        const char *name;
        const mqsamples::Sample *file;
        std::vector<std::string> args;
        std::vector<std::string> server;
        std::string selection;
        size_t plays;           // stream requests, StreamSwitch commands
        bool unmet;
    } cases[] = {
        {"by default the best video", &MBR, {}, {}, BEST, 1, false},
        {"the group listed lowest first", &MBR_LOWFIRST, {}, {}, BEST, 1, false},
        {"the group in the Header Extension", &MBR_EXT, {}, {}, BEST, 1, false},
        {"-B 400: the middle video", &MBR, {"-B", "400"}, {}, MIDDLE, 1, false},
        {"-B 250: the lowest video", &MBR, {"-B250"}, {}, LOWEST, 1, false},
        {"-B 100: the lowest, said", &MBR, {"-B", "100"}, {}, LOWEST, 1, true},
        {"-B 0: the best, as without it", &MBR, {"-B", "0"}, {}, BEST, 1, false},
        {"-B all: every stream", &MBR, {"-B", "all"}, {}, EVERY, 1, false},
        {"a reconnection asks for the same", &MBR, {"-R", "2"}, cut, BEST, 2, false},
        {"... under -B too", &MBR, {"-R", "2", "-B", "250"}, cut, LOWEST, 2, false},
    };
    for (const Case &c : cases) {
        for (bool tcp : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tcp ? " over TCP" : " over HTTP"));
            std::vector<std::string> server = {"--asf", test_data(c.file->name)};
            server.insert(server.end(), c.server.begin(), c.server.end());
            Server s = tcp ? start_mmst_server(server) : start_server(server);
            ASSERT_NE(s.port, 0);
            TempDir dir;
            std::vector<std::string> args = c.args;
            args.push_back((tcp ? "mmst://127.0.0.1:" : "http://127.0.0.1:") +
                           std::to_string(s.port) + "/mbr.asf");
            mqtest::Run r = run_clean(args, dir.path);
            stop_server(s);
            std::vector<std::string> got = tcp ? switch_selections(server_commands(s))
                                               : request_selections(server_requests(s));
            EXPECT_EQ(got, std::vector<std::string>(c.plays, c.selection)) << r.out;
            EXPECT_EQ(count_of(r.out, UNMET), c.unmet ? 1u : 0u) << r.out;
        }
    }
}
