// util.h: URL escaping, output file names and their templates, the
// escaping of control characters in text for display, the client GUID,
// Base64, a saturating integer conversion, sizes with their units, and a
// text builder that writes numbers as printf's fixed-width conversions do
// (util.cpp); a URL's authority, the Host line's host and the no_proxy
// match (hosts.cpp); MD5 and the reading of Base64 (md5.cpp).
// Texts are NUL-terminated strings of 8-bit bytes. The caller owns every
// buffer. The fixed entry points (escape_url_string and friends) take no
// size, as the rest of the program expects; each has a bounded worker
// beside it that takes the room available and returns the length written
// (terminator not counted) or -1 when the result would not fit, in which
// case the destination holds an empty text. Nothing here prints.
#ifndef MQ_UTIL_H
#define MQ_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

// Escape every byte outside letters, digits, the terminator and
// -_.!~*'()%;/?:@&=+$, as %XX with upper-case hex digits. '%' passes, so
// escaping an escaped text changes nothing. dst needs 3 * strlen(src) + 1.
void escape_url_string(char *dst, const char *src);
int escape_url_string_n(char *dst, size_t cap, const char *src);

// Decode %XX escapes (upper-case hex digits only); a '%' that starts no
// valid escape is kept, and so are the bytes after it. A decoded zero byte
// ends the output. The output is never longer than the source.
void unescape_url_string(char *dst, const char *src);

// Remove every '/' from name, in place.
void generate_valid_filename(char *name);

// Control characters, as printable_text_n and safe_filename count them: the
// bytes below 0x20 and 0x7F, and the C1 controls. A terminal in an 8-bit
// character set takes the bytes 0x80 to 0x9F for these, one in UTF-8 the
// code points U+0080 to U+009F (C2 80 to C2 9F); so in a text that is valid
// UTF-8 those two-byte sequences count, in any other text the single bytes.

// The text as a terminal may show it: every byte of a control character
// as \xNN, upper-case hex digits. With keep_lines, an LF, and a CR right
// before an LF or at the end, stay as they are (a multi-line dump, whose
// caller adds the last LF). Unlike the workers
// above, a text that does not fit is cut where the next character or
// escape would not fit: returns the length written, or -1 when it was cut.
// A cap of 4 * strlen(src) + 1 always holds the result.
int printable_text_n(char *dst, size_t cap, const char *src, int keep_lines);

// Makes a name that was derived from a URL safe to create in the current
// directory: every byte of a control character becomes '_', and a name
// that begins with '.' (hidden, or "..") or '-' (read as an option by the
// tools run on it) gets a '_' in front. name has room for cap bytes.
// Returns 0, or -1 when the '_' does not fit (name then holds the
// replacements only).
int safe_filename(char *name, size_t cap);
// What the fields of an output name template stand for.
struct name_fields {
    const struct tm *start;   // local start time of the recording
    const char *urlname;      // %n: the name the URL gives
    const char *title;        // %t: the stream's title as it is logged; "" for none
};

// The output name of the -o template tmpl: %Y (four digits or more), %m,
// %d, %H, %M and %S (two digits) of the start time, %n, %t (its first
// NAME_TITLE_CAP bytes, cut before a UTF-8 character that would not fit
// whole), %% a '%'; any other '%' is kept as it is. A '/' of the template
// itself stays: the directories it writes are taken as written. The text
// of every field loses each '/' and has its control characters as '_', and
// a directory that a field helps to write and that comes to "." or ".."
// gets a '_' in front, one that comes to nothing is "_", so no field makes
// or leaves a directory, nor makes a path absolute; and the
// file name after the last
// '/' obeys the rules of a name made from a URL and then some: leading
// '-' characters are dropped, and "." and ".." count as nothing. Returns
// the length, 0 when the name comes to nothing without a directory (the
// caller uses the URL's name; with a directory, the result ends with '/'
// and the caller puts the URL's name after it), or -1 when it does not
// fit cap.
int expand_output_name(char *dst, size_t cap, const char *tmpl, const name_fields *f);

// 200: a title leaves room for the date fields and an extension within the
// 255 bytes that a file name may have.
enum { NAME_TITLE_CAP = 200 };

// Write a client GUID text {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} (38
// characters, digits 0-9 and A-E) with its terminator into buf (>= 39
// bytes). The generator is seeded with the time in whole seconds at every
// call, so two calls in one second give the same text.
void randomize_guid(char *buf);

// Base64 (RFC 4648, with '=' padding) of the bytes of src into dst; returns
// the bytes stored, terminator included: 4 * ceil(n / 3) + 1.
int base64enc(const char *src, char *dst);

// The bytes that the Base64 text of len characters at src stands for, into
// dst (cap bytes): the alphabet of RFC 4648 alone, in groups of four, '='
// only as the padding of the last group. Returns the count, or -1 for a
// text that is no Base64 or does not fit (md5.cpp).
int64_t base64dec(const char *src, size_t len, uint8_t *dst, size_t cap);

