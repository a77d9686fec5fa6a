// The option scan, the usage texts and the group skip.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "main/main.h"
#include "usage_text.h"
#include "support/recording_gui.h"

namespace {

// Drives scan_arguments, Usage and group_skip with argument lists held in memory and compares what
// they return, print and pass to the recorded GUI hooks. Args gives a list the shape of argc and
// argv; Scan runs one scan over it and keeps the result, the usage kind, the captured output and
// the run_state. Options that belong to references are read back from run->refs, while settings
// such as proxy and batchmode are globals shared by all scans. A test must therefore look at those
// globals before it makes its next Scan.
struct Args {
    std::vector<std::string> texts;
    // Points into the strings of texts, so texts must not grow or change its strings once this is
    // filled; a copied Args would still point at the strings of its source.
    std::vector<char *> ptrs;
    explicit Args(std::vector<std::string> t) : texts(std::move(t))
    {
        for (auto &s : texts)
            ptrs.push_back(&s[0]);
        // argv[argc] is a null pointer, as main gets it; argc() counts texts and so leaves it out.
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)texts.size(); }
    char **argv() { return ptrs.data(); }
};

struct Scan {
    std::unique_ptr<run_state> run{new run_state()};
    int result = 0;
    // Stays -1 when the scan asks for no usage text; the error tests rely on this to tell a bare
    // message from one followed by usage.
    int kind = -1;
    std::string out;
    Args args;
    explicit Scan(std::vector<std::string> a) : args(std::move(a))
    {
        // The settings are globals and outlive a Scan, so without this the options of an earlier
        // scan would show up in this one.
        reset_settings();
        mqtest::gui_reset();
        // The capture spans the scan alone, so out holds exactly what scan_arguments printed.
        testing::internal::CaptureStdout();
        result = scan_arguments(run.get(), args.argc(), args.argv(), &kind);
        out = testing::internal::GetCapturedStdout();
    }
    // The destructor body runs before the members are destroyed, so run and the argument strings
    // still exist while the references are released.
    ~Scan() { release_references(run.get()); }
};

std::string usage_text(const std::string &name, int kind)
{
    return mqusage::expected_usage(name, kind);
}

} // namespace

TEST(Usage, TextsAreExactAndOfTheirKnownLengths)
{
    // Without the name and the options added since, the console texts of
    // kinds 0 and 1 are 861 characters long and that of kind 2 is 539; the
    // line of what is supported now names MMS over TCP too (5 more) and
    // RTSP (6 more).
    EXPECT_EQ(usage_text("", 0).size() - mqusage::MORE_OPTION_LINES.size() -
                  mqusage::MORE_SYNOPSIS.size(),
              872u);
    // Kind 2 carries the added options as a list instead of the synopsis, so a different text is
    // subtracted; the 11 characters that raise 861 to 872 are not part of this one.
    EXPECT_EQ(usage_text("", 2).size() - mqusage::MORE_OPTION_LINES.size() -
                  mqusage::MORE_OPTION_LIST.size(),
              539u);
    for (int kind : {0, 1, 2}) {
        // Clears the record for each kind, or the count of one message below would include those
        // of the kinds before.
        mqtest::gui_reset();
        testing::internal::CaptureStdout();
        Usage("rec", kind);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), usage_text("rec", kind)) << kind;
        // In one piece, through the hook for the usage text when it was
        // asked for, through the error hook after a command-line error.
        ASSERT_EQ(mqtest::gui_record().messages.size(), 1u) << kind;
        EXPECT_EQ(mqtest::gui_record().messages[0].kind,
                  kind == 0 ? mqtest::Kind::showtext : mqtest::Kind::seterror)
            << kind;
    }
}

