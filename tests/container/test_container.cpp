// The container image (packaging/container/Containerfile, built by
// tools/image.sh as make image does) and the Kubernetes recipes of
// contrib/kubernetes, run against the loopback test server:
// - the image records a live stream into a directory mounted at /rec, as
//   its unprivileged user, and a stop by SIGTERM (podman stop) completes
//   the file, status 1, while the program runs as the container's PID 1;
// - the pod of the CronJob recipe, run with podman kube play, records into
//   the volume of its claim;
// - the recipes, and what stations.sh makes of a list, are Kubernetes
//   objects as kubectl reads them.
// The container tests need root and podman (tools/ensure-deps.sh test
// installs podman where it runs as root); elsewhere they are skipped. Each
// of them builds the image first: a build whose sources have not changed
// is taken from podman's cache within seconds, so only the first one of a
// run compiles (ctest runs them one at a time, RESOURCE_LOCK).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "asf_check.h"
#include "harness.h"

using namespace mqtest;

namespace {

const std::string SRC = MQ_SOURCE_DIR;
const std::string IMAGE_SH = SRC + "/tools/image.sh";
const unsigned IMAGE_UID = 10001;  // the image's user, USER of the Containerfile

bool on_path(const std::string &tool)
{
    return run_program({"sh", "-c", "command -v " + tool}, "/", 10).status == 0;
}

// Why containers cannot be run here, "" when they can.
std::string why_no_containers()
{
    if (geteuid() != 0)
        return "not root: these tests run podman as root (where tools/ensure-deps.sh test "
               "installs it)";
    if (!on_path("podman"))
        return "podman is not installed (tools/ensure-deps.sh test installs it as root)";
    return "";
}

#define SKIP_WITHOUT_CONTAINERS()                                      \
    do {                                                               \
        std::string why_ = why_no_containers();                        \
        if (!why_.empty())                                             \
            GTEST_SKIP() << why_ << "; the container image is not tested"; \
    } while (0)

// make image's build; from the cache when nothing changed.
bool build_image()
{
    mqtest::Run r = run_program({IMAGE_SH, "build"}, SRC, 1800);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.status == 0;
}

Run image_sh(const std::vector<std::string> &args, int timeout_s = 120)
{
    std::vector<std::string> argv{IMAGE_SH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, SRC, timeout_s);
}

// The engine with its global settings (podman --runtime runc), for the
// commands that need none of this run's containers.conf.
std::vector<std::string> engine()
{
    mqtest::Run r = image_sh({"engine"});
    std::vector<std::string> words;
    std::string w;
    for (char c : r.out + " ") {
        if (c == ' ' || c == '\n') {
            if (!w.empty())
                words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    return words;
}

mqtest::Run eng(const std::vector<std::string> &args, int timeout_s = 60)
{
    std::vector<std::string> argv = engine();
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, "/", timeout_s);
}

// A directory that the image's user may write, as a volume is.
void give_to_image_user(const std::string &dir)
{
    ASSERT_EQ(chown(dir.c_str(), IMAGE_UID, IMAGE_UID), 0) << dir;
}

// What a sound live recording of the sine sample is: the project's own
// check of the file and its completed header, and ffprobe's reading.
void expect_sound_live_file(const std::string &path, double min_seconds)
{
    SCOPED_TRACE(path);
    std::string f = read_file(path);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(mqwire::check_recording(f), "");
    EXPECT_EQ(mqwire::live_time_problem(f), "");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, IMAGE_UID) << "written by the image's user";
    std::string probe = ffprobe(path);
    EXPECT_EQ(ffprobe_value(probe, "codec_type"), "audio") << probe;
    EXPECT_GE(std::atof(ffprobe_value(probe, "duration").c_str()), min_seconds) << probe;
}

// The lines of text from the one that equals start (exclusive) while they
// are indented deeper than it, with that line's indentation plus two
// removed: a block of YAML. Empty when start is not a line of text.
std::string yaml_block(const std::string &text, const std::string &start)
{
    size_t at = text.find("\n" + start + "\n");
    if (at == std::string::npos)
        return "";
    size_t indent = start.find_first_not_of(' ') + 2;
    std::string out;
    size_t pos = at + start.size() + 2;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.find_first_not_of(' ') < indent)
            break;
        out += (line.size() > indent ? line.substr(indent) : "") + "\n";
        pos = end + 1;
    }
    return out;
}

// s with what replaced, failing the test when what is not in s: a recipe
// that no longer holds the text the test adapts.
std::string replaced(std::string s, const std::string &what, const std::string &with)
{
    size_t at = s.find(what);
    EXPECT_NE(at, std::string::npos) << "not found: " << what;
    if (at != std::string::npos)
        s.replace(at, what.size(), with);
    return s;
}

} // namespace

