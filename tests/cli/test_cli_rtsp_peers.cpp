// The RTSP test server (rtsp_server) proved on its own and against two
// clients nobody here wrote.
//
// A small reference client in this file speaks the exchange (OPTIONS,
// DESCRIBE, SETUP, PLAY, the EndOfStream notice answered, TEARDOWN),
// depacketizes the interleaved RTP (fragments per channel, either reading
// of Length, the padding written back) and compares the packets with the
// file's: every packing gives the file's packets, resuming by x-asf-byte
// and npt starts where it should, the faults are what they claim.
//
// GStreamer's rtspsrc and rtpasfdepay store the header and the packets of
// the stream; they cannot take several packets in one RTP packet (they
// store nothing), and gst-launch links one pad only, so every packet goes on
// the first channel. Against a server that sends as fast as it can,
// GStreamer at times stalls a few packets before the end and never ends;
// paced at 20 times real time it stores every packet. What is asserted: the
// header, then whole packets equal to the file's first k packets, k at least
// the count less 2, the run bounded by a timeout.
//
// FFmpeg enters its Windows Media mode on a Server line of "WMServer/": its
// SETUP's Transport then ends in ";mode=play", which it leaves out for
// another server. Both peers answer Basic and Digest.

#include "harness.h"
#include "samples.h"

#include "asf/asf.h"

#include "../server/md5.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace mqtest;

namespace {

using mqsamples::PACKET;
using mqsamples::SINE;
using mqsamples::TESTSRC;

// ---------------------------------------------------------------- bytes

uint32_t be(const std::string &s, size_t off, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = v << 8 | (unsigned char)s.at(off + i);
    return v;
}

std::string unbase64(const std::string &in, bool *ok)
{
    static const std::string abc =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    *ok = in.size() % 4 == 0;
    for (char c : in) {
        if (c == '=')
            break;
        size_t v = abc.find(c);
        if (v == std::string::npos) {
            *ok = false;
            return out;
        }
        acc = acc << 6 | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += (char)(acc >> bits & 0xFF);
        }
    }
    return out;
}

// The value of a header line "Name: value" in a message head, "" if none.
std::string field(const std::string &head, const std::string &name)
{
    size_t pos = 0;
    while (pos < head.size()) {
        size_t nl = head.find("\r\n", pos);
        if (nl == std::string::npos)
            nl = head.size();
        std::string line = head.substr(pos, nl - pos);
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':')
            return line.substr(line.find_first_not_of(' ', name.size() + 1));
        pos = nl + 2;
    }
    return "";
}

// A packet written back to the packet size as a recorder stores it: zeros
// appended, the Padding Length grown by them, an explicit Packet Length
// made the size. The fields follow the error correction data and the two
// flag bytes: Packet Length (type in bits 5-6 of the Length Type Flags),
// Sequence (bits 1-2), Padding Length (bits 3-4).
std::string repadded(std::string pkt, size_t size)
{
    if (pkt.empty() || pkt.size() >= size)
        return pkt;
    static const size_t width[4] = {0, 1, 2, 4};
    size_t at = ((unsigned char)pkt[0] & 0x80) ? 1 + ((unsigned char)pkt[0] & 0x0F) : 0;
    unsigned ltf = (unsigned char)pkt.at(at);
    size_t len_at = at + 2, len_w = width[ltf >> 5 & 3];
    size_t pad_at = len_at + len_w + width[ltf >> 1 & 3], pad_w = width[ltf >> 3 & 3];
    if (pad_w == 0)
        return pkt;  // no Padding Length: cannot be shorter, left as it came
    auto get = [&](size_t off, size_t n) {
        uint32_t v = 0;
        for (size_t i = n; i-- > 0;)
            v = v << 8 | (unsigned char)pkt.at(off + i);
        return v;
    };
    auto put = [&](size_t off, size_t n, uint32_t v) {
        for (size_t i = 0; i < n; i++)
            pkt.at(off + i) = (char)(v >> (8 * i) & 0xFF);
    };
    uint32_t padding = get(pad_at, pad_w) + (uint32_t)(size - pkt.size());
    put(pad_at, pad_w, padding);
    if (len_w)
        put(len_at, len_w, (uint32_t)size);
    pkt.resize(size, '\0');
    return pkt;
}

// ---------------------------------------------------------------- a client

// One item read from the connection: an interleaved frame or a message.
struct Item {
    bool frame = false;
    int channel = 0;
    std::string data;  // the RTP packet, or the message's head and body
};

struct Client {
    int fd = -1;
    std::string in;
    int cseq = 0;
    std::string session;
    std::vector<std::string> sent;  // every message sent, for the log

    explicit Client(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0)
            ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    }
    ~Client() { hang_up(); }
    void hang_up()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    void send_raw(const std::string &m)
    {
        sent.push_back(m);
        size_t done = 0;
        while (done < m.size()) {
            ssize_t k = ::send(fd, m.data() + done, m.size() - done, MSG_NOSIGNAL);
            if (k <= 0)
                return;
            done += (size_t)k;
        }
    }

    void request(const std::string &method, const std::string &url,
                 const std::vector<std::string> &lines = {})
    {
        std::string m = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n";
        if (!session.empty())
            m += "Session: " + session + "\r\n";
        for (const std::string &l : lines)
            m += l + "\r\n";
        send_raw(m + "\r\n");
    }

    // More bytes within ms; false at the close or when none came.
    bool fill(int ms)
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in.append(buf, (size_t)n);
        return true;
    }

    // The next frame or message; false at the close (or 20 s of nothing).
    bool next(Item *it)
    {
        for (;;) {
            if (!in.empty() && in[0] == '$' && in.size() >= 4) {
                size_t len = be(in, 2, 2);
                if (in.size() >= 4 + len) {
                    it->frame = true;
                    it->channel = (unsigned char)in[1];
                    it->data = in.substr(4, len);
                    in.erase(0, 4 + len);
                    return true;
                }
            } else if (!in.empty() && in[0] != '$') {
                size_t end = in.find("\r\n\r\n");
                if (end != std::string::npos) {
                    std::string head = in.substr(0, end + 4);
                    size_t body = (size_t)std::strtoul(field(head, "Content-Length").c_str(), nullptr, 10);
                    if (in.size() >= head.size() + body) {
                        it->frame = false;
                        it->data = in.substr(0, head.size() + body);
                        in.erase(0, it->data.size());
                        return true;
                    }
                }
            }
            if (!fill(20000))
                return false;
        }
    }

    // The reply to the last request; frames before it are dropped.
    std::string reply()
    {
        Item it;
        while (next(&it))
            if (!it.frame)
                return it.data;
        return "";
    }
};

