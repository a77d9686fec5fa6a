// Redirection documents: sources, format choice, the ASX scanner, the line
// formats, the argument vector and the nested run. The runner seam captures
// each vector instead of running the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "main/main.h"
#include "redirect/redirect.h"
#include "support/recording_gui.h"

namespace {

typedef std::vector<std::string> Vec;

std::vector<Vec> runs;  // every vector the runner was given
// SetUp puts this back to 0, so a test that wants another status sets it in its own body.
int run_result = 0;     // what the capturing runner returns

// Stands in for the driver's entry point. It copies the strings, so the entries in runs stay valid
// whatever happens to argv after the return. The scope argument is ignored here; self_runner and
// echo_runner are the ones that use it.
int capture_runner(int argc, char **argv, const redirect_scope *)
{
    // A real main may rely on the null pointer after the last argument, so each captured run
    // checks that the vector has one.
    EXPECT_EQ(argv[argc], nullptr);
    runs.push_back(Vec(argv, argv + argc));
    return run_result;
}

std::string temp_path(const std::string &name)
{
    // The process id keeps test processes that run at the same time from writing to each other's
    // files.
    return testing::TempDir() + "mq_redirect_" + std::to_string(getpid()) + "_" + name;
}

// Binary mode keeps CR, LF and NUL bytes exactly as given, which the line-end and size cases
// depend on. A failed assertion leaves only this function; the calling test goes on and then fails
// on its own checks.
void write_file(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
}

// What one top-level run gave: the return value, all it printed to standard output, and the nested
// status.
struct Outcome {
    int result;
    std::string log;
    // The value -2 is none that the tests expect, so a run that fails to write the status is told
    // apart from one that reports -1, no nested run.
    int nested = -2; // the nested status that redirect_run gave
};

// A reply body in a block of exactly its size, so that any read past it is
// caught by the sanitizer build.
Outcome from_buffer(const std::string &doc, int32_t maxms = 0, uint16_t port = 80)
{
    std::vector<uint8_t> block(doc.begin(), doc.end());
    testing::internal::CaptureStdout();
    int nested = -2;
    int r = redirect_run(nullptr, block.data(), (uint32_t)block.size(), maxms, port,
                         nullptr, &nested);
    return {r, testing::internal::GetCapturedStdout(), nested};
}

Outcome from_file(const std::string &doc, int32_t maxms = 0, uint16_t port = 80)
{
    std::string path = temp_path("doc.asx");
    write_file(path, doc);
    testing::internal::CaptureStdout();
    int nested = -2;
    int r = redirect_run(path.c_str(), nullptr, 0, maxms, port, nullptr, &nested);
    Outcome o = {r, testing::internal::GetCapturedStdout(), nested};
    remove(path.c_str());
    return o;
}

class Redirect : public testing::Test {
protected:
    // The capture state is global, so it is cleared before each test. The runner is global too:
    // tests that need another one install it themselves, and TearDown puts main_run back in either
    // case.
    void SetUp() override
    {
        runs.clear();
        run_result = 0;
        redirect_set_runner(capture_runner);
    }
    void TearDown() override { redirect_set_runner(main_run); }
};

// First entry of each expected vector, in the place of the program name. With its terminator it
// takes 12 bytes, which the text area test counts on.
const char M[] = "Marrowquill";
// One character more than the longest name that is accepted, 127. It must stay above doc_cases,
// whose initialiser uses it: objects in one source file are initialised in the order they are
// defined.
const std::string LONGNAME(128, 'x');

// One row of the table: a document, the way it is delivered, and all that is expected to come of
// it.
struct DocCase {
    const char *name;
    std::string doc;
    // Matters beyond the delivery: a reply body may name stream URLs only, while a local file may
    // also name files, so the same text can give two different vectors.
    bool server;   // a reply body; otherwise a local file
    int result;
    // A vector that was run holds at least the program name, so empty can stand for no run without
    // being mistaken for one.
    Vec vec;       // the nested run's vector; empty: no nested run
    std::string log;
};

// The result tells whether the text was recognised, and the vector what was run; the two are
// independent. "Hello" before a Ref gives 0 and still runs, while an empty ASX gives 1 and runs
// nothing. Each Entry or [Reference] header adds one "-e" in front of its references, so two
// entries with one reference each give "-e", a, "-e", b. References outside an entry get no "-e",
// and a plain list gets a single one at its start.
const DocCase doc_cases[] = {
    // ASX markup
    {"entry with two refs",
     "<ASX version=\"3.0\">\r\n<Entry>\r\n<Ref href=\"http://a/1.asf\"/>\r\n"
     "<Ref href=\"mms://b/2.asf\"/>\r\n</Entry>\r\n</ASX>\r\n",
     false, 1, {M, "-e", "http://a/1.asf", "mms://b/2.asf"}, ""},
    {"two entries",
     "<asx><entry><ref href=\"http://a/1\"/></entry><entry><ref href=\"http://b/2\"/></entry></asx>",
     false, 1, {M, "-e", "http://a/1", "-e", "http://b/2"}, ""},
    {"refs outside any entry", "<ASX><Ref href=\"http://a/1\"/><Ref href=\"http://b/2\"/></ASX>",
     false, 1, {M, "http://a/1", "http://b/2"}, ""},
    {"names in any case", "<aSx><entryref HREF=\"http://a/x.asx\"></asx>", false, 1,
     {M, "http://a/x.asx"}, ""},
    {"href not first", "<ASX><Ref title=\"t\" href=\"http://a/1\"/></ASX>", false, 1, {}, ""},
    {"href without =", "<ASX><Ref href /><Ref href></ASX>", false, 1, {}, ""},
    {"empty quoted href is a reference", "<ASX><Ref href=\"\"/></ASX>", false, 1, {M, ""}, ""},
    {"unquoted bare words", "<ASX><Ref href = clip.asf ><Ref href=next></ASX>", false, 1,
     {M, "clip.asf", "next"}, ""},
    {"unquoted url ends at its first slash", "<ASX><Ref href=http://a/1></ASX>", false, 1, {},
     "ASF syntax error 8!\n"},
    {"apostrophes are kept", "<ASX><Ref href='clip.asf'/></ASX>", false, 1, {M, "'clip.asf'"}, ""},
    {"quoted value verbatim", "<ASX><Ref href=\" http://a/?x=1&amp;y=<2>/ \"/></ASX>", false, 1,
     {M, " http://a/?x=1&amp;y=<2>/ "}, ""},
    {"blanks between the parts of a tag",
     "<\r\n ASX\t>< Ref\r\n href \t=\r\n \"http://a/1\" \n/ >< / ASX >", false, 1,
     {M, "http://a/1"}, ""},
    {"comment skipped up to the next tag",
     "<ASX><!-- <Ref href=\"http://a/1\"/> --></ASX>", false, 1, {M, "http://a/1"},
     "ASF syntax error 2!\n"},
    // A UTF-8 byte-order mark is no part of the document, before markup or
    // a [Reference] list, from a file or from a server.
    {"byte-order mark", "\xEF\xBB\xBF<ASX><Ref href=\"http://a/1\"/></ASX>", false, 1,
     {M, "http://a/1"}, ""},
    {"byte-order mark before a [Reference] list from a server",
     "\xEF\xBB\xBF[Reference]\r\nRef1=http://a/1\r\n", true, 1, {M, "-e", "http://a/1"}, ""},
    {"Hello alone", "Hello", false, 0, {}, "ASF syntax error 1!\n"},
    {"Hello before a ref: runs, not recognised", "Hello <Ref href=\"http://a/1\"/>", false, 0,
     {M, "http://a/1"}, "ASF syntax error 1!\n"},
    {"letters before < are dropped", "abc<ASX><Ref href=\"http://a/1\"/></ASX>", false, 1,
     {M, "http://a/1"}, ""},
    {"closing and self-closing entry", "<ASX><Entry/></Entry><Ref href=\"http://a/1\"/></ASX>",
     false, 1, {M, "http://a/1"}, ""},
    {"closing asx alone", "</ASX>", false, 1, {}, ""},
    {"digit in a tag name", "<ASX><Ref2 href=\"http://a/1\"/></ASX>", false, 1, {},
     "ASF syntax error 3!\n"},
    {"hyphen in an attribute name", "<ASX><Ref data-x=\"1\" href=\"http://a/1\"/></ASX>", false, 1,
     {}, "ASF syntax error 5!\n"},
    {"attribute without value before another", "<ASX><Ref nohref href=\"http://a/1\"/></ASX>",
     false, 1, {}, "ASF syntax error 5!\n"},
    {"document ends inside a tag", "<ASX><Ref href=\"http://a/1\"", false, 1, {}, ""},
    {"option-like references dropped",
     "<ASX><Ref href=\"-d\"/><Ref href=\"-Pevil\"/><Ref href=\"http://a/1\"/></ASX>", false, 1,
     {M, "http://a/1"}, ""},
    {"only option-like references: no run", "<ASX><Ref href=\"-b\"/></ASX>", false, 1, {}, ""},
    {"long first word", LONGNAME + " <ASX>", false, 1, {},
     "Name too long in redirection document, ignored!\nASF syntax error 1!\n"},

    // where the document came from
    {"local document keeps file names",
     "<ASX><Entry><Ref href=\"http://a/1\"/><Ref href=\"clip.asx\"/><Ref href=\"mmsh://x/y\"/>"
     "<Ref href=\"MMST://b/2\"/><Ref href=\"mmsu://c/3\"/><Ref href=\"\"/></Entry></ASX>",
     false, 1, {M, "-e", "http://a/1", "clip.asx", "mmsh://x/y", "MMST://b/2", "mmsu://c/3", ""}, ""},
    {"server document keeps stream URLs only",
     "<ASX><Entry><Ref href=\"http://a/1\"/><Ref href=\"clip.asx\"/><Ref href=\"mmsh://x/y\"/>"
     "<Ref href=\"MMST://b/2\"/><Ref href=\"mmsu://c/3\"/><Ref href=\"\"/></Entry></ASX>",
     true, 1, {M, "-e", "http://a/1", "MMST://b/2", "mmsu://c/3"}, ""},
    {"server plain list", "ASF\t\r\nASF /etc/passwd\r\nmms://d/4\r\n", true, 1, {M, "-e", "mms://d/4"},
     ""},

    // reference lists
    {"two sections, CR LF",
     "[Reference]\r\nRef1=http://a/1\r\nRef2=http://a/2\r\n[Reference]\r\nRef1=http://b/1\r\n",
     false, 1, {M, "-e", "http://a/1", "http://a/2", "-e", "http://b/1"}, ""},
    {"two sections, LF",
     "[Reference]\nRef1=http://a/1\nRef2=http://a/2\n[Reference]\nRef1=http://b/1\n",
     false, 1, {M, "-e", "http://a/1", "http://a/2", "-e", "http://b/1"}, ""},
    {"two sections, no final line end",
     "[Reference]\nRef1=http://a/1\r\nRef2=http://a/2\n[Reference]\r\nRef1=http://b/1",
     false, 1, {M, "-e", "http://a/1", "http://a/2", "-e", "http://b/1"}, ""},
    {"REF line forms",
     "[Reference]\nREF=http://a/0\nRef12=http://a/12\nREFx=http://a/x\nREF1 = http://a/sp\n"
     " Ref3=http://a/ind\nREF4=\nREF5= http://a/5 \nREF6=-b\n",
     false, 1, {M, "-e", "http://a/0", "http://a/12", "", " http://a/5 "}, ""},
    {"header with a trailing blank", "[Reference] \nRef1=http://a/1\n", false, 1, {}, ""},
    {"header in upper case", "[REFERENCE]\nREF1=http://a/1", false, 1, {M, "-e", "http://a/1"}, ""},
    {"REF lines before a header and under another",
     " [Reference]\nREF1=http://a/0\n[Other]\nREF1=http://a/x\n[Reference]\nREF1=http://a/1\n",
     false, 1, {M, "-e", "http://a/1"}, ""},
    {"every header is a group", "[Reference]\n[Reference]\nREF1=http://a/1\n", false, 1,
     {M, "-e", "-e", "http://a/1"}, ""},
    {"CR-only reference list is its header line", "[Reference]\rREF1=http://a/1\r", false, 1, {},
     ""},

    // plain lists
    {"plain list lines",
     "ASF http://a/1\r\n   mms://b/2\r\nASF\r\nASF \t \r\n; comment\r\nrtsp://c/3\r\nfree text\r\n"
     "\tmmsu://d/4 \r\n",
     false, 1, {M, "-e", "http://a/1", "mms://b/2", "", "mmsu://d/4 "}, ""},
    {"first word mmsu", "mmsu://c/3\n", false, 1, {M, "-e", "mmsu://c/3"}, ""},
    {"CR-only plain list is one line", "http://a/1\rhttp://a/2\r", false, 1,
     {M, "-e", "http://a/1"}, ""},
    {"plain list without references", "http\nnothing here\n", false, 1, {}, ""},
    {"ASF alone", "ASF", false, 1, {}, ""},

    // nothing to read
    {"blanks only", " \r\n\t \n", false, 0, {}, ""},
};

// Runs each row through the delivery it asks for and compares result, log, message kind and
// vector.
TEST_F(Redirect, DocumentCases)
{
    for (const DocCase &c : doc_cases) {
        SCOPED_TRACE(c.name);
        runs.clear();
        // Without the reset, messages of earlier rows would be checked again under this row's
        // name.
        mqtest::gui_reset();
        Outcome o = c.server ? from_buffer(c.doc) : from_file(c.doc);
        EXPECT_EQ(o.result, c.result);
        // The comparison is exact, so a row with an empty log also proves that the scan stayed
        // silent.
        EXPECT_EQ(o.log, c.log);
        // What a document's scan reports is detail for the log.
        for (const mqtest::Message &m : mqtest::gui_record().messages)
            EXPECT_EQ(m.kind, mqtest::Kind::logtext) << m.text;
        // Here the nested status must be exactly -1, which shows that redirect_run wrote it even
        // though nothing was run.
        if (c.vec.empty()) {
            EXPECT_TRUE(runs.empty());
            EXPECT_EQ(o.nested, -1);
        } else {
            // A hard assertion, since indexing runs[0] with nothing captured would be undefined.
            // When it fails, the remaining rows are not tried.
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0], c.vec);
        }
    }
}