TEST(Container, TheImageRecordsALiveStreamIntoTheMountedDirectory)
{
    SKIP_WITHOUT_CONTAINERS();
    if (!have_ffprobe())
        GTEST_SKIP() << "ffprobe is not installed (apt-get install ffmpeg)";
    ASSERT_TRUE(build_image());
    Server s = start_server({"--asf", test_data("sine64k.wma"), "--live-loop"});
    TempDir dir;
    give_to_image_user(dir.path);

    // The arguments after the image's name are the program's.
    mqtest::Run r = image_sh({"run", "-v", dir.path + ":/rec", "--", "-b", "-q", "-m", "1",
                      url(s, "/live/feed.asf")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Quiet: one line for the recording, and how it ended.
    EXPECT_NE(r.out.find("Stored 'feed.asf' (the time limit was reached).\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"feed.asf"});
    expect_sound_live_file(dir.path + "/feed.asf", 60);
}

// A scheduler stops a container with SIGTERM (podman stop, a Job's
// deadline, a deleted pod). As the container's PID 1 the program gets no
// signal it has no handler for; it has one, so the stop ends the recording
// as SIGTERM does outside a container: the file completed, status 1.
TEST(Container, AStopBySigtermCompletesTheFileWithStatusOne)
{
    SKIP_WITHOUT_CONTAINERS();
    ASSERT_TRUE(build_image());
    Server s = start_server({"--asf", test_data("sine64k.wma"), "--live-loop", "--speed", "1"});
    TempDir dir;
    give_to_image_user(dir.path);
    const std::string name = "mqtest-stop-" + std::to_string(getpid());
    mqtest::Run started = image_sh({"run", "-d", "--name", name, "-v", dir.path + ":/rec", "--", "-b",
                            "-q", "-m", "60", url(s, "/live/feed.asf")});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    // Two seconds of the stream stored: the header and its packets.
    const std::string file = dir.path + "/feed.asf";
    for (int i = 0; i < 300 && file_size(file) < 16000; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(file_size(file), 16000) << eng({"logs", name}).out;

    // podman stop waits 10 s for the exit before SIGKILL; the exit status
    // 137 would say that the signal went unheard.
    mqtest::Run stop = eng({"stop", "--time", "30", name}, 60);
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    mqtest::Run code = eng({"inspect", "--format", "{{.State.ExitCode}}", name});
    EXPECT_EQ(code.out, "1\n") << code.err;
    mqtest::Run logs = eng({"logs", name});
    // The notice is a warning: on standard error.
    EXPECT_NE((logs.out + logs.err).find("***SIGTERM"), std::string::npos) << logs.out << logs.err;
    eng({"rm", "-f", name});
    expect_sound_live_file(file, 1);
}

// The pod of the CronJob recipe, its job template's, as podman kube play
// runs it: the recipe's own image, arguments, security settings (user,
// read-only root) and volume, with the URL and the minutes for the test
// server and the claim's name of this run. kube play gives the claim a
// named volume, which gets the image's /rec (owned by its user) as a new
// volume does; Kubernetes makes a claim's volume the pod's through
// fsGroup.
TEST(Container, TheCronJobsPodRecordsIntoItsVolume)
{
    SKIP_WITHOUT_CONTAINERS();
    if (!have_ffprobe())
        GTEST_SKIP() << "ffprobe is not installed (apt-get install ffmpeg)";
    ASSERT_TRUE(build_image());
    Server s = start_server({"--asf", test_data("sine64k.wma"), "--live-loop"});
    const std::string tag = std::to_string(getpid());
    const std::string pod = "mqtest-cron-" + tag, volume = "mqtest-rec-" + tag;

    std::string cronjob = read_file(SRC + "/contrib/kubernetes/cronjob.yaml");
    std::string pod_of = yaml_block(cronjob, "      template:");
    ASSERT_NE(pod_of, "") << "no pod template in the job template of cronjob.yaml";
    pod_of = replaced(pod_of, "metadata:\n", "metadata:\n  name: " + pod + "\n");
    pod_of = replaced(pod_of, "\"mms://radio.example/live/news.asf\"",
                    "\"" + url(s, "/live/news.asf") + "\"");
    pod_of = replaced(pod_of, "\"-m\", \"60\"", "\"-m\", \"1\"");
    pod_of = replaced(pod_of, "claimName: marrowquill-recordings", "claimName: " + volume);
    EXPECT_NE(pod_of.find("readOnlyRootFilesystem: true"), std::string::npos);
    EXPECT_NE(pod_of.find("runAsNonRoot: true"), std::string::npos);
    TempDir work;
    const std::string yaml = work.path + "/pod.yaml";
    write_file(yaml, "apiVersion: v1\nkind: Pod\n" + pod_of);

    mqtest::Run play = image_sh({"play", yaml});
    ASSERT_EQ(play.status, 0) << play.out << play.err << pod_of;
    const std::string container = pod + "-marrowquill";
    std::string state;
    for (int i = 0; i < 600; i++) {
        state = eng({"inspect", "--format", "{{.State.Status}} {{.State.ExitCode}}", container}).out;
        // "stopped" where podman keeps a restart policy for the container
        if (state.rfind("exited", 0) == 0 || state.rfind("stopped", 0) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(state.substr(state.find(' ') + 1), "0\n") << state << eng({"logs", container}).out;
    mqtest::Run inspect = eng({"inspect", "--format", "{{.Config.User}} {{.HostConfig.ReadonlyRootfs}}",
                       container});
    EXPECT_EQ(inspect.out, "10001:10001 true\n");
    mqtest::Run logs = eng({"logs", container});
    EXPECT_NE(logs.out.find("(the time limit was reached).\n"), std::string::npos)
        << logs.out << logs.err;

    std::string mount = eng({"volume", "inspect", "--format", "{{.Mountpoint}}", volume}).out;
    if (!mount.empty() && mount.back() == '\n')
        mount.pop_back();
    std::vector<std::string> files = files_in(mount);
    ASSERT_EQ(files.size(), 1u) << mount;
    // news-YYYY-mm-dd-HHMM.asf, the recipe's -o
    EXPECT_EQ(files[0].rfind("news-", 0), 0u) << files[0];
    EXPECT_EQ(files[0].size(), std::string("news-2026-12-22-0700.asf").size()) << files[0];
    expect_sound_live_file(mount + "/" + files[0], 60);

    image_sh({"down", yaml});
    eng({"volume", "rm", "-f", volume});
}

namespace {

// A stand-in for the API server's discovery, which kubectl reads to map a
// kind to its resource even for a client-side dry run: the groups and
// resources of the recipes, nothing else (404). One thread, one
// connection at a time, closed after each reply.
struct DiscoveryServer {
    int fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    DiscoveryServer()
    {
        fd = bind_loopback(&port);
        if (fd < 0 || listen(fd, 16) != 0)
            return;
        thread = std::thread([this] { serve(); });
    }
    ~DiscoveryServer()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
    }
    static std::string body_for(const std::string &path)
    {
        static const std::map<std::string, std::string> bodies = {
            {"/api", R"({"kind":"APIVersions","versions":["v1"],)"
                     R"("serverAddressByClientCIDRs":[{"clientCIDR":"0.0.0.0/0","serverAddress":"127.0.0.1"}]})"},
            {"/apis", R"({"kind":"APIGroupList","apiVersion":"v1","groups":[{"name":"batch",)"
                      R"("versions":[{"groupVersion":"batch/v1","version":"v1"}],)"
                      R"("preferredVersion":{"groupVersion":"batch/v1","version":"v1"}}]})"},
            {"/api/v1", R"({"kind":"APIResourceList","groupVersion":"v1","resources":[)"
                        R"({"name":"persistentvolumeclaims","singularName":"","namespaced":true,)"
                        R"("kind":"PersistentVolumeClaim","verbs":["create","get","list"]},)"
                        R"({"name":"pods","singularName":"","namespaced":true,"kind":"Pod",)"
                        R"("verbs":["create","get","list"]}]})"},
            {"/apis/batch/v1", R"({"kind":"APIResourceList","apiVersion":"v1","groupVersion":"batch/v1",)"
                               R"("resources":[{"name":"cronjobs","singularName":"","namespaced":true,)"
                               R"("kind":"CronJob","verbs":["create","get","list"]},)"
                               R"({"name":"jobs","singularName":"","namespaced":true,"kind":"Job",)"
                               R"("verbs":["create","get","list"]}]})"},
        };
        auto it = bodies.find(path);
        return it == bodies.end() ? "" : it->second;
    }
    void serve()
    {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                continue;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 5000) <= 0)
                    break;
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                req.append(buf, (size_t)n);
            }
            size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
            std::string path = sp2 == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
            path = path.substr(0, path.find('?'));
            std::string body = body_for(path);
            std::string reply = (body.empty() ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 200 OK\r\n") +
                                std::string("Content-Type: application/json\r\nConnection: close\r\n") +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            for (size_t off = 0; off < reply.size();) {
                ssize_t n = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += (size_t)n;
            }
            close(c);
        }
    }
};

} // namespace

TEST(Kubernetes, TheRecipesAreObjectsAsKubectlReadsThem)
{
    if (!on_path("kubectl"))
        GTEST_SKIP() << "kubectl is not installed (apt-get install kubernetes-client; "
                        "tools/ensure-deps.sh test installs it as root)";
    DiscoveryServer api;
    ASSERT_GT(api.port, 0);
    TempDir work;
    write_file(work.path + "/kubeconfig", "apiVersion: v1\nkind: Config\n");
    const std::string dir = SRC + "/contrib/kubernetes";
    auto kubectl = [&](const std::string &file) {
        return run_program({"kubectl", "--kubeconfig", work.path + "/kubeconfig",
                            "--cache-dir", work.path + "/cache",
                            "--server", "http://127.0.0.1:" + std::to_string(api.port),
                            "create", "--dry-run=client", "--validate=false", "-o", "yaml",
                            "-f", file},
                           work.path, 60);
    };
    struct Case {
        const char *file;
        std::vector<std::string> holds;
    } cases[] = {
        {"pvc.yaml", {"kind: PersistentVolumeClaim\n", "name: marrowquill-recordings\n"}},
        {"cronjob.yaml",
         {"kind: CronJob\n", "concurrencyPolicy: Forbid\n", "startingDeadlineSeconds: 300\n",
          "activeDeadlineSeconds: 4500\n", "backoffLimit: 3\n", "restartPolicy: OnFailure\n",
          "runAsNonRoot: true\n", "readOnlyRootFilesystem: true\n",
          "terminationGracePeriodSeconds: 30\n", "claimName: marrowquill-recordings\n",
          "mountPath: /rec\n", "- -m\n", "- \"60\"\n"}},
        {"job.yaml",
         {"kind: Job\n", "restartPolicy: Never\n", "backoffLimit: 3\n", "action: FailJob\n",
          "operator: In\n", "- 2\n", "runAsNonRoot: true\n", "readOnlyRootFilesystem: true\n",
          "claimName: marrowquill-recordings\n"}},
    };
    std::map<std::string, std::string> parsed;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        mqtest::Run r = kubectl(dir + "/" + c.file);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string &h : c.holds)
            EXPECT_NE(r.out.find(h), std::string::npos) << h << " in\n" << r.out;
        parsed[c.file] = r.out;
    }

    // stations.sh makes one CronJob a line of the list; the line of the
    // recipe's own station gives the recipe's object, field for field.
    write_file(work.path + "/stations.txt",
               "# name minutes url schedule\n\n"
               "news 60 mms://radio.example/live/news.asf 0 7 * * *\n"
               "jazz 120 http://jazz.example/live/a\"b.asf 30 20 * * 5\n");
    mqtest::Run made = run_program({dir + "/stations.sh", work.path + "/stations.txt"}, work.path, 30);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string news_end = made.out.find("\n---\n") == std::string::npos
                                     ? made.out
                                     : made.out.substr(0, made.out.find("\n---\n") + 1);
    write_file(work.path + "/news.yaml", news_end);
    mqtest::Run news = kubectl(work.path + "/news.yaml");
    ASSERT_EQ(news.status, 0) << news.err << news_end;
    EXPECT_EQ(news.out, parsed["cronjob.yaml"]);
    write_file(work.path + "/all.yaml", made.out);
    mqtest::Run all = kubectl(work.path + "/all.yaml");
    ASSERT_EQ(all.status, 0) << all.err << made.out;
    for (const char *h : {"name: marrowquill-news\n", "name: marrowquill-jazz\n",
                          "schedule: 30 20 * * 5\n", "activeDeadlineSeconds: 8100\n",
                          "- \"120\"\n", "- jazz-%Y-%m-%d-%H%M.asf\n",
                          "- http://jazz.example/live/a\"b.asf\n", "marrowquill/station: jazz\n"})
        EXPECT_NE(all.out.find(h), std::string::npos) << h << " in\n" << all.out;

    // A line that does not read as a station prints nothing, status 1.
    for (const char *bad : {"News 60 mms://a.example/x 0 7 * * *\n",
                            "news 0 mms://a.example/x 0 7 * * *\n",
                            "news 60 mms://a.example/x 0 7 * *\n",
                            "news 1.5 mms://a.example/x 0 7 * * *\n"}) {
        SCOPED_TRACE(bad);
        write_file(work.path + "/bad.txt", std::string("ok 5 mms://a.example/y 0 7 * * *\n") + bad);
        mqtest::Run r = run_program({dir + "/stations.sh", work.path + "/bad.txt"}, work.path, 30);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("bad.txt:2:"), std::string::npos) << r.err;
    }
}
