// net.h: socket wrappers that honour cancellation, the resolving of a
// server's name (getaddrinfo, IPv4 and IPv6) and the connection to one of
// its addresses, and the receive ring through which every received byte
// passes.
//
// abortflag is the process-wide cancellation flag, set from the interrupt
// handler or by gui_abort and read afresh at every test. A wrapper called
// while it is set returns 0 without touching the socket; a platform call
// interrupted by a signal that set it returns 0 as well.
//
// A signal handler cancels through cancel_from_signal, which sets the flag
// and keeps the handler's notice (a static text); it writes nothing, so it
// is safe in any handler. The notice is said by say_cancel_notice, through
// gui_seterror, followed by gui_flush_messages: the wrappers call it when
// they find the flag set, and so do the transfer and the driver where they
// test it. So the notice stands after every message that came before it,
// whatever the front end holds back, and is shown at once.
//
// Before a call that may wait for the network the wrappers have the front
// end write out the messages it holds (gui.h): before connect and send, and
// before a receive that would wait, found by trying it without waiting
// first while the front end holds messages.
//
// The ring (16 KiB, process-wide) turns the byte-at-a-time reads of the
// reply header and chunk headers into few receives: a receive is made only
// when the ring does not hold all of a read and more than half of it is
// free, and asks for all the contiguous free room. So a read of bytes that
// came already never waits for more, as a protocol of commands and
// replies needs. Every block received is appended to the raw capture file, when
// one is given, before any of it is delivered. One transfer at a time.
//
// The files: net.cpp the wrappers, the limits and deadlines, resolving and
// connecting; ring.cpp the receive ring.
//
// Time limits, a process-wide setting (none at start): the idle limit is
// how long a receive waits for a byte, and a send for room to take one (a
// server that reads nothing fills both windows), and a connect is given up
// after 30 s, or after the idle limit when that is shorter. A wrapper whose
// limit passed returns NET_TIMED_OUT; a send that took part of its bytes
// returns their count, and the rest waits anew. A receive or a send waits
// in the kernel, the idle limit being its socket's receive and send
// timeouts (set once a socket), a connect in poll; so
// waiting costs no CPU, a receive no extra call, and a signal that sets
// abortflag ends the wait at once.
#ifndef MQ_NET_H
#define MQ_NET_H

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <sys/socket.h>
#include <sys/types.h>

extern volatile sig_atomic_t abortflag;

void cancel_from_signal(const char *notice);
void say_cancel_notice(void);

int my_socket(int family, int type, int protocol);
int my_connect(int sock, const struct sockaddr *addr, unsigned addrlen);
int my_send(int sock, const void *data, int len, int flags);
// Says why a send of my_send's result failed: "The server takes nothing
// sent to it for N s, connection given up." for the idle limit, else
// "send() failed: " and the system's text.
void net_say_send_failed(int result);
int my_recv(int sock, void *buf, int cap, int flags);
int my_closesocket(int sock);

// 30: seconds a connect may take at most.
enum { NET_TIMED_OUT = -2, CONNECT_LIMIT_S = 30 };

// A transfer's socket gets a fixed receive buffer of RECEIVE_BUFFER bytes
// (SO_RCVBUF; the kernel doubles it for its bookkeeping and bounds it by
// net.core.rmem_max), set before the connect so that the window scale
// offered fits it. It holds seconds of a stream while the program is held
// back (a slow disk, a full pipe), so the server's window stays open; and
// the ring's small receives no longer make the kernel grow an auto-tuned
// buffer and announce the larger window again and again, which cost about
// a sixth of the program's CPU time on a fast stream. The kernel uses the
// memory only for data that waits to be read. A refusal is ignored: the
// system's buffer stays.
enum { RECEIVE_BUFFER = 4 << 20 };
void net_set_receive_buffer(int sock);

// Waits until sock has one of events (sock -1: none, a sleep) or limit_ms
// pass (-1: no limit). A signal that sets abortflag ends the wait at once,
// one that came just before it began too. 1: ready, or the wait failed
// and the call that follows will say why; 0: abortflag is set;
// NET_TIMED_OUT.
int net_wait(int sock, short events, int64_t limit_ms);

// seconds 0 lifts both limits (a wait lasts as long as the system lets it).
void net_set_idle_limit(int seconds);
int net_idle_limit(void);      // seconds, 0: none
int net_connect_limit(void);   // seconds, 0: none

// A deadline over many receives, on top of the idle limit that bounds each
// one: a server that trickles its bytes, or sends only what stores nothing,
// keeps every receive short. A reply or a stream header must come whole
// within the idle limit from its start, and a stream must store a packet
// within it. net_deadline_begin(kind) starts one, the idle limit from now
// (none while there is no idle limit); net_deadline_renew() starts it again
// at the next receive (a packet was stored: cheap enough for every packet);
// net_deadline_end() lifts it, and so does flushstream. It is tested before
// every receive: once it has passed, the stream ends as at the idle limit,
// said with the kind's message (N the idle limit). A receive begun before
// it passed still waits up to the idle limit, so what a deadline bounds is
// given up within twice the limit at most.
enum net_deadline_kind {
    // "The server's reply did not come whole within N s, connection given up."
    NET_DEADLINE_REPLY,
    // "No reply from the server for N s, connection given up."
    NET_DEADLINE_COMMAND,
    // "The stream header did not come whole within N s, connection given up."
    NET_DEADLINE_HEADER,
    // "No packet stored for N s, connection given up."
    NET_DEADLINE_PACKET,
};
void net_deadline_begin(net_deadline_kind kind);
void net_deadline_renew(void);
void net_deadline_end(void);

