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
