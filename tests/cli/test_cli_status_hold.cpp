// Status 0 that holds, and nothing written where it does not belong: servers
// that never read what they are sent, send an entry again and again, number
// a resumed stream anew, leave holes in the entries of a playlist, or run a
// live clock ahead of the wall clock; and what a partial file says of its
// length. Each server is the test server's scripted replies or an option of
// its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asf_check.h"
#include "harness.h"
#include "samples.h"

using namespace mqtest;

namespace {

using mqsamples::FILEPROPS;
using mqsamples::PACKET;
using mqsamples::SINE;

std::string sine() { return test_data(SINE.name); }

const std::vector<std::string> &packets()
{
    static const std::vector<std::string> p = asf_packets_of(sine());
    return p;
}

std::string ondemand_reply(const std::string &body)
{
    return http_reply("HTTP/1.0 200 OK",
                      {"Content-Type: application/octet-stream",
                       "Pragma: features=\"seekable,stridable\""},
                      body);
}

std::string live_reply(const std::string &body)
{
    return http_reply("HTTP/1.0 200 OK",
                      {"Content-Type: application/octet-stream", "Pragma: features=\"broadcast\""},
                      body);
}

std::string header_chunk(const std::string &h) { return chunk('H', 0, 0x0C00, h); }

// The sample's packets first to last - 1 as data chunks numbered from
// number, but for the one numbered skip (none when -1).
std::string data_chunks(size_t first, size_t last, uint32_t number, long skip = -1)
{
    std::string body;
    for (size_t i = first; i < last; i++, number++)
        if ((long)number != skip)
            body += chunk('D', number, 0, packets()[i]);
    return body;
}

// "$E" of Length 4, Reason 1: the entry ends and another follows.
const std::string ENTRY_END("$E\x04\x00\x01\x00\x00\x00", 8);

// What a download of the sample's first n packets leaves (a partial one
// with the durations it holds).
std::string stored(size_t n)
{
    return mqwire::ondemand_stored(read_file(sine()).substr(0, SINE.header + n * PACKET),
                                   FILEPROPS, SINE.header_object, PACKET);
}

uint64_t play_duration_ms(const std::string &file)
{
    return le64(file, FILEPROPS + mqwire::FP_PLAY) / 10000;
}

// The file an unbroken download of the sample stores.
std::string unbroken()
{
    Server s = start_server({"--asf", sine()});
    TempDir dir;
    mqtest::Run r = run_clean({url(s, "/clip.asf")}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    return read_file(dir.path + "/clip.asf");
}

} // namespace

// An MMS-over-TCP server that sends Pings and never reads: the Pongs fill
// both windows, and the send that makes no progress for the idle limit
// ends the transfer as a silent server does, instead of waiting for good.
TEST(StatusHold, ASendThatMakesNoProgressEndsAtTheIdleLimit)
{
    Server s = start_mmst_server({"--asf", sine(), "--ping-flood", "5"});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({"-t", "2", "mmst://127.0.0.1:" + std::to_string(s.port) + "/clip.asf"},
                      dir.path, 60);
    // It ends by itself, at the idle limit. Once both windows are full the
    // blocked send is what the limit ends; on a loaded machine the Pongs
    // may not fill them before no packet has been stored for that long,
    // which the same limit ends first.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.out.find("The server takes nothing sent to it for 2 s, connection given up.\n") !=
                    std::string::npos ||
                r.out.find("No packet stored for 2 s, connection given up.\n") != std::string::npos)
        << r.out;
}

// A server that ends the on-demand stream with "another entry follows",
// closes, and asked again sends the same stream from its start: that is
// the entry stored, not a next one, so no second copy is made and the
// stream ends complete. Over HTTP the end chunk says Reason 1, over TCP
// ReportEndOfStream hr 1 comes without a ReportStreamChange. The
// connection after the third (a third copy) is refused: over HTTP a 404,
// over TCP none is accepted.
TEST(StatusHold, TheEntryJustStoredSentAgainIsNotStoredTwice)
{
    const std::string h = asf_header_of(sine());
    const std::string probe = ondemand_reply(header_chunk(h));
    const std::string whole =
        ondemand_reply(header_chunk(h) + data_chunks(0, SINE.packets, 0) + ENTRY_END);
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "MMS over TCP" : "MMS over HTTP");
        Server s = tcp ? start_mmst_server({"--asf", sine(), "--end-next-close",
                                            "--max-connections", "3"})
                       : start_scripted({probe, whole, whole,
                                         http_reply("HTTP/1.0 404 Not Found", {}, "")});
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = run_clean(
            {tcp ? "mmst://127.0.0.1:" + std::to_string(s.port) + "/clip.asf" : url(s, "/clip.asf")},
            dir.path);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"clip.asf"});
        expect_lines_in_order(r.out,
                              {"The next entry of the playlist follows on a new connection.\n",
                               "The server sends the entry just stored again; it is not stored "
                               "twice, and the stream ends here.\n",
                               "Transfer complete.\n"});
        EXPECT_TRUE(read_file(dir.path + "/clip.asf") == stored(SINE.packets));
        if (tcp) {
            // One connection a try: the first, and the one that brings the
            // entry again.
            std::vector<MmstCommand> c = server_commands(s);
            EXPECT_EQ(c.empty() ? 0 : c.back().conn, 2);
        } else {
            EXPECT_EQ(server_requests(s).size(), 3u);
        }
    }
}

