// The media on an RTSP connection: RTP packets, the ASF payload format
// header, the packets gathered from fragments, and the padding put back.
#include <cstdlib>
#include <cstring>

#include "asf/asf.h"
#include "rtsp/rtsp.h"

static uint32_t be16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }
static uint32_t be24(const uint8_t *p) { return (uint32_t)p[0] << 16 | be16(p + 1); }
static uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | be24(p + 1); }

// RTP (RFC 3550): V P X CC, M PT, sequence, timestamp, SSRC, CC CSRCs, an
// extension (16-bit profile, 16-bit length in words), the payload, and
// with P a padding whose last byte is its length.
int rtsp_read_rtp(const uint8_t *p, int32_t len, rtsp_rtp *out)
{
    if (len < 12 || (p[0] >> 6) != 2)
        return -1;
    int32_t at = 12 + 4 * (p[0] & 15);
    if ((p[0] & 0x10) && at + 4 <= len)
        at += 4 + 4 * (int32_t)be16(p + at + 2);
    else if (p[0] & 0x10)
        return -1;
    int32_t pad = (p[0] & 0x20) ? p[len - 1] : 0;
    if (at > len || ((p[0] & 0x20) && pad == 0) || pad > len - at)
        return -1;
    out->marker = p[1] >> 7;
    out->seq = (uint16_t)be16(p + 2);
    out->timestamp = be32(p + 4);
    out->payload_at = at;
    out->payload_len = len - at - pad;
    return 0;
}

// The payload format header: flags S L R D I and 3 reserved bits, the
// 24-bit Length/Offset, then 4 bytes each for R, D and I, in that order.
int32_t rtsp_read_pf(const uint8_t *p, int32_t len, rtsp_pf *out)
{
    if (len < 4 || (p[0] & 0x07) != 0)
        return -1;
    int r = (p[0] >> 5) & 1, d = (p[0] >> 4) & 1, i = (p[0] >> 3) & 1;
    int32_t size = 4 + 4 * (r + d + i);
    if (size > len)
        return -1;
    out->key = p[0] >> 7;
    out->whole = (p[0] >> 6) & 1;
    out->value = be24(p + 1);
    out->has_location = i;
    out->location = i ? be32(p + 4 + 4 * (r + d)) : 0;
    out->size = size;
    return size;
}

namespace {

// Where a whole packet of header pf at at ends under a reading; -1 where
// it cannot (no byte of packet, more than size when size is not 0).
int64_t unit_end(const rtsp_pf &pf, int32_t at, int reading, uint32_t size)
{
    int64_t packet = reading == RTSP_READING_WITH_HEADER ? (int64_t)pf.value - pf.size
                                                         : (int64_t)pf.value;
    if (packet <= 0 || (size != 0 && packet > size))
        return -1;
    return (int64_t)at + pf.size + packet;
}

// Whether a payload format header that a next unit could begin with stands
// at p (rest bytes): it reads, and its packet or fragment fits.
bool plausible(const uint8_t *p, int64_t rest, uint32_t size)
{
    rtsp_pf pf;
    if (rest <= 0 || rtsp_read_pf(p, (int32_t)rest, &pf) < 0)
        return false;
    if (!pf.whole)
        return rest > pf.size && (size == 0 || pf.value < size);
    int64_t a = unit_end(pf, 0, RTSP_READING_PACKET, size);
    int64_t b = unit_end(pf, 0, RTSP_READING_WITH_HEADER, size);
    return (a > 0 && a <= rest) || (b > 0 && b <= rest);
}

// The end of the whole unit at at under the reading that fits, the one
// preferred first; -1 when none does. *reading becomes one that ends
// exactly at the payload's end.
int64_t choose_end(const uint8_t *p, int32_t len, int32_t at, const rtsp_pf &pf, uint32_t size,
                   int *reading)
{
    int order[2] = {RTSP_READING_WITH_HEADER, RTSP_READING_PACKET};
    if (*reading == RTSP_READING_PACKET) {
        order[0] = RTSP_READING_PACKET;
        order[1] = RTSP_READING_WITH_HEADER;
    }
    // A packet that ends there is taken whatever its length: one longer
    // than the packet size is the recording's to refuse.
    for (int k : order)
        if (unit_end(pf, at, k, 0) == len) {
            *reading = k;
            return len;
        }
    // Another unit follows: the reading under which it begins with a
    // plausible header, the one preferred first (a known reading, else
    // a length with its header, as Windows Media servers send it).
    for (int k : order) {
        int64_t end = unit_end(pf, at, k, size);
        if (end > 0 && end < len && plausible(p + end, len - end, size))
            return end;
    }
    return -1;
}

} // namespace