TEST_F(Redirect, LimitAndPortLeadTheVector)
{
    const std::string doc = "<ASX><Entry><Ref href=\"http://a/1\"/></Entry></ASX>";
    // The limit is in ms: whole minutes are handed on as minutes, any
    // other limit as a clock time to the millisecond.
    from_buffer(doc, 5 * 60000, 8080);
    from_buffer(doc, -3 * 60000, 65535);
    from_buffer(doc, 0, 8080);
    from_buffer(doc, 90500, 80);
    from_buffer(doc, 3723004, 80);
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[0], (Vec{M, "-m", "5", "-p", "8080", "-e", "http://a/1"}));
    EXPECT_EQ(runs[1], (Vec{M, "-m", "-3", "-p", "65535", "-e", "http://a/1"}));
    EXPECT_EQ(runs[2], (Vec{M, "-p", "8080", "-e", "http://a/1"}));
    EXPECT_EQ(runs[3], (Vec{M, "-m", "0:01:30.500", "-e", "http://a/1"}));
    EXPECT_EQ(runs[4], (Vec{M, "-m", "1:02:03.004", "-e", "http://a/1"}));
}

// The output name template follows the limit and the port, as the text
// given, one that looks like an option included; the byte bound (-Q)
// after it, as given, when one was.
TEST_F(Redirect, OutputNameTemplateIsCarried)
{
    const std::string doc = "<ASX><Entry><Ref href=\"http://a/1\"/></Entry></ASX>";
    std::vector<uint8_t> block(doc.begin(), doc.end());
    for (const char *tmpl : {"%Y-%n", "-x.asf", ""}) {
        redirect_options carried = {5 * 60000, 8080, tmpl, tmpl[0] == '\0' ? "1.5M" : nullptr};
        int nested = -2;
        testing::internal::CaptureStdout();
        EXPECT_EQ(redirect_run_with(nullptr, block.data(), (uint32_t)block.size(), &carried,
                                    nullptr, &nested),
                  1);
        testing::internal::GetCapturedStdout();
    }
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], (Vec{M, "-m", "5", "-p", "8080", "-o", "%Y-%n", "-e", "http://a/1"}));
    EXPECT_EQ(runs[1], (Vec{M, "-m", "5", "-p", "8080", "-o", "-x.asf", "-e", "http://a/1"}));
    EXPECT_EQ(runs[2],
              (Vec{M, "-m", "5", "-p", "8080", "-o", "", "-Q", "1.5M", "-e", "http://a/1"}));
}

