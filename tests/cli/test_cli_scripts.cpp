// The program run from cron, systemd and scripts: -q says one line per
// recording, errors go to standard error, -m and -s take times as ffmpeg
// does, a reference that cannot be a URL is a command-line error, the -o
// directories are made, a rerun of a whole download asks for nothing, and
// -l tags the lines of logs that several recordings share.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <string>
#include <vector>

#include "asf_check.h"
#include "harness.h"
#include "samples.h"
#include "wire.h"

using namespace mqtest;
using mqsamples::SINE;

namespace {

std::string sine() { return test_data(SINE.name); }

// The lines of text that begin with prefix.
size_t lines_starting(const std::string &text, const std::string &prefix)
{
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        n += text.compare(at, prefix.size(), prefix) == 0;
        at = end + 1;
    }
    return n;
}

} // namespace

// -q: a sound download says one line, its file and how it ended; a second
// run of it asks the server for no stream and says so; a failure keeps its
// errors, on standard error, which a cron job's mail or a log takes.
TEST(Scripts, QuietSaysOneLinePerRecordingAndAWholeFileIsNotFetchedAgain)
{
    Server s = start_server({"--asf", sine()});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_apart({"-q", url(s, "/clip.wma")}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Stored 'clip.wma' (complete).\n");
    EXPECT_EQ(r.err, "");
    std::string stored = read_file(dir.path + "/clip.wma");
    ASSERT_EQ(mqwire::check_recording(stored), "");

    size_t before = server_requests(s).size();
    mqtest::Run again = run_clean({url(s, "/clip.wma")}, dir.path);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(count_of(again.out, "The file 'clip.wma' holds the whole stream already; nothing "
                                  "is downloaded.\n"),
              1u)
        << again.out;
    EXPECT_EQ(count_of(again.out, "Appending to existing file!"), 0u) << again.out;
    // The probe alone.
    EXPECT_EQ(server_requests(s).size(), before + 1);
    EXPECT_EQ(read_file(dir.path + "/clip.wma"), stored);

    Server missing = start_server({"--status", "HTTP/1.0 404 Not Found"});
    ASSERT_NE(missing.port, 0);
    mqtest::Run failed = run_apart({"-q", url(missing, "/gone.wma")}, dir.path);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("reply: 404 - Not Found\n"), std::string::npos) << failed.err;
}

// Errors and warnings on standard error, progress on standard output; in
// one log of both they stand where they did.
TEST(Scripts, ErrorsGoToStandardErrorInTheirPlaceAmongTheProgress)
{
    Server missing = start_server({"--status", "HTTP/1.0 404 Not Found"});
    ASSERT_NE(missing.port, 0);
    TempDir dir;
    mqtest::Run apart = run_apart({url(missing, "/gone.wma")}, dir.path);
    EXPECT_EQ(apart.status, 1);
    EXPECT_NE(apart.out.find("waiting for reply...\n"), std::string::npos) << apart.out;
    EXPECT_EQ(apart.out.find("reply: 404"), std::string::npos) << apart.out;
    EXPECT_NE(apart.err.find("reply: 404 - Not Found\n"), std::string::npos) << apart.err;
    mqtest::Run joined = run_marrowquill({url(missing, "/gone.wma")}, dir.path);
    expect_lines_in_order(joined.out, {"Parsing URL: ", "waiting for reply...\n",
                                       "reply: 404 - Not Found\n"});
    EXPECT_EQ(joined.out.size(), apart.out.size() + apart.err.size());
}

// -m and -s take minutes as a decimal or a clock time, to the millisecond:
// a live recording of a 27 s limit ends there, its parts of 10 s are
// three files, each named by the time its first packet
// stands for.
TEST(Scripts, TimesAsDecimalsAndClockTimesLimitAndSplitARecording)
{
    Server s = start_server({"--asf", sine(), "--live-loop"});
    ASSERT_NE(s.port, 0);
    for (const char *limit : {"0.45", "0:27", "0:00:27.000"}) {
        SCOPED_TRACE(limit);
        TempDir dir;
        mqtest::Run r = run_clean({"-m", limit, "-s", "0:10", "-o", "part-%H%M%S.asf",
                           url(s, "/live/feed.asf")},
                          dir.path, 120);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count_of(r.out, "maxtime reached.\n"), 1u) << r.out;
        std::vector<std::string> files = files_in(dir.path);
        ASSERT_EQ(files.size(), 3u) << testing::PrintToString(files);
        // part-HHMMSS.asf: 10 s of stream time apart (the server sends
        // faster than real time, so wall-clock names would all be one).
        std::vector<int> seconds;
        for (const std::string &f : files) {
            ASSERT_EQ(f.size(), std::string("part-000000.asf").size()) << f;
            int h = std::stoi(f.substr(5, 2)), m = std::stoi(f.substr(7, 2)),
                sec = std::stoi(f.substr(9, 2));
            seconds.push_back(h * 3600 + m * 60 + sec);
            EXPECT_EQ(mqwire::check_recording(read_file(dir.path + "/" + f)), "") << f;
        }
        for (size_t i = 1; i < seconds.size(); i++) {
            int step = (seconds[i] - seconds[i - 1] + 86400) % 86400;
            EXPECT_GE(step, 9) << files[i];
            EXPECT_LE(step, 11) << files[i];
        }
    }
}

