// The loopback test server, checked through the harness with a plain
// socket client: what it serves must be right before the CLI tests can
// blame the program for what it stores.

#include "harness.h"
#include "samples.h"
#include "asf_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace mqtest;

namespace {

using mqsamples::FILEPROPS;
using mqsamples::PACKET;
using mqsamples::SINE;
using mqwire::FP_FILE_SIZE, mqwire::FP_FLAGS, mqwire::FP_MAX_PACKET, mqwire::FP_MIN_PACKET,
    mqwire::FP_PACKETS, mqwire::FP_PLAY, mqwire::FP_SEND;
using mqwire::send_time;

// Gives the path, not the bytes: callers hand it to --asf, or read it with read_file or
// asf_packets_of.
std::string sine() { return test_data(SINE.name); }

// Puts one request together by hand, so that the exact bytes sent are known. extra goes in right
// after the request line, so it must hold whole header lines, each with its own CRLF, or be empty.
std::string request(const std::string &target, const std::string &pragma, bool stream,
                    const std::string &extra = "")
{
    std::string r = "GET " + target + " HTTP/1.0\r\n" + extra +
                    "Accept: */*\r\nUser-Agent: NSPlayer/4.1.0.3856\r\n";
    // An absolute target, as sent to a proxy, starts with the scheme and already names its host,
    // so it gets no Host line.
    if (target[0] == '/')
        r += "Host: 127.0.0.1\r\n";
    r += "Pragma: " + pragma + "\r\n";
    // This line is what sets a stream request apart from a probe, which is answered with the
    // stream header alone.
    if (stream)
        r += "Pragma: xPlayStrm=1\r\n";
    // The empty line at the end closes the request. A test that adds header lines later has to
    // insert them before "Connection:", not append them.
    r += "Pragma: xClientGUID={3300AD50-2C39-46C0-AE0A-0123456789AB}\r\n"
         "Connection: Close\r\n\r\n";
    return r;
}

// Asks for the header only: no xPlayStrm line, offset 0:0 and a duration of 0. The target may be a
// path or an absolute URL.
std::string probe_request(const std::string &target = "/sine64k.wma", const std::string &extra = "")
{
    return request(target,
                   "no-cache,rate=1.000000,stream-time=0,stream-offset=0:0,request-context=1,"
                   "max-duration=0",
                   false, extra);
}

// offset is a pair of decimal numbers with a colon between them. To resume, the tests put the
// length already stored in the second, as in "0:32444".
std::string ondemand_request(const std::string &offset)
{
    return request("/sine64k.wma",
                   "no-cache,rate=1.000000,stream-time=0,stream-offset=" + offset +
                       ",request-context=2,max-duration=25030",
                   true);
}

// Names no time and no offset, since a broadcast is joined where it stands.
std::string broadcast_request()
{
    return request("/live", "no-cache,rate=1.000000,request-context=2", true);
}

// Both numbers are 2^32 - 1, which stands for no position: the server starts at packet 0, as it
// does for 0:0.
std::string fresh() { return ondemand_request("4294967295:4294967295"); }

// The checks are EXPECT, because ASSERT cannot be used in a function that returns a value. After a
// failure the caller still gets whatever was parsed, so it has to check the size before it
// indexes.
std::vector<Chunk> chunks_of(const std::string &raw)
{
    Reply r = split_reply(raw);
    EXPECT_EQ(r.code(), 200) << r.head;
    bool complete = false;
    std::vector<Chunk> c = parse_chunks(r.body, &complete);
    EXPECT_TRUE(complete);
    return c;
}

// Keeps the order and drops the header, the end and chunks of other types, so that in a stream
// sent whole from its start, index i is packet i.
std::vector<Chunk> data_chunks(const std::vector<Chunk> &all)
{
    std::vector<Chunk> d;
    for (const Chunk &c : all)
        if (c.type == 'D')
            d.push_back(c);
    return d;
}

} // namespace

