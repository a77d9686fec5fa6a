// What is shipped beside the program: the Debian package of this build as
// a Debian user expects it (and as lintian judges it), and the systemd
// units of contrib/ as systemd-analyze judges them.

#include "harness.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

using namespace mqtest;

namespace {

const std::string SOURCE = MQ_SOURCE_DIR;

bool have(const std::string &tool)
{
    return run_program({"sh", "-c", "command -v " + tool}, "/", 10).status == 0;
}

// The package of this build tree, made by cpack in dir; "" when it failed.
std::string make_package(const TempDir &dir)
{
    mqtest::Run r = run_program({"cpack", "-G", "DEB", "--config",
                                 std::string(MQ_BUILD_DIR) + "/CPackConfig.cmake", "-B", dir.path},
                                dir.path, 300);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string &f : files_in(dir.path))
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".deb") == 0)
            return dir.path + "/" + f;
    ADD_FAILURE() << "cpack made no .deb: " << r.out;
    return "";
}

std::string gunzip(const std::string &path)
{
    return run_program({"gzip", "-dc", path}, "/", 30).out;
}

} // namespace

// An instrumented build (MQ_SANITIZED) is packaged and checked alike: what
// the package holds and how it is laid out do not depend on how the
// program was compiled.
TEST(Package, HoldsWhatADebianUserExpects)
{
    TempDir dir;
    std::string deb = make_package(dir);
    ASSERT_FALSE(deb.empty());
    std::string listing = run_program({"dpkg-deb", "-c", deb}, dir.path).out;
    for (const char *want :
         {"./usr/bin/marrowquill", "./usr/share/man/man1/marrowquill.1.gz",
          "./usr/share/doc/marrowquill/copyright", "./usr/share/doc/marrowquill/changelog.gz",
          "./usr/share/doc/marrowquill/examples/marrowquill-record@.service",
          "./usr/share/doc/marrowquill/examples/marrowquill-record@.timer"})
        EXPECT_NE(listing.find(" " + std::string(want) + "\n"), std::string::npos) << want;
    EXPECT_EQ(listing.find("marrowquill.1\n"), std::string::npos) << "an uncompressed manual page";

    std::string root = dir.path + "/root";
    ASSERT_EQ(run_program({"dpkg-deb", "-x", deb, root}, dir.path).status, 0);
    std::string doc = root + "/usr/share/doc/marrowquill";
    EXPECT_TRUE(gunzip(root + "/usr/share/man/man1/marrowquill.1.gz") ==
                read_file(SOURCE + "/marrowquill.1"));
    std::string copyright = read_file(doc + "/copyright");
    EXPECT_EQ(copyright, read_file(SOURCE + "/packaging/copyright"));
    EXPECT_NE(copyright.find("Copyright: 2026 the Marrowquill authors\nLicense: Expat\n"),
              std::string::npos);
    std::string license = read_file(SOURCE + "/LICENSE");
    EXPECT_EQ(license.rfind("MIT License\n", 0), 0u);
    EXPECT_NE(license.find("Copyright (c) 2026 the Marrowquill authors\n"), std::string::npos);
    // The changelog's newest entry is of the version the package has.
    std::string changelog = gunzip(doc + "/changelog.gz");
    EXPECT_EQ(changelog, read_file(SOURCE + "/packaging/changelog"));
    std::string version = run_program({"dpkg-deb", "-f", deb, "Version"}, dir.path).out;
    EXPECT_EQ(changelog.rfind("marrowquill (" + version.substr(0, version.size() - 1) + ") ", 0), 0u)
        << version;
}