int status_of(const std::string &reply)
{
    return reply.compare(0, 9, "RTSP/1.0 ") == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

// What the SDP says.
struct Sdp {
    std::string header;                 // a=pgmpu decoded
    bool base64_ok = false;
    std::vector<std::string> controls;  // per m= line
    std::vector<unsigned> streams;      // its a=stream
    std::string text;
};

Sdp parse_sdp(const std::string &body)
{
    Sdp s;
    s.text = body;
    const std::string pgmpu = "a=pgmpu:data:application/vnd.ms.wms-hdr.asfv1;base64,";
    size_t pos = 0;
    bool media = false;
    while (pos < body.size()) {
        size_t nl = body.find("\r\n", pos);
        if (nl == std::string::npos)
            nl = body.size();
        std::string l = body.substr(pos, nl - pos);
        pos = nl + 2;
        if (l.compare(0, 2, "m=") == 0)
            media = true;
        else if (l.compare(0, pgmpu.size(), pgmpu) == 0)
            s.header = unbase64(l.substr(pgmpu.size()), &s.base64_ok);
        else if (media && l.compare(0, 10, "a=control:") == 0)
            s.controls.push_back(l.substr(10));
        else if (media && l.compare(0, 9, "a=stream:") == 0)
            s.streams.push_back((unsigned)std::atoi(l.c_str() + 9));
    }
    return s;
}

// A whole exchange with the server: what came back.
struct Played {
    std::string options, describe, play;  // the replies
    std::vector<std::string> setups;
    Sdp sdp;
    std::vector<Item> frames;             // the media, in arrival order
    std::string notice;                   // the EndOfStream SET_PARAMETER
    bool next_entry = false;              // it said a playlist entry follows
    bool closed_after_teardown = false;
};

struct PlayWith {
    std::vector<std::string> setup;       // the controls to set up; empty: all
    std::string range;                    // PLAY's Range, "" for none
    bool keepalive = false;               // a GET_PARAMETER after every 10 frames
};

Played play(Client &c, const std::string &url, const PlayWith &w = PlayWith())
{
    Played p;
    c.request("OPTIONS", url, {"Supported: com.microsoft.wm.srvppair, com.microsoft.wm.sswitch, com.microsoft.wm.eosmsg"});
    p.options = c.reply();
    c.request("DESCRIBE", url, {"Accept: application/sdp"});
    p.describe = c.reply();
    p.sdp = parse_sdp(p.describe.substr(std::min(p.describe.size(), p.describe.find("\r\n\r\n") + 4)));
    std::vector<std::string> controls = w.setup.empty() ? p.sdp.controls : w.setup;
    for (size_t i = 0; i < controls.size(); i++) {
        c.request("SETUP", url + "/" + controls[i],
                  {"Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * i) + "-" +
                   std::to_string(2 * i + 1)});
        p.setups.push_back(c.reply());
        if (c.session.empty()) {
            std::string s = field(p.setups.back(), "Session");
            c.session = s.substr(0, s.find(';'));
        }
    }
    c.request("PLAY", url, w.range.empty() ? std::vector<std::string>() : std::vector<std::string>{"Range: " + w.range});
    p.play = c.reply();
    if (status_of(p.play) != 200)
        return p;
    Item it;
    while (c.next(&it)) {
        if (it.frame) {
            p.frames.push_back(it);
            if (w.keepalive && p.frames.size() % 10 == 0)
                c.request("GET_PARAMETER", url);
            continue;
        }
        if (it.data.compare(0, 14, "SET_PARAMETER ") != 0)
            continue;  // a keep-alive's reply
        p.notice = it.data;
        c.send_raw("RTSP/1.0 200 OK\r\nCSeq: " + field(it.data, "CSeq") + "\r\nSession: " + c.session + "\r\n\r\n");
        if (it.data.find("\r\nEnd-Of-Playlist-Entry: true\r\n") != std::string::npos) {
            p.next_entry = true;
            break;
        }
        c.request("TEARDOWN", url);
        if (status_of(c.reply()) == 200)
            p.closed_after_teardown = !c.fill(10000);
        c.hang_up();
        break;
    }
    return p;
}

// The ASF packets of the frames, reassembled per channel, each written back
// to the packet size; a fragment whose Offset is not what the channel holds,
// or a packet past the packet size, is damage and not kept.
struct Depacketized {
    std::vector<std::string> packets;     // re-padded
    std::vector<size_t> received_sizes;   // as they came
    std::vector<uint32_t> location_ids;   // the I fields, where present
    std::vector<std::string> problems;
};

Depacketized depacketize(const std::vector<Item> &frames, bool length_counts_header, size_t size)
{
    Depacketized d;
    std::map<int, std::string> partial;
    std::map<int, uint16_t> seq;
    auto keep = [&](const std::string &pkt) {
        if (pkt.size() > size) {
            d.problems.push_back("a packet of " + std::to_string(pkt.size()) + " bytes");
            return;
        }
        d.received_sizes.push_back(pkt.size());
        d.packets.push_back(repadded(pkt, size));
    };
    for (const Item &f : frames) {
        const std::string &r = f.data;
        if (r.size() < 12 || ((unsigned char)r[0] >> 6) != 2 || ((unsigned char)r[1] & 0x7F) != 96) {
            d.problems.push_back("no RTP packet of PT 96");
            continue;
        }
        bool marker = (unsigned char)r[1] & 0x80;
        uint16_t s = (uint16_t)be(r, 2, 2);
        if (seq.count(f.channel) && (uint16_t)(seq[f.channel] + 1) != s)
            d.problems.push_back("sequence " + std::to_string(s) + " after " + std::to_string(seq[f.channel]));
        seq[f.channel] = s;
        uint32_t timestamp = be(r, 4, 4);
        bool first = true, last_whole = false;
        for (size_t pos = 12; pos < r.size();) {
            if (r.size() - pos < 4) {
                d.problems.push_back("a cut payload format header");
                break;
            }
            unsigned flags = (unsigned char)r[pos];
            uint32_t value = be(r, pos + 1, 3);
            size_t hs = 4 + 4 * (size_t)(((flags & 0x20) != 0) + ((flags & 0x10) != 0) + ((flags & 0x08) != 0));
            if (r.size() - pos < hs) {
                d.problems.push_back("a cut payload format header");
                break;
            }
            if ((flags & 0x08) && ((flags & 0x40) || value == 0))
                d.location_ids.push_back(be(r, pos + hs - 4, 4));
            if (flags & 0x40) {
                size_t n = length_counts_header ? value - std::min<size_t>(value, hs) : value;
                if (n > r.size() - pos - hs) {
                    d.problems.push_back("a Length past the RTP packet");
                    break;
                }
                std::string pkt = r.substr(pos + hs, n);
                if (first && mqwire::send_time(pkt) != timestamp)
                    d.problems.push_back("an RTP timestamp that is not the Send Time");
                keep(pkt);
                last_whole = true;
                pos += hs + n;
            } else {
                std::string &part = partial[f.channel];
                if (value != part.size()) {
                    d.problems.push_back("a fragment at offset " + std::to_string(value) + " after " +
                                         std::to_string(part.size()) + " bytes");
                    part.clear();
                    break;
                }
                part += r.substr(pos + hs);
                if (marker) {
                    keep(part);
                    part.clear();
                }
                break;
            }
            first = false;
        }
        if (last_whole && !marker)
            d.problems.push_back("no M bit on an RTP packet that ends a packet");
    }
    return d;
}

std::vector<std::string> file_packets(const mqsamples::Sample &sample)
{
    return asf_packets_of(test_data(sample.name));
}

std::string file_header(const mqsamples::Sample &sample)
{
    return asf_header_of(test_data(sample.name));
}

Server one_connection(const mqsamples::Sample &sample, const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"--asf", test_data(sample.name), "--max-connections", "1"};
    all.insert(all.end(), args.begin(), args.end());
    return start_rtsp_server(all);
}

