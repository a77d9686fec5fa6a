// harness.h: what the end-to-end tests share. They run the real marrowquill
// (MQ_BINARY) against the loopback test server (MQ_SERVER), in temporary
// directories, and look at what it printed, stored and sent.
//
// - start_server() starts mmsh_server on a free port of 127.0.0.1 with its
//   own request log; a Server stops its process when it goes out of scope.
//   server_requests() gives every request the server received, byte for
//   byte, in the order of the connections. start_mmst_server() starts the
//   MMS-over-TCP test server (MQ_MMST_SERVER) the same way, and
//   server_commands() gives the commands its clients sent; and
//   start_rtsp_server() the RTSP test server (MQ_RTSP_SERVER), whose log
//   server_requests() reads.
// - run_marrowquill() runs the program in a directory with no stdin, its
//   stdout and stderr on one pipe, in the order written, as a terminal or
//   a log of both (2>&1) shows them: out holds both, err nothing (but
//   where -o - gives standard output to the stream: then the two are
//   apart, as they are for run_program and run_apart); every program
//   started here gets the
//   test process's environment without the proxy variables (http_proxy,
//   HTTP_PROXY, no_proxy, NO_PROXY), so that the loopback servers are
//   reached straight whatever the machine sets (a test that wants one runs
//   the program through env(1)); a run that outlives its timeout is
//   killed and counts as a test failure. run_on_terminal() does the same
//   with stdout on a pseudo-terminal; run_marrowquill_watched() shows the
//   test the output as it comes. start_background() runs it while the
//   test acts on it (signals, the network), and finish() ends that the
//   same way.
// - Temporary directories are removed when their holder goes (TempDir) or
//   when the test process exits (make_temp_dir); set MQ_KEEP_TMP=1 to keep
//   them for a look.
// - bind_loopback() gives a socket on a free port of 127.0.0.1, for a
//   test's own fixture server or for a port on which nothing listens.
// - The wire helpers build chunk streams and HTTP replies for scripted
//   servers (--reply FILE) and split what a server sent; the chunk builders
//   and base64 are those of wire.h (tests/support), and le16 ... set_le64
//   are its little-endian fields with a test failure for a field past the
//   end.
// Failures to start a process are reported through gtest (ADD_FAILURE);
// nothing here throws.
#ifndef MQ_TEST_HARNESS_H
#define MQ_TEST_HARNESS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wire.h"

namespace mqtest {

// ---------------------------------------------------------------- files

// Path of a file in tests/data.
std::string test_data(const std::string &name);

// A fresh empty directory, removed with everything in it when the holder
// is destroyed.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(TempDir &&other) noexcept;
    TempDir &operator=(TempDir &&other) noexcept;
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

// A fresh empty directory, removed when the test process exits.
std::string make_temp_dir();

std::string read_file(const std::string &path);   // "" when unreadable
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);
long long file_size(const std::string &path);     // -1 when absent

// How many times needle stands in hay, overlapping places counted.
size_t occurrences(const std::string &hay, const std::string &needle);

// -------------------------------------------------------------- server

struct Server {
    int port = 0;        // 0 when the server did not start
    std::string log;     // its request log
    pid_t pid = -1;      // -1 once stopped
    TempDir dir;         // holds the log
    Server() = default;
    Server(Server &&other) noexcept;
    Server &operator=(Server &&other) noexcept;
    ~Server();
};

// The test process in a network namespace of its own, its loopback up,
// while the holder lives (and the servers and programs it starts, which
// inherit it), then back in the one it came from. A test that must bind a
// fixed port (1755, MMS over TCP's own; 80) does it there, where nothing
// else on the machine can hold the port. Making one takes root
// (CAP_SYS_ADMIN); error says why there is none, "" when there is.
struct OwnNetwork {
    int home = -1;
    std::string error;
    OwnNetwork();
    ~OwnNetwork();
    OwnNetwork(const OwnNetwork &) = delete;
    OwnNetwork &operator=(const OwnNetwork &) = delete;
};

// Starts MQ_SERVER with "--port 0 --log <tmp>" and args, and waits (10 s at
// most) for its "PORT n" line.
Server start_server(const std::vector<std::string> &args);

// Starts MQ_SERVER with one --reply per text, and args: connection k gets
// the k-th reply as it is (the last one repeats), then the server closes.
Server start_scripted(const std::vector<std::string> &replies,
                      const std::vector<std::string> &args = {});

// SIGTERM, then waits for the exit (SIGKILL after 5 s). Returns the exit
// status, 128 + signal when it was killed, -1 when it was not running.
int stop_server(Server &s);

// Waits up to timeout_ms for the server to exit by itself (after
// --max-connections). Returns the exit status as stop_server does, or -1
// when it is still running.
int wait_server(Server &s, int timeout_ms);

