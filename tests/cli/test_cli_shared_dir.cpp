// Recordings started together in one directory, as `xargs -P` starts
// them: a file being written is held under an exclusive lock, and a second
// recording that meets it leaves it alone.
#include <gtest/gtest.h>

#include <string>

#include "asf_check.h"
#include "harness.h"
#include "samples.h"

using namespace mqtest;
using mqsamples::SINE;
using mqsamples::TESTSRC;

// Two on-demand downloads of different streams whose URLs end in the same
// name: the second finds the first one's file held, says so and fails with
// status 1; the first is stored as if alone.
TEST(SharedDirectory, ASecondDownloadIntoAHeldFileLeavesItAlone)
{
    Server slow = start_server({"--asf", test_data(SINE.name), "--speed", "4"});
    Server other = start_server({"--asf", test_data(TESTSRC.name)});
    ASSERT_NE(slow.port, 0);
    ASSERT_NE(other.port, 0);
    TempDir dir;
    Background first =
        start_background({"http://127.0.0.1:" + std::to_string(slow.port) + "/a/clip.asf"},
                         dir.path);
    ASSERT_TRUE(wait_for_output(first, "receiving stream...\n", 20)) << output_so_far(first);
    mqtest::Run second = run_clean({"http://127.0.0.1:" + std::to_string(other.port) + "/b/clip.asf"},
                           dir.path, 60);
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_EQ(count_of(second.out, "The file 'clip.asf' is being written by another recording; "
                                   "it is left to that one.\n"),
              1u)
        << second.out;
    mqtest::Run done = finish(first, 60);
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_TRUE(read_file(dir.path + "/clip.asf") == read_file(test_data(SINE.name)).substr(
                                                         0, SINE.data_end()))
        << "the first download is not the sample";
}