// ---------------------------------------------------------------- the server

struct Packing {
    const char *what;
    const mqsamples::Sample *sample;
    std::vector<std::string> args;
    bool length_counts_header;
};

const Packing PACKINGS[] = {
    {"whole packets", &SINE, {}, true},
    {"Length of the packet alone", &SINE, {"--length", "packet"}, false},
    {"fragments", &TESTSRC, {"--fragment", "1000"}, true},
    {"fragments with every field", &TESTSRC, {"--fragment", "777", "--pf-fields", "RDI"}, true},
    {"several packets per RTP packet", &TESTSRC, {"--several", "3"}, true},
    {"several, stripped, packet Lengths, every field", &SINE,
     {"--several", "4", "--strip-padding", "--length", "packet", "--pf-fields", "RDI"}, false},
    {"padding stripped", &SINE, {"--strip-padding"}, true},
    {"stripped fragments", &TESTSRC, {"--strip-padding", "--fragment", "1500", "--pf-fields", "I"}, true},
    {"channels of the streams", &TESTSRC, {"--channels", "stream", "--several", "2"}, true},
};

// Every packing carries the file's header and packets: depacketized and
// padded back they are the file's, byte for byte, in order; the log holds
// what the client sent; the exchange is as a Windows Media server has it.
TEST(RtspServer, EveryPackingCarriesTheFilesPackets)
{
    for (const Packing &k : PACKINGS) {
        SCOPED_TRACE(k.what);
        Server s = one_connection(*k.sample, k.args);
        ASSERT_GT(s.port, 0);
        Client c(s.port);
        std::string url = rtsp_url(s, "/clip.wmv");
        Played p = play(c, url);
        EXPECT_EQ(status_of(p.options), 200) << p.options;
        EXPECT_EQ(field(p.options, "Server"), "WMServer/9.1.1.5000");
        EXPECT_NE(field(p.options, "Supported").find("com.microsoft.wm.eosmsg"), std::string::npos);
        EXPECT_EQ(field(p.describe, "Content-Base"), url + "/");
        EXPECT_TRUE(p.sdp.base64_ok);
        EXPECT_EQ(p.sdp.header, file_header(*k.sample));
        EXPECT_NE(p.sdp.text.find("a=maxps:3200\r\n"), std::string::npos) << p.sdp.text;
        EXPECT_NE(p.sdp.text.find("a=range:npt=0.000000-25.0"), std::string::npos) << p.sdp.text;
        std::vector<unsigned> want_streams = k.sample == &SINE ? std::vector<unsigned>{1}
                                                               : std::vector<unsigned>{1, 2};
        EXPECT_EQ(p.sdp.streams, want_streams);
        for (const std::string &r : p.setups) {
            EXPECT_EQ(status_of(r), 200) << r;
            EXPECT_NE(field(r, "Transport").find("RTP/AVP/TCP;unicast;interleaved="), std::string::npos) << r;
        }
        EXPECT_NE(field(p.setups.at(0), "Session").find(";timeout=60"), std::string::npos);
        EXPECT_EQ(status_of(p.play), 200) << p.play;

        Depacketized d = depacketize(p.frames, k.length_counts_header, PACKET);
        EXPECT_EQ(d.problems, std::vector<std::string>());
        EXPECT_TRUE(d.packets == file_packets(*k.sample))
            << d.packets.size() << " packets, not the file's " << file_packets(*k.sample).size();
        if (!d.location_ids.empty()) {
            ASSERT_EQ(d.location_ids.size(), d.packets.size());
            for (size_t i = 0; i < d.location_ids.size(); i++)
                EXPECT_EQ(d.location_ids[i], i);
        }
        bool stripped = std::find(k.args.begin(), k.args.end(), "--strip-padding") != k.args.end();
        if (k.sample == &SINE) {  // packet 0 declares 83 bytes of padding
            EXPECT_EQ(d.received_sizes.at(0), stripped ? PACKET - mqsamples::SINE_FIRST_PADDING : PACKET);
        }
        std::set<int> channels;
        for (const Item &f : p.frames)
            channels.insert(f.channel);
        EXPECT_EQ(channels.size(), k.args.size() >= 2 && k.args[1] == "stream" ? 2u : 1u);

        // The notice: the seq after the last one of every channel.
        EXPECT_NE(p.notice.find("X-Notice: 2101 \"End-of-Stream Reached\"\r\n"), std::string::npos) << p.notice;
        EXPECT_EQ(field(p.notice, "Content-Type"), "application/x-wms-extension-cmd");
        EXPECT_EQ(p.notice.substr(p.notice.find("\r\n\r\n") + 4), "Session: " + c.session + "\r\nEOF: true\r\n");
        std::map<int, uint16_t> next_seq;
        for (const Item &f : p.frames)
            next_seq[f.channel] = (uint16_t)(be(f.data, 2, 2) + 1);
        std::string info = field(p.notice, "RTP-Info");
        for (size_t i = 0; i < p.sdp.controls.size(); i++) {
            uint16_t want = next_seq.count((int)(2 * i)) ? next_seq[(int)(2 * i)] : 1000;
            EXPECT_NE(info.find(url + "/" + p.sdp.controls[i] + ";seq=" + std::to_string(want)),
                      std::string::npos) << info;
        }
        EXPECT_TRUE(p.closed_after_teardown);
        EXPECT_EQ(wait_server(s, 15000), 0);
        std::vector<std::string> log = server_requests(s);
        EXPECT_TRUE(log == c.sent) << log.size() << " logged, " << c.sent.size() << " sent";
    }
}

} // namespace

