// The receive ring: the reads of a stream, each served from the ring or
// after a receive into it, the raw capture of every block received, the
// look at bytes held and the end of the network side.
#include "net/net.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>

#include "gui/gui.h"

// The ring. Between calls both positions lie in [0, STREAMBUFFER_SIZE) and
// the ring is empty exactly when they are equal, so it holds at most
// STREAMBUFFER_SIZE - 1 bytes; inside readfromstream sb_inpos may reach
// STREAMBUFFER_SIZE after a receive that filled the buffer to its end.
uint8_t StreamBuffer[STREAMBUFFER_SIZE];
int32_t sb_inpos, sb_outpos;
static int networkeof, streameof;

// A position or a difference of positions, all within
// [-STREAMBUFFER_SIZE, 2 * STREAMBUFFER_SIZE), taken modulo the ring's size,
// a power of two.
static_assert((STREAMBUFFER_SIZE & (STREAMBUFFER_SIZE - 1)) == 0, "a power of two");
static inline int32_t ring_mod(int32_t v)
{
    return (int32_t)((uint32_t)v & (STREAMBUFFER_SIZE - 1));
}

void flushstream(void)
{
    sb_inpos = sb_outpos = 0;
    networkeof = streameof = 0;
    deadline_kind = -1;
}

int eos(void) { return streameof; }

// What a receive that the deadline did not let begin counts as (said).
enum { DEADLINE_PASSED = -4 };

// One receive into the ring at sb_inpos, of up to size bytes: the raw
// capture gets them first. A failure, the idle limit or a passed deadline
// is reported and ends the network side.
static void ring_receive(int sock, int32_t size, FILE *rawfile)
{
    int len = deadline_kind >= 0 && deadline_passed()
                  ? DEADLINE_PASSED
                  : my_recv(sock, StreamBuffer + sb_inpos, size, 0);
    if (len == DEADLINE_PASSED) {
        networkeof = 1;
    } else if (len == NET_TIMED_OUT) {
        gui_seterror("No data from the server for %d s, connection given up.\n",
                     net_idle_limit());
        networkeof = 1;
    } else if (len < 0) {
        gui_seterror("recv() failed: %s\n", gui_translate_errorcode(errno));
        networkeof = 1;
    } else if (len == 0) {
        networkeof = 1;
    } else {
        // A raw file in error gets nothing more, so that it holds no gap.
        if (rawfile && !ferror(rawfile))
            fwrite(StreamBuffer + sb_inpos, 1, (size_t)len, rawfile);
        sb_inpos += len;
    }
}

int readfromstream(int sock, void *dst, int32_t n, FILE *rawfile)
{
    uint8_t *out = (uint8_t *)dst;
    // Most reads, a packet's body among them, find their bytes held in one
    // run (up to the write position, or up to the end of the buffer when
    // the held bytes wrap): they are delivered at once.
    int32_t held_run = (sb_inpos >= sb_outpos ? sb_inpos : STREAMBUFFER_SIZE) - sb_outpos;
    if (n > 0 && n <= held_run) {
        memcpy(out, StreamBuffer + sb_outpos, (size_t)n);
        sb_outpos = ring_mod(sb_outpos + n);
        return n;
    }
    int32_t count = 0;
    while (!streameof && n > 0) {
        int32_t free_room = ring_mod(sb_outpos - sb_inpos);
        if (free_room == 0)
            free_room = STREAMBUFFER_SIZE;
        // Receive only when more than half the ring is free and what it
        // holds is not the whole read, into all the contiguous room: up to
        // the byte before the read position, or up to the end of the
        // buffer when the read position is not ahead. A read that the ring
        // holds never waits: a server that answers a command and then waits
        // for the next one has sent all there is.
        if (!networkeof && free_room > STREAMBUFFER_SIZE / 2 &&
            STREAMBUFFER_SIZE - free_room < n) {
            int32_t size = sb_outpos - sb_inpos - 1;
            if (size < 0)
                size = STREAMBUFFER_SIZE - sb_inpos;
            ring_receive(sock, size, rawfile);
        }
        // Compared before the reduction, so that a receive that filled the
        // whole ring is not taken for an empty one.
        if (sb_outpos != sb_inpos) {
            sb_inpos = ring_mod(sb_inpos);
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
                sb_outpos = ring_mod(sb_outpos + run);
            } while (n > 0 && sb_outpos != sb_inpos);
        } else if (networkeof) {
            streameof = 1;
        }
    }
    return count;
}

const uint8_t *ring_peek(int32_t n)
{
    int32_t free_room = ring_mod(sb_outpos - sb_inpos);
    if (free_room == 0 || n <= 0)
        return nullptr;
    // The held bytes run from sb_outpos up to sb_inpos, or to the end of the
    // buffer when they wrap.
    int32_t end = sb_inpos > sb_outpos ? sb_inpos : STREAMBUFFER_SIZE;
    return end - sb_outpos >= n ? StreamBuffer + sb_outpos : nullptr;
}

void ring_skip(int32_t n)
{
    sb_outpos = ring_mod(sb_outpos + n);
}

const uint8_t *ring_look(int sock, int32_t n, int32_t *have, FILE *rawfile)
{
    if (n > STREAMBUFFER_SIZE - 1)
        n = STREAMBUFFER_SIZE - 1;
    int32_t held = ring_mod(sb_inpos - sb_outpos);
    // The held bytes, in their order, go to the start of the buffer when
    // they wrap or when n would not fit in one run after them.
    if (sb_inpos < sb_outpos || sb_outpos + n > STREAMBUFFER_SIZE - 1) {
        std::rotate(StreamBuffer, StreamBuffer + sb_outpos, StreamBuffer + STREAMBUFFER_SIZE);
        sb_outpos = 0;
        sb_inpos = held;
    }
    while (held < n && !networkeof) {
        // Up to the byte before the end: the ring is never full, so that
        // full and empty stay apart.
        ring_receive(sock, STREAMBUFFER_SIZE - 1 - sb_inpos, rawfile);
        held = sb_inpos - sb_outpos;
    }
    *have = held;
    return StreamBuffer + sb_outpos;
}