// A reference that cannot be a URL says which part is wrong and makes the
// run a command-line error (status 2), whatever the others gave: they are
// still recorded. So are an empty reference, and an MMS-over-TCP request
// that an HTTP server answers.
TEST(Scripts, ReferencesThatCannotBeURLsAreCommandLineErrors)
{
    Server s = start_server({"--asf", sine()});
    ASSERT_NE(s.port, 0);
    const struct {
        const char *ref;
        const char *why;
    } rows[] = {
        {"htp://127.0.0.1/a.wma", "The scheme 'htp://' is none of http://, mms://, mmsu://, "
                                  "mmst://, rtsp:// and rtspt://.\n"},
        {"http://127.0.0.1:99999/a.wma", "The port '99999' is not a number from 1 to 65535.\n"},
        {"http:///a.wma", "The URL names no host.\n"},
        {"", "The reference is empty.\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.ref);
        TempDir dir;
        mqtest::Run r = run_clean({row.ref, url(s, "/good.wma")}, dir.path);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(count_of(r.out, std::string("Invalid URL format!\n") + row.why), 1u) << r.out;
        EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"good.wma"});
    }
    // In a document an empty reference is an invalid URL too; the document
    // keeps its status.
    TempDir dir;
    write_file(dir.path + "/list.asx", "<ASX version=\"3\"><Entry><Ref href=\"\"/></Entry></ASX>\r\n");
    mqtest::Run doc = run_clean({"list.asx"}, dir.path);
    EXPECT_EQ(doc.status, 1) << doc.out;
    EXPECT_EQ(count_of(doc.out, "Invalid URL format!\nThe reference is empty.\n"), 1u) << doc.out;
    EXPECT_EQ(count_of(doc.out, "Cannot read ''"), 0u) << doc.out;

    // An HTTP server answers bytes that are no request with its status
    // line, and closes.
    int port = 0;
    int listener = bind_loopback(&port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::thread web([listener] {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0)
            return;
        char buf[512];
        (void)!recv(c, buf, sizeof buf, 0);
        const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)!send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        shutdown(c, SHUT_WR);
        close(c);
    });
    std::string tcp = "mmst://127.0.0.1:" + std::to_string(port) + "/a.wma";
    mqtest::Run http = run_clean({tcp}, dir.path);
    web.join();
    close(listener);
    EXPECT_EQ(http.status, 1);
    EXPECT_EQ(count_of(http.out, "The server answers in HTTP, not in MMS over TCP; try the URL "
                                 "with http:// (or -T http).\n"),
              1u)
        << http.out;
}