namespace {

// ------------------------------------------------------------------ peers

bool runs(const std::vector<std::string> &argv)
{
    Run r = run_program(argv, "", 30);
    return !r.timed_out && r.status == 0;
}

bool have_gstreamer()
{
    static int known = -1;
    if (known < 0)
        known = runs({"gst-inspect-1.0", "rtspsrc"}) && runs({"gst-inspect-1.0", "rtpasfdepay"}) &&
                runs({"gst-inspect-1.0", "rtspwms"});
    return known == 1;
}

bool have_ffmpeg()
{
    static int known = -1;
    if (known < 0)
        known = runs({"ffmpeg", "-version"});
    return known == 1;
}

// gst-launch-1.0 recording url into dir/g.asf; with two pads, the first
// two streams' pads each into a file of its own, dir/g0.asf and dir/g1.asf.
// A run that stalls gets SIGINT after 30 s (-e: the pipeline ends as at
// the stream's end), then SIGKILL.
Run gst_record(const std::string &url, const std::string &dir, const std::vector<std::string> &props = {},
               int pads = 1)
{
    std::vector<std::string> argv = {"timeout", "-s", "INT", "-k", "5", "30", "gst-launch-1.0", "-e",
                                     "rtspsrc", "name=src", "location=" + url, "protocols=tcp", "buffer-mode=0"};
    argv.insert(argv.end(), props.begin(), props.end());
    if (pads == 1)
        argv.insert(argv.end(), {"!", "rtpasfdepay", "!", "filesink", "location=" + dir + "/g.asf"});
    else
        for (int i = 0; i < pads; i++)
            argv.insert(argv.end(), {"src.", "!", "rtpasfdepay", "!", "filesink",
                                     "location=" + dir + "/g" + std::to_string(i) + ".asf"});
    return run_program(argv, dir, 60);
}

// FFmpeg reading url (its packets thrown away); bounded as gst_record. It
// does not act on the EndOfStream notice (it answers 501 and reads on until
// the server closes), so its servers close after the last packet.
Run ffmpeg_read(const std::string &url, const std::string &dir)
{
    return run_program({"timeout", "-k", "5", "30", "ffmpeg", "-nostdin", "-hide_banner", "-v", "error",
                        "-rtsp_transport", "tcp", "-i", url, "-c", "copy", "-f", "null", "-"},
                       dir, 60);
}

// The live header as the server makes it: File Size, Data Packets Count,
// Play and Send Duration 0, Flags 1 (broadcast), the Data Object's size and
// count 0; and the packets with 100000 ms (--time-base) on their times.
std::string live_header(std::string h)
{
    using namespace mqwire;
    const size_t fp = mqsamples::FILEPROPS;
    for (size_t off : {FP_FILE_SIZE, FP_PACKETS, FP_PLAY, FP_SEND})
        put_le64(h, fp + off, 0);
    put_le32(h, fp + FP_FLAGS, 1);
    put_le64(h, h.size() - DATA_HEADER_SIZE + DO_SIZE, 0);
    put_le64(h, h.size() - DATA_HEADER_SIZE + DO_PACKETS, 0);
    return h;
}

std::vector<std::string> live_packets(std::vector<std::string> packets)
{
    for (std::string &p : packets)
        mqwire::shift_times(p, 100000);
    return packets;
}

// What GStreamer stored is the header and then whole packets, the first k
// of the stream's, k at least the count less 2.
void expect_stored_prefix(const std::string &stored, const std::string &header,
                          const std::vector<std::string> &packets)
{
    ASSERT_GE(stored.size(), header.size());
    EXPECT_TRUE(stored.compare(0, header.size(), header) == 0) << "not the stream's header";
    std::string body = stored.substr(header.size());
    EXPECT_EQ(body.size() % PACKET, 0u) << "a part of a packet stored";
    size_t k = body.size() / PACKET;
    EXPECT_GE(k + 2, packets.size()) << "only " << k << " of " << packets.size() << " packets";
    for (size_t i = 0; i < k && i < packets.size(); i++)
        if (body.compare(i * PACKET, PACKET, packets[i]) != 0) {
            ADD_FAILURE() << "packet " << i << " is not the file's";
            break;
        }
}

// Per stream's channel, each of GStreamer's depayloaders stores the header
// and the packets of its channel: each file whole packets of the file's,
// in order, and together every packet once (all but 2 at the least).
void expect_stored_per_channel(const std::vector<std::string> &stored, const std::string &header,
                               const std::vector<std::string> &packets)
{
    std::vector<int> seen(packets.size(), 0);
    size_t total = 0;
    for (const std::string &f : stored) {
        ASSERT_GE(f.size(), header.size());
        EXPECT_TRUE(f.compare(0, header.size(), header) == 0) << "not the stream's header";
        EXPECT_EQ((f.size() - header.size()) % PACKET, 0u) << "a part of a packet stored";
        size_t at = 0;  // the file's packets in order
        for (size_t pos = header.size(); pos + PACKET <= f.size(); pos += PACKET) {
            while (at < packets.size() && f.compare(pos, PACKET, packets[at]) != 0)
                at++;
            if (at == packets.size()) {
                ADD_FAILURE() << "a stored packet is not the file's next one";
                break;
            }
            seen[at++]++;
            total++;
        }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), (long)total) << "a packet stored twice";
    EXPECT_GE(total + 2, packets.size()) << "only " << total << " of " << packets.size() << " packets";
}

