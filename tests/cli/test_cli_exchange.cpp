// The exchange with the server as the wire and the console show it: the
// request bytes of the probe and of the stream requests, credentials and
// proxy, the classification of replies, redirection, raw capture, the
// header dump, groups of alternatives and the naming of live recordings.
// Every case runs the real program against the loopback test server.

#include "asf_check.h"
#include "harness.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

using namespace mqtest;

namespace {


// sine64k.wma (samples.h): its play duration less its preroll is 25030
// ms, the max-duration of its on-demand request.
using mqsamples::PACKET;
using mqsamples::SINE;

std::string sine() { return test_data(SINE.name); }

// A port on which nothing listens (bound once, then released).
int closed_port()
{
    int port = 0;
    int fd = bind_loopback(&port);
    if (fd >= 0)
        close(fd);
    return port;
}

using mqtest::replace_all;

std::vector<std::string> replace_all(std::vector<std::string> list,
                                     const std::map<std::string, std::string> &vars)
{
    for (std::string &s : list)
        s = replace_all(s, vars);
    return list;
}

// The client GUID of every request: braces around 8-4-4-4-12 digits of
// 0-9 and A-E, one and the same in all requests of a reference. Returns it.
std::string common_guid(const std::vector<std::string> &requests)
{
    static const std::regex line("\r\nPragma: xClientGUID=([^\r]*)\r\n");
    static const std::regex form("\\{[0-9A-E]{8}-[0-9A-E]{4}-[0-9A-E]{4}-[0-9A-E]{4}-"
                                 "[0-9A-E]{12}\\}");
    std::string guid;
    for (const std::string &r : requests) {
        std::smatch m;
        if (!std::regex_search(r, m, line)) {
            ADD_FAILURE() << "no client GUID in\n" << r;
            continue;
        }
        EXPECT_TRUE(std::regex_match(m.str(1), form)) << m.str(1);
        if (guid.empty())
            guid = m.str(1);
        EXPECT_EQ(m.str(1), guid) << "a reference changed its GUID";
    }
    return guid;
}

// The request texts; {G} stands for the client GUID.
const std::string UA = "Accept: */*\r\nUser-Agent: NSPlayer/4.1.0.3856\r\n";
const std::string PROBE_PRAGMAS =
    "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=0:0,request-context=1,"
    "max-duration=0\r\n"
    "Pragma: xClientGUID={G}\r\n"
    "Connection: Close\r\n\r\n";
const std::string PLAY_PRAGMAS = "Pragma: xPlayStrm=1\r\n"
                                 "Pragma: xClientGUID={G}\r\n"
                                 "Pragma: stream-switch-count=1\r\n"
                                 "Pragma: stream-switch-entry=ffff:1:0\r\n"
                                 "Connection: Close\r\n\r\n";
std::string ondemand_pragmas(const std::string &offsets)
{
    return "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=" + offsets +
           ",request-context=2,max-duration=25030\r\n" + PLAY_PRAGMAS;
}
const std::string FRESH = ondemand_pragmas("4294967295:4294967295");
const std::string BROADCAST_PRAGMAS =
    "Pragma: no-cache,rate=1.000000,request-context=2\r\n" + PLAY_PRAGMAS;

std::string get(const std::string &target) { return "GET " + target + " HTTP/1.0\r\n"; }

// A stream reply as the server of a scripted test sends it: the stream
// header of sine64k.wma in one chunk, then the first `packets` packets and
// the end chunk.
std::string stream_reply(size_t packets)
{
    std::string file = read_file(sine());
    // A stream of fewer packets than the sample's says so in its header, so
    // that its end chunk ends it whole.
    std::string header = file.substr(0, SINE.header);
    if (packets > 0 && packets < SINE.packets)
        mqwire::put_le64(header, mqsamples::FILEPROPS + mqwire::FP_PACKETS, packets);
    std::string r = http_reply("HTTP/1.0 200 OK",
                               {"Content-Type: application/octet-stream",
                                "Pragma: features=\"seekable,stridable\""},
                               chunk('H', 0, 0x0C00, header));
    for (size_t i = 0; i < packets; i++)
        r += chunk('D', (uint32_t)i, 0, file.substr(SINE.header + i * PACKET, PACKET));
    return r + end_chunk((uint32_t)packets);
}

std::string write_reply(const std::string &dir, const std::string &name, const std::string &bytes)
{
    std::string path = dir + "/" + name;
    write_file(path, bytes);
    return path;
}

} // namespace

