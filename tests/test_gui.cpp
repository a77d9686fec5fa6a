// The console hooks: progress and information go to standard output,
// errors and warnings to standard error, unchanged, the first held back
// until the core or a question has them written out, and both in the order
// they were said where one file takes both (2>&1).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

#include "gui/gui.h"

namespace {

// What fn writes to standard output and standard error when both are one
// file, as "2>&1" makes them.
std::string joined_output(const std::function<void()> &fn)
{
    fflush(stdout);
    fflush(stderr);
    FILE *f = tmpfile();
    int out = dup(STDOUT_FILENO), err = dup(STDERR_FILENO);
    dup2(fileno(f), STDOUT_FILENO);
    dup2(fileno(f), STDERR_FILENO);
    fn();
    gui_flush_messages();
    fflush(stdout);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    close(out);
    close(err);
    std::string text;
    rewind(f);
    for (int c; (c = getc(f)) != EOF;)
        text += (char)c;
    fclose(f);
    return text;
}

} // namespace

TEST(ConsoleHooks, MessagesPrintTheirTextAsIs)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    gui_setstatus("Parsing URL: '%s'\n", "http://a/b");
    gui_seterror("%d%%", 5);
    gui_criticalerror("!\n");
    gui_logtext("x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Parsing URL: 'http://a/b'\nx");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "5%!\n");
}

// Held or not, what was said before an error comes before it, and what
// was said after it after it; a tag stands before every line that is not
// empty, in both.
TEST(ConsoleHooks, ErrorsKeepTheirPlaceAmongTheMessagesAndTheTagLeadsEveryLine)
{
    for (int held : {0, 1}) {
        SCOPED_TRACE(held);
        std::string text = joined_output([held] {
            if (held)
                gui_initialize();
            gui_setstatus("connecting\n");
            gui_logtext("sending\n");
            gui_seterror("reply: 404 - Not Found\n");
            gui_setstatus("next\n");
            gui_criticalerror("Invalid URL format!\n");
        });
        EXPECT_EQ(text, "connecting\nsending\nreply: 404 - Not Found\nnext\nInvalid URL format!\n");
    }
    std::string tagged = joined_output([] {
        gui_settag("r1");
        gui_setstatus("a\nb");
        gui_setstatus(" still b\n\n");
        gui_seterror("\n***SIGTERM\n");
        gui_outcome(1, "Stored 'x' (complete).\n");
        gui_settag("");
        gui_setstatus("c\n");
    });
    // The outcome line is for -q alone.
    EXPECT_EQ(tagged, "r1: a\nr1: b still b\n\n\nr1: ***SIGTERM\nc\n");
    gui_setverbose(GUI_QUIET);
    std::string quiet = joined_output([] {
        gui_setstatus("Parsing URL\n");
        gui_logtext("Opening file\n");
        gui_seterror("Warning\n");
        gui_outcome(1, "Stored 'x' (complete).\n");
        gui_outcome(0, "Not stored completely: 'y' (the connection broke).\n");
    });
    gui_setverbose(GUI_NORMAL);
    EXPECT_EQ(quiet, "Warning\nStored 'x' (complete).\nNot stored completely: 'y' (the "
                     "connection broke).\n");
}

TEST(ConsoleHooks, ErrorTextIsTheNumberWithTheSystemsWordsAndIsOverwritten)
{
    const char *a = gui_translate_errorcode(ECONNREFUSED);
    EXPECT_EQ(std::string(a), std::to_string(ECONNREFUSED) + " (" + strerror(ECONNREFUSED) + ")");
    const char *b = gui_translate_errorcode(32);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b, "32 (Broken pipe)");
    EXPECT_EQ(std::string(gui_translate_errorcode(-2147483647 - 1)),
              std::string("-2147483648 (") + strerror(-2147483647 - 1) + ")");
}

TEST(ConsoleHooks, QuestionsGetFixedAnswers)
{
    const char *user = nullptr, *pass = "p", *proxy = "x";
    char name[512] = "clip.asf";
    // Away from a terminal there is nobody to ask for credentials.
    EXPECT_EQ(gui_getpassword(&user, &pass), -1);
    EXPECT_EQ(user, nullptr);
    EXPECT_STREQ(pass, "p");
    EXPECT_EQ(gui_getproxy(&proxy), 0);
    EXPECT_STREQ(proxy, "x");
    EXPECT_EQ(gui_start_transmission("r", name, 512, 0, 0), 1);
    EXPECT_STREQ(name, "clip.asf");
    EXPECT_EQ(gui_nonblocking_socket_check(11), 0);
    EXPECT_EQ(gui_startedfromdesktop(), 0);
    EXPECT_NE(gui_initialize(), 0);
}