// The packings GStreamer takes: one ASF packet per RTP packet, on the
// first channel or, with a depayloader on each stream's pad, on the
// channel of each packet's stream.
struct GstCase {
    const char *what;
    const mqsamples::Sample *sample;
    std::vector<std::string> args;
    bool live;
    int pads = 1;
};
const GstCase GST_CASES[] = {
    {"whole packets", &SINE, {}, false},
    {"Length of the packet alone", &SINE, {"--length", "packet"}, false},
    {"fragments", &TESTSRC, {"--fragment", "1000"}, false},
    {"padding stripped", &SINE, {"--strip-padding"}, false},
    {"stripped fragments with every field", &TESTSRC,
     {"--strip-padding", "--fragment", "700", "--pf-fields", "RDI"}, false},
    {"a live broadcast", &SINE, {"--live"}, true},
    {"channels of the streams", &TESTSRC, {"--channels", "stream"}, false, 2},
};

TEST(RtspPeers, GstreamerStoresEveryPacket)
{
    if (!have_gstreamer())
        GTEST_SKIP() << "GStreamer's rtspsrc, rtspwms and rtpasfdepay are not installed "
                        "(gstreamer1.0-tools, -plugins-good, -plugins-ugly; tools/ensure-deps.sh test)";
    for (const GstCase &k : GST_CASES) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> args = {"--speed", "20"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        Server s = one_connection(*k.sample, args);
        TempDir dir;
        // Its exit status is not asserted: a stalled run ends by the
        // timeout's signals; what it stored is the witness.
        mqtest::Run r = gst_record(rtsp_url(s, "/clip.wmv"), dir.path, {}, k.pads);
        SCOPED_TRACE("gst-launch-1.0 printed: " + r.out + r.err);
        std::string header = file_header(*k.sample);
        std::vector<std::string> packets = file_packets(*k.sample);
        if (k.live) {
            header = live_header(header);
            packets = live_packets(packets);
        }
        if (k.pads == 1)
            expect_stored_prefix(read_file(dir.path + "/g.asf"), header, packets);
        else
            expect_stored_per_channel({read_file(dir.path + "/g0.asf"), read_file(dir.path + "/g1.asf")},
                                      header, packets);
        // It asked for the stream as a Windows Media client does, and
        // answered the notice (by sending it back).
        std::vector<std::string> log = server_requests(s);
        bool wms = false, answered = false;
        for (const std::string &m : log) {
            wms = wms || m.compare(0, 6, "SETUP ") == 0;
            answered = answered || (m.compare(0, 14, "SET_PARAMETER ") == 0 &&
                                    m.find("EOF: true") != std::string::npos);
        }
        EXPECT_TRUE(wms && answered) << log.size() << " messages logged";
    }
}

// FFmpeg's SETUP in its Windows Media mode: ";mode=play" on the Transport,
// only against a Server of "WMServer/".
TEST(RtspPeers, FfmpegEntersItsWindowsMediaModeOnAWmServer)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (tools/ensure-deps.sh test)";
    struct {
        std::vector<std::string> args;
        bool wms;
    } cases[] = {{{"--no-eos"}, true}, {{"--no-eos", "--server-header", "GenericServer/1.0"}, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.wms ? "WMServer" : "another server");
        Server s = one_connection(TESTSRC, k.args);
        TempDir dir;
        ffmpeg_read(rtsp_url(s, "/clip.wmv"), dir.path);
        size_t setups = 0, play_mode = 0;
        for (const std::string &m : server_requests(s)) {
            if (m.compare(0, 6, "SETUP ") != 0)
                continue;
            setups++;
            std::string t = field(m, "Transport");
            EXPECT_EQ(t.find("RTP/AVP/TCP;unicast;interleaved="), 0u) << t;
            if (t.size() >= 10 && t.compare(t.size() - 10, 10, ";mode=play") == 0)
                play_mode++;
        }
        EXPECT_EQ(setups, 2u) << "one SETUP per stream of the SDP";
        EXPECT_EQ(play_mode, k.wms ? setups : 0u);
    }
}

