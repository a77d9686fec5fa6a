// The one reading of an ASF data packet, and the rewriting of its times.
#include <cstring>

#include "asf/asf.h"
#include "gui/gui.h"

// A data packet, little-endian; a field's width "by type" is given by a
// 2-bit length type: 0 absent, 1 one byte, 2 two bytes, 3 four bytes.
//   size     meaning
//   1        Error Correction Flags, when bit 7 is set: bits 0-3 the length
//            of the error correction data that follows (2), bit 4 opaque
//            data present, bits 5-6 its length type (must be 0). Without
//            bit 7 the packet has no error correction data and this byte
//            is already the Length Type Flags.
//   n        error correction data
//   1        Length Type Flags: bit 0 multiple payloads, bits 1-2 sequence
//            type, bits 3-4 padding length type, bits 5-6 packet length
//            type; bit 7 (error correction present) belongs to the first
//            byte alone
//   1        Property Flags: bits 0-1 replicated data length type, 2-3
//            offset into media object type, 4-5 media object number type,
//            6-7 stream number type (must be 1: one byte)
//   by type  Packet Length (absent: the packet size), Sequence, Padding
//            Length (absent: 0)
//   4        Send Time, ms
//   2        Duration, ms
//   1        multiple payloads: Payload Flags, bits 0-5 the number of
//            payloads, bits 6-7 the payload length type
// Then each payload:
//   1        stream number (bits 0-6) and key frame (bit 7)
//   by type  Media Object Number, Offset Into Media Object, Replicated
//            Data Length R
//   R        replicated data: R >= 8, the media object size and the
//            presentation time (ms) in its first 8 bytes; R = 1, a
//            compressed payload: the byte is the presentation time delta,
//            and the offset field holds the presentation time
//   by type  Payload Length (multiple payloads only)
//   L        payload data; a single payload runs up to the padding
// The padding, Padding Length bytes, ends the packet at Packet Length; a
// Packet Length below the packet size leaves the rest as padding too.

uint32_t get_data(const uint8_t **pos, int type)
{
    const uint8_t *p = *pos;
    uint32_t v;
    switch (type) {
    case 0:
        return 0;
    case 1:
        *pos = p + 1;
        return p[0];
    case 2:
        *pos = p + 2;
        return (uint32_t)p[0] | (uint32_t)p[1] << 8;
    case 3:
        get_long(p, &v);
        *pos = p + 4;
        return v;
    default:
        gui_logtext("unknown format type %d\n", type);
        return 0;
    }
}

