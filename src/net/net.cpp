// Socket wrappers that honour cancellation, the limits and deadlines, the
// resolving of a name and the connection to a server; the receive ring is
// ring.cpp.
#include "net/net.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gui/gui.h"
#include "util/util.h"

volatile sig_atomic_t abortflag = 0;

void gui_abort(void) { abortflag = 1; }

// The notice of the signal that cancelled, until it is said. A lock-free
// atomic, so that a handler may store it whatever it interrupted.
static std::atomic<const char *> pending_notice{nullptr};
static_assert(std::atomic<const char *>::is_always_lock_free,
              "a signal handler stores the notice");

// The socket that a receive is about to wait on, -1 when none. A signal
// that comes after the receive tested abortflag but before the kernel has
// it waiting does not interrupt it: the handler shuts the socket down for
// reading instead, and the receive returns at once (0, the cancelled call).
static volatile sig_atomic_t waiting_sock = -1;

void cancel_from_signal(const char *notice)
{
    pending_notice.store(notice);
    abortflag = 1;
    int sock = waiting_sock;
    if (sock >= 0)
        shutdown(sock, SHUT_RD); // async-signal-safe
}

// errno is kept: a wrapper says the notice before its caller reads errno.
void say_cancel_notice(void)
{
    const char *notice = pending_notice.exchange(nullptr);
    if (notice) {
        int saved = errno;
        gui_seterror("%s", notice);
        gui_flush_messages();
        errno = saved;
    }
}

static net_recv_fn platform_recv = recv;

void net_set_recv(net_recv_fn fn) { platform_recv = fn ? fn : recv; }

static net_send_fn platform_send = send;

void net_set_send(net_send_fn fn) { platform_send = fn ? fn : send; }

// The socket whose receive timeout is the idle limit, and that limit: set
// once a socket, not before every receive, and forgotten when it closes.
static int timed_sock = -1;
static int64_t timed_ms;

int my_socket(int family, int type, int protocol)
{
    int sock = socket(family, type, protocol);
    if (sock != -1)
        gui_prepareasyncsocket(sock);
    return sock;
}

void net_set_receive_buffer(int sock)
{
    int size = RECEIVE_BUFFER;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int my_closesocket(int sock)
{
    if (sock == timed_sock)
        timed_sock = -1;
    gui_restoresyncsocket(sock);
    return close(sock);
}

// The limits in ms; 0: none.
static int64_t idle_limit_ms, connect_limit_ms;

void net_set_idle_limit(int seconds)
{
    int64_t s = seconds > 0 ? seconds : 0;
    idle_limit_ms = s * 1000;
    connect_limit_ms = (s < CONNECT_LIMIT_S ? s : (int64_t)CONNECT_LIMIT_S) * 1000;
}

int net_idle_limit(void) { return (int)(idle_limit_ms / 1000); }
int net_connect_limit(void) { return (int)(connect_limit_ms / 1000); }

static int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The deadline: its kind (-1: none), when it passes (now_ms), and whether a
// packet was stored since the last receive.
int deadline_kind = -1;
static int64_t deadline_at;
static int deadline_renewed;

void net_deadline_begin(net_deadline_kind kind)
{
    deadline_kind = idle_limit_ms != 0 ? (int)kind : -1;
    deadline_at = now_ms() + idle_limit_ms;
    deadline_renewed = 0;
}

void net_deadline_renew(void) { deadline_renewed = 1; }

void net_deadline_end(void) { deadline_kind = -1; }

// Before a receive: whether the deadline passed, said when it did.
int deadline_passed(void)
{
    int64_t now = now_ms();
    if (deadline_renewed) {
        deadline_renewed = 0;
        deadline_at = now + idle_limit_ms;
        return 0;
    }
    if (now < deadline_at)
        return 0;
    int limit = net_idle_limit();
    switch (deadline_kind) {
    case NET_DEADLINE_REPLY:
        gui_seterror("The server's reply did not come whole within %d s, connection given up.\n",
                     limit);
        break;
    case NET_DEADLINE_COMMAND:
        gui_seterror("No reply from the server for %d s, connection given up.\n", limit);
        break;
    case NET_DEADLINE_HEADER:
        gui_seterror("The stream header did not come whole within %d s, connection given "
                     "up.\n", limit);
        break;
    default:
        gui_seterror("No packet stored for %d s, connection given up.\n", limit);
        break;
    }
    return 1;
}

int net_wait(int sock, short events, int64_t limit_ms)
{
    // Every signal is blocked from the test of abortflag until ppoll waits,
    // and ppoll unblocks them as it begins: a signal in between is taken as
    // the wait begins and ends it, where one before a plain poll would be
    // acted on only when the poll returned.
    sigset_t all, old;
    sigfillset(&all);
    if (pthread_sigmask(SIG_BLOCK, &all, &old) != 0)
        return 1;
    int64_t deadline = limit_ms >= 0 ? now_ms() + limit_ms : 0;
    int result;
    for (;;) {
        if (abortflag) {
            result = 0;
            break;
        }
        struct timespec ts = {0, 0};
        if (limit_ms >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0) {
                result = NET_TIMED_OUT;
                break;
            }
            ts.tv_sec = (time_t)(left / 1000);
            ts.tv_nsec = (long)(left % 1000 * 1000000);
        }
        struct pollfd p = {sock, events, 0};
        int r = ppoll(&p, sock >= 0 ? 1 : 0, limit_ms >= 0 ? &ts : nullptr, &old);
        if (r > 0 || (r < 0 && errno != EINTR)) {
            result = 1;
            break;
        }
    }
    int saved = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return result;
}

