// The ASF recorder driven by its events alone: headers and packets built in
// memory, stored into temporary files, and the files read back byte for
// byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "record/record.h"
#include "support/recording_gui.h"
#include "asf_check.h"
#include "samples.h"
#include "wire.h"

namespace {

using mqtest::Kind;
using mqtest::kinds_of;
typedef std::vector<Kind> Kinds;

// The stream header below: a 30-byte Header Object head, the File
// Properties Object (104 bytes) at 30, the Data Object's 50-byte head at
// 134; packet 0 starts at 184.
const size_t kProps = 30, kData = 134, kHeader = 184;
const uint32_t kSize = 100;                 // bytes per data packet
const uint32_t kPreroll = 200;              // ms
const uint64_t kTenSeconds = 100000000;     // 100-ns units
const uint8_t kPadding = kSize - 43;        // a packet's 27-byte head, 16 payload bytes

// A stream header; play duration 0 makes it live (and broadcast).
std::string header(char fileid, uint64_t play100ns, uint32_t preroll = kPreroll,
                   uint32_t packetsize = kSize, uint64_t packets = 0)
{
    mqwire::FileProperties p;
    p.file_id = std::string(16, fileid);
    p.packets = packets;
    p.play = p.send = play100ns;
    p.preroll = preroll;
    p.flags = play100ns ? 2 : 1;
    p.min_packet = p.max_packet = packetsize;
    p.max_bitrate = 64000;
    return mqwire::header_object(mqwire::file_properties_object(p), 1) +
           mqwire::data_object_head(std::string(16, fileid), 50, 0);
}

// A packet as a file holds it: send time t, Duration 40, presentation time
// t + the preroll (as a server sends it), 16 payload bytes of fill, zero
// padding up to the packet size.
std::string stored(uint32_t t, char fill)
{
    return mqwire::single_payload_packet(t, 40, 0, t + kPreroll, std::string(16, fill), kPadding);
}

// The same packet as a server sends it: the padding declared, not sent.
std::string sent(uint32_t t, char fill) { return stored(t, fill).substr(0, kSize - kPadding); }

// A file of this test's layout as the recorder completes it.
std::string completed(const std::string &f)
{
    return mqwire::completed_ondemand(f, kProps, kData, kSize);
}

// A partial on-demand file (short of the header's packet count) gets the
// durations of what it holds, as a live one does, and keeps its Flags.
std::string partial_completed(const std::string &f)
{
    std::string c = completed(f);
    mqwire::live_durations d = mqwire::expected_live_durations(c);
    mqwire::put_le64(c, kProps + mqwire::FP_PLAY, d.play * 10000);
    mqwire::put_le64(c, kProps + mqwire::FP_SEND, d.send * 10000);
    return c;
}

// A live one also gets its durations (ms here) and Flags 2, seekable.
std::string live_completed(const std::string &f, uint64_t play_ms, uint64_t send_ms)
{
    std::string c = completed(f);
    mqwire::put_le64(c, kProps + mqwire::FP_PLAY, play_ms * 10000);
    mqwire::put_le64(c, kProps + mqwire::FP_SEND, send_ms * 10000);
    mqwire::put_le32(c, kProps + mqwire::FP_FLAGS, 2);
    return c;
}

// With the durations its packets give: the end of the last presentation
// time (asf_check.h).
std::string live_completed(const std::string &f)
{
    mqwire::live_durations d = mqwire::expected_live_durations(f);
    return live_completed(f, d.play, d.send);
}

FILE *file_with(const std::string &bytes)
{
    FILE *f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fflush(f);
    return f;
}

// What the file holds, read past any stdio buffer.
std::string contents(FILE *f)
{
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0)
        return "<no file>";
    std::string s((size_t)st.st_size, '\0');
    if (pread(fileno(f), &s[0], s.size(), 0) != (ssize_t)s.size())
        return "<unreadable>";
    return s;
}

// Recorder files compared byte for byte; a failure says where they part.
testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    return testing::AssertionFailure() << got.size() << " bytes, " << want.size()
                                       << " expected; they differ from offset " << at;
}

// One recording. files[0] is the output file; next_entry hands out the
// others in turn. The test keeps every file open to read it afterwards.
struct Recorder {
    std::unique_ptr<recording> r{new recording};
    stream_info info{};
    record_params p{};
    std::vector<FILE *> files;
    size_t given = 1;
    bool room = true;   // read packets into record_packet_room when it offers it

    explicit Recorder(FILE *out, int64_t bytesdone = 0, size_t more_files = 0)
    {
        files.push_back(out);
        for (size_t i = 0; i < more_files; i++)
            files.push_back(tmpfile());
        p.outfile = out;
        p.outname = "clip.asf";
        p.bytesdone = bytesdone;
        p.info = &info;
        p.next_entry = next;
        p.next_ctx = this;
        mqtest::gui_reset();
        mqtest::gui_script().echo = false;
    }
    ~Recorder()
    {
        for (FILE *f : files)
            if (f)
                fclose(f);
        mqtest::gui_reset();    // the console's answers again, echo included
    }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    static FILE *next(void *ctx, int64_t, const char **name)
    {
        Recorder *self = static_cast<Recorder *>(ctx);
        if (self->given >= self->files.size())
            return nullptr;
        *name = "next.asf";
        return self->files[self->given++];
    }

    void begin()
    {
        // The recorder must not count on memory it did not clear itself.
        memset(static_cast<void *>(r.get()), 0xA5, sizeof *r);
        record_begin(r.get(), &p);
    }
    end_reason head(const std::string &h)
    {
        return record_header(r.get(), 0, reinterpret_cast<const uint8_t *>(h.data()),
                             (int32_t)h.size());
    }
    // The first received bytes of body arrive of expected (its size when -1).
    end_reason packet(uint32_t seq, const std::string &body, int32_t expected = -1)
    {
        int32_t exp = expected < 0 ? (int32_t)body.size() : expected;
        std::vector<uint8_t> own(body.begin(), body.end());
        uint8_t *at = room ? record_packet_room(r.get(), exp) : nullptr;
        if (at)
            memcpy(at, body.data(), body.size());
        else
            at = own.data();
        return record_packet(r.get(), seq, at, (int32_t)body.size(), exp);
    }
    record_result end(end_reason why)
    {
        record_result res;
        record_close(r.get(), record_end(r.get(), why), &res);
        return res;
    }
    std::string file(size_t i) const { return contents(files[i]); }
};

} // namespace

