// The program over RTSP, against the loopback RTSP test server: every
// packing of the media gives the file that the HTTP download of the same
// file gives; a download broken again and again is the unbroken one; live
// equals the HTTP live recording; keep-alives, credentials, the roll-over
// of mms:// to RTSP, and what a hostile server gets.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "asf_check.h"
#include "harness.h"
#include "samples.h"
#include "wire.h"

using namespace mqtest;
using mqsamples::SINE;
using mqsamples::TESTSRC;

namespace {

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The methods of the requests the server received, in order.
std::vector<std::string> methods_of(const Server &s)
{
    std::vector<std::string> m;
    for (const std::string &r : server_requests(s))
        m.push_back(r.substr(0, r.find(' ')));
    return m;
}

size_t count(const std::vector<std::string> &v, const std::string &what)
{
    return (size_t)std::count(v.begin(), v.end(), what);
}

// The value of a header line of a request, "" without one.
std::string header_of(const std::string &request, const std::string &name)
{
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
}

// What the program stores of a file downloaded over HTTP from the MMS over
// HTTP test server with these options: the file every RTSP recording of it
// is compared with.
std::string http_download(const std::string &path, const std::vector<std::string> &options = {},
                          const std::vector<std::string> &args = {})
{
    Server s = start_server(plus({"--asf", path}, options));
    EXPECT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean(plus(args, {"-o", "http.asf", url(s, "/x.asf")}), dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    return read_file(dir.path + "/http.asf");
}

// A server of the test's own, in a thread, for what the test server does
// not do: it takes no byte range (a PLAY with Range: x-asf-byte gets 457
// Invalid Range, one with npt plays the sample from its first packet) and,
// with refuse_get_parameter, answers GET_PARAMETER 501 Not Implemented;
// pace_ms apart, it reads what came between two packets. Whole packets on
// channel 0, then the EndOfStream notice. One connection; the methods of
// its requests and the Ranges of its PLAYs are kept.
struct NptOnlyServer {
    int fd = -1, port = 0;
    bool refuse_get_parameter = false;
    int pace_ms = 0, packets = 0, timeout = 60;  // packets 0: all
    std::vector<std::string> methods, ranges;
    std::thread thread;

    NptOnlyServer(bool refuse = false, int pace = 0, int count = 0, int session_timeout = 60)
        : refuse_get_parameter(refuse), pace_ms(pace), packets(count), timeout(session_timeout)
    {
        fd = bind_loopback(&port);
        if (fd >= 0 && listen(fd, 4) == 0)
            thread = std::thread([this] { serve(); });
    }
    ~NptOnlyServer()
    {
        // A test that ended before the program came: the accept ends.
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
    }
    static std::string head_of(int c)
    {
        std::string h;
        char ch;
        while (h.find("\r\n\r\n") == std::string::npos && recv(c, &ch, 1, 0) == 1)
            h += ch;
        return h;
    }
    static void put(int c, const std::string &text)
    {
        for (size_t done = 0; done < text.size();) {
            ssize_t n = send(c, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += (size_t)n;
        }
    }
    // A request of the client: its reply, "" for the answer to the notice.
    std::string answer(const std::string &h, const std::string &sdp)
    {
        if (h.rfind("RTSP/", 0) == 0)
            return "";
        const std::string method = h.substr(0, h.find(' '));
        methods.push_back(method);
        const std::string cseq = header_of(h, "CSeq");
        std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
        if (method == "DESCRIBE")
            return reply + "Content-Type: application/sdp\r\nContent-Length: " +
                   std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        if (method == "SETUP")
            return reply + "Session: 7;timeout=" + std::to_string(timeout) + "\r\n\r\n";
        if (method == "GET_PARAMETER" && refuse_get_parameter)
            return "RTSP/1.0 501 Not Implemented\r\nCSeq: " + cseq + "\r\n\r\n";
        return reply + "\r\n";
    }
    void play(int c, const std::string &cseq, const std::string &sdp)
    {
        put(c, "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nSession: 7\r\n\r\n");
        std::string media;
        int n = 0;
        for (const std::string &packet : asf_packets_of(test_data(SINE.name))) {
            if (packets > 0 && n++ == packets)
                break;
            struct pollfd p = {c, POLLIN, 0};
            if (pace_ms > 0 && poll(&p, 1, pace_ms) == 1)
                put(c, answer(head_of(c), sdp));
            std::string rtp("\x80\xE0\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 12);
            uint32_t length = (uint32_t)packet.size() + 4;
            rtp += std::string{'\x40', (char)(length >> 16), (char)(length >> 8), (char)length};
            rtp += packet;
            media += std::string{'$', '\0', (char)(rtp.size() >> 8), (char)rtp.size()} + rtp;
            if (pace_ms > 0) {
                put(c, media);
                media.clear();
            }
        }
        const std::string body = "Session: 7\r\nEOF: true\r\n";
        put(c, media + "SET_PARAMETER rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\nSession: 7\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    void serve()
    {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0)
            return;
        const std::string header = read_file(test_data(SINE.name)).substr(0, SINE.header);
        const std::string sdp = "v=0\r\na=range:npt=0.000000-25.000000\r\na=pgmpu:data:"
                                "application/vnd.ms.wms-hdr.asfv1;base64," + base64(header) +
                                "\r\nm=audio 0 RTP/AVP 96\r\na=control:audio\r\na=stream:1\r\n";
        for (std::string h; !(h = head_of(c)).empty();) {
            const std::string reply = answer(h, sdp);
            if (h.rfind("PLAY ", 0) == 0) {
                ranges.push_back(header_of(h, "Range"));
                if (ranges.back().rfind("x-asf-byte=", 0) == 0)
                    put(c, "RTSP/1.0 457 Invalid Range\r\nCSeq: " + header_of(h, "CSeq") +
                               "\r\n\r\n");
                else
                    play(c, header_of(h, "CSeq"), sdp);
            } else {
                put(c, reply);
            }
            if (h.rfind("TEARDOWN ", 0) == 0)
                break;
        }
        close(c);
    }
};

} // namespace

// A server that takes no byte range: the resume falls back to npt from the
// start, and the packets the file holds are passed over: the file is the
// unbroken one.
TEST(Rtsp, AResumeWithoutAByteRangePlaysFromTheStart)
{
    const std::string want = http_download(test_data(SINE.name));
    ASSERT_EQ(want.size(), SINE.data_end());
    NptOnlyServer s;
    ASSERT_TRUE(s.thread.joinable());
    TempDir dir;
    const size_t held = SINE.header + 30 * mqsamples::PACKET;
    write_file(dir.path + "/rec.wma", want.substr(0, held + 1000));
    mqtest::Run r = run_clean({"-o", "rec.wma", "rtsp://127.0.0.1:" + std::to_string(s.port) +
                                                    "/sine64k.wma"},
                              dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    expect_lines_in_order(r.out, {"Appending to existing file!\n",
                                  "The server resumes by no byte offset; the stream plays from "
                                  "its start.\n",
                                  "Transfer complete.\n"});
    EXPECT_TRUE(read_file(dir.path + "/rec.wma") == want) << "differs from the unbroken file";
    s.thread.join();
    EXPECT_EQ(s.ranges, (std::vector<std::string>{"x-asf-byte=" + std::to_string(held) + "-",
                                                  "npt=0.000-"}));
}

// On demand, whatever the packing: whole packets, fragments, padding left
// out, the optional payload format fields, several packets to an RTP
// packet, the Length of the packet alone, one channel or one per stream.
// The file is the HTTP download's byte for byte, over one connection:
// OPTIONS, DESCRIBE, a SETUP per stream, PLAY, TEARDOWN.
TEST(Rtsp, EveryPackingGivesTheFileOfTheHttpDownload)
{
    const std::string path = test_data(TESTSRC.name);
    const std::string want = http_download(path);
    ASSERT_EQ(want.size(), TESTSRC.data_end());
    const std::vector<std::vector<std::string>> packings = {
        {},
        {"--fragment", "1000"},
        {"--strip-padding"},
        {"--strip-padding", "--fragment", "700"},
        {"--pf-fields", "RDI"},
        {"--pf-fields", "I", "--fragment", "1300", "--strip-padding"},
        {"--several", "3"},
        {"--several", "2", "--length", "packet"},
        {"--several", "4", "--strip-padding", "--pf-fields", "RD"},
        {"--length", "packet", "--strip-padding"},
        {"--length", "packet", "--several", "3", "--strip-padding", "--pf-fields", "DI"},
        {"--channels", "stream"},
        {"--channels", "stream", "--fragment", "900", "--length", "packet"},
    };
    for (const auto &packing : packings) {
        SCOPED_TRACE(testing::PrintToString(packing));
        Server s = start_rtsp_server(plus({"--asf", path, "--max-connections", "1"}, packing));
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = run_clean({"-o", "rtsp.asf", rtsp_url(s, "/testsrc320.wmv")}, dir.path, 60);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(wait_server(s, 20000), 0);
        expect_lines_in_order(r.out, {"RTSP: describing '/testsrc320.wmv'\n",
                                      "receiving stream...\n", "Transfer complete.\n"});
        EXPECT_EQ(count_of(r.out, "packet $"), (size_t)TESTSRC.packets);
        EXPECT_TRUE(read_file(dir.path + "/rtsp.asf") == want) << "differs from the HTTP download";
        EXPECT_EQ(methods_of(s), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP",
                                                           "SETUP", "PLAY", "RTSP/1.0",
                                                           "TEARDOWN"}));
        EXPECT_EQ(count_of(r.out, "connecting to: "), 1u) << r.out;
    }
}

// The requests as a Windows Media server expects them: the Supported
// tokens, one SETUP per stream on channels 2k and 2k+1 over TCP, the
// Session after the first SETUP, a PLAY from the start; the EndOfStream
// notice answered 200 with its CSeq. -r keeps the bytes of the RTSP
// connection.
TEST(Rtsp, TheRequestsAreThoseOfAWindowsMediaPlayer)
{
    Server s = start_rtsp_server({"--asf", test_data(TESTSRC.name), "--max-connections", "1"});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({"-r", rtsp_url(s, "/testsrc320.wmv")}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(wait_server(s, 20000), 0);
    std::vector<std::string> req = server_requests(s);
    ASSERT_EQ(req.size(), 7u);
    const std::string base = rtsp_url(s, "/testsrc320.wmv");
    EXPECT_EQ(req[0].substr(0, req[0].find("\r\n")), "OPTIONS " + base + " RTSP/1.0");
    EXPECT_EQ(header_of(req[0], "Supported"),
              "com.microsoft.wm.srvppair, com.microsoft.wm.sswitch, com.microsoft.wm.eosmsg");
    EXPECT_EQ(header_of(req[1], "Accept"), "application/sdp");
    for (int k = 0; k < 2; k++) {
        const std::string &setup = req[2 + (size_t)k];
        EXPECT_EQ(setup.rfind("SETUP " + base + "/", 0), 0u) << setup;
        EXPECT_EQ(header_of(setup, "Transport"),
                  "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * k) + "-" +
                      std::to_string(2 * k + 1) + ";mode=play");
    }
    EXPECT_EQ(header_of(req[2], "Session"), "");
    const std::string session = header_of(req[3], "Session");
    EXPECT_FALSE(session.empty());
    EXPECT_EQ(header_of(req[4], "Range"), "npt=0.000-");
    EXPECT_EQ(header_of(req[4], "Session"), session);
    EXPECT_EQ(req[5].rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0), 0u) << req[5];
    EXPECT_EQ(header_of(req[6], "Session"), session);
    for (size_t i = 0; i < req.size(); i++)
        if (i != 5) {
            EXPECT_EQ(header_of(req[i], "CSeq"), std::to_string(i < 5 ? i + 1 : i)) << req[i];
        }
    const std::string raw = read_file(dir.path + "/testsrc320_raw.wmv");
    EXPECT_EQ(raw.rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(raw.find("SET_PARAMETER "), std::string::npos);
    EXPECT_GT(raw.size(), TESTSRC.data_end());
}

// A multiple-bitrate stream: the streams that the choice keeps (the audio
// and the best video) alone are set up, and the file is the one the HTTP
// download of the same stream stores.
TEST(Rtsp, AMultipleBitrateStreamSetsUpTheKeptStreamsAlone)
{
    const std::string path = test_data(mqsamples::MBR.name);
    const std::string want = http_download(path);
    ASSERT_GT(want.size(), mqsamples::MBR.header);
    Server s = start_rtsp_server({"--asf", path, "--max-connections", "1"});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({"-o", "rtsp.asf", rtsp_url(s, "/mbr.asf")}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(dir.path + "/rtsp.asf") == want) << "differs from the HTTP download";
    EXPECT_EQ(count(methods_of(s), "SETUP"), 2u);
}

// Broken again and again in the media: -R resumes each time on one
// connection a try, by x-asf-byte at the first packet the file lacks, and
// the file is the unbroken one. A server that goes silent between two
// frames (each of 4 + 12 + 4 bytes and a packet) is given up at the idle
// limit, not at the session's next keep-alive (30 s), and resumed.
TEST(Rtsp, ADownloadBrokenAgainAndAgainIsTheUnbrokenFile)
{
    const std::string path = test_data(TESTSRC.name);
    const std::string want = http_download(path);
    for (const auto &packing : std::vector<std::vector<std::string>>{
             {}, {"--fragment", "1000", "--strip-padding"}}) {
        SCOPED_TRACE(testing::PrintToString(packing));
        Server s = start_rtsp_server(
            plus({"--asf", path, "--close-after", "150000", "--cut-count", "4"}, packing));
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = run_clean({"-R", "4", "-o", "rec.asf", rtsp_url(s, "/x.wmv")}, dir.path, 60);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count_of(r.out, "Connection lost, reconnecting in 1 s (try 1 of 4)...\n"), 4u)
            << r.out;
        EXPECT_EQ(count_of(r.out, "Appending to existing file!\n"), 4u);
        EXPECT_TRUE(read_file(dir.path + "/rec.asf") == want) << "differs from the unbroken file";
        std::vector<std::string> ranges;
        for (const std::string &q : server_requests(s))
            if (q.rfind("PLAY ", 0) == 0)
                ranges.push_back(header_of(q, "Range"));
        ASSERT_EQ(ranges.size(), 5u);
        EXPECT_EQ(ranges[0], "npt=0.000-");
        long long last = 0;
        for (size_t i = 1; i < ranges.size(); i++) {
            ASSERT_EQ(ranges[i].rfind("x-asf-byte=", 0), 0u) << ranges[i];
            long long at = std::stoll(ranges[i].substr(11));
            EXPECT_GT(at, last);
            EXPECT_EQ((at - (long long)TESTSRC.header) % (long long)mqsamples::PACKET, 0);
            last = at;
        }
        EXPECT_EQ(count(methods_of(s), "DESCRIBE"), 5u) << "one connection a try";
    }
    Server silent = start_rtsp_server(
        {"--asf", path, "--silent-after", std::to_string(40 * (4 + 12 + 4 + mqsamples::PACKET)),
         "--cut-count", "1"});
    ASSERT_NE(silent.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({"-t", "2", "-R", "1", "-o", "rec.asf", rtsp_url(silent, "/x.wmv")},
                              dir.path, 20);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "Appending to existing file!\n"), 1u) << r.out;
    EXPECT_TRUE(read_file(dir.path + "/rec.asf") == want) << "differs from the unbroken file";
}

// Live (rtspt://, RTSP over TCP by its name): the recording is the HTTP
// live recording of the same broadcast, packet for packet, both rebased
// to time 0, in every packing; -m ends a looping broadcast at the time
// limit, stored.
TEST(Rtsp, ALiveRecordingIsTheHttpOnePacketForPacket)
{
    const std::vector<std::string> live = {"--asf", test_data(SINE.name), "--live",
                                           "--max-packets", "40"};
    const std::string want = http_download(test_data(SINE.name), {"--live", "--max-packets", "40"});
    ASSERT_EQ(mqwire::check_recording(want), "");
    ASSERT_EQ(want.size(), SINE.header + 40 * mqsamples::PACKET);
    for (const auto &packing : std::vector<std::vector<std::string>>{
             {}, {"--fragment", "1000", "--strip-padding", "--pf-fields", "RD"}}) {
        SCOPED_TRACE(testing::PrintToString(packing));
        Server s = start_rtsp_server(plus(live, packing));
        ASSERT_NE(s.port, 0);
        TempDir dir;
        const std::string feed = "rtspt" + rtsp_url(s, "/live/feed.asf").substr(4);
        mqtest::Run r = run_clean({"-o", "live.asf", feed}, dir.path, 60);
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string got = read_file(dir.path + "/live.asf");
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < 40; i++) {
            size_t at = SINE.header + i * mqsamples::PACKET;
            EXPECT_TRUE(got.substr(at, mqsamples::PACKET) == want.substr(at, mqsamples::PACKET))
                << "packet " << i;
        }
        EXPECT_EQ(mqwire::live_time_problem(got), "");
        for (const std::string &q : server_requests(s))
            if (q.rfind("PLAY ", 0) == 0) {
                EXPECT_EQ(header_of(q, "Range"), "") << "live joins where the broadcast is";
            }
    }
    Server loop = start_rtsp_server({"--asf", test_data(SINE.name), "--live-loop", "--speed",
                                     "8"});
    ASSERT_NE(loop.port, 0);
    TempDir dir;
    mqtest::Run m = run_clean({"-m", "0:04", "-o", "loop.asf", rtsp_url(loop, "/live")}, dir.path,
                              60);
    EXPECT_EQ(m.status, 0) << m.out;
    EXPECT_EQ(count_of(m.out, "maxtime reached.\n"), 1u) << m.out;
    EXPECT_EQ(mqwire::check_recording(read_file(dir.path + "/loop.asf")), "");
}

// Ctrl-C and SIGTERM end a live RTSP recording as they end one over HTTP:
// the notice, "Transfer aborted!", status 1, and the file completed, sound.
TEST(Rtsp, SignalsEndALiveRecordingWithItsFileCompleted)
{
    Server s = start_rtsp_server({"--asf", test_data(SINE.name), "--live-loop", "--speed", "2"});
    ASSERT_NE(s.port, 0);
    for (auto c : {std::make_pair(SIGINT, "\n***CTRL-C\n"),
                   std::make_pair(SIGTERM, "\n***SIGTERM\n")}) {
        SCOPED_TRACE(c.second);
        TempDir dir;
        Background b = start_background({"-o", "live.asf", rtsp_url(s, "/live")}, dir.path);
        bool seen = wait_for_output(b, "packet $00000003", 30);
        EXPECT_TRUE(seen) << "ended before the signal";
        if (seen)
            kill(b.pid, c.first);
        mqtest::Run r = finish(b, 30);
        EXPECT_EQ(r.status, 1) << r.out;
        size_t notice = r.out.find(c.second);
        ASSERT_NE(notice, std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Transfer aborted!\n", notice), std::string::npos) << r.out;
        const std::string f = read_file(dir.path + "/live.asf");
        EXPECT_EQ(mqwire::check_recording(f), "");
        EXPECT_GT(f.size(), SINE.header + 3 * mqsamples::PACKET);
        EXPECT_EQ(mqwire::live_time_problem(f), "");
    }
}

// A server that refuses GET_PARAMETER (501) gets OPTIONS as the keep-alive
// from then on, through a stream paced over more than the session's
// timeout of 2 s.
TEST(Rtsp, OptionsKeepASessionAliveWhereGetParameterIsRefused)
{
    NptOnlyServer s(true, 150, 24, 2);
    ASSERT_TRUE(s.thread.joinable());
    TempDir dir;
    mqtest::Run r = run_clean({"-o", "x.wma", "rtsp://127.0.0.1:" + std::to_string(s.port) + "/x"},
                              dir.path, 60);
    EXPECT_EQ(r.status, 1) << r.out << "(24 of the 68 packets: not complete)";
    s.thread.join();
    std::vector<std::string> after_play(std::find(s.methods.begin(), s.methods.end(), "PLAY"),
                                        s.methods.end());
    ASSERT_FALSE(after_play.empty());
    EXPECT_EQ(count(after_play, "GET_PARAMETER"), 1u) << r.out;
    EXPECT_GE(count(after_play, "OPTIONS"), 1u) << r.out;
    EXPECT_EQ(mqwire::check_recording(read_file(dir.path + "/x.wma")), "");
}

// A session that times out after 2 s of no request: GET_PARAMETER keeps it
// alive through a paced stream, which the server would end otherwise.
TEST(Rtsp, KeepAlivesKeepTheSessionThroughAPacedStream)
{
    Server s = start_rtsp_server({"--asf", test_data(SINE.name), "--live", "--max-packets", "16",
                                  "--speed", "1", "--session-timeout", "2"});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({"-o", "live.asf", rtsp_url(s, "/live")}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "Transfer complete.\n"), 1u) << r.out;
    std::vector<std::string> m = methods_of(s);
    EXPECT_GE(count(m, "GET_PARAMETER"), 2u) << r.out;
    EXPECT_EQ(file_size(dir.path + "/live.asf"), (long long)(SINE.header + 16 * mqsamples::PACKET));
}

// A server playlist: the EndOfStream notice of an entry, then DESCRIBE on
// the session gives the next entry, which goes into a file of its own; so
// it does when the next entry is the same file again.
TEST(Rtsp, AServerPlaylistGoesIntoOneFilePerEntry)
{
    const std::string sine = test_data(SINE.name), testsrc = test_data(TESTSRC.name);
    const std::string want_sine = http_download(sine), want_testsrc = http_download(testsrc);
    const struct {
        const char *what;
        std::string first, second;
        const std::string &want_first, &want_second;
    } cases[] = {
        {"two files", sine, testsrc, want_sine, want_testsrc},
        {"the same file twice", sine, sine, want_sine, want_sine},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Server s = start_rtsp_server({"--playlist", c.first + "," + c.second, "--fragment",
                                      "1500", "--strip-padding"});
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = run_clean({rtsp_url(s, "/list.asf")}, dir.path, 60);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count_of(r.out, "Stream change: a new entry follows.\n"), 1u) << r.out;
        EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"list-1.asf", "list.asf"}));
        EXPECT_TRUE(read_file(dir.path + "/list.asf") == c.want_first) << "the first entry";
        EXPECT_TRUE(read_file(dir.path + "/list-1.asf") == c.want_second) << "the second entry";
        std::vector<std::string> m = methods_of(s);
        EXPECT_EQ(count(m, "DESCRIBE"), 2u);
        EXPECT_EQ(count(m, "OPTIONS"), 1u) << "one connection";
    }
}