// The requests byte for byte, and what each exchange leaves on disk. In the
// texts {P} is the server's port and {G} the client GUID. The Host line
// names the server as the URL does, with its port.
TEST(CliExchange, RequestsOfProbeAndStream)
{
    const std::string H = "Host: 127.0.0.1:{P}\r\n";
    struct Case {
        const char *name;
        std::vector<std::string> server;
        std::vector<std::string> args;
        size_t existing;                    // bytes of sine64k.wma already stored
        std::vector<std::string> requests;
        std::vector<std::string> lines;     // console lines, in this order
        const char *file;                   // the file recorded
        bool whole;                         // it is sine64k.wma itself
    } cases[] = {
        {"fresh on-demand",
         {"--asf", sine()},
         {"http://127.0.0.1:{P}/sine64k.wma"},
         0,
         {get("/sine64k.wma") + UA + H + PROBE_PRAGMAS, get("/sine64k.wma") + UA + H + FRESH},
         // The probe's steps, each on its own line and nothing between.
         {"Parsing URL: 'http://127.0.0.1:{P}/sine64k.wma'\n"
          "Resolving host: '127.0.0.1'\n"
          "connecting to: 127.0.0.1\n"
          "sending request [{L}]\n"
          "waiting for reply...\n"
          "reply: 200 - OK\n",
          "Opening file 'sine64k.wma' for output\n", "Transfer complete.\n"},
         "sine64k.wma",
         true},
        {"resumed on-demand: header and 5 packets stored",
         {"--asf", sine()},
         {"http://127.0.0.1:{P}/sine64k.wma"},
         SINE.header + 5 * PACKET,
         {get("/sine64k.wma") + UA + H + PROBE_PRAGMAS,
          get("/sine64k.wma") + UA + H + ondemand_pragmas("0:16444")},
         {"Opening file 'sine64k.wma' for output\n", "Appending to existing file!\n",
          "Transfer complete.\n"},
         "sine64k.wma",
         true},
        {"live broadcast",
         {"--asf", sine(), "--live", "--max-packets", "5"},
         {"http://127.0.0.1:{P}/live/feed.asf"},
         0,
         {get("/live/feed.asf") + UA + H + PROBE_PRAGMAS,
          get("/live/feed.asf") + UA + H + BROADCAST_PRAGMAS},
         {"Opening file 'feed.asf' for output\n", "Transfer complete.\n"},
         "feed.asf",
         false},
        {"credentials",
         {"--asf", sine(), "--auth", "user:pass"},
         {"-a", "user:pass", "http://127.0.0.1:{P}/sine64k.wma"},
         0,
         {get("/sine64k.wma") + "Authorization: Basic dXNlcjpwYXNz\r\n" + UA + H + PROBE_PRAGMAS,
          get("/sine64k.wma") + "Authorization: Basic dXNlcjpwYXNz\r\n" + UA + H + FRESH},
         {"reply: 200 - OK\n", "Transfer complete.\n"},
         "sine64k.wma",
         true},
        {"credentials with an empty password",
         {"--asf", sine(), "--auth", "user:"},
         {"-a", "user:", "http://127.0.0.1:{P}/sine64k.wma"},
         0,
         {get("/sine64k.wma") + "Authorization: Basic dXNlcjo=\r\n" + UA + H + PROBE_PRAGMAS,
          get("/sine64k.wma") + "Authorization: Basic dXNlcjo=\r\n" + UA + H + FRESH},
         {"Transfer complete.\n"},
         "sine64k.wma",
         true},
        // Through a proxy the request names the server by an absolute URL
        // (":80" left out) and has no Host line; the server acting as the
        // proxy only answers such requests.
        {"proxy, server on port 8080",
         {"--asf", sine(), "--proxy"},
         {"-P", "127.0.0.1:{P}", "http://media.example:8080/sine64k.wma"},
         0,
         {get("http://media.example:8080/sine64k.wma") + UA + PROBE_PRAGMAS,
          get("http://media.example:8080/sine64k.wma") + UA + FRESH},
         {"Resolving host: '127.0.0.1'\n", "connecting to: 127.0.0.1\n", "Transfer complete.\n"},
         "sine64k.wma",
         true},
        {"proxy with http://, server without a port",
         {"--asf", sine(), "--proxy"},
         {"-P", "http://127.0.0.1:{P}", "http://media.example/sine64k.wma"},
         0,
         {get("http://media.example/sine64k.wma") + UA + PROBE_PRAGMAS,
          get("http://media.example/sine64k.wma") + UA + FRESH},
         {"Transfer complete.\n"},
         "sine64k.wma",
         true},
        {"proxy without a port: the server's port is used",
         {"--asf", sine(), "--proxy"},
         {"-P", "127.0.0.1", "http://media.example:{P}/sine64k.wma"},
         0,
         {get("http://media.example:{P}/sine64k.wma") + UA + PROBE_PRAGMAS,
          get("http://media.example:{P}/sine64k.wma") + UA + FRESH},
         {"Transfer complete.\n"},
         "sine64k.wma",
         true},
        {"empty proxy text: no proxy",
         {"--asf", sine()},
         {"-P", "", "http://127.0.0.1:{P}/sine64k.wma"},
         0,
         {get("/sine64k.wma") + UA + H + PROBE_PRAGMAS, get("/sine64k.wma") + UA + H + FRESH},
         {"Transfer complete.\n"},
         "sine64k.wma",
         true},
    };
    const std::string whole = read_file(sine());
    ASSERT_GT(whole.size(), SINE.header + 5 * PACKET);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server s = start_server(c.server);
        ASSERT_NE(s.port, 0);
        std::map<std::string, std::string> vars = {{"{P}", std::to_string(s.port)}};
        TempDir dir;
        if (c.existing)
            write_file(dir.path + "/" + c.file, whole.substr(0, c.existing));
        mqtest::Run r = run_clean(replace_all(c.args, vars), dir.path);
        EXPECT_EQ(r.status, 0) << r.out;

        std::vector<std::string> got = server_requests(s);
        vars["{G}"] = common_guid(got);
        std::vector<std::string> want = replace_all(c.requests, vars);
        ASSERT_EQ(got.size(), want.size()) << r.out;
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_EQ(got[i], want[i]) << "request " << i + 1;

        vars["{L}"] = std::to_string(got[0].size()) + " bytes";
        expect_lines_in_order(r.out, replace_all(c.lines, vars));
        std::string stored = read_file(dir.path + "/" + c.file);
        if (c.whole)
            EXPECT_TRUE(stored == whole) << c.file << " differs from sine64k.wma";
        else
            EXPECT_GT(stored.size(), SINE.header);
    }
}