// MD5 (RFC 1321) of len bytes at data into digest; md5_hex writes the
// digest as 32 lower-case hex digits and a terminator (md5.cpp).
enum { MD5_SIZE = 16, MD5_HEX_CAP = 33 };
void md5(const void *data, size_t len, uint8_t digest[MD5_SIZE]);
void md5_hex(const void *data, size_t len, char hex[MD5_HEX_CAP]);

extern const char alphabet[66];

// The host and port of a URL. A port is read as atol reads it ("80x" is
// 80), truncated to 16 bits; 0 names none and is refused.
//
// split_authority splits the n bytes at text, "host" or "host:port", an
// IPv6 address in brackets ("[::1]:8080"; the brackets may stand as their
// escapes %5B and %5D), into host (its text, without brackets, in cap
// bytes) and *port (left as it is when the text names none). 0, or -1 when
// the text is none: an empty host, a port of 0, brackets that do not close,
// that hold anything but hexadecimal digits, ':' and '.', or are followed
// by anything but ":port".
int split_authority(const char *text, size_t n, char *host, size_t cap, uint16_t *port);

// The host as a URL and a Host line write it: in brackets when it is an
// IPv6 address (holds a ':'), followed by ":port" unless port is
// default_port. The length, or -1 when it does not fit cap.
int url_host_text(char *dst, size_t cap, const char *host, uint16_t port,
                  uint16_t default_port);

// Whether host (as a URL names it, without brackets) is named by list, the
// value of no_proxy, as curl 7.88 reads it: entries apart by commas or
// blanks, "*" for every host. A name entry matches the host of that name
// and every host in its domain ("example.com", or ".example.com":
// example.com and www.example.com, not badexample.com), a trailing dot of
// either left out ("localhost." is localhost); an address entry (IPv6 in
// brackets or not) matches that address, and one in CIDR form
// ("127.0.0.0/8", "fd00::/8") every address of the range. Names are not
// resolved: a name entry never matches an address. Case is not told apart.
int no_proxy_matches(const char *list, const char *host);

// The largest size that size_bytes takes: 4 EiB (4194304T), so that a
// count of bytes written may pass it by a packet and still fit 63 bits.
static const int64_t SIZE_BYTES_MAX = (int64_t)1 << 62;

// A size as wget's -Q reads it: a number of bytes, or of KiB, MiB, GiB or
// TiB (1024, 1024^2, ...) with the suffix k, m, g or t (b: bytes), in
// either case: "100000", "100k", "1.5M", "1T". The number is digits, with
// a fraction after a '.' or not; a fraction of a byte is cut off. The
// bytes, or -1 for anything else or past SIZE_BYTES_MAX.
int64_t size_bytes(const char *text);

// A size that size_bytes takes, as a message says it: its number as
// written and the unit of its suffix, "100 KiB", "1.5 MiB", "5000 bytes".
// The length, or -1 when it does not fit cap or size_bytes does not take
// the text (dst then holds an empty text).
int size_words(char *dst, size_t cap, const char *text);

// v kept within the range of a signed 32-bit value: a larger value gives
// INT32_MAX, a smaller one INT32_MIN.
inline int32_t saturate_int32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
}

// A text built piece by piece in the caller's buffer of cap bytes (cap > 0):
// len characters so far, always followed by a terminator. A piece that does
// not fit is cut where the room ends and sets cut; nothing is ever written
// at or past buf + cap. The functions are inline, since they write the
// progress line of every chunk: a literal's length and each number's base
// and padding are then known where they are used, and adding a piece costs
// a few stores instead of a call and a copy.
struct text_builder {
    char *buf;
    size_t cap;
    size_t len;
    int cut;
};

inline void text_begin(text_builder *t, char *buf, size_t cap)
{
    t->buf = buf;
    t->cap = cap;
    t->len = 0;
    t->cut = 0;
    buf[0] = '\0';
}

inline void text_add_n(text_builder *t, const char *s, size_t n)
{
    size_t room = t->cap - 1 - t->len;
    if (n > room) {
        n = room;
        t->cut = 1;
    }
    memcpy(t->buf + t->len, s, n);
    t->len += n;
    t->buf[t->len] = '\0';
}

inline void text_add(text_builder *t, const char *s) { text_add_n(t, s, strlen(s)); }

