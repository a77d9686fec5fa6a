// MD5 (RFC 1321), for Digest credentials, and the reading of Base64.
#include <cstring>

#include "util/util.h"

namespace {

// The running hash. md5 seeds it, each call of block adds one block's result into it, so blocks
// must come in message order, and the digest is its four words from a to d.
struct md5_state {
    uint32_t a, b, c, d;
};

// n must be 1 to 31, since a shift by 32 is undefined for a 32-bit value; SHIFT holds 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return x << n | x >> (32 - n); }

// The per-step shifts and the constants floor(abs(sin(i + 1)) * 2^32).
const int SHIFT[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                       5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                       4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                       6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// One 64-byte block; its words are little-endian.
void block(md5_state *s, const uint8_t *p)
{
    uint32_t m[16];
    // Building each word from shifted bytes gives the same result on any host byte order and needs
    // no alignment of p.
    for (int i = 0; i < 16; i++)
        m[i] = (uint32_t)p[4 * i] | (uint32_t)p[4 * i + 1] << 8 | (uint32_t)p[4 * i + 2] << 16 |
               (uint32_t)p[4 * i + 3] << 24;
    uint32_t a = s->a, b = s->b, c = s->c, d = s->d;
    // Each run of 16 steps uses every message word once, in its own order: step 16 takes word 81 &
    // 15 = 1, step 17 word 86 & 15 = 6.
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // The order matters: d, c and b each take their neighbour's old value before it is
        // overwritten, and a is still the old one in the sum.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + K[i] + m[g], SHIFT[i]);
        a = t;
    }
    s->a += a;
    s->b += b;
    s->c += c;
    s->d += d;
}

int digit_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

} // namespace

void md5(const void *data, size_t len, uint8_t digest[MD5_SIZE])
{
    md5_state s = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const uint8_t *p = (const uint8_t *)data;
    // len rounded down to a multiple of 64: 130 gives 128, which leaves 2 bytes for the tail.
    size_t whole = len & ~(size_t)63;
    for (size_t i = 0; i < whole; i += 64)
        block(&s, p + i);
    // The tail, a 1 bit, zeros, and the length in bits (64 bits,
    // little-endian) fill one or two last blocks.
    uint8_t tail[128] = {0};
    size_t rest = len - whole;
    memcpy(tail, p + whole, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8 length bytes need 9 bytes of room: a rest of 55 still fits one
    // block, 56 takes two.
    size_t total = rest + 1 + 8 <= 64 ? 64 : 128;
    uint64_t bits = (uint64_t)len * 8;
    for (int i = 0; i < 8; i++)
        tail[total - 8 + (size_t)i] = (uint8_t)(bits >> (8 * i));
    for (size_t i = 0; i < total; i += 64)
        block(&s, tail + i);
    const uint32_t words[4] = {s.a, s.b, s.c, s.d};
    // Low byte of each word first: digest[5] is bits 8 to 15 of s.b.
    for (int i = 0; i < 16; i++)
        digest[i] = (uint8_t)(words[i / 4] >> (8 * (i % 4)));
}

void md5_hex(const void *data, size_t len, char hex[MD5_HEX_CAP])
{
    uint8_t d[MD5_SIZE];
    md5(data, len, d);
    for (int i = 0; i < MD5_SIZE; i++) {
        hex[2 * i] = "0123456789abcdef"[d[i] >> 4];
        hex[2 * i + 1] = "0123456789abcdef"[d[i] & 15];
    }
    hex[32] = '\0';
}

int64_t base64dec(const char *src, size_t len, uint8_t *dst, size_t cap)
{
    // An empty text passes and decodes to 0 bytes.
    if (len % 4 != 0)
        return -1;
    size_t out = 0;
    for (size_t i = 0; i < len; i += 4) {
        int last = i + 4 == len;
        // '=' may stand for the last one or two digits of the last group.
        int pads = last && src[i + 3] == '=' ? (src[i + 2] == '=' ? 2 : 1) : 0;
        uint32_t v = 0;
        for (int j = 0; j < 4; j++) {
            // Padding counts as zero bits; a '=' anywhere else has no digit value and fails the
            // text.
            int d = j >= 4 - pads ? 0 : digit_value(src[i + (size_t)j]);
            if (d < 0)
                return -1;
            v = v << 6 | (uint32_t)d;
        }
        // "TWE=" has one pad: v is 0x4D6100 and the top two bytes, "Ma", are stored.
        size_t n = 3 - (size_t)pads;
        // out never exceeds cap, so the subtraction cannot wrap. On failure dst keeps the groups
        // already written.
        if (n > cap - out)
            return -1;
        for (size_t j = 0; j < n; j++)
            dst[out++] = (uint8_t)(v >> (16 - 8 * j));
    }
    return (int64_t)out;
}
