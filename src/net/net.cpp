// Socket wrappers and the receive ring.
#include "net/net.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "gui/gui.h"

volatile sig_atomic_t abortflag = 0;

void gui_abort(void) { abortflag = 1; }

// The notice of the signal that cancelled, until it is said. A lock-free
// atomic, so that a handler may store it whatever it interrupted.
static std::atomic<const char *> pending_notice{nullptr};
static_assert(std::atomic<const char *>::is_always_lock_free,
              "a signal handler stores the notice");

void cancel_from_signal(const char *notice)
{
    pending_notice.store(notice);
    abortflag = 1;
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

int my_socket(int family, int type, int protocol)
{
    int sock = socket(family, type, protocol);
    if (sock != -1)
        gui_prepareasyncsocket(sock);
    return sock;
}

int my_closesocket(int sock)
{
    gui_restoresyncsocket(sock);
    return close(sock);
}

// A call that a signal interrupted after it set abortflag counts as a call
// that was never made: it returns 0, like every wrapper under a set flag.
static int cancelled_by_signal(int result)
{
    return result == -1 && errno == EINTR && abortflag;
}

int my_connect(int sock, const struct sockaddr *addr, unsigned addrlen)
{
    int result = 0;
    if (!abortflag) {
        gui_flush_messages();
        result = connect(sock, addr, addrlen);
        if (cancelled_by_signal(result))
            result = 0;
        else if (result == -1 && gui_nonblocking_socket_check(errno))
            gui_return_on_network_connect(&result);
    }
    if (abortflag)
        say_cancel_notice();
    return result;
}

// A receive that would wait lets the front end write out the messages it
// holds first. It is tried without waiting only while messages are held,
// so a front end that holds none sees the receives as they always were.
static ssize_t receive(int sock, void *buf, size_t n, int flags)
{
    if (gui_messages_pending()) {
        ssize_t result = platform_recv(sock, buf, n, flags | MSG_DONTWAIT);
        if (result != -1 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return result;
        gui_flush_messages();
    }
    return platform_recv(sock, buf, n, flags);
}

// send and receive share one loop: a call that failed because it would
// have to wait is waited for through the front end and made again. A call
// cancelled by a signal, or while waiting, counts as one never made.
static int transfer_loop(int sock, void *buf, int len, int flags, int sending)
{
    int result = 0;
    size_t n = (size_t)(len > 0 ? len : 0);
    if (sending && !abortflag)
        gui_flush_messages();
    while (!abortflag) {
        result = sending ? (int)send(sock, buf, n, flags | MSG_NOSIGNAL)
                         : (int)receive(sock, buf, n, flags);
        if (cancelled_by_signal(result)) {
            result = 0;
            break;
        }
        if (result != -1)
            break;
        if (errno == EINTR)
            continue;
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

int my_recv(int sock, void *buf, int cap, int flags)
{
    return transfer_loop(sock, buf, cap, flags, 0);
}

// The ring. Between calls both positions lie in [0, 4096) and the ring is
// empty exactly when they are equal, so it holds at most 4095 bytes; inside
// readfromstream sb_inpos may reach 4096 after a receive that filled the
// buffer to its end.
uint8_t StreamBuffer[STREAMBUFFER_SIZE];
int32_t sb_inpos, sb_outpos;
static int networkeof, streameof;

void flushstream(void)
{
    sb_inpos = sb_outpos = 0;
    networkeof = streameof = 0;
}

int eos(void) { return streameof; }

int readfromstream(int sock, void *dst, int32_t n, FILE *rawfile)
{
    uint8_t *out = (uint8_t *)dst;
    int32_t count = 0;
    while (!streameof && n > 0) {
        int32_t free_room = (sb_outpos - sb_inpos + STREAMBUFFER_SIZE) % STREAMBUFFER_SIZE;
        if (free_room == 0)
            free_room = STREAMBUFFER_SIZE;
        // Receive only when more than half the ring is free, into all the
        // contiguous room: up to the byte before the read position, or up
        // to the end of the buffer when the read position is not ahead.
        if (!networkeof && free_room > STREAMBUFFER_SIZE / 2) {
            int32_t size = sb_outpos - sb_inpos - 1;
            if (size < 0)
                size = STREAMBUFFER_SIZE - sb_inpos;
            int len = my_recv(sock, StreamBuffer + sb_inpos, size, 0);
            if (len == -1) {
                gui_seterror("recv() failed: %s\n", gui_translate_errorcode(errno));
                networkeof = 1;
            } else if (len == 0) {
                networkeof = 1;
            } else {
                if (rawfile)
                    fwrite(StreamBuffer + sb_inpos, 1, (size_t)len, rawfile);
                sb_inpos += len;
            }
        }
        // Compared before the reduction, so that a receive that filled the
        // whole ring is not taken for an empty one.
        if (sb_outpos != sb_inpos) {
            sb_inpos %= STREAMBUFFER_SIZE;
            // Deliver contiguous runs: up to the write position, or up to
            // the end of the buffer when the held bytes wrap.
            do {
                int32_t end = sb_inpos > sb_outpos ? sb_inpos : STREAMBUFFER_SIZE;
                int32_t run = end - sb_outpos;
                if (run > n)
                    run = n;
                memcpy(out, StreamBuffer + sb_outpos, (size_t)run);
                out += run;
                n -= run;
                count += run;
                sb_outpos = (sb_outpos + run) % STREAMBUFFER_SIZE;
            } while (n > 0 && sb_outpos != sb_inpos);
        } else if (networkeof) {
            streameof = 1;
        }
    }
    return count;
}
