// Shared by the harnesses: the program's messages go to standard output,
// which the harnesses silence; libFuzzer reports on standard error.
#ifndef MQ_FUZZ_COMMON_H
#define MQ_FUZZ_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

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

// The file a transport harness records into: none for a probe; else a
// temporary file, which for a resumed download (resumed set) already holds
// a header-sized start, its length in *done.
inline FILE *fuzz_output(int probe, int resumed, int64_t *done)
{
    *done = 0;
    if (probe)
        return nullptr;
    FILE *out = tmpfile();
    if (out && resumed) {
        static const uint8_t start[800] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11};
        fwrite(start, 1, sizeof start, out);
        fflush(out);
        *done = (int64_t)sizeof start;
    }
    return out;
}

#endif
