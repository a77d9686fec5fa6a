// harness.cpp: processes, files and wire bytes for the end-to-end tests.

#include "harness.h"

#include "asf_check.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef MQ_TEST_DATA
#error "MQ_TEST_DATA must name tests/data"
#endif
#ifndef MQ_BINARY
#error "MQ_BINARY must name the marrowquill program"
#endif
#ifndef MQ_SERVER
#error "MQ_SERVER must name the mmsh_server program"
#endif

namespace mqtest {

namespace {

using clock_type = std::chrono::steady_clock;

// True only when MQ_KEEP_TMP is set to something other than the empty string or exactly "0"; "00"
// or "no" also keep the directories.
bool keep_tmp()
{
    const char *k = std::getenv("MQ_KEEP_TMP");
    return k && *k && std::strcmp(k, "0") != 0;
}

// Returns the empty string after reporting a failure, and remove_dir and make_temp_dir take an
// empty path to mean that there is no directory. An empty TMPDIR counts as unset.
std::string new_dir()
{
    const char *t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/mqtest-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
    // terminating NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
        return std::string();
    }
    return std::string(buf.data());
}

void remove_dir(const std::string &path)
{
    // An empty path comes from a failed new_dir or from a TempDir that has been moved from.
    if (path.empty())
        return;
    if (keep_tmp()) {
        std::fprintf(stderr, "[harness] kept %s\n", path.c_str());
        return;
    }
    // The error_code overload keeps a failed removal from throwing; this function runs inside
    // destructors, where an exception would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Directories of make_temp_dir, removed at exit.
struct dir_registry {
    std::vector<std::string> dirs;
    ~dir_registry()
    {
        for (const std::string &d : dirs)
            remove_dir(d);
    }
};
// Its destructor runs at a normal exit of the test program. The forked children leave through
// _exit or exec, neither of which runs it, so a child cannot delete directories the parent still
// uses.
dir_registry registry;

std::string exit_text(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Maps a wait status to one number the way a shell does: exit 3 gives 3, and death by SIGKILL
// (signal 9) gives 128 + 9 = 137. A status that is neither an exit nor a signal gives -1.
int status_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// The result points into the strings of args and owns nothing, so args must outlive it and must
// not be changed until the exec. The closing null pointer is the end mark that execv and execvp
// need.
std::vector<char *> c_argv(std::vector<std::string> &args)
{
    std::vector<char *> v;
    for (std::string &a : args)
        v.push_back(&a[0]);
    v.push_back(nullptr);
    return v;
}

// The environment of a program the tests start: the test process's, but
// for the proxy variables (http_proxy, HTTP_PROXY, no_proxy, NO_PROXY),
// which the program reads: the loopback servers are reached straight,
// whatever proxy the machine that runs the tests sets. A test that wants
// one starts the program through env(1). Built before the fork, and put in
// place in the child by a store alone.
std::vector<char *> child_environment()
{
    // The entries point at the test process's own strings; only the array of pointers is new.
    std::vector<char *> v;
    for (char **e = environ; e && *e; e++) {
        // The name is cut at "=" and compared whole, so a variable whose name merely starts with
        // "no_proxy" is kept.
        std::string name(*e, strcspn(*e, "="));
        if (name != "http_proxy" && name != "HTTP_PROXY" && name != "no_proxy" &&
            name != "NO_PROXY")
            v.push_back(*e);
    }
    v.push_back(nullptr);
    return v;
}

// Waits for pid up to timeout_ms; true and *status (and what it used, in
// *usage when given) when it has exited.
bool wait_pid(pid_t pid, int timeout_ms, int *status, struct rusage *usage = nullptr)
{
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        struct rusage ru;
        // With WNOHANG the call returns 0 while the child runs. Once it returns pid the child has
        // been collected, and its number may be given to another process, so callers must not
        // signal or wait for it again.
        pid_t r = wait4(pid, status, WNOHANG, &ru);
        if (r == pid && usage)
            *usage = ru;
        if (r == pid)
            return true;
        // An error such as ECHILD gives the same false as a timeout.
        if (r < 0 && errno != EINTR)
            return false;
        // The deadline is tested after the wait, so a timeout of 0 still makes one attempt.
        if (clock_type::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Waits for the end of pid (killing it after wait_ms, which makes the run
// one that timed out), and puts its status and CPU time into *r; a run
// that timed out is a test failure.
void reap(pid_t pid, int wait_ms, const std::string &name, int timeout_s, Run *r)
{
    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    if (!wait_pid(pid, wait_ms, &status, &ru)) {
        // SIGKILL cannot be caught or ignored, so the wait that follows can block without a limit
        // of its own. It also fills in the status and usage that the report below needs.
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &ru);
        r->timed_out = true;
    }
    // User plus system time, each as seconds and microseconds: 1 s 250000 us of user time and 0 s
    // 500000 us of system time give 1.75.
    r->cpu_seconds = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 +
                     (double)ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    if (WIFEXITED(status)) {
        r->status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r->signaled = true;
        r->signal = WTERMSIG(status);
    }
    // The report comes last, when r->out holds what the caller has gathered and status describes
    // the actual end. ADD_FAILURE does not throw or return, so the caller still gets its Run.
    if (r->timed_out)
        ADD_FAILURE() << name << " did not finish within " << timeout_s << " s ("
                      << exit_text(status) << "); stdout so far:\n"
                      << r->out;
}

} // namespace

// ---------------------------------------------------------------- files

std::string test_data(const std::string &name) { return std::string(MQ_TEST_DATA) + "/" + name; }

TempDir::TempDir() : path(new_dir()) {}
TempDir::~TempDir() { remove_dir(path); }
// The source is cleared explicitly because a moved-from string may hold anything; if it kept the
// path, its destructor would delete the directory that now belongs to this object.
TempDir::TempDir(TempDir &&other) noexcept : path(std::move(other.path)) { other.path.clear(); }
TempDir &TempDir::operator=(TempDir &&other) noexcept
{
    // Without this test a self-assignment would delete the object's own directory and then lose
    // its path.
    if (this != &other) {
        remove_dir(path);
        path = std::move(other.path);
        other.path.clear();
    }
    return *this;
}

// For directories that must outlive the function that makes them. The caller owns nothing: the
// path goes into registry and stays valid until the test program exits.
std::string make_temp_dir()
{
    std::string d = new_dir();
    if (!d.empty())
        registry.dirs.push_back(d);
    return d;
}

// A file that is missing or cannot be opened reads as the empty string, with no test failure. The
// polling functions and finish() depend on this, since a program's output file may not exist yet,
// or at all.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
    if (!f)
        ADD_FAILURE() << "cannot write " << path;
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Gives -1 when the size cannot be read, which keeps a missing file apart from an empty one.
long long file_size(const std::string &path)
{
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : (long long)n;
}

// Matches may overlap because the search resumes one byte after the start of the last one: "aa"
// occurs twice in "aaa".
size_t occurrences(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

// -------------------------------------------------------------- server

Server::Server(Server &&other) noexcept
    : port(other.port), log(std::move(other.log)), pid(other.pid), dir(std::move(other.dir))
{
    // With pid at -1 the destructor of the moved-from object finds nothing to stop, so the process
    // has one owner.
    other.pid = -1;
    other.port = 0;
}

Server &Server::operator=(Server &&other) noexcept
{
    if (this != &other) {
        // The server this object already runs is stopped before its pid and directory are
        // overwritten; afterwards nothing would know which process to end.
        stop_server(*this);
        port = other.port;
        log = std::move(other.log);
        pid = other.pid;
        dir = std::move(other.dir);
        other.pid = -1;
        other.port = 0;
    }
    return *this;
}

// Members are destroyed after this body, so the process has ended before dir, which its log lies
// under, is destroyed.
Server::~Server() { stop_server(*this); }

// Writes each reply to a file of its own and passes them as --reply options in the order given,
// ahead of args. The files are in a make_temp_dir directory because the server may read them long
// after this function has returned.
Server start_scripted(const std::vector<std::string> &replies,
                      const std::vector<std::string> &args)
{
    std::string dir = make_temp_dir();
    std::vector<std::string> argv;
    for (size_t i = 0; i < replies.size(); i++) {
        std::string path = dir + "/reply" + std::to_string(i);
        write_file(path, replies[i]);
        argv.push_back("--reply");
        argv.push_back(path);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return start_server(argv);
}

// Called in a child after the dup2 calls, so it keeps 0, 1 and 2 and closes everything above. A
// program that inherited the write end of another run's pipe would hold that pipe open, and its
// reader would not see the end of the output.
void close_inherited_descriptors()
{
    if (close_range(3, ~0U, 0) == 0)
        return;
    // Fallback for a kernel without close_range. The loop goes up to the descriptor limit, or to
    // 65536 when the limit is unknown or larger; closing a number that is not open merely fails.
    long most = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (most > 0 && most < 65536 ? most : 65536); fd++)
        close(fd);
}

namespace {

// Starts program with "--port 0 --log <tmp>" and args, and waits (10 s at
// most) for its "PORT n" line: either test server.
Server start_server_program(const std::string &program, const std::vector<std::string> &args)
{
    Server s;
    if (s.dir.path.empty())
        return s;
    s.log = s.dir.path + "/requests.log";
    std::vector<std::string> argv = {program, "--port", "0", "--log", s.log};
    argv.insert(argv.end(), args.begin(), args.end());
    // cargv points into argv, so argv must not grow or change from here on.
    std::vector<char *> cargv = c_argv(argv);

    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return s;
    }
    std::vector<char *> env = child_environment();
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(out[0]);
        close(out[1]);
        return s;
    }
    if (pid == 0) {
        environ = env.data();
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        // Standard error is left as inherited, so a server's messages and sanitizer reports appear
        // with those of the test program.
        dup2(out[1], 1);
        close_inherited_descriptors();
        execv(cargv[0], cargv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream flushes copied
        // from the parent, and the closing pipe tells the parent that no PORT line will come.
        _exit(127);
    }
    // The parent's copy of the write end has to go, or read() below would never report the end
    // when the server dies early.
    close(out[1]);
    // Recorded before the wait for the port, so that from here on the Server owns the process and
    // whatever destroys it also stops it.
    s.pid = pid;

    // "PORT n\n" comes at once; 10 s covers a slow sanitizer start.
    std::string line;
    auto end = clock_type::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && clock_type::now() < end) {
        struct pollfd p = {out[0], POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop test its deadline; an interrupted poll goes
        // round again like an empty one.
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        // The line can arrive in pieces, so bytes are gathered until a newline is among them.
        line.append(buf, (size_t)n);
    }
    close(out[0]);
    int port = 0;
    // "PORT 41234" yields 41234. A line cut short by the deadline or by the server's death fails
    // here, and the report quotes the text that did arrive.
    if (std::sscanf(line.c_str(), "PORT %d", &port) != 1 || port <= 0) {
        std::string cmd;
        for (const std::string &a : argv)
            cmd += a + " ";
        ADD_FAILURE() << program << " did not start: " << cmd << "printed \"" << line << "\"";
        stop_server(s);
        return s;
    }
    s.port = port;
    return s;
}

} // namespace

Server start_server(const std::vector<std::string> &args)
{
    return start_server_program(MQ_SERVER, args);
}

// Moves the calling thread into a network namespace of its own. Failures go into error and are not
// reported as test failures, so the test decides what to do where namespaces are not permitted.
// Programs started from this thread afterwards inherit the new namespace.
OwnNetwork::OwnNetwork()
{
    // Opened before unshare, because afterwards the same path names the new namespace and the way
    // back would be lost.
    home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) {
        error = std::string("/proc/self/ns/net: ") + std::strerror(errno);
        return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        // The thread never left its first namespace, so home is dropped and the destructor has
        // nothing to undo.
        close(home);
        home = -1;
        return;
    }
    // A new namespace's loopback is down; up, it has 127.0.0.1 and ::1.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // The structure was zeroed and one byte is held back, so the name stays NUL-terminated.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first and IFF_UP is added to them, so that the others keep their
    // values. The comma expression is evaluated only when the socket and the read have succeeded.
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 ||
        (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) != 0))
        error = std::string("bringing up lo: ") + std::strerror(errno);
    if (fd >= 0)
        close(fd);
}

// setns acts on the calling thread alone, so the object must be destroyed on the thread that made
// it. This also runs after a failure to bring up lo, since home is still open then.
OwnNetwork::~OwnNetwork()
{
    if (home >= 0 && setns(home, CLONE_NEWNET) != 0)
        ADD_FAILURE() << "cannot return to the first network namespace";
    if (home >= 0)
        close(home);
}

// Unlike MQ_SERVER, the macro for this server is optional: a test program built without it still
// compiles, and fails only in a test that calls this function.
Server start_mmst_server(const std::vector<std::string> &args)
{
#ifdef MQ_MMST_SERVER
    return start_server_program(MQ_MMST_SERVER, args);
#else
    (void)args;
    ADD_FAILURE() << "this test program was built without MQ_MMST_SERVER";
    return Server();
#endif
}

Server start_rtsp_server(const std::vector<std::string> &args)
{
#ifdef MQ_RTSP_SERVER
    return start_server_program(MQ_RTSP_SERVER, args);
#else
    (void)args;
    ADD_FAILURE() << "this test program was built without MQ_RTSP_SERVER";
    return Server();
#endif
}

// path is appended unchanged, so it has to begin with "/"; url() below works the same way.
std::string rtsp_url(const Server &s, const std::string &path)
{
    return "rtsp://127.0.0.1:" + std::to_string(s.port) + path;
}

// Asks with SIGTERM, allows 5 s, then kills. Returns the code from status_code, so a server that
// had to be killed gives 137, and -1 when there is no process.
int stop_server(Server &s)
{
    if (s.pid <= 0)
        return -1;
    int status = 0;
    kill(s.pid, SIGTERM);
    if (!wait_pid(s.pid, 5000, &status)) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, &status, 0);
    }
    // Clearing pid makes a second call, or the destructor after an explicit stop, do nothing
    // instead of signalling a number the system may have reused.
    s.pid = -1;
    return status_code(status);
}