// Waits until sock has one of events or the deadline (now_ms) passes, as
// net_wait does.
static int wait_ready(int sock, short events, int64_t deadline)
{
    int64_t left = deadline - now_ms();
    return left <= 0 ? NET_TIMED_OUT : net_wait(sock, events, left);
}

// A call that a signal interrupted after it set abortflag counts as a call
// that was never made: it returns 0, like every wrapper under a set flag.
static int cancelled_by_signal(int result)
{
    return result == -1 && errno == EINTR && abortflag;
}

// connect, given up after limit_ms (0: none): the socket is made
// non-blocking for the connect and the wait, and blocking again. A socket
// that the front end runs non-blocking is left to the front end's own wait.
static int connect_limited(int sock, const struct sockaddr *addr, unsigned addrlen,
                           int64_t limit_ms)
{
    int flags = limit_ms != 0 ? fcntl(sock, F_GETFL) : -1;
    if (flags == -1 || (flags & O_NONBLOCK))
        return connect(sock, addr, addrlen);
    int64_t deadline = now_ms() + limit_ms;
    if (fcntl(sock, F_SETFL, flags | O_NONBLOCK) == -1)
        return connect(sock, addr, addrlen);
    int result = connect(sock, addr, addrlen);
    if (result == -1 && errno == EINPROGRESS) {
        int ready = wait_ready(sock, POLLOUT, deadline);
        int err = 0;
        socklen_t len = sizeof err;
        if (ready == NET_TIMED_OUT) {
            result = NET_TIMED_OUT;
        } else if (ready == 0) {
            errno = EINTR;
        } else if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
            result = 0;
        } else if (err != 0) {
            errno = err;
        }
    }
    int saved = errno;
    fcntl(sock, F_SETFL, flags);
    errno = saved;
    return result;
}

// my_connect within limit_ms.
static int connect_within(int sock, const struct sockaddr *addr, unsigned addrlen,
                          int64_t limit_ms)
{
    int result = 0;
    if (!abortflag) {
        gui_flush_messages();
        result = connect_limited(sock, addr, addrlen, limit_ms);
        if (result == NET_TIMED_OUT)
            return result;
        if (cancelled_by_signal(result))
            result = 0;
        else if (result == -1 && gui_nonblocking_socket_check(errno))
            gui_return_on_network_connect(&result);
    }
    if (abortflag)
        say_cancel_notice();
    return result;
}

int my_connect(int sock, const struct sockaddr *addr, unsigned addrlen)
{
    return connect_within(sock, addr, addrlen, connect_limit_ms);
}

// The idle limit as the socket's receive and send timeouts (SO_RCVTIMEO,
// SO_SNDTIMEO): a receive waits for at most that long for a byte, and a
// send for room in the socket's buffer, which a server that reads nothing
// never makes; in the kernel, at no cost per call.
static void socket_timeouts(int sock)
{
    if (sock == timed_sock && timed_ms == idle_limit_ms)
        return;
    struct timeval tv;
    tv.tv_sec = (time_t)(idle_limit_ms / 1000);
    tv.tv_usec = (suseconds_t)(idle_limit_ms % 1000 * 1000);
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    timed_sock = sock;
    timed_ms = idle_limit_ms;
}