// Covers the sources of the nested status: the runner's own return value, and -1 when there is
// nothing to run, when the source is a URL, or when no runner is set.
TEST_F(Redirect, NestedStatusIsTheRunnersResult)
{
    run_result = 3;
    EXPECT_EQ(from_buffer("<ASX><Ref href=\"http://a/1\"/></ASX>").nested, 3);
    EXPECT_EQ(from_buffer("<ASX></ASX>").nested, -1);
    testing::internal::CaptureStdout();
    int nested = -2;
    // A URL given as the path is no document: the result is 0, nothing is printed, and nested is
    // still overwritten with -1.
    EXPECT_EQ(redirect_run("http://a/1", nullptr, 0, 0, 80, nullptr, &nested), 0);
    EXPECT_EQ(nested, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Without a runner a document is recognised and nothing is run.
    redirect_set_runner(nullptr);
    runs.clear();
    Outcome o = from_buffer("<ASX><Ref href=\"http://a/1\"/></ASX>");
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.nested, -1);
    EXPECT_TRUE(runs.empty());
}

// A file at the path "<scheme>:/host/x.asx" exists, so only the URL rule
// keeps "<scheme>://host/x.asx" from being read as a local document.
TEST_F(Redirect, UrlPathIsNotOpened)
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/mq_redirect_urlXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The path under test has to begin with the scheme, so it must be relative, and the
    // directories must lie in the current directory.
    ASSERT_EQ(chdir(dir), 0);
    const char *schemes[] = {"MMS", "mmsT", "MmsU", "HTTP"};
    for (const char *scheme : schemes) {
        SCOPED_TRACE(scheme);
        // Ends at the colon, so that appending one or two slashes below gives the two spellings of
        // the same path. The file system treats repeated slashes as one.
        std::string top = std::string(scheme) + ":";
        ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((top + "/host").c_str(), 0700), 0);
        write_file(top + "/host/x.asx", "<ASX><Ref href=\"http://a/1\"/></ASX>");
        runs.clear();
        testing::internal::CaptureStdout();
        // Two slashes make it a URL, in whatever case the scheme is written: not opened, nothing
        // run.
        EXPECT_EQ(parse_redirection((top + "//host/x.asx").c_str(), nullptr, 0, 0, 80), 0);
        EXPECT_TRUE(runs.empty());
        // The counter-check: with one slash the same file is read and run. Without it, the 0 above
        // could simply mean that the file was not there.
        EXPECT_EQ(parse_redirection((top + "/host/x.asx").c_str(), nullptr, 0, 0, 80), 1);
        EXPECT_EQ(runs.size(), 1u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // Removed from the inside out, since rmdir takes only empty directories. The next scheme
        // then starts with an empty parent.
        remove((top + "/host/x.asx").c_str());
        rmdir((top + "/host").c_str());
        rmdir(top.c_str());
    }
    // The working directory belongs to the whole process, so it is restored for the tests that
    // follow, and before the directory itself is removed.
    ASSERT_EQ(chdir(cwd), 0);
    rmdir(dir);
}

