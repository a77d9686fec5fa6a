// The paths that only a front end other than the console takes: the driver
// runs in-process against the loopback test server, and the recording
// front end answers the questions the console answers with fixed values.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <list>
#include <string>
#include <vector>

#include "../cli/harness.h"
#include "../support/recording_gui.h"
#include "../support/samples.h"
#include "gui/gui.h"
#include "main/main.h"
#include "net/net.h"

using namespace mqtest;
using mqsamples::FILEPROPS;
using mqsamples::PACKET;
using mqsamples::SINE;
using mqwire::FP_FILE_SIZE;
using mqwire::FP_FLAGS;
using mqwire::FP_PACKETS;

namespace {

std::string base_url(const Server &s) { return "http://127.0.0.1:" + std::to_string(s.port); }

class FrontEnd : public testing::Test {
protected:
    void SetUp() override
    {
        reset_settings();
        gui_reset();
        gui_script().echo = false;
    }
    void TearDown() override
    {
        net_set_recv(nullptr);
        reset_settings();
        gui_reset();
    }

    // One run of the driver as "marrowquill args...", in dir: the output
    // files land in the current directory. The argument texts live as long
    // as the test, since the settings may point into them.
    int run_in(const std::string &dir, const std::vector<std::string> &args)
    {
        argument_sets.emplace_back();
        std::vector<std::string> &texts = argument_sets.back();
        texts.push_back("marrowquill");
        texts.insert(texts.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &t : texts)
            argv.push_back(&t[0]);
        argv.push_back(nullptr);
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd) || chdir(dir.c_str()) != 0) {
            ADD_FAILURE() << "cannot change to " << dir;
            return -1;
        }
        DirState before = dir_state(dir);
        int result = main_function((int)texts.size(), argv.data());
        if (chdir(cwd) != 0)
            ADD_FAILURE() << "cannot change back to " << cwd;
        if (result == 0)
            expect_sound_recordings(dir, before);
        return result;
    }

    // The stored file of an unscripted run against a fresh server, which
    // must be the sample itself (its header already describes its packets,
    // and it has no index). It resets the front end: call it before
    // scripting.
    std::string normal_recording()
    {
        Server s = start_server({"--asf", test_data("sine64k.wma")});
        std::string dir = make_temp_dir();
        gui_reset();
        gui_script().echo = false;
        int result = run_in(dir, {base_url(s) + "/sine64k.wma"});
        EXPECT_EQ(result, 0) << transcript();
        gui_reset();
        gui_script().echo = false;
        reset_settings();
        std::string stored = read_file(dir + "/sine64k.wma");
        EXPECT_TRUE(stored == read_file(test_data(SINE.name)))
            << "an unscripted run stored other bytes than " << SINE.name;
        return stored;
    }

    std::list<std::vector<std::string>> argument_sets;
};

bool has_message(const std::string &text) { return !kinds_of(text).empty(); }

// The hook calls after the last call of hook.
std::vector<std::string> calls_after_last(const std::string &hook)
{
    const std::vector<std::string> &calls = gui_record().calls;
    size_t i = calls.size();
    while (i > 0 && calls[i - 1] != hook)
        i--;
    return std::vector<std::string>(calls.begin() + (i ? i : calls.size()), calls.end());
}

bool contains(const std::vector<std::string> &v, const std::string &item)
{
    for (const std::string &s : v)
        if (s == item)
            return true;
    return false;
}

} // namespace