// The flags mark where a part stands: 0x0400 the first, 0x0800 the last, 0 one between them. A
// header sent in one chunk is both, so 0x0400 + 0x0800 = 0x0C00.
TEST(Server, ProbeSendsTheStreamHeaderInTheAskedParts)
{
    struct Case {
        const char *parts;
        std::vector<uint16_t> flags;
    } cases[] = {{"1", {0x0C00}}, {"3", {0x0400, 0x0000, 0x0800}}};
    // The expected header is cut from the sample itself, so the parts must join to exactly the
    // bytes of the file.
    std::string header = read_file(sine()).substr(0, SINE.header);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.parts);
        Server s = start_server({"--asf", sine(), "--header-parts", c.parts});
        std::string raw = fetch(s.port, probe_request());
        Reply r = split_reply(raw);
        EXPECT_EQ(r.head.compare(0, 17, "HTTP/1.0 200 OK\r\n"), 0) << r.head;
        EXPECT_NE(r.head.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos);
        EXPECT_NE(r.head.find("\r\nPragma: features=\"seekable,stridable\"\r\n"), std::string::npos);
        std::vector<Chunk> got = chunks_of(raw);
        ASSERT_EQ(got.size(), c.flags.size());
        std::string joined;
        for (size_t i = 0; i < got.size(); i++) {
            // The type is read as a little-endian number: the low byte 0x24 is '$' and the high
            // byte 0x48 is 'H'. Data chunks have 0x4424 and the end 0x4524 in the same way.
            EXPECT_EQ(got[i].type16, 0x4824);
            EXPECT_EQ(got[i].flags, c.flags[i]);
            // The length stands twice in a chunk header, and a sound chunk has the same value in
            // both places.
            EXPECT_EQ(got[i].confirm, got[i].length);
            joined += got[i].body;
        }
        EXPECT_EQ(joined, header);
    }
}

// The bodies of the header chunk and of all data chunks, put one after the other, must give the
// file back byte for byte.
TEST(Server, OnDemandStreamReproducesTheWholeFile)
{
    Server s = start_server({"--asf", sine()});
    std::vector<Chunk> got = chunks_of(fetch(s.port, fresh()));
    // One header chunk, one chunk for each packet and the end chunk. This has to be an ASSERT, as
    // the loop indexes up to SINE.packets.
    ASSERT_EQ(got.size(), 1 + SINE.packets + 1);
    std::string stored = got[0].body;
    for (size_t i = 1; i <= SINE.packets; i++) {
        EXPECT_EQ(got[i].type16, 0x4424);
        // Chunk 0 is the header, so packet numbers run one behind the index.
        EXPECT_EQ(got[i].seq, i - 1);
        EXPECT_EQ(got[i].flags, 0);
        // The length field also counts the 8 bytes of chunk header that follow it, so a packet of
        // 3200 bytes is announced as 3208.
        EXPECT_EQ(got[i].length, 8 + PACKET);
        stored += got[i].body;
    }
    // Compared inside EXPECT_TRUE so that a failure doesn't print two binary files.
    EXPECT_TRUE(stored == read_file(sine())) << "the stream differs from sine64k.wma";
    EXPECT_EQ(got.back().type16, 0x4524);
    // Only the 8 counted header bytes: the end chunk has no body. Its number is one past that of
    // the last packet.
    EXPECT_EQ(got.back().length, 8);
    EXPECT_EQ(got.back().seq, SINE.packets);
}

// The server turns a stored length into the packet to go on with: (length - header) / packet size,
// rounded down. With a header of 444 bytes and packets of 3200, 35643 gives 35199 / 3200 = 10, so
// a packet stored in part is sent again whole.
TEST(Server, StreamOffsetResumesAtThePacketOfTheStoredLength)
{
    struct Case {
        const char *offset;
        uint32_t first;
    } cases[] = {
        {"4294967295:4294967295", 0},
        {"0:0", 0},
        {"0:300", 0},        // inside the header
        {"0:32444", 10},     // header + 10 packets
        {"0:32445", 10},     // one byte into packet 10
        {"0:35643", 10},     // the last byte of packet 10
    };
    std::vector<std::string> packets = asf_packets_of(sine());
    ASSERT_EQ(packets.size(), SINE.packets);
    Server s = start_server({"--asf", sine()});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<Chunk> got = chunks_of(fetch(s.port, ondemand_request(c.offset)));
        // The least a resumed stream can hold is the header, one packet and the end; the lines
        // below index the first two.
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(got[0].type, 'H');
        // The header comes again even when the stream is resumed, so a client that appends has to
        // leave it out.
        EXPECT_EQ(got[0].body.size(), SINE.header);
        EXPECT_EQ(got[1].seq, c.first);
        EXPECT_TRUE(got[1].body == packets[c.first]);
        // Everything from the first packet to the end of the file follows: for 10, all packets but
        // ten.
        EXPECT_EQ(data_chunks(got).size(), SINE.packets - c.first);
    }
}

