// util.h: URL escaping, output file names and their templates, the
// escaping of control characters in text for display, the client GUID,
// Base64 and a saturating integer conversion.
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

// The text src (UTF-8, or any 8-bit bytes) with every control character
// written as \xNN, two upper-case hex digits of its code: the bytes 0x01
// to 0x1F and 0x7F, and the C1 controls U+0080 to U+009F, which UTF-8
// writes as C2 80 to C2 9F. Every other byte is kept. A character takes at
// most 4 bytes either way, so dst needs at most 4 * strlen(src) + 1.
int escape_controls_n(char *dst, size_t cap, const char *src);

// What the fields of an output name template stand for.
struct name_fields {
    const struct tm *start;   // local start time of the recording
    const char *urlname;      // %n: the name the URL gives
    const char *title;        // %t: the stream's title as it is logged; "" for none
};

// The output name of the -o template tmpl: %Y (four digits or more), %m,
// %d, %H, %M and %S (two digits) of the start time, %n, %t (its first
// NAME_TITLE_CAP bytes, cut before a UTF-8 character that would not fit
// whole), %% a '%'; any other '%' is kept as it is. The result obeys the
// rules of a name made from a URL and then some: every '/' is removed,
// leading '-' characters are dropped, and "." and ".." count as nothing.
// Returns the length, 0 when the name comes to nothing (the caller uses
// the URL's name), or -1 when it does not fit cap.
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

extern const char alphabet[66];

// v kept within the range of a signed 32-bit value: a larger value gives
// INT32_MAX, a smaller one INT32_MIN.
int32_t saturate_int32(int64_t v);

#endif