TEST(RecordOnDemand, PacketsGoToTheirSlotsPaddedAndTheHeaderIsCompleted)
{
    for (bool room : {true, false}) {
        SCOPED_TRACE(room ? "read into the buffer" : "read elsewhere");
        Recorder rec(tmpfile());
        rec.room = room;
        rec.begin();
        const std::string h = header('A', kTenSeconds, kPreroll, kSize, 3);
        ASSERT_EQ(rec.head(h), END_NONE);
        EXPECT_EQ(rec.info.duration, 10000u - kPreroll);
        EXPECT_NE(record_packet_room(rec.r.get(), (int32_t)kSize), nullptr);
        // Out of order: each at header + sequence * packet size.
        EXPECT_EQ(rec.packet(0, sent(1000, 'a')), END_NONE);
        EXPECT_EQ(rec.packet(2, sent(3000, 'c')), END_NONE);
        EXPECT_EQ(rec.packet(1, sent(2000, 'b')), END_NONE);
        // The header announces 3 packets: a fourth has no place.
        EXPECT_EQ(rec.packet(3, sent(4000, 'd')), END_NONE);
        record_result res = rec.end(END_COMPLETE);

        const std::string f = rec.file(0);
        EXPECT_TRUE(same_bytes(
            f, completed(h + stored(1000, 'a') + stored(2000, 'b') + stored(3000, 'c'))));
        EXPECT_EQ(mqwire::check_recording(f), "");
        EXPECT_EQ(res.reason, END_COMPLETE);
        EXPECT_EQ(res.stored, 1);
        EXPECT_EQ(res.inspected, 1);
        EXPECT_EQ(res.slots, 3u);
        EXPECT_EQ(res.packets, 3u);
        EXPECT_EQ(res.last_time, 3000u);
        EXPECT_EQ(res.last_duration, 40u);
        EXPECT_EQ(kinds_of("Packet 3 is beyond the 3 packets of the stream header, not saved.\n"),
                  Kinds{Kind::logtext});
        EXPECT_EQ(kinds_of("Transfer complete.\n"), Kinds{Kind::setstatus});
    }
}

TEST(RecordResume, FileOfTheSameStreamGetsTheRestWithoutANewHeader)
{
    const std::string h = header('A', kTenSeconds, kPreroll, kSize, 4);
    // As an earlier run left it: completed, so its counts differ from h's.
    const std::string before = completed(h + stored(1000, 'a') + stored(2000, 'b'));
    Recorder rec(file_with(before), (int64_t)before.size());
    rec.begin();
    ASSERT_EQ(rec.head(h), END_NONE);
    EXPECT_EQ(rec.packet(1, sent(2000, 'b')), END_NONE);
    EXPECT_EQ(rec.packet(2, sent(3000, 'c')), END_NONE);
    EXPECT_EQ(rec.packet(3, sent(4000, 'd')), END_NONE);
    record_result res = rec.end(END_COMPLETE);

    EXPECT_TRUE(same_bytes(rec.file(0), completed(h + stored(1000, 'a') + stored(2000, 'b') +
                                                  stored(3000, 'c') + stored(4000, 'd'))));
    EXPECT_EQ(kinds_of("Not saving header since this is a RESUME.\n"), Kinds{Kind::logtext});
    EXPECT_EQ(res.stored, 1);
    EXPECT_EQ(res.slots, 4u);
}

