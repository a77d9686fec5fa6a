// Where the stream goes: -o - to standard output, read there by a player
// through a pipe (the messages then on standard error), and -o with a path
// whose directories the user wrote, the names of the URL and of the fields
// made safe inside them.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "asf_check.h"
#include "harness.h"
#include "samples.h"
#include "wire.h"

using namespace mqtest;
using mqsamples::PACKET;
using mqsamples::SINE;

namespace {

const std::string &sample()
{
    static const std::string s = read_file(test_data(SINE.name));
    return s;
}

std::string on_demand(const std::string &chunks)
{
    return http_reply("HTTP/1.0 200 OK",
                      {"Content-Type: application/octet-stream",
                       "Pragma: features=\"seekable,stridable\""},
                      chunks);
}

// The header, then data chunks of these numbers, each the sample's packet
// of its number, then the end chunk.
std::string stream_of(const std::vector<uint32_t> &numbers)
{
    std::string body = mqwire::chunk('H', 0, 0x0C00, sample().substr(0, SINE.header));
    for (uint32_t n : numbers)
        body += mqwire::chunk('D', n, 0,
                              sample().substr(SINE.header + n % SINE.packets * PACKET, PACKET));
    return on_demand(body + mqwire::end_chunk(SINE.packets));
}

std::vector<uint32_t> range(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; i++)
        v.push_back(i);
    return v;
}

// A shell command line word.
std::string quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// What ffprobe reads of every packet of its input, and how many.
const char *const PROBE = "ffprobe -v error -count_packets -show_entries "
                          "stream=codec_type,nb_read_packets -of default=nw=1";

} // namespace