// A stream request's selection, as a server filters for it: the payloads
// of the streams left out (thinning 2) are removed from every packet, the
// packet keeps its length and reads whole, a packet left with no payload
// is not sent and the others keep their numbers, so that the sequence has
// gaps; what remains is every payload of the selected streams, in order.
// With --all-streams the selection is ignored, as without one.
TEST(Server, ASelectionRemovesThePayloadsOfTheOtherStreams)
{
    using mqsamples::MBR;
    const std::string file = test_data(MBR.name);
    const std::vector<std::string> packets = asf_packets_of(file);
    ASSERT_EQ(packets.size(), MBR.packets);
    // Names each payload of a packet by stream, presentation time and offset, as in "2@3100+0", so
    // that filtered and unfiltered packets can be compared as lists of strings.
    auto payloads = [](const std::string &pkt) {
        mqwire::check_detail::packet_times t;
        EXPECT_TRUE(mqwire::check_detail::read_times(pkt, 0, pkt.size(), &t));
        std::vector<std::string> out;
        for (const auto &p : t.payloads)
            out.push_back(std::to_string(p.stream) + "@" + std::to_string(p.pres) + "+" +
                          std::to_string(p.offset));
        return out;
    };
    const std::string play = request("/mbr.asf",
                                     "no-cache,rate=1.000000,stream-time=0,stream-offset="
                                     "4294967295:4294967295,request-context=2,max-duration=0",
                                     true);
    // Each entry ends in stream number and thinning: "ffff:2:2" leaves stream 2 out, "ffff:1:0"
    // keeps stream 1 whole.
    struct Case {
        const char *entries;
        std::vector<unsigned> sent;     // the streams that arrive
        bool all_streams;
    } cases[] = {
        {"ffff:1:0 ffff:2:2 ffff:3:2 ffff:4:0", {1, 4}, false},
        {"ffff:1:2 ffff:2:2 ffff:3:0 ffff:4:2", {3}, false},
        {"ffff:1:0 ffff:2:0 ffff:3:2 ffff:4:2", {1, 2}, false},
        {"ffff:1:0 ffff:2:2 ffff:3:2 ffff:4:0", {1, 2, 3, 4}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.entries) + (c.all_streams ? " --all-streams" : ""));
        std::vector<std::string> args = {"--asf", file};
        if (c.all_streams)
            args.push_back("--all-streams");
        Server s = start_server(args);
        std::string rq = play;
        // Inserted before the Connection line, since anything after the empty line would no longer
        // belong to the headers.
        rq.insert(rq.find("Connection:"), "Pragma: stream-switch-count=4\r\n"
                                          "Pragma: stream-switch-entry=" + std::string(c.entries) +
                                              "\r\n");
        std::vector<Chunk> got = data_chunks(chunks_of(fetch(s.port, rq)));
        // want is built from the file with the unselected streams taken out, have from what
        // arrived. std::stoul stops at the '@', so it reads just the stream number.
        std::vector<std::string> want, have;
        for (const std::string &p : packets)
            for (const std::string &pl : payloads(p))
                if (std::find(c.sent.begin(), c.sent.end(), (unsigned)std::stoul(pl)) != c.sent.end())
                    want.push_back(pl);
        uint32_t last = 0;
        size_t gaps = 0;
        for (size_t i = 0; i < got.size(); i++) {
            const std::string &pkt = got[i].body;
            EXPECT_EQ(pkt.size(), PACKET);
            EXPECT_EQ(mqwire::check_detail::packet_problem(pkt, 0, pkt.size()), "") << got[i].seq;
            // A number past the end of the file can't come from one of its packets, so the test
            // stops there.
            ASSERT_LT(got[i].seq, packets.size());
            if (i > 0) {
                EXPECT_GT(got[i].seq, last);
                // Adds 1 for each jump in the numbers: 4 after 2 counts, 3 after 2 doesn't.
                gaps += got[i].seq != last + 1;
            }
            last = got[i].seq;
            for (const std::string &pl : payloads(pkt))
                have.push_back(pl);
        }
        EXPECT_EQ(have, want);
        // Gaps must appear exactly when streams were left out. This relies on the sample having
        // packets that hold no payload of the selected streams, in each of the filtered cases.
        EXPECT_EQ(gaps > 0, c.sent.size() < 4) << gaps;
        if (c.sent.size() == 4) {
            // Gaps are counted only between packets that arrived, so a packet lost at either end
            // would not show there; the total is compared as well.
            EXPECT_EQ(got.size(), packets.size());
        }
    }
}

