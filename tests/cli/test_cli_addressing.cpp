// How the program reaches a server, as a curl or wget user expects it: the
// proxy from the environment (http_proxy, HTTP_PROXY, no_proxy, NO_PROXY;
// -P wins), names resolved through getaddrinfo, an IPv6 address in
// brackets, the Host line that names the server as the URL does (with its
// port unless 80), and a redirection document known by its first bytes
// whatever content type it is served with. Every row runs the real program
// against loopback servers and checks the requests they received, the
// console and the stored file.

#include "harness.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

using namespace mqtest;

namespace {

using mqsamples::SINE;

std::string sine() { return test_data(SINE.name); }

// A port of 127.0.0.1 on which nothing listens (bound once, then
// released): a proxy there would refuse every connection.
int closed_port()
{
    int port = 0;
    int fd = bind_loopback(&port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Whether a socket can be bound to addr:port (0: any port) of family.
bool can_bind(int family, const char *addr, int port)
{
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok;
    if (family == AF_INET6) {
        struct sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons((uint16_t)port);
        ok = inet_pton(AF_INET6, addr, &a.sin6_addr) == 1 &&
             bind(fd, (struct sockaddr *)&a, sizeof a) == 0;
    } else {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        ok = inet_pton(AF_INET, addr, &a.sin_addr) == 1 &&
             bind(fd, (struct sockaddr *)&a, sizeof a) == 0;
    }
    close(fd);
    return ok;
}

const std::string UA = "Accept: */*\r\nUser-Agent: NSPlayer/4.1.0.3856\r\n";
const std::string PROBE =
    "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=0:0,request-context=1,"
    "max-duration=0\r\n"
    "Pragma: xClientGUID={G}\r\n"
    "Connection: Close\r\n\r\n";
const std::string FRESH =
    "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=4294967295:4294967295,"
    "request-context=2,max-duration=25030\r\n"
    "Pragma: xPlayStrm=1\r\n"
    "Pragma: xClientGUID={G}\r\n"
    "Pragma: stream-switch-count=1\r\n"
    "Pragma: stream-switch-entry=ffff:1:0\r\n"
    "Connection: Close\r\n\r\n";

std::string get(const std::string &target) { return "GET " + target + " HTTP/1.0\r\n"; }

// The probe and the fresh stream request for target, with host as the
// Host line's value (none: through a proxy).
std::vector<std::string> probe_and_stream(const std::string &target, const std::string &host)
{
    std::string h = host.empty() ? "" : "Host: " + host + "\r\n";
    return {get(target) + UA + h + PROBE, get(target) + UA + h + FRESH};
}

std::string guid_of(const std::string &request)
{
    static const std::regex line("\r\nPragma: xClientGUID=([^\r]*)\r\n");
    std::smatch m;
    return std::regex_search(request, m, line) ? m.str(1) : "";
}

std::vector<std::string> replaced(std::vector<std::string> list,
                                  const std::map<std::string, std::string> &vars)
{
    for (std::string &s : list)
        s = replace_all(s, vars);
    return list;
}

// Runs the program with the environment entries env (the harness gives it
// none of the proxy variables of its own), failing on anything it wrote to
// stderr, and checks that what it stored are sound recordings.
Run run_with_environment(const std::vector<std::string> &env,
                         const std::vector<std::string> &args, const std::string &cwd)
{
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(MQ_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    DirState before = dir_state(cwd);
    Run r = run_program(argv, cwd, 60);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    if (r.status == 0)
        expect_sound_recordings(cwd, before);
    return r;
}

} // namespace

// Each row: the servers, the environment and the command line; the requests
// that the stream server (and the server of the document, when there is
// one) received, byte for byte; console lines in their order, lines that
// must not appear; and the stored file, sine64k.wma whole. In the texts
// {P} is the stream server's port, {D} the document server's, {C} a port
// on which nothing listens and {G} the client GUID.
TEST(CliAddressing, ProxiesNamesAndDocumentsRowByRow)
{
    // Port 80 in a network namespace of the test's own, where nothing else
    // holds it; without one (not root), only where it can be had here.
    OwnNetwork net;
    const bool have_ipv6 = can_bind(AF_INET6, "::1", 0);
    const bool have_port_80 = can_bind(AF_INET, "127.0.0.1", 80);
    std::string not_run;
    const std::string asx = "\xEF\xBB\xBF\r\n  <asx version=\"3.0\"><entry><ref "
                            "href=\"http://127.0.0.1:{P}/sine64k.wma\"/></entry></asx>\r\n";
    const std::string reflist = "[Reference]\r\nRef1=http://127.0.0.1:{P}/sine64k.wma\r\n";
    struct Row {
        const char *name;
        std::vector<std::string> server;    // the stream server's options
        bool ipv6;                          // it listens on ::1
        int port;                           // its port; 0: any
        std::string document;               // served as octet-stream by another server
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::vector<std::string> requests;  // at the stream server
        std::vector<std::string> doc_requests;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } rows[] = {
        {"http_proxy gives the proxy: the request names the server by an absolute URL",
         {"--asf", sine(), "--proxy"}, false, 0, "",
         {"http_proxy=http://127.0.0.1:{P}/"},
         {"http://media.example/sine64k.wma"},
         probe_and_stream("http://media.example/sine64k.wma", ""), {},
         {"Resolving host: '127.0.0.1'\n", "connecting to: 127.0.0.1\n", "Transfer complete.\n"},
         {"media.example'"}},
        {"HTTP_PROXY as host:port, the server on a port of its own",
         {"--asf", sine(), "--proxy"}, false, 0, "",
         {"HTTP_PROXY=127.0.0.1:{P}"},
         {"http://media.example:8080/sine64k.wma"},
         probe_and_stream("http://media.example:8080/sine64k.wma", ""), {},
         {"connecting to: 127.0.0.1\n", "Transfer complete.\n"}, {}},
        {"no_proxy names the server among others: no proxy",
         {"--asf", sine()}, false, 0, "",
         {"http_proxy=http://127.0.0.1:{C}/", "no_proxy=media.example, localhost ,.org"},
         {"http://localhost:{P}/sine64k.wma"},
         probe_and_stream("/sine64k.wma", "localhost:{P}"), {},
         {"Resolving host: 'localhost'\n", "connecting to: localhost\n", "Transfer complete.\n"},
         {"connect() failed"}},
        {"NO_PROXY=* : no proxy for any server",
         {"--asf", sine()}, false, 0, "",
         {"HTTP_PROXY=127.0.0.1:{C}", "NO_PROXY=*"},
         {"http://127.0.0.1:{P}/sine64k.wma"},
         probe_and_stream("/sine64k.wma", "127.0.0.1:{P}"), {},
         {"Transfer complete.\n"}, {"connect() failed"}},
        {"-P wins over http_proxy",
         {"--asf", sine(), "--proxy"}, false, 0, "",
         {"http_proxy=http://127.0.0.1:{C}/"},
         {"-P", "127.0.0.1:{P}", "http://media.example/sine64k.wma"},
         probe_and_stream("http://media.example/sine64k.wma", ""), {},
         {"connecting to: 127.0.0.1\n", "Transfer complete.\n"}, {"connect() failed"}},
        {"-P \"\" goes straight to the server whatever http_proxy says",
         {"--asf", sine()}, false, 0, "",
         {"http_proxy=http://127.0.0.1:{C}/"},
         {"-P", "", "http://127.0.0.1:{P}/sine64k.wma"},
         probe_and_stream("/sine64k.wma", "127.0.0.1:{P}"), {},
         {"Transfer complete.\n"}, {"connect() failed"}},
        {"an IPv6 address in brackets",
         {"--asf", sine(), "--ipv6"}, true, 0, "", {},
         {"http://[::1]:{P}/sine64k.wma"},
         probe_and_stream("/sine64k.wma", "[::1]:{P}"), {},
         {"Parsing URL: 'http://[::1]:{P}/sine64k.wma'\n", "Resolving host: '[::1]'\n",
          "connecting to: [::1]\n", "Transfer complete.\n"},
         {"Invalid URL format!"}},
        {"a numeric URL with its port: no reverse lookup, the port in the Host line",
         {"--asf", sine()}, false, 0, "", {},
         {"http://127.0.0.1:{P}/sine64k.wma"},
         probe_and_stream("/sine64k.wma", "127.0.0.1:{P}"), {},
         {"Resolving host: '127.0.0.1'\n", "connecting to: 127.0.0.1\n", "Transfer complete.\n"},
         {"localhost"}},
        {"a numeric URL without a port, served on 80: the Host line without one",
         {"--asf", sine()}, false, 80, "", {},
         {"http://127.0.0.1/sine64k.wma"},
         probe_and_stream("/sine64k.wma", "127.0.0.1"), {},
         {"connecting to: 127.0.0.1\n", "Transfer complete.\n"}, {"localhost"}},
        {"a name that getaddrinfo resolves",
         {"--asf", sine()}, false, 0, "", {},
         {"http://localhost:{P}/sine64k.wma"},
         probe_and_stream("/sine64k.wma", "localhost:{P}"), {},
         {"Resolving host: 'localhost'\n", "connecting to: localhost\n", "Transfer complete.\n"},
         {}},
        {"an ASX document after a byte-order mark and blanks, served as octet-stream",
         {"--asf", sine()}, false, 0, asx, {},
         {"http://127.0.0.1:{D}/list.asx"},
         probe_and_stream("/sine64k.wma", "127.0.0.1:{P}"),
         {get("/list.asx") + UA + "Host: 127.0.0.1:{D}\r\n" + PROBE},
         {"Parsing URL: 'http://127.0.0.1:{D}/list.asx'\n", "reply: 200 - OK\n",
          "Parsing URL: 'http://127.0.0.1:{P}/sine64k.wma'\n", "Transfer complete.\n"},
         {"Unknown header type", "syntax error", "Opening file 'list.asx'"}},
        {"a [Reference] list served as octet-stream",
         {"--asf", sine()}, false, 0, reflist, {},
         {"http://127.0.0.1:{D}/list.asx"},
         probe_and_stream("/sine64k.wma", "127.0.0.1:{P}"),
         {get("/list.asx") + UA + "Host: 127.0.0.1:{D}\r\n" + PROBE},
         {"reply: 200 - OK\n", "Parsing URL: 'http://127.0.0.1:{P}/sine64k.wma'\n",
          "Transfer complete.\n"},
         {"Unknown header type", "Opening file 'list.asx'"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.ipv6 && !have_ipv6) {
            not_run += std::string("\n") + row.name + ": this system has no IPv6 loopback (::1)";
            continue;
        }
        if (row.port == 80 && !have_port_80) {
            not_run += std::string("\n") + row.name +
                       ": port 80 of 127.0.0.1 cannot be bound here (it takes root, and nothing "
                       "else on it)" + (net.error.empty() ? "" : "; " + net.error);
            continue;
        }
        std::vector<std::string> options = row.server;
        if (row.port != 0)
            options.insert(options.end(), {"--port", std::to_string(row.port)});
        Server s = start_server(options);
        ASSERT_NE(s.port, 0);
        std::map<std::string, std::string> vars = {{"{P}", std::to_string(s.port)},
                                                   {"{C}", std::to_string(closed_port())}};
        TempDir scripts;
        Server d;
        if (!row.document.empty()) {
            std::string path = scripts.path + "/document";
            write_file(path, http_reply("HTTP/1.0 200 OK",
                                        {"Content-Type: application/octet-stream"},
                                        replace_all(row.document, vars)));
            d = start_server({"--reply", path});
            ASSERT_NE(d.port, 0);
            vars["{D}"] = std::to_string(d.port);
        }
        TempDir dir;
        mqtest::Run r = run_with_environment(replaced(row.env, vars), replaced(row.args, vars),
                                     dir.path);
        EXPECT_EQ(r.status, 0) << r.out;

        std::vector<std::string> got = server_requests(s);
        vars["{G}"] = got.empty() ? "" : guid_of(got[0]);
        EXPECT_EQ(got, replaced(row.requests, vars)) << r.out;
        if (!row.document.empty()) {
            EXPECT_EQ(server_requests(d), replaced(row.doc_requests, vars)) << r.out;
        }
        expect_lines_in_order(r.out, replaced(row.lines, vars));
        for (const std::string &a : replaced(row.absent, vars))
            EXPECT_EQ(r.out.find(a), std::string::npos) << a << " in\n" << r.out;
        EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"sine64k.wma"});
        EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == read_file(sine()))
            << "the stored file is not sine64k.wma";
    }
    if (!not_run.empty())
        GTEST_SKIP() << "rows not run:" << not_run;
}

// MMS over TCP: the Connect names the server as the URL does, without a
// reverse lookup, and the environment's proxy, which is for HTTP, does not
// apply: the connection goes to the server.
TEST(CliAddressing, MmsOverTcpNamesTheServerAndGoesAroundTheEnvironmentsProxy)
{
    Server s = start_mmst_server({"--asf", sine()});
    ASSERT_NE(s.port, 0);
    const std::string port = std::to_string(s.port);
    const std::string proxy = "http_proxy=http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> lines;
        std::string host;                   // the name in the Connect
    } cases[] = {
        {"mmst:// of a numeric URL with http_proxy set: no reverse lookup",
         {"mmst://127.0.0.1:" + port + "/sine64k.wma"},
         {"Resolving host: '127.0.0.1'\n", "connecting to: 127.0.0.1\n",
          "MMS over TCP: opening '/sine64k.wma'\n", "Transfer complete.\n"},
         "127.0.0.1"},
        {"-T tcp with a name and http_proxy set",
         {"-T", "tcp", "http://localhost:" + port + "/sine64k.wma"},
         {"connecting to: localhost\n", "Transfer complete.\n"}, "localhost"},
    };
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mqtest::Run r = run_with_environment({proxy}, c.args, dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
        expect_lines_in_order(r.out, c.lines);
        EXPECT_EQ(r.out.find("does not go through an HTTP proxy"), std::string::npos) << r.out;
        EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == read_file(sine()))
            << "the stored file is not sine64k.wma";
        // Every Connect of this run names the server as the URL does.
        std::vector<MmstCommand> commands = server_commands(s);
        size_t connects = 0;
        for (size_t i = seen; i < commands.size(); i++) {
            if (commands[i].mid != 0x30001)
                continue;
            connects++;
            std::u16string text = u"; Host: " + std::u16string(c.host.begin(), c.host.end());
            // The name ends the text: its terminator follows, no port.
            EXPECT_NE(commands[i].raw.find(mqwire::utf16le(text, true)), std::string::npos)
                << c.host;
        }
        EXPECT_EQ(connects, 1u) << "the probe and the play, on one connection";
        seen = commands.size();
    }
}