// Five sources without content: a missing file, an empty file, a directory, a body of length 0 and
// a null body with a length of 5. None may print, run or be recognised.
TEST_F(Redirect, MissingOrEmptySourceGivesZeroSilently)
{
    std::string empty = temp_path("empty.asx");
    write_file(empty, "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse_redirection(temp_path("missing.asx").c_str(), nullptr, 0, 0, 80), 0);
    EXPECT_EQ(parse_redirection(empty.c_str(), nullptr, 0, 0, 80), 0);
    EXPECT_EQ(parse_redirection(testing::TempDir().c_str(), nullptr, 0, 0, 80), 0);
    const uint8_t doc[] = "<ASX>";
    // The pointer is valid and the text looks like markup, so only the length of 0 makes this an
    // empty source.
    EXPECT_EQ(parse_redirection(nullptr, doc, 0, 0, 80), 0);
    EXPECT_EQ(parse_redirection(nullptr, nullptr, 5, 0, 80), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(runs.empty());
    remove(empty.c_str());
}

// A document that names itself, followed the way the driver follows a local
// document: each nested run offers its references to parse_redirection.
int depth_now = 0, depth_max = 0;
// Filled as the runs return, so the deepest run comes first and the outermost last.
std::vector<int> inner_status;

// Calls redirect_run from inside a run and passes its own scope on, which is how the depth grows.
// depth_now counts the runs still active and depth_max keeps their peak.
int self_runner(int argc, char **argv, const redirect_scope *scope)
{
    depth_max = std::max(depth_max, ++depth_now);
    int nested = -2;
    for (int i = 1; i < argc; i++)
        redirect_run(argv[i], nullptr, 0, 0, 80, scope, &nested);
    // Holds the status of the last reference only; the looping document has just one.
    inner_status.push_back(nested);
    depth_now--;
    // A value that redirect_run gives for no other reason here, so a 7 in inner_status proves that
    // it came from a nested run.
    return 7;
}

TEST_F(Redirect, NestingStopsAtTheDepthLimit)
{
    std::string path = temp_path("loop.asx");
    // The reference is outside any entry, so the vector is just the program name and this path,
    // with no "-e" for self_runner to trip over.
    write_file(path, "<ASX><Ref href=\"" + path + "\"/></ASX>");
    redirect_set_runner(self_runner);
    mqtest::gui_reset();
    testing::internal::CaptureStdout();
    int nested = -2;
    EXPECT_EQ(redirect_run(path.c_str(), nullptr, 0, 0, 80, nullptr, &nested), 1);
    // Each level opens the file again, so it must exist until the outermost call has returned.
    remove(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Redirection documents nested too deeply (16 levels), not followed!\n");
    // Exactly one message, and a critical error: the limit is met once, at the innermost run, and
    // the levels above it add nothing.
    EXPECT_EQ(mqtest::kinds_of("nested too deeply"),
              std::vector<mqtest::Kind>{mqtest::Kind::criticalerror});
    EXPECT_EQ(depth_max, REDIRECT_MAX_DEPTH);
    ASSERT_EQ(inner_status.size(), (size_t)REDIRECT_MAX_DEPTH);
    // The deepest of the 16 runs asked for one more level and was refused, which gives 1. The
    // other fifteen each got the 7 of the run below them.
    EXPECT_EQ(inner_status[0], 1); // the refused run counts as not stored
    for (size_t i = 1; i < inner_status.size(); i++)
        EXPECT_EQ(inner_status[i], 7);
    EXPECT_EQ(nested, 7);

    // The depth is back at 0: a document runs again.
    redirect_set_runner(capture_runner);
    EXPECT_EQ(from_file("<ASX><Ref href=\"http://a/1\"/></ASX>").log, "");
    EXPECT_EQ(runs.size(), 1u);
}

// A server that answers every reference with the same document, followed
// the way the driver follows one: each nested run probes its references,
// and each probe's reply is that document again.
std::string served_document;
int documents_run = 0, references_run = 0;
redirect_scope last_scope;   // a copy: the scope lives as long as its run

// Plays a server that sends served_document for each reference. It recurses through redirect_run
// until the depth or the budget stops it, so the counters show how much was really followed.
int echo_runner(int argc, char **argv, const redirect_scope *scope)
{
    documents_run++;
    last_scope = *scope;
    for (int i = 1; i < argc; i++) {
        // "-e" marks a group and is no reference; counting it would spoil the totals.
        if (strcmp(argv[i], "-e") == 0)
            continue;
        references_run++;
        // A copy, because the scope is const. The depth and the budget pointer come along with it,
        // so all probes draw on one budget; only the origin is replaced.
        redirect_scope from = *scope;
        from.origin_host = "a";
        from.origin_port = 80;
        int nested;
        redirect_run(nullptr, (const uint8_t *)served_document.data(),
                     (uint32_t)served_document.size(), 0, 80, &from, &nested);
    }
    return 1;
}

std::string naming_times(int n)
{
    std::string d = "<ASX><Entry>";
    for (int i = 0; i < n; i++)
        d += "<Ref href=\"http://a/" + std::to_string(i) + "\"/>";
    return d + "</Entry></ASX>";
}

// Documents that name their server again and again are followed 256 times
// and for 1024 references at the most, in all nested runs together; the
// limit is said once.
TEST_F(Redirect, BreadthStopsAtTheBudgetOfTheRun)
{
    const char budget[] = "Too many redirections, the rest is not followed!\n";
    // With 2 names the documents run out first: 256 runs with 2 references each make 512, below
    // 1024. With 30 names the references run out first: 34 runs take 1020, and the 35th gets the
    // last 4.
    const struct { int names; int documents, references; } cases[] = {
        {2, REDIRECT_MAX_DOCUMENTS, 2 * REDIRECT_MAX_DOCUMENTS},   // 2^17 - 1 unbounded
        {30, 35, REDIRECT_MAX_REFERENCES},                         // never ending unbounded
    };
    redirect_set_runner(echo_runner);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.names);
        served_document = naming_times(c.names);
        documents_run = references_run = 0;
        mqtest::gui_reset();
        // No scope is passed, so this call starts a budget of its own.
        Outcome o = from_buffer(served_document);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(documents_run, c.documents);
        EXPECT_EQ(references_run, c.references);
        // The limit is hit at many places in the recursion but may be reported once only. The log
        // is just printed on failure, cut because it can be long.
        EXPECT_EQ(mqtest::kinds_of(budget), std::vector<mqtest::Kind>{mqtest::Kind::criticalerror})
            << o.log.substr(0, 2000);
    }
    // The budget is the run's: the next run has all of it again.
    redirect_set_runner(capture_runner);
    EXPECT_EQ(from_buffer(naming_times(2)).log, "");
    EXPECT_EQ(runs.size(), 1u);
}

// The nested run learns where its document came from: a reply body from
// the server the caller names (an unknown one when it names none), a local
// document from the run that named it. One level deeper each time, with
// the same budget.
TEST_F(Redirect, NestedScopeCarriesTheSenderDepthAndBudget)
{
    redirect_set_runner(echo_runner);
    served_document = "<ASX></ASX>";   // what the echo runner's probes get: nothing
    redirect_budget budget = {};
    const std::string doc = "<ASX><Ref href=\"http://a/1\"/></ASX>";
    const uint8_t *body = (const uint8_t *)doc.data();
    int nested;
    testing::internal::CaptureStdout();

    // Stands for the command line: depth 0 and a null host. The test keeps apart a null host,
    // where no server is involved, and an empty one, where the server is not known.
    redirect_scope top = {&budget, 0, nullptr, 0};
    // Depth 3 is expected to arrive in the nested run as 4, together with this host and port.
    redirect_scope sent = {&budget, 3, "media.example", 8080};
    redirect_run(nullptr, body, (uint32_t)doc.size(), 0, 80, &sent, &nested);
    EXPECT_STREQ(last_scope.origin_host, "media.example");
    EXPECT_EQ(last_scope.origin_port, 8080);
    EXPECT_EQ(last_scope.depth, 4);
    EXPECT_EQ(last_scope.budget, &budget);

    redirect_run(nullptr, body, (uint32_t)doc.size(), 0, 80, &top, &nested);
    EXPECT_STREQ(last_scope.origin_host, "");   // a body from nobody named
    EXPECT_EQ(last_scope.depth, 1);

    std::string path = temp_path("scope.asx");
    write_file(path, doc);
    redirect_run(path.c_str(), nullptr, 0, 0, 80, &top, &nested);
    EXPECT_EQ(last_scope.origin_host, nullptr);  // the command line's choice
    // The file is local, but the run that named it got its own document from a server, so that
    // origin is handed on.
    redirect_run(path.c_str(), nullptr, 0, 0, 80, &sent, &nested);
    EXPECT_STREQ(last_scope.origin_host, "media.example");
    remove(path.c_str());
    testing::internal::GetCapturedStdout();
    // Four documents were run with one reference each. The probes of echo_runner brought only
    // empty documents, and these cost nothing.
    EXPECT_EQ(budget.documents, 4);
    EXPECT_EQ(budget.references, 4);
}

// A local document is read no further than a server's could be, 65536
// bytes; the line that the cut falls into is dropped, not cut short.
TEST_F(Redirect, LocalDocumentIsReadForItsFirst64KiBOnly)
{
    const std::string first = "http://a/first.asf\r\n";
    const std::string filler(65536 - first.size() - 11, '\n');
    const struct { const char *name; std::string doc; Vec vec; std::string log; } cases[] = {
        {"exactly 65536 bytes", first + filler + "http://a/9\n", {M, "-e", "http://a/first.asf",
                                                                   "http://a/9"}, ""},
        {"a line across the cut", first + filler + "http://a/99999.asf\n",
         {M, "-e", "http://a/first.asf"},
         "Redirection document longer than 65536 bytes, the rest is ignored!\n"},
        {"a reference past the cut", first + filler + std::string(100, '\n') + "http://a/x\n",
         {M, "-e", "http://a/first.asf"},
         "Redirection document longer than 65536 bytes, the rest is ignored!\n"},
        {"no document at all", std::string(200000, '\0'), {}, "ASF syntax error 1!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        runs.clear();
        Outcome o = from_file(c.doc);
        // In these rows a document is recognised exactly when it has references, so the expected
        // result follows from the vector.
        EXPECT_EQ(o.result, !c.vec.empty());
        EXPECT_EQ(o.log, c.log);
        if (c.vec.empty())
            EXPECT_TRUE(runs.empty());
        else
            EXPECT_EQ(runs, std::vector<Vec>{c.vec});
    }
}

// Pads the prefix with x to exactly len characters. len must not be smaller than the prefix, as
// the unsigned subtraction would wrap around.
std::string url_of_length(const std::string &prefix, size_t len)
{
    return prefix + std::string(len - prefix.size(), 'x');
}

// Shared by both vector limits, the number of entries and the text area. It is expected once,
// however many references are dropped.
const char TOO_MANY[] = "Too many references in redirection document, the rest is dropped!\n";

// The program name and "-e" count among the 100, so 98 references fit, numbers 0 to 97, and the
// last 22 are dropped. The closing null pointer comes on top of the 100.
TEST_F(Redirect, VectorKeepsWhatFitsInOneHundredEntries)
{
    std::string doc;
    for (int i = 0; i < 120; i++)
        doc += "http://a/" + std::to_string(i) + "\n";
    EXPECT_EQ(from_file(doc).log, TOO_MANY);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), 100u);
    EXPECT_EQ(runs[0][1], "-e");
    EXPECT_EQ(runs[0][2], "http://a/0");
    EXPECT_EQ(runs[0][99], "http://a/97");
}

