// The choice of streams from a stream header: the streams it declares,
// their bit rates and the exclusion groups that tie alternatives.
#include <cstring>

#include "asf/asf.h"

// Every object, from the first byte of its identifier (all fields
// least significant byte first):
//   off size
//    0  16  identifier
//   16   8  object size, this head included
//   24      the object's fields
//
// Header Object: 24 object count (4), 28 two reserved bytes; its objects
// from 30.
//
// Stream Properties Object, B7DC0791-A9B7-11CF-8EE6-00C00C205365:
//   24  16  stream type (audio: F8699E40-5B4D-11CF-A8FD-00805F5C442B)
//   40  16  error correction type
//   56   8  time offset
//   64   4  type-specific data length
//   68   4  error correction data length
//   72   2  flags: bits 0-6 the stream number
//   74   4  reserved
//   78      type-specific data; audio: WAVEFORMATEX, whose average bytes
//           per second is the 4 bytes at 78 + 8
//
// Header Extension Object, 5FBF03B5-A92E-11CF-8EE3-00C00C205365:
//   24  16  reserved identifier
//   40   2  reserved
//   42   4  data size
//   46      objects, data size bytes
//
// Bitrate Mutual Exclusion, D6E229DC-35DA-11D1-9034-00A0C90349BE, and
// Advanced Mutual Exclusion, A08649CF-4775-4670-8A16-6E35357566CD:
//   24  16  exclusion type: language D6E22A00-35DA-11D1-9034-00A0C90349BE,
//           bitrate D6E22A01-..., unknown D6E22A02-...
//   40   2  stream numbers count n
//   42  2n  stream numbers: one stream of them is played
//
// Group Mutual Exclusion, D1465A40-5A79-4338-B71B-E36B8FD6C249:
//   24  16  exclusion type, as above
//   40   2  records count
//   42      records: {2 stream count c, 2c stream numbers}; one record
//           of them is played
//
// Stream Bitrate Properties, 7BF875CE-468D-11D1-8D82-006097C9A2B2:
//   24   2  records count n
//   26  6n  records: {2 flags: bits 0-6 the stream number, 4 average
//           bit rate, bit/s}
//
// Extended Stream Properties, 14E6A5CB-C672-4332-8399-A96952065B5A, in the
// Header Extension:
//   24   8  start time       32   8  end time
//   40   4  data bit rate, bit/s
//   44  28  buffer sizes, fullness, alternates, maximum object size, flags
//   72   2  stream number
//   74   2  stream language index
//   76   8  average time per frame
//   84   2  stream name count       86   2  payload extension systems count
//   88      names: {2 language index, 2 length l, l bytes}
//           then systems: {16 identifier, 2 data size, 4 info length i,
//           i bytes}
//           then, optionally, a Stream Properties Object to its end

static const uint8_t AUDIO_ID[16] = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                                     0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
static const uint8_t EXTENSION_ID[16] = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                         0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
static const uint8_t BITRATE_EXCLUSION_ID[16] = {0xDC, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11,
                                                 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE};
static const uint8_t ADVANCED_EXCLUSION_ID[16] = {0xCF, 0x49, 0x86, 0xA0, 0x75, 0x47, 0x70, 0x46,
                                                  0x8A, 0x16, 0x6E, 0x35, 0x35, 0x75, 0x66, 0xCD};
static const uint8_t GROUP_EXCLUSION_ID[16] = {0x40, 0x5A, 0x46, 0xD1, 0x79, 0x5A, 0x38, 0x43,
                                               0xB7, 0x1B, 0xE3, 0x6B, 0x8F, 0xD6, 0xC2, 0x49};
static const uint8_t MUTEX_BITRATE_ID[16] = {0x01, 0x2A, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11,
                                             0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE};
static const uint8_t BITRATES_ID[16] = {0xCE, 0x75, 0xF8, 0x7B, 0x8D, 0x46, 0xD1, 0x11,
                                        0x8D, 0x82, 0x00, 0x60, 0x97, 0xC9, 0xA2, 0xB2};