// Both peers answer Basic and Digest: with the right password they get to
// PLAY, with a wrong one the server answers 401 again and they give up.
TEST(RtspPeers, BasicAndDigestAnsweredByBothPeers)
{
    bool gst = have_gstreamer(), ff = have_ffmpeg();
    if (!gst || !ff)
        GTEST_SKIP() << "GStreamer or FFmpeg is not installed (tools/ensure-deps.sh test)";
    for (const char *scheme : {"--basic", "--digest"})
        for (const char *peer : {"gstreamer", "ffmpeg"})
            for (bool right : {true, false}) {
                SCOPED_TRACE(std::string(scheme) + " " + peer + (right ? " right" : " wrong"));
                // FFmpeg reads on after the notice: the server closes instead.
                Server s = one_connection(SINE, {scheme, "joe:secret", "--speed", "20", "--no-eos"});
                TempDir dir;
                std::string password = right ? "secret" : "guess";
                if (std::string(peer) == "gstreamer")
                    gst_record(rtsp_url(s, "/clip.wmv"), dir.path, {"user-id=joe", "user-pw=" + password});
                else
                    ffmpeg_read("rtsp://joe:" + password + "@127.0.0.1:" + std::to_string(s.port) + "/clip.wmv",
                                dir.path);
                size_t describes = 0, plays = 0, answers = 0;
                std::string want = std::string(scheme) == "--basic" ? "Basic " : "Digest ";
                for (const std::string &m : server_requests(s)) {
                    describes += m.compare(0, 9, "DESCRIBE ") == 0;
                    plays += m.compare(0, 5, "PLAY ") == 0;
                    answers += field(m, "Authorization").compare(0, want.size(), want) == 0;
                }
                EXPECT_GE(describes, 2u);
                EXPECT_GE(answers, 1u);
                EXPECT_EQ(plays > 0, right);
            }
}

} // namespace

namespace {

// ------------------------------------------------------- what the server does

size_t first_packet_from(const std::vector<std::string> &packets, uint32_t ms)
{
    size_t i = 0;
    while (i < packets.size() && mqwire::send_time(packets[i]) < ms)
        i++;
    return i;
}

// PLAY's Range: x-asf-byte=N- starts at the packet at byte N of the file,
// npt=T- at the first packet whose Send Time is at least T seconds; the
// reply's Range says where.
TEST(RtspServer, PlayStartsWhereTheRangeSays)
{
    std::vector<std::string> packets = file_packets(TESTSRC);
    std::string at10 = std::to_string(TESTSRC.header + 10 * PACKET);
    size_t from5s = first_packet_from(packets, 5000);
    ASSERT_GT(from5s, 10u);
    struct {
        std::string range;
        size_t first;
        std::string reply;
    } cases[] = {
        {"x-asf-byte=" + at10 + "-", 10, "x-asf-byte=" + at10 + "-"},
        {"npt=5.000-", from5s, "npt=5.000-25.046"},
        {"npt=0.000-", 0, "npt=0.000-25.046"},
        {"", 0, "npt=0.000-25.046"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.range);
        Server s = one_connection(TESTSRC, {});
        Client c(s.port);
        PlayWith w;
        w.range = k.range;
        Played p = play(c, rtsp_url(s, "/clip.wmv"), w);
        EXPECT_EQ(field(p.play, "Range"), k.reply);
        Depacketized d = depacketize(p.frames, true, PACKET);
        EXPECT_TRUE(d.packets == std::vector<std::string>(packets.begin() + (long)k.first, packets.end()))
            << d.packets.size() << " packets";
    }
}

// Only the streams set up are sent: the payloads of the others are
// cleared, and a packet left with none of the set-up streams is not sent;
// --ignore-selection sends everything.
// The payloads of a packet as the reading finds them: stream, media object,
// offset and data, one text each.
std::vector<std::string> payloads_of(const std::string &packet, uint8_t only = 0)
{
    asf_packet pk;
    std::vector<std::string> out;
    if (!asf_read_packet((const uint8_t *)packet.data(), (int32_t)packet.size(), (uint32_t)packet.size(), &pk))
        return {"unreadable"};
    for (int i = 0; i < pk.count; i++) {
        const asf_payload &pl = pk.payload[i];
        if (only && pl.stream != only)
            continue;
        out.push_back(std::to_string(pl.stream) + "/" + std::to_string(pl.object) + "/" +
                      std::to_string(pl.offset) + "/" + packet.substr((size_t)pl.data_at, pl.length));
    }
    return out;
}

// The streams set up are sent: the payloads of the others are taken out of
// each packet (a packet left with none is not sent), those kept are the
// file's, and each packet keeps its number.
TEST(RtspServer, OnlyTheStreamsSetUpAreSent)
{
    std::vector<std::string> packets = file_packets(TESTSRC);
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "--ignore-selection" : "audio alone");
        std::vector<std::string> args = {"--pf-fields", "I"};
        if (ignore)
            args.push_back("--ignore-selection");
        Server s = one_connection(TESTSRC, args);
        Client c(s.port);
        PlayWith w;
        w.setup = {"audio"};
        Played p = play(c, rtsp_url(s, "/clip.wmv"), w);
        Depacketized d = depacketize(p.frames, true, PACKET);
        ASSERT_EQ(d.location_ids.size(), d.packets.size());
        if (ignore) {
            EXPECT_EQ(d.packets.size(), packets.size());
            for (size_t i = 0; i < d.packets.size(); i++)
                EXPECT_EQ(d.packets[i], packets.at(d.location_ids[i])) << "packet " << i;
            continue;
        }
        // The one stream that arrives is the audio; every packet holding
        // a payload of it arrives, with those payloads and no other.
        ASSERT_FALSE(d.packets.empty());
        std::vector<std::string> first = payloads_of(d.packets[0]);
        ASSERT_FALSE(first.empty());
        uint8_t audio = (uint8_t)std::stoi(first[0].substr(0, first[0].find('/')));
        size_t at = 0;
        for (size_t n = 0; n < packets.size(); n++) {
            std::vector<std::string> want = payloads_of(packets[n], audio);
            if (want.empty())
                continue;
            ASSERT_LT(at, d.packets.size()) << "packet " << n << " of the audio was not sent";
            EXPECT_EQ(d.location_ids[at], n);
            EXPECT_EQ(d.packets[at].size(), packets[n].size());
            EXPECT_EQ(payloads_of(d.packets[at]), want) << "packet " << n;
            at++;
        }
        EXPECT_EQ(at, d.packets.size()) << "packets without audio were sent";
        EXPECT_LT(d.packets.size(), packets.size()) << "the video-only packets were sent";
    }
}