// Credentials: -a answers a 401 with Basic or Digest, which the server
// checks; none is the HTTP path's message, wrong ones are refused, and -d
// shows the requests with what the credentials say masked.
TEST(Rtsp, BasicAndDigestCredentials)
{
    const std::string path = test_data(SINE.name);
    const std::string want = http_download(path);
    for (const char *scheme : {"--basic", "--digest"}) {
        SCOPED_TRACE(scheme);
        Server s = start_rtsp_server({"--asf", path, scheme, "ann:s3cret:x"});
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = run_clean({"-d", "-a", "ann:s3cret:x", rtsp_url(s, "/sine64k.wma")}, dir.path, 60);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == want);
        const std::string word = std::string(scheme) == "--basic" ? "Basic" : "Digest";
        EXPECT_GE(count_of(r.out, "Authorization: " + word + " ********\r\n"), 4u) << r.out;
        EXPECT_EQ(count_of(r.out, "s3cret"), 0u);
        EXPECT_EQ(count_of(r.out, "YW5uOnMzY3JldDp4"), 0u) << "the Base64 of the credentials";
        for (const std::string &q : server_requests(s))
            if (q.rfind("SETUP ", 0) == 0 || q.rfind("PLAY ", 0) == 0) {
                EXPECT_EQ(header_of(q, "Authorization").rfind(word + " ", 0), 0u) << q;
            }
        TempDir none;
        mqtest::Run n = run_clean({rtsp_url(s, "/sine64k.wma")}, none.path, 60);
        EXPECT_EQ(n.status, 1) << n.out;
        EXPECT_EQ(count_of(n.out, "The server asks for a password; give it with -a "
                                  "user:password.\n"),
                  1u)
            << n.out;
        TempDir wrong;
        mqtest::Run w = run_clean({"-a", "ann:wrong", rtsp_url(s, "/sine64k.wma")}, wrong.path, 60);
        EXPECT_EQ(w.status, 1) << w.out;
        EXPECT_TRUE(files_in(wrong.path).empty());
    }
}