// A broadcast has no known length, so play time, send time and packet count are 0 in its header,
// while the packet size stays. The packets are numbered from 5000 and their times moved on by
// 100000 ms.
TEST(Server, LiveRewritesTheHeaderAndRebasesTimes)
{
    Server s = start_server({"--asf", sine(), "--live"});
    std::vector<Chunk> probe = chunks_of(fetch(s.port, probe_request("/live")));
    ASSERT_EQ(probe.size(), 1u);
    const std::string &h = probe[0].body;
    EXPECT_EQ(le64(h, FILEPROPS + FP_PLAY), 0u);
    EXPECT_EQ(le64(h, FILEPROPS + FP_SEND), 0u);
    EXPECT_EQ(le32(h, FILEPROPS + FP_FLAGS), 1u);  // broadcast
    EXPECT_EQ(le64(h, FILEPROPS + FP_PACKETS), 0u);
    EXPECT_EQ(le32(h, FILEPROPS + FP_MIN_PACKET), PACKET);

    // The probe above showed the header; the features line and the packets are checked on a stream
    // request.
    std::string raw = fetch(s.port, broadcast_request());
    EXPECT_NE(split_reply(raw).head.find("\r\nPragma: features=\"broadcast\"\r\n"), std::string::npos);
    std::vector<Chunk> d = data_chunks(chunks_of(raw));
    ASSERT_EQ(d.size(), SINE.packets);
    EXPECT_EQ(d[0].seq, 5000u);
    EXPECT_EQ(d[1].seq, 5001u);
    // Packet 0: Length Type Flags 09, so the Send Time (0) is at offset 6;
    // the first of its payloads has 8 bytes of replicated data whose
    // presentation time (3100) is at offset 24, and 371 bytes from 30.
    std::string orig = asf_packets_of(sine())[0];
    // Needed before the fixed offsets below are read.
    ASSERT_EQ(d[0].body.size(), PACKET);
    EXPECT_EQ(le32(d[0].body, 6), 100000u);
    // The same shift as the send time: 3100 + 100000. If only one of the two moved, the payload
    // would lose its distance from the time its packet is sent.
    EXPECT_EQ(le32(d[0].body, 24), 103100u);
    // Only the times are rewritten; the payload data must still be that of the file.
    EXPECT_EQ(d[0].body.substr(30, 371), orig.substr(30, 371));
}

// Asks for more packets than the file has, so the stream passes from the last packet back to the
// first. Numbers and times must run on over that seam.
TEST(Server, LiveLoopKeepsTimesGrowing)
{
    Server s = start_server({"--asf", sine(), "--live-loop", "--max-packets", "150"});
    std::vector<Chunk> all = chunks_of(fetch(s.port, broadcast_request()));
    std::vector<Chunk> d = data_chunks(all);
    ASSERT_EQ(d.size(), 150u);
    for (size_t i = 1; i < d.size(); i++) {
        EXPECT_EQ(d[i].seq, d[i - 1].seq + 1);
        // Neighbouring packets may share a send time, so equal is allowed here.
        EXPECT_GE(send_time(d[i].body), send_time(d[i - 1].body)) << "packet " << i;
    }
    // At the seam equal is not enough: the first packet of the second round must be later than the
    // last of the first.
    EXPECT_GT(send_time(d[SINE.packets].body), send_time(d[SINE.packets - 1].body));
    EXPECT_EQ(all.back().type, 'E');
}

// A cut reply must be the exact start of the uncut one, so the whole reply is fetched first from a
// server without the option.
TEST(Server, CloseAfterCutsTheReplyAtThatByte)
{
    std::string whole;
    {
        Server s = start_server({"--asf", sine()});
        whole = fetch(s.port, fresh());
    }
    // The head counts up to and including its empty line, so the first chunk starts at this
    // offset.
    size_t head = split_reply(whole).head.size();
    ASSERT_GT(head, 20u);
    // A chunk header takes 12 bytes: type and length, then the 8 that the length counts. The last
    // cut is therefore 100 bytes into the body of the first data chunk, at head + 12 + 444 + 12 +
    // 100 = head + 568.
    const size_t cuts[] = {10,                                   // in the status line
                           head + 5,                             // in the first chunk header
                           head + 12 + SINE.header + 12 + 100};  // in packet 0
    for (size_t n : cuts) {
        SCOPED_TRACE(n);
        Server s = start_server({"--asf", sine(), "--close-after", std::to_string(n)});
        EXPECT_EQ(fetch(s.port, probe_request()).size(), head + 12 + SINE.header);  // probes whole
        std::string got = fetch(s.port, fresh());
        EXPECT_EQ(got.size(), n);
        EXPECT_TRUE(got == whole.substr(0, n));
    }
    // With --close-after-once the cut is used up by the first stream request. The second request
    // has the same text as fresh(), so the full reply comes from what the server remembers, not
    // from a different question.
    Server once = start_server({"--asf", sine(), "--close-after", "1000", "--close-after-once"});
    EXPECT_EQ(fetch(once.port, fresh()).size(), 1000u);
    EXPECT_TRUE(fetch(once.port, ondemand_request("4294967295:4294967295")) == whole);
}

