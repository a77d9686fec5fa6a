/* sender.c: the benchmark's MMSH sender. It replays two recorded replies,
 * byte for byte as the test server sent them, so that it is never what a
 * client waits for:
 *
 *   sender --probe FILE --stream FILE [--interval-ms MS] [--log FILE]
 *          [--max-connections N] [--lifetime S]
 *
 * It listens on a free port of 127.0.0.1 and prints "PORT <n>". Every
 * connection sends one request, read up to its blank line; a request with
 * "xPlayStrm=1" in it gets the --stream reply, any other the --probe reply;
 * then the connection is closed. Replies go out with sendfile from the
 * files (the page cache), as much as the socket takes at a time.
 *
 * --interval-ms MS paces the stream reply: the HTTP header and the chunks
 * before the first data chunk go at once, data chunk k (from 0) when MS * k
 * milliseconds have passed since the request, and what follows the last
 * data chunk with it. The recorded streams have one packet every 100 ms of
 * send time, so 100 is real time. One thread serves every connection at
 * once (epoll), released on a 10 ms tick.
 *
 * --log FILE appends every request as the test server logs it:
 * "=== request <k> <len>\n", the bytes, "\n=== end\n".
 *
 * It exits after N connections have been answered, after S seconds
 * (default 900), or on SIGTERM or SIGINT, and holds at most 4096
 * connections at once: every loop is bounded.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { MAX_CONNS = 4096, REQUEST_CAP = 16384, TICK_MS = 10 };

/* One reply file and, for the stream, where each data chunk ends. */
struct reply {
    int fd;
    off_t size;
    off_t *ends;     /* offset after data chunk k */
    size_t count;
};

struct conn {
    int fd;
    int number;              /* from 1, in the order of acceptance */
    char request[REQUEST_CAP];
    size_t len;
    const struct reply *reply; /* null while the request is read */
    off_t sent;
    double start;            /* when the request was complete, s */
};

static volatile sig_atomic_t stopping;