// The directories of -o are made, mode 0777 less the umask, before the
// server is asked; a directory that a field writes is never "", so "%t/%n"
// of a stream without a title is no path in "/"; one that cannot be made
// ends the reference before the server is asked; a symbolic link where a
// field writes a directory is not gone through.
TEST(Scripts, OutputDirectoriesAreMadeAndNeverLeadOutside)
{
    Server s = start_server({"--asf", sine()});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mode_t old = umask(022);
    mqtest::Run r = run_clean({"-o", "rec/%Y/%m/%d/clip.wma", url(s, "/a.wma")}, dir.path);
    umask(old);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> years = files_in(dir.path + "/rec");
    ASSERT_EQ(years.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat((dir.path + "/rec/" + years[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // No title: "%t/%n" is "_/NAME", in the current directory. (Before,
    // the recording landed in "/".)
    const std::string name = "mq-no-title-" + std::to_string(getpid()) + ".wma";
    mqtest::Run untitled = run_clean({"-o", "%t/%n", url(s, "/" + name)}, dir.path);
    EXPECT_EQ(untitled.status, 0) << untitled.out;
    EXPECT_TRUE(file_exists(dir.path + "/_/" + name));
    EXPECT_FALSE(file_exists("/" + name));
    unlink(("/" + name).c_str());

    write_file(dir.path + "/plain", "");
    size_t before = server_requests(s).size();
    mqtest::Run blocked = run_clean({"-o", "plain/x/clip.wma", url(s, "/a.wma")}, dir.path);
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(count_of(blocked.out, "'plain' is not a directory.\n"), 1u) << blocked.out;
    EXPECT_EQ(server_requests(s).size(), before) << "the server was asked";

    TempDir outside;
    ASSERT_EQ(mkdir((dir.path + "/links").c_str(), 0777), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), (dir.path + "/links/a.wma").c_str()), 0);
    mqtest::Run linked = run_clean({"-o", "links/%n/clip.wma", url(s, "/a.wma")}, dir.path);
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(count_of(linked.out, "'links/a.wma' is a symbolic link; no directory of the "
                                   "recording is made or used through it.\n"),
              1u)
        << linked.out;
    EXPECT_TRUE(files_in(outside.path).empty());
}

// A file that cannot be made is said with the system's words: a directory
// that the user may not write. Root writes every directory, so the program
// runs as nobody there.
TEST(Scripts, AFileThatCannotBeMadeIsSaidWithTheSystemsWords)
{
    Server s = start_server({"--asf", sine()});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
    mqtest::Run r;
    if (geteuid() != 0) {
        r = run_clean({url(s, "/clip.wma")}, dir.path);
    } else {
        r = run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", MQ_BINARY,
                         url(s, "/clip.wma")},
                        dir.path, 30);
        if (r.status == 127 || r.out.find("setpriv:") != std::string::npos)
            GTEST_SKIP() << "run as root, and the program cannot be run as an unprivileged "
                            "user (setpriv, util-linux): " << r.out;
    }
    chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_of(r.out, "Failed to open 'clip.wma': Permission denied\n"), 1u) << r.out;
}

// A download that a broken connection ends says how to go on.
TEST(Scripts, ABrokenDownloadSaysHowToGoOn)
{
    Server s = start_server({"--asf", sine(), "--close-after", "100000", "--close-after-once"});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({url(s, "/clip.wma")}, dir.path);
    EXPECT_EQ(r.status, 1);
    expect_lines_in_order(r.out, {"Connection reset\n",
                                  "The download is not complete; run the command again to resume "
                                  "it, or give -R to reconnect by itself.\n"});
    mqtest::Run again = run_clean({url(s, "/clip.wma")}, dir.path);
    EXPECT_EQ(again.status, 0) << again.out;
}

// mms:// naming port 1755 speaks MMS over TCP first, not HTTP.
TEST(Scripts, MmsOnPort1755GoesOverTcpFirst)
{
    // Port 1755 in a network namespace of the test's own: nothing else
    // can hold it there.
    OwnNetwork net;
    if (!net.error.empty())
        GTEST_SKIP() << "needs a network namespace of its own (root), for port 1755: "
                     << net.error;
    Server tcp = start_mmst_server({"--port", "1755", "--asf", sine()});
    ASSERT_EQ(tcp.port, 1755);
    TempDir dir;
    mqtest::Run r = run_clean({"mms://127.0.0.1:1755/sine64k.wma"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "sending request"), 0u) << r.out;
    EXPECT_EQ(count_of(r.out, "readfromstream"), 0u) << r.out;
    std::vector<MmstCommand> commands = server_commands(tcp);
    ASSERT_FALSE(commands.empty());
    EXPECT_TRUE(commands[0].framed) << "the first bytes were no MMS-over-TCP command";
}

// -l TAG puts the tag before every line, errors too; -l '' the name of the
// recording.
TEST(Scripts, TagsLeadEveryLine)
{
    Server s = start_server({"--asf", sine()});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run r = run_clean({"-l", "r1", url(s, "/a.wma"), "http://127.0.0.1:99999/b.wma"}, dir.path);
    EXPECT_EQ(r.status, 2);
    size_t lines = count_of(r.out, "\n");
    EXPECT_GT(lines, 10u);
    EXPECT_EQ(lines_starting(r.out, "r1: "), lines) << r.out;
    EXPECT_EQ(count_of(r.out, "r1: Invalid URL format!\n"), 1u) << r.out;

    mqtest::Run named = run_clean({"-l", "", "-q", "-o", "x-%n", url(s, "/c.wma")}, dir.path);
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.out, "x-c.wma: Stored 'x-c.wma' (complete).\n");
}
