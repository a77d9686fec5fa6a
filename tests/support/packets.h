// packets.h: data packets of any layout the ASF format allows, written for
// the tests from the format alone. Header-only, on top of wire.h.
//
// build_packet() writes a packet of `size` bytes: the error correction
// data (82 00 00, or none), the Length Type Flags and Property Flags the
// layout gives, each field in the width its length type gives, the
// payloads, and padding to the size. Where the layout has no field to say
// how long the padding is, the last payload's data grows to fill the
// packet; where it has a Packet Length but no Padding Length (or one too
// narrow), the Packet Length stops short of the size and the rest is zero
// bytes, which the format reads as padding too. A payload is timed by
// replicated data of 8 bytes (media object size and presentation time), or
// compressed: replicated data of 1 byte (the time delta), the
// presentation time in the offset field, and data of sub-payloads, each a
// size byte and its bytes.
#ifndef MQ_TEST_PACKETS_H
#define MQ_TEST_PACKETS_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "wire.h"

namespace mqpackets {

struct payload {
    uint8_t stream = 1;             // with the key-frame bit 0x80, as it is sent
    uint32_t object = 0;            // Media Object Number
    uint32_t pres = 0;              // presentation time, ms
    bool compressed = false;
    std::string data;               // the media object's bytes (sub-payloads
                                    // are made of it when compressed)
};

struct layout {
    bool ec = true;                 // error correction data 82 00 00
    uint8_t ltf = 0x08;             // Length Type Flags, bits 0-6
    uint8_t prop = 0x5D;            // Property Flags: the stream number must
                                    // be one byte (bits 6-7 = 1)
    uint8_t length_type = 2;        // Payload Flags bits 6-7
};

inline size_t width(unsigned t) { return (t & 3) == 3 ? 4 : (t & 3); }
inline uint64_t max_of(unsigned t) { return width(t) == 4 ? 0xFFFFFFFFu : (1ull << (8 * width(t))) - 1; }

// An absent field (type 0) drops its value.
inline void append_field(std::string &s, unsigned t, uint64_t v)
{
    if (width(t) != 0 && v > max_of(t))
        throw std::runtime_error("a value too wide for its field");
    for (size_t i = 0; i < width(t); i++)
        s += (char)(v >> (8 * i));
}

// The payload's bytes from its stream number to its data. grow: bytes of
// filler added to its data.
inline std::string payload_bytes(const layout &l, const payload &p, bool multiple, size_t grow)
{
    std::string s;
    s += (char)p.stream;
    append_field(s, l.prop >> 4, p.object);
    std::string data = p.data;
    if (p.compressed) {
        append_field(s, l.prop >> 2, p.pres);
        append_field(s, l.prop, 1);
        s += '\x28';                // presentation time delta, 40 ms
        std::string sub;
        for (size_t at = 0; at < data.size(); at += 200) {
            std::string part = data.substr(at, 200);
            sub += (char)part.size();
            sub += part;
        }
        // The filler: sub-payloads of grow bytes in all, each with its
        // size byte.
        for (size_t left = grow; left > 0;) {
            size_t n = left - 1 < 255 ? left - 1 : 255;
            sub += (char)n;
            sub.append(n, '\xA5');
            left -= n + 1;
        }
        data = sub;
    } else {
        data += std::string(grow, '\xA5');
        append_field(s, l.prop >> 2, 0);
        append_field(s, l.prop, 8);
        mqwire::append_le32(s, (uint32_t)data.size());
        mqwire::append_le32(s, p.pres);
    }
    if (multiple)
        append_field(s, l.length_type, data.size());
    return s + data;
}

inline std::string build_packet(const layout &l, uint32_t send, uint16_t duration,
                                const std::vector<payload> &payloads, size_t size,
                                uint32_t sequence = 0)
{
    bool multiple = l.ltf & 1;
    unsigned pl = l.ltf >> 5 & 3, seq = l.ltf >> 1 & 3, pad = l.ltf >> 3 & 3;
    size_t head = (l.ec ? 3 : 0) + 2 + width(pl) + width(seq) + width(pad) + 6;
    auto body = [&](size_t grow) {
        std::string s;
        if (multiple)
            s += (char)(payloads.size() | l.length_type << 6);
        for (size_t i = 0; i < payloads.size(); i++)
            s += payload_bytes(l, payloads[i], multiple, i + 1 == payloads.size() ? grow : 0);
        return s;
    };
    size_t content = head + body(0).size();
    if (content > size)
        throw std::runtime_error("payloads longer than the packet");
    size_t need = size - content, padding = 0, grow = 0, length = size;
    if (pad != 0)
        padding = need < max_of(pad) ? need : (size_t)max_of(pad);
    if (pl != 0 && size > max_of(pl)) {
        // A narrow Packet Length: the packet stops short of the size.
        if (content > max_of(pl))
            throw std::runtime_error("no Packet Length of this width holds the payloads");
        if (padding > max_of(pl) - content)
            padding = (size_t)(max_of(pl) - content);
    }
    if (pl != 0 && content + padding <= max_of(pl))
        length = content + padding;                 // the rest: padding too
    else
        grow = need - padding;
    std::string s = l.ec ? std::string("\x82\x00\x00", 3) : std::string();
    s += (char)l.ltf;
    s += (char)l.prop;
    append_field(s, pl, length);
    append_field(s, seq, sequence);
    append_field(s, pad, padding);
    mqwire::append_le32(s, send);
    mqwire::append_le16(s, duration);
    s += body(grow);
    s.append(size - s.size(), '\0');
    return s;
}

} // namespace mqpackets

#endif
