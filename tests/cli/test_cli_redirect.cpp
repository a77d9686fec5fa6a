// Redirection documents end to end: local ASX files, reference lists and
// plain URL lists, and documents that a server sends in reply to the probe,
// run with the real program against the loopback test server. What was
// recorded is checked in the working directory, what was asked for in the
// server's request log.

#include "harness.h"
#include "samples.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

using namespace mqtest;

namespace {

std::string sine() { return test_data(mqsamples::SINE.name); }

std::string url(int port, const std::string &path)
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// A port on 127.0.0.1 that is bound but not listening: a connect to it is
// refused. Held for the test, so nothing else takes it meanwhile.
struct ClosedPort {
    int fd = -1;
    int port = 0;
    ClosedPort() { fd = bind_loopback(&port); }
    ~ClosedPort()
    {
        if (fd >= 0)
            close(fd);
    }
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;
};

// The request target of every request the server received, in order.
std::vector<std::string> targets(const Server &s)
{
    std::vector<std::string> t;
    for (const std::string &r : server_requests(s)) {
        size_t sp = r.find(' '), end = r.find(' ', sp + 1);
        t.push_back(sp == std::string::npos || end == std::string::npos
                        ? r
                        : r.substr(sp + 1, end - sp - 1));
    }
    return t;
}

// Whether the server received a stream request (not a probe) for target.
bool streamed(const Server &s, const std::string &target)
{
    std::string line = "GET " + target + " ";
    for (const std::string &r : server_requests(s))
        if (r.compare(0, line.size(), line) == 0 &&
            r.find("Pragma: xPlayStrm=1\r\n") != std::string::npos)
            return true;
    return false;
}

// An ASX document: one Entry per inner list, one Ref per href.
std::string asx(const std::vector<std::vector<std::string>> &entries)
{
    std::string d = "<ASX version=\"3\">\r\n";
    for (const auto &e : entries) {
        d += "  <Entry>\r\n";
        for (const std::string &href : e)
            d += "    <Ref href=\"" + href + "\"/>\r\n";
        d += "  </Entry>\r\n";
    }
    return d + "</ASX>\r\n";
}

// A server that answers every request with the document as its body.
Server document_server(const TempDir &dir, const std::string &type, const std::string &body,
                       const std::string &status = "HTTP/1.0 200 OK")
{
    static int serial = 0;
    std::string file = dir.path + "/body" + std::to_string(serial++);
    write_file(file, body);
    return start_server({"--status", status, "--header", "Content-Type: " + type, "--body", file});
}

std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> n;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        n.insert(e.path().filename().string());
    return n;
}


// A stored on-demand copy of sine64k.wma is the file itself (it has no index).
void expect_recorded(const std::string &dir, const std::string &name)
{
    std::string got = read_file(dir + "/" + name);
    EXPECT_TRUE(got == read_file(sine())) << name << ": " << got.size() << " bytes";
}

// The program run in dir.
mqtest::Run run_in(const std::string &dir, const std::vector<std::string> &args)
{
    return run_clean(args, dir, 30);
}

} // namespace

// In an Entry the alternatives are tried in order: a refused connection and
// a 404 are passed over, the first stream is recorded, and the Refs after it
// are never asked for. The next Entry is a group of its own.
TEST(CliRedirect, LocalAsxRecordsTheFirstLiveAlternativeOfEachEntry)
{
    ClosedPort closed;
    TempDir bodies, dir;
    Server missing = document_server(bodies, "text/html", "<html>gone</html>\n",
                                     "HTTP/1.0 404 Not Found");
    Server s = start_server({"--asf", sine()});
    write_file(dir.path + "/doc.asx",
               asx({{url(closed.port, "/dead.wma"), url(missing.port, "/missing.wma"),
                     url(s.port, "/good.wma"), url(s.port, "/third.wma")},
                    {url(s.port, "/second.wma")}}));

    mqtest::Run r = run_in(dir.path, {"doc.asx"});

    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Parsing URL: 'doc.asx'"), std::string::npos) << r.out;
    expect_recorded(dir.path, "good.wma");
    expect_recorded(dir.path, "second.wma");
    EXPECT_EQ(targets(missing), std::vector<std::string>{"/missing.wma"});
    EXPECT_EQ(targets(s), (std::vector<std::string>{"/good.wma", "/good.wma", "/second.wma",
                                                    "/second.wma"}));
    EXPECT_TRUE(streamed(s, "/good.wma"));
    EXPECT_TRUE(streamed(s, "/second.wma"));
    EXPECT_FALSE(file_exists(dir.path + "/third.wma"));
}