static const uint8_t EXTENDED_STREAM_ID[16] = {0xCB, 0xA5, 0xE6, 0x14, 0x72, 0xC6, 0x32, 0x43,
                                               0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A};

enum {
    HEAD = 24,
    HEADER_OBJECTS = 30,
    SP_TYPE = 24, SP_TYPE_LENGTH = 64, SP_FLAGS = 72, SP_TYPE_DATA = 78, WAVE_AVG_BYTES = 8,
    HX_DATA_SIZE = 42, HX_OBJECTS = 46,
    MX_TYPE = 24, MX_COUNT = 40, MX_LIST = 42,
    BR_COUNT = 24, BR_RECORDS = 26, BR_RECORD = 6,
    ESP_DATA_BITRATE = 40, ESP_NAMES_COUNT = 84, ESP_SYSTEMS_COUNT = 86, ESP_NAMES = 88,
    SYSTEM_HEAD = 22,
};

static uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
static uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }
static uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }

// What the walk gathers, by stream number (index 0 unused). An alternative
// is the set of streams played together in place of the others of its
// group; each stream is in at most one, and each alternative holds at
// least one stream, so there are at most 127 of each.
struct gathered {
    int count;
    uint8_t order[ASF_STREAMS_CAP];     // stream numbers, as declared
    uint8_t declared[128];
    uint8_t has_listed[128], has_data[128], has_wave[128];
    uint32_t listed[128];               // Stream Bitrate Properties
    uint32_t data[128];                 // Extended Stream Properties
    uint64_t wave[128];                 // WAVEFORMATEX, bit/s
    uint8_t alt_of[128];                // 0: none; else 1..alts
    uint8_t group_of[128];              // by alternative: 1..groups
    int alts, groups;
};

static void read_stream(gathered *g, const uint8_t *o, uint64_t n)
{
    if (n < SP_FLAGS + 2)
        return;
    unsigned number = o[SP_FLAGS] & 0x7F;
    if (number == 0 || g->declared[number])
        return;
    g->declared[number] = 1;
    g->order[g->count++] = (uint8_t)number;
    uint64_t typelen = le32(o + SP_TYPE_LENGTH);
    if (memcmp(o + SP_TYPE, AUDIO_ID, 16) == 0 && typelen >= WAVE_AVG_BYTES + 4 &&
        n >= SP_TYPE_DATA && typelen <= n - SP_TYPE_DATA) {
        g->has_wave[number] = 1;
        g->wave[number] = (uint64_t)le32(o + SP_TYPE_DATA + WAVE_AVG_BYTES) * 8;
    }
}

// Adds stream number to alternative *alt of group *group, making either
// when it does not exist yet (0); a number outside 1..127, or one already
// in an alternative, is passed over.
static void add_to_group(gathered *g, uint32_t number, int *group, int *alt)
{
    if (number == 0 || number > 127 || g->alt_of[number])
        return;
    if (*group == 0)
        *group = ++g->groups;
    if (*alt == 0) {
        *alt = ++g->alts;
        g->group_of[*alt] = (uint8_t)*group;
    }
    g->alt_of[number] = (uint8_t)*alt;
}

// Bitrate or Advanced Mutual Exclusion: each listed stream is an
// alternative of one group.
static void read_exclusion(gathered *g, const uint8_t *o, uint64_t n)
{
    if (n < MX_LIST || memcmp(o + MX_TYPE, MUTEX_BITRATE_ID, 16) != 0)
        return;
    uint64_t count = le16(o + MX_COUNT);
    int group = 0;
    for (uint64_t i = 0; i < count && MX_LIST + 2 * i + 2 <= n; i++) {
        int alt = 0;
        add_to_group(g, le16(o + MX_LIST + 2 * i), &group, &alt);
    }
}