// A server that asks for credentials: the console front end has none to
// give away from a terminal (without -a it says how to give them), and in
// batch mode credentials that were refused are not retried.
// (With the right ones the stream is recorded: the "credentials" cases of
// RequestsOfProbeAndStream.)
TEST(CliExchange, RefusedCredentialsEndTheReference)
{
    Server s = start_server({"--asf", sine(), "--auth", "joe:secret"});
    ASSERT_NE(s.port, 0);
    const std::string ref = "http://127.0.0.1:" + std::to_string(s.port) + "/sine64k.wma";
    struct Case {
        std::vector<std::string> args;
        const char *authorization; // the line of the probe, "" for none
        const char *end;
    } cases[] = {
        {{ref}, "", "The server asks for a password; give it with -a user:password.\n"},
        {{"-a", "wrong:creds", ref}, "Authorization: Basic d3Jvbmc6Y3JlZHM=\r\n",
         "Authorization cancelled!\n"},
        {{"-b", "-a", "wrong:creds", ref}, "Authorization: Basic d3Jvbmc6Y3JlZHM=\r\n",
         "Authorization failed!\n"},
    };
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        TempDir dir;
        mqtest::Run r = run_clean(c.args, dir.path);
        EXPECT_EQ(r.status, 1);
        expect_lines_in_order(r.out, {"reply: 401 - Unauthorized\n", c.end});
        EXPECT_EQ(r.out.find("Opening file"), std::string::npos) << r.out;
        EXPECT_TRUE(files_in(dir.path).empty());
        std::vector<std::string> got = server_requests(s);
        ASSERT_EQ(got.size(), seen + 1) << "one probe, not repeated";
        EXPECT_EQ(got[seen].find("Authorization:") != std::string::npos, *c.authorization != 0);
        if (*c.authorization) {
            EXPECT_NE(got[seen].find(c.authorization), std::string::npos) << got[seen];
        }
        seen = got.size();
    }
}