namespace {

// The widths of the length types.
constexpr uint8_t WIDTH[4] = {0, 1, 2, 4};

// Three fields of length types in a row, as the 6 bits of a flags byte
// give them (bits 0-1 the first, 2-3 the second, 4-5 the third): where
// each starts, its mask, and their whole width. Field i of a layout,
// for i = 0, 1, 2, is the one given by bits 2i to 2i+1.
struct fields3 {
    uint8_t offset[3];
    uint8_t len;
    uint32_t mask[3];
    // Field i of the fields starting at p, with 4 bytes readable at its
    // place.
    uint32_t at(const uint8_t *p, int i) const
    {
        uint32_t x;
        get_long(p + offset[i], &x);
        return x & mask[i];
    }
};

struct fields3_table {
    fields3 e[64];
    // order[k]: which field (its bit pair) comes k-th in the bytes.
    constexpr fields3_table(int o0, int o1, int o2) : e()
    {
        const int order[3] = {o0, o1, o2};
        const uint32_t MASK[4] = {0, 0xFF, 0xFFFF, 0xFFFFFFFFu};
        for (unsigned flags = 0; flags < 64; flags++) {
            unsigned at = 0;
            for (int k = 0; k < 3; k++) {
                unsigned t = (flags >> (2 * order[k])) & 3;
                e[flags].offset[order[k]] = (uint8_t)at;
                e[flags].mask[order[k]] = MASK[t];
                at += WIDTH[t];
            }
            e[flags].len = (uint8_t)at;
        }
    }
    const fields3 &operator[](unsigned flags) const { return e[flags]; }
};

// The Length Type Flags, shifted right by one: bits 0-1 the sequence
// type, 2-3 the padding length type, 4-5 the packet length type; in the
// packet the Packet Length comes first, then Sequence, then Padding
// Length.
constexpr fields3_table PACKET_FIELDS(2, 0, 1);
// The Property Flags' low 6 bits: 0-1 the replicated data length type,
// 2-3 the offset type, 4-5 the media object number type; in a payload the
// Media Object Number comes first, then the Offset, then the Replicated
// Data Length.
constexpr fields3_table PAYLOAD_FIELDS(2, 1, 0);

// A bounded reader: no byte at or after end is read. Positions are within
// a packet (at most 65535 bytes); lengths read from it are compared as
// 64-bit values.
struct reader {
    const uint8_t *p;
    int64_t pos;
    int64_t end;
    // The field of length type t into *v; false when it runs past end.
    // With four bytes to read, the field is the low bytes of a 32-bit
    // value, masked to its width.
    bool field(unsigned t, uint32_t *v)
    {
        static const uint32_t MASK[4] = {0, 0xFF, 0xFFFF, 0xFFFFFFFFu};
        t &= 3;
        unsigned w = WIDTH[t];
        if (pos + 4 <= end) {
            uint32_t x;
            get_long(p + pos, &x);
            *v = x & MASK[t];
            pos += w;
            return true;
        }
        if (pos + w > end)
            return false;
        const uint8_t *q = p + pos;
        *v = get_data(&q, (int)t);
        pos += w;
        return true;
    }
};

// The verdict for a field or payload that runs past the reader's end:
// past the packet's content when that is the end, else past what came.
inline asf_verdict past(const reader &r, int64_t content)
{
    return r.end >= content ? ASF_PAST_LENGTH : ASF_PAST_RECEIVED;
}

// One payload at r.pos; r.end is the content's end or what came, the
// nearer.
inline asf_verdict read_payload(reader &r, unsigned prop, int multiple, int64_t content,
                                unsigned lentype, asf_payload *pl)
{
    if (r.pos >= r.end)
        return past(r, content);
    uint8_t number = r.p[r.pos++];
    uint32_t r_len;
    const fields3 &f = PAYLOAD_FIELDS[prop & 0x3F];
    int32_t offset_at = (int32_t)r.pos + f.offset[1];
    if (r.pos + 12 <= r.end) {
        // The three fields, at most 12 bytes, came.
        pl->object = f.at(r.p + r.pos, 2);
        pl->offset = f.at(r.p + r.pos, 1);
        r_len = f.at(r.p + r.pos, 0);
        r.pos += f.len;
    } else if (!r.field(prop >> 4, &pl->object) || !r.field(prop >> 2, &pl->offset) ||
               !r.field(prop, &r_len)) {
        return past(r, content);
    }
    pl->stream = number & 0x7F;
    pl->key = number >> 7;
    if (pl->stream == 0)
        return ASF_STREAM_ZERO;
    if ((int64_t)r_len > r.end - r.pos)
        return past(r, content);
    pl->replicated = r_len;
    pl->compressed = r_len == 1;
    if (r_len >= 8) {
        pl->time_width = 4;
        pl->time_at = (int32_t)r.pos + 4;
        get_long(r.p + r.pos + 4, &pl->time);
    } else if (r_len == 1 && WIDTH[(prop >> 2) & 3] != 0) {
        pl->time_width = WIDTH[(prop >> 2) & 3];
        pl->time_at = offset_at;
        pl->time = pl->offset;
    } else {
        pl->time_width = 0;
        pl->time_at = 0;
        pl->time = 0;
    }
    r.pos += r_len;
    uint32_t length;
    if (multiple) {
        if (!r.field(lentype, &length) || (int64_t)length > r.end - r.pos)
            return past(r, content);
    } else {
        // A single payload runs up to the padding.
        if (content > r.end)
            return ASF_PAST_RECEIVED;
        length = (uint32_t)(content - r.pos);
    }
    pl->data_at = (int32_t)r.pos;
    pl->length = length;
    r.pos += length;
    return ASF_WHOLE;
}

// The packet's payloads, from r.pos. Always inlined into read_packet, its
// one caller, so that the reader's position stays in a register: the
// reading of every packet is then about 30 instructions shorter.
inline __attribute__((always_inline)) asf_verdict read_payloads(reader &r, asf_packet *pk,
                                                                int64_t content)
{
    unsigned count = 1, lentype = 0;
    int multiple = pk->lengthflags & 1;
    if (multiple) {
        if (r.pos >= r.end)
            return past(r, content);
        uint8_t flags = r.p[r.pos++];
        count = flags & 0x3F;
        lentype = flags >> 6;
        if (count == 0)
            return ASF_NO_PAYLOADS;
    }
    unsigned prop = pk->propflags;
    for (unsigned i = 0; i < count; i++) {
        asf_verdict v = read_payload(r, prop, multiple, content, lentype, &pk->payload[i]);
        if (v != ASF_WHOLE)
            return v;
        pk->count = (int)i + 1;
    }
    return ASF_WHOLE;
}

// Inlined into asf_read_packet, its one caller: the packet reading
// makes no second call.
inline __attribute__((always_inline)) asf_verdict read_packet(const uint8_t *packet, int64_t end,
                                                            uint32_t size, asf_packet *pk)
{
    reader r = {packet, 0, end};
    if (end < 1)
        return ASF_PAST_RECEIVED;
    uint8_t first = packet[0];
    if (first & 0x80) {
        // Opaque data, or error correction data of a length type, gives
        // no length to read on by.
        if (first & 0x70)
            return ASF_UNREADABLE;
        r.pos = 1 + (first & 0x0F);
    }
    pk->flags_at = (int32_t)r.pos;
    if (r.pos + 2 > end)
        return ASF_PAST_RECEIVED;
    unsigned ltf = pk->lengthflags = packet[r.pos];
    pk->propflags = packet[r.pos + 1];
    r.pos += 2;
    if ((ltf & 0x80) || (pk->propflags >> 6) != 1)
        return ASF_UNREADABLE;
    const fields3 &f = PACKET_FIELDS[(ltf >> 1) & 0x3F];
    if (r.pos + f.len + 6 <= end) {
        // Every field and the Send Time and Duration came: each field is
        // the low bytes of the 32-bit value at its place.
        pk->packet_length = f.at(packet + r.pos, 2);
        pk->sequence = f.at(packet + r.pos, 0);
        pk->padding = f.at(packet + r.pos, 1);
        r.pos += f.len;
    } else if (!r.field(ltf >> 5, &pk->packet_length) || !r.field(ltf >> 1, &pk->sequence) ||
               !r.field(ltf >> 3, &pk->padding)) {
        return ASF_PAST_RECEIVED;
    }
    if (((ltf >> 5) & 3) == 0)
        pk->packet_length = size;
    if (r.pos + 6 > end) {
        if (r.pos + 4 <= end) {
            pk->send_at = (int32_t)r.pos;
            get_long(packet + r.pos, &pk->send);
        }
        return ASF_PAST_RECEIVED;
    }
    pk->send_at = (int32_t)r.pos;
    get_long(packet + r.pos, &pk->send);
    pk->duration = (uint32_t)packet[r.pos + 4] | (uint32_t)packet[r.pos + 5] << 8;
    r.pos += 6;
    if (pk->packet_length > size || pk->padding > pk->packet_length)
        return ASF_PAST_LENGTH;
    int64_t content = (int64_t)pk->packet_length - pk->padding;
    pk->content_end = (int32_t)content;
    if (r.pos > content)
        return ASF_PAST_LENGTH;
    if (content < r.end)
        r.end = content;
    return read_payloads(r, pk, content);
}

// A time rebased into a field of width bytes.
void put_time(uint8_t *at, int width, uint32_t t)
{
    if (width == 4) {
        put_long(at, t);
        return;
    }
    uint32_t max = width == 2 ? 0xFFFF : 0xFF;
    if (t > max)
        t = max;
    at[0] = (uint8_t)t;
    if (width == 2)
        at[1] = (uint8_t)(t >> 8);
}

} // namespace