TEST(Usage, NameIsShownFromAfterTheLastBackslashAndLiterally)
{
    // Only a backslash cuts the name, so the path with forward slashes stays whole. The percent
    // signs must come out as they went in, which fails if the name is ever used as a format
    // string.
    struct { const char *progname, *shown; } cases[] = {
        {"tools\\bin\\rec.exe", "rec.exe"},
        {"./build/marrowquill", "./build/marrowquill"},
        {"100%s%n", "100%s%n"},
    };
    for (auto &c : cases) {
        testing::internal::CaptureStdout();
        Usage(c.progname, 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), usage_text(c.shown, 0)) << c.progname;
    }
}

TEST(Usage, OverlongNameIsCutToFitTheBuffer)
{
    std::string name(5000, 'n');
    testing::internal::CaptureStdout();
    Usage(name.c_str(), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LE(out.size(), 2047u);
    // The closing text must survive the cut: it is the name that gives way, not the end of the
    // message.
    EXPECT_EQ(out.substr(out.size() - mqusage::CTRL_C.size()), mqusage::CTRL_C);
}

TEST(OptionScan, PortsLimitsAndGroupsAttachToTheReferencesThatFollow)
{
    // An option holds until it is given again: 8080 covers R1 alone, 80 runs from R2 to R6, and
    // the 5 minutes from R3 to the end. Each -e opens a new group, so R4 and R5 are group 0, R6
    // and R7 group 1, and those before the first -e have -1.
    Scan s({"mq", "-p", "8080", "R1", "-p", "80", "R2", "-m", "5", "R3", "-e", "R4", "R5",
            "-e", "R6", "-p", "65535", "R7"});
    // A result of -1 means that the scan found nothing to end the run for; other results are exit
    // codes.
    ASSERT_EQ(s.result, -1);
    ASSERT_EQ(s.run->count, 7);
    struct { uint16_t port; int minutes, group; } want[] = {
        {8080, 0, -1}, {80, 0, -1}, {80, 5, -1}, {80, 5, 0}, {80, 5, 0}, {80, 5, 1}, {65535, 5, 1},
    };
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(s.run->refs[i].port, want[i].port) << i;
        // -m is given in minutes and kept in milliseconds: 5 becomes 300000.
        EXPECT_EQ(s.run->refs[i].maxms, want[i].minutes * 60000) << i;
        EXPECT_EQ(s.run->refs[i].group, want[i].group) << i;
    }
    EXPECT_STREQ(s.run->refs[0].text, "R1");
}

// -Q, the byte bound, applies to the references that follow it, as given,
// like -m; without it a reference has the default (nullptr). A size that
// wget's -Q does not read is an error naming it, and -Q after the last
// reference is one that says where it belongs.
TEST(OptionScan, TheByteBoundAttachesToTheReferencesThatFollow)
{
    {
        // Covers the three ways to give a value: as the next argument, joined to the letter (-Q0),
        // and after a bundle of letters whose last one takes it (-bQ 1.5G).
        Scan s({"mq", "R1", "-Q", "100k", "R2", "-Q0", "R3", "-bQ", "1.5G", "R4"});
        ASSERT_EQ(s.result, -1);
        ASSERT_EQ(s.run->count, 4);
        const char *want[] = {nullptr, "100k", "0", "1.5G"};
        for (int i = 0; i < 4; i++) {
            if (want[i])
                EXPECT_STREQ(s.run->refs[i].quota, want[i]) << i;
            else
                EXPECT_EQ(s.run->refs[i].quota, nullptr) << i;
        }
        EXPECT_EQ(s.out, "");
    }
    const std::string what = "marrowquill: -Q takes a size in bytes, or with k, M, G or T for "
                             "KiB, MiB, GiB or TiB (100k, 1.5G), from 0 (no bound) to 4194304T, "
                             "not '";
    // A refused size has kind 2, its message followed by the usage text; a missing value or a
    // misplaced option prints its message alone. 4194305T is one past the upper bound.
    struct { std::vector<std::string> args; int kind; std::string out; } cases[] = {
        {{"mq", "-Q", "10x", "R1"}, 2, what + "10x'\n"},
        {{"mq", "-Q", "", "R1"}, 2, what + "'\n"},
        {{"mq", "-Q", "-1", "R1"}, 2, what + "-1'\n"},
        {{"mq", "-Q", "1 M", "R1"}, 2, what + "1 M'\n"},
        {{"mq", "-Q", "4194305T", "R1"}, 2, what + "4194305T'\n"},
        {{"mq", "R1", "-Q"}, -1, "insufficient args\n"},
        {{"mq", "R1", "-Q", "1M"}, -1,
         "marrowquill: -Q 1M stands after the last reference; options apply to the "
         "references that follow them: put it before the URL.\n"},
    };
    for (auto &c : cases) {
        Scan s(c.args);
        EXPECT_EQ(s.result, EXIT_USAGE) << c.args[2];
        EXPECT_EQ(s.kind, c.kind) << c.args[2];
        EXPECT_EQ(s.out, c.out + (c.kind >= 0 ? usage_text("mq", c.kind) : "")) << c.args[2];
    }
}