// Away from a terminal the chunk lines print as every message does, with
// or without -v, and the transfer hooks print nothing: no status line.
// With -q the chunk lines are left out, the other messages stay.
TEST(ConsoleHooks, AwayFromATerminalOnlyTheMessagesPrint)
{
    const std::string chunk = "    1 kB ( 5%), HDR: $4424\n";
    struct {
        int verbose;
        std::string out;
    } cases[] = {
        {GUI_NORMAL, chunk + "x\n"},
        {GUI_VERBOSE, chunk + "x\n"},
        {GUI_QUIET, ""},
    };
    for (const auto &c : cases) {
        const int verbose = c.verbose;
        testing::internal::CaptureStdout();
        gui_initialize();
        gui_setverbose(verbose);
        char name[512] = "clip.asf";
        gui_start_transmission("r", name, 512, 10000, 0);
        gui_progresstext("%5d kB (%2d%%), HDR: $%04x\n", 1, 5, 0x4424);
        gui_progressinfo(1500, "0.500", 500, 0, 500);
        gui_modify_duration(10000);
        gui_logtext("x\n");
        gui_finished_transmission();
        gui_flush_messages();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << verbose;
    }
    gui_setverbose(GUI_NORMAL);
}

// A progress line given with its length prints what gui_progresstext
// prints of it as one text, held or not, tagged or not, and nothing when
// quiet.
TEST(ConsoleHooks, AProgressLineWithItsLengthPrintsAsItsText)
{
    const char line[] = "    0 kB ( 0%), HDR: $4424, part: $0000,  520 bytes, seq $00000000, "
                        "tc: 0.100\n";
    struct { int held; int verbose; const char *tag; std::string out; } cases[] = {
        {0, GUI_NORMAL, "", line},
        {1, GUI_NORMAL, "", line},
        {1, GUI_VERBOSE, "r1", std::string("r1: ") + line},
        {0, GUI_NORMAL, "r1", std::string("r1: ") + line},
        {1, GUI_QUIET, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.held) + c.tag + std::to_string(c.verbose));
        std::string text = joined_output([&c, &line] {
            if (c.held)
                gui_initialize();
            gui_setverbose(c.verbose);
            gui_settag(c.tag);
            gui_progressline(line, sizeof line - 1);
            gui_progresstext("%s", line);
            gui_settag("");
            gui_setverbose(GUI_NORMAL);
        });
        EXPECT_EQ(text, c.out + c.out);
    }
}

TEST(ConsoleHooks, MessagesAreHeldUntilWrittenOutOrAQuestionComes)
{
    ASSERT_NE(gui_initialize(), 0);
    fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(gui_messages_pending(), 0);
    gui_logtext("%s", "5%d of a line\n"); // one text: written as it is
    EXPECT_NE(gui_messages_pending(), 0);
    gui_flush_messages();
    EXPECT_EQ(gui_messages_pending(), 0);

    const char *user = nullptr, *pass = nullptr, *proxy = nullptr;
    char name[512] = "clip.asf";
    struct {
        const char *name;
        void (*ask)(const char **, const char **, const char **, char *);
    } questions[] = {
        {"password", [](const char **u, const char **p, const char **, char *) {
             gui_getpassword(u, p);
         }},
        {"proxy", [](const char **, const char **, const char **x, char *) { gui_getproxy(x); }},
        {"start", [](const char **, const char **, const char **, char *n) {
             gui_start_transmission("r", n, 512, 0, 0);
         }},
    };
    for (auto &q : questions) {
        gui_setstatus("%s\n", q.name);
        EXPECT_NE(gui_messages_pending(), 0) << q.name;
        q.ask(&user, &pass, &proxy, name);
        EXPECT_EQ(gui_messages_pending(), 0) << q.name;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "5%d of a line\npassword\nproxy\nstart\n");
}

TEST(ConsoleHooks, MessagesOfAnyLengthComeOutWholeAndInOrder)
{
    // Around the 64 KiB block: fitting what is left, filling it, longer
    // than all of it; as one text and through a format.
    ASSERT_NE(gui_initialize(), 0);
    std::string want;
    std::string got = joined_output([&want] {
        char letter = 'a';
        for (size_t len : {10u, 65000u, 536u, 65535u, 65536u, 70000u, 1u}) {
            std::string text(len, letter++);
            gui_logtext("%s", text.c_str());
            gui_seterror("%s%c", text.c_str(), '!');
            gui_setstatus("%s%c", text.c_str(), '?');
            want += text + text + "!" + text + "?";
        }
    });
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}
