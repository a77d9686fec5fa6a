// serve.h: what every loopback test server does besides its protocol,
// shared by mmsh_server (MMS over HTTP), mmst_server (MMS over TCP) and
// rtsp_server (RTSP).
// Header-only, on top of asf_source.h; a server gives its name to
// read_options() first, and every message goes to stderr behind it.
//
// - The lifetime: start_lifetime() stops the server on SIGTERM or SIGINT
//   and after --lifetime seconds (should_stop()), and arms an alarm ten
//   seconds later whose default action ends a server hung in a send.
//   SIGPIPE is ignored: a client that leaves is an error of the send.
// - A connection (conn): send_all() sends every byte or fails; a peer that
//   takes nothing for STALL_MS is given up; with a limit the connection is
//   cut after exactly that many bytes of it. hold() keeps a connection open
//   and silent until the client closes it; finish() sends our FIN and waits
//   briefly for the client's before closing.
// - The log: log_record() appends "<head> <length>\n" <bytes> "\n=== end\n".
// - The listener: listen_announced() binds 127.0.0.1 (or ::1) and prints
//   "PORT <n>"; accept_connections() serves one connection after another,
//   numbered from 1, up to --max-connections, and stops listening from the
//   refuse_from-th on.
// - The options both servers take (server_options), read by read_options()
//   before the server's own; numbers are decimal unless a server asks for
//   another base.
// - The stream in stream time (stream_walk): from a first packet, the
//   packets of an asf_source as a stream sends them: numbered (from
//   --seq-base live), their times shifted live (--time-base, --time-jump,
//   growing by the file's span every round of --live-loop), padding
//   stripped and packets cut as the options say, each with the time it is
//   due at --speed; a packet the selection leaves empty is skipped.
#ifndef MQ_TEST_SERVE_H
#define MQ_TEST_SERVE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "asf_source.h"
#include "wire.h"

namespace mqserver {

using clock_type = std::chrono::steady_clock;

inline const char *program = "server";

// ---------------------------------------------------------------- lifetime

inline volatile sig_atomic_t stop_requested = 0;
inline clock_type::time_point deadline;

inline void on_stop(int) { stop_requested = 1; }

inline bool should_stop() { return stop_requested || clock_type::now() >= deadline; }

// 30 s: a peer that neither reads nor closes for that long is given up.
const int STALL_MS = 30000;
// 200 ms: how often a blocked wait looks at the stop flag and the lifetime.
const int TICK_MS = 200;

inline void start_lifetime(int seconds)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;  // no SA_RESTART: a blocked call returns EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    deadline = clock_type::now() + std::chrono::seconds(seconds);
    alarm((unsigned)seconds + 10);  // the default action ends a hung server
}

// ---------------------------------------------------------------- sending

struct conn {
    int fd = -1;
    int64_t limit = -1;   // bytes to send before the connection is cut; -1 all
    int64_t sent = 0;
    bool dead = false;    // the peer went away, or the limit was reached
    bool cut = false;     // the limit was reached
    bool hold = false;    // once the limit is reached the connection stays open
};

inline bool send_all(conn &c, const char *d, size_t n)
{
    if (c.dead)
        return false;
    bool cut = false;
    if (c.limit >= 0 && (int64_t)n > c.limit - c.sent) {
        n = (size_t)(c.limit - c.sent);
        cut = true;
    }
    int idle = 0;
    while (n > 0) {
        if (should_stop()) {
            c.dead = true;
            return false;
        }
        struct pollfd pfd = {c.fd, POLLOUT, 0};
        int r = poll(&pfd, 1, TICK_MS);
        if (r < 0 && errno != EINTR) {
            c.dead = true;
            return false;
        }
        if (r <= 0) {
            idle += TICK_MS;
            if (idle >= STALL_MS) {
                std::fprintf(stderr, "%s: peer stalled, closing\n", program);
                c.dead = true;
                return false;
            }
            continue;
        }
        ssize_t k = send(c.fd, d, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            c.dead = true;  // EPIPE, ECONNRESET: the client left, which is normal
            return false;
        }
        idle = 0;
        c.sent += k;
        d += k;
        n -= (size_t)k;
    }
    if (cut)
        c.dead = c.cut = true;
    return !c.dead;
}

inline bool send_all(conn &c, const std::string &s) { return send_all(c, s.data(), s.size()); }