// A receive that would wait lets the front end write out the messages it
// holds first. It is tried without waiting only while messages are held,
// so a front end that holds none sees the receives as they always were.
// *start, when given, is when the receive that may wait began.
static ssize_t receive(int sock, void *buf, size_t n, int flags, int64_t *start)
{
    if (gui_messages_pending()) {
        ssize_t result = platform_recv(sock, buf, n, flags | MSG_DONTWAIT);
        if (result != -1 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return result;
        gui_flush_messages();
    }
    if (start)
        *start = now_ms();
    waiting_sock = sock;
    ssize_t result = 0;
    if (!abortflag)
        result = platform_recv(sock, buf, n, flags);
    waiting_sock = -1;
    return result;
}

// send and receive share one loop: a call that failed because it would
// have to wait is waited for through the front end and made again. A
// receive waits for a byte up to the idle limit first, a send as long for
// room to take a byte. A call cancelled by a signal, or while waiting,
// counts as one never made.
static int transfer_loop(int sock, void *buf, int len, int flags, int sending)
{
    int result = 0;
    size_t n = (size_t)(len > 0 ? len : 0);
    if (sending && !abortflag)
        gui_flush_messages();
    int timed = idle_limit_ms != 0;
    if (timed)
        socket_timeouts(sock);
    while (!abortflag) {
        // A send's wait begins with it; a receive's once it would wait.
        int64_t start = sending ? now_ms() : 0;
        result = sending ? (int)platform_send(sock, buf, n, flags | MSG_NOSIGNAL)
                         : (int)receive(sock, buf, n, flags, timed ? &start : nullptr);
        if (cancelled_by_signal(result)) {
            result = 0;
            break;
        }
        if (result != -1)
            break;
        if (errno == EINTR)
            continue;
        // A blocking receive or send that waited out the socket's timeout;
        // a front end's non-blocking socket says EAGAIN at once.
        if (timed && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            now_ms() - start >= idle_limit_ms) {
            result = NET_TIMED_OUT;
            break;
        }
        if (!gui_nonblocking_socket_check(errno))
            break;
        gui_return_on_network_activity();
        if (abortflag) {
            result = 0;
            break;
        }
    }
    if (abortflag)
        say_cancel_notice();
    return result;
}

int my_send(int sock, const void *data, int len, int flags)
{
    return transfer_loop(sock, const_cast<void *>(data), len, flags, 1);
}

void net_say_send_failed(int result)
{
    if (result == NET_TIMED_OUT)
        gui_seterror("The server takes nothing sent to it for %d s, connection given up.\n",
                     net_idle_limit());
    else
        gui_seterror("send() failed: %s\n", gui_translate_errorcode(errno));
}

int my_recv(int sock, void *buf, int cap, int flags)
{
    return transfer_loop(sock, buf, cap, flags, 0);
}

int net_resolve(const char *host, net_addresses *out)
{
    out->count = 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0)
        return -1;
    for (const struct addrinfo *p = list; p && out->count < NET_ADDRESSES_CAP; p = p->ai_next) {
        if ((p->ai_family != AF_INET && p->ai_family != AF_INET6) || !p->ai_addr ||
            p->ai_addrlen > sizeof out->addr[0])
            continue;
        memset(&out->addr[out->count], 0, sizeof out->addr[0]);
        memcpy(&out->addr[out->count], p->ai_addr, p->ai_addrlen);
        out->len[out->count] = p->ai_addrlen;
        out->count++;
    }
    freeaddrinfo(list);
    return out->count > 0 ? 0 : -1;
}

int net_connect_server(const net_addresses *addresses, uint16_t port, int type,
                       const char *name)
{
    int64_t start = now_ms();
    int made = 0, said = 0, timed_out = 0;
    int err = EADDRNOTAVAIL;
    for (int i = 0; i < addresses->count; i++) {
        struct sockaddr_storage addr = addresses->addr[i];
        if (addr.ss_family == AF_INET6)
            ((struct sockaddr_in6 *)&addr)->sin6_port = htons(port);
        else
            ((struct sockaddr_in *)&addr)->sin_port = htons(port);
        int sock = my_socket(addr.ss_family, type, 0);
        if (sock < 0) {
            err = errno; // a family that the system does not offer
            continue;
        }
        made = 1;
        net_set_receive_buffer(sock);
        if (!said) {
            char shown[1024];
            url_host_text(shown, sizeof shown, name, 0, 0);
            gui_setstatus("connecting to: %s\n", shown);
        }
        said = 1;
        // Every address but the last may take half of the time left.
        int64_t limit = 0;
        if (connect_limit_ms != 0) {
            int64_t left = start + connect_limit_ms - now_ms();
            if (left <= 0) {
                my_closesocket(sock);
                timed_out = 1;
                break;
            }
            limit = i + 1 < addresses->count && left >= 2 ? left / 2 : left;
        }
        int connected = connect_within(sock, (const struct sockaddr *)&addr,
                                       addresses->len[i], limit);
        if (connected != NET_TIMED_OUT && connected != -1)
            return sock;
        timed_out = connected == NET_TIMED_OUT;
        err = errno;
        my_closesocket(sock);
    }
    if (!made) {
        gui_seterror("socket() failed: %s\n", gui_translate_errorcode(err));
        return NET_NO_SOCKET;
    }
    if (timed_out)
        gui_seterror("No connection to the server within %d s, given up.\n", net_connect_limit());
    else
        gui_seterror("connect() failed: %s\n", gui_translate_errorcode(err));
    return NET_NOT_CONNECTED;
}

void net_raw_failed(FILE **rawfile, const char *rawname, int *rawfailed)
{
    // The failed write's reason: a receive that succeeds after it leaves
    // errno as it was.
    int err = errno != 0 ? errno : EIO;
    gui_seterror("Write to '%s' failed: %s; the raw capture stops here.\n",
                 rawname ? rawname : "", strerror(err));
    *rawfile = nullptr;
    *rawfailed = 1;
}
