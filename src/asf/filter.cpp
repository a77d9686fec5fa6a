// The kept streams of a data packet: a packet rewritten with the payloads
// of the streams not kept taken out.
#include <cstring>

#include "asf/asf.h"

// The layout of a data packet is drawn in packet.cpp. What the rewrite
// relies on:
// - Payloads follow each other without a gap, the first one right after
//   the packet's fixed fields (the Payload Flags byte with multiple
//   payloads), each from its stream number byte to the end of its data.
//   A kept payload is copied byte for byte: its fields, its replicated
//   data (a compressed payload's sub-payloads are in its data), its data.
// - A packet of a single payload holds one stream: it is kept whole or not
//   at all, so only a packet of multiple payloads is rewritten, and it
//   keeps that layout with the count of the payloads left (1 to 63; the
//   payload length type stays, since every kept Payload Length is copied).
// - The Packet Length, when present, keeps its value; without it the
//   packet is the packet size. The bytes freed become padding: the Padding
//   Length says how many, in a field of the width its type gives (0, 1, 2
//   or 4 bytes). The original width stays when it can hold the new count;
//   else the field becomes 1 byte (up to 255) or 2 (a packet is at most
//   65535 bytes), and the fields after it move by the difference, which
//   the removed payloads' bytes more than cover.
// - The error correction bytes, the Property Flags, the Sequence, Send
//   Time and Duration are copied as they are.

namespace {

const uint8_t WIDTH[4] = {0, 1, 2, 4};

void put_field(uint8_t *at, unsigned width, uint32_t v)
{
    for (unsigned i = 0; i < width; i++)
        at[i] = (uint8_t)(v >> (8 * i));
}

} // namespace

int32_t asf_filter_packet(const uint8_t *packet, int32_t received, const asf_packet *pk,
                          const uint8_t kept[128], uint8_t *out)
{
    if (pk->verdict != ASF_WHOLE || pk->count <= 0)
        return ASF_FILTER_UNCHANGED;
    int left = 0;
    for (int i = 0; i < pk->count; i++)
        left += kept[pk->payload[i].stream & 0x7F] ? 1 : 0;
    if (left == pk->count)
        return ASF_FILTER_UNCHANGED;
    if (left == 0)
        return ASF_FILTER_EMPTY;
    // Only a packet of multiple payloads gets here (a single payload is
    // either kept or the packet is empty).
    uint32_t size = pk->size;
    unsigned ltf = pk->lengthflags;
    unsigned len_w = WIDTH[(ltf >> 5) & 3], seq_w = WIDTH[(ltf >> 1) & 3];
    unsigned pad_w = WIDTH[(ltf >> 3) & 3];
    int64_t fixed_at = (int64_t)pk->flags_at + 2;       // Packet Length
    int64_t pad_at = fixed_at + len_w + seq_w;           // Padding Length
    int64_t after_pad = pad_at + pad_w;                  // Send Time
    int64_t payloads_at = after_pad + 6 + 1;             // after the Payload Flags
    if (payloads_at > received || pk->packet_length > size)
        return ASF_FILTER_UNCHANGED;
    // The bytes of the kept payloads.
    int64_t kept_bytes = 0;
    int64_t start = payloads_at;
    for (int i = 0; i < pk->count; i++) {
        const asf_payload *pl = &pk->payload[i];
        int64_t end = (int64_t)pl->data_at + pl->length;
        if (kept[pl->stream & 0x7F])
            kept_bytes += end - start;
        start = end;
    }
    // The new padding and the width of its field.
    int64_t without_pad = payloads_at - pad_w + kept_bytes;
    int64_t room = (int64_t)pk->packet_length - without_pad;
    unsigned w = pad_w;
    uint32_t max[5] = {0, 0xFF, 0xFFFF, 0, 0xFFFFFFFFu};
    if (!(room - (int64_t)w >= 0 && room - (int64_t)w <= (int64_t)max[w]) || (w == 0 && room > 0))
        w = room - 1 <= 0xFF ? 1 : 2;
    int64_t padding = room - (int64_t)w;
    if (padding < 0)
        return ASF_FILTER_UNCHANGED;    // cannot happen: a payload is at least 1 byte
    unsigned type = w == 4 ? 3 : w;
    // The head up to the Padding Length, the new field, the rest of the
    // fixed fields, the Payload Flags with the new count, the payloads.
    memcpy(out, packet, (size_t)pad_at);
    out[pk->flags_at] = (uint8_t)((ltf & ~0x18u) | type << 3);
    put_field(out + pad_at, w, (uint32_t)padding);
    int64_t at = pad_at + w;
    memcpy(out + at, packet + after_pad, 6);
    at += 6;
    out[at++] = (uint8_t)((packet[payloads_at - 1] & 0xC0) | (unsigned)left);
    start = payloads_at;
    for (int i = 0; i < pk->count; i++) {
        const asf_payload *pl = &pk->payload[i];
        int64_t end = (int64_t)pl->data_at + pl->length;
        if (kept[pl->stream & 0x7F]) {
            memcpy(out + at, packet + start, (size_t)(end - start));
            at += end - start;
        }
        start = end;
    }
    memset(out + at, 0, (size_t)(size - at));
    return (int32_t)size;
}