TEST(RecordResume, FileOfAnotherStreamIsRefusedAndLeftAsItIs)
{
    const std::string ondemand = header('A', kTenSeconds);
    const std::string live = header('L', 0);
    const std::string described = mqwire::with_header_object(
        ondemand, mqwire::content_description_object({mqwire::utf16le(u"Title")}));
    struct {
        const char *what;
        std::string before;     // what the file holds
        std::string incoming;   // the header the server sends
    } cases[] = {
        {"another File ID", completed(ondemand + stored(0, 'a')), header('B', kTenSeconds)},
        {"another preroll", completed(ondemand + stored(0, 'a')), header('A', kTenSeconds, 300)},
        {"another header length", completed(ondemand + stored(0, 'a')), described},
        {"live, another packet size", live_completed(live + stored(0, 'a'), 0, 0),
         header('L', 0, kPreroll, kSize + 20)},
        {"live, another preroll", live_completed(live + stored(0, 'a'), 0, 0),
         header('M', 0, 300)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec(file_with(c.before), (int64_t)c.before.size());
        rec.begin();
        EXPECT_EQ(rec.head(c.incoming), END_REFUSED);
        record_result res = rec.end(END_REFUSED);
        EXPECT_TRUE(same_bytes(rec.file(0), c.before));
        EXPECT_EQ(kinds_of("The file 'clip.asf' holds another stream; it is left as it is.\n"),
                  Kinds{Kind::criticalerror});
        EXPECT_EQ(res.stored, 0);
        EXPECT_EQ(res.inspected, 0);
        EXPECT_EQ(res.slots, 0u);
    }
}

TEST(RecordLive, PacketsTakeTheNextSlotWithTimesFromZeroOrTheOffset)
{
    const std::string h = header('L', 0);
    struct Packet {
        uint32_t sequence, send_time;
    };
    struct {
        const char *what;
        std::string before;         // an earlier part of the recording, or nothing
        char fileid;                // of the header this connection sends
        uint32_t time_offset, stored_time;
        std::vector<Packet> packets;
        std::vector<uint32_t> times; // as stored
        uint64_t play_ms, send_ms;
        const char *log;
    } cases[] = {
        // Play Duration: the last presentation time, 1000 + the preroll,
        // and the 500 ms of the step to it.
        {"new file", "", 'L', 0, 0, {{57, 50000}, {58, 50500}, {60, 51000}}, {0, 500, 1000},
         1000 + kPreroll + 500, 1500,
         "Packet number 60 follows 58; packets are stored in the order they arrive.\n"},
        // A reconnection: the server gives a new File ID, the layout is the
        // same; the times go on after the earlier part's.
        {"continued", live_completed(h + stored(0, 'x') + stored(4500, 'y')), 'M', 5000, 4500,
         {{3, 90000}, {4, 90500}}, {5000, 5500}, 5500 + kPreroll + 500, 6000,
         "Not saving header since this is a RESUME.\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec(file_with(c.before), (int64_t)c.before.size());
        rec.p.time_offset = c.time_offset;
        rec.p.stored_time = c.stored_time;
        rec.begin();
        const std::string incoming = header(c.fileid, 0);
        ASSERT_EQ(rec.head(incoming), END_NONE);
        EXPECT_EQ(rec.info.duration, 0u);
        std::string expected = c.before.empty() ? incoming : c.before;
        for (size_t i = 0; i < c.packets.size(); i++) {
            EXPECT_EQ(rec.packet(c.packets[i].sequence, sent(c.packets[i].send_time, 'a' + i)),
                      END_NONE);
            expected += stored(c.times[i], 'a' + i);
        }
        record_result res = rec.end(END_COMPLETE);
        const std::string f = rec.file(0);
        EXPECT_TRUE(same_bytes(f, live_completed(expected, c.play_ms, c.send_ms)));
        EXPECT_EQ(mqwire::check_recording(f), "");
        EXPECT_EQ(mqwire::live_time_problem(f), "");
        EXPECT_EQ(kinds_of(c.log), Kinds{Kind::logtext});
        EXPECT_EQ(res.stored, 1);
        EXPECT_EQ(res.last_time, c.times.back());
    }
}

// The server's clock, followed packet by packet: through its wrap at 2^32
// ms, across a jump forward or back (bridged: the packet follows the last
// one by its Duration, 40 ms here, said once), and through a small step
// back, which leaves the presentation times as they are and the send time
// at the one before it.
TEST(RecordLive, TheServersClockWrapsJumpsAndStepsBack)
{
    const uint32_t wrap = 0u - 500u;    // 2^32 - 500
    struct {
        const char *what;
        std::vector<uint32_t> sent;     // send times as the server gives them
        std::vector<uint32_t> send;     // as stored
        std::vector<uint32_t> pres;     // presentation times as stored
        const char *log;                // said once, or nullptr
    } cases[] = {
        {"the clock wraps", {wrap, wrap + 500, wrap + 1000}, {0, 500, 1000},
         {kPreroll, 500 + kPreroll, 1000 + kPreroll}, nullptr},
        {"a jump of 2^31 ms forward",
         {50000, 50500, 50500 + 0x80000000u, 51000 + 0x80000000u, 51500 + 0x80000000u},
         {0, 500, 540, 1040, 1540},
         {kPreroll, 500 + kPreroll, 540 + kPreroll, 1040 + kPreroll, 1540 + kPreroll},
         "The stream's clock jumps from 50.500 to 24:20:32:14.148; the stored times go on at "
         "0.540.\n"},
        {"a jump of 49.5 s back", {50000, 50500, 1000, 1500, 2000}, {0, 500, 540, 1040, 1540},
         {kPreroll, 500 + kPreroll, 540 + kPreroll, 1040 + kPreroll, 1540 + kPreroll},
         "The stream's clock jumps from 50.500 to 1.000; the stored times go on at 0.540.\n"},
        {"a step of 56 ms back", {50000, 50500, 50444, 51000}, {0, 500, 500, 1000},
         {kPreroll, 500 + kPreroll, 444 + kPreroll, 1000 + kPreroll}, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec(tmpfile());
        rec.begin();
        const std::string h = header('L', 0);
        ASSERT_EQ(rec.head(h), END_NONE);
        for (size_t i = 0; i < c.sent.size(); i++)
            EXPECT_EQ(rec.packet((uint32_t)i, sent(c.sent[i], 'a')), END_NONE);
        record_result res = rec.end(END_COMPLETE);
        const std::string f = rec.file(0);
        ASSERT_EQ(f.size(), kHeader + c.sent.size() * kSize);
        for (size_t i = 0; i < c.sent.size(); i++) {
            std::string p = f.substr(kHeader + i * kSize, kSize);
            EXPECT_EQ(mqwire::send_time(p), c.send[i]) << i;
            EXPECT_EQ(mqwire::get_le32(p, 23), c.pres[i]) << i;
        }
        EXPECT_EQ(mqwire::check_recording(f), "");
        EXPECT_EQ(kinds_of(c.log ? c.log : "The stream's clock jumps"),
                  c.log ? Kinds{Kind::logtext} : Kinds{});
        EXPECT_EQ(res.last_time, c.send.back());
    }
}

TEST(RecordLive, SplitBeginsTheNextFileWithTheSameHeaderAtTimeZero)
{
    const std::string h = header('L', 0);
    struct {
        const char *what;
        std::string before;     // an earlier part of the recording, or nothing
        uint32_t time_offset;
    } cases[] = {
        {"new file", "", 0},
        // The next file starts at 0, not at the continued file's offset.
        {"continued", live_completed(h + stored(0, 'x')), 1000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec(file_with(c.before), (int64_t)c.before.size(), 1);
        rec.p.splitms = 60000;
        rec.p.time_offset = c.time_offset;
        rec.begin();
        ASSERT_EQ(rec.head(h), END_NONE);
        // In a new file the header and 653 packets fill the 64 KiB buffer,
        // so the packet that splits is read to the buffer's start, where
        // the next file's header goes.
        const uint32_t fill = 653;
        std::string first = c.before.empty() ? h : c.before;
        for (uint32_t i = 0; i < fill; i++) {
            EXPECT_EQ(rec.packet(i, sent(10000 + i * 10, 'a' + i % 26)), END_NONE);
            first += stored(c.time_offset + i * 10, 'a' + i % 26);
        }
        EXPECT_EQ(rec.packet(fill, sent(70000, 'X')), END_NONE);
        // Both steps at once stay within the minute that the time may run
        // ahead of the wall clock in all.
        EXPECT_EQ(rec.packet(fill + 1, sent(75000, 'Y')), END_NONE);
        record_result res = rec.end(END_COMPLETE);

        // Play Duration: the end of the last packet, its Duration (40 ms)
        // after it, and the preroll; the presentation times end earlier.
        const uint32_t last = c.time_offset + (fill - 1) * 10;
        EXPECT_TRUE(same_bytes(rec.file(0), live_completed(first, last + 40 + kPreroll, last + 40)));
        // The header as the first file held it: all that differs is completed;
        // the second packet's step, 5 s, counts 1 s at most.
        EXPECT_TRUE(same_bytes(rec.file(1),
                               live_completed(first.substr(0, kHeader) + stored(0, 'X') +
                                                  stored(5000, 'Y'),
                                              5000 + kPreroll + 1000, 6000)));
        EXPECT_EQ(mqwire::check_recording(rec.file(0)), "");
        EXPECT_EQ(mqwire::check_recording(rec.file(1)), "");
        EXPECT_EQ(res.stored, 1);
        EXPECT_EQ(res.entries, 1);
        EXPECT_EQ(res.entries_failed, 0);
        EXPECT_EQ(res.packets, 2u);
    }
}

TEST(RecordPlaylist, LaterHeaderBeginsTheNextEntryOrIsARepeat)
{
    const std::string first = header('A', kTenSeconds);
    struct {
        const char *what;
        bool change;        // record_entry_change before the later header
        char fileid;        // of the later header
        bool next_file;     // next_entry is given
        end_reason reason;  // of the later header
        bool new_file;      // its entry goes into the next file
    } cases[] = {
        {"entry change, another stream", true, 'B', true, END_NONE, true},
        {"entry change, the same stream again", true, 'A', true, END_NONE, true},
        {"another stream without a change", false, 'B', true, END_NONE, true},
        {"the same header repeated", false, 'A', true, END_NONE, false},
        {"another stream, no next file", true, 'B', false, END_REFUSED, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec(tmpfile(), 0, 1);
        if (!c.next_file)
            rec.p.next_entry = nullptr;
        rec.begin();
        ASSERT_EQ(rec.head(first), END_NONE);
        EXPECT_EQ(rec.packet(0, sent(1000, 'a')), END_NONE);
        EXPECT_EQ(rec.packet(1, sent(2000, 'b')), END_NONE);
        if (c.change)
            record_entry_change(rec.r.get());
        const std::string later = header(c.fileid, kTenSeconds);
        ASSERT_EQ(rec.head(later), c.reason);
        std::string one = first + stored(1000, 'a') + stored(2000, 'b'), two;
        if (c.reason == END_NONE) {
            // Sent once more, without a change: a repeat, said once.
            EXPECT_EQ(rec.head(later), END_NONE);
            uint32_t seq = c.new_file ? 0 : 2;
            EXPECT_EQ(rec.packet(seq, sent(3000, 'c')), END_NONE);
            EXPECT_EQ(rec.packet(seq + 1, sent(4000, 'd')), END_NONE);
            if (c.new_file)
                two = later;
            (c.new_file ? two : one) += stored(3000, 'c') + stored(4000, 'd');
            EXPECT_EQ(kinds_of("Stream header repeated by the server; recording goes on.\n"),
                      Kinds{Kind::logtext});
        } else {
            EXPECT_EQ(
                kinds_of("The server sent a different stream header; recording ends here.\n"),
                Kinds{Kind::criticalerror});
        }
        record_result res = rec.end(c.reason == END_NONE ? END_COMPLETE : c.reason);
        EXPECT_TRUE(same_bytes(rec.file(0), c.reason == END_NONE ? completed(one)
                                                                  : partial_completed(one)));
        EXPECT_TRUE(same_bytes(rec.file(1), two.empty() ? "" : completed(two)));
        EXPECT_EQ(res.entries, c.new_file ? 1 : 0);
        EXPECT_EQ(res.stored, c.reason == END_NONE ? 1 : 0);
    }
}

TEST(RecordLimit, PacketReachingTheTimeLimitIsStoredAndEndsTheRecording)
{
    struct {
        const char *what;
        uint64_t play100ns;
        uint32_t time_before;               // ms recorded into earlier files
        std::vector<uint32_t> send_times;   // the last one reaches the limit
        std::vector<uint32_t> times;        // as stored
    } cases[] = {
        {"on demand", 12 * kTenSeconds, 0, {0, 30000, 59999, 60000}, {0, 30000, 59999, 60000}},
        {"live", 0, 0, {100000, 130000, 159999, 160000}, {0, 30000, 59999, 60000}},
        {"live, after earlier files", 0, 20000, {100000, 130000, 140000}, {0, 30000, 40000}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec(tmpfile());
        rec.p.maxms = 60000;
        rec.p.time_before = c.time_before;
        rec.begin();
        ASSERT_EQ(rec.head(header('A', c.play100ns)), END_NONE);
        std::string packets;
        for (size_t i = 0; i < c.send_times.size(); i++) {
            bool last = i + 1 == c.send_times.size();
            EXPECT_EQ(rec.packet((uint32_t)i, sent(c.send_times[i], 'a' + i)),
                      last ? END_TIME_LIMIT : END_NONE);
            packets += stored(c.times[i], 'a' + i);
        }
        record_result res = rec.end(END_TIME_LIMIT);
        const std::string f = rec.file(0);
        EXPECT_TRUE(same_bytes(f.substr(std::min(f.size(), kHeader)), packets));
        EXPECT_EQ(mqwire::check_recording(f), "");
        EXPECT_EQ(kinds_of("maxtime reached.\n"), Kinds{Kind::setstatus});
        EXPECT_EQ(res.reason, END_TIME_LIMIT);
        EXPECT_EQ(res.stored, 1);
    }
}

TEST(RecordWrite, FailedWriteEndsTheRecordingAndIsReportedOnce)
{
    char path[] = "/tmp/mq-record-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string h = header('A', kTenSeconds);
    struct {
        const char *what;
        std::string before;     // in the read-only file
        bool full;              // /dev/full in its place
        int error;
        int packets;            // 1000 fill the buffer: the write that fails is a packet's
    } cases[] = {
        {"read-only file", "", false, EBADF, 3},
        // Its header is in the file, so the completion's writes fail too.
        {"read-only file resumed", completed(h + stored(0, 'a')), false, EBADF, 3},
        {"full device", "", true, ENOSPC, 1000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        FILE *w = fopen(path, "w");
        fwrite(c.before.data(), 1, c.before.size(), w);
        fclose(w);
        FILE *f = c.full ? fopen("/dev/full", "r+") : fopen(path, "r");
        ASSERT_NE(f, nullptr);
        Recorder rec(f, (int64_t)c.before.size());
        rec.begin();
        ASSERT_EQ(rec.head(h), END_NONE);
        end_reason why = END_NONE;
        for (int i = 0; i < c.packets && why == END_NONE; i++)
            why = rec.packet((uint32_t)i, sent((uint32_t)i * 10, 'a'));
        EXPECT_EQ(why, c.packets > 3 ? END_WRITE_FAILED : END_NONE);
        record_result res = rec.end(why == END_NONE ? END_COMPLETE : why);
        EXPECT_EQ(res.reason, END_WRITE_FAILED);
        EXPECT_EQ(res.stored, 0);
        const std::string message =
            std::string("Write to 'clip.asf' failed: ") + strerror(c.error) + "\n";
        EXPECT_EQ(kinds_of("Write to "), Kinds{Kind::criticalerror}) << mqtest::transcript();
        EXPECT_EQ(kinds_of(message), Kinds{Kind::criticalerror});
        EXPECT_EQ(kinds_of("No data packet was stored.\n"), Kinds{});
        if (!c.full) {
            EXPECT_TRUE(same_bytes(rec.file(0), c.before));
        }
    }
    unlink(path);
}

TEST(RecordWrite, FileIsCutBackToTheWholePacketsWrittenBeforeTheFailure)
{
    // A file size limit stops a write in the middle of the third buffer.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const rlim_t limit = 150000;
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < limit)
        GTEST_SKIP() << "file size limit below " << limit;
    Recorder rec(tmpfile());
    rec.begin();
    const std::string h = header('A', kTenSeconds);
    ASSERT_EQ(rec.head(h), END_NONE);
    // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = old;
    low.rlim_cur = limit;
    const bool lowered = setrlimit(RLIMIT_FSIZE, &low) == 0;
    end_reason why = END_NONE;
    std::vector<std::string> packets;
    while (lowered && why == END_NONE && packets.size() < 3000) {
        packets.push_back(stored((uint32_t)packets.size() * 10, 'a' + packets.size() % 26));
        why = rec.packet((uint32_t)packets.size() - 1, packets.back());
    }
    record_result res = rec.end(why);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(lowered);

    EXPECT_EQ(why, END_WRITE_FAILED);
    EXPECT_EQ(res.reason, END_WRITE_FAILED);
    EXPECT_EQ(res.stored, 0);
    const std::string f = rec.file(0);
    ASSERT_GT(f.size(), kHeader);
    size_t kept = (f.size() - kHeader) / kSize;
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, packets.size());
    std::string expected = h;
    for (size_t i = 0; i < kept; i++)
        expected += packets[i];
    EXPECT_TRUE(same_bytes(f, partial_completed(expected)));
    EXPECT_EQ(mqwire::check_recording(f), "");
    EXPECT_EQ(kinds_of("Write to 'clip.asf' failed: " + std::string(strerror(EFBIG)) + "\n"),
              Kinds{Kind::criticalerror});
}

TEST(RecordPackets, ForeignBytesAreCountedButNeverWritten)
{
    Recorder rec(tmpfile());
    rec.begin();
    const std::string h = header('A', kTenSeconds);
    ASSERT_EQ(rec.head(h), END_NONE);
    record_foreign(rec.r.get(), 7, 500);
    EXPECT_EQ(rec.packet(0, sent(1000, 'a')), END_NONE);
    record_foreign(rec.r.get(), 8, 33);
    EXPECT_EQ(record_bytes(rec.r.get()), (int64_t)(kHeader + 500 + 43 + 33));
    rec.end(END_COMPLETE);
    EXPECT_TRUE(same_bytes(rec.file(0), completed(h + stored(1000, 'a'))));
}

TEST(RecordPackets, PacketWithoutAPlaceOrNotWholeIsNotStored)
{
    const std::string body = stored(2000, 'p') + "x";   // 101 bytes
    struct {
        const char *what;
        bool before_header;
        int32_t received, expected;
        packet_fate fate;
        bool kept;
    } cases[] = {
        {"whole, padding not sent", false, 43, 43, PACKET_TAKEN, true},
        {"whole, padding sent", false, 100, 100, PACKET_TAKEN, true},
        {"cut short", false, 30, 43, PACKET_CUT_SHORT, false},
        {"longer than the packet size", false, 101, 101, PACKET_TOO_LONG, false},
        {"before the header", true, 43, 43, PACKET_BEFORE_HEADER, false},
    };
    const std::string h = header('A', kTenSeconds);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec(tmpfile());
        rec.begin();
        if (!c.before_header) {
            ASSERT_EQ(rec.head(h), END_NONE);
        }
        int64_t bytes = record_bytes(rec.r.get());
        EXPECT_EQ(rec.packet(1, body.substr(0, (size_t)c.received), c.expected), END_NONE);
        EXPECT_EQ(record_packet_fate(rec.r.get()), c.fate);
        EXPECT_EQ(record_bytes(rec.r.get()), bytes + (c.kept ? c.received : 0));
        if (c.before_header) {
            ASSERT_EQ(rec.head(h), END_NONE);
        }
        // The next packet is stored at its place whatever became of that one.
        EXPECT_EQ(rec.packet(0, sent(1000, 'z')), END_NONE);
        EXPECT_EQ(record_packet_fate(rec.r.get()), PACKET_TAKEN);
        record_result res = rec.end(END_COMPLETE);
        const std::string kept = c.kept ? stored(2000, 'p') : "";
        EXPECT_TRUE(same_bytes(rec.file(0), completed(h + stored(1000, 'z') + kept)));
        EXPECT_EQ(res.stored, 1);
    }
}

// Every packet's time text is the text of its own time, whatever the
// packet before it: within the same second, in the next one, back again,
// and across the forms of the text (seconds, minutes, hours, days).
TEST(RecordPackets, EachPacketsTimeTextIsThatOfItsTime)
{
    const std::vector<uint32_t> times = {0,       999,      1000,     1001,     1999,
                                         1500,    59999,    60000,    60001,    3599999,
                                         3600000, 3600999,  86399999, 86400000, 86400001,
                                         500,     500,      4294967295u, 4294967000u};
    std::vector<std::string> texts;
    Recorder rec(tmpfile());
    rec.p.progress = [](void *ctx, const record_progress *p) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(
            std::string(p->timetext, (size_t)p->timelen) + "|" + p->timetext);
    };
    rec.p.progress_ctx = &texts;
    rec.begin();
    ASSERT_EQ(rec.head(header('T', kTenSeconds, kPreroll, kSize, times.size())), END_NONE);
    for (uint32_t i = 0; i < times.size(); i++)
        ASSERT_EQ(rec.packet(i, sent(times[i], 'a')), END_NONE);
    ASSERT_EQ(texts.size(), times.size());
    for (size_t i = 0; i < times.size(); i++) {
        char want[16];
        int n = asf_timetext(want, sizeof want, times[i]);
        EXPECT_EQ(texts[i], std::string(want, (size_t)n) + "|" + want) << times[i];
    }
    rec.end(END_COMPLETE);
}

TEST(RecordPackets, CompleteStreamWithoutAPacketIsNotStored)
{
    Recorder rec(tmpfile());
    rec.begin();
    const std::string h = header('A', kTenSeconds);
    ASSERT_EQ(rec.head(h), END_NONE);
    EXPECT_EQ(rec.packet(0, sent(1000, 'a'), 43 + 1), END_NONE);   // cut short
    record_result res = rec.end(END_COMPLETE);
    EXPECT_TRUE(same_bytes(rec.file(0), completed(h)));
    EXPECT_EQ(res.stored, 0);
    EXPECT_EQ(res.inspected, 1);
    EXPECT_EQ(res.slots, 0u);
    EXPECT_EQ(kinds_of("No data packet was stored.\n"), Kinds{Kind::seterror});
}

// A stream header goes into the 64 KiB output buffer whole: one longer than
// that is refused, said, and nothing is written.
TEST(RecordHeader, OneLongerThanTheBufferIsRefused)
{
    std::string h = header('F', kTenSeconds);
    // One more object inside the Header Object makes it long: a padding
    // object of its own size, which the inspection passes over.
    std::string big = h.substr(0, kData) + std::string(RECORD_BUFFER_CAP, '\0') + h.substr(kData);
    Recorder rec(tmpfile());
    rec.begin();
    EXPECT_EQ(rec.head(big), END_REFUSED);
    record_result res = rec.end(END_COMPLETE);
    EXPECT_EQ(res.stored, 0);
    EXPECT_EQ(res.inspected, 0);
    EXPECT_EQ(kinds_of("The stream header is longer than 65536 bytes; it cannot be recorded.\n"),
              Kinds{Kind::criticalerror});
    EXPECT_EQ(rec.file(0).size(), 0u) << "nothing is written";
}

// ---------------------------------------------------------------------------
// A subset of the streams of a multiple-bitrate stream (tests/data/mbr.asf:
// audio and the best video kept).

namespace {

struct mbr_stream {
    std::string header;                         // the stream header
    std::vector<std::string> packets;           // packet i of the file
};

const mbr_stream &mbr()
{
    static mbr_stream m = [] {
        const mqsamples::Sample &s = mqsamples::MBR;
        mbr_stream r;
        std::string path = std::string(MQ_TEST_DATA) + "/" + s.name;
        FILE *f = fopen(path.c_str(), "rb");
        std::string file(s.file_size, '\0');
        if (!f || fread(&file[0], 1, file.size(), f) != file.size())
            ADD_FAILURE() << path;
        if (f)
            fclose(f);
        r.header = file.substr(0, s.header);
        for (size_t i = 0; i < s.packets; i++)
            r.packets.push_back(file.substr(s.header + i * mqsamples::PACKET, mqsamples::PACKET));
        return r;
    }();
    return m;
}

// How a server sends the stream: every stream, or with the gaps of a
// selection (a packet with no payload of streams 1 and 2 is not sent, the
// others keep their numbers); whole, or without the padding.
enum sending { EVERY, EVERY_STRIPPED, FILTERED, FILTERED_STRIPPED };

std::vector<std::pair<uint32_t, std::string>> sent_packets(sending how)
{
    std::vector<std::pair<uint32_t, std::string>> out;
    for (size_t i = 0; i < mbr().packets.size(); i++) {
        std::string p = mbr().packets[i];
        asf_packet pk;
        asf_read_packet(reinterpret_cast<const uint8_t *>(p.data()), (int32_t)p.size(),
                        mqsamples::PACKET, &pk);
        bool selected = false;
        for (int k = 0; k < pk.count; k++)
            selected |= pk.payload[k].stream == 1 || pk.payload[k].stream == 2;
        if ((how == FILTERED || how == FILTERED_STRIPPED) && !selected)
            continue;
        if (how == EVERY_STRIPPED || how == FILTERED_STRIPPED)
            p.resize((size_t)pk.content_end);
        out.push_back({(uint32_t)i, p});
    }
    return out;
}

// Records the packets numbered from `from` on into rec, with the header.
void feed(Recorder &rec, sending how, uint32_t from = 0, size_t most = SIZE_MAX)
{
    ASSERT_EQ(rec.head(mbr().header), END_NONE);
    size_t n = 0;
    for (const auto &p : sent_packets(how)) {
        if (p.first >= from && n++ < most) {
            ASSERT_EQ(rec.packet(p.first, p.second), END_NONE)
                << p.first;
        }
    }
}

// The payload bytes of each stream in the packets of a file, read
// independently of the recorder: "" when a packet does not read whole.
struct stream_bytes {
    std::string problem;
    uint64_t bytes[128] = {0};
};
stream_bytes bytes_of(const std::string &header, const std::vector<std::string> &packets)
{
    stream_bytes s;
    (void)header;
    for (const std::string &p : packets) {
        asf_packet pk;
        if (!asf_read_packet(reinterpret_cast<const uint8_t *>(p.data()), (int32_t)p.size(),
                             mqsamples::PACKET, &pk))
            s.problem = "a packet not whole";
        for (int i = 0; i < pk.count; i++)
            s.bytes[pk.payload[i].stream] += pk.payload[i].length;
    }
    return s;
}

std::vector<std::string> packets_of(const std::string &f)
{
    std::vector<std::string> v;
    for (size_t at = mqsamples::MBR.header; at + mqsamples::PACKET <= f.size(); at += mqsamples::PACKET)
        v.push_back(f.substr(at, mqsamples::PACKET));
    return v;
}

} // namespace

// From a server that sends every stream and from one that filters (with
// gaps in its numbers), with the padding or without: the same file. It
// holds the padded header with counts of what it holds and the server's
// durations, and its packets one slot each, in order, with every payload
// byte of the kept streams and none of the others. With every stream
// kept, today's file: every packet at its number.
TEST(RecordSubset, EveryWayTheServerSendsGivesTheSameDenseFile)
{
    std::string first;
    for (sending how : {EVERY, EVERY_STRIPPED, FILTERED, FILTERED_STRIPPED}) {
        SCOPED_TRACE("sending " + std::to_string(how));
        Recorder rec(tmpfile());
        rec.begin();
        feed(rec, how);
        record_result res = rec.end(END_COMPLETE);
        EXPECT_EQ(res.reason, END_COMPLETE);
        EXPECT_EQ(res.stored, 1);
        const std::string f = rec.file(0);
        if (first.empty())
            first = f;
        EXPECT_TRUE(same_bytes(f, first));
        std::vector<std::string> packets = packets_of(f);
        EXPECT_EQ(f.size(), mqsamples::MBR.header + packets.size() * mqsamples::PACKET);
        EXPECT_LT(packets.size(), mqsamples::MBR.packets);
        EXPECT_EQ(res.packets, packets.size());
        EXPECT_EQ(mqwire::get_le64(f, mqsamples::FILEPROPS + mqwire::FP_FILE_SIZE), f.size());
        EXPECT_EQ(mqwire::get_le64(f, mqsamples::FILEPROPS + mqwire::FP_PACKETS), packets.size());
        EXPECT_EQ(mqwire::get_le64(f, mqsamples::MBR.header_object + mqwire::DO_PACKETS),
                  packets.size());
        EXPECT_EQ(mqwire::get_le64(f, mqsamples::MBR.header_object + mqwire::DO_SIZE),
                  f.size() - mqsamples::MBR.header_object);
        EXPECT_EQ(mqwire::get_le64(f, mqsamples::FILEPROPS + mqwire::FP_PLAY), mqsamples::MBR.play);
        EXPECT_EQ(mqwire::get_le64(f, mqsamples::FILEPROPS + mqwire::FP_SEND),
                  mqwire::get_le64(mbr().header, mqsamples::FILEPROPS + mqwire::FP_SEND));
        // The header: the server's but for the padded objects and counts.
        const std::string padding_id("\x74\xD4\x06\x18\xDF\xCA\x09\x45\xA4\xBA\x9A\xAB\xCB\x96\xAA\xE8", 16);
        for (size_t at : {mqsamples::MBR_STREAM_AT[2], mqsamples::MBR_STREAM_AT[3], mqsamples::MBR_EXCLUSION_AT})
            EXPECT_EQ(f.substr(at, 16), padding_id) << at;
        // Streams 1 and 2 as the server described them.
        EXPECT_EQ(f.substr(mqsamples::MBR_STREAM_AT[0], mqsamples::MBR_STREAM_AT[2] - mqsamples::MBR_STREAM_AT[0]),
                  mbr().header.substr(mqsamples::MBR_STREAM_AT[0], mqsamples::MBR_STREAM_AT[2] - mqsamples::MBR_STREAM_AT[0]));
        stream_bytes in = bytes_of(mbr().header, mbr().packets);
        stream_bytes out = bytes_of(f, packets);
        EXPECT_EQ(out.problem, "");
        EXPECT_EQ(out.bytes[1], in.bytes[1]);
        EXPECT_EQ(out.bytes[2], in.bytes[2]);
        EXPECT_EQ(out.bytes[3], 0u);
        EXPECT_EQ(out.bytes[4], 0u);
        EXPECT_EQ(kinds_of("Transfer complete.\n"), Kinds{Kind::setstatus});
    }

    Recorder all(tmpfile());
    all.p.stream_cap = ASF_STREAMS_ALL;
    all.begin();
    feed(all, EVERY_STRIPPED);
    EXPECT_EQ(all.end(END_COMPLETE).stored, 1);
    std::string whole = mbr().header;
    for (const std::string &p : mbr().packets)
        whole += p;
    EXPECT_TRUE(same_bytes(all.file(0), mqwire::completed_ondemand(whole, mqsamples::FILEPROPS,
                                                                   mqsamples::MBR.header_object,
                                                                   mqsamples::PACKET)));
}

// A download of the subset broken anywhere and resumed as the session
// resumes it (from the slot of the file's last whole packet, which the
// server maps to that packet number, never past the packet's own) is
// byte for byte the download that was not broken; from a server that
// filters or one that sends every stream. A file whose last packet the
// stream does not hold is another stream's: refused and left as it is.
TEST(RecordSubset, ABrokenDownloadResumedIsTheUnbrokenOne)
{
    for (sending how : {EVERY, FILTERED}) {
        Recorder uncut(tmpfile());
        uncut.begin();
        feed(uncut, how);
        uncut.end(END_COMPLETE);
        const std::string want = uncut.file(0);
        for (size_t cut : {(size_t)0, (size_t)1, (size_t)2, (size_t)40, (size_t)90, (size_t)118}) {
            SCOPED_TRACE("sending " + std::to_string(how) + ", cut after " + std::to_string(cut));
            Recorder first(tmpfile());
            first.begin();
            feed(first, how, 0, cut);
            // Broken by the connection, or by a packet cut short.
            end_reason broken = END_CONNECTION;
            if (cut == 40) {
                const auto next = sent_packets(how)[cut];
                EXPECT_EQ(first.packet(next.first, next.second.substr(0, 100),
                                       (int32_t)next.second.size()), END_NONE);
                EXPECT_EQ(first.packet(next.first + 1, sent_packets(how)[cut + 1].second), END_NONE);
                broken = END_COMPLETE;
            }
            record_result cut_res = first.end(broken);
            EXPECT_EQ(cut_res.stored, 0);
            if (cut == 40) {
                EXPECT_EQ(kinds_of("Packet " + std::to_string(sent_packets(how)[cut].first) +
                                   " is missing from the stream; the file ends before it.\n"),
                          Kinds{Kind::seterror});
            }
            std::string part = first.file(0);
            // What the session asks from.
            int64_t resume = (int64_t)part.size();
            int64_t slots = (resume - (int64_t)mqsamples::MBR.header) / (int64_t)mqsamples::PACKET;
            if (slots >= 1)
                resume = (int64_t)mqsamples::MBR.header + (slots - 1) * (int64_t)mqsamples::PACKET;
            uint32_t from = slots >= 1 ? (uint32_t)(slots - 1) : 0;
            Recorder again(file_with(part), resume);
            again.begin();
            feed(again, how, from);
            record_result res = again.end(END_COMPLETE);
            EXPECT_EQ(res.reason, END_COMPLETE);
            EXPECT_EQ(res.stored, 1);
            EXPECT_TRUE(same_bytes(again.file(0), want));
        }
    }

    Recorder first(tmpfile());
    first.begin();
    feed(first, EVERY, 0, 30);
    first.end(END_CONNECTION);
    std::string part = first.file(0);
    part[part.size() - 100] ^= 0x5A;        // in the last packet's payloads
    for (uint32_t from : {0u, 29u}) {
        SCOPED_TRACE("asked from " + std::to_string(from));
        Recorder again(file_with(part), (int64_t)part.size() - (int64_t)mqsamples::PACKET);
        again.begin();
        ASSERT_EQ(again.head(mbr().header), END_NONE);
        end_reason why = END_NONE;
        for (const auto &p : sent_packets(EVERY))
            if (p.first >= from && why == END_NONE)
                why = again.packet(p.first, p.second);
        EXPECT_EQ(why, END_REFUSED);
        again.end(why);
        EXPECT_TRUE(same_bytes(again.file(0), part));
        EXPECT_EQ(kinds_of("The file 'clip.asf' holds another stream; it is left as it is.\n"),
                  Kinds{Kind::criticalerror});
    }
}

// Live, a subset goes through the same rebasing and completion: a file
// from time 0 with the kept streams' payloads alone, its header padded and
// completed; a reconnection goes on in it after what it holds, the
// recording of the subset compared with the padded header.
TEST(RecordSubset, ALiveSubsetIsRebasedCompletedAndContinued)
{
    std::string live = mbr().header;
    mqwire::put_le64(live, mqsamples::FILEPROPS + mqwire::FP_FILE_SIZE, 0);
    mqwire::put_le64(live, mqsamples::FILEPROPS + mqwire::FP_PACKETS, 0);
    mqwire::put_le64(live, mqsamples::FILEPROPS + mqwire::FP_PLAY, 0);
    mqwire::put_le64(live, mqsamples::FILEPROPS + mqwire::FP_SEND, 0);
    mqwire::put_le32(live, mqsamples::FILEPROPS + mqwire::FP_FLAGS, 1);
    mqwire::put_le64(live, mqsamples::MBR.header_object + mqwire::DO_SIZE, 0);
    mqwire::put_le64(live, mqsamples::MBR.header_object + mqwire::DO_PACKETS, 0);
    const auto packets = sent_packets(EVERY);
    const size_t half = packets.size() / 2;

    Recorder first(tmpfile());
    first.begin();
    ASSERT_EQ(first.head(live), END_NONE);
    for (size_t i = 0; i < half; i++)
        ASSERT_EQ(first.packet(packets[i].first + 7000, packets[i].second), END_NONE);
    record_result r1 = first.end(END_CONNECTION);
    const std::string part = first.file(0);
    EXPECT_EQ(mqwire::live_time_problem(part), "");
    EXPECT_EQ(mqwire::get_le32(part, mqsamples::FILEPROPS + mqwire::FP_FLAGS), 2u);
    EXPECT_EQ(part.substr(mqsamples::MBR_STREAM_AT[2], 16),
              std::string("\x74\xD4\x06\x18\xDF\xCA\x09\x45\xA4\xBA\x9A\xAB\xCB\x96\xAA\xE8", 16));

    Recorder again(file_with(part), (int64_t)part.size());
    again.p.time_offset = r1.last_time + r1.last_duration;
    again.p.stored_time = r1.last_time;
    again.begin();
    ASSERT_EQ(again.head(live), END_NONE);
    for (size_t i = half; i < packets.size(); i++)
        ASSERT_EQ(again.packet(packets[i].first, packets[i].second), END_NONE);
    record_result r2 = again.end(END_COMPLETE);
    EXPECT_EQ(r2.stored, 1);
    const std::string f = again.file(0);
    EXPECT_EQ(mqwire::live_time_problem(f), "");
    EXPECT_EQ(mqwire::check_recording(f), "");
    std::vector<std::string> stored_packets = packets_of(f);
    stream_bytes in = bytes_of(mbr().header, mbr().packets);
    stream_bytes out = bytes_of(f, stored_packets);
    EXPECT_EQ(out.problem, "");
    EXPECT_EQ(out.bytes[1], in.bytes[1]);
    EXPECT_EQ(out.bytes[2], in.bytes[2]);
    EXPECT_EQ(out.bytes[3] + out.bytes[4], 0u);
    EXPECT_EQ(mqwire::get_le64(f, mqsamples::FILEPROPS + mqwire::FP_PACKETS), stored_packets.size());
}

// The choice is made anew for every entry of a playlist: the MBR entry
// after one without exclusion is stored as a single download of it is,
// and an entry without exclusion after it keeps every stream at its place.
TEST(RecordSubset, EachEntryOfAPlaylistIsChosenAnew)
{
    Recorder single(tmpfile());
    single.begin();
    feed(single, EVERY);
    single.end(END_COMPLETE);
    const std::string subset = single.file(0);

    const std::string plain = header('A', kTenSeconds);
    Recorder rec(tmpfile(), 0, 2);
    rec.begin();
    ASSERT_EQ(rec.head(plain), END_NONE);
    EXPECT_EQ(rec.packet(0, sent(1000, 'a')), END_NONE);
    EXPECT_EQ(rec.packet(1, sent(2000, 'b')), END_NONE);
    record_entry_change(rec.r.get());
    feed(rec, EVERY);
    record_entry_change(rec.r.get());
    ASSERT_EQ(rec.head(plain), END_NONE);
    EXPECT_EQ(rec.packet(0, sent(1000, 'c')), END_NONE);
    EXPECT_EQ(rec.packet(1, sent(2000, 'd')), END_NONE);
    record_result res = rec.end(END_COMPLETE);
    EXPECT_EQ(res.entries, 2);
    EXPECT_EQ(res.stored, 1);
    EXPECT_TRUE(same_bytes(rec.file(0), completed(plain + stored(1000, 'a') + stored(2000, 'b'))));
    EXPECT_TRUE(same_bytes(rec.file(1), subset));
    EXPECT_TRUE(same_bytes(rec.file(2), completed(plain + stored(1000, 'c') + stored(2000, 'd'))));
}