TEST(OptionScan, GlobalOptionsActWhereverTheyStand)
{
    // The value of -a splits at its first colon, so the password keeps the second one. All of
    // these follow the only reference and yet bring no complaint about their place, unlike -p, -m
    // or -Q.
    Scan s({"mq", "R1", "-auser:pa:ss", "-P", "proxy:3128", "-rd", "-b"});
    ASSERT_EQ(s.result, -1);
    EXPECT_STREQ(username, "user");
    EXPECT_STREQ(password, "pa:ss");
    EXPECT_STREQ(proxy, "proxy:3128");
    EXPECT_EQ(createrawfile, 1);
    EXPECT_EQ(dumpheaders, 1);
    EXPECT_EQ(batchmode, 1);
    EXPECT_EQ(s.out, "");
}

TEST(OptionScan, ErrorsEndTheRunWithTheirMessage)
{
    // out: the error line, then the usage text of kind when there is one.
    struct { std::vector<std::string> args; int result, kind; const char *out; } cases[] = {
        {{"mq", "R1", "-p"}, EXIT_USAGE, -1, "insufficient args\n"},
        {{"mq", "-m"}, EXIT_USAGE, -1, "insufficient args\n"},
        {{"mq", "-a"}, EXIT_USAGE, -1, "insufficient args\n"},
        {{"mq", "R1", "-P"}, EXIT_USAGE, -1, "insufficient args\n"},
        {{"mq", "-a", "nocolon", "R1"}, EXIT_USAGE, -1,
         "Invalid syntax for username:password! Forgot colon?\n"},
        {{"mq"}, EXIT_USAGE, 1, nullptr},
        {{"mq", "-x", "R1"}, EXIT_USAGE, 2, "marrowquill: unknown option '-x'\n"},
        {{"mq", "R1", "-"}, EXIT_USAGE, 2, "marrowquill: unknown option '-'\n"},
        {{"mq", "R1", "-?"}, EXIT_STORED, 0, nullptr},
        {{"mq", "R1", "-h"}, EXIT_STORED, 0, nullptr},
        {{"mq", "-m", "1", "R1", "-p", "8080"}, EXIT_USAGE, -1,
         "marrowquill: -p 8080 stands after the last reference; options apply to the "
         "references that follow them: put it before the URL.\n"},
    };
    for (auto &c : cases) {
        Scan s(c.args);
        EXPECT_EQ(s.result, c.result) << c.args.back();
        EXPECT_EQ(s.kind, c.kind) << c.args.back();
        std::string usage = c.kind >= 0 ? usage_text("mq", c.kind) : "";
        // A null out stands for no error line, in which case the usage text is all that is
        // printed.
        EXPECT_EQ(s.out, (c.out ? c.out : "") + usage) << c.args.back();
        // The error line must also have reached the GUI, once and through the error hook.
        if (c.out) {
            EXPECT_EQ(mqtest::kinds_of(c.out), std::vector<mqtest::Kind>{mqtest::Kind::seterror});
        }
    }
}

