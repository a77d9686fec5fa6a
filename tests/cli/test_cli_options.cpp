// The command line as a user meets it: the usage texts, the exit status of
// option errors, and the program name shown in the usage text. A loopback
// server stands by wherever a reference is given, to show that nothing was
// fetched.

#include "harness.h"
#include "usage_text.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace mqtest;

namespace {


// The usage texts, byte for byte; NAME stands for the program name shown.
const std::string NAME = "\x01NAME\x01";

// Kinds 0 (-?) and 1 (no reference) read the same on a console.
const std::string USAGE_TEXT = mqusage::expected_usage(NAME, 0);

// Kind 2 (an invalid option) names no program and has no Ctrl-C line.
const std::string INVALID_OPTION_TEXT = mqusage::expected_usage(NAME, 2);

std::string with_name(const std::string &text, const std::string &name)
{
    std::string t = text;
    size_t at = t.find(NAME);
    if (at != std::string::npos)
        t.replace(at, NAME.size(), name);
    return t;
}

} // namespace

TEST(CliOptions, UsageTextsAndExitStatus)
{
    // The literals against the lengths the texts have without the name: a
    // slip in copying them shows here first. (861, and 5 more for the line
    // of what is supported now, which names MMS over TCP, and 6 for RTSP.)
    ASSERT_EQ(USAGE_TEXT.size() - NAME.size() - mqusage::MORE_OPTION_LINES.size() -
                  mqusage::MORE_SYNOPSIS.size(),
              872u);
    ASSERT_EQ(INVALID_OPTION_TEXT.size() - mqusage::MORE_OPTION_LINES.size() -
                  mqusage::MORE_OPTION_LIST.size(),
              539u);
    Server s = start_server({"--asf", test_data(mqsamples::SINE.name)});
    ASSERT_NE(s.port, 0);
    const std::string ref = url(s, "/sine64k.wma");
    // An invalid option is named before its usage text.
    struct Case {
        std::vector<std::string> args;
        std::string error;
        const std::string *text;
        int status;
    } cases[] = {
        {{}, "", &USAGE_TEXT, 2},
        {{"-x"}, "marrowquill: unknown option '-x'\n", &INVALID_OPTION_TEXT, 2},
        {{"-"}, "marrowquill: unknown option '-'\n", &INVALID_OPTION_TEXT, 2},
        {{"-?"}, "", &USAGE_TEXT, 0},
        // The whole vector is scanned first: a reference before -? or an
        // invalid option is never fetched.
        {{ref, "-?"}, "", &USAGE_TEXT, 0},
        {{ref, "-x", ref}, "marrowquill: unknown option '-x'\n", &INVALID_OPTION_TEXT, 2},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        mqtest::Run r = run_clean(c.args, dir.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.error + with_name(*c.text, MQ_BINARY));
    }
    EXPECT_TRUE(server_requests(s).empty());
}