// While playing, the server closes a connection on which no request came
// for the Session timeout; keep-alives keep it.
TEST(RtspServer, TheSessionTimeoutWantsKeepAlives)
{
    for (bool keepalive : {false, true}) {
        SCOPED_TRACE(keepalive ? "GET_PARAMETER every 10 packets" : "no keep-alive");
        Server s = one_connection(SINE, {"--speed", "4", "--session-timeout", "2"});
        Client c(s.port);
        PlayWith w;
        w.keepalive = keepalive;
        Played p = play(c, rtsp_url(s, "/clip.wmv"), w);
        EXPECT_EQ(field(p.setups.at(0), "Session"), c.session + ";timeout=2");
        EXPECT_EQ(p.frames.size() == SINE.packets, keepalive) << p.frames.size() << " packets";
        EXPECT_EQ(!p.notice.empty(), keepalive);
    }
}

std::string digest_answer(const std::string &challenge, const std::string &method, const std::string &uri,
                          const std::string &password)
{
    std::string nonce = challenge.substr(challenge.find("nonce=\"") + 7);
    nonce = nonce.substr(0, nonce.find('"'));
    std::string ha1 = mqserver::md5_hex("joe:test:" + password);
    std::string ha2 = mqserver::md5_hex(method + ":" + uri);
    std::string response = mqserver::md5_hex(ha1 + ":" + nonce + ":00000001:0a4f113b:auth:" + ha2);
    return "Authorization: Digest username=\"joe\", realm=\"test\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" + response + "\"";
}