// marrowquill -o - URL | ffprobe -i -: the player reads every packet from
// the pipe, on demand and live; standard output holds the stream alone
// (on demand the very bytes of the file a download stores, live the
// packets of that file after the header as the server sent it, which the
// pipe cannot have completed), the messages are on standard error, and
// no file is made but the raw capture of -r, in the current directory.
TEST(CliStdout, APlayerReadsTheStreamFromThePipe)
{
    if (!have_ffprobe())
        GTEST_SKIP() << "ffprobe is not installed (apt-get install ffmpeg): the pipe is not "
                        "read by a player";
    const struct {
        const char *what;
        std::vector<std::string> server;
        const char *path;
        std::vector<std::string> options;
        std::vector<std::string> files;   // what -o - leaves in the directory
        bool tcp = false;                  // MMS over TCP, else over HTTP
    } cases[] = {
        {"on demand", {"--asf", test_data(SINE.name)}, "/sine64k.wma", {}, {}},
        {"live", {"--asf", test_data(SINE.name), "--live"}, "/live/feed.asf", {}, {}},
        {"live to its time limit", {"--synthetic", "900,800", "--live"}, "/live/feed.asf",
         {"-m", "1"}, {}},
        {"on demand with -r", {"--asf", test_data(SINE.name)}, "/sine64k.wma", {"-r"},
         {"sine64k_raw.wma"}},
        {"on demand over TCP", {"--asf", test_data(SINE.name)}, "/sine64k.wma", {}, {}, true},
        {"live over TCP", {"--asf", test_data(SINE.name), "--live"}, "/live/feed.asf", {}, {},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Server s = c.tcp ? start_mmst_server(c.server) : start_server(c.server);
        auto url = [&](const Server &server, const std::string &path) {
            return c.tcp ? "mmst://127.0.0.1:" + std::to_string(server.port) + path
                         : mqtest::url(server, path);
        };
        ASSERT_NE(s.port, 0);
        // The file that a download of the same stream stores.
        TempDir stored;
        std::vector<std::string> plain = c.options;
        plain.push_back(url(s, c.path));
        ASSERT_EQ(run_clean(plain, stored.path).status, 0);
        std::string name = std::string(c.path).substr(std::string(c.path).rfind('/') + 1);
        const std::string file = read_file(stored.path + "/" + name);
        std::string want = ffprobe_value(
            run_program({"sh", "-c", std::string(PROBE) + " " + quoted(stored.path + "/" + name)},
                        "/", 60).out,
            "nb_read_packets");
        ASSERT_NE(want, "");

        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", "-", url(s, c.path)});
        TempDir dir;
        mqtest::Run r = run_marrowquill(args, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(r.err, "Writing the stream to standard output\n"), 1u) << r.err;
        EXPECT_EQ(count_of(r.err, "Opening file"), 0u) << r.err;
        EXPECT_EQ(files_in(dir.path), c.files);
        ASSERT_EQ(r.out.size(), file.size()) << "the stream and nothing else";
        if (c.server.back() != "--live") {
            EXPECT_TRUE(r.out == file) << "on demand: the file's bytes";
        } else {
            // The packets are the stored file's; the header is the live one
            // as sent, which says nothing of the recording's length.
            size_t hdr = (size_t)mqwire::get_le64(file, 16) + mqwire::DATA_HEADER_SIZE;
            EXPECT_TRUE(r.out.substr(hdr) == file.substr(hdr)) << "the packets as stored";
            EXPECT_FALSE(r.out.substr(0, hdr) == file.substr(0, hdr)) << "not completed";
        }

        // Through a pipe into ffprobe: every packet read, the program's
        // status 0, and its messages on standard error alone.
        TempDir piped;
        std::string line = quoted(MQ_BINARY);
        for (const std::string &a : args)
            line += " " + quoted(a);
        mqtest::Run p = run_program({"bash", "-c",
                             line + " 2>err | " + PROBE + " -i -; echo \"status=${PIPESTATUS[0]}\""},
                            piped.path, 60);
        EXPECT_EQ(ffprobe_value(p.out, "codec_type"), "audio") << p.out << p.err;
        EXPECT_EQ(ffprobe_value(p.out, "nb_read_packets"), want) << p.out << p.err;
        EXPECT_EQ(ffprobe_value(p.out, "status"), "0") << read_file(piped.path + "/err");
        EXPECT_EQ(count_of(read_file(piped.path + "/err"), "Transfer complete.\n") +
                      count_of(read_file(piped.path + "/err"), "maxtime reached.\n"),
                  1u);
    }
}

// -o - with what standard output cannot take: command-line errors, status
// 2, said on standard error, nothing fetched and nothing on standard output.
TEST(CliStdout, CombinationsThatCannotWorkAreCommandLineErrors)
{
    Server s = start_server({"--asf", test_data(SINE.name)});
    ASSERT_NE(s.port, 0);
    const std::string u = url(s, "/sine64k.wma");
    TempDir lists;
    write_file(lists.path + "/two", u + "\n" + u + "\n");
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"two references", {"-o", "-", u, u},
         "marrowquill: -o - writes one stream to standard output; it cannot be used with 2 "
         "references.\n"},
        {"two references of a list", {"-o", "-", "-i", lists.path + "/two"},
         "marrowquill: -o - writes one stream to standard output; it cannot be used with 2 "
         "references.\n"},
        {"alternatives", {"-o", "-", "-e", u, u},
         "marrowquill: -o - writes one stream to standard output; it cannot be used with 2 "
         "references.\n"},
        {"-s", {"-s", "1", "-o", "-", u},
         "marrowquill: -s cannot be used with -o -: a split recording is several files.\n"},
        {"-R", {"-o", "-", u, "-R", "3"},
         "marrowquill: -R cannot be used with -o -: what standard output took cannot be "
         "resumed.\n"},
        {"-R 1", {"-o", "-", u, "-R", "1"},
         "marrowquill: -R cannot be used with -o -: what standard output took cannot be "
         "resumed.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        mqtest::Run r = run_marrowquill(c.args, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(files_in(dir.path).empty());
    }
    // An error found before -o - is read stays out of the pipe too.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-m", "abc", "-o", "-", u},
          std::vector<std::string>{"-x", "-o-", u}}) {
        SCOPED_TRACE(args[0]);
        TempDir dir;
        mqtest::Run r = run_marrowquill(args, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(args[0] == "-m" ? "not 'abc'" : "unknown option '-x'"),
                  std::string::npos)
            << r.err;
    }
    // Standard output a terminal: binary bytes are not written to it.
    TempDir dir;
    mqtest::Run t = run_on_terminal({"-o", "-", u}, dir.path);
    EXPECT_EQ(t.status, 2);
    EXPECT_EQ(t.err, "marrowquill: -o - would write binary output to a terminal; send standard "
                     "output to a file or a pipe.\n");
    EXPECT_EQ(t.out, "");
    EXPECT_TRUE(server_requests(s).empty()) << "nothing is fetched";
}

