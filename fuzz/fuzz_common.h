// Shared by the harnesses: the program's messages go to standard output,
// which the harnesses silence; libFuzzer reports on standard error.
#ifndef MQ_FUZZ_COMMON_H
#define MQ_FUZZ_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

#include "transport/transport.h"

static inline void fuzz_silence(void)
{
    if (!freopen("/dev/null", "w", stdout))
        fclose(stdout);
}

// A server's bytes, fed from the input through the receive seam (net.h:
// net_set_recv(fuzz_feed_recv)); what the client sends is taken whole and
// dropped (net_set_send(fuzz_take_send)).
inline const uint8_t *fuzz_feed;
inline size_t fuzz_feed_len, fuzz_feed_pos;

inline void fuzz_feed_from(const uint8_t *data, size_t len)
{
    fuzz_feed = data;
    fuzz_feed_len = len;
    fuzz_feed_pos = 0;
}

inline ssize_t fuzz_feed_recv(int, void *buf, size_t cap, int)
{
    size_t n = fuzz_feed_len - fuzz_feed_pos < cap ? fuzz_feed_len - fuzz_feed_pos : cap;
    memcpy(buf, fuzz_feed + fuzz_feed_pos, n);
    fuzz_feed_pos += n;
    return (ssize_t)n;
}

inline ssize_t fuzz_take_send(int, const void *, size_t len, int) { return (ssize_t)len; }

// An exact-size copy of the input (free it), so that a read past the
// bytes given is seen.
inline uint8_t *fuzz_copy(const uint8_t *data, size_t size)
{
    uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
    memcpy(copy, data, size);
    return copy;
}

// The call of a transport harness, as the mode byte says: bit 0 a probe
// (nothing stored), bit 1 a resumed download (the file already holds a
// header-sized start), bit 2 live, bit 3 the -d dump, bits 4-5 a time
// limit in minutes. The header or document goes to buffer.
struct fuzz_call {
    play_call call;
    stream_info info;
    FILE *out;
};

inline void fuzz_call_begin(fuzz_call *f, int mode, char *buffer, int32_t cap)
{
    static char hostname[512] = "127.0.0.1";
    int probe = mode & 1;
    int64_t done = 0;
    f->info = stream_info{};
    f->out = probe ? nullptr : tmpfile();
    if (f->out && (mode & 2)) {
        static const uint8_t start[800] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11};
        fwrite(start, 1, sizeof start, f->out);
        fflush(f->out);
        done = (int64_t)sizeof start;
    }
    play_call &call = f->call;
    call = play_call{};
    call.target.hostname = hostname;
    call.target.path = "/clip.wmv";
    call.clientguid = "{00000000-0000-0000-0000-000000000000}";
    call.live = (mode & 4) != 0;
    call.resume = done;
    call.dumpheaders = mode & 8;
    call.buffer = buffer;
    call.buffersize = cap;
    call.rec.headeronly = probe;
    call.rec.outfile = f->out;
    call.rec.bytesdone = done;
    call.rec.info = &f->info;
    call.rec.maxms = ((mode >> 4) & 3) * 60000;
}

inline void fuzz_call_end(fuzz_call *f)
{
    if (f->out)
        fclose(f->out);
}

#endif