// mms:// through the environment's proxy: HTTP goes to the proxy, and when
// that gives no stream (here the proxy answers 404) the same
// reference rolls over to TCP on port 1755 of the server itself, not of
// the proxy, as it does without one. (-P keeps mms:// on HTTP: test
// Mmst.MmsRollsOverFromHttpToTcpButNotThroughAProxy.)
TEST(CliAddressing, MmsThroughTheEnvironmentsProxyRollsOverToTheServer)
{
    // Port 1755 in a network namespace of the test's own: nothing else
    // can hold it there.
    OwnNetwork net;
    if (!net.error.empty())
        GTEST_SKIP() << "needs a network namespace of its own (root), for port 1755: "
                     << net.error;
    Server tcp = start_mmst_server({"--port", "1755", "--asf", sine()});
    ASSERT_EQ(tcp.port, 1755);
    Server proxy = start_server({"--proxy", "--status", "HTTP/1.0 404 Not Found"});
    ASSERT_NE(proxy.port, 0);
    TempDir dir;
    mqtest::Run r = run_with_environment(
        {"http_proxy=http://127.0.0.1:" + std::to_string(proxy.port) + "/"},
        {"mms://127.0.0.1/sine64k.wma"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> asked = server_requests(proxy);
    ASSERT_EQ(asked.size(), 1u) << r.out;
    EXPECT_EQ(asked[0].rfind("GET http://127.0.0.1/sine64k.wma HTTP/1.0\r\n", 0), 0u) << asked[0];
    expect_lines_in_order(r.out, {"Resolving host: '127.0.0.1'\n", "connecting to: 127.0.0.1\n",
                                  "reply: 404 - Not Found\n",
                                  "No stream over HTTP; trying MMS over TCP on port 1755.\n",
                                  "connecting to: 127.0.0.1\n",
                                  "MMS over TCP: opening '/sine64k.wma'\n", "Transfer complete.\n"});
    EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == read_file(sine()))
        << "the stored file is not sine64k.wma";
}

// A document fetched through a proxy: its references go through the proxy
// too, and one without a port gets the port of the server that sent the
// document, not the proxy's.
TEST(CliAddressing, ADocumentThroughAProxyKeepsTheServersPort)
{
    const std::string file = read_file(sine());
    ASSERT_GT(file.size(), SINE.header + SINE.packets * mqsamples::PACKET - 1);
    std::string stream = http_reply("HTTP/1.0 200 OK",
                                    {"Content-Type: application/octet-stream",
                                     "Pragma: features=\"seekable,stridable\""},
                                    chunk('H', 0, 0x0C00, file.substr(0, SINE.header)));
    for (uint32_t i = 0; i < SINE.packets; i++)
        stream += chunk('D', i, 0, file.substr(SINE.header + i * mqsamples::PACKET,
                                               mqsamples::PACKET));
    stream += end_chunk(SINE.packets);
    const std::string document =
        http_reply("HTTP/1.0 200 OK", {"Content-Type: video/x-ms-asf"},
                   "<ASX version=\"3.0\"><Entry><Ref href=\"http://media.example/sine64k.wma\"/>"
                   "</Entry></ASX>\r\n");
    for (bool environment : {false, true}) {
        SCOPED_TRACE(environment ? "http_proxy" : "-P");
        Server proxy = start_scripted({document, stream}, {"--proxy"});
        ASSERT_NE(proxy.port, 0);
        const std::string p = std::to_string(proxy.port);
        TempDir dir;
        std::vector<std::string> env, args;
        if (environment)
            env = {"http_proxy=127.0.0.1:" + p};
        else
            args = {"-P", "127.0.0.1:" + p};
        args.push_back("http://media.example:8080/list.asx");
        mqtest::Run r = run_with_environment(env, args, dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> got = server_requests(proxy);
        ASSERT_EQ(got.size(), 3u) << r.out;
        EXPECT_EQ(got[0].rfind("GET http://media.example:8080/list.asx HTTP/1.0\r\n", 0), 0u);
        for (size_t i = 1; i < got.size(); i++)
            EXPECT_EQ(got[i].rfind("GET http://media.example:8080/sine64k.wma HTTP/1.0\r\n", 0),
                      0u)
                << got[i];
        EXPECT_TRUE(read_file(dir.path + "/sine64k.wma") == file)
            << "the stored file is not sine64k.wma";
    }
}