// 16 KiB: the ring; see above. Each receive is a system call with a fixed
// cost: with a ring of 4096 bytes (receives of 2 to 4 KiB) it was about an
// eighth of the program's CPU time on a fast stream of small packets; with
// 16 KiB the receives take 8 to 16 KiB, and a larger ring gained nothing
// more.
enum { STREAMBUFFER_SIZE = 16384 };
extern uint8_t StreamBuffer[STREAMBUFFER_SIZE];
extern int32_t sb_inpos, sb_outpos;

void flushstream(void);
int eos(void);
// Delivers n bytes into dst unless the stream ends first; returns the count
// delivered. A result below n means the stream ended; eos() is then 1. A
// receive that fails or reaches the idle limit ends the stream, reported
// ("No data from the server for 60 s, connection given up.\n"), and so
// does a deadline that passed (above).
int readfromstream(int sock, void *dst, int32_t n, FILE *rawfile);
// readfromstream into the raw capture *rawfile: a capture whose write
// failed is reported once ("Write to '%s' failed: %s; the raw capture stops
// here.\n", with rawname), *rawfile becomes nullptr and *rawfailed 1; the
// recording goes on. Inline: every byte of a stream comes through here.
void net_raw_failed(FILE **rawfile, const char *rawname, int *rawfailed);
inline int32_t net_read_captured(int sock, void *dst, int32_t n, FILE **rawfile,
                                 const char *rawname, int *rawfailed)
{
    errno = 0;
    int32_t got = readfromstream(sock, dst, n, *rawfile);
    if (*rawfile && ferror(*rawfile))
        net_raw_failed(rawfile, rawname, rawfailed);
    return got;
}

// The next n bytes in place, when the ring holds them in one run (and
// readfromstream would so deliver them without receiving); nullptr
// otherwise.
// ring_skip(n) then delivers them: the two together do what
// readfromstream(sock, dst, n, rawfile) would, without the copy.
const uint8_t *ring_peek(int32_t n);
void ring_skip(int32_t n);

// The next bytes of the stream in place, without delivering them: at
// least n of them (n up to STREAMBUFFER_SIZE - 1), receiving as needed,
// unless the stream ends first; *have receives how many the result holds
// (it may hold more than n). The held bytes are moved to the start of the
// ring first when they would not lie in one run. A receive that fails or
// reaches the idle limit is reported and ends the stream, as in
// readfromstream; every block received goes to rawfile first.
const uint8_t *ring_look(int sock, int32_t n, int32_t *have, FILE *rawfile);

// Test seams: the platform receive that my_recv calls (recv by default),
// and the platform send of my_send (send by default).
typedef ssize_t (*net_recv_fn)(int sock, void *buf, size_t cap, int flags);
void net_set_recv(net_recv_fn fn);
typedef ssize_t (*net_send_fn)(int sock, const void *buf, size_t len, int flags);
void net_set_send(net_send_fn fn);

// A server's addresses, as the resolver gives them (IPv4 and IPv6, in the
// order it prefers), at most NET_ADDRESSES_CAP of them; the port is set at
// the connect. Kept by the caller for as long as it connects there.
enum { NET_ADDRESSES_CAP = 16 };
struct net_addresses {
    int count;
    socklen_t len[NET_ADDRESSES_CAP];
    struct sockaddr_storage addr[NET_ADDRESSES_CAP];
};

// The addresses of host, a name or a numeric IPv4 or IPv6 address (without
// brackets), through getaddrinfo, which may wait for a name server. 0, or
// -1 when it has none (out->count is then 0).
int net_resolve(const char *host, net_addresses *out);

// A connection to a server at one of its addresses, at port, on a socket
// of type. Says "connecting to: %s\n" with name (the server as it is
// named; an IPv6 address in brackets), and tries each address in turn until one connects, as curl
// does: every one but the last may take half of the time left of the
// connect limit, so that an address that does not answer leaves time for
// the next one; the limit bounds them all. Says why the last one failed
// ("socket() failed: %s\n", "connect() failed: %s\n", or the connect
// limit); an address whose family the system does not offer is passed
// over. Returns the connected socket (with the receive buffer set),
// NET_NO_SOCKET when no socket could be made, or NET_NOT_CONNECTED.
enum { NET_NO_SOCKET = -1, NET_NOT_CONNECTED = -3 };
int net_connect_server(const net_addresses *addresses, uint16_t port, int type,
                       const char *name);

// ---------------------------------------------------------------------------
// The network's own, shared by its files. Not for callers.

// The kind of the deadline that runs (net_deadline_kind), -1: none. Before
// a receive: whether the deadline passed, said when it did.
extern int deadline_kind;
int deadline_passed(void);

#endif