// mms:// whose HTTP and TCP ports refuse: RTSP on port 554, each given up
// said once; -T rtsp takes an http:// reference there too. -P leaves no
// room for RTSP: rtsp:// is refused, mms:// stays on HTTP.
TEST(Rtsp, MmsRollsOverToRtspLastButNotThroughAProxy)
{
    OwnNetwork net;
    if (!net.error.empty())
        GTEST_SKIP() << "needs a network namespace of its own (root), for ports 554 and 1755: "
                     << net.error;
    const std::string want = http_download(test_data(SINE.name));
    Server rtsp = start_rtsp_server({"--port", "554", "--asf", test_data(SINE.name)});
    ASSERT_EQ(rtsp.port, 554);
    TempDir dir;
    mqtest::Run r = run_clean({"-p", "81", "mms://127.0.0.1/sine64k.wma"}, dir.path, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    expect_lines_in_order(r.out, {"No stream over HTTP; trying MMS over TCP on port 1755.\n",
                                  "No stream over TCP; trying RTSP on port 554.\n",
                                  "Transfer complete.\n"});
    EXPECT_EQ(count_of(r.out, "No stream over HTTP;"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "No stream over TCP;"), 1u) << r.out;
    EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == want);
    TempDir forced;
    mqtest::Run t = run_clean({"-T", "rtsp", "http://127.0.0.1/sine64k.wma"}, forced.path, 60);
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_TRUE(read_file(forced.path + "/sine64k.wma") == want);
    TempDir proxied;
    mqtest::Run p = run_clean({"-P", "127.0.0.1:81", "rtsp://127.0.0.1/sine64k.wma",
                       "mms://127.0.0.1/sine64k.wma"},
                      proxied.path, 60);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(count_of(p.out, "RTSP does not go through an HTTP proxy (-P); the reference is "
                              "passed over.\n"),
              1u)
        << p.out;
    EXPECT_EQ(count_of(p.out, "trying RTSP"), 0u) << p.out;
    EXPECT_EQ(count_of(p.out, "trying MMS over TCP"), 0u) << p.out;
}