TEST(CliOptions, OptionErrorsPrintTheirLineOnlyAndFetchNothing)
{
    Server s = start_server({"--asf", test_data(mqsamples::SINE.name)});
    ASSERT_NE(s.port, 0);
    const std::string ref = url(s, "/sine64k.wma");
    const std::string missing = "insufficient args\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{ref, "-p"}, missing},
        {{ref, "-m"}, missing},
        {{ref, "-a"}, missing},
        {{ref, "-P"}, missing},
        {{ref, "-o"}, missing},
        // The scan error comes before the no-reference usage text.
        {{"-p"}, missing},
        {{"-a", "joe", ref}, "Invalid syntax for username:password! Forgot colon?\n"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        mqtest::Run r = run_clean(c.args, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_TRUE(server_requests(s).empty());
}

// The program is started through links whose file names are the program
// names to show: a backslash separates directories on the player's home
// system, a '/' does not, and a '%' is text, not a conversion.
TEST(CliOptions, ProgramNameShownFromAfterItsLastBackslashAndLiterally)
{
    TempDir dir;
    struct Case {
        const char *link;  // file name in dir
        const char *shown; // nullptr: the whole path is shown
    } cases[] = {
        {"tools\\rec.exe", "rec.exe"},
        {"C:\\media\\tools\\%s%n%d.exe", "%s%n%d.exe"},
        {"rec%s%n%%.exe", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link);
        std::string path = dir.path + "/" + c.link;
        ASSERT_EQ(symlink(MQ_BINARY, path.c_str()), 0) << path;
        mqtest::Run r = run_program({path}, dir.path);
        EXPECT_EQ(r.status, 2);
        // No reference is a command-line error: the usage text is said on
        // standard error.
        EXPECT_EQ(r.err, with_name(USAGE_TEXT, c.shown ? c.shown : path));
        EXPECT_EQ(r.out, "");
    }
}

namespace {

// One row of the command-line table. In every text "{S}" stands for the
// server, "http://127.0.0.1:<port>", and "{P}" for its port.
struct CommandRow {
    const char *name;
    std::vector<std::string> args;
    std::string list;               // list.txt in the directory; "": none
    bool piped;                     // standard input is input, through a pipe
    std::string input;
    bool terminal;                  // standard output is a terminal
    int status;
    std::string out;                // the whole output, and nothing was fetched; "": lines
                                    // says what it holds
    std::vector<std::string> lines; // in this order
    std::vector<std::string> absent;
    std::vector<std::string> files; // stored, sorted (list.txt and input.txt not counted)
};

// A command line that ends before anything is fetched, with status and
// the whole output out.
CommandRow answered(const char *name, std::vector<std::string> args, int status, std::string out,
                    std::string list = "")
{
    return {name, std::move(args), std::move(list), false, "", false, status, std::move(out), {},
            {}, {}};
}

CommandRow refused(const char *name, std::vector<std::string> args, std::string out,
                   std::string list = "")
{
    return answered(name, std::move(args), 2, std::move(out), std::move(list));
}

// A value error: its line, then the usage text of an invalid option.
CommandRow bad_value(const char *name, std::vector<std::string> args, const std::string &line)
{
    return refused(name, std::move(args), line + INVALID_OPTION_TEXT);
}

std::string misplaced(const std::string &option)
{
    return "marrowquill: " + option +
           " stands after the last reference; options apply to the references that follow "
           "them: put it before the URL.\n";
}

// The line of a stored on-demand recording of a run with -q: its one line.
std::vector<std::string> quiet_recording(const std::string &, const std::string &file)
{
    return {"Stored '" + file + "' (complete).\n"};
}

mqtest::Run run_row(const CommandRow &row, const std::vector<std::string> &args,
                    const std::string &input, const std::string &dir)
{
    if (row.terminal)
        return run_on_terminal(args, dir);
    if (!row.piped)
        return run_clean(args, dir);
    write_file(dir + "/input.txt", input);
    std::vector<std::string> sh = {"/bin/sh", "-c", "cat input.txt | exec \"$0\" \"$@\"",
                                   MQ_BINARY};
    sh.insert(sh.end(), args.begin(), args.end());
    DirState before = dir_state(dir);
    mqtest::Run r = run_program(sh, dir);
    EXPECT_EQ(r.err, "");
    if (r.status == 0)
        expect_sound_recordings(dir, before);
    return r;
}

} // namespace

// The command line, row by row: the values each option takes, the options
// that must come before the references they apply to, -h and -V, "--",
// values glued to their options, -i with a file and with standard input,
// -q, and more references than one run once took.
TEST(CliOptions, TheCommandLineRowByRow)
{
    Server s = start_server({"--asf", test_data(mqsamples::SINE.name)});
    ASSERT_NE(s.port, 0);
    const std::string version = std::string("marrowquill ") + MQ_VERSION + "\n";
    const std::string usage = with_name(USAGE_TEXT, MQ_BINARY);
    const std::string minutes = "minutes, as a decimal (90, 0.5) or a clock time (m:ss, "
                                "h:mm:ss), from 0 to 35791394 minutes, not '";
    const std::string ref = "{S}/a.wma";
    // More references than the 99 that one run once kept.
    std::string many_list;
    std::vector<std::string> many_args = {"-q"}, many_files, listed_files;
    for (int i = 1; i <= 105; i++) {
        std::string name = "r" + std::to_string(i) + ".wma";
        many_list += "{S}/" + name + "\n";
        listed_files.push_back(name);
        if (i <= 101) {
            many_args.push_back("{S}/" + name);
            many_files.push_back(name);
        }
    }
    std::sort(listed_files.begin(), listed_files.end());
    std::sort(many_files.begin(), many_files.end());
    const std::string long_line = "http://x/" + std::string(503, 'a');
    const std::vector<std::string> progress = {" kB (", "HDR: $"};

    const std::string bitrate =
        "marrowquill: -B takes a bit rate in kbit/s from 0 (the best) to 10000000, or all, not '";
    CommandRow rows[] = {
        bad_value("one digit of seconds", {"-m", "0:5", ref},
                  "marrowquill: -m takes " + minutes + "0:5'\n"),
        bad_value("60 seconds", {"-m", "1:60", ref}, "marrowquill: -m takes " + minutes + "1:60'\n"),
        bad_value("a fraction of no digits", {"-m", "1.", ref},
                  "marrowquill: -m takes " + minutes + "1.'\n"),
        bad_value("a word", {"-m", "abc", ref}, "marrowquill: -m takes " + minutes + "abc'\n"),
        bad_value("nothing", {"-m", "", ref}, "marrowquill: -m takes " + minutes + "'\n"),
        bad_value("past the largest", {"-m", "35791395", ref},
                  "marrowquill: -m takes " + minutes + "35791395'\n"),
        bad_value("four fields", {"-s1:02:03:04", ref},
                  "marrowquill: -s takes " + minutes + "1:02:03:04'\n"),
        bad_value("below a millisecond", {"-s", "0.000000001", ref},
                  "marrowquill: -s takes " + minutes + "0.000000001'\n"),
        bad_value("a negative number", {"-t", "-3", ref},
                  "marrowquill: -t takes a whole number of seconds from 0 to 2147483, not '-3'\n"),
        bad_value("beyond 64 bits", {"-R", "99999999999999999999", ref},
                  "marrowquill: -R takes a whole number of tries from 0 to 1000000, not "
                  "'99999999999999999999'\n"),
        bad_value("port 0", {"-p", "0", ref},
                  "marrowquill: -p takes a port number from 1 to 65535, not '0'\n"),
        bad_value("port past 65535", {"-p", "65616", ref},
                  "marrowquill: -p takes a port number from 1 to 65535, not '65616'\n"),
        bad_value("a size of no known unit", {"-Q", "10x", ref},
                  "marrowquill: -Q takes a size in bytes, or with k, M, G or T for KiB, MiB, "
                  "GiB or TiB (100k, 1.5G), from 0 (no bound) to 4194304T, not '10x'\n"),
        bad_value("a size past the largest", {"-Q5000000T", ref},
                  "marrowquill: -Q takes a size in bytes, or with k, M, G or T for KiB, MiB, "
                  "GiB or TiB (100k, 1.5G), from 0 (no bound) to 4194304T, not '5000000T'\n"),
        bad_value("a bit rate with a unit", {"-B", "400k", ref}, bitrate + "400k'\n"),
        bad_value("a bit rate past the largest", {"-B10000001", ref}, bitrate + "10000001'\n"),
        bad_value("a bit rate of another word", {"-B", "ALL", ref}, bitrate + "ALL'\n"),
        bad_value("a long option", {"--frobnicate", ref},
                  "marrowquill: unknown option '--frobnicate'\n"),
        bad_value("a cluster", {"-bz", ref}, "marrowquill: unknown option '-z'\n"),
        refused("-m at the end", {ref, "-m", "1"}, misplaced("-m 1")),
        refused("-p glued at the end", {ref, "-p8080"}, misplaced("-p 8080")),
        refused("-e at the end", {ref, "-e"}, misplaced("-e")),
        refused("-o at the end", {ref, "-b", "-o", "x.asf", "-r"}, misplaced("-o x.asf")),
        refused("-T at the end", {ref, "-T", "tcp"}, misplaced("-T tcp")),
        refused("-Q at the end", {ref, "-Q", "1M"}, misplaced("-Q 1M")),
        refused("-m after a list", {"-i", "list.txt", "-m", "1"}, misplaced("-m 1"), ref + "\n"),
        answered("-h", {"-h"}, 0, usage),
        answered("--help", {ref, "--help"}, 0, usage),
        answered("-V", {"-V"}, 0, version),
        answered("--version", {"--version", ref}, 0, version),
        refused("a line too long", {"-i", "list.txt"},
                "marrowquill: line 3 of 'list.txt' is longer than 511 characters, more than a "
                "reference can be.\n",
                "# first\n" + ref + "\n" + long_line + "\n"),
        refused("a missing list", {"-i", "missing.txt"},
                "marrowquill: cannot read the list 'missing.txt': No such file or directory\n"),
        {"an empty standard input", {"-i", "-"}, "", true, "", false, 2,
         "marrowquill: the list standard input holds no reference.\n" + usage, {}, {}, {}},
        // Global options may follow the last reference; and the largest
        // values are taken.
        {"global options at the end", {"-m", "35791394", ref, "-bq", "-t", "2147483", "-R",
                                       "1000000", "-s", "35791394"},
         "", false, "", false, 0, "", quiet_recording("/a.wma", "a.wma"), progress, {"a.wma"}},
        {"glued values", {"-p{P}", "-ojoe.asf", "-qb", "http://127.0.0.1/a.wma"}, "", false, "",
         false, 0, "", {"Stored 'joe.asf' (complete).\n"}, {"Parsing URL"}, {"joe.asf"}},
        // The largest bound, and none: the whole download is stored.
        {"-Q", {"-q", "-Q4194304T", "{S}/q1.wma", "-Q", "0", "{S}/q2.wma"}, "", false, "",
         false, 0, "", {"Stored 'q1.wma' (complete).\n", "Stored 'q2.wma' (complete).\n"}, {},
         {"q1.wma", "q2.wma"}},
        {"-- ends the options", {"-q", "--", "-m", ref}, "", false, "", false, 1, "",
         {"Cannot read '-m': No such file or directory\n", "Stored 'a.wma' (complete).\n"},
         {},
         {"a.wma"}},
        {"a list file", {"-q", "-o", "rec-%n", "-i", "list.txt", "{S}/four.wma"},
         "# a comment\n\n   {S}/one.wma  \r\n\t{S}/two.wma\n  # {S}/no.wma\n{S}/three.wma",
         false, "", false, 0, "",
         {"Stored 'rec-one.wma' (complete).\n", "Stored 'rec-two.wma' (complete).\n",
          "Stored 'rec-three.wma' (complete).\n", "Stored 'rec-four.wma' (complete).\n"},
         {"no.wma"}, {"rec-four.wma", "rec-one.wma", "rec-three.wma", "rec-two.wma"}},
        {"standard input", {"-q", "-i", "-"}, "", true, "{S}/in.wma\r\n", false, 0, "",
         quiet_recording("/in.wma", "in.wma"), progress, {"in.wma"}},
        {"-q on a pipe", {"-q", ref}, "", false, "", false, 0, "",
         quiet_recording("/a.wma", "a.wma"), progress, {"a.wma"}},
        {"-q on a terminal", {"-q", ref}, "", false, "", true, 0, "",
         quiet_recording("/a.wma", "a.wma"), {"kB/s", "\r"}, {"a.wma"}},
        {"101 arguments", many_args, "", false, "", false, 0, "",
         quiet_recording("/r101.wma", "r101.wma"), {}, many_files},
        {"105 lines", {"-q", "-i", "-"}, "", true, many_list, false, 0, "",
         quiet_recording("/r105.wma", "r105.wma"), {}, listed_files},
    };
    const std::map<std::string, std::string> vars = {
        {"{S}", url(s, "")}, {"{P}", std::to_string(s.port)}};
    for (const CommandRow &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        if (!row.list.empty())
            write_file(dir.path + "/list.txt", replace_all(row.list, vars));
        std::vector<std::string> args;
        for (const std::string &a : row.args)
            args.push_back(replace_all(a, vars));
        size_t requests = server_requests(s).size();
        mqtest::Run r = run_row(row, args, replace_all(row.input, vars), dir.path);
        EXPECT_EQ(r.status, row.status) << r.out;
        if (!row.out.empty()) {
            EXPECT_EQ(r.out, replace_all(row.out, vars));
        }
        std::vector<std::string> lines;
        for (const std::string &l : row.lines)
            lines.push_back(replace_all(l, vars));
        expect_lines_in_order(r.out, lines);
        for (const std::string &a : row.absent)
            EXPECT_EQ(r.out.find(a), std::string::npos) << a << "\n" << r.out;
        std::vector<std::string> files;
        for (const std::string &f : files_in(dir.path))
            if (f != "list.txt" && f != "input.txt")
                files.push_back(f);
        EXPECT_EQ(files, row.files);
        // A run that ends at its command line fetches nothing.
        if (!row.out.empty()) {
            EXPECT_EQ(server_requests(s).size(), requests) << "the command line ended it";
        }
    }
}
