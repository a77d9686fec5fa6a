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