// Every request logged so far, exactly as received.
std::vector<std::string> server_requests(const Server &s);

// "http://127.0.0.1:<port>" and path: a URL of the server.
std::string url(const Server &s, const std::string &path);

// Starts MQ_MMST_SERVER, the MMS-over-TCP test server, as start_server
// starts MQ_SERVER; its log holds the commands that clients sent.
Server start_mmst_server(const std::vector<std::string> &args);

// A client's command as the MMS-over-TCP server logged it: the connection
// number (from 1), the MID (the command number | 0x00030000) and the bytes
// as received. Bytes that framed as no command are a record with framed
// false and MID 0.
struct MmstCommand {
    int conn = 0;
    bool framed = true;
    uint32_t mid = 0;
    std::string raw;
};
std::vector<MmstCommand> server_commands(const Server &s);

// Starts MQ_RTSP_SERVER, the RTSP test server, as start_server starts
// MQ_SERVER; its log holds the RTSP messages that clients sent, in the
// records server_requests() reads. rtsp_url() is "rtsp://127.0.0.1:<port>"
// and path.
Server start_rtsp_server(const std::vector<std::string> &args);
std::string rtsp_url(const Server &s, const std::string &path);

// ------------------------------------------------------------- programs

struct Run {
    int status = -1;         // exit status; -1 when killed by a signal
    bool signaled = false;
    int signal = 0;
    bool timed_out = false;  // killed by the harness after the timeout
    std::string out;         // stdout
    std::string err;         // stderr
    double cpu_seconds = 0;  // user and system time the program used
};

// In a child between fork and exec: closes every descriptor above standard
// error. Tests start programs from several threads at once, and a pipe or a
// fixture's connection that another thread holds open at the fork would
// otherwise live on in the child: a peer would then never see that
// connection end, nor a pipe's reader its end of file.
void close_inherited_descriptors();

// Runs argv[0] (searched in PATH when it has no '/') in cwd with stdin from
// /dev/null; stdout and stderr apart, but joined as run_marrowquill joins
// them when MQ_BINARY is one of the arguments (run through env, setpriv, a
// shell).
Run run_program(const std::vector<std::string> &argv, const std::string &cwd,
                int timeout_s = 60);

// Runs MQ_BINARY with args in cwd, stdout and stderr joined (above).
Run run_marrowquill(const std::vector<std::string> &args, const std::string &cwd,
                    int timeout_s = 60);

// Runs MQ_BINARY with args in cwd, stdout and stderr apart.
Run run_apart(const std::vector<std::string> &args, const std::string &cwd,
              int timeout_s = 60);

// Runs MQ_BINARY with args in cwd, standard output and standard error on a
// new pseudo-terminal of cols columns and 50 rows (standard error a pipe
// with -o -), in a session of its own. The terminal passes output on
// unchanged (no "\n" to "\r\n"), so out holds exactly the bytes the
// program wrote to it; stdin is /dev/null.
Run run_on_terminal(const std::vector<std::string> &args, const std::string &cwd,
                    int cols = 120, int timeout_s = 60);
// MQ_BINARY with args, running in cwd with stdin from /dev/null and its
// stdout and stderr into one file of its own, in order (in a directory of
// their own; two files with -o -); killed when the holder goes.
struct Background {
    pid_t pid = -1;          // -1 once it has been waited for
    std::string outpath, errpath;
    Background() = default;
    Background(Background &&other) noexcept;
    Background &operator=(Background &&other) = delete;
    Background(const Background &) = delete;
    ~Background();
};
Background start_background(const std::vector<std::string> &args, const std::string &cwd);

// What it has written to stdout so far.
std::string output_so_far(const Background &b);

// Waits up to timeout_s for text in its stdout; false when it did not come
// (the program ended, or the time passed).
bool wait_for_output(const Background &b, const std::string &text, int timeout_s);

// Whether it has ended by itself within timeout_ms (0: now); it is then
// still there for finish().
bool ended_within(const Background &b, int timeout_ms);

// Waits up to timeout_s for its end, then kills it (a test failure, as in
// run_program); its status, output and CPU time.
Run finish(Background &b, int timeout_s);

// The regular files of a directory, by name, with their size and time of
// last change.
struct DirState {
    std::map<std::string, std::pair<long long, long long>> files;
};
DirState dir_state(const std::string &dir);

// Fails the test for every file of dir that is new or changed since before,
// is no raw capture (no "_raw" in its name) and does not pass
// mqwire::check_recording: what a run that reports success stored must be
// a sound recording.
void expect_sound_recordings(const std::string &dir, const DirState &before);
// run_marrowquill, calling watch(pid, out) after every read from the
// program's standard output (a pipe), with all of it read so far: a test
// sees what the program has written while it runs, and may signal it.
using Watch = std::function<void(pid_t pid, const std::string &out)>;
Run run_marrowquill_watched(const std::vector<std::string> &args, const std::string &cwd,
                            const Watch &watch, int timeout_s = 60);