// Group Mutual Exclusion: each record is an alternative of one group.
static void read_group_exclusion(gathered *g, const uint8_t *o, uint64_t n)
{
    if (n < MX_LIST || memcmp(o + MX_TYPE, MUTEX_BITRATE_ID, 16) != 0)
        return;
    uint32_t records = le16(o + MX_COUNT);
    uint64_t pos = MX_LIST;
    int group = 0;
    for (uint32_t r = 0; r < records && pos + 2 <= n; r++) {
        uint32_t c = le16(o + pos);
        pos += 2;
        int alt = 0;
        for (uint32_t j = 0; j < c && pos + 2 <= n; j++, pos += 2)
            add_to_group(g, le16(o + pos), &group, &alt);
    }
}

static void read_bitrates(gathered *g, const uint8_t *o, uint64_t n)
{
    if (n < BR_RECORDS)
        return;
    uint64_t count = le16(o + BR_COUNT);
    for (uint64_t i = 0; i < count && BR_RECORDS + BR_RECORD * (i + 1) <= n; i++) {
        const uint8_t *rec = o + BR_RECORDS + BR_RECORD * i;
        unsigned number = rec[0] & 0x7F;
        if (number != 0 && !g->has_listed[number]) {
            g->has_listed[number] = 1;
            g->listed[number] = le32(rec + 2);
        }
    }
}

// The Data Bitrate, and the Stream Properties Object that may end the
// object, after its names and payload extension systems.
static void read_extended(gathered *g, const uint8_t *o, uint64_t n)
{
    if (n < ESP_NAMES)
        return;
    unsigned number = o[SP_FLAGS] & 0x7F; // the WORD stream number at 72
    if (le16(o + SP_FLAGS) <= 127 && number != 0 && !g->has_data[number]) {
        g->has_data[number] = 1;
        g->data[number] = le32(o + ESP_DATA_BITRATE);
    }
    uint64_t pos = ESP_NAMES;
    uint32_t names = le16(o + ESP_NAMES_COUNT), systems = le16(o + ESP_SYSTEMS_COUNT);
    for (uint32_t i = 0; i < names; i++) {
        if (n - pos < 4)
            return;
        pos += 4 + (uint64_t)le16(o + pos + 2);
        if (pos > n)
            return;
    }
    for (uint32_t i = 0; i < systems; i++) {
        if (n - pos < SYSTEM_HEAD)
            return;
        pos += SYSTEM_HEAD + (uint64_t)le32(o + pos + 18);
        if (pos > n)
            return;
    }
    if (n - pos < HEAD || memcmp(o + pos, STREAM_PROPERTIES_ID, 16) != 0)
        return;
    uint64_t size = le64(o + pos + 16);
    if (size >= HEAD && size <= n - pos)
        read_stream(g, o + pos, size);
}

// The objects of h from pos to end, walked by their sizes; the Header
// Extension's objects are walked where it stands, once (it holds no
// other).
static void read_objects(gathered *g, const uint8_t *h, uint64_t pos, uint64_t end, int inside)
{
    while (end - pos >= HEAD) {
        const uint8_t *o = h + pos;
        uint64_t size = le64(o + 16);
        if (size < HEAD || size > end - pos)
            return;
        if (memcmp(o, STREAM_PROPERTIES_ID, 16) == 0)
            read_stream(g, o, size);
        else if (memcmp(o, BITRATE_EXCLUSION_ID, 16) == 0 ||
                 memcmp(o, ADVANCED_EXCLUSION_ID, 16) == 0)
            read_exclusion(g, o, size);
        else if (memcmp(o, GROUP_EXCLUSION_ID, 16) == 0)
            read_group_exclusion(g, o, size);
        else if (memcmp(o, BITRATES_ID, 16) == 0)
            read_bitrates(g, o, size);
        else if (inside && memcmp(o, EXTENDED_STREAM_ID, 16) == 0)
            read_extended(g, o, size);
        else if (!inside && memcmp(o, EXTENSION_ID, 16) == 0 && size >= HX_OBJECTS) {
            uint64_t data = le32(o + HX_DATA_SIZE);
            uint64_t inner = data < size - HX_OBJECTS ? data : size - HX_OBJECTS;
            read_objects(g, h, pos + HX_OBJECTS, pos + HX_OBJECTS + inner, 1);
        }
        pos += size;
    }
}