TEST(Package, LintianFindsNoError)
{
    if (!have("lintian"))
        GTEST_SKIP() << "lintian is not installed (apt-get install lintian): the package is not "
                        "checked with it";
    TempDir dir;
    std::string deb = make_package(dir);
    ASSERT_FALSE(deb.empty());
    mqtest::Run r =
        run_program({"lintian", "--fail-on", "error", "--display-info", deb}, dir.path, 300);
    std::cout << "[ lintian  ] " << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("\nE: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.rfind("E: ", 0), 0u) << r.out;
}

// The units of contrib/systemd as systemd-analyze verify reads them, in a
// root of their own that holds the system's units and the program where
// make install puts it (/usr/local/bin) or where the package does
// (/usr/bin): ExecStart= names it without a directory, and verify finds it
// in either place (and misses it in neither). The service reconnects (-R),
// and systemd starts it again after a pause when it fails, within a
// backstop on its running time.
TEST(Contrib, SystemdUnitsVerify)
{
    if (!have("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed: the systemd units are not verified";
    if (!file_exists("/usr/lib/systemd/system/sysinit.target"))
        GTEST_SKIP() << "no systemd units in /usr/lib/systemd/system: the units are not verified";
    const std::vector<std::string> names = {"marrowquill-record@.service",
                                            "marrowquill-record@.timer"};
    std::string service = read_file(SOURCE + "/contrib/systemd/" + names[0]);
    for (const char *line : {"\nExecStart=marrowquill ", "\nRestart=on-failure\n",
                             "\nRestartSec=", "\nRuntimeMaxSec="})
        EXPECT_NE(service.find(line), std::string::npos) << line;
    size_t exec = service.find("\nExecStart=");
    ASSERT_NE(exec, std::string::npos);
    EXPECT_NE(service.substr(exec, service.find('\n', exec + 1) - exec).find(" -R "),
              std::string::npos)
        << "ExecStart= reconnects";
    for (const char *bin : {"/usr/local/bin", "/usr/bin", ""}) {
        SCOPED_TRACE(*bin ? bin : "not installed");
        TempDir root;
        const std::string units = root.path + "/etc/systemd/system/";
        ASSERT_EQ(run_program({"mkdir", "-p", root.path + "/usr/lib/systemd", units,
                               root.path + "/usr/local/bin", root.path + "/usr/bin"},
                              root.path)
                      .status,
                  0);
        ASSERT_EQ(run_program({"cp", "-a", "/usr/lib/systemd/system",
                               root.path + "/usr/lib/systemd/"},
                              root.path, 60)
                      .status,
                  0);
        if (*bin) {
            ASSERT_EQ(run_program({"cp", MQ_BINARY, root.path + bin}, root.path).status, 0);
        }
        std::vector<std::string> argv = {"systemd-analyze", "verify", "--man=no",
                                         "--root=" + root.path};
        for (const std::string &name : names) {
            std::string text = read_file(SOURCE + "/contrib/systemd/" + name);
            ASSERT_FALSE(text.empty()) << name;
            write_file(units + name, text);
            argv.push_back(units + name);
        }
        mqtest::Run r = run_program(argv, root.path, 60);
        if (*bin) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out + r.err, "")
                << "every remark of systemd-analyze is a fault of the units";
        } else {
            EXPECT_NE(r.status, 0);
            EXPECT_NE((r.out + r.err).find("Command marrowquill is not executable"),
                      std::string::npos)
                << r.out << r.err;
        }
    }
}

// The program, its test servers and its package build without GoogleTest
// (the targets as the default generator, Unix Makefiles, lists them):
// a configuration that cannot find it leaves the tests out and keeps the
// rest; one that asks for the tests (as make test does) cannot go on
// without it.
TEST(Build, TheProgramNeedsNoGoogleTest)
{
    if (!have("cmake"))
        GTEST_SKIP() << "cmake is needed";
    TempDir dir;
    const std::string src = MQ_SOURCE_DIR;
    mqtest::Run r = run_program({"cmake", "-S", src, "-B", dir.path + "/b",
                                 "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"},
                                dir.path, 120);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    mqtest::Run targets = run_program({"cmake", "--build", dir.path + "/b", "--target", "help"},
                                      dir.path, 60);
    ASSERT_EQ(targets.status, 0) << targets.err;
    for (const char *t : {"marrowquill", "mmsh_server", "mmst_server", "package"})
        EXPECT_NE(targets.out.find("... " + std::string(t) + "\n"), std::string::npos)
            << t << targets.out;
    for (const char *t : {"unit_tests", "cli_tests"})
        EXPECT_EQ(targets.out.find("... " + std::string(t) + "\n"), std::string::npos) << t;
    mqtest::Run required = run_program({"cmake", "-S", src, "-B", dir.path + "/c",
                                        "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DMQ_TESTS=ON"},
                                       dir.path, 120);
    EXPECT_NE(required.status, 0) << required.out;
}