// Each option spoils one thing and leaves the rest of the stream as it was, so the tests of the
// program can tell which fault it met.
TEST(Server, FaultOptionsShapeTheChunks)
{
    // Packet 0 of sine64k.wma declares 83 bytes of padding.
    const size_t pad = mqsamples::SINE_FIRST_PADDING;
    Server strip = start_server({"--asf", sine(), "--strip-padding"});
    std::vector<Chunk> d = data_chunks(chunks_of(fetch(strip.port, fresh())));
    ASSERT_EQ(d.size(), SINE.packets);
    // The padding is left off the end of the chunk and the length follows it: 3200 - 83 = 3117
    // bytes of body, announced as 3125.
    EXPECT_EQ(d[0].body.size(), PACKET - pad);
    EXPECT_EQ(d[0].length, 8 + PACKET - pad);

    Server faults = start_server({"--asf", sine(), "--unknown-chunk-after", "1",
                                  "--empty-chunk-at", "3", "--bad-confirmation-at", "5"});
    // Parsed without chunks_of, which would also demand that the stream be found complete.
    Reply r = split_reply(fetch(faults.port, fresh()));
    std::vector<Chunk> got = parse_chunks(r.body);
    ASSERT_GT(got.size(), 8u);
    // $H, $D 0, $D 1, $X, $D 2, $D 3 (empty), $D 4, $D 5 (bad confirmation)
    EXPECT_EQ(got[3].type16, 0x5824);
    // 8 counted header bytes and 8 of body. The extra chunk comes after packet 1 and takes no
    // packet number, so the next data chunk is still number 2.
    EXPECT_EQ(got[3].length, 16);
    EXPECT_EQ(got[4].seq, 2u);
    EXPECT_EQ(got[5].seq, 3u);
    // The empty chunk keeps its number, 3, and the packet after it arrives in full.
    EXPECT_EQ(got[5].length, 8);
    EXPECT_EQ(got[5].body, "");
    EXPECT_EQ(got[6].body.size(), PACKET);
    EXPECT_EQ(got[7].seq, 5u);
    EXPECT_EQ(got[7].length, 8 + PACKET);
    // Only the second copy of the length is wrong; the first one still gives the true size, so the
    // chunk can be read.
    EXPECT_NE(got[7].confirm, got[7].length);
}

