// A server cannot make the program write outside the current directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "harness.h"
#include "samples.h"

using namespace mqtest;

namespace {

std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.insert(e->d_name);
    closedir(d);
    return names;
}

} // namespace

TEST(Hostile, OutputNameNeverLeavesTheCurrentDirectory)
{
    Server s = start_server({"--asf", test_data(mqsamples::SINE.name)});
    ASSERT_NE(s.port, 0);
    // A name that begins with '.' gets a '_' in front, so ".." is a file.
    struct { const char *path, *stored; } cases[] = {
        {"/a/..%2F..%2Fescape.wma", "_....escape.wma"},
        {"/a/%2Ftmp%2Fescape.wma", "tmpescape.wma"},
        {"/a/..", "_.."},
        {"/a/sub", nullptr}, // a directory of that name: nothing opens, nothing is written
    };
    for (auto &c : cases) {
        TempDir parent;
        std::string work = parent.path + "/work";
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        if (!c.stored) {
            ASSERT_EQ(mkdir((work + "/sub").c_str(), 0700), 0);
        }
        mqtest::Run r = run_marrowquill({"http://127.0.0.1:" + std::to_string(s.port) + c.path}, work);
        EXPECT_EQ(entries(parent.path), std::set<std::string>{"work"}) << c.path;
        if (c.stored) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(entries(work), std::set<std::string>{c.stored}) << c.path;
            EXPECT_EQ(read_file(work + "/" + c.stored), read_file(test_data(mqsamples::SINE.name)));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.out.find("Failed to open 'sub': Is a directory\n"), std::string::npos)
                << r.out;
            EXPECT_EQ(entries(work), std::set<std::string>{"sub"});
            EXPECT_TRUE(entries(work + "/sub").empty());
        }
    }
}
