// util.h: URL escaping, output file names, the client GUID, Base64, a
// saturating integer conversion, and a text builder that writes numbers as
// printf's fixed-width conversions do.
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

// Write a client GUID text {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} (38
// characters, digits 0-9 and A-E) with its terminator into buf (>= 39
// bytes). The generator is seeded with the time in whole seconds at every
// call, so two calls in one second give the same text.
void randomize_guid(char *buf);

// Base64 (RFC 4648, with '=' padding) of the bytes of src into dst; returns
// the bytes stored, terminator included: 4 * ceil(n / 3) + 1.
int base64enc(const char *src, char *dst);

extern const char alphabet[66];

// v kept within the range of a signed 32-bit value: a larger value gives
// INT32_MAX, a smaller one INT32_MIN.
int32_t saturate_int32(int64_t v);

// A text built piece by piece in the caller's buffer of cap bytes (cap > 0):
// len characters so far, always followed by a terminator. A piece that does
// not fit is cut where the room ends and sets cut; nothing is ever written
// at or past buf + cap.
struct text_builder {
    char *buf;
    size_t cap;
    size_t len;
    int cut;
};

void text_begin(text_builder *t, char *buf, size_t cap);
void text_add(text_builder *t, const char *s);
// v as "%*d" writes it with width w: decimal, a '-' before a negative
// value, blanks in front up to w characters.
void text_add_int(text_builder *t, int64_t v, int w);
// v as "%0*u" and "%0*x" write it with width w: decimal, or lower-case hex,
// zeroes in front up to w digits.
void text_add_uint(text_builder *t, uint64_t v, int w);
void text_add_hex(text_builder *t, uint64_t v, int w);

#endif