// Waits for a server that is expected to end by itself and sends no signal. After a timeout pid is
// kept, so the object still owns the process and will stop it later.
int wait_server(Server &s, int timeout_ms)
{
    if (s.pid <= 0)
        return -1;
    int status = 0;
    if (!wait_pid(s.pid, timeout_ms, &status))
        return -1;
    s.pid = -1;
    return status_code(status);
}

// The log holds records "=== request <k> <length>\n" <bytes> "\n=== end\n".
std::vector<std::string> server_requests(const Server &s)
{
    std::vector<std::string> out;
    std::string log = read_file(s.log);
    size_t pos = 0;
    while (pos < log.size()) {
        size_t nl = log.find('\n', pos);
        // A last line without its newline ends the parse without a failure.
        if (nl == std::string::npos)
            break;
        unsigned k = 0;
        unsigned long long len = 0;
        std::string head = log.substr(pos, nl - pos);
        // nl lies inside the log, so the subtraction cannot go below zero. A length larger than
        // what follows is refused before it is used to cut the record.
        if (std::sscanf(head.c_str(), "=== request %u %llu", &k, &len) != 2 ||
            len > log.size() - nl - 1) {
            ADD_FAILURE() << "malformed request log " << s.log << " at byte " << pos;
            break;
        }
        // The body is taken by length, not by searching for the end mark, so a request may itself
        // contain newlines or the text "=== end".
        out.push_back(log.substr(nl + 1, (size_t)len));
        // With "=== request 0 5" the newline is at 15, the body takes bytes 16 to 20, and the 9
        // bytes of the end mark bring pos to 30, where the next record starts.
        pos = nl + 1 + (size_t)len + std::strlen("\n=== end\n");
    }
    return out;
}