TEST_F(FrontEnd, UnscriptedRunAsksNothingAndPassesTheStreamToTheHooks)
{
    Server s = start_server({"--asf", test_data("sine64k.wma")});
    ASSERT_NE(s.port, 0);
    std::string dir = make_temp_dir();
    std::string ref = base_url(s) + "/sine64k.wma";
    ASSERT_EQ(run_in(dir, {ref}), 0) << transcript();
    EXPECT_TRUE(read_file(dir + "/sine64k.wma") == read_file(test_data("sine64k.wma")));

    const GuiRecord &r = gui_record();
    EXPECT_EQ(r.not_idle, (std::vector<int>{1, 0}));
    EXPECT_EQ(r.batchmodes, (std::vector<int>{0}));
    EXPECT_EQ(r.count("gui_getproxy"), 1);
    EXPECT_EQ(r.count("gui_getpassword"), 0);
    // Before the probe: an empty name, no length, no limit; before the
    // stream: the proposed name and the length the probe found.
    ASSERT_EQ(r.starts.size(), 2u);
    EXPECT_EQ(r.starts[0].reference, ref);
    EXPECT_EQ(r.starts[0].filename, "");
    EXPECT_EQ(r.starts[0].cap, 512);
    EXPECT_EQ(r.starts[0].duration_ms, 0u);
    EXPECT_EQ(r.starts[0].maxtime_ms, 0);
    EXPECT_EQ(r.starts[1].reference, ref);
    EXPECT_EQ(r.starts[1].filename, "sine64k.wma");
    EXPECT_EQ(r.starts[1].cap, 512);
    EXPECT_GT(r.starts[1].duration_ms, 20000u);
    EXPECT_EQ(r.count("gui_finished_transmission"), 2);
    // One progress call for the header chunk and one per packet; no length
    // updates on demand.
    ASSERT_EQ(r.progress.size(), SINE.packets + 1);
    EXPECT_EQ(r.progress[0].bytesdone, (int)SINE.header);
    EXPECT_EQ(r.progress.back().bytesdone, (int)SINE.data_end());
    EXPECT_EQ(r.progress.back().sequence, (int)SINE.packets - 1);
    EXPECT_EQ(r.durations.size(), 0u);
    // Every socket handed to the front end is handed back before it closes.
    EXPECT_EQ(r.prepared.size(), 2u);
    EXPECT_EQ(r.restored, r.prepared);
    EXPECT_TRUE(r.socket_checks.empty());
}