// Reads and drops what the client sends until it closes the connection:
// for at most ms milliseconds, sooner only on a signal to stop; ms -1:
// until the server stops.
inline void drain(conn &c, int ms)
{
    char buf[4096];
    for (int waited = 0; ms < 0 ? !should_stop() : waited < ms && !stop_requested;
         waited += TICK_MS) {
        struct pollfd pfd = {c.fd, POLLIN, 0};
        int r = poll(&pfd, 1, TICK_MS);
        if (r < 0 && errno != EINTR)
            return;
        if (r > 0 && recv(c.fd, buf, sizeof buf, 0) <= 0)
            return;
    }
}

// Keeps the connection open and sends nothing until the client closes it
// or the server stops: a server gone silent, with no FIN and no reset.
inline void hold(conn &c) { drain(c, -1); }

// Sends our FIN and waits (briefly) for the client's, so that nothing it
// sent late turns our close into a reset that could cost it the last bytes.
inline void finish(conn &c)
{
    shutdown(c.fd, SHUT_WR);
    drain(c, 2000);
    close(c.fd);
}

// ---------------------------------------------------------------- the log

inline void log_record(const std::string &path, const std::string &head, const std::string &raw)
{
    if (path.empty())
        return;
    std::string rec = head + " " + std::to_string(raw.size()) + "\n" + raw + "\n=== end\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot open log %s: %s\n", program, path.c_str(),
                     std::strerror(errno));
        return;
    }
    size_t done = 0;
    while (done < rec.size()) {
        ssize_t w = write(fd, rec.data() + done, rec.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += (size_t)w;
    }
    close(fd);
}

// ---------------------------------------------------------------- listening

inline int listen_loopback(int port, bool ipv6, int *bound)
{
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_storage st;
    std::memset(&st, 0, sizeof st);
    socklen_t len;
    if (ipv6) {
        struct sockaddr_in6 *a = (struct sockaddr_in6 *)&st;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        struct sockaddr_in *a = (struct sockaddr_in *)&st;
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (bind(fd, (struct sockaddr *)&st, len) < 0 || listen(fd, 16) < 0 ||
        getsockname(fd, (struct sockaddr *)&st, &len) < 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(ipv6 ? ((struct sockaddr_in6 *)&st)->sin6_port
                        : ((struct sockaddr_in *)&st)->sin_port);
    return fd;
}

// The listening socket, its port printed as "PORT <n>"; -1, said, when
// there is none.
inline int listen_announced(int port, bool ipv6)
{
    int bound = 0;
    int lfd = listen_loopback(port, ipv6, &bound);
    if (lfd < 0) {
        std::fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", program,
                     ipv6 ? "[::1]" : "127.0.0.1", port, std::strerror(errno));
        return -1;
    }
    std::printf("PORT %d\n", bound);
    std::fflush(stdout);
    return lfd;
}

// Calls serve(fd, k) for connection k = 1, 2, ..., one after another,
// until the server stops or max_connections (-1: no limit) have come. From
// the refuse_from-th connection on (-1: never) no one listens any more, and
// every new connection is refused. Closes lfd.
template <typename Serve>
void accept_connections(int lfd, int64_t max_connections, int64_t refuse_from, Serve serve)
{
    int k = 0;
    while (!should_stop() && (max_connections < 0 || k < max_connections)) {
        if (refuse_from >= 0 && k + 1 >= refuse_from && lfd >= 0) {
            close(lfd);
            lfd = -1;
        }
        if (lfd < 0) {
            poll(nullptr, 0, TICK_MS);
            continue;
        }
        struct pollfd pfd = {lfd, POLLIN, 0};
        if (poll(&pfd, 1, TICK_MS) <= 0)
            continue;
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            continue;
        serve(fd, ++k);
    }
    if (lfd >= 0)
        close(lfd);
}

// ---------------------------------------------------------------- pacing

// When a packet of stream time t (ms since the first packet) is due, sent
// at speed times real time from start; speed 0: at once.
inline clock_type::time_point due_at(clock_type::time_point start, uint64_t t, double speed)
{
    return start + std::chrono::microseconds(speed > 0 ? (int64_t)((double)t * 1000.0 / speed) : 0);
}

// How long to wait for due, in ms, at most TICK_MS; 0 once it has come.
inline int wait_ms(clock_type::time_point due)
{
    auto now = clock_type::now();
    if (now >= due)
        return 0;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
    return (int)std::min<int64_t>(wait.count() + 1, TICK_MS);
}

// Waits until due, or until the server stops.
inline void pace_until(clock_type::time_point due)
{
    while (!should_stop()) {
        int w = wait_ms(due);
        if (w == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(w));
    }
}

// ---------------------------------------------------------------- options

struct server_options {
    int port = 0;
    std::string log;
    std::string asf;
    std::vector<std::string> playlist;  // --playlist: the entries' files
    bool live = false;
    bool live_loop = false;
    uint32_t seq_base = 5000;
    uint32_t time_base = 100000;
    int64_t jump_at = -1;       // --time-jump: from this live packet on,
    uint32_t jump_ms = 0;       // this is added to its times (modulo 2^32)
    double speed = 0;
    int64_t max_packets = -1;
    uint32_t header_parts = 1;
    bool strip_padding = false;
    bool all_streams = false;   // --all-streams: the client's selection ignored
    packet_cut cut_packets;     // --cut-packets
    int64_t close_after = -1;
    int64_t cut_count = -1;     // replies or connections cut by close_after; -1: all
    int64_t max_connections = -1;
    int lifetime = 120;
};

inline bool parse_u64(const char *s, uint64_t max, uint64_t *out, int base = 10)
{
    if (!s || !*s || *s == '-')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s, &end, base);
    if (errno || *end || v > max)
        return false;
    *out = v;
    return true;
}