// The log holds records "=== command <k> <MID> <length>\n" or
// "=== unframed <k> <length>\n", then the bytes and "\n=== end\n".
std::vector<MmstCommand> server_commands(const Server &s)
{
    std::vector<MmstCommand> out;
    std::string log = read_file(s.log);
    size_t pos = 0;
    while (pos < log.size()) {
        size_t nl = log.find('\n', pos);
        if (nl == std::string::npos)
            break;
        std::string head = log.substr(pos, nl - pos);
        MmstCommand c;
        unsigned long long len = 0;
        // The command form is tried first, with its MID read as hexadecimal. If that fails, the
        // record is marked unframed and its mid reset, since a partial match may already have
        // stored values.
        if (std::sscanf(head.c_str(), "=== command %d %x %llu", &c.conn, &c.mid, &len) != 3) {
            c.framed = false;
            c.mid = 0;
            // A head that fits neither form gets the largest possible length, so the size test
            // below rejects it and one report serves both kinds of damage.
            if (std::sscanf(head.c_str(), "=== unframed %d %llu", &c.conn, &len) != 2)
                len = ~0ull;
        }
        if (len > log.size() - nl - 1) {
            ADD_FAILURE() << "malformed command log " << s.log << " at byte " << pos;
            break;
        }
        c.raw = log.substr(nl + 1, (size_t)len);
        out.push_back(c);
        pos = nl + 1 + (size_t)len + std::strlen("\n=== end\n");
    }
    return out;
}