// A probe answered with a redirection document: an ASX body under a
// Windows Media content type, or a text/plain body that begins (after blank
// lines) with a URL. The stream that the document names is recorded.
TEST(CliRedirect, DocumentInTheProbeReplyIsFollowed)
{
    Server s = start_server({"--asf", sine()});
    struct Case {
        const char *type;
        std::string body;
        const char *file;
    } cases[] = {
        {"video/x-ms-asf", asx({{url(s.port, "/fromasx.wma")}}), "fromasx.wma"},
        {"text/plain", "\r\n\r\n" + url(s.port, "/fromtext.wma") + "\r\n", "fromtext.wma"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        TempDir bodies, dir;
        Server d = document_server(bodies, c.type, c.body);
        mqtest::Run r = run_in(dir.path, {url(d.port, "/doc")});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(targets(d), std::vector<std::string>{"/doc"});
        EXPECT_TRUE(streamed(s, std::string("/") + c.file)) << r.out;
        expect_recorded(dir.path, c.file);
    }
}

// A server's document that names files of the client's machine (here a
// local ASX in the working directory, by relative and by absolute path)
// does not make the program open them: only its URL is followed. A local
// document that names the local ASX does open it.
TEST(CliRedirect, DocumentFromAServerNeverOpensALocalFile)
{
    Server s = start_server({"--asf", sine()});
    TempDir bodies, dir;
    write_file(dir.path + "/local.asx", asx({{url(s.port, "/leak.wma")}}));
    std::string doc = asx({{"local.asx", dir.path + "/local.asx", url(s.port, "/ok.wma")}});
    Server d = document_server(bodies, "video/x-ms-asf", doc);

    mqtest::Run r = run_in(dir.path, {url(d.port, "/doc.asx")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(targets(s), (std::vector<std::string>{"/ok.wma", "/ok.wma"})) << r.out;
    expect_recorded(dir.path, "ok.wma");
    EXPECT_FALSE(file_exists(dir.path + "/leak.wma"));

    // The contrast: a local document that names local.asx does open it.
    TempDir dir2;
    write_file(dir2.path + "/local.asx", asx({{url(s.port, "/leak.wma")}}));
    write_file(dir2.path + "/outer.asx", asx({{"local.asx", url(s.port, "/ok.wma")}}));
    mqtest::Run local = run_in(dir2.path, {"outer.asx"});
    EXPECT_EQ(local.status, 0) << local.out;
    expect_recorded(dir2.path, "leak.wma");
}

// -p given before a local document applies to its references that name no
// port.
TEST(CliRedirect, PortOptionReachesTheNestedRun)
{
    Server s = start_server({"--asf", sine()});
    TempDir dir;
    write_file(dir.path + "/doc.asx", asx({{"http://127.0.0.1/p.wma"}}));
    mqtest::Run r = run_in(dir.path, {"-p", std::to_string(s.port), "doc.asx"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(streamed(s, "/p.wma"));
    expect_recorded(dir.path, "p.wma");
}

// -m given before a local document limits the live stream that it names;
// without the limit the looped broadcast would never end.
TEST(CliRedirect, TimeLimitReachesTheNestedRun)
{
    Server s = start_server({"--asf", sine(), "--live-loop"});
    TempDir dir;
    write_file(dir.path + "/doc.asx", asx({{url(s.port, "/live/feed.asf")}}));
    mqtest::Run r = run_in(dir.path, {"-m", "1", "doc.asx"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("maxtime reached.\n"), std::string::npos) << r.out;
    EXPECT_GT(file_size(dir.path + "/feed.asf"), 0);
}

// A document counts as stored when it named references and its nested run
// stored them all; a document whose only reference fails, or a recognised
// one that names nothing, is not.
TEST(CliRedirect, ExitStatusFollowsTheNestedRun)
{
    Server s = start_server({"--asf", sine()});
    ClosedPort closed;
    struct Case {
        const char *name;
        bool served; // sent by a server rather than read from a file
        std::string body;
        int status;
    } cases[] = {
        {"all stored", false, asx({{url(s.port, "/a.wma")}, {url(s.port, "/b.wma")}}), 0},
        {"only reference fails", false, asx({{url(closed.port, "/a.wma")}}), 1},
        {"only reference fails, served", true, asx({{url(closed.port, "/a.wma")}}), 1},
        {"asx without references", false, "<ASX version=\"3\"><Entry></Entry></ASX>\r\n", 1},
        {"asx without references, served", true, "<ASX version=\"3\"></ASX>\r\n", 1},
        {"reference list without references", false, "[Reference]\r\n", 1},
        {"plain list without references", false, "ASF\r\n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir bodies, dir;
        mqtest::Run r;
        if (c.served) {
            Server d = document_server(bodies, "video/x-ms-asf", c.body);
            r = run_in(dir.path, {url(d.port, "/doc.asx")});
            EXPECT_EQ(targets(d).size(), 1u);
        } else {
            write_file(dir.path + "/doc.asx", c.body);
            r = run_in(dir.path, {"doc.asx"});
            // handled as a document, not given to the URL handler
            EXPECT_EQ(r.out.find("Parsing URL: 'doc.asx'"), std::string::npos) << r.out;
        }
        EXPECT_FALSE(r.signaled);
        EXPECT_EQ(r.status, c.status) << r.out;
    }
}

// Documents that lead back to themselves, directly, through another local
// document, or through a server, stop at the nesting limit with one message.
TEST(CliRedirect, SelfNamingDocumentsStopAtTheNestingLimit)
{
    static const char limit[] =
        "Redirection documents nested too deeply (16 levels), not followed!\n";
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
    } cases[] = {
        {"self", {{"a.asx", asx({{"a.asx"}})}}},
        {"pair", {{"a.asx", asx({{"b.asx"}})}, {"b.asx", "[Reference]\r\nRef1=a.asx\r\n"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto &f : c.files)
            write_file(dir.path + "/" + f.first, f.second);
        mqtest::Run r = run_in(dir.path, {"a.asx"});
        EXPECT_FALSE(r.signaled);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(occurrences(r.out, limit), 1u) << r.out;
    }

    // A server whose document names the document itself: the first request
    // and one for each of the 16 nested levels.
    TempDir bodies, dir;
    int port;
    {
        ClosedPort free_port; // a port that is free now, for the server to take
        port = free_port.port;
    }
    write_file(bodies.path + "/doc", asx({{url(port, "/doc.asx")}}));
    Server loop = start_server({"--port", std::to_string(port), "--status", "HTTP/1.0 200 OK",
                                "--header", "Content-Type: video/x-ms-asf", "--body",
                                bodies.path + "/doc"});
    ASSERT_EQ(loop.port, port);
    mqtest::Run r = run_in(dir.path, {url(port, "/doc.asx")});
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(occurrences(r.out, limit), 1u) << r.out;
    EXPECT_EQ(targets(loop).size(), 17u);
}

// A line or an href longer than the scanners hold is dropped whole; cut
// short it would be a different URL. The long one stands first in its
// group, so a cut copy would be fetched and recorded in place of ok.wma.
TEST(CliRedirect, OverlongReferenceIsDroppedNotCut)
{
    Server s = start_server({"--asf", sine()});
    std::string longurl = url(s.port, "/" + std::string(600, 'x') + ".wma");
    std::string ok = url(s.port, "/ok.wma");
    struct Case {
        const char *name;
        std::string body;
    } cases[] = {
        {"plain list", longurl + "\r\n" + ok + "\r\n"},
        {"reference list", "[Reference]\r\nRef1=" + longurl + "\r\nRef2=" + ok + "\r\n"},
        {"asx href", asx({{longurl, ok}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path + "/doc.asx", c.body);
        size_t before = targets(s).size();
        mqtest::Run r = run_in(dir.path, {"doc.asx"});
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> t = targets(s);
        EXPECT_EQ(std::vector<std::string>(t.begin() + (long)before, t.end()),
                  (std::vector<std::string>{"/ok.wma", "/ok.wma"}));
        expect_recorded(dir.path, "ok.wma");
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"doc.asx", "ok.wma"}));
    }
}

// References that read like options ("-d", "-r", "-P" and the proxy after
// it) are dropped, from a local document and from a server's one (where
// they are no stream URLs either): no dump, no raw file, no connection to
// the proxy. Only the references around them are tried (the proxy's bare
// URL has no path and fails, then ok.wma).
TEST(CliRedirect, DocumentTextNeverActsAsAnOption)
{
    for (bool served : {false, true}) {
        SCOPED_TRACE(served ? "served" : "local");
        Server s = start_server({"--asf", sine()});
        Server px = start_server({"--asf", sine(), "--proxy"});
        std::string doc = asx({{"-d", "-r", "-P", url(px.port, ""), url(s.port, "/ok.wma")}});
        TempDir bodies, dir;
        mqtest::Run r;
        std::set<std::string> files{"ok.wma"};
        if (served) {
            Server d = document_server(bodies, "video/x-ms-asf", doc);
            r = run_in(dir.path, {url(d.port, "/doc.asx")});
        } else {
            write_file(dir.path + "/doc.asx", doc);
            files.insert("doc.asx");
            r = run_in(dir.path, {"doc.asx"});
        }
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("HTTP-Request:"), std::string::npos);
        EXPECT_EQ(r.out.find("HTTP-Reply:"), std::string::npos);
        EXPECT_TRUE(targets(px).empty());
        EXPECT_TRUE(streamed(s, "/ok.wma"));
        expect_recorded(dir.path, "ok.wma");
        EXPECT_EQ(names_in(dir.path), files);
    }
}