// The worker of the three number forms below: the digits of magnitude in
// base 10 or 16, the sign, and pad characters in front up to width w
// (after the sign for zeroes, before it for blanks, as printf places them).
// A width above 64 is taken as 64. The bases apart, and 32-bit arithmetic
// where the value fits, so that every division is by a constant. Written in
// place when it fits, else through a copy that is cut.
inline void text_add_number(text_builder *t, uint64_t magnitude, int negative, unsigned base,
                            int w, char pad)
{
    static const char hex[] = "0123456789abcdef";
    char rev[20]; // the digits, least significant first: at most 20
    size_t n = 0;
    if (base == 16) {
        do {
            rev[n++] = hex[magnitude & 15];
            magnitude >>= 4;
        } while (magnitude != 0);
    } else if (magnitude <= UINT32_MAX) {
        uint32_t u = (uint32_t)magnitude;
        do {
            rev[n++] = (char)('0' + u % 10);
            u /= 10;
        } while (u != 0);
    } else {
        do {
            rev[n++] = (char)('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
    }
    size_t width = w < 0 ? 0 : w > 64 ? 64 : (size_t)w;
    size_t sign = negative ? 1 : 0;
    size_t fill = n + sign < width ? width - n - sign : 0;
    size_t total = fill + sign + n; // at most 85
    char tmp[96];
    int in_place = total <= t->cap - 1 - t->len;
    char *p = in_place ? t->buf + t->len : tmp;
    if (pad != '0')
        for (size_t i = 0; i < fill; i++)
            *p++ = ' ';
    if (negative)
        *p++ = '-';
    if (pad == '0')
        for (size_t i = 0; i < fill; i++)
            *p++ = '0';
    while (n > 0)
        *p++ = rev[--n];
    if (in_place) {
        t->len += total;
        t->buf[t->len] = '\0';
    } else {
        text_add_n(t, tmp, total < sizeof tmp ? total : sizeof tmp);
    }
}

// v as "%*d" writes it with width w: decimal, a '-' before a negative
// value, blanks in front up to w characters.
inline void text_add_int(text_builder *t, int64_t v, int w)
{
    // The magnitude of INT64_MIN is taken in unsigned arithmetic.
    uint64_t magnitude = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    text_add_number(t, magnitude, v < 0, 10, w, ' ');
}

// v as "%0*u" and "%0*x" write it with width w: decimal, or lower-case hex,
// zeroes in front up to w digits.
inline void text_add_uint(text_builder *t, uint64_t v, int w) { text_add_number(t, v, 0, 10, w, '0'); }
inline void text_add_hex(text_builder *t, uint64_t v, int w) { text_add_number(t, v, 0, 16, w, '0'); }

// Unchecked writers for a text whose longest form is known to fit where it
// goes (the progress line, the time text): each writes at p and returns
// the end, with no terminator. They give printf's characters for the same
// conversion, and take decimal digits two at a time.
inline constexpr char DIGIT_PAIRS[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The two digits of v (below 100).
inline char *put_two_digits(char *p, uint32_t v)
{
    memcpy(p, DIGIT_PAIRS + 2 * v, 2);
    return p + 2;
}

// The decimal digits of v, written to end backwards; returns their first.
inline char *decimal_before(char *end, uint32_t v)
{
    while (v >= 100) {
        uint32_t q = v / 100;
        end -= 2;
        memcpy(end, DIGIT_PAIRS + 2 * (v - q * 100), 2);
        v = q;
    }
    if (v >= 10) {
        end -= 2;
        memcpy(end, DIGIT_PAIRS + 2 * v, 2);
    } else {
        *--end = (char)('0' + v);
    }
    return end;
}

// The count of v's decimal digits.
inline int decimal_digits(uint32_t v)
{
    int n = 1;
    for (; v >= 100; v /= 100)
        n += 2;
    return n + (v >= 10);
}

// v as "%*d" writes it: decimal, a '-' before a negative value, blanks in
// front up to w characters. At most max(w, 11) characters; p has room for
// max(w, 11) bytes, since the blanks of the widths up to 11 are written as
// one run of 11 before the digits go in place.
inline char *put_decimal(char *p, int32_t v, int w)
{
    uint32_t u = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
    int n = decimal_digits(u) + (v < 0);
    char *end = p + (n < w ? w : n);
    if (w <= 11)
        memcpy(p, "           ", 11);
    else
        memset(p, ' ', (size_t)w);
    char *first = decimal_before(end, u);
    if (v < 0)
        first[-1] = '-';
    return end;
}

// v as "%0*u" writes it: decimal, zeroes in front up to w digits. At most
// max(w, 10) characters.
inline char *put_unsigned(char *p, uint32_t v, int w)
{
    char digits[10];
    const char *first = decimal_before(digits + sizeof digits, v);
    int n = (int)(digits + sizeof digits - first);
    for (int i = n; i < w; i++)
        *p++ = '0';
    memcpy(p, first, (size_t)n);
    return p + n;
}

// The two lower-case hex digits of every byte value.
struct hex_pair_table {
    char c[512];
    constexpr hex_pair_table() : c()
    {
        for (int i = 0; i < 256; i++) {
            c[2 * i] = "0123456789abcdef"[i >> 4];
            c[2 * i + 1] = "0123456789abcdef"[i & 15];
        }
    }
};
inline constexpr hex_pair_table HEX_PAIRS{};

// The low 4 * digits bits of v in lower-case hex, exactly digits of them
// (1 <= digits <= 8): "%0*x" for a v below 16^digits.
inline char *put_hex(char *p, uint32_t v, int digits)
{
    if (digits & 1)
        *p++ = "0123456789abcdef"[(v >> (4 * --digits)) & 15];
    for (int i = digits - 2; i >= 0; i -= 2) {
        memcpy(p, HEX_PAIRS.c + 2 * ((v >> (4 * i)) & 255), 2);
        p += 2;
    }
    return p;
}

#endif