int asf_read_packet(const uint8_t *packet, int32_t received, uint32_t size, asf_packet *pk)
{
    pk->send_at = 0;
    pk->send = pk->duration = 0;
    pk->packet_length = pk->sequence = pk->padding = 0;
    pk->content_end = 0;
    pk->lengthflags = pk->propflags = 0;
    pk->flags_at = 0;
    pk->count = 0;
    pk->size = size;
    int64_t end = received < (int64_t)size ? received : (int64_t)size;
    pk->verdict = read_packet(packet, end < 0 ? 0 : end, size, pk);
    return pk->verdict == ASF_WHOLE;
}

void asf_write_times(uint8_t *packet, int32_t received, const asf_packet *pk)
{
    if (pk->send_at > 0)
        put_long(packet + pk->send_at, pk->send);
    for (int i = 0; i < pk->count; i++) {
        const asf_payload *pl = &pk->payload[i];
        if (pl->time_width != 0)
            put_time(packet + pl->time_at, pl->time_width, pl->time);
    }
    // The padding: from the content's end to the packet size, within what
    // came.
    int64_t to = pk->size < (uint32_t)received ? pk->size : received;
    if (pk->verdict == ASF_WHOLE && pk->content_end < to)
        memset(packet + pk->content_end, 0, (size_t)(to - pk->content_end));
}

uint32_t asf_rebase_time(uint32_t t, uint32_t base, uint32_t offset)
{
    uint64_t v = (uint64_t)(t > base ? t - base : 0) + offset;
    return v < UINT32_MAX ? (uint32_t)v : UINT32_MAX;
}