// A resume asks for packet 20; a server that sends packets 20 to 67
// numbered 0 to 47 would have them written over the 20 packets stored. A
// slot the file holds is never written again, and one sent with other
// bytes than the file's shows another stream: said, status 1, the file as
// it was. The partial file's header says the 20 packets' length, not the
// stream's; and a sound run after it completes the file into the one an
// unbroken download stores, byte for byte.
TEST(StatusHold, AResumeNeverRewritesWhatTheFileHolds)
{
    const std::string h = asf_header_of(sine());
    const std::string probe = ondemand_reply(header_chunk(h));
    const std::string want = unbroken();
    TempDir dir;
    {
        Server cut = start_scripted({probe, ondemand_reply(header_chunk(h) + data_chunks(0, 20, 0))});
        mqtest::Run r = run_clean({url(cut, "/clip.asf")}, dir.path);
        EXPECT_EQ(r.status, 1) << r.out;
    }
    const std::string partial = read_file(dir.path + "/clip.asf");
    EXPECT_TRUE(partial == stored(20)) << "the partial file differs";
    EXPECT_LT(play_duration_ms(partial), play_duration_ms(want) / 2);
    EXPECT_GT(play_duration_ms(partial), 20u * 326u);
    if (have_ffprobe()) {
        double d = std::stod("0" + ffprobe_value(ffprobe(dir.path + "/clip.asf"), "duration"));
        EXPECT_LT(d, 12.5);
        EXPECT_GT(d, 5.0);
    }
    {
        Server renumbered = start_scripted(
            {probe,
             ondemand_reply(header_chunk(h) + data_chunks(20, SINE.packets, 0) +
                            end_chunk((uint32_t)SINE.packets - 20))});
        mqtest::Run r = run_clean({url(renumbered, "/clip.asf")}, dir.path);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("Packet 0 is not the one the file holds in its place: the server "
                             "sends another stream, which is not stored.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(read_file(dir.path + "/clip.asf") == partial) << "the stored packets changed";
    }
    Server sound = start_server({"--asf", sine()});
    mqtest::Run r = run_clean({url(sound, "/clip.asf")}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(dir.path + "/clip.asf") == want) << "not the unbroken download";
}

// In an on-demand server playlist every entry's file is checked as a
// single download is, not only the last: an earlier entry with a hole or
// short of its count is said, cut back to its whole packets, and the run
// is not status 0. The entry after it is stored whole.
TEST(StatusHold, EveryEntryOfAPlaylistIsCheckedAsADownloadIs)
{
    const std::string h = asf_header_of(sine());
    const std::string probe = ondemand_reply(header_chunk(h));
    const std::string second = header_chunk(h) + data_chunks(0, SINE.packets, 0) +
                               end_chunk((uint32_t)SINE.packets);
    const struct {
        const char *what;
        std::string first;
        std::string message;
        size_t kept;
    } rows[] = {
        {"a hole at slot 10", data_chunks(0, SINE.packets, 0, 10),
         "Packet 10 is missing from the stream; the file ends before it.\n", 10},
        {"20 of 68 packets", data_chunks(0, 20, 0), "The stream ended after 20 of 68 packets.\n",
         20},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Server s = start_scripted(
            {probe, ondemand_reply(header_chunk(h) + row.first + ENTRY_END + second)});
        TempDir dir;
        mqtest::Run r = run_clean({url(s, "/clip.asf")}, dir.path);
        EXPECT_EQ(r.status, 1) << r.out;
        expect_lines_in_order(r.out, {row.message, "Opening file 'clip-1.asf' for output\n",
                                      "Transfer complete.\n"});
        EXPECT_TRUE(read_file(dir.path + "/clip.asf") == stored(row.kept)) << "first entry";
        EXPECT_TRUE(read_file(dir.path + "/clip-1.asf") == stored(SINE.packets))
            << "second entry";
    }
}

// A live server whose Send Times step 59 s a packet, all sent at once:
// each step is within the stream's pace, but the time recorded may run
// ahead of the wall clock by one allowance in all; further on the packets
// follow one another as their sound does. So an hour's limit is not met
// by 63 packets, and the file's length is what it holds.
TEST(StatusHold, LiveTimeRunsAheadOfTheWallClockByOneAllowanceInAll)
{
    std::string h = asf_header_of(sine());
    for (size_t f : {mqwire::FP_FILE_SIZE, mqwire::FP_PACKETS, mqwire::FP_PLAY, mqwire::FP_SEND})
        set_le64(h, FILEPROPS + f, 0);
    set_le32(h, FILEPROPS + mqwire::FP_FLAGS, 1);
    std::string body = header_chunk(h);
    for (uint32_t i = 0; i < 63; i++) {
        std::string p = packets()[i];
        ASSERT_TRUE(mqwire::shift_times(p, 100000 + 59000 * i - mqwire::send_time(p)));
        body += chunk('D', 5000 + i, 0, p);
    }
    Server s = start_scripted({live_reply(header_chunk(h)), live_reply(body + end_chunk(5063))});
    TempDir dir;
    mqtest::Run r = run_clean({"-m", "60", url(s, "/feed.asf")}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("maxtime reached."), std::string::npos) << r.out;
    expect_lines_in_order(r.out, {"The stream's clock jumps from ",
                                  "Transfer complete.\n"});
    const std::string f = read_file(dir.path + "/feed.asf");
    // 59 s within the allowance, then 61 packets of a third of a second.
    EXPECT_LT(play_duration_ms(f), 120000u);
    EXPECT_EQ(mqwire::live_time_problem(f), "");
}

// -Q bounds the bytes that the files of one reference take, over all its
// files and tries. The packet that would pass the bound is not written:
// said once, and the recording ends there. Live the recording is stored,
// as at the time limit (status 0), in every file it made (the parts of a
// split, the tries of a reconnection counted together); on demand the
// download is not complete (status 1) and the next run resumes it,
// counting only what it writes itself, until one completes the file
// into the one an unbroken download stores.
TEST(StatusHold, TheBytesOfAReferenceAreBounded)
{
    const std::string said = "The recording has written 100 KiB, the most that one reference "
                             "may write (-Q); it ends here.\n";
    const int64_t bound = 100 * 1024;
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "MMS over TCP" : "MMS over HTTP");
        auto start = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"--asf", sine()});
            return tcp ? start_mmst_server(args) : start_server(args);
        };
        auto ref = [&](const Server &s, const std::string &path) {
            return (tcp ? "mmst://127.0.0.1:" + std::to_string(s.port) : url(s, "")) + path;
        };
        struct {
            const char *what;
            std::vector<std::string> server, args;
        } live_rows[] = {
            {"live", {"--live-loop"}, {}},
            // Parts of 3 s, and a connection cut every 40000 bytes.
            {"live, split and reconnected", {"--live-loop", "--close-after", "40000"},
             {"-s", "0:03", "-R", "3"}},
        };
        for (const auto &row : live_rows) {
            SCOPED_TRACE(row.what);
            Server s = start(row.server);
            ASSERT_NE(s.port, 0);
            TempDir dir;
            std::vector<std::string> args = row.args;
            args.insert(args.end(), {"-Q", "100k", ref(s, "/feed.asf")});
            mqtest::Run r = run_clean(args, dir.path);
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(count_of(r.out, said), 1u) << r.out;
            int64_t total = 0;
            for (const std::string &f : files_in(dir.path))
                total += file_size(dir.path + "/" + f);
            EXPECT_LE(total, bound);
            EXPECT_GT(total, bound - 2 * (int64_t)(SINE.header + PACKET));
            if (row.args.empty()) {
                EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"feed.asf"});
            } else {
                EXPECT_GT(files_in(dir.path).size(), 1u);
            }
        }
        Server s = start({});
        ASSERT_NE(s.port, 0);
        TempDir dir;
        const std::string clip = dir.path + "/clip.asf";
        mqtest::Run r = run_clean({"-Q", "100k", ref(s, "/clip.asf")}, dir.path);
        EXPECT_EQ(r.status, 1) << r.out;
        expect_lines_in_order(r.out, {said, "The download is not complete; run the command "
                                            "again to resume it.\n"});
        const size_t kept = (size_t)((bound - SINE.header) / PACKET);
        EXPECT_TRUE(read_file(clip) == stored(kept)) << "not the first packets, whole";
        r = run_clean({"-Q", "100k", ref(s, "/clip.asf")}, dir.path);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(count_of(r.out, said), 1u) << r.out;
        EXPECT_TRUE(read_file(clip) == stored(kept + (size_t)(bound / PACKET)))
            << "the resume did not write its own 100 KiB";
        r = run_clean({"-Q", "100k", ref(s, "/clip.asf")}, dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find(said), std::string::npos) << r.out;
        EXPECT_TRUE(read_file(clip) == stored(SINE.packets)) << "not the unbroken download";
    }
}