// Two gates are tried one at a time. With --auth, missing or wrong credentials get 401 and right
// ones 200. The form of the target must fit the server: an absolute URL is refused without
// --proxy, a bare path with it.
TEST(Server, RequestGateAnswersAuthorizationAndProxyForm)
{
    std::string good = "Authorization: Basic " + base64("joe:s3cret") + "\r\n";
    std::string bad = "Authorization: Basic " + base64("joe:wrong") + "\r\n";
    struct Case {
        std::vector<std::string> args;
        std::string request;
        int code;
    } cases[] = {
        {{"--auth", "joe:s3cret"}, probe_request(), 401},
        {{"--auth", "joe:s3cret"}, probe_request("/sine64k.wma", bad), 401},
        {{"--auth", "joe:s3cret"}, probe_request("/sine64k.wma", good), 200},
        {{}, probe_request("http://127.0.0.1:8080/sine64k.wma"), 400},
        {{"--proxy"}, probe_request("http://127.0.0.1:8080/sine64k.wma"), 200},
        {{"--proxy"}, probe_request(), 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        std::vector<std::string> args = {"--asf", sine()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Server s = start_server(args);
        // The connection goes to the server's own port, whatever port the URL in the request
        // names.
        Reply r = split_reply(fetch(s.port, c.request));
        EXPECT_EQ(r.code(), c.code) << r.head;
        if (c.code == 401) {
            EXPECT_NE(r.head.find("\r\nWWW-Authenticate: Basic realm=\"test\"\r\n"), std::string::npos);
        }
    }
}

// Replies given with --reply are sent in their order, one for each request, and the last is
// repeated once they run out: a, b, b.
TEST(Server, ScriptedRepliesGoOutVerbatim)
{
    TempDir t;
    std::string a = http_reply("HTTP/1.0 404 Not Found", {"Content-Type: text/html"}, "gone");
    std::string b = http_reply("HTTP/1.0 200 OK", {"Content-Type: application/octet-stream"},
                               chunk('H', 0, 0x0C00, "xy") + end_chunk(0));
    write_file(t.path + "/a", a);
    write_file(t.path + "/b", b);
    Server s = start_server({"--reply", t.path + "/a", "--reply", t.path + "/b"});
    EXPECT_EQ(fetch(s.port, probe_request()), a);
    EXPECT_EQ(fetch(s.port, probe_request()), b);
    EXPECT_EQ(fetch(s.port, probe_request()), b);

    write_file(t.path + "/asx", "<ASX version=\"3\"></ASX>\r\n");
    // Here the server builds the reply from its pieces. The whole text is compared, so a header
    // line it added by itself would fail the test.
    Server simple = start_server({"--status", "HTTP/1.0 200 OK", "--header", "Content-Type: video/x-ms-asf",
                                  "--body", t.path + "/asx"});
    EXPECT_EQ(fetch(simple.port, probe_request()),
              "HTTP/1.0 200 OK\r\nContent-Type: video/x-ms-asf\r\n\r\n<ASX version=\"3\"></ASX>\r\n");
}

// Two requests that are easily damaged by a log: one with CRLF, and one with bare line feeds, a
// byte above 127, an empty header value and a line of "=== end" in its middle.
TEST(Server, LogHoldsEveryRequestExactly)
{
    Server s = start_server({"--asf", sine(), "--max-connections", "2"});
    std::string crlf = probe_request();
    std::string lf = std::string("GET /odd\xff HTTP/1.0\nX: \n=== end\n") + "\n";
    fetch(s.port, crlf);
    fetch(s.port, lf);
    // After two connections the server ends by itself, so its log is finished before it is read.
    EXPECT_EQ(wait_server(s, 10000), 0);
    std::vector<std::string> got = server_requests(s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], crlf);
    EXPECT_EQ(got[1], lf);
}

// Checks the generated stream against its own header fields, and with ffprobe where that is
// installed.
TEST(Server, SyntheticStreamIsWellFormedAsf)
{
    Server s = start_server({"--synthetic", "20,512"});
    std::vector<Chunk> got = chunks_of(fetch(s.port, fresh()));
    // 20 packets with the header chunk before them and the end chunk after them.
    ASSERT_EQ(got.size(), 22u);
    const std::string &h = got[0].body;
    // The object is searched for by its identifier, as FILEPROPS is used here only for the sample
    // file.
    size_t fp = h.find(mqwire::FILE_PROPERTIES_ID);
    ASSERT_NE(fp, std::string::npos);
    // The header chunk holds the whole Header Object and the fixed start of the Data Object, so
    // the packets can follow it directly.
    EXPECT_EQ(h.size(), le64(h, mqwire::OBJECT_SIZE) + mqwire::DATA_HEADER_SIZE);
    EXPECT_EQ(le32(h, fp + FP_MIN_PACKET), 512u);
    EXPECT_EQ(le32(h, fp + FP_MAX_PACKET), 512u);
    std::string file = h;
    for (size_t i = 1; i <= 20; i++) {
        ASSERT_EQ(got[i].body.size(), 512u);
        // Packets are 100 ms apart by default: 0 for the first, 1900 for the twentieth.
        EXPECT_EQ(le32(got[i].body, 6), 100 * (i - 1));  // send time
        file += got[i].body;
    }
    // The size in the header must be that of the file a client would store: the header and 20 *
    // 512 = 10240 bytes.
    EXPECT_EQ(le64(h, fp + FP_FILE_SIZE), file.size());
    // Skipped only here, when the checks that need no tool have been made.
    if (!have_ffprobe())
        GTEST_SKIP() << "ffprobe not installed (apt-get install ffmpeg): the synthetic stream was "
                        "not probed";
    TempDir t;
    write_file(t.path + "/syn.asf", file);
    std::string probe = ffprobe(t.path + "/syn.asf");
    EXPECT_EQ(ffprobe_value(probe, "nb_streams"), "1") << probe;
    EXPECT_EQ(ffprobe_value(probe, "codec_type"), "audio") << probe;
}
