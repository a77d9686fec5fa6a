// ASF fields, time strings, stream header inspection and the Content
// Description. The data packets are read in packet.cpp.
#include "asf/asf.h"

#include <climits>
#include <cstring>

#include "gui/gui.h"
#include "util/util.h"

// ---------------------------------------------------------------------------
// Little-endian fields. A 64-bit field is a pair of 32-bit words: bytes 0-3
// are the low word, bytes 4-7 the high word.

void get_long(const uint8_t *p, uint32_t *out)
{
    *out = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
           (uint32_t)p[3] << 24;
}

void put_long(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
}

void get_quad(const uint8_t *p, uint32_t *hi, uint32_t *lo)
{
    get_long(p + 4, hi);
    get_long(p, lo);
}

void write_long(FILE *f, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        fputc((int)((value >> (8 * i)) & 0xFF), f);
}

void write_quad(FILE *f, uint32_t hi, uint32_t lo)
{
    write_long(f, lo);
    write_long(f, hi);
}

// ---------------------------------------------------------------------------
// Time text of the progress line.

// 64: the longest text, for 4294967295 ms, is "49:17:02:47.295" (15).
static char timecodestring[64];

int asf_timetext(char *dst, size_t cap, uint32_t ms)
{
    // The format is chosen by whole seconds; the leading field is the whole
    // count of its unit. Unsigned throughout, so counts above INT_MAX show
    // as they are. Written by hand rather than by snprintf: it is formatted
    // for every data packet.
    uint32_t s = ms / 1000;
    // The longest text has 15 characters; with room for it, the text is
    // written straight into dst.
    char room[16];
    char *p = cap >= sizeof room ? dst : room;
    char *start = p;
    if (s >= 86400) {
        p = put_unsigned(p, ms / 86400000, 0);
        *p++ = ':';
        p = put_two_digits(p, (ms / 3600000) % 24);
        *p++ = ':';
    } else if (s >= 3600) {
        p = put_unsigned(p, ms / 3600000, 0);
        *p++ = ':';
    }
    if (s >= 3600)
        p = put_two_digits(p, (ms / 60000) % 60);
    else if (s >= 60)
        p = put_unsigned(p, ms / 60000, 0);
    if (s >= 60) {
        *p++ = ':';
        p = put_two_digits(p, s % 60);
    } else {
        p = put_unsigned(p, s, 0);
    }
    uint32_t frac = ms % 1000;
    *p++ = '.';
    *p++ = (char)('0' + frac / 100);
    p = put_two_digits(p, frac % 100);
    *p = '\0';
    if (start == dst)
        return (int)(p - start);
    // A smaller buffer gets what fits of it.
    text_builder t;
    text_begin(&t, dst, cap);
    text_add_n(&t, room, (size_t)(p - start));
    return t.cut ? -1 : (int)t.len;
}

char *createtimestring(uint32_t ms)
{
    asf_timetext(timecodestring, sizeof timecodestring, ms);
    return timecodestring;
}

// ---------------------------------------------------------------------------
// Stream header.