// What a server says is untrusted: each fault ends the recording with its
// message and status 1; nothing is said to be complete.
TEST(Rtsp, AHostileOrRefusingServerGetsStatusOne)
{
    struct {
        std::vector<std::string> options;
        const char *message;
    } cases[] = {
        {{"--no-tcp"}, "The server offers no RTSP over TCP (461 Unsupported Transport), and RTSP "
                       "over UDP is not spoken.\n"},
        {{"--bad-base64"}, "The server's description holds an ASF header that is no Base64 or "
                           "too long.\n"},
        {{"--pgmpu-longer"}, "The server's description holds no ASF header, or one of another "
                             "length than it says.\n"},
        {{"--endless-reply"}, "The server's message head passes 65536 bytes or 200 lines.\n"},
        {{"--packet-longer", "64"}, "Data packet longer than the packet size (3264 > 3200 "
                                    "bytes), not saved.\n"},
        {{"--fragment", "1000", "--fragment-gap", "5"},
         "does not follow, or runs past the packet size; the packet is not saved.\n"},
        {{"--no-eos"}, "Connection reset\n"},
        {{"--interleave-beyond", "3"}, "The server's interleaved data lost its framing.\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        Server s = start_rtsp_server(plus({"--asf", test_data(SINE.name)}, c.options));
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = run_clean({"-t", "5", rtsp_url(s, "/sine64k.wma")}, dir.path, 60);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_GE(count_of(r.out, c.message), 1u) << r.out;
        EXPECT_EQ(count_of(r.out, "Transfer complete.\n"), 0u) << r.out;
    }
}