std::string url(const Server &s, const std::string &path)
{
    return "http://127.0.0.1:" + std::to_string(s.port) + path;
}

// ------------------------------------------------------------- programs

namespace {

// The pair of descriptors standard output goes through: a pipe, or the
// master (out[0]) and slave (out[1]) of a pseudo-terminal of cols columns
// that passes output on unchanged. -1 after reporting a failure.
int output_channel(int out[2], int cols)
{
    if (cols == 0) {
        if (pipe(out) == 0)
            return 0;
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return -1;
    }
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test program.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave can be opened only after grantpt and unlockpt have succeeded; a failure at any
    // step leaves name null and leads to the common report.
    const char *name = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0
                           ? ptsname(master)
                           : nullptr;
    int slave = name ? open(name, O_RDWR | O_NOCTTY) : -1;
    struct termios t;
    struct winsize ws = {50, (unsigned short)cols, 0, 0};
    if (slave < 0 || tcgetattr(slave, &t) != 0) {
        ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
        return -1;
    }
    // No "\n" to "\r\n": the bytes read are the bytes written.
    t.c_oflag &= ~(tcflag_t)OPOST;
    // Mode and size are set before the fork, so the program finds them in place from its first
    // look at the terminal.
    tcsetattr(slave, TCSANOW, &t);
    ioctl(slave, TIOCSWINSZ, &ws);
    out[0] = master;
    out[1] = slave;
    return 0;
}

// Whether the program's standard output takes the stream (-o -, or -o-
// before "--"): its messages are then apart, on standard error.
bool stream_on_stdout(const std::vector<std::string> &args)
{
    // Arguments after "--" are not options: {"-o", "-"} gives true, {"--", "-o-"} gives false. A
    // final "-o" without a value is not looked past.
    for (size_t i = 0; i < args.size() && args[i] != "--"; i++)
        if (args[i] == "-o-" || (args[i] == "-o" && i + 1 < args.size() && args[i + 1] == "-"))
            return true;
    return false;
}

Run run_with_output(const std::vector<std::string> &argv_in, const std::string &cwd,
                    int timeout_s, int cols, const Watch &watch, bool joined = false)
{
    Run r;
    std::vector<std::string> argv = argv_in;
    std::vector<char *> cargv = c_argv(argv);
    int out[2], err[2];
    if (output_channel(out, cols) != 0)
        return r;
    if (pipe(err) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    std::vector<char *> env = child_environment();
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return r;
    }
    if (pid == 0) {
        environ = env.data();
        // An empty cwd leaves the program in the test's own directory. Status 126 marks a
        // directory that could not be entered, 127 a program that could not be started.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        // A session of its own, as a program started in a terminal has.
        if (cols != 0)
            setsid();
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        dup2(out[1], 1);
        dup2(joined ? out[1] : err[1], 2);
        close_inherited_descriptors();
        // A name with a slash is run exactly as given; a bare one such as "ffprobe" or "runuser"
        // is looked up in PATH.
        if (std::strchr(cargv[0], '/'))
            execv(cargv[0], cargv.data());
        else
            execvp(cargv[0], cargv.data());
        _exit(127);
    }
    // Joined, standard error is the same pipe or terminal as standard
    // output: err reads nothing but its end.
    close(out[1]);
    close(err[1]);

    auto end = clock_type::now() + std::chrono::seconds(timeout_s);
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *dst[2] = {&r.out, &r.err};
    int open_fds = 2;
    // Both outputs are drained together. Reading one to its end first could deadlock, with the
    // program blocked on the other pipe once that is full.
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            // Leaving the loop here skips the wait for end of file, which a surviving grandchild
            // holding the pipe could put off.
            kill(pid, SIGKILL);
            break;
        }
        int n = poll(p, 2, (int)std::min<long long>(left.count(), 1000));
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            // poll ignores entries whose fd is -1. POLLHUP and POLLERR count as readable, because
            // the read that follows is what reports the end and closes the entry.
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t k = read(p[i].fd, buf, sizeof buf);
            if (k > 0) {
                dst[i]->append(buf, (size_t)k);
                // The watcher gets all standard output so far, not just the new piece, so it can
                // look for text split across reads. It runs within this loop: time it takes counts
                // against the timeout, and nothing is read meanwhile.
                if (i == 0 && watch)
                    watch(pid, r.out);
            } else if (k == 0 || errno != EINTR) {
                // A pipe ends with a read of 0, but on Linux a terminal's master fails with EIO
                // once the slave is closed, so an error other than EINTR counts as the end too.
                close(p[i].fd);
                p[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (int i = 0; i < 2; i++)
        if (p[i].fd >= 0)
            close(p[i].fd);
    // The pipes closed: the program is ending (or was killed above).
    reap(pid, r.timed_out ? 10000 : timeout_s * 1000, argv_in[0], timeout_s, &r);
    return r;
}

} // namespace

Background::Background(Background &&other) noexcept
    : pid(other.pid), outpath(std::move(other.outpath)), errpath(std::move(other.errpath))
{
    // The moved-from object must not kill the program or collect its status.
    other.pid = -1;
}

// A program that finish() has not collected is killed and waited for, so none outlives its test.
Background::~Background()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (!outpath.empty())
        unlink(outpath.c_str());
    // This file is created only when the stream goes to standard output; otherwise the unlink
    // simply fails.
    if (!errpath.empty())
        unlink(errpath.c_str());
}