// Whether the child pid has not ended yet; it stays waitable either way.
bool still_running(pid_t pid);

// run_marrowquill, failing the test on a timeout or on a sanitizer's
// report in what the program wrote (its exit status 1 could pass for the
// program's).
// After a run that exits 0, what it stored must be sound recordings
// (expect_sound_recordings).
Run run_clean(const std::vector<std::string> &args, const std::string &cwd,
              int timeout_s = 60);

// s with every occurrence of each key of vars replaced by its value.
std::string replace_all(std::string s, const std::map<std::string, std::string> &vars);

// The names in a directory, "." and ".." left out, sorted.
std::vector<std::string> files_in(const std::string &dir);

// How often what occurs in text, overlapping occurrences counted.
size_t count_of(const std::string &text, const std::string &what);

// Fails the test unless each line appears in out after the one before it.
void expect_lines_in_order(const std::string &out, const std::vector<std::string> &lines);

// How often what occurs in text.
size_t count_of(const std::string &text, const std::string &what);

bool have_ffprobe();

// cvlc with args; as root through runuser as nobody (VLC refuses to run as
// root), with HOME in home, which that user must be able to write. VLC may
// wait forever on a stream it does not understand: timeout kills it after
// seconds, before the harness gives up on the run (which would kill
// runuser alone, and leave VLC running).
std::vector<std::string> vlc_argv(const std::vector<std::string> &args, const std::string &home,
                                  int seconds = 40);
bool have_vlc();

// ffprobe -v error -show_entries stream=codec_type:format=duration,nb_streams
// -of default=nw=1 on path: lines such as "codec_type=audio",
// "duration=28.130000", "nb_streams=1"; anything ffprobe printed on stderr
// (its error lines) follows.
std::string ffprobe(const std::string &path);

// The value of "key=value" in ffprobe's output, "" when absent.
std::string ffprobe_value(const std::string &output, const std::string &key);

// ----------------------------------------------------------- wire bytes

// A field that does not lie wholly inside s fails the test (ADD_FAILURE);
// it reads as 0 and is not written.
uint16_t le16(const std::string &s, size_t off);
uint32_t le32(const std::string &s, size_t off);
uint64_t le64(const std::string &s, size_t off);
void set_le32(std::string &s, size_t off, uint32_t v);
void set_le64(std::string &s, size_t off, uint64_t v);

using mqwire::base64;
// chunk(type, seq, flags, body): '$' type, length 8 + body, seq, flags,
// length again, body; chunk_raw() with every header field given, for
// malformed ones; end_chunk(seq): "$E", length 8, seq, no body.
using mqwire::chunk;
using mqwire::chunk_raw;
using mqwire::end_chunk;

// The status line, the header lines and a blank line, each ended with
// CR LF (added unless the text already ends with LF), then the body.
std::string http_reply(const std::string &status, const std::vector<std::string> &headers,
                       const std::string &body);

struct Chunk {
    char type = 0;           // the letter after '$' ('H', 'D', 'E', ...)
    uint16_t type16 = 0;     // both bytes, little-endian: 0x4824 for $H
    uint16_t length = 0;
    uint32_t seq = 0;
    uint16_t flags = 0;
    uint16_t confirm = 0;
    std::string body;        // length - 8 bytes, or what was left of them
};

// Splits a raw reply at its header's end (CR LF CR LF or LF LF); head keeps
// the blank line. Without an end, all is head.
struct Reply {
    std::string head;
    std::string body;
    int code() const;        // the number on the status line, 0 without one
};
Reply split_reply(const std::string &raw);

// The chunks of a reply body; a cut last chunk is kept with what it has,
// and *complete (when given) says whether the body ended on a boundary.
std::vector<Chunk> parse_chunks(const std::string &body, bool *complete = nullptr);

// The stream header of an ASF file: its first Header Object size + 50
// bytes; and its data packets (fixed size, up to the end of the Data
// Object; an index after it is not included).
std::string asf_header_of(const std::string &path);
std::vector<std::string> asf_packets_of(const std::string &path);

// A TCP socket bound to 127.0.0.1 on a free port, which *port receives; not
// listening yet. -1, and a test failure, when none could be made.
int bind_loopback(int *port);

// Connects to 127.0.0.1:port, sends request, and returns every byte
// received until the server closes (or timeout_ms passes).
std::string fetch(int port, const std::string &request, int timeout_ms = 20000);

} // namespace mqtest

#endif