// "Marrowquill" and "-e" take 15 bytes, eight 500-character references
// 4008, so a last one of 72 characters fills the 4096 bytes exactly.
TEST_F(Redirect, VectorKeepsWhatFitsInTheTextArea)
{
    Vec refs;
    // At 500 characters each line stays below the line limit of 511, so only the text area can
    // cause a loss.
    for (int i = 0; i < 8; i++)
        refs.push_back(url_of_length("http://a/" + std::to_string(i) + "/", 500));
    refs.push_back(url_of_length("http://b/", 72));
    std::string doc;
    for (const std::string &r : refs)
        doc += r + "\r\n";
    // Even these short references need 10 bytes each with the terminator, and none are left. Two
    // are dropped under a single message.
    doc += "http://c/\r\nhttp://d/\r\n";
    EXPECT_EQ(from_file(doc).log, TOO_MANY);
    Vec expected = {M, "-e"};
    expected.insert(expected.end(), refs.begin(), refs.end());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], expected);
}

TEST_F(Redirect, LongLineIsDroppedNotCut)
{
    const std::string kept_lf = url_of_length("http://a/", 511);
    const std::string kept_crlf = url_of_length("http://b/", 511);
    const std::string cut = url_of_length("http://c/", 512);
    Outcome o = from_file(kept_lf + "\n" + kept_crlf + "\r\n" + cut + "\nhttp://d/4\n" +
                          "http://e/5\r" + std::string(600, 'y') + "\n");
    EXPECT_EQ(o.log, "Line too long in redirection document, dropped!\n"
                     "Line too long in redirection document, dropped!\n");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (Vec{M, "-e", kept_lf, kept_crlf, "http://d/4"}));
}