TEST(OptionScan, OptionValueMayLookLikeAnOption)
{
    // -P takes the next argument whatever it starts with; as an option of its own, -x would end
    // the scan as unknown.
    Scan s({"mq", "-P", "-x", "R1"});
    ASSERT_EQ(s.result, -1);
    EXPECT_STREQ(proxy, "-x");
    EXPECT_EQ(s.run->count, 1);
}

// The table grows with the references: none is left out.
TEST(OptionScan, EveryReferenceIsKeptHoweverMany)
{
    std::vector<std::string> args{"mq"};
    for (int i = 0; i < 1000; i++)
        args.push_back("R" + std::to_string(i));
    Scan s(args);
    ASSERT_EQ(s.result, -1);
    // Stops the test here if references are missing, before refs is indexed up to 999.
    ASSERT_EQ(s.run->count, 1000);
    for (int i : {0, 98, 99, 999})
        EXPECT_EQ(s.run->refs[i].text, "R" + std::to_string(i)) << i;
    EXPECT_EQ(s.out, "");
}

TEST(GroupSkip, MovesPastTheRestOfTheGroupOnly)
{
    // R0 has index 0 and no group, R1 to R3 are indexes 1 to 3 in group 0, and R4 is index 4 in
    // group 1.
    Scan s({"mq", "R0", "-e", "R1", "R2", "R3", "-e", "R4"});
    run_state *run = s.run.get();
    run->index = 0;
    group_skip(run);
    EXPECT_EQ(run->index, 0);
    run->index = 1;
    group_skip(run);
    // The index stops on the last member of the group, not on the reference after it.
    EXPECT_EQ(run->index, 3);
    run->index = 4;
    group_skip(run);
    // R4 is the last of its group and of the table, so the index must not move past it.
    EXPECT_EQ(run->index, 4);
}

// -t and -R act wherever they stand, for every reference, like -b; the
// idle limit is 60 s unless given, and neither takes a value below 0.
TEST(OptionScan, IdleLimitAndReconnectTriesAreSettingsOfTheWholeRun)
{
    {
        Scan s({"mq", "R1"});
        ASSERT_EQ(s.result, -1);
        EXPECT_EQ(idlelimit, IDLE_LIMIT_DEFAULT);
        EXPECT_EQ(idlelimit, 60);
        EXPECT_EQ(reconnects, 0);
    }
    {
        // Both options stand after R1 and still count for the whole run; 0 is the lowest value
        // taken.
        Scan s({"mq", "R1", "-t", "0", "-R", "10", "R2"});
        ASSERT_EQ(s.result, -1);
        EXPECT_EQ(idlelimit, 0);
        EXPECT_EQ(reconnects, 10);
        EXPECT_EQ(s.run->count, 2);
        EXPECT_EQ(s.out, "");
    }
    // A negative number is taken as the option's value and refused for its range, not read as
    // another option.
    struct { std::vector<std::string> args; int kind; const char *out; } cases[] = {
        {{"mq", "R1", "-t", "-1"}, 2,
         "marrowquill: -t takes a whole number of seconds from 0 to 2147483, not '-1'\n"},
        {{"mq", "R1", "-R", "-2"}, 2,
         "marrowquill: -R takes a whole number of tries from 0 to 1000000, not '-2'\n"},
        {{"mq", "R1", "-t"}, -1, "insufficient args\n"},
        {{"mq", "R1", "-R"}, -1, "insufficient args\n"},
    };
    for (auto &c : cases) {
        Scan s(c.args);
        EXPECT_EQ(s.result, EXIT_USAGE) << c.args.back();
        EXPECT_EQ(s.kind, c.kind) << c.args.back();
        std::string usage = c.kind >= 0 ? usage_text("mq", c.kind) : "";
        EXPECT_EQ(s.out, c.out + usage) << c.args.back();
    }
    // A Scan resets the settings only when it starts, so this keeps those of the last one from
    // reaching later tests that use the globals without a Scan.
    reset_settings();
}
