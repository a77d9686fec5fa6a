// The reply header reader, the classification, the chunk loop with header
// assembly, packet placement and completion: a whole reply as it comes off
// the network, stored into a temporary file. The first input byte chooses
// probe or stream transfer, a resumed file, and (bit 5) a server that never
// stops sending: after the input come header lines without end, or with
// bit 6 too one line without end. Neither can end a reply header, and
// neither frames a chunk (their length fields never match their
// confirmation), so every reader stops within a few buffers of it; a
// transfer that reads on to the cap has read past the header's limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"
#include "net/net.h"
#include "mmsh/mmsh.h"

static const uint8_t *feed;
static size_t feed_len, feed_pos;
static const char *tail;        // repeated after the input; or null
static size_t tail_len, tail_sent;

// 1 MiB: the reply header reader stops at 64 KiB, a chunk body at 64 KiB,
// and the ring reads 16 KiB ahead; far less than this.
enum { TAIL_CAP = 1 << 20 };

static ssize_t feed_recv(int, void *buf, size_t cap, int)
{
    size_t n = feed_len - feed_pos < cap ? feed_len - feed_pos : cap;
    memcpy(buf, feed + feed_pos, n);
    feed_pos += n;
    if (n > 0 || !tail)
        return (ssize_t)n;
    if (tail_sent >= TAIL_CAP)
        abort(); // the transfer reads as long as the server sends
    for (char *out = (char *)buf; n < cap; n++)
        out[n] = tail[(tail_sent + n) % tail_len];
    tail_sent += n;
    return (ssize_t)n;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_silence();
    net_set_recv(feed_recv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static char buffer[65536];
    stream_info info = {};
    int mode = data[0];
    feed = data + 1;
    feed_len = size - 1;
    feed_pos = 0;
    // Periods of 22 and 3 bytes: a chunk's length field and its confirmation,
    // 8 bytes apart, never read the same two bytes of either.
    static const char lines[] = "X-Filler: 0123456789\r\n", line[] = "abc";
    tail = (mode & 0x20) ? ((mode & 0x40) ? line : lines) : nullptr;
    tail_len = (mode & 0x40) ? sizeof line - 1 : sizeof lines - 1;
    tail_sent = 0;
    abortflag = 0;
    FILE *out = (mode & 1) ? tmpfile() : nullptr;
    int32_t done = 0;
    if (out && (mode & 2)) {
        // A resumed download: the file already holds a header-sized start.
        static const uint8_t start[200] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11};
        fwrite(start, 1, sizeof start, out);
        done = (int32_t)sizeof start;
    }
    play_call c{};
    c.rec.headeronly = out == nullptr;
    c.dumpheaders = mode & 4;
    c.rec.outfile = out;
    c.rec.bytesdone = done;
    c.buffer = buffer;
    c.buffersize = sizeof buffer;
    c.rec.info = &info;
    c.rec.maxms = ((mode >> 3) & 3) * 60000;
    record_result result;
    transport_call_begin(&c, &result);
    transfer_receive(0, &c, &result);
    if (out)
        fclose(out);
    return 0;
}