// MD5 as RFC 1321 gives it; then the server's 401 and what it accepts.
TEST(RtspServer, BasicAndDigestAsRfc2617)
{
    EXPECT_EQ(mqserver::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(mqserver::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(mqserver::md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
    for (bool digest : {false, true}) {
        SCOPED_TRACE(digest ? "Digest" : "Basic");
        Server s = start_rtsp_server({"--asf", test_data(SINE.name), digest ? "--digest" : "--basic", "joe:secret"});
        Client c(s.port);
        std::string url = rtsp_url(s, "/clip.wmv");
        c.request("DESCRIBE", url);
        std::string refused = c.reply();
        ASSERT_EQ(status_of(refused), 401) << refused;
        std::string challenge = field(refused, "WWW-Authenticate");
        if (!digest) {
            EXPECT_EQ(challenge, "Basic realm=\"test\"");
        } else {
            EXPECT_EQ(challenge.find("Digest realm=\"test\", nonce=\""), 0u) << challenge;
            EXPECT_NE(challenge.find("qop=\"auth\""), std::string::npos) << challenge;
        }
        for (const char *password : {"guess", "secret"}) {
            std::string answer = digest ? digest_answer(challenge, "DESCRIBE", url, password)
                                        : "Authorization: Basic " + base64(std::string("joe:") + password);
            c.request("DESCRIBE", url, {answer});
            EXPECT_EQ(status_of(c.reply()), std::string(password) == "secret" ? 200 : 401) << password;
        }
    }
}

// Reads what follows until the server closes, most bytes have come, or
// nothing came for quiet_ms; *closed says whether it closed.
std::string rest_of(Client &c, size_t most, int quiet_ms, bool *closed)
{
    *closed = false;
    while (c.in.size() < most) {
        struct pollfd p = {c.fd, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0)
            return c.in;
        char buf[65536];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
            *closed = true;
            return c.in;
        }
        c.in.append(buf, (size_t)n);
    }
    return c.in;
}

// Through the PLAY reply; what follows stays in c.in.
void up_to_play(Client &c, const std::string &url)
{
    c.request("DESCRIBE", url);
    c.reply();
    c.request("SETUP", url + "/audio", {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1"});
    std::string s = field(c.reply(), "Session");
    c.session = s.substr(0, s.find(';'));
    c.request("PLAY", url);
    c.reply();
}

// The faults are what they claim, so that a client that survives them has
// met them.
TEST(RtspServer, TheFaultsAreWhatTheyClaim)
{
    const std::vector<std::string> packets = file_packets(SINE);
    auto without = [&](size_t n) {
        std::vector<std::string> v = packets;
        v.erase(v.begin() + (long)n);
        return v;
    };
    struct Fault {
        std::vector<std::string> args;
        std::function<void(Client &, const std::string &)> check;
    };
    const size_t FRAME = 4 + 12 + 4 + PACKET;  // whole packets, nothing stripped
    std::vector<Fault> faults = {
        {{"--no-tcp"}, [](Client &c, const std::string &url) {
             c.request("SETUP", url + "/audio", {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1"});
             EXPECT_EQ(status_of(c.reply()), 461);
         }},
        {{}, [](Client &c, const std::string &url) {  // UDP is refused
             c.request("SETUP", url + "/audio", {"Transport: RTP/AVP;unicast;client_port=5000-5001"});
             EXPECT_EQ(status_of(c.reply()), 461);
         }},
        {{"--bad-base64"}, [](Client &c, const std::string &url) {
             EXPECT_FALSE(play(c, url).sdp.base64_ok);
         }},
        {{"--pgmpu-longer"}, [](Client &c, const std::string &url) {
             Played p = play(c, url);
             EXPECT_TRUE(p.sdp.base64_ok);
             EXPECT_EQ(p.sdp.header, file_header(SINE) + std::string(16, '\0'));
         }},
        {{"--no-eos"}, [&](Client &c, const std::string &url) {
             Played p = play(c, url);
             EXPECT_TRUE(depacketize(p.frames, true, PACKET).packets == packets);
             EXPECT_EQ(p.notice, "");
         }},
        {{"--fragment-gap", "2"}, [&](Client &c, const std::string &url) {
             Depacketized d = depacketize(play(c, url).frames, true, PACKET);
             EXPECT_EQ(d.problems, std::vector<std::string>{"a fragment at offset 1601 after 1600 bytes"});
             EXPECT_TRUE(d.packets == without(2));
         }},
        {{"--packet-longer", "4"}, [&](Client &c, const std::string &url) {
             Depacketized d = depacketize(play(c, url).frames, true, PACKET);
             EXPECT_EQ(d.problems, std::vector<std::string>{"a packet of 3264 bytes"});
             EXPECT_TRUE(d.packets == without(4));
         }},
        {{"--close-after", "5000"}, [](Client &c, const std::string &url) {
             up_to_play(c, url);
             bool closed;
             EXPECT_EQ(rest_of(c, 1 << 20, 20000, &closed).size(), 5000u);
             EXPECT_TRUE(closed);
         }},
        {{"--silent-after", "5000"}, [](Client &c, const std::string &url) {
             up_to_play(c, url);
             bool closed;
             EXPECT_EQ(rest_of(c, 1 << 20, 1500, &closed).size(), 5000u);
             EXPECT_FALSE(closed);
         }},
        {{"--interleave-beyond", "3", "--no-eos"}, [&](Client &c, const std::string &url) {
             up_to_play(c, url);
             bool closed;
             std::string media = rest_of(c, 1 << 24, 20000, &closed);
             ASSERT_EQ(media.size(), packets.size() * FRAME);
             for (size_t i = 0; i < packets.size(); i++) {
                 EXPECT_EQ(media[i * FRAME], '$');
                 EXPECT_EQ(be(media, i * FRAME + 2, 2), FRAME - 4 + (i == 3 ? 4096 : 0)) << "frame " << i;
             }
         }},
        {{"--endless-reply"}, [](Client &c, const std::string &url) {
             c.request("DESCRIBE", url);
             bool closed;
             std::string head = rest_of(c, 1 << 20, 20000, &closed);
             EXPECT_EQ(head.compare(0, 15, "RTSP/1.0 200 OK"), 0);
             EXPECT_GE(head.size(), (size_t)1 << 20);
             EXPECT_EQ(head.find("\r\n\r\n"), std::string::npos);
         }},
        {{"--mute"}, [](Client &c, const std::string &url) {
             c.request("OPTIONS", url);
             bool closed;
             EXPECT_EQ(rest_of(c, 1, 1500, &closed), "");
         }},
    };
    for (const Fault &f : faults) {
        std::string what;
        for (const std::string &a : f.args)
            what += a + " ";
        SCOPED_TRACE(what);
        Server s = start_rtsp_server([&] {
            std::vector<std::string> a = {"--asf", test_data(SINE.name)};
            a.insert(a.end(), f.args.begin(), f.args.end());
            return a;
        }());
        Client c(s.port);
        f.check(c, rtsp_url(s, "/clip.wma"));
        c.hang_up();
        EXPECT_TRUE(server_requests(s) == c.sent) << "the log is not what was sent";
    }
}

} // namespace

namespace {

// Live: the SDP's range is open and its header a broadcast's; the times
// carry --time-base; a second connection joins where the first left the
// broadcast.
TEST(RtspServer, ALiveBroadcastGoesOnAcrossConnections)
{
    Server s = start_rtsp_server({"--asf", test_data(SINE.name), "--live", "--max-packets", "20",
                                  "--pf-fields", "I"});
    std::vector<std::string> packets = live_packets(file_packets(SINE));
    for (uint32_t k = 0; k < 2; k++) {
        SCOPED_TRACE("connection " + std::to_string(k + 1));
        Client c(s.port);
        Played p = play(c, rtsp_url(s, "/live"));
        EXPECT_NE(p.sdp.text.find("a=range:npt=0.000000-\r\n"), std::string::npos) << p.sdp.text;
        EXPECT_EQ(p.sdp.header, live_header(file_header(SINE)));
        Depacketized d = depacketize(p.frames, true, PACKET);
        EXPECT_EQ(d.problems, std::vector<std::string>());
        ASSERT_EQ(d.packets.size(), 20u);
        for (uint32_t i = 0; i < 20; i++) {
            EXPECT_EQ(d.location_ids.at(i), 5000 + 20 * k + i) << "live LocationIds from --seq-base";
            EXPECT_TRUE(d.packets[i] == packets.at(20 * k + i)) << "packet " << i;
        }
        EXPECT_FALSE(p.notice.empty());
    }
}

} // namespace

namespace {

// A server playlist on one connection: the notice after an entry says
// another follows; DESCRIBE then gives the next entry's header and
// streams, SETUP and PLAY its packets; the last notice says no more.
TEST(RtspServer, APlaylistGoesOnByDescribeOnTheSession)
{
    Server s = start_rtsp_server({"--playlist", test_data(SINE.name) + "," + test_data(TESTSRC.name),
                                  "--max-connections", "1"});
    Client c(s.port);
    std::string url = rtsp_url(s, "/list");
    const mqsamples::Sample *entries[] = {&SINE, &TESTSRC};
    uint16_t next_seq = 1000;
    for (size_t e = 0; e < 2; e++) {
        SCOPED_TRACE("entry " + std::to_string(e + 1));
        Played p = play(c, url);
        EXPECT_EQ(p.sdp.header, file_header(*entries[e]));
        EXPECT_EQ(p.next_entry, e == 0);
        ASSERT_FALSE(p.frames.empty());
        EXPECT_EQ(be(p.frames[0].data, 2, 2), next_seq) << "the channel's numbering goes on";
        next_seq = (uint16_t)(be(p.frames.back().data, 2, 2) + 1);
        EXPECT_TRUE(depacketize(p.frames, true, PACKET).packets == file_packets(*entries[e]));
        EXPECT_EQ(p.closed_after_teardown, e == 1);
    }
    EXPECT_EQ(wait_server(s, 15000), 0);
}

} // namespace