static uint32_t rate_of(const gathered *g, unsigned number)
{
    if (g->has_listed[number])
        return g->listed[number];
    if (g->has_data[number])
        return g->data[number];
    if (g->has_wave[number])
        return g->wave[number] > UINT32_MAX ? UINT32_MAX : (uint32_t)g->wave[number];
    return 0;
}

// Whether alternative a is better than b: a higher rate, or the same and a
// lower stream number.
static int better(const int64_t *rate, const unsigned *lowest, int a, int b)
{
    return rate[a] != rate[b] ? rate[a] > rate[b] : lowest[a] < lowest[b];
}

int asf_choose_streams(const uint8_t *header, int32_t len, int64_t cap_bps,
                       asf_stream_choice *out)
{
    gathered g;
    memset(&g, 0, sizeof g);
    memset(out, 0, sizeof *out);
    if (len >= HEADER_OBJECTS && memcmp(header, HEADER_OBJECT_ID, 16) == 0) {
        uint64_t size = le64(header + 16);
        uint64_t end = size < (uint64_t)len ? size : (uint64_t)len;
        if (end >= HEADER_OBJECTS)
            read_objects(&g, header, HEADER_OBJECTS, end, 0);
    }

    // The alternatives as declared: their rates and lowest stream numbers;
    // one of no declared stream takes no part.
    int64_t rate[128] = {0};
    unsigned lowest[128];
    int live[128] = {0};
    for (int a = 0; a < 128; a++)
        lowest[a] = 128;
    int64_t fixed = 0;
    for (int i = 0; i < g.count; i++) {
        unsigned s = g.order[i];
        int a = g.alt_of[s];
        if (a == 0) {
            fixed += rate_of(&g, s);
            continue;
        }
        live[a] = 1;
        rate[a] += rate_of(&g, s);
        if (s < lowest[a])
            lowest[a] = s;
    }
    // Per group, its lowest and best alternative.
    int low[128] = {0}, best[128] = {0}, chosen[128] = {0};
    for (int a = 1; a <= g.alts; a++) {
        if (!live[a])
            continue;
        int grp = g.group_of[a];
        if (low[grp] == 0 || better(rate, lowest, low[grp], a))
            low[grp] = a;
        if (best[grp] == 0 || better(rate, lowest, a, best[grp]))
            best[grp] = a;
    }
    if (cap_bps <= 0) {
        for (int grp = 1; grp <= g.groups; grp++)
            chosen[grp] = best[grp];
    } else {
        int64_t total = fixed;
        for (int grp = 1; grp <= g.groups; grp++)
            if (low[grp])
                total += rate[low[grp]];
        for (int grp = 1; grp <= g.groups; grp++)
            chosen[grp] = low[grp];
        if (total > cap_bps) {
            out->cap_unmet = 1;
        } else {
            int64_t spare = cap_bps - total;
            for (int grp = 1; grp <= g.groups; grp++) {
                if (!low[grp])
                    continue;
                int pick = low[grp];
                for (int a = 1; a <= g.alts; a++)
                    if (live[a] && g.group_of[a] == grp && rate[a] - rate[low[grp]] <= spare &&
                        better(rate, lowest, a, pick))
                        pick = a;
                spare -= rate[pick] - rate[low[grp]];
                chosen[grp] = pick;
            }
        }
    }

    out->count = g.count;
    for (int i = 0; i < g.count; i++) {
        unsigned s = g.order[i];
        int a = g.alt_of[s];
        asf_stream *st = &out->stream[i];
        st->number = (uint8_t)s;
        st->bitrate = rate_of(&g, s);
        st->group = a ? g.group_of[a] : 0;
        st->kept = cap_bps == ASF_STREAMS_ALL || a == 0 || chosen[g.group_of[a]] == a;
    }
    return out->count;
}

