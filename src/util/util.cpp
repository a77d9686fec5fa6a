// URL escaping, output file names and templates, control escapes, the
// client GUID, Base64 and sizes. The text builder is inline in util.h; the
// hosts and addresses are in hosts.cpp.
#include "util/util.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <strings.h>
#include <arpa/inet.h>
#include <sys/socket.h>

// Base64 digits of RFC 4648 (Table 1), then the pad character at index 64.
const char alphabet[66] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

static const char HEXDIGITS[] = "0123456789ABCDEF";

// The two upper-case hex digits of c at dst.
static void hex_pair(char *dst, unsigned char c)
{
    dst[0] = HEXDIGITS[c >> 4];
    dst[1] = HEXDIGITS[c & 0x0F];
}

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
            hex_pair(dst + len, *s);
            len += 2;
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

// Whether the whole text is valid UTF-8: shortest forms only, no
// surrogates, nothing above U+10FFFF.
static int valid_utf8(const unsigned char *s)
{
    while (*s) {
        unsigned c = *s;
        int more;
        uint32_t least;
        if (c < 0x80) {
            s++;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF)
            more = 1, least = 0x80;
        else if (c >= 0xE0 && c <= 0xEF)
            more = 2, least = 0x800;
        else if (c >= 0xF0 && c <= 0xF4)
            more = 3, least = 0x10000;
        else
            return 0;
        uint32_t cp = c & (0x3Fu >> more);
        // A terminator is no continuation byte, so nothing past it is read.
        for (int i = 1; i <= more; i++) {
            if ((s[i] & 0xC0) != 0x80)
                return 0;
            cp = cp << 6 | (s[i] & 0x3Fu);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        s += more + 1;
    }
    return 1;
}

// Bytes of the control character that starts at s (not the terminator):
// 1 or 2, or 0 when none starts there.
static int control_length(const unsigned char *s, int utf8)
{
    if (s[0] < 0x20 || s[0] == 0x7F)
        return 1;
    if (utf8)
        return s[0] == 0xC2 && s[1] >= 0x80 && s[1] <= 0x9F ? 2 : 0;
    return s[0] >= 0x80 && s[0] <= 0x9F ? 1 : 0;
}

int printable_text_n(char *dst, size_t cap, const char *src, int keep_lines)
{
    const unsigned char *s = (const unsigned char *)src;
    int utf8 = valid_utf8(s);
    size_t len = 0;
    if (cap == 0)
        return -1;
    while (*s) {
        int n = control_length(s, utf8);
        if (keep_lines && (s[0] == '\n' || (s[0] == '\r' && (s[1] == '\n' || s[1] == '\0'))))
            n = 0;
        size_t need = n ? 4 * (size_t)n : 1;
        // Room for this character and the terminator after everything.
        if (cap - len < need + 1 || len + need > (size_t)INT_MAX) {
            dst[len] = '\0';
            return -1;
        }
        if (n == 0)
            dst[len++] = (char)*s++;
        for (int i = 0; i < n; i++, s++) {
            dst[len++] = '\\';
            dst[len++] = 'x';
            hex_pair(dst + len, *s);
            len += 2;
        }
    }
    dst[len] = '\0';
    return (int)len;
}

int safe_filename(char *name, size_t cap)
{
    unsigned char *s = (unsigned char *)name;
    int utf8 = valid_utf8(s);
    for (size_t i = 0; s[i];) {
        int n = control_length(s + i, utf8);
        if (n == 0) {
            i++;
            continue;
        }
        memset(s + i, '_', (size_t)n);
        i += (size_t)n;
    }
    if (name[0] != '.' && name[0] != '-')
        return 0;
    size_t len = strlen(name);
    if (len + 2 > cap)
        return -1;
    memmove(name + 1, name, len + 1);
    name[0] = '_';
    return 0;
}

// A text being written into dst[0, cap): what does not fit sets full, and
// nothing after it is written.
struct text_out {
    char *dst;
    size_t cap;
    size_t len;
    int full;
};

static void put(text_out *o, const char *s, size_t n)
{
    if (o->full || n >= o->cap - o->len) {
        o->full = 1;
        return;
    }
    memcpy(o->dst + o->len, s, n);
    o->len += n;
    o->dst[o->len] = '\0';
}

// An empty text in dst; -1 when there is no room even for that.
static int start(text_out *o, char *dst, size_t cap)
{
    *o = {dst, cap, 0, 0};
    if (cap == 0)
        return -1;
    dst[0] = '\0';
    return 0;
}

// The result of a finished text: its length, or -1 with dst emptied.
static int finish(text_out *o)
{
    if (o->full || o->len > (size_t)INT_MAX) {
        o->dst[0] = '\0';
        return -1;
    }
    return (int)o->len;
}

// The first bytes of text, at most cap of them, ending before a UTF-8
// character that would not fit whole.
static size_t cut_utf8(const char *text, size_t cap)
{
    size_t n = strlen(text);
    if (n <= cap)
        return n;
    // A continuation byte, 10xxxxxx, is never the start of a character.
    while (cap > 0 && ((unsigned char)text[cap] & 0xC0) == 0x80)
        cap--;
    return cap;
}

static void put_number(text_out *o, const char *format, long long v)
{
    char num[32]; // "%lld" of any 64-bit value takes at most 20 characters
    int n = snprintf(num, sizeof num, format, v);
    if (n > 0 && (size_t)n < sizeof num)
        put(o, num, (size_t)n);
}

// One field of the template, the character after its '%'. 0, or -1 for a
// character that names no field.
static int put_field(text_out *o, char field, const name_fields *f)
{
    const struct tm *t = f->start;
    switch (field) {
    case 'Y': put_number(o, "%04lld", (long long)t->tm_year + 1900); return 0;
    case 'm': put_number(o, "%02lld", (long long)t->tm_mon + 1); return 0;
    case 'd': put_number(o, "%02lld", (long long)t->tm_mday); return 0;
    case 'H': put_number(o, "%02lld", (long long)t->tm_hour); return 0;
    case 'M': put_number(o, "%02lld", (long long)t->tm_min); return 0;
    case 'S': put_number(o, "%02lld", (long long)t->tm_sec); return 0;
    case 'n': put(o, f->urlname, strlen(f->urlname)); return 0;
    case 't': put(o, f->title, cut_utf8(f->title, NAME_TITLE_CAP)); return 0;
    case '%': put(o, "%", 1); return 0;
    default: return -1;
    }
}

// Makes the text of a field, dst[from, end), safe in a path: every '/'
// goes, so that no field makes or leaves a directory, and every control
// character becomes '_'. Returns the new end.
static size_t clean_field(char *dst, size_t from, size_t end)
{
    size_t w = from;
    for (size_t r = from; r < end; r++)
        if (dst[r] != '/')
            dst[w++] = dst[r];
    dst[w] = '\0';
    unsigned char *s = (unsigned char *)dst + from;
    int utf8 = valid_utf8(s);
    for (size_t i = 0; s[i];) {
        int n = control_length(s + i, utf8);
        if (n == 0) {
            i++;
            continue;
        }
        memset(s + i, '_', (size_t)n);
        i += (size_t)n;
    }
    return w;
}

// A directory that a field helped to write, dst[part, o->len), is never
// "." or "..", nor empty: it gets a '_' in front (an empty one is "_"), so
// that no field leaves or stays in a directory the template did not name,
// nor makes a relative template's path absolute ("%t/x" of no title is
// "_/x", not "/x").
static void no_dot_directory(text_out *o, size_t part)
{
    const char *d = o->dst + part;
    size_t n = o->len - part;
    if (o->full || !(n == 0 || (n == 1 && d[0] == '.') || (n == 2 && d[0] == '.' && d[1] == '.')))
        return;
    if (o->len + 1 >= o->cap) {
        o->full = 1;
        return;
    }
    memmove(o->dst + part + 1, o->dst + part, n + 1);
    o->dst[part] = '_';
    o->len++;
}

int expand_output_name(char *dst, size_t cap, const char *tmpl, const name_fields *f)
{
    text_out o;
    if (start(&o, dst, cap) != 0)
        return -1;
    size_t part = 0;  // where the path component in hand begins
    int by_field = 0; // a field wrote into it
    for (const char *p = tmpl; *p != '\0'; p++) {
        size_t from = o.len;
        if (*p == '%' && p[1] != '\0' && put_field(&o, p[1], f) == 0) {
            p++;
            if (!o.full && p[0] != '%') {
                o.len = clean_field(dst, from, o.len);
                by_field = 1;
            }
        } else {
            if (*p == '/' && by_field)
                no_dot_directory(&o, part);
            put(&o, p, 1);
            if (*p == '/') {
                part = o.len;
                by_field = 0;
            }
        }
    }
    if (finish(&o) < 0)
        return -1;
    // The directories the template writes stay as written; the rules of a
    // name apply to the file name after them.
    char *slash = strrchr(dst, '/');
    char *name = slash ? slash + 1 : dst;
    size_t lead = strspn(name, "-");
    memmove(name, name + lead, strlen(name + lead) + 1);
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        name[0] = '\0';
    if (!slash && name[0] == '\0')
        return 0;
    return (int)strlen(dst);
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

// The power of 1024 that a size's suffix stands for: 0 to 4; -1 for none
// that size_bytes knows.
static int size_power(char c)
{
    switch (c) {
    case 'b': case 'B': return 0;
    case 'k': case 'K': return 1;
    case 'm': case 'M': return 2;
    case 'g': case 'G': return 3;
    case 't': case 'T': return 4;
    default: return -1;
    }
}

// The length of the number of a size text, and *power, the suffix's power
// (0 without one); -1 when the text is no number with a known suffix.
static int size_parts(const char *text, int *power)
{
    size_t n = strlen(text);
    *power = 0;
    if (n > 0 && (text[n - 1] < '0' || text[n - 1] > '9')) {
        *power = size_power(text[n - 1]);
        if (*power < 0)
            return -1;
        n--;
    }
    size_t whole = strspn(text, "0123456789");
    size_t frac = 0;
    if (whole < n) {
        if (text[whole] != '.')
            return -1;
        frac = strspn(text + whole + 1, "0123456789");
        if (frac == 0 || whole + 1 + frac != n)
            return -1;
    }
    return whole + frac > 0 && n <= 64 ? (int)n : -1;
}

int64_t size_bytes(const char *text)
{
    int power;
    int n = size_parts(text, &power);
    if (n < 0)
        return -1;
    const uint64_t unit = (uint64_t)1 << (10 * power);
    uint64_t v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (v > ((uint64_t)SIZE_BYTES_MAX / unit - (uint64_t)(*p - '0')) / 10)
            return -1;
        v = v * 10 + (uint64_t)(*p - '0');
    }
    v *= unit;
    // A fraction of d digits (nine at most are read; more add less than
    // a KiB to a TiB) is num / 10^d of a unit: num * 2^(10 power - d) /
    // 5^d bytes, below 5^9 * 2^40 before the division.
    if (*p == '.' && power > 0) {
        uint64_t num = 0, five = 1;
        int d = 0;
        for (p++; *p >= '0' && *p <= '9' && d < 9; p++, d++) {
            num = num * 10 + (uint64_t)(*p - '0');
            five *= 5;
        }
        v += (num << (10 * power - d)) / five;
    }
    return v <= (uint64_t)SIZE_BYTES_MAX ? (int64_t)v : -1;
}

int size_words(char *dst, size_t cap, const char *text)
{
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    int power = 0;
    int n = size_bytes(text) < 0 ? -1 : size_parts(text, &power);
    int len = n < 0 ? -1 : snprintf(dst, cap, "%.*s %s", n, text, units[power]);
    if (len < 0 || (size_t)len >= cap) {
        if (cap > 0)
            dst[0] = '\0';
        return -1;
    }
    return len;
}