const uint8_t HEADER_OBJECT_ID[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                      0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

const uint8_t HDR_ID[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                            0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

int find_id(const uint8_t *id, const uint8_t *buf, int32_t len)
{
    // Start positions run while i < len - 16: an identifier that ends at
    // the last valid byte is not taken.
    for (int64_t i = 0; i < (int64_t)len - 16; i++)
        if (memcmp(buf + i, id, 16) == 0)
            return (int)i;
    return -1;
}

// The whole header is the Header Object, whose size is at offset 16, and
// the first 50 bytes of the Data Object after it.
int32_t asf_header_length(const uint8_t *header)
{
    uint32_t size;
    get_long(header + OBJECT_SIZE, &size);
    if (size > (uint32_t)(INT32_MAX - DATA_OBJECT_HEADER))
        return -1;
    return (int32_t)size + DATA_OBJECT_HEADER;
}

int64_t asf_packet_size(const uint8_t *header, int32_t len)
{
    int props = find_id(HDR_ID, header, len);
    if (props < 0 || (int64_t)props + PROPS_MAX_PACKET_SIZE > len)
        return -1;
    uint32_t size;
    get_long(header + props + PROPS_MIN_PACKET_SIZE, &size);
    return size;
}

// Stream Properties Object, B7DC0791-A9B7-11CF-8EE6-00C00C205365, from its
// identifier:
//   off size meaning
//    0  16  identifier
//   16   8  object size
//   24  16  stream type
//   40  16  error correction type
//   56   8  time offset
//   64   4  type-specific data length
//   68   4  error correction data length
//   72   2  flags: bits 0-6 the stream number
const uint8_t STREAM_PROPERTIES_ID[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                                 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
enum { STREAM_FLAGS = 72 };

// The Header Object's own fields: identifier, size, object count (4) and
// two reserved bytes; its objects follow. Each of them starts with its
// identifier and size.
enum { HEADER_OBJECT_HEAD = 30, OBJECT_HEAD = 24 };

// The end of the objects of the Header Object at the start of header: its
// size, or len when that is less; -1 when header holds no Header Object.
static int64_t header_objects_end(const uint8_t *header, int32_t len)
{
    if (len < HEADER_OBJECT_HEAD || memcmp(header, HEADER_OBJECT_ID, 16) != 0)
        return -1;
    uint32_t hi, lo;
    get_quad(header + OBJECT_SIZE, &hi, &lo);
    uint64_t size = (uint64_t)hi << 32 | lo;
    return size < (uint64_t)len ? (int64_t)size : len;
}

// The offset of the first object with identifier id among the Header
// Object's objects from pos on, walked by their sizes within end, with its
// size in *size; -1 when there is none. An object smaller than its own
// head, or one that runs past the end, ends the walk: nothing after it has
// a place.
static int64_t next_object(const uint8_t *header, int64_t end, int64_t pos, const uint8_t *id,
                           uint64_t *size)
{
    while (end - pos >= OBJECT_HEAD) {
        uint32_t hi, lo;
        get_quad(header + pos + OBJECT_SIZE, &hi, &lo);
        *size = (uint64_t)hi << 32 | lo;
        if (*size < OBJECT_HEAD || *size > (uint64_t)(end - pos))
            return -1;
        if (memcmp(header + pos, id, 16) == 0)
            return pos;
        pos += (int64_t)*size;
    }
    return -1;
}

int asf_stream_numbers(const uint8_t *header, int32_t len, uint8_t *numbers, int cap)
{
    int64_t end = header_objects_end(header, len);
    int count = 0;
    uint64_t size;
    for (int64_t pos = next_object(header, end, HEADER_OBJECT_HEAD, STREAM_PROPERTIES_ID, &size);
         pos >= 0; pos = next_object(header, end, pos + (int64_t)size, STREAM_PROPERTIES_ID, &size)) {
        if (size < STREAM_FLAGS + 2)
            continue;
        uint8_t number = header[pos + STREAM_FLAGS] & 0x7F;
        int seen = number == 0;
        for (int i = 0; i < count && !seen; i++)
            seen = numbers[i] == number;
        if (!seen && count < cap)
            numbers[count++] = number;
    }
    return count;
}

uint32_t asf_packet_count(const uint8_t *header, int32_t len)
{
    int props = find_id(HDR_ID, header, len);
    if (props < 0 || (int64_t)props + PROPS_SIZE > len)
        return 0;
    uint32_t hi, lo;
    get_quad(header + props + PROPS_PACKET_COUNT, &hi, &lo);
    return hi != 0 ? UINT32_MAX : lo;
}

// 4096: the file is compared with the header a block at a time.
enum { COMPARE_BLOCK = 4096 };

// Whether byte at of a header is in a field that the completion of an
// on-demand file rewrites: the File Size, the Data Packets Count, the Play
// and Send Duration (a partial file's say what it holds), the Data Object's
// size and the low word of its Total Data Packets.
static int rewritten(int64_t at, int64_t props, int64_t data)
{
    struct { int64_t from, size; } fields[] = {
        {props + PROPS_FILE_SIZE, 8}, {props + PROPS_PACKET_COUNT, 8},
        {props + PROPS_PLAY_DURATION, 16}, // and the Send Duration
        {data + DATA_OBJECT_SIZE, 8}, {data + DATA_TOTAL_PACKETS, 4},
    };
    for (const auto &f : fields)
        if (at >= f.from && at < f.from + f.size)
            return 1;
    return 0;
}

// Compares the first len bytes of f with those of the complete header of
// expected bytes, but for the fields the completion rewrites.
static int same_header_bytes(FILE *f, const uint8_t *header, int32_t expected, int32_t propsoffset,
                             int64_t len)
{
    if (propsoffset < 0 || (int64_t)propsoffset + PROPS_SIZE > expected ||
        expected < DATA_OBJECT_HEADER || len > expected)
        return 0;
    const int64_t data = (int64_t)expected - DATA_OBJECT_HEADER;
    uint8_t block[COMPARE_BLOCK];
    if (fseeko(f, 0, SEEK_SET) != 0)
        return 0;
    for (int64_t pos = 0; pos < len;) {
        size_t n = len - pos < COMPARE_BLOCK ? (size_t)(len - pos) : sizeof block;
        if (fread(block, 1, n, f) != n)
            return 0;
        for (size_t i = 0; i < n; i++) {
            int64_t at = pos + (int64_t)i;
            if (block[i] != header[at] && !rewritten(at, propsoffset, data))
                return 0;
        }
        pos += (int64_t)n;
    }
    return 1;
}

int asf_stored_header_prefix(FILE *f, const uint8_t *header, int32_t expected,
                             int32_t propsoffset, int32_t filelen)
{
    return filelen > 0 && filelen < expected &&
           same_header_bytes(f, header, expected, propsoffset, filelen);
}

int asf_stored_header_matches(FILE *f, const uint8_t *header, int32_t expected,
                              int32_t propsoffset)
{
    return same_header_bytes(f, header, expected, propsoffset, expected);
}

static int read_at(FILE *f, int64_t pos, void *dst, size_t len)
{
    return fseeko(f, (off_t)pos, SEEK_SET) == 0 && fread(dst, 1, len, f) == len ? 0 : -1;
}

// Whether the file holds at pos the len bytes that header holds there.
static int stored_bytes_equal(FILE *f, const uint8_t *header, int64_t pos, int64_t len)
{
    uint8_t stored[4096];
    for (int64_t at = 0; at < len; at += (int64_t)sizeof stored) {
        size_t n = len - at < (int64_t)sizeof stored ? (size_t)(len - at) : sizeof stored;
        if (read_at(f, pos + at, stored, n) != 0 || memcmp(stored, header + pos + at, n) != 0)
            return 0;
    }
    return 1;
}

int asf_stored_header_continues(FILE *f, const uint8_t *header, int32_t expected,
                                int32_t propsoffset)
{
    int64_t end = (int64_t)expected - DATA_OBJECT_HEADER;
    if (end < HEADER_OBJECT_HEAD || asf_header_length(header) != expected ||
        !stored_bytes_equal(f, header, 0, HEADER_OBJECT_HEAD) ||
        !stored_bytes_equal(f, header, end, 16))
        return 0;
    int props_seen = 0;
    for (int64_t pos = HEADER_OBJECT_HEAD; pos < end;) {
        if (end - pos < OBJECT_HEAD)
            return 0;
        uint32_t hi, lo;
        get_quad(header + pos + OBJECT_SIZE, &hi, &lo);
        if (hi != 0 || lo < OBJECT_HEAD || lo > end - pos ||
            !stored_bytes_equal(f, header, pos, OBJECT_HEAD))
            return 0;
        if (memcmp(header + pos, STREAM_PROPERTIES_ID, 16) == 0 && !stored_bytes_equal(f, header, pos, lo))
            return 0;
        if (pos == propsoffset) {
            // Preroll (8 bytes), then after Flags the two packet sizes.
            if (lo < PROPS_SIZE || !stored_bytes_equal(f, header, pos + PROPS_PREROLL, 8) ||
                !stored_bytes_equal(f, header, pos + PROPS_MIN_PACKET_SIZE, 8))
                return 0;
            props_seen = 1;
        }
        pos += lo;
    }
    return props_seen;
}

// 65535: a data packet travels whole in one chunk, whose length field has
// 16 bits. Packets must also be all of one size: each sits at the place
// its sequence number gives. 20: a data packet holds at least its packet
// header (error correction data, the two flag bytes, Send Time and
// Duration: 12 bytes without the optional fields) and a payload's head; a
// smaller size is no stream (0 would put every packet at one offset).
enum { MAX_PACKET_SIZE = 65535, MIN_PACKET_SIZE = 20 };

// 5000: from this high word on the high word's share of the duration in
// ms (hi * 2^32 / 10000) reaches 2^31.
enum { SPLIT_LIMIT_HI = 5000 };

// Play Duration (100-ns units) less preroll, in ms. Below the limit the
// high and low words are converted apart, each share truncated, so the
// result may be one less than the exact quotient; the difference wraps in
// 32 bits when the preroll is the larger. From the limit on, the exact
// quotient less the preroll, kept within 1..0xFFFFFFFF: such a stream is
// stored, and 0 would make it live.
static uint32_t play_duration_ms(uint32_t hi, uint32_t lo, uint32_t preroll)
{
    if (hi == 0 && lo == 0)
        return 0;
    if (hi < SPLIT_LIMIT_HI) {
        // hi * 2^32 / 10000 truncated: the same value as hi * 429496.7296
        // truncated in double precision, for every hi below the limit.
        uint32_t a = (uint32_t)(((uint64_t)hi << 32) / 10000);
        uint32_t b = lo / 10000;
        return a + b - preroll;
    }
    int64_t ms = (int64_t)((((uint64_t)hi << 32) | lo) / 10000) - preroll;
    if (ms > (int64_t)UINT32_MAX)
        return UINT32_MAX;
    if (ms < 1)
        return 1;
    return (uint32_t)ms;
}

int asf_inspect_header(const uint8_t *buf, int32_t received, int32_t expected,
                       stream_info *info)
{
    gui_setstatus("received ASF header!\n");
    int32_t off = find_id(HDR_ID, buf, received);
    info->propsoffset = off;
    if (off < 0 || (int64_t)off + PROPS_SIZE > received) {
        gui_criticalerror("Unable to parse this ASF header!\n");
        info->status = STATUS_UNUSABLE;
        return 1;
    }
    const uint8_t *props = buf + off;
    get_quad(props + PROPS_FILE_SIZE, &info->filesize_hi, &info->filesize_lo);
    get_quad(props + PROPS_PLAY_DURATION, &info->playduration_hi, &info->playduration_lo);
    get_long(props + PROPS_PREROLL, &info->preroll);
    get_long(props + PROPS_FLAGS, &info->flags);
    get_long(props + PROPS_MIN_PACKET_SIZE, &info->minpacketsize);
    get_long(props + PROPS_MAX_PACKET_SIZE, &info->maxpacketsize);

    if (info->minpacketsize > MAX_PACKET_SIZE || info->minpacketsize < MIN_PACKET_SIZE ||
        info->minpacketsize != info->maxpacketsize) {
        gui_criticalerror("Unable to capture this stream!\n"
                          "This one uses variable chunk sizes,\n"
                          "which is not supported. Sorry! ;-)\n");
        info->status = STATUS_UNUSABLE;
        return 1;
    }
    info->duration = play_duration_ms(info->playduration_hi,
                                      info->playduration_lo, info->preroll);
    // The Data Object header is the last 50 bytes of the declared header.
    info->dataoffset = expected >= INT32_MIN + DATA_OBJECT_HEADER
                           ? expected - DATA_OBJECT_HEADER
                           : INT32_MIN;
    return 0;
}

// ---------------------------------------------------------------------------
// Content Description.

const uint8_t CONTENT_DESCRIPTION_ID[16] = {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                            0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// 4: UTF-8 writes a character in at most 4 bytes.
static size_t put_utf8(char *dst, uint32_t c)
{
    if (c < 0x80) {
        dst[0] = (char)c;
        return 1;
    }
    if (c < 0x800) {
        dst[0] = (char)(0xC0 | c >> 6);
        dst[1] = (char)(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        dst[0] = (char)(0xE0 | c >> 12);
        dst[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        dst[2] = (char)(0x80 | (c & 0x3F));
        return 3;
    }
    dst[0] = (char)(0xF0 | c >> 18);
    dst[1] = (char)(0x80 | ((c >> 12) & 0x3F));
    dst[2] = (char)(0x80 | ((c >> 6) & 0x3F));
    dst[3] = (char)(0x80 | (c & 0x3F));
    return 4;
}

// The UTF-16LE text of len bytes at p as UTF-8, up to its first zero
// character and at most DESCRIPTION_CHARS characters, into field, with its
// control characters escaped. A surrogate that is not half of a pair
// becomes U+FFFD; an odd last byte is no character.
static void read_text(const uint8_t *p, uint32_t len, char *field)
{
    char utf8[DESCRIPTION_CHARS * 4 + 1];
    size_t n = 0;
    uint32_t units = len / 2;
    for (uint32_t i = 0, chars = 0; i < units && chars < DESCRIPTION_CHARS; chars++) {
        uint32_t c = (uint32_t)p[2 * i] | (uint32_t)p[2 * i + 1] << 8;
        i++;
        if (c == 0)
            break;
        if (c >= 0xD800 && c <= 0xDBFF && i < units) {
            uint32_t low = (uint32_t)p[2 * i] | (uint32_t)p[2 * i + 1] << 8;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i++;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        n += put_utf8(utf8 + n, c);
    }
    utf8[n] = '\0';
    // Escapes take 4 bytes a byte; what does not fit is cut at a character.
    printable_text_n(field, DESCRIPTION_CAP, utf8, 0);
}

int asf_read_description(const uint8_t *header, int32_t len, asf_description *d)
{
    for (char *f : d->field)
        f[0] = '\0';
    int64_t end = header_objects_end(header, len);
    uint64_t size;
    int64_t pos = next_object(header, end, HEADER_OBJECT_HEAD, CONTENT_DESCRIPTION_ID, &size);
    if (pos < 0 || size < DESCRIPTION_TEXTS)
        return 0;
    const uint8_t *object = header + pos;
    uint32_t lengths[DESCRIPTION_FIELDS];
    uint64_t total = DESCRIPTION_TEXTS;
    for (int i = 0; i < DESCRIPTION_FIELDS; i++) {
        const uint8_t *l = object + DESCRIPTION_LENGTHS + 2 * i;
        lengths[i] = (uint32_t)l[0] | (uint32_t)l[1] << 8;
        total += lengths[i];
    }
    if (total > size)
        return 0;
    const uint8_t *text = object + DESCRIPTION_TEXTS;
    for (int i = 0; i < DESCRIPTION_FIELDS; i++) {
        read_text(text, lengths[i], d->field[i]);
        text += lengths[i];
    }
    return 1;
}