// A pipe takes the packets in order and cannot be sought: a packet that
// comes before its turn is a gap, which ends the stream as a broken one
// (status 1) with every packet before it written, and so does a stream
// that ends before its count; the reader that goes away is a failed
// write, status 1, not a signal.
TEST(CliStdout, WhatAPipeCannotTakeEndsTheStream)
{
    const std::string probe =
        on_demand(mqwire::chunk('H', 0, 0x0C00, sample().substr(0, SINE.header)));
    std::vector<uint32_t> skipped = range(0, 10), swapped = range(0, 68);
    skipped.push_back(11);
    std::swap(swapped[20], swapped[21]);
    const struct {
        const char *what;
        std::vector<uint32_t> numbers;
        const char *message;
        size_t kept;
    } cases[] = {
        {"a number skipped", skipped,
         "Packet 10 is missing from the stream; standard output ends before it.\n", 10},
        // A file takes these two in either order; a pipe cannot.
        {"two numbers swapped", swapped,
         "Packet 20 is missing from the stream; standard output ends before it.\n", 20},
        {"20 of 68 packets", range(0, 20), "The stream ended after 20 of 68 packets.\n", 20},
        {"every packet", range(0, 68), "Transfer complete.\n", 68},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Server s = start_scripted({probe, stream_of(c.numbers)});
        ASSERT_NE(s.port, 0);
        TempDir dir;
        mqtest::Run r = run_marrowquill({"-o", "-", url(s, "/sine64k.wma")}, dir.path);
        EXPECT_EQ(r.status, c.kept == 68 ? 0 : 1) << r.err;
        EXPECT_EQ(count_of(r.err, c.message), 1u) << r.err;
        EXPECT_TRUE(r.out == sample().substr(0, SINE.header + c.kept * PACKET))
            << r.out.size() << " bytes";
        EXPECT_TRUE(files_in(dir.path).empty());
    }

    // The reader takes 1000 bytes and goes.
    Server s = start_server({"--asf", test_data("testsrc320.wmv")});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    mqtest::Run p = run_program({"bash", "-c",
                         quoted(MQ_BINARY) + " -o - " + quoted(url(s, "/testsrc320.wmv")) +
                             " 2>err | head -c 1000 >/dev/null; echo \"status=${PIPESTATUS[0]}\""},
                        dir.path, 60);
    const std::string err = read_file(dir.path + "/err");
    EXPECT_EQ(ffprobe_value(p.out, "status"), "1") << err;
    EXPECT_EQ(count_of(err, "Write to standard output failed: Broken pipe\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "Transfer complete.\n"), 0u) << err;
}

// -o with directories: those the template writes are taken as written and
// must exist; the file name in them comes by the rules of names (the
// URL's, and every field's, lose their '/' and control characters, and a
// leading '.' or '-' gets a '_'), the live rule takes the next free name
// there, the raw capture goes there, and a symbolic link there is never
// written through. Nothing is made outside the directory.
TEST(CliOutputPath, DirectoriesAsWrittenNamesMadeSafeInThem)
{
    Server ondemand = start_server({"--asf", test_data(SINE.name)});
    Server live = start_server({"--asf", test_data(SINE.name), "--live"});
    ASSERT_NE(ondemand.port, 0);
    ASSERT_NE(live.port, 0);
    char year[8];
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    strftime(year, sizeof year, "%Y", &t);
    const struct {
        const char *what;
        const Server &server;
        std::vector<std::string> args;   // before the URL
        const char *path;
        int runs;
        int status;
        std::vector<std::string> files;  // of rec/, which the test makes
        const char *message;             // once in the log of the last run
    } cases[] = {
        {"a name in a directory", ondemand, {"-o", "rec/clip.wma"}, "/sine64k.wma", 1, 0,
         {"clip.wma"}, "Opening file 'rec/clip.wma' for output\n"},
        {"fields in a directory", ondemand, {"-o", "rec/%Y-%n"}, "/sine64k.wma", 1, 0,
         {std::string(year) + "-sine64k.wma"}, "Transfer complete.\n"},
        {"the directory alone: the URL's name there", ondemand, {"-o", "rec/"}, "/sine64k.wma",
         1, 0, {"sine64k.wma"}, "Opening file 'rec/sine64k.wma' for output\n"},
        {"a hostile URL name", ondemand, {"-o", "rec/%n"}, "/..%2F..%2Fescape.wma", 1, 0,
         {"_....escape.wma"}, "Opening file 'rec/_....escape.wma' for output\n"},
        {"a hidden name with a control character", ondemand, {"-o", "rec/%n"},
         "/.a%01b.wma", 1, 0, {"_.a_b.wma"}, "Opening file 'rec/_.a_b.wma' for output\n"},
        {"live twice, with -r", live, {"-r", "-o", "rec/%n"}, "/live/feed.asf", 2, 0,
         {"feed-1.asf", "feed-1_raw.asf", "feed.asf", "feed_raw.asf"},
         "Opening raw file 'rec/feed-1_raw.asf' for output\n"},
        // Missing directories are made, as curl --create-dirs makes them.
        {"a missing directory", ondemand, {"-o", "rec/none/%n"}, "/sine64k.wma", 1, 0, {"none"},
         "Opening file 'rec/none/sine64k.wma' for output\n"},
        {"missing directories, live", live, {"-o", "rec/a/b/%n"}, "/live/feed.asf", 1, 0, {"a"},
         "Opening file 'rec/a/b/feed.asf' for output\n"},
        {"a symbolic link in the directory", ondemand, {"-o", "rec/%n"}, "/link.wma", 1, 1,
         {"link.wma"}, "'rec/link.wma' is a symbolic link, not written.\n"},
        {"a file in the way of a directory", ondemand, {"-o", "rec/plain/%n"}, "/sine64k.wma",
         1, 1, {"plain"}, "'rec/plain' is not a directory.\n"},
        {"a file name too long: the URL's name there", ondemand,
         {"-o", "rec/" + std::string(300, 'x')}, "/sine64k.wma", 1, 0, {"sine64k.wma"},
         "is longer than 255 bytes; the URL's name is used.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string rec = dir.path + "/rec";
        ASSERT_EQ(mkdir(rec.c_str(), 0777), 0);
        if (std::string(c.path) == "/link.wma") {
            ASSERT_EQ(symlink((dir.path + "/target").c_str(), (rec + "/link.wma").c_str()), 0);
        }
        if (c.files == std::vector<std::string>{"plain"})
            write_file(rec + "/plain", "");
        std::vector<std::string> args = c.args;
        args.push_back(url(c.server, c.path));
        mqtest::Run r;
        for (int i = 0; i < c.runs; i++)
            r = run_clean(args, dir.path);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(count_of(r.out, c.message), 1u) << r.out;
        EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"rec"}) << "nothing outside rec/";
        EXPECT_EQ(files_in(rec), c.files);
        for (const std::string &f : c.files) {
            if (c.status == 0 && f.find("_raw") == std::string::npos &&
                std::filesystem::is_regular_file(rec + "/" + f)) {
                EXPECT_EQ(mqwire::check_recording(read_file(rec + "/" + f)), "") << f;
            }
        }
    }
}

// Standard output takes one stream: the next entry of a server's playlist,
// or the second reference of a document, is not written after it. The
// first stream is there whole; the run is not all stored, status 1.
TEST(CliStdout, OneStreamGoesToStandardOutput)
{
    Server list = start_server({"--playlist", test_data(SINE.name) + "," + test_data(SINE.name)});
    Server one = start_server({"--asf", test_data(SINE.name)});
    ASSERT_NE(list.port, 0);
    ASSERT_NE(one.port, 0);
    TempDir docs;
    const std::string asx = docs.path + "/two.asx";
    write_file(asx, "<asx version=\"3.0\"><entry><ref href=\"" + url(one, "/a.wma") +
                        "\"/></entry><entry><ref href=\"" + url(one, "/b.wma") +
                        "\"/></entry></asx>\n");
    const struct {
        const char *what;
        std::string reference;
        const char *message;
    } cases[] = {
        {"a playlist of the server", url(list, "/list.asf"),
         "The server begins another entry of its playlist; standard output takes one stream, so "
         "the recording ends here.\n"},
        {"a document of two references", asx,
         "Standard output has taken a stream of this run already; this one is not recorded.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        mqtest::Run r = run_marrowquill({"-o", "-", c.reference}, dir.path);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(count_of(r.err, c.message), 1u) << r.err;
        EXPECT_EQ(count_of(r.err, "Writing the stream to standard output\n"), 1u) << r.err;
        EXPECT_TRUE(r.out == sample()) << r.out.size() << " bytes: the first stream, whole";
        EXPECT_TRUE(files_in(dir.path).empty());
    }
}

// The manual page as man shows it: every option heads a paragraph of its
// own (a missing paragraph macro runs one entry into the one before it),
// and the -o entry tells of paths and of standard output.
TEST(ManualPage, EveryOptionHeadsAParagraphOfItsOwn)
{
    mqtest::Run g = run_program({"groff", "-man", "-rHY=0", "-Tascii", "-P-cbou", "-ww",
                                 std::string(MQ_SOURCE_DIR) + "/marrowquill.1"},
                                "/", 30);
    if (g.status != 0 && g.out.empty())
        GTEST_SKIP() << "groff is not installed (apt-get install groff-base): the manual page "
                        "is not rendered";
    EXPECT_EQ(g.err, "") << "groff's warnings";
    size_t from = g.out.find("\nOPTIONS\n"), to = g.out.find("\nEXIT STATUS\n");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string options = g.out.substr(from, to - from);
    for (const char *tag : {"-a user:password\n", "-p port\n", "-T transport\n",
                            "-P proxy[:port]\n", "-m minutes\n", "-e     ", "-b     ", "-r     ",
                            "-d     ", "-o name\n", "-v     ", "-s minutes\n", "-t seconds\n",
                            "-R tries\n", "-i file\n", "-q     ", "-h, --help, -?\n",
                            "-V, --version\n", "--     "})
        EXPECT_EQ(count_of(options, std::string("\n       ") + tag), 1u) << tag;
    // The words, whatever the lines they fall on.
    std::string words;
    for (char ch : options)
        if (!(ch == ' ' || ch == '\n') || (!words.empty() && words.back() != ' '))
            words += ch == '\n' ? ' ' : ch;
    EXPECT_EQ(count_of(words, "-o - writes the stream to standard output instead"), 1u);
    EXPECT_EQ(count_of(words, "-o 'recordings/%Y-%m-%d-%n'"), 1u);
}

// A reader that keeps the pipe full and reads nothing holds a write as
// long as it likes: SIGTERM ends the recording all the same, status 1,
// while the reader is still there.
TEST(CliStdout, ASignalEndsAWriteThatAFullPipeHolds)
{
    Server s = start_server({"--asf", test_data("testsrc320.wmv")});
    ASSERT_NE(s.port, 0);
    TempDir dir;
    // The reader sleeps without reading; the program fills the pipe
    // (the stream is larger than a pipe holds) and waits in its write.
    const std::string script =
        "( " + quoted(MQ_BINARY) + " -o - " + quoted(url(s, "/testsrc320.wmv")) +
        " 2>err & echo $! > pid; wait $!; echo $? > st ) | sleep 60 >/dev/null 2>&1 &\n"
        "reader=$!\n"
        "while [ ! -s pid ]; do sleep 0.05; done\n"
        "sleep 0.5\n"
        "kill -TERM $(cat pid)\n"
        "for i in $(seq 400); do [ -s st ] && break; sleep 0.05; done\n"
        "echo \"status=$(cat st 2>/dev/null)\"\n"
        "kill $reader 2>/dev/null; exit 0\n";
    mqtest::Run r = run_program({"bash", "-c", script}, dir.path, 60);
    EXPECT_EQ(ffprobe_value(r.out, "status"), "1") << read_file(dir.path + "/err");
    EXPECT_EQ(count_of(read_file(dir.path + "/err"), "***SIGTERM"), 1u)
        << read_file(dir.path + "/err");
}