TEST_F(FrontEnd, CredentialsFromTheFrontEndAfterA401)
{
    struct {
        const char *name;
        std::vector<std::string> options;
        int times;                 // calls of gui_getpassword answered with credentials
        const char *user, *pass;
        const char *authorization; // the line in every request after the first
        int asked;                 // calls of gui_getpassword
        size_t requests;
        int result;
        const char *error;         // through gui_seterror, or nullptr
    } cases[] = {
        {"supplied once", {}, 1, "joe", "secret", "Authorization: Basic am9lOnNlY3JldA==\r\n",
         1, 3, 0, nullptr},
        {"declined", {}, 0, "", "", nullptr, 1, 1, 1, "Authorization cancelled!\n"},
        {"wrong, then declined", {}, 1, "joe", "wrong", "Authorization: Basic am9lOndyb25n\r\n",
         2, 2, 1, "Authorization cancelled!\n"},
        {"wrong in batch mode", {"-b"}, 5, "joe", "wrong",
         "Authorization: Basic am9lOndyb25n\r\n", 1, 2, 1, "Authorization failed!\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_settings();
        gui_reset();
        gui_script().echo = false;
        gui_script().password_times = c.times;
        gui_script().username = c.user;
        gui_script().password = c.pass;
        Server s = start_server({"--asf", test_data("sine64k.wma"), "--auth", "joe:secret"});
        ASSERT_NE(s.port, 0);
        std::string dir = make_temp_dir();
        std::vector<std::string> args = c.options;
        args.push_back(base_url(s) + "/sine64k.wma");
        EXPECT_EQ(run_in(dir, args), c.result) << transcript();
        EXPECT_EQ(gui_record().count("gui_getpassword"), c.asked);

        std::vector<std::string> got = server_requests(s);
        ASSERT_EQ(got.size(), c.requests) << transcript();
        EXPECT_EQ(got[0].find("Authorization:"), std::string::npos) << got[0];
        for (size_t i = 1; i < got.size(); i++)
            EXPECT_NE(got[i].find(c.authorization), std::string::npos) << got[i];
        if (c.error) {
            EXPECT_EQ(kinds_of(c.error), std::vector<Kind>{Kind::seterror}) << transcript();
            EXPECT_FALSE(file_exists(dir + "/sine64k.wma"));
        } else {
            EXPECT_TRUE(read_file(dir + "/sine64k.wma") == read_file(test_data("sine64k.wma")));
            // What the front end gave is kept for the server that asked,
            // not made the credentials of every server (-a stays unset).
            EXPECT_EQ(username, nullptr);
            ASSERT_NE(typed.username, nullptr);
            EXPECT_STREQ(typed.username, "joe");
            EXPECT_STREQ(typed.password, "secret");
            EXPECT_STREQ(typed.host, "127.0.0.1");
            EXPECT_EQ(typed.port, s.port);
        }
    }
}

// Credentials typed for one server are that server's: a later reference to
// it gets them without asking, one to another server never sees them.
TEST_F(FrontEnd, TypedCredentialsBelongToTheServerThatAsked)
{
    gui_script().password_times = 1;
    gui_script().username = "joe";
    gui_script().password = "secret";
    Server a = start_server({"--asf", test_data("sine64k.wma"), "--auth", "joe:secret"});
    Server b = start_server({"--asf", test_data("sine64k.wma"), "--auth", "joe:secret"});
    ASSERT_NE(a.port, 0);
    ASSERT_NE(b.port, 0);
    std::string dir = make_temp_dir();
    EXPECT_EQ(run_in(dir, {base_url(a) + "/x.wma", base_url(b) + "/y.wma", base_url(a) + "/z.wma"}),
              1)
        << transcript();
    EXPECT_EQ(gui_record().count("gui_getpassword"), 2);   // for a, then for b
    EXPECT_EQ(kinds_of("Authorization cancelled!\n"), std::vector<Kind>{Kind::seterror});
    const std::string line = "Authorization: Basic am9lOnNlY3JldA==\r\n";
    std::vector<std::string> to_a = server_requests(a), to_b = server_requests(b);
    ASSERT_EQ(to_a.size(), 5u);   // x: probe, probe, stream; z: probe, stream
    EXPECT_EQ(to_a[0].find("Authorization:"), std::string::npos);
    for (size_t i = 1; i < to_a.size(); i++)
        EXPECT_NE(to_a[i].find(line), std::string::npos) << to_a[i];
    ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(to_b[0].find("Authorization:"), std::string::npos) << to_b[0];
    EXPECT_TRUE(read_file(dir + "/x.wma") == read_file(test_data("sine64k.wma")));
    EXPECT_TRUE(read_file(dir + "/z.wma") == read_file(test_data("sine64k.wma")));
    EXPECT_FALSE(file_exists(dir + "/y.wma"));
}

TEST_F(FrontEnd, DeclinedStartBeforeTheStreamStoresNothing)
{
    struct {
        const char *name;
        int from, times;     // the gui_start_transmission calls answered 0
        int result;
        size_t requests;
        bool stored;
    } cases[] = {
        {"before the probe", 1, 1, 0, 2, true},   // the probe is made all the same
        {"before the stream", 2, 1, 1, 1, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        gui_reset();
        gui_script().echo = false;
        gui_script().start_from = c.from;
        gui_script().start_times = c.times;
        gui_script().start_answer = 0;
        Server s = start_server({"--asf", test_data("sine64k.wma")});
        ASSERT_NE(s.port, 0);
        std::string dir = make_temp_dir();
        EXPECT_EQ(run_in(dir, {base_url(s) + "/sine64k.wma"}), c.result) << transcript();
        EXPECT_EQ(server_requests(s).size(), c.requests);
        EXPECT_EQ(file_exists(dir + "/sine64k.wma"), c.stored);
        EXPECT_EQ(gui_record().starts.size(), 2u);
        if (c.stored) {
            EXPECT_FALSE(has_message("transfer cancelled.")) << transcript();
        } else {
            EXPECT_EQ(kinds_of("transfer cancelled.\n"), std::vector<Kind>{Kind::seterror})
                << transcript();
            // A declined transfer is not finished.
            EXPECT_FALSE(contains(calls_after_last("gui_start_transmission"),
                                  "gui_finished_transmission"));
            EXPECT_FALSE(has_message("Opening file"));
        }
    }
}

TEST_F(FrontEnd, RenamedStartStoresUnderTheNewName)
{
    std::string normal = normal_recording();
    ASSERT_EQ(normal.size(), SINE.data_end());

    gui_script().rename = true;
    gui_script().start_from = 2;
    gui_script().filename = "renamed.asf";
    Server s = start_server({"--asf", test_data("sine64k.wma")});
    ASSERT_NE(s.port, 0);
    std::string dir = make_temp_dir();
    EXPECT_EQ(run_in(dir, {"-m", "2", base_url(s) + "/sine64k.wma"}), 0) << transcript();
    EXPECT_TRUE(read_file(dir + "/renamed.asf") == normal) << "renamed file differs";
    EXPECT_FALSE(file_exists(dir + "/sine64k.wma"));
    EXPECT_EQ(kinds_of("Opening file 'renamed.asf' for output\n"),
              std::vector<Kind>{Kind::logtext});
    // The front end was offered the name the core proposes, with the limit.
    ASSERT_EQ(gui_record().starts.size(), 2u);
    EXPECT_EQ(gui_record().starts[1].filename, "sine64k.wma");
    EXPECT_EQ(gui_record().starts[1].maxtime_ms, 120000);
}

// A live broadcast whose name is taken: the front end is offered the name
// that is free, and a name it answers with is made free again.
TEST_F(FrontEnd, LiveStartIsOfferedTheFreeName)
{
    const struct { const char *name; bool rename; } cases[] = {
        {"the name proposed", false},
        {"the front end answers with the name taken", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gui_reset();
        gui_script().echo = false;
        gui_script().rename = c.rename;
        gui_script().start_from = 2;
        gui_script().filename = "feed.asf";
        Server s = start_server({"--synthetic", "10,800", "--live"});
        ASSERT_NE(s.port, 0);
        std::string dir = make_temp_dir();
        write_file(dir + "/feed.asf", "an earlier recording");
        EXPECT_EQ(run_in(dir, {base_url(s) + "/live/feed.asf"}), 0) << transcript();
        ASSERT_EQ(gui_record().starts.size(), 2u);
        EXPECT_EQ(gui_record().starts[1].filename, "feed-1.asf");
        EXPECT_EQ(kinds_of("Opening file 'feed-1.asf' for output\n"), std::vector<Kind>{Kind::logtext});
        EXPECT_EQ(read_file(dir + "/feed.asf"), "an earlier recording");
    }
}

// -v reaches the front end, and every chunk line comes as one of its kind,
// which a front end may leave out.
TEST_F(FrontEnd, ChunkLinesComeAsTheirOwnKind)
{
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-v" : "no -v");
        gui_reset();
        gui_script().echo = false;
        reset_settings();
        Server s = start_server({"--synthetic", "4,800"});
        ASSERT_NE(s.port, 0);
        std::vector<std::string> args = {base_url(s) + "/clip.wma"};
        if (verbose)
            args.insert(args.begin(), "-v");
        EXPECT_EQ(run_in(make_temp_dir(), args), 0) << transcript();
        EXPECT_EQ(gui_record().verbosemodes, std::vector<int>{verbose ? 1 : 0});
        // Two header chunks (probe and stream) and four packets.
        std::vector<Kind> chunk_kinds = kinds_of(", HDR: $");
        EXPECT_EQ(chunk_kinds, std::vector<Kind>(6, Kind::progresstext));
    }
}

namespace {

int fail_next_receives;   // receives that fail with EAGAIN before the next real one

ssize_t sometimes_would_block(int sock, void *buf, size_t cap, int flags)
{
    if (fail_next_receives > 0) {
        fail_next_receives--;
        errno = EAGAIN;
        return -1;
    }
    return recv(sock, buf, cap, flags);
}

} // namespace

TEST_F(FrontEnd, WouldBlockReceiveIsWaitedForOnlyWhenTheFrontEndSaysSo)
{
    std::string normal = normal_recording();
    ASSERT_EQ(normal.size(), SINE.data_end());
    struct {
        const char *name;
        int answer;   // of gui_nonblocking_socket_check
        int result;
    } cases[] = {
        {"wait and retry", 1, 0},
        {"the failure stands", 0, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        gui_reset();
        gui_script().echo = false;
        gui_script().socket_check_answer = c.answer;
        // In the middle of the stored transfer, one receive would block.
        fail_next_receives = 0;
        gui_at_call("gui_progressinfo", 3, [] { fail_next_receives = 1; });
        net_set_recv(sometimes_would_block);
        Server s = start_server({"--asf", test_data("sine64k.wma")});
        ASSERT_NE(s.port, 0);
        std::string dir = make_temp_dir();
        EXPECT_EQ(run_in(dir, {base_url(s) + "/sine64k.wma"}), c.result) << transcript();
        net_set_recv(nullptr);
        EXPECT_EQ(fail_next_receives, 0);

        const GuiRecord &r = gui_record();
        EXPECT_EQ(r.socket_checks, std::vector<int>{EAGAIN});
        std::string stored = read_file(dir + "/sine64k.wma");
        if (c.answer) {
            EXPECT_EQ(r.count("gui_return_on_network_activity"), 1);
            // Waited for right after the check, then the receive was made again.
            std::vector<std::string> after = calls_after_last("gui_nonblocking_socket_check");
            ASSERT_FALSE(after.empty());
            EXPECT_EQ(after[0], "gui_return_on_network_activity");
            EXPECT_FALSE(has_message("recv() failed")) << transcript();
            EXPECT_TRUE(stored == normal) << "stored file differs, " << stored.size() << " bytes";
        } else {
            EXPECT_EQ(r.count("gui_return_on_network_activity"), 0);
            EXPECT_EQ(kinds_of("recv() failed: " + std::to_string(EAGAIN) + "\n"),
                      std::vector<Kind>{Kind::seterror})
                << transcript();
            // The receive ended: the packets that had arrived before it are
            // kept, and the File Size says how many bytes that is.
            ASSERT_GE(stored.size(), SINE.header + 2 * PACKET);
            EXPECT_LT(stored.size(), normal.size());
            EXPECT_EQ(le32(stored, FILEPROPS + FP_FILE_SIZE), stored.size());
            size_t packets = stored.size() - SINE.header;
            EXPECT_TRUE(stored.substr(SINE.header) == normal.substr(SINE.header, packets))
                << "stored packets differ";
        }
    }
}

// A front end that cancels while it waits for the network: the receive
// counts as never made, as under Ctrl-C, and is no receive failure.
TEST_F(FrontEnd, AbortWhileWaitingIsNoReceiveFailure)
{
    gui_script().echo = false;
    gui_script().socket_check_answer = 1;
    fail_next_receives = 0;
    gui_at_call("gui_progressinfo", 3, [] { fail_next_receives = 1; });
    gui_at_call("gui_return_on_network_activity", 1, [] {
        errno = 0;
        gui_abort();
    });
    net_set_recv(sometimes_would_block);
    Server s = start_server({"--asf", test_data("sine64k.wma")});
    ASSERT_NE(s.port, 0);
    EXPECT_EQ(run_in(make_temp_dir(), {base_url(s) + "/sine64k.wma"}), 1);
    net_set_recv(nullptr);
    EXPECT_FALSE(has_message("recv() failed")) << transcript();
    EXPECT_EQ(kinds_of("Transfer aborted!\n"), std::vector<Kind>{Kind::seterror})
        << transcript();
}

TEST_F(FrontEnd, AbortFromInsideAHookCancelsTheTransferAndTheRun)
{
    struct {
        const char *name;
        bool batch;
    } cases[] = {{"interactive", false}, {"batch mode", true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        gui_reset();
        reset_settings();
        gui_script().echo = false;
        gui_at_call("gui_progressinfo", 5, gui_abort);
        // A live broadcast that, without the abort, ends after 1000 packets.
        Server s = start_server({"--asf", test_data("sine64k.wma"), "--live-loop",
                                 "--max-packets", "1000"});
        ASSERT_NE(s.port, 0);
        std::string dir = make_temp_dir();
        std::string base = base_url(s);
        std::vector<std::string> args;
        if (c.batch)
            args.push_back("-b");
        args.push_back(base + "/live/feed.asf");
        args.push_back(base + "/other.asf");
        EXPECT_EQ(run_in(dir, args), 1) << transcript();
        EXPECT_EQ(kinds_of("Transfer aborted!\n"), std::vector<Kind>{Kind::seterror})
            << transcript();
        // Without batch mode the run ends; in batch mode the next reference
        // is parsed, but nothing is fetched for it.
        EXPECT_EQ(has_message("Parsing URL: '" + base + "/other.asf'\n"), c.batch);
        EXPECT_EQ(server_requests(s).size(), 2u);

        // What was stored before the abort is a completed recording: the
        // chunks reported through gui_progressinfo (the header, then the
        // packets), with the header's counts and flags made to match.
        const GuiRecord &r = gui_record();
        ASSERT_GE(r.progress.size(), 5u);
        size_t packets = r.progress.size() - 1;
        EXPECT_LT(packets, 1000u);
        std::string f = read_file(dir + "/feed.asf");
        ASSERT_EQ(f.size(), SINE.header + PACKET * packets);
        EXPECT_EQ(le32(f, FILEPROPS + FP_FILE_SIZE), f.size());
        EXPECT_EQ(le32(f, FILEPROPS + FP_PACKETS), packets);
        EXPECT_EQ(le32(f, FILEPROPS + FP_FLAGS), 2u);   // seekable, not broadcast
    }
}

// In batch mode one interrupt ends the transfer and the rest of the run
// is parsed and skipped; a second one within two seconds ends the run.
TEST_F(FrontEnd, SecondInterruptEndsABatchRun)
{
    for (int interrupts : {1, 2}) {
        SCOPED_TRACE(interrupts);
        gui_reset();
        reset_settings();
        gui_script().echo = false;
        gui_at_call("gui_progressinfo", 5, [interrupts] {
            for (int i = 0; i < interrupts; i++)
                ctrlc(SIGINT);
        });
        Server s = start_server({"--asf", test_data("sine64k.wma"), "--live-loop",
                                 "--max-packets", "1000"});
        ASSERT_NE(s.port, 0);
        std::string base = base_url(s);
        EXPECT_EQ(run_in(make_temp_dir(), {"-b", base + "/live/feed.asf", base + "/other.asf"}), 1)
            << transcript();
        EXPECT_EQ(kinds_of("Transfer aborted!\n"), std::vector<Kind>{Kind::seterror});
        EXPECT_EQ(has_message("Parsing URL: '" + base + "/other.asf'\n"), interrupts == 1)
            << transcript();
        EXPECT_EQ(server_requests(s).size(), 2u);
    }
}

TEST_F(FrontEnd, ProxyFromTheFrontEndReplacesTheCommandLineOne)
{
    // The front end's proxy is used; an empty one means none, even over -P.
    Server proxy_server = start_server({"--asf", test_data("sine64k.wma"), "--proxy"});
    ASSERT_NE(proxy_server.port, 0);
    {
        gui_script().set_proxy = true;
        gui_script().proxy = "127.0.0.1:" + std::to_string(proxy_server.port);
        std::string dir = make_temp_dir();
        EXPECT_EQ(run_in(dir, {"http://media.example/sine64k.wma"}), 0) << transcript();
        std::vector<std::string> got = server_requests(proxy_server);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].rfind("GET http://media.example/sine64k.wma HTTP/1.0\r\n", 0), 0u)
            << got[0];
        EXPECT_TRUE(read_file(dir + "/sine64k.wma") == read_file(test_data("sine64k.wma")));
    }
    {
        gui_reset();
        reset_settings();
        gui_script().echo = false;
        gui_script().set_proxy = true;
        gui_script().proxy = "";
        Server s = start_server({"--asf", test_data("sine64k.wma")});
        ASSERT_NE(s.port, 0);
        std::string dir = make_temp_dir();
        // The -P proxy is the proxy server, which refuses a direct request.
        EXPECT_EQ(run_in(dir, {"-P", "127.0.0.1:" + std::to_string(proxy_server.port),
                               base_url(s) + "/sine64k.wma"}),
                  0)
            << transcript();
        EXPECT_EQ(proxy, nullptr);
        EXPECT_EQ(server_requests(s).size(), 2u);
        EXPECT_EQ(server_requests(proxy_server).size(), 2u);   // only the first part's
        EXPECT_TRUE(read_file(dir + "/sine64k.wma") == read_file(test_data("sine64k.wma")));
    }
}

TEST_F(FrontEnd, UsageOfAProgramStartedFromTheDesktop)
{
    gui_script().started_from_desktop = 1;
    // Without a reference nothing is shown: there is no console to read it.
    EXPECT_EQ(run_in(make_temp_dir(), {}), EXIT_USAGE);
    EXPECT_EQ(gui_record().count("gui_showtext"), 0);
    // -? shows the arguments, without the console's Ctrl-C line.
    EXPECT_EQ(run_in(make_temp_dir(), {"-?"}), EXIT_STORED);
    ASSERT_EQ(gui_record().messages.size(), 1u);
    const Message &m = gui_record().messages[0];
    EXPECT_EQ(m.kind, Kind::showtext);
    EXPECT_EQ(m.text.rfind("\nPROGRAM ARGUMENTS INFORMATION:\n\nmarrowquill [-a ", 0), 0u)
        << m.text;
    EXPECT_EQ(m.text.find("Ctrl-C"), std::string::npos) << m.text;
}