int rtsp_split(const uint8_t *p, int32_t len, uint32_t size, int *reading, rtsp_unit *units,
               int cap)
{
    int n = 0;
    for (int32_t at = 0; at < len;) {
        if (n == cap)
            return -1;
        rtsp_unit *u = &units[n];
        if (rtsp_read_pf(p + at, len - at, &u->pf) < 0)
            return -1;
        u->at = at + u->pf.size;
        if (!u->pf.whole) {
            // A fragment runs to the end of the payload.
            u->len = len - u->at;
            if (u->len <= 0)
                return -1;
            return n + 1;
        }
        int64_t end = choose_end(p, len, at, u->pf, size, reading);
        if (end < 0)
            return -1;
        u->len = (int32_t)(end - u->at);
        at = (int32_t)end;
        n++;
    }
    return n;
}

int rtsp_gather_fragment(rtsp_gather *g, const rtsp_unit *u, const uint8_t *p, int last, uint32_t size)
{
    if (!g->buf && !(g->buf = (uint8_t *)malloc(RTSP_PACKET_CAP)))
        return RTSP_GATHER_DAMAGED;
    if (u->pf.value == 0) {
        g->open = 1;
        g->broken = 0;
        g->have = 0;
        g->first = u->pf;
    }
    if (!g->open && g->broken)
        return RTSP_GATHER_SKIPPED;
    uint32_t cap = size != 0 && size < (uint32_t)RTSP_PACKET_CAP ? size : (uint32_t)RTSP_PACKET_CAP;
    if (!g->open || u->pf.value != (uint32_t)g->have || (uint32_t)u->len > cap - (uint32_t)g->have) {
        g->open = 0;
        g->broken = 1;
        g->have = 0;
        return RTSP_GATHER_DAMAGED;
    }
    memcpy(g->buf + g->have, p + u->at, (size_t)u->len);
    g->have += u->len;
    if (!last && (uint32_t)g->have < cap)
        return RTSP_GATHER_MORE;
    g->open = 0;
    return RTSP_GATHER_DONE;
}

int rtsp_repad(uint8_t *pkt, int32_t len, uint32_t size)
{
    if (len <= 0 || (uint32_t)len > size)
        return -1;
    asf_packet pk;
    // A packet whose padding was left out reads whole as the packet of its
    // own length, when it has no Packet Length field.
    if (!asf_read_packet(pkt, len, size, &pk) &&
        ((uint32_t)len == size || !asf_read_packet(pkt, len, (uint32_t)len, &pk)))
        return -1;
    static const uint8_t WIDTH[4] = {0, 1, 2, 4};
    unsigned ltf = pk.lengthflags;
    int32_t length_at = pk.flags_at + 2;
    int length_w = WIDTH[(ltf >> 5) & 3];
    int32_t padding_at = length_at + length_w + WIDTH[(ltf >> 1) & 3];
    int padding_w = WIDTH[(ltf >> 3) & 3];
    if (padding_w == 0)
        return (uint32_t)len == size ? 0 : -2;
    // What lies past the packet's content, in the bytes that came and
    // those left out, is its padding.
    int64_t content = pk.content_end < len ? pk.content_end : len;
    uint64_t padding = (uint64_t)size - (uint64_t)content;
    uint64_t most = padding_w == 4 ? UINT32_MAX : (1u << (8 * padding_w)) - 1;
    if (padding > most || (length_w == 1 && size > 255) || (length_w == 2 && size > 65535))
        return -2;
    memset(pkt + len, 0, size - (uint32_t)len);
    for (int i = 0; i < padding_w; i++)
        pkt[padding_at + i] = (uint8_t)(padding >> (8 * i));
    for (int i = 0; i < length_w; i++)
        pkt[length_at + i] = (uint8_t)(size >> (8 * i));
    return 0;
}
