// Output names and stream metadata end to end: the -o templates and the
// files they name, and the title and author that the stream header carries
// in the log.

#include "harness.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace mqtest;

namespace {

using mqsamples::PACKET;
using mqsamples::SINE;
using mqsamples::TITLED;

// An ASF file in dir: the sample's bytes with `object` added to its Header
// Object (nothing added when empty).
std::string sample_with(const TempDir &dir, const mqsamples::Sample &s, const std::string &object)
{
    std::string path = dir.path + "/served.asf";
    std::string bytes = read_file(test_data(s.name));
    write_file(path, object.empty() ? bytes : mqwire::with_header_object(bytes, object));
    return path;
}

// The names that strftime(format) gives for the local times from..to.
std::set<std::string> names_between(const char *format, time_t from, time_t to)
{
    std::set<std::string> names;
    for (time_t t = from; t <= to; t++) {
        struct tm tm;
        char buf[128];
        if (localtime_r(&t, &tm) && strftime(buf, sizeof buf, format, &tm) > 0)
            names.insert(buf);
    }
    return names;
}

} // namespace

// A table of templates, each run against the loopback server: the files
// the directory holds afterwards, and the lines of the log. {U} stands for
// the server's URL, {D} for the name that the date fields give.
TEST(CliNaming, TemplatesNameTheRecording)
{
    auto titled = [](const std::u16string &t) {
        return mqwire::content_description_object({mqwire::utf16le(t)});
    };
    // A title with a '/' and a control character, as a Content Description.
    const std::string odd_title = mqwire::content_description_object({mqwire::utf16le(u"a/b\x01" u"c")});
    const std::string sine = read_file(test_data(SINE.name));
    const std::string five_packets = sine.substr(0, SINE.header + 5 * PACKET);
    const std::string long_name(300, 'n');
    struct File {
        std::string name, bytes;
    };
    const struct Case {
        const char *name;
        const mqsamples::Sample *sample;   // nullptr: a live broadcast
        std::string object;                // added to the sample's header
        std::vector<std::string> args;
        std::vector<File> existing;        // before the run
        std::vector<std::string> files;    // all the directory holds after it
        std::vector<std::string> lines;
        std::vector<File> after = {};      // what some of them hold then
    } cases[] = {
        {"date fields and the URL's name", &SINE, "", {"-o", "%Y%m%d-%H%M%S-%n", "{U}/a/sine64k.wma"},
         {}, {"{D}"}, {"Opening file '{D}' for output\n"}},
        {"the title, its '/' removed", &TITLED, "", {"-o", "%t.wma", "{U}/x.wma"}, {},
         {"Morning Caf\xC3\xA9: LiveDirect.wma"},
         {"Title: Morning Caf\xC3\xA9: Live/Direct\n",
          "Opening file 'Morning Caf\xC3\xA9: LiveDirect.wma' for output\n"}},
        {"a title with a control character", &SINE, odd_title, {"-o", "%t.wma", "{U}/x.wma"}, {},
         {"ab\\x01c.wma"}, {"Title: a/b\\x01c\n", "Opening file 'ab\\x01c.wma' for output\n"}},
        {"no title: the URL's name", &SINE, "", {"-o", "%t", "{U}/x.wma"}, {}, {"x.wma"}, {}},
        // A title never makes a hidden file.
        {"a title of a hidden name", &SINE, titled(u".bashrc"), {"-o", "%t", "{U}/x.wma"}, {},
         {"_.bashrc"}, {"Opening file '_.bashrc' for output\n"}},
        {"a title of three dots", &SINE, titled(u"..."), {"-o", "%t", "{U}/x.wma"}, {},
         {"_..."}, {"Opening file '_...' for output\n"}},
        {"%% and a leading '-'", &SINE, "", {"-o", "--100%%-%n", "{U}/x.wma"}, {}, {"100%-x.wma"},
         {}},
        {"too long: the URL's name", &SINE, "", {"-o", long_name, "{U}/x.wma"}, {}, {"x.wma"},
         {"The name made from '-o " + long_name +
          "' is longer than 255 bytes; the URL's name is used.\n"}},
        {"for the references after it", &SINE, "", {"{U}/a.wma", "-o", "b.wma", "{U}/c.wma"}, {},
         {"a.wma", "b.wma"}, {"Opening file 'a.wma'", "Opening file 'b.wma'"}},
        {"through a playlist", &SINE, "", {"-o", "rec-%n", "list.asx"},
         {{"list.asx", "<ASX version=\"3\"><Entry><Ref href=\"{U}/x.wma\"/></Entry></ASX>\r\n"}},
         {"list.asx", "rec-x.wma"}, {"Opening file 'rec-x.wma' for output\n"}},
        // The live no-clobber rule and the on-demand resume rule.
        {"live, the name exists", nullptr, "", {"-o", "show.asf", "{U}/live/feed.asf"},
         {{"show.asf", "an earlier recording"}}, {"show-1.asf", "show.asf"},
         {"Opening file 'show-1.asf' for output\n"}, {{"show.asf", "an earlier recording"}}},
        // The number goes into the file's name, not into a dot of its
        // directory's.
        {"live, the name exists in a directory with a dot", nullptr, "",
         {"-o", "rec.d/show", "{U}/live/feed.asf"}, {{"rec.d/show", "an earlier recording"}},
         {"rec.d"}, {"Opening file 'rec.d/show-1' for output\n"},
         {{"rec.d/show", "an earlier recording"}}},
        {"on demand, the name exists", &SINE, "", {"-o", "talk.wma", "{U}/x.wma"},
         {{"talk.wma", five_packets}}, {"talk.wma"},
         {"Opening file 'talk.wma' for output\n", "Appending to existing file!\n"},
         {{"talk.wma", sine}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir served, dir;
        Server s = c.sample ? start_server({"--asf", sample_with(served, *c.sample, c.object)})
                            : start_server({"--synthetic", "20,800", "--live"});
        ASSERT_NE(s.port, 0);
        std::map<std::string, std::string> vars = {{"{U}", url(s, "")}};
        for (const File &e : c.existing) {
            size_t slash = e.name.rfind('/');
            if (slash != std::string::npos) {
                ASSERT_EQ(mkdir((dir.path + "/" + e.name.substr(0, slash)).c_str(), 0700), 0);
            }
            write_file(dir.path + "/" + e.name, replace_all(e.bytes, vars));
        }
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(replace_all(a, vars));
        time_t before = time(nullptr);
        mqtest::Run r = run_clean(args, dir.path);
        time_t after = time(nullptr);
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> files = files_in(dir.path);
        if (c.files == std::vector<std::string>{"{D}"}) {
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(names_between("%Y%m%d-%H%M%S-sine64k.wma", before, after).count(files[0]), 1u)
                << files[0];
            vars["{D}"] = files[0];
        } else {
            EXPECT_EQ(files, c.files);
        }
        std::vector<std::string> lines;
        for (const std::string &l : c.lines)
            lines.push_back(replace_all(l, vars));
        expect_lines_in_order(r.out, lines);
        for (const File &f : c.after)
            EXPECT_TRUE(read_file(dir.path + "/" + f.name) == f.bytes) << f.name << " differs";
    }
}

// The title and author of a header that has them, logged once each after
// the probe's header and before the file is opened; none from a header
// without them or with a broken Content Description, which records as any.
TEST(CliNaming, TitleAndAuthorOfTheStreamInTheLog)
{
    const std::string titled = read_file(test_data(TITLED.name));
    std::string broken = titled;   // the title's length runs far past the object
    mqwire::put_le16(broken, mqsamples::DESCRIPTION_AT + mqwire::CD_LENGTHS, 0xFFFF);
    const std::string title_line = std::string("Title: ") + mqsamples::TITLE + "\n";
    const std::string author_line = std::string("Author: ") + mqsamples::AUTHOR + "\n";
    const struct {
        const char *name;
        std::string file;
        bool described;
    } cases[] = {
        {"title and author", titled, true},
        {"no Content Description", read_file(test_data(SINE.name)), false},
        {"lengths past the object", broken, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir served, dir;
        write_file(served.path + "/served.asf", c.file);
        Server s = start_server({"--asf", served.path + "/served.asf"});
        ASSERT_NE(s.port, 0);
        mqtest::Run r = run_clean({url(s, "/x.wma")}, dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(dir.path + "/x.wma") == c.file) << "the recording differs";
        if (c.described) {
            expect_lines_in_order(r.out, {"received ASF header!\n", title_line, author_line,
                                          "Opening file 'x.wma' for output\n"});
            EXPECT_EQ(r.out.find(title_line), r.out.rfind(title_line)) << "logged twice";
            EXPECT_EQ(r.out.find(author_line), r.out.rfind(author_line)) << "logged twice";
        } else {
            EXPECT_EQ(r.out.find("Title: "), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Author: "), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.out.find("Copyright: "), std::string::npos);
    }
}