static void on_signal(int sig)
{
    (void)sig;
    stopping = 1;
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void die(const char *what)
{
    fprintf(stderr, "sender: %s: %s\n", what, strerror(errno));
    exit(2);
}

static void load(struct reply *r, const char *path, int index_chunks)
{
    r->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (r->fd < 0)
        die(path);
    struct stat st;
    if (fstat(r->fd, &st) != 0)
        die(path);
    r->size = st.st_size;
    r->ends = NULL;
    r->count = 0;
    if (!index_chunks)
        return;
    /* The chunks follow the HTTP header; every chunk is '$', a letter, a
     * 16-bit little-endian length of what follows, then that many bytes. */
    unsigned char *map = malloc((size_t)r->size + 1);
    if (!map)
        die("malloc");
    if (pread(r->fd, map, (size_t)r->size, 0) != r->size)
        die(path);
    map[r->size] = 0;
    const unsigned char *body = (const unsigned char *)memmem(map, (size_t)r->size, "\r\n\r\n", 4);
    if (!body) {
        fprintf(stderr, "sender: %s has no HTTP header\n", path);
        exit(2);
    }
    off_t pos = body - map + 4;
    size_t cap = 1024;
    r->ends = malloc(cap * sizeof *r->ends);
    if (!r->ends)
        die("malloc");
    while (pos + 4 <= r->size) {
        unsigned len = map[pos + 2] | (unsigned)map[pos + 3] << 8;
        off_t end = pos + 4 + len;
        if (end > r->size)
            break;
        if (map[pos] == '$' && map[pos + 1] == 'D') {
            if (r->count == cap) {
                cap *= 2;
                r->ends = realloc(r->ends, cap * sizeof *r->ends);
                if (!r->ends)
                    die("realloc");
            }
            r->ends[r->count++] = end;
        }
        pos = end;
    }
    free(map);
}

/* How much of its reply a connection may have by now. */
static off_t due(const struct conn *c, int interval_ms, double t)
{
    const struct reply *r = c->reply;
    if (interval_ms <= 0 || r->count == 0)
        return r->size;
    double k = (t - c->start) * 1000.0 / interval_ms;
    if (k >= (double)(r->count - 1))
        return r->size;
    return r->ends[(size_t)k];
}

static void log_request(FILE *log, const struct conn *c, size_t len)
{
    if (!log)
        return;
    fprintf(log, "=== request %d %zu\n", c->number, len);
    fwrite(c->request, 1, len, log);
    fputs("\n=== end\n", log);
    fflush(log);
}

/* Reads what the client sent; 1 once the request is complete. */
static int read_request(struct conn *c, FILE *log, const struct reply *probe,
                        const struct reply *stream)
{
    for (;;) {
        if (c->len == REQUEST_CAP - 1)
            return -1;
        ssize_t n = recv(c->fd, c->request + c->len, REQUEST_CAP - 1 - c->len, 0);
        if (n == 0)
            return -1;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        c->len += (size_t)n;
        c->request[c->len] = '\0';
        char *end = strstr(c->request, "\r\n\r\n");
        size_t endlen = 4;
        char *lf = strstr(c->request, "\n\n");
        if (lf && (!end || lf < end)) {
            end = lf;
            endlen = 2;
        }
        if (end) {
            log_request(log, c, (size_t)(end - c->request) + endlen);
            c->reply = strstr(c->request, "xPlayStrm=1") ? stream : probe;
            c->start = now();
            return 1;
        }
    }
}

/* Sends what is due; 1 when the whole reply is out, -1 on a failure. */
static int send_due(struct conn *c, int interval_ms, double t)
{
    off_t limit = due(c, interval_ms, t);
    while (c->sent < limit) {
        size_t want = (size_t)(limit - c->sent);
        if (want > 0x40000000)
            want = 0x40000000;
        ssize_t n = sendfile(c->fd, c->reply->fd, &c->sent, want);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        if (n == 0)
            return -1;
    }
    return c->sent == c->reply->size ? 1 : 0;
}

int main(int argc, char **argv)
{
    const char *probe_path = NULL, *stream_path = NULL, *log_path = NULL;
    int interval_ms = 0, max_connections = 0;
    double lifetime = 900;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--probe"))
            probe_path = argv[i + 1];
        else if (!strcmp(argv[i], "--stream"))
            stream_path = argv[i + 1];
        else if (!strcmp(argv[i], "--log"))
            log_path = argv[i + 1];
        else if (!strcmp(argv[i], "--interval-ms"))
            interval_ms = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--max-connections"))
            max_connections = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--lifetime"))
            lifetime = atof(argv[i + 1]);
        else {
            fprintf(stderr, "sender: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (!probe_path || !stream_path) {
        fprintf(stderr, "usage: sender --probe FILE --stream FILE [--interval-ms MS] "
                        "[--log FILE] [--max-connections N] [--lifetime S]\n");
        return 2;
    }
    struct reply probe, stream;
    load(&probe, probe_path, 0);
    load(&stream, stream_path, interval_ms > 0);
    FILE *log = log_path ? fopen(log_path, "a") : NULL;
    if (log_path && !log)
        die(log_path);

    /* Room for every connection's descriptor. */
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (lfd < 0)
        die("socket");
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(lfd, 4096) != 0)
        die("bind");
    socklen_t alen = sizeof addr;
    getsockname(lfd, (struct sockaddr *)&addr, &alen);
    printf("PORT %d\n", ntohs(addr.sin_port));
    fflush(stdout);

    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        die("epoll_create1");
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);

    static struct conn *conns[MAX_CONNS];
    int open_count = 0, accepted = 0, answered = 0;
    double end_time = now() + lifetime;
    while (!stopping && now() < end_time &&
           (max_connections <= 0 || answered < max_connections)) {
        struct epoll_event events[256];
        int n = epoll_wait(ep, events, 256, interval_ms > 0 ? TICK_MS : 200);
        if (n < 0 && errno != EINTR)
            die("epoll_wait");
        for (int i = 0; i < n; i++) {
            if (events[i].data.ptr != NULL)
                continue; /* a client: served below */
            for (;;) {
                int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                int slot = 0;
                while (slot < MAX_CONNS && conns[slot])
                    slot++;
                struct conn *c = slot < MAX_CONNS ? calloc(1, sizeof *c) : NULL;
                if (!c) {
                    close(fd);
                    continue;
                }
                c->fd = fd;
                c->number = ++accepted;
                conns[slot] = c;
                open_count++;
                struct epoll_event cev = {.events = EPOLLIN | EPOLLOUT | EPOLLET, .data.ptr = c};
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
            }
        }
        /* Every connection is served on every pass: a request read, what
         * is due sent. The sockets are edge-triggered and non-blocking, so
         * a pass does only what can be done at once. */
        double t = now();
        for (int slot = 0; slot < MAX_CONNS && open_count > 0; slot++) {
            struct conn *c = conns[slot];
            if (!c)
                continue;
            int state = 0;
            if (!c->reply)
                state = read_request(c, log, &probe, &stream);
            if (c->reply && state >= 0)
                state = send_due(c, interval_ms, t);
            if (state != 0) {
                close(c->fd);
                free(c);
                conns[slot] = NULL;
                open_count--;
                answered++;
            }
        }
    }
    return 0;
}
