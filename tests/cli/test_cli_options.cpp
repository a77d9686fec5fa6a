// The command line as a user meets it: the usage texts, the exit status of
// option errors, and the program name shown in the usage text. A loopback
// server stands by wherever a reference is given, to show that nothing was
// fetched.

#include "harness.h"
#include "usage_text.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <unistd.h>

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
    // of what is supported now, which names MMS over TCP.)
    ASSERT_EQ(USAGE_TEXT.size() - NAME.size() - mqusage::MORE_OPTION_LINES.size() -
                  mqusage::MORE_SYNOPSIS.size(),
              866u);
    ASSERT_EQ(INVALID_OPTION_TEXT.size() - mqusage::MORE_OPTION_LINES.size(), 539u);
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
        EXPECT_EQ(r.out, with_name(USAGE_TEXT, c.shown ? c.shown : path));
        EXPECT_EQ(r.err, "");
    }
}