int asf_kept_streams(const asf_stream_choice *c, uint8_t kept[128])
{
    memset(kept, 0, 128);
    int dropped = 0;
    for (int i = 0; i < c->count && i < ASF_STREAMS_CAP; i++) {
        kept[c->stream[i].number & 0x7F] = c->stream[i].kept ? 1 : 0;
        dropped |= !c->stream[i].kept;
    }
    // Nothing dropped: every stream is kept, declared or not, and nothing
    // is rewritten.
    if (!dropped)
        memset(kept, 1, 128);
    return dropped;
}

// ---------------------------------------------------------------------------
// The stored header of a subset: an object that describes a stream not
// kept, or an exclusion left with one choice, becomes a Padding Object of
// its size (24-byte head, its body zeroes), so that every other object
// keeps its place and the header its length.

static const uint8_t PADDING_ID[16] = {0x74, 0xD4, 0x06, 0x18, 0xDF, 0xCA, 0x09, 0x45,
                                       0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8};

static void pad_object(uint8_t *o, uint64_t size)
{
    memcpy(o, PADDING_ID, 16);
    memset(o + HEAD, 0, (size_t)(size - HEAD));
}

// The kept streams an exclusion object still offers a choice among: kept
// listed streams (Bitrate, Advanced), or records with a kept stream
// (Group).
static int choices_left(const uint8_t *o, uint64_t n, int group, const uint8_t kept[128])
{
    if (n < MX_LIST)
        return 0;
    uint32_t count = le16(o + MX_COUNT);
    uint64_t pos = MX_LIST;
    int left = 0;
    for (uint32_t r = 0; r < count && pos + 2 <= n; r++) {
        uint32_t c = 1;
        if (group) {
            c = le16(o + pos);
            pos += 2;
        }
        int any = 0;
        for (uint32_t j = 0; j < c && pos + 2 <= n; j++, pos += 2) {
            uint32_t s = le16(o + pos);
            any |= s >= 1 && s <= 127 && kept[s];
        }
        left += any;
    }
    return left;
}

static int pad_objects(uint8_t *h, uint64_t pos, uint64_t end, int inside, const uint8_t kept[128])
{
    int padded = 0;
    while (end - pos >= HEAD) {
        uint8_t *o = h + pos;
        uint64_t size = le64(o + 16);
        if (size < HEAD || size > end - pos)
            break;
        int pad = 0;
        if (memcmp(o, STREAM_PROPERTIES_ID, 16) == 0 ||
            (inside && memcmp(o, EXTENDED_STREAM_ID, 16) == 0)) {
            // Both hold the stream number at 72 (7 bits; the Extended
            // Stream Properties' WORD is at most 127).
            pad = size >= SP_FLAGS + 2 && !kept[o[SP_FLAGS] & 0x7F];
        } else if (memcmp(o, BITRATE_EXCLUSION_ID, 16) == 0 ||
                   memcmp(o, ADVANCED_EXCLUSION_ID, 16) == 0) {
            pad = choices_left(o, size, 0, kept) <= 1;
        } else if (memcmp(o, GROUP_EXCLUSION_ID, 16) == 0) {
            pad = choices_left(o, size, 1, kept) <= 1;
        } else if (!inside && memcmp(o, EXTENSION_ID, 16) == 0 && size >= HX_OBJECTS) {
            uint64_t data = le32(o + HX_DATA_SIZE);
            uint64_t inner = data < size - HX_OBJECTS ? data : size - HX_OBJECTS;
            padded += pad_objects(h, pos + HX_OBJECTS, pos + HX_OBJECTS + inner, 1, kept);
        }
        if (pad) {
            pad_object(o, size);
            padded++;
        }
        pos += size;
    }
    return padded;
}

int asf_pad_unkept(uint8_t *header, int32_t len, const uint8_t kept[128])
{
    if (len < HEADER_OBJECTS || memcmp(header, HEADER_OBJECT_ID, 16) != 0)
        return 0;
    uint64_t size = le64(header + 16);
    uint64_t end = size < (uint64_t)len ? size : (uint64_t)len;
    return end >= HEADER_OBJECTS ? pad_objects(header, HEADER_OBJECTS, end, 0, kept) : 0;
}
