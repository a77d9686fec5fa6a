// The command line as a user meets it: the usage texts, the exit status of
// option errors, and the program name shown in the usage text. A loopback
// server stands by wherever a reference is given, to show that nothing was
// fetched.

#include "harness.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

using namespace mqtest;

namespace {


// The usage texts, byte for byte; NAME stands for the program name shown.
const std::string NAME = "\x01NAME\x01";

const std::string OPTION_LINES =
    "-a authorization with username and password\n"
    "-p specifies the port number to connect to\n"
    "-P specifies a proxy (e.g. http://proxy:8080)\n"
    "-r enables generation of a raw streaming file.\n"
    "-d dumps HTTP headers (for your information).\n"
    "-b enables batch mode (non-blocking GUI operation)\n"
    "-m specifies max. recording time in minutes.\n"
    "-e downloads only the first stream available\n"
    "   from the following list of references.\n"
    "-t specifies idle limit in seconds (0: none).\n"
    "-R specifies max. reconnection tries.\n\n";

// Kinds 0 (-?) and 1 (no reference) read the same on a console.
const std::string USAGE_TEXT =
    "\nPROGRAM USAGE FROM CONSOLE:\n\n" + NAME +
    " [-a <user:passwd>] [-p <port>] [-P <proxy:port>]\n"
    "[-m <minutes>] [-e] <one or more stream references> [-b] [-r] [-d]\n"
    "\nDownload and store Windows Media Player .ASF streams!\n\n"
    "<stream references> must point to mms:// or http:// streams\n"
    "or to an .asx redirection URL/file referencing such a stream.\n"
    "Partial downloads will be resumed.\n"
    "\nOnly HTTP streaming is supported (no UDP or TCP).\n\n" +
    OPTION_LINES + "Hit Ctrl-C to terminate the download.\n\n";

// Kind 2 (an invalid option) names no program and has no Ctrl-C line.
const std::string INVALID_OPTION_TEXT =
    "\nYOU SPECIFIED AN INVALID OPTION!:\n\n"
    "List of options: [-a <username:password>] [-p <portnum>] [-m <minutes>] [-e] [-b] [-r] "
    "[-d]\n\n" +
    OPTION_LINES;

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
    // slip in copying them shows here first.
    ASSERT_EQ(USAGE_TEXT.size() - NAME.size(), 945u);
    ASSERT_EQ(INVALID_OPTION_TEXT.size(), 623u);
    Server s = start_server({"--asf", test_data(mqsamples::SINE.name)});
    ASSERT_NE(s.port, 0);
    const std::string ref = url(s, "/sine64k.wma");
    struct Case {
        std::vector<std::string> args;
        const std::string *text;
        int status;
    } cases[] = {
        {{}, &USAGE_TEXT, 2},
        {{"-x"}, &INVALID_OPTION_TEXT, 2},
        {{"-"}, &INVALID_OPTION_TEXT, 2},
        {{"-?"}, &USAGE_TEXT, 0},
        // The whole vector is scanned first: a reference before -? or an
        // invalid option is never fetched.
        {{ref, "-?"}, &USAGE_TEXT, 0},
        {{ref, "-x", ref}, &INVALID_OPTION_TEXT, 2},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        mqtest::Run r = run_clean(c.args, dir.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, with_name(*c.text, MQ_BINARY));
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
        EXPECT_EQ(r.out, with_name(USAGE_TEXT, c.shown ? c.shown : path));
        EXPECT_EQ(r.err, "");
    }
}