// "href" and its terminator take 5 of the 512 bytes, a value of 506
// characters and its terminator the other 507.
TEST_F(Redirect, OverLongTagHasNoEffect)
{
    const std::string fits = url_of_length("http://a/", 506);
    const std::string over = url_of_length("http://b/", 507);
    // The value of 507 characters needs 513 bytes and loses its tag. A name of 127 characters fits
    // and is merely unknown, so it is not reported; "Ref" with 125 more makes 128 and is, which
    // leaves two messages for the four odd tags.
    Outcome o = from_file("<ASX><Ref href=\"" + fits + "\"/><Ref href=\"" + over + "\"/>"
                          "<" + std::string(127, 'R') + "/>"
                          "<Ref" + std::string(125, 'x') + " href=\"http://c/3\"/>"
                          "<Ref href=\"http://d/4\"/></ASX>");
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.log, "Attributes too long in redirection document, tag ignored!\n"
                     "Name too long in redirection document, ignored!\n");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (Vec{M, fits, "http://d/4"}));

    // A long name makes the ASX tag no tag at all.
    runs.clear();
    // "ASX" with 125 more characters is 128 long, so no markup is recognised and the result is 0.
    o = from_file("<ASX" + std::string(125, 'x') + "><Ref href=\"http://a/1\"/>");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.log, "Name too long in redirection document, ignored!\n");
}

// Both long headers end the [Reference] section before them, so REF2 and REF4 are not taken. The
// one of 127 characters is just an unknown section; the one of 128 is also reported. Were it
// skipped like a blank line, REF4 would wrongly join the group of REF3.
TEST_F(Redirect, LongSectionHeaderMatchesNothing)
{
    const std::string header127 = "[" + std::string(125, 'h') + "]";
    const std::string header128 = "[" + std::string(126, 'h') + "]";
    Outcome o = from_file("[Reference]\nREF1=http://a/1\n" + header127 + "\nREF2=http://a/2\n" +
                          "[Reference]\nREF3=http://a/3\n" + header128 + "\nREF4=http://a/4\n");
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.log, "Section header too long in redirection document, ignored!\n");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (Vec{M, "-e", "http://a/1", "-e", "http://a/3"}));
}

} // namespace