// The command line, one option at a time: a, the option; v, the word after
// it (nullptr at the end); num() and text() take v as its value. A reader
// of options returns false, said (fail()), for a value it refuses, and
// other() for an option that is not its own.
struct option_args {
    option_args(int count, char **words) : argc(count), argv(words) {}
    int argc;
    char **argv;
    int i = 0;
    std::string a;
    const char *v = nullptr;
    uint64_t n = 0;  // what num() read
    bool not_taken = false;

    bool next()
    {
        if (++i >= argc)
            return false;
        not_taken = false;
        a = argv[i];
        v = i + 1 < argc ? argv[i + 1] : nullptr;
        return true;
    }
    bool num(uint64_t max, int base = 10)
    {
        if (!parse_u64(v, max, &n, base))
            return fail(a + " needs a number");
        i++;
        return true;
    }
    bool text(std::string *dst)
    {
        if (!v)
            return fail(a + " needs a value");
        *dst = v;
        i++;
        return true;
    }
    bool fail(const std::string &message) const
    {
        std::fprintf(stderr, "%s: %s\n", program, message.c_str());
        return false;
    }
    bool other()
    {
        not_taken = true;
        return true;
    }
};

inline bool common_option(option_args &r, server_options *o)
{
    const std::string &a = r.a;
    uint64_t &n = r.n;
    if (a == "--port") { if (!r.num(65535)) return false; o->port = (int)n; }
    else if (a == "--log") return r.text(&o->log);
    else if (a == "--asf") return r.text(&o->asf);
    else if (a == "--playlist") {
        std::string list;
        if (!r.text(&list))
            return false;
        for (size_t at = 0; at <= list.size();) {
            size_t comma = std::min(list.find(',', at), list.size());
            o->playlist.push_back(list.substr(at, comma - at));
            at = comma + 1;
        }
    }
    else if (a == "--live") o->live = true;
    else if (a == "--live-loop") { o->live = true; o->live_loop = true; }
    else if (a == "--seq-base") { if (!r.num(0xFFFFFFFFu)) return false; o->seq_base = (uint32_t)n; }
    else if (a == "--time-base") { if (!r.num(0xFFFFFFFFu)) return false; o->time_base = (uint32_t)n; }
    else if (a == "--speed") {
        if (!r.v)
            return r.fail("--speed needs a value");
        char *end = nullptr;
        o->speed = std::strtod(r.v, &end);
        if (*end || !(o->speed >= 0))
            return r.fail("bad --speed");
        r.i++;
    }
    else if (a == "--max-packets") { if (!r.num(INT64_MAX)) return false; o->max_packets = (int64_t)n; }
    else if (a == "--strip-padding") o->strip_padding = true;
    else if (a == "--all-streams") o->all_streams = true;
    else if (a == "--cut-packets") {
        if (!r.v || !o->cut_packets.parse(r.v))
            return r.fail("--cut-packets FIRST,COUNT,BYTES");
        r.i++;
    }
    else if (a == "--close-after") { if (!r.num(INT64_MAX)) return false; o->close_after = (int64_t)n; }
    else if (a == "--cut-count") { if (!r.num(INT64_MAX)) return false; o->cut_count = (int64_t)n; }
    else if (a == "--max-connections") { if (!r.num(INT64_MAX)) return false; o->max_connections = (int64_t)n; }
    else if (a == "--lifetime") { if (!r.num(86400 * 7)) return false; o->lifetime = (int)n; }
    else return r.other();
    return true;
}