Background start_background(const std::vector<std::string> &args, const std::string &cwd)
{
    Background b;
    // Beside cwd, not in it: cwd holds what the program stores.
    std::string stem = make_temp_dir() + "/background";
    b.outpath = stem + ".out";
    b.errpath = stem + ".err";
    std::vector<std::string> argv = {MQ_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv = c_argv(argv);
    std::vector<char *> env = child_environment();
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return b;
    }
    if (pid == 0) {
        environ = env.data();
        // One file for both, in order, unless standard output takes the
        // stream.
        int out = open(b.outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        int err = stream_on_stdout(args)
                      ? open(b.errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                      : dup(out);
        int null = open("/dev/null", O_RDONLY);
        // The parent is not told of a failed setup directly; it shows up as status 126 in
        // finish(). An empty cwd fails here, because chdir rejects an empty path.
        if (out < 0 || err < 0 || null < 0 || chdir(cwd.c_str()) != 0)
            _exit(126);
        dup2(null, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Also closes the originals of the three descriptors just duplicated.
        close_inherited_descriptors();
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    b.pid = pid;
    return b;
}

std::string output_so_far(const Background &b) { return read_file(b.outpath); }

// True also for a Background that never started or was already finished. With a timeout of 0 it is
// a single check without waiting.
bool ended_within(const Background &b, int timeout_ms)
{
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        siginfo_t info;
        // With WNOHANG, waitid succeeds even when the child is still running. A si_pid left at
        // zero is what tells that case from a real end, so the structure is cleared before each
        // call.
        memset(&info, 0, sizeof info);
        // WNOWAIT: it is left to finish() to collect.
        if (b.pid <= 0 ||
            (waitid(P_PID, (id_t)b.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == b.pid))
            return true;
        if (clock_type::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Searches the whole file on each pass, so text that arrives in several writes is still found.
// False means either that the time ran out or that the program ended without writing it.
bool wait_for_output(const Background &b, const std::string &text, int timeout_s)
{
    auto end = clock_type::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        if (output_so_far(b).find(text) != std::string::npos)
            return true;
        if (ended_within(b, 0)) // it may have written the text as it ended
            return output_so_far(b).find(text) != std::string::npos;
        if (clock_type::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits for the program and kills it at the timeout. Afterwards pid is -1, so a second call
// returns an empty Run and the destructor sends no signal.
Run finish(Background &b, int timeout_s)
{
    Run r;
    if (b.pid <= 0)
        return r;
    // Read now only so that reap can quote the output if the program times out; the read after
    // reap replaces it with the complete text.
    r.out = output_so_far(b);
    reap(b.pid, timeout_s * 1000, MQ_BINARY, timeout_s, &r);
    b.pid = -1;
    r.out = output_so_far(b);
    r.err = read_file(b.errpath);
    return r;
}

Run run_program(const std::vector<std::string> &argv, const std::string &cwd, int timeout_s)
{
    // The program run through another (env, setpriv, a shell) writes its
    // console text as it does when run straight.
    bool joined = std::find(argv.begin(), argv.end(), std::string(MQ_BINARY)) != argv.end() &&
                  !stream_on_stdout(argv);
    return run_with_output(argv, cwd, timeout_s, 0, Watch(), joined);
}

Run run_marrowquill_watched(const std::vector<std::string> &args, const std::string &cwd,
                            const Watch &watch, int timeout_s)
{
    std::vector<std::string> argv = {MQ_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_with_output(argv, cwd, timeout_s, 0, watch, !stream_on_stdout(args));
}

// Keeps standard error in r.err even when the stream does not go to standard output, for tests
// that check which of the two a message is written to.
Run run_apart(const std::vector<std::string> &args, const std::string &cwd, int timeout_s)
{
    std::vector<std::string> argv = {MQ_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_with_output(argv, cwd, timeout_s, 0, Watch(), false);
}

// Works only for children of the test process. A pid that is no child, or has been collected
// already, gives false.
bool still_running(pid_t pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // WNOWAIT: an ended program stays waitable for the harness.
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

// cols must not be 0, since run_with_output would then use a pipe instead of a terminal.
Run run_on_terminal(const std::vector<std::string> &args, const std::string &cwd, int cols,
                    int timeout_s)
{
    std::vector<std::string> argv = {MQ_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_with_output(argv, cwd, timeout_s, cols, Watch(), !stream_on_stdout(args));
}

Run run_marrowquill(const std::vector<std::string> &args, const std::string &cwd, int timeout_s)
{
    return run_marrowquill_watched(args, cwd, Watch(), timeout_s);
}

// Records size and modification time in nanoseconds (2 s and 5 ns become 2000000005) of the
// regular files directly in dir. lstat leaves symbolic links out, and a directory that cannot be
// read gives an empty state.
DirState dir_state(const std::string &dir)
{
    DirState d;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            d.files[e.path().filename().string()] = {
                (long long)st.st_size, (long long)st.st_mtim.tv_sec * 1000000000LL +
                                           st.st_mtim.tv_nsec};
    }
    return d;
}

// Checks only files that are new or whose size or time differs from before, so recordings placed
// there by the test itself are passed over. Names containing "_raw" are exempt from the check.
void expect_sound_recordings(const std::string &dir, const DirState &before)
{
    for (const auto &[name, state] : dir_state(dir).files) {
        auto old = before.files.find(name);
        if ((old != before.files.end() && old->second == state) ||
            name.find("_raw") != std::string::npos)
            continue;
        std::string problem = mqwire::check_recording(read_file(dir + "/" + name));
        EXPECT_EQ(problem, "") << "stored file '" << name << "' is not a sound recording";
    }
}

Run run_clean(const std::vector<std::string> &args, const std::string &cwd, int timeout_s)
{
    // Taken before the run, as it is the only way to tell files the program stored from those
    // already there.
    DirState before = dir_state(cwd);
    Run r = run_marrowquill(args, cwd, timeout_s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    // A sanitizer writes its report to standard error, which is joined to
    // standard output here.
    for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "runtime error:", "WARNING: ThreadSanitizer"})
        EXPECT_EQ(r.out.find(report), std::string::npos) << r.out;
    // A run that failed or was killed may leave an incomplete file, so only a successful one is
    // held to this check.
    if (r.status == 0 && !r.timed_out)
        expect_sound_recordings(cwd, before);
    return r;
}

// Each entry is searched for after the end of the one before, so {"a", "a"} needs two occurrences.
// A missing entry is reported and leaves the position alone, so the entries after it are still
// checked.
void expect_lines_in_order(const std::string &out, const std::vector<std::string> &lines)
{
    size_t at = 0;
    for (const std::string &l : lines) {
        size_t found = out.find(l, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << l;
        if (found != std::string::npos)
            at = found + l.size();
    }
}

// Overlapping matches count here too, as in occurrences().
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// Keys are applied in the map's sorted order. Text put in for one key is skipped for that key but
// seen by later ones: "A B" with A to B and B to C becomes "B B" and then "C C". A key must not be
// empty, since it would match at every position and the loop would not end.
std::string replace_all(std::string s, const std::map<std::string, std::string> &vars)
{
    for (const auto &v : vars)
        for (size_t at = s.find(v.first); at != std::string::npos;
             at = s.find(v.first, at + v.second.size()))
            s.replace(at, v.first.size(), v.second);
    return s;
}

// Includes hidden files and subdirectories. readdir promises no order, so the names are sorted to
// let tests compare whole lists; a directory that cannot be opened gives an empty list.
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool have_ffprobe()
{
    // -1 means not tried yet; the answer is kept, so the program is started once per test process.
    // A missing ffprobe ends with status 127 and counts as absent.
    static int known = -1;
    if (known < 0) {
        Run r = run_program({"ffprobe", "-version"}, "", 30);
        known = !r.timed_out && r.status == 0;
    }
    return known == 1;
}

std::vector<std::string> vlc_argv(const std::vector<std::string> &args, const std::string &home,
                                  int seconds)
{
    std::vector<std::string> argv;
    // VLC refuses to run as root, so a root test process starts it as the user nobody.
    if (geteuid() == 0)
        argv = {"runuser", "-u", "nobody", "--"};
    // timeout sends SIGTERM after the given seconds and SIGKILL 5 s later, so the limit given to
    // the run function should exceed seconds + 5 for this one to act first.
    argv.insert(argv.end(), {"timeout", "-k", "5", std::to_string(seconds), "env", "HOME=" + home,
                             "cvlc"});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool have_vlc()
{
    static int known = -1;
    if (known < 0) {
        Run r = run_program(vlc_argv({"--version"}, "/tmp"), "", 30);
        known = !r.timed_out && r.status == 0;
    }
    return known == 1;
}

// Errors are appended to the key=value lines, so a test that prints or compares the result also
// sees ffprobe's complaints.
std::string ffprobe(const std::string &path)
{
    Run r = run_program({"ffprobe", "-v", "error", "-show_entries",
                         "stream=codec_type:format=duration,nb_streams", "-of", "default=nw=1",
                         path},
                        "", 60);
    return r.out + r.err;
}

// The comparison includes the "=", so "duration=1.5" answers to "duration" but not to "dura". The
// first matching line wins, and an absent key gives the empty string.
std::string ffprobe_value(const std::string &output, const std::string &key)
{
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return std::string();
}

// ----------------------------------------------------------- wire bytes

namespace {

// Whether n bytes at off lie inside s; a test failure naming the helper
// when they do not.
bool inside(const char *what, const std::string &s, size_t off, size_t n)
{
    if (mqwire::fits(s, off, n))
        return true;
    ADD_FAILURE() << what << " at " << off << " past " << s.size() << " bytes";
    return false;
}

} // namespace

// An offset out of range is a test failure and reads as 0, so the test goes on without touching
// memory outside the string; le32 and le64 do the same.
uint16_t le16(const std::string &s, size_t off)
{
    return inside("le16", s, off, 2) ? mqwire::get_le16(s, off) : 0;
}

uint32_t le32(const std::string &s, size_t off)
{
    return inside("le32", s, off, 4) ? mqwire::get_le32(s, off) : 0;
}

uint64_t le64(const std::string &s, size_t off)
{
    return inside("le64", s, off, 8) ? mqwire::get_le64(s, off) : 0;
}

// Overwrites bytes in place and never lengthens s; when the four bytes do not fit, s stays as it
// was.
void set_le32(std::string &s, size_t off, uint32_t v)
{
    if (inside("set_le32", s, off, 4))
        mqwire::put_le32(s, off, v);
}

void set_le64(std::string &s, size_t off, uint64_t v)
{
    if (inside("set_le64", s, off, 8))
        mqwire::put_le64(s, off, v);
}

std::string http_reply(const std::string &status, const std::vector<std::string> &headers,
                       const std::string &body)
{
    // "A: b" gets "\r\n" added, while "A: b\n" is taken as already ended, which lets a test send
    // bare newlines or other odd endings.
    auto line = [](const std::string &l) {
        return !l.empty() && l.back() == '\n' ? l : l + "\r\n";
    };
    std::string r = line(status);
    for (const std::string &h : headers)
        r += line(h);
    // No Content-Length is added; a test that wants one puts it among the headers.
    return r + "\r\n" + body;
}

// "HTTP/1.1 200 OK" gives 200: the digit after "1." is read and dropped. A head of any other form
// gives 0.
int Reply::code() const
{
    int c = 0;
    if (std::sscanf(head.c_str(), "HTTP/1.%*d %d", &c) != 1)
        return 0;
    return c;
}

Reply split_reply(const std::string &raw)
{
    Reply r;
    size_t crlf = raw.find("\r\n\r\n"), lf = raw.find("\n\n");
    size_t end = std::string::npos;
    if (crlf != std::string::npos)
        end = crlf + 4;
    // The blank line that ends first wins. In "H\r\n\r\nab\n\n" the first form ends at 5 and the
    // second at 9, so the body is "ab\n\n". When only the bare form is present, end is still npos
    // and the comparison holds.
    if (lf != std::string::npos && lf + 2 < end)
        end = lf + 2;
    // Without a blank line everything counts as head and the body is empty.
    if (end == std::string::npos) {
        r.head = raw;
        return r;
    }
    r.head = raw.substr(0, end);
    r.body = raw.substr(end);
    return r;
}

// Splits a body into chunks with 12-byte headers. *complete becomes false when the bytes stop
// inside a header or a chunk's data; an empty body is complete and has no chunks.
std::vector<Chunk> parse_chunks(const std::string &body, bool *complete)
{
    std::vector<Chunk> out;
    size_t pos = 0;
    bool whole = true;
    while (pos < body.size()) {
        if (body.size() - pos < 12) {
            whole = false;
            break;
        }
        Chunk c;
        // type is the second byte alone, while type16 holds the first two together.
        c.type = body[pos + 1];
        c.type16 = le16(body, pos);
        c.length = le16(body, pos + 2);
        c.seq = le32(body, pos + 4);
        c.flags = le16(body, pos + 8);
        c.confirm = le16(body, pos + 10);
        // The length field also counts the 8 header bytes after it: a length of 108 means 100
        // bytes of data, and the next chunk starts 112 bytes after this one. A length below 8 is
        // taken as no data, which avoids wrapping below zero.
        size_t n = c.length >= 8 ? c.length - 8u : 0;
        pos += 12;
        // A chunk cut short is still returned with the bytes that are there; its length keeps the
        // declared value, so a test can see the difference.
        if (body.size() - pos < n) {
            n = body.size() - pos;
            whole = false;
        }
        c.body = body.substr(pos, n);
        pos += n;
        out.push_back(c);
    }
    if (complete)
        *complete = whole;
    return out;
}

std::string asf_header_of(const std::string &path)
{
    std::string f = read_file(path);
    // An ASF object starts with a 16-byte identifier and an 8-byte size, so fewer than 24 bytes
    // cannot hold even the start of the Header Object.
    if (f.size() < 24) {
        ADD_FAILURE() << path << " is no ASF file";
        return std::string();
    }
    uint64_t size = le64(f, mqwire::OBJECT_SIZE);
    if (size + mqwire::DATA_HEADER_SIZE > f.size()) {
        ADD_FAILURE() << path << ": header size " << size << " past the file";
        return std::string();
    }
    // The copy runs on through the fixed header of the Data Object, so the first packet begins
    // right after the returned bytes; asf_packets_of relies on that.
    return f.substr(0, (size_t)size + mqwire::DATA_HEADER_SIZE);
}

std::vector<std::string> asf_packets_of(const std::string &path)
{
    std::vector<std::string> out;
    std::string f = read_file(path);
    std::string h = asf_header_of(path);
    if (h.empty())
        return out;
    size_t fp = h.find(mqwire::FILE_PROPERTIES_ID);
    if (fp == std::string::npos || fp + mqwire::FP_SIZE > h.size()) {
        ADD_FAILURE() << path << ": no File Properties Object";
        return out;
    }
    // ASF gives a minimum and a maximum packet size, which are equal in a file with fixed-size
    // packets, so the minimum serves as the size of each one.
    uint32_t size = le32(h, fp + mqwire::FP_MIN_PACKET);
    // The Data Object's header is the last DATA_HEADER_SIZE bytes of h, so its fields are found by
    // counting back from the end.
    uint64_t count = le64(h, h.size() - mqwire::DATA_HEADER_SIZE + mqwire::DO_PACKETS);
    if (size == 0 || h.size() + count * size > f.size()) {
        ADD_FAILURE() << path << ": " << count << " packets of " << size << " bytes do not fit";
        return out;
    }
    for (uint64_t i = 0; i < count; i++)
        out.push_back(f.substr(h.size() + (size_t)(i * size), size));
    return out;
}

// The port is left at 0, so the system picks a free one and getsockname tells which. The socket is
// bound but not listening, so connections are refused until the caller listens. The caller closes
// it; after a failure the result is -1 and *port is unchanged.
int bind_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
        ADD_FAILURE() << "no socket on 127.0.0.1: " << std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Sends the request and reads until the server closes the connection, so the request must lead to
// a reply that ends that way. The timeout covers only the reading.
std::string fetch(int port, const std::string &request, int timeout_ms)
{
    std::string got;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return got;
    }
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
        close(fd);
        return got;
    }
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE
        // that would end the test program. send may take only part of the data, hence the loop.
        ssize_t k = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A failed send does not end the fetch: the server may have answered before reading the
        // whole request, and that reply is still read.
        if (k <= 0)
            break;
        sent += (size_t)k;
    }
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "fetch: no end of the reply within " << timeout_ms << " ms";
            break;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, (int)left.count());
        if (n < 0 && errno == EINTR)
            continue;
        // When poll runs out of time the next pass finds nothing left of the deadline and reports
        // it there.
        if (n <= 0)
            continue;
        char buf[65536];
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k < 0 && errno == EINTR)
            continue;
        // An orderly close and a reset both end the reply; what arrived before is returned.
        if (k <= 0)
            break;
        got.append(buf, (size_t)k);
    }
    close(fd);
    return got;
}

} // namespace mqtest
