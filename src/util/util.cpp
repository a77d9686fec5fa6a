// URL escaping, output file names, the client GUID and Base64. The text
// builder is inline in util.h.
#include "util/util.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Base64 digits of RFC 4648 (Table 1), then the pad character at index 64.
const char alphabet[66] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

static const char HEXDIGITS[] = "0123456789ABCDEF";

// Bytes that stand in a request line as they are: ASCII letters and digits
// and these 20 marks. '%' is among them, so an escape already in a
// reference passes unchanged and escaping is idempotent. The test is by
// value, never by locale.
static int passes(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9'))
        return 1;
    return c != '\0' && strchr("-_.!~*'()%;/?:@&=+$,", c) != nullptr;
}

// Value of an upper-case hex digit, or -1. Lower-case letters are not
// digits in an escape here.
static int hexvalue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int escape_url_string_n(char *dst, size_t cap, const char *src)
{
    size_t len = 0;
    if (cap == 0)
        return -1;
    for (const unsigned char *s = (const unsigned char *)src; *s; s++) {
        size_t need = passes(*s) ? 1 : 3;
        // Room for this byte and the terminator that follows everything.
        if (cap - len < need + 1 || len + need > (size_t)INT_MAX) {
            dst[0] = '\0';
            return -1;
        }
        if (need == 1) {
            dst[len++] = (char)*s;
        } else {
            dst[len++] = '%';
            dst[len++] = HEXDIGITS[*s >> 4];
            dst[len++] = HEXDIGITS[*s & 0x0F];
        }
    }
    dst[len] = '\0';
    return (int)len;
}

void escape_url_string(char *dst, const char *src)
{
    // The caller sizes dst for the worst case: three bytes a byte, plus one.
    escape_url_string_n(dst, 3 * strlen(src) + 1, src);
}

void unescape_url_string(char *dst, const char *src)
{
    const unsigned char *s = (const unsigned char *)src;
    for (;;) {
        unsigned char c = *s;
        // s[2] is looked at only when s[1] is a digit, so never past the
        // terminator.
        int hi = c == '%' ? hexvalue(s[1]) : -1;
        int lo = hi >= 0 ? hexvalue(s[2]) : -1;
        if (lo >= 0) {
            c = (unsigned char)(hi * 16 + lo);
            s += 3;
        } else {
            // Not an escape: the byte itself; a lone '%' stays and the
            // bytes after it are read as any others.
            s++;
        }
        *dst++ = (char)c;
        if (c == '\0')
            return;             // %00 ends the name as a terminator does
    }
}

void generate_valid_filename(char *name)
{
    // Without '/' the name cannot leave the current directory.
    char *w = name;
    for (const char *r = name;; r++) {
        if (*r != '/')
            *w++ = *r;
        if (*r == '\0')
            return;
    }
}

void randomize_guid(char *buf)
{
    int len = 0;
    buf[len++] = '{';
    srand((unsigned)time(nullptr));
    for (int i = 0; i < 32; i++) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            buf[len++] = '-';
        // Modulus 15: digits 0-9 and A-E, never F, as the player's are.
        int d = rand() % 15;
        buf[len++] = (char)(d <= 9 ? '0' + d : 'A' + (d - 10));
    }
    buf[len++] = '}';
    buf[len] = '\0';
}

int base64enc(const char *src, char *dst)
{
    const unsigned char *s = (const unsigned char *)src;
    size_t n = strlen(src);
    size_t len = 0;
    for (size_t i = 0; i < n; i += 3) {
        // A missing byte counts as 0 and its digit becomes the pad.
        uint32_t b0 = s[i];
        uint32_t b1 = i + 1 < n ? s[i + 1] : 0;
        uint32_t b2 = i + 2 < n ? s[i + 2] : 0;
        uint32_t v = b0 << 16 | b1 << 8 | b2;
        dst[len++] = alphabet[(v >> 18) & 63];
        dst[len++] = alphabet[(v >> 12) & 63];
        dst[len++] = i + 1 < n ? alphabet[(v >> 6) & 63] : alphabet[64];
        dst[len++] = i + 2 < n ? alphabet[v & 63] : alphabet[64];
    }
    dst[len] = '\0';
    // Callers encode credentials of at most 511 bytes; the clamp only keeps
    // the count an int for texts no caller has.
    return len + 1 > (size_t)INT_MAX ? INT_MAX : (int)(len + 1);
}

int32_t saturate_int32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
}