// References that end before anything is stored: replies that are errors
// or of no use, and references the program refuses (before anything is
// sent, where the request count is 0). {P} is the server's port.
TEST(CliExchange, RefusedReferencesStoreNothing)
{
    const std::string spaces(170, ' '); // 170 bytes, 510 once escaped
    struct Case {
        const char *name;
        std::string reply;                 // "": the server serves sine64k.wma
        std::string ref;
        std::vector<std::string> lines;    // in this order
        size_t requests;
        bool only;                         // "Parsing URL" and the lines are all of stdout
    } cases[] = {
        {"404", http_reply("HTTP/1.0 404 Not Found", {"Content-Type: text/html"}, "<html>no</html>"),
         "http://127.0.0.1:{P}/gone.wma", {"reply: 404 - Not Found\n"}, 1, false},
        {"illegal status line",
         "ICY 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n",
         "http://127.0.0.1:{P}/icy.wma",
         {"Illegal server reply! Expected HTTP/1.0 or HTTP/1.1\n", "reply: 0 - <none>\n"}, 1, false},
        {"unknown content type",
         http_reply("HTTP/1.0 200 OK", {"Content-Type: audio/mpeg"}, "ID3\x03"),
         "http://127.0.0.1:{P}/song.mp3",
         {"unknown content-type: audio/mpeg\n", "reply: 200 - OK\n"}, 1, false},
        {"text that is no redirection",
         http_reply("HTTP/1.0 200 OK", {"Content-Type: text/html"}, "<html>mms://x/y</html>"),
         "http://127.0.0.1:{P}/page.html", {"reply: 200 - OK\n"}, 1, false},
        {"path ending in '/'", "", "http://127.0.0.1:{P}/dir/",
         {"The URL names no file; give one with -o.\n"}, 1, false},
        // A reference that cannot be a URL says which part is wrong, and
        // ends the run with status 2.
        {"mms:// with a host and no path", "", "mms://127.0.0.1:{P}",
         {"Invalid URL format!\n",
          "'127.0.0.1:{P}' names no stream: a path ('/' and a name) follows the host.\n"},
         0, true},
        {"port 0", "", "http://127.0.0.1:0/sine64k.wma",
         {"Invalid URL format!\n", "The port '0' is not a number from 1 to 65535.\n"}, 0, true},
        {"':' without digits", "", "http://127.0.0.1:/sine64k.wma",
         {"Invalid URL format!\n", "The port '' is not a number from 1 to 65535.\n"}, 0, true},
        {"too long once escaped", "", "http://127.0.0.1:{P}/" + spaces + ".wma",
         {"URL too long (at most 511 characters once escaped)!\n"}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scripts;
        Server s = c.reply.empty()
                       ? start_server({"--asf", sine()})
                       : start_server({"--reply", write_reply(scripts.path, "reply", c.reply)});
        ASSERT_NE(s.port, 0);
        std::string ref = replace_all(c.ref, {{"{P}", std::to_string(s.port)}});
        TempDir dir;
        mqtest::Run r = run_clean({ref}, dir.path);
        EXPECT_EQ(r.status, c.lines[0] == "Invalid URL format!\n" ? 2 : 1) << r.out;
        std::vector<std::string> lines;
        for (const std::string &l : c.lines)
            lines.push_back(replace_all(l, {{"{P}", std::to_string(s.port)}}));
        expect_lines_in_order(r.out, lines);
        if (c.only) {
            std::string all = "Parsing URL: '" + ref + "'\n";
            for (const std::string &l : lines)
                all += l;
            EXPECT_EQ(r.out, all);
        }
        EXPECT_EQ(server_requests(s).size(), c.requests);
        EXPECT_TRUE(files_in(dir.path).empty()) << testing::PrintToString(files_in(dir.path));
    }
}

// A text/plain body that begins (after blank lines) with an mms:// URL is a
// redirection: the nested run probes and records the stream it names.
TEST(CliExchange, TextBodyNamingAnMmsUrlIsFollowed)
{
    Server target = start_server({"--asf", sine()});
    ASSERT_NE(target.port, 0);
    TempDir scripts;
    std::string body = "\r\n\r\nmms://127.0.0.1:" + std::to_string(target.port) + "/other.wma\r\n";
    Server list = start_server({"--reply", write_reply(scripts.path, "list",
                                                       http_reply("HTTP/1.0 200 OK",
                                                                  {"Content-Type: text/plain"},
                                                                  body))});
    ASSERT_NE(list.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean(
        {"http://127.0.0.1:" + std::to_string(list.port) + "/list.txt"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(server_requests(list).size(), 1u);
    std::vector<std::string> got = server_requests(target);
    ASSERT_EQ(got.size(), 2u) << r.out;
    std::string probe = get("/other.wma") + UA + "Host: 127.0.0.1:{P}\r\n" + PROBE_PRAGMAS;
    EXPECT_EQ(got[0], replace_all(probe, {{"{P}", std::to_string(target.port)},
                                          {"{G}", common_guid(got)}}));
    EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"other.wma"});
    EXPECT_TRUE(read_file(dir.path + "/other.wma") == read_file(sine()));
}

// -r: the raw file is named after the output file (the decoded segment),
// beside it, and holds every byte of the stream reply, appended run after
// run as the download is resumed.
TEST(CliExchange, RawFileHoldsTheWholeStreamReply)
{
    TempDir scripts;
    const std::string probe = stream_reply(0);
    const std::string stream = stream_reply(4);
    Server s = start_server({"--reply", write_reply(scripts.path, "probe", probe), "--reply",
                             write_reply(scripts.path, "stream", stream), "--reply",
                             write_reply(scripts.path, "probe2", probe), "--reply",
                             write_reply(scripts.path, "stream2", stream)});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    const std::string ref = "http://127.0.0.1:" + std::to_string(s.port) + "/my%20clip.asf";
    const std::string file = read_file(sine());
    const std::string stored = mqwire::completed_ondemand(
        file.substr(0, SINE.header + 4 * PACKET), mqsamples::FILEPROPS, SINE.header_object, PACKET);
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE(run);
        mqtest::Run r = run_clean({"-r", ref}, dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
        expect_lines_in_order(r.out, {"Opening file 'my clip.asf' for output\n",
                                      "Opening raw file 'my clip_raw.asf' for output\n",
                                      "Transfer complete.\n"});
        EXPECT_EQ(files_in(dir.path),
                  (std::vector<std::string>{"my clip.asf", "my clip_raw.asf"}));
        std::string raw = read_file(dir.path + "/my clip_raw.asf");
        EXPECT_EQ(raw.size(), run * stream.size());
        EXPECT_TRUE(raw == (run == 1 ? stream : stream + stream)) << "raw capture differs";
        // What was stored: the header, its sizes and counts made to agree
        // with the four packets it holds, and the packets.
        EXPECT_TRUE(read_file(dir.path + "/my clip.asf") == stored) << "my clip.asf differs";
    }
}

// -d dumps each request with the credentials masked; the wire carries them.
TEST(CliExchange, DumpMasksCredentialsButTheWireCarriesThem)
{
    Server s = start_server({"--asf", sine(), "--auth", "user:pass"});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean(
        {"-d", "-a", "user:pass", "http://127.0.0.1:" + std::to_string(s.port) + "/sine64k.wma"},
        dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("dXNlcjpwYXNz"), std::string::npos) << "credentials in the dump";
    std::vector<std::string> got = server_requests(s);
    ASSERT_EQ(got.size(), 2u);
    const std::string line = "\r\nAuthorization: Basic dXNlcjpwYXNz\r\n";
    for (const std::string &req : got) {
        size_t at = req.find(line);
        ASSERT_NE(at, std::string::npos) << req;
        std::string masked = req;
        masked.replace(at, line.size(), "\r\nAuthorization: Basic ********\r\n");
        EXPECT_NE(r.out.find("\nHTTP-Request:\n" + masked), std::string::npos)
            << "no dump of\n" << masked << "\nin\n" << r.out;
    }
    EXPECT_NE(r.out.find("\nHTTP-Reply:\nHTTP/1.0 200 OK\r\n"), std::string::npos);
}

// -e: the first member of a group whose stream is recorded ends the group;
// a member whose probe fails does not.
TEST(CliExchange, GroupRecordsItsFirstAvailableMember)
{
    TempDir scripts;
    Server good = start_server({"--asf", sine()});
    Server other = start_server({"--asf", sine()});
    Server gone = start_server({"--reply", write_reply(scripts.path, "404",
                                                       http_reply("HTTP/1.0 404 Not Found",
                                                                  {"Content-Type: text/html"},
                                                                  ""))});
    ASSERT_TRUE(good.port && other.port && gone.port);
    auto at = [](int port, const char *path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    };
    struct Case {
        const char *name;
        std::vector<std::string> args;
        size_t good, other, gone;         // requests each server gets
        std::vector<std::string> files;
    } cases[] = {
        {"closed port, then good", {"-e", at(closed_port(), "/dead.wma"), at(good.port, "/good.wma")},
         2, 0, 0, {"good.wma"}},
        {"404, then good", {"-e", at(gone.port, "/dead.wma"), at(good.port, "/good.wma")}, 2, 0,
         1, {"good.wma"}},
        {"good, then other", {"-e", at(good.port, "/good.wma"), at(other.port, "/other.wma")}, 2,
         0, 0, {"good.wma"}},
        // A new group is tried after a recorded one.
        {"two groups",
         {"-e", at(good.port, "/good.wma"), at(gone.port, "/dead.wma"), "-e",
          at(gone.port, "/dead.wma"), at(other.port, "/other.wma")},
         2, 2, 1, {"good.wma", "other.wma"}},
    };
    size_t seen_good = 0, seen_other = 0, seen_gone = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mqtest::Run r = run_clean(c.args, dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
        size_t g = server_requests(good).size(), o = server_requests(other).size(),
               x = server_requests(gone).size();
        EXPECT_EQ(g - seen_good, c.good);
        EXPECT_EQ(o - seen_other, c.other);
        EXPECT_EQ(x - seen_gone, c.gone);
        seen_good = g, seen_other = o, seen_gone = x;
        EXPECT_EQ(files_in(dir.path), c.files);
        for (const std::string &f : c.files)
            EXPECT_TRUE(read_file(dir.path + "/" + f) == read_file(sine())) << f;
    }
}

// A live broadcast is never recorded over an earlier recording: the second
// run into the same directory takes feed-1.asf; an empty feed.asf is used.
TEST(CliExchange, LiveRecordingKeepsAnEarlierOne)
{
    Server s = start_server({"--asf", sine(), "--live", "--max-packets", "5"});
    ASSERT_NE(s.port, 0);
    const std::string ref = "http://127.0.0.1:" + std::to_string(s.port) + "/live/feed.asf";

    TempDir dir;
    mqtest::Run first = run_clean({ref}, dir.path);
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_NE(first.out.find("Opening file 'feed.asf' for output\n"), std::string::npos);
    std::string recorded = read_file(dir.path + "/feed.asf");
    ASSERT_GT(recorded.size(), SINE.header);
    mqtest::Run second = run_clean({ref}, dir.path);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_NE(second.out.find("Opening file 'feed-1.asf' for output\n"), std::string::npos)
        << second.out;
    EXPECT_TRUE(read_file(dir.path + "/feed.asf") == recorded) << "feed.asf was changed";
    EXPECT_EQ(read_file(dir.path + "/feed-1.asf").size(), recorded.size());

    TempDir empty;
    write_file(empty.path + "/feed.asf", "");
    mqtest::Run third = run_clean({ref}, empty.path);
    EXPECT_EQ(third.status, 0) << third.out;
    EXPECT_NE(third.out.find("Opening file 'feed.asf' for output\n"), std::string::npos);
    EXPECT_EQ(files_in(empty.path), std::vector<std::string>{"feed.asf"});
    EXPECT_EQ(read_file(empty.path + "/feed.asf").size(), recorded.size());
}