// The server's name is name (mqserver::program) from here on. Reads the
// command line into o: the shared options, then own(r, o) for
// the server's own (a reader of options as option_args says), then --help
// (usage, exit 0); at the end check(o) looks at them all together. False,
// said and followed by usage, at an option that is refused or unknown or
// when check() refuses.
template <typename Options>
bool read_options(const char *name, int argc, char **argv, Options *o, void (*usage)(),
                  bool (*own)(option_args &, Options *), bool (*check)(const Options &))
{
    program = name;
    option_args r(argc, argv);
    bool ok = true;
    while (ok && r.next()) {
        ok = common_option(r, o);
        if (ok && r.not_taken) {
            r.not_taken = false;
            ok = own(r, o);
        }
        if (!ok || !r.not_taken)
            continue;
        if (r.a == "--help" || r.a == "-h") {
            usage();
            std::exit(0);
        }
        ok = r.fail("unknown option " + r.a);
    }
    if (ok && check(*o))
        return true;
    usage();
    return false;
}

// Loads the ASF files of the entries, each as check(file, entry) accepts
// it (it says why not), made live with --live.
template <typename Source, typename Check>
bool load_entries(const std::vector<std::string> &files, bool live, std::vector<Source> *out,
                  Check check)
{
    for (const std::string &f : files) {
        Source entry;
        if (!load_asf(program, f, &entry) || !check(f, entry))
            return false;
        if (live)
            make_live_header(&entry);
        out->push_back(entry);
    }
    return true;
}

template <typename Source>
bool load_entries(const std::vector<std::string> &files, bool live, std::vector<Source> *out)
{
    return load_entries(files, live, out, [](const std::string &, const Source &) { return true; });
}

// ---------------------------------------------------------------- the stream

// One packet of the walk, ready to be framed.
struct walked {
    uint64_t n = 0;       // packet number in the stream
    uint64_t j = 0;       // its place in the walk from 0, skipped ones counted
    uint32_t number = 0;  // its sequence number: n, or --seq-base + n live
    std::string pkt;
    clock_type::time_point due;
};

struct stream_walk {
    uint64_t first = 0;   // packet number it started at
    uint64_t done = 0;    // packets of it handled so far
    uint64_t total = 0;   // packets it is to handle
    clock_type::time_point start;
    bool timed = false;   // t0 is the send time of its first packet
    uint64_t t0 = 0;
    uint32_t last_time = 0;
    bool stopped = false; // the server stopped before the end

    // From packet from on: every packet to the end of the file (endlessly
    // with --live-loop), at most --max-packets, none of an empty file.
    void begin(const asf_source &src, const server_options &o, uint64_t from)
    {
        first = from;
        done = 0;
        total = o.live_loop ? UINT64_MAX : src.packet_count - from;
        if (o.max_packets >= 0)
            total = std::min(total, (uint64_t)o.max_packets);
        if (src.packet_count == 0)
            total = 0;
        start = clock_type::now();
        timed = false;
        last_time = 0;
        stopped = false;
    }

    bool more() const { return done < total; }

    // The sequence number of the packet after those handled.
    uint32_t number_after(const server_options &o) const
    {
        return (uint32_t)(o.live ? o.seq_base + first + done : first + done);
    }

    // The next packet that the selection keeps; false at the end of the
    // walk or when the server stops. fetch(i) gives packet i of src.
    template <typename Fetch>
    bool next(const asf_source &src, const server_options &o, const selection &sel, Fetch fetch,
              walked *out)
    {
        while (done < total) {
            if (should_stop()) {
                stopped = true;
                return false;
            }
            uint64_t n = first + done;
            out->j = done++;
            uint32_t index = (uint32_t)(n % src.packet_count);
            uint64_t round = n / src.packet_count;
            std::string pkt = fetch(index);
            last_time = send_time_of(pkt, last_time);
            if (!o.all_streams && !sel.keep(pkt))
                continue;
            uint64_t t = (uint64_t)last_time + round * src.span_ms;
            if (!timed) {
                t0 = t;
                timed = true;
            }
            out->due = due_at(start, t - std::min(t, t0), o.speed);
            if (o.live)
                mqwire::shift_times(pkt, (uint32_t)(o.time_base + round * src.span_ms) +
                                             (o.jump_at >= 0 && n >= (uint64_t)o.jump_at ? o.jump_ms : 0u));
            if (o.strip_padding)
                strip_padding(pkt);
            o.cut_packets.apply(n, pkt);
            out->n = n;
            out->number = (uint32_t)(o.live ? o.seq_base + n : n);
            out->pkt = std::move(pkt);
            return true;
        }
        return false;
    }

    bool next(const asf_source &src, const server_options &o, const selection &sel, walked *out)
    {
        return next(src, o, sel, [&](uint32_t i) { return file_packet(src, i); }, out);
    }
};

} // namespace mqserver

#endif
