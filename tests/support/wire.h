// wire.h: the bytes of MMS over HTTP and of ASF as the test side writes and
// reads them. Header-only (inline functions, the standard library alone), so
// that the test server, the unit tests, the end-to-end tests and the fuzz
// harnesses include it without linking anything. It knows nothing of the
// program under test nor of the sample files (samples.h).
//
// Contract:
// - Integers: every multi-byte field of a chunk and of ASF is little-endian.
//   get_le16/32/64(s, off) read one from a string and put_le16/32/64(s, off,
//   v) overwrite one in place; both throw std::out_of_range, as
//   std::string::at does, when the field does not lie wholly inside s.
//   append_le16/32/64(s, v) append one. The unsigned char * forms read and
//   write without any check, for a caller that has checked the length.
// - GUIDs: HEADER_OBJECT_ID, FILE_PROPERTIES_ID, CONTENT_DESCRIPTION_ID,
//   DATA_OBJECT_ID and STREAM_PROPERTIES_ID, 16 bytes each, in the byte
//   order in which ASF stores a GUID (the first three groups little-endian,
//   the last eight bytes as written).
// - ASF layout: offsets of the fields the tests touch, from the start of
//   their object (FP_* in the File Properties Object, CD_* in the Content
//   Description Object, DO_* in the Data Object), and builders of a File
//   Properties Object, a Content Description Object (texts in UTF-16LE by
//   utf16le()), a Header Object around given objects, one more object in
//   a Header Object, and the 50-byte head of a Data Object.
// - Data packets: single_payload_packet() builds the one packet layout the
//   tests make; send_time_offset() and send_time() find the Send Time of a
//   packet that opens with error correction data 82 00 00; the walker and
//   read_head() read the head of any packet layout, and shift_times() adds
//   to a packet's Send Time and its 8-byte presentation times in place.
// - Chunks: '$', a type letter ('H' stream header, 'D' data packet, 'E'
//   end), Length (16 bits: 8 + body), sequence number (32 bits), part flags
//   (16 bits; on "$H", 0x0400 the first part, 0x0800 the last, 0x0C00 a
//   header in one chunk), Length again (16 bits), body. chunk() builds a
//   sound one, chunk_raw() one with every field given (for malformed
//   chunks), end_chunk() the "$E" chunk with no body.
// - base64(): RFC 4648 Base64 with '=' padding, no line breaks.
#ifndef MQ_TEST_WIRE_H
#define MQ_TEST_WIRE_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace mqwire {

// ------------------------------------------------------- little-endian

inline uint16_t get_le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t get_le32(const unsigned char *p)
{
    return (uint32_t)get_le16(p) | (uint32_t)get_le16(p + 2) << 16;
}
inline uint64_t get_le64(const unsigned char *p)
{
    return (uint64_t)get_le32(p) | (uint64_t)get_le32(p + 4) << 32;
}

inline void put_le16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
inline void put_le32(unsigned char *p, uint32_t v)
{
    put_le16(p, (uint16_t)v);
    put_le16(p + 2, (uint16_t)(v >> 16));
}
inline void put_le64(unsigned char *p, uint64_t v)
{
    put_le32(p, (uint32_t)v);
    put_le32(p + 4, (uint32_t)(v >> 32));
}

// Whether n bytes at off lie inside s.
inline bool fits(const std::string &s, size_t off, size_t n) { return off <= s.size() && n <= s.size() - off; }

inline const unsigned char *field_at(const std::string &s, size_t off, size_t n)
{
    if (!fits(s, off, n))
        throw std::out_of_range("mqwire: " + std::to_string(n) + "-byte field at " +
                                std::to_string(off) + " past " + std::to_string(s.size()) + " bytes");
    return reinterpret_cast<const unsigned char *>(s.data()) + off;
}
inline unsigned char *field_at(std::string &s, size_t off, size_t n)
{
    field_at(static_cast<const std::string &>(s), off, n);
    return reinterpret_cast<unsigned char *>(&s[0]) + off;
}

inline uint16_t get_le16(const std::string &s, size_t off) { return get_le16(field_at(s, off, 2)); }
inline uint32_t get_le32(const std::string &s, size_t off) { return get_le32(field_at(s, off, 4)); }
inline uint64_t get_le64(const std::string &s, size_t off) { return get_le64(field_at(s, off, 8)); }

inline void put_le16(std::string &s, size_t off, uint16_t v) { put_le16(field_at(s, off, 2), v); }
inline void put_le32(std::string &s, size_t off, uint32_t v) { put_le32(field_at(s, off, 4), v); }
inline void put_le64(std::string &s, size_t off, uint64_t v) { put_le64(field_at(s, off, 8), v); }

inline void append_le16(std::string &s, uint16_t v)
{
    s += (char)(v & 0xFF);
    s += (char)(v >> 8);
}
inline void append_le32(std::string &s, uint32_t v)
{
    append_le16(s, (uint16_t)v);
    append_le16(s, (uint16_t)(v >> 16));
}
inline void append_le64(std::string &s, uint64_t v)
{
    append_le32(s, (uint32_t)v);
    append_le32(s, (uint32_t)(v >> 32));
}

// ---------------------------------------------------------------- ASF

// 75B22630-668E-11CF-A6D9-00AA0062CE6C
inline const std::string HEADER_OBJECT_ID("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
// 8CABDCA1-A947-11CF-8EE4-00C00C205365
inline const std::string FILE_PROPERTIES_ID("\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65", 16);
// 75B22636-668E-11CF-A6D9-00AA0062CE6C
inline const std::string DATA_OBJECT_ID("\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
// B7DC0791-A9B7-11CF-8EE6-00C00C205365
inline const std::string STREAM_PROPERTIES_ID("\x91\x07\xDC\xB7\xB7\xA9\xCF\x11\x8E\xE6\x00\xC0\x0C\x20\x53\x65", 16);

// Every object: its GUID, then its 64-bit Object Size at 16, which counts
// the whole object. The Header Object's head adds a 32-bit count of the
// objects it holds and the reserved bytes 01 02: 30 bytes.
const size_t OBJECT_SIZE = 16;
const size_t HEADER_OBJECT_HEAD = 30;

// File Properties Object (104 bytes), offsets from its start.
const size_t FP_FILE_ID = 24;       // 16 bytes
const size_t FP_FILE_SIZE = 40;     // 8
const size_t FP_CREATION = 48;      // 8, Creation Date
const size_t FP_PACKETS = 56;       // 8, Data Packets Count
const size_t FP_PLAY = 64;          // 8, Play Duration, 100-ns units
const size_t FP_SEND = 72;          // 8, Send Duration, 100-ns units
const size_t FP_PREROLL = 80;       // 8, ms
const size_t FP_FLAGS = 88;         // 4: bit 0 broadcast, bit 1 seekable
const size_t FP_MIN_PACKET = 92;    // 4, Minimum Data Packet Size
const size_t FP_MAX_PACKET = 96;    // 4, Maximum Data Packet Size
const size_t FP_MAX_BITRATE = 100;  // 4
const size_t FP_SIZE = 104;

// The head of the Data Object (50 bytes), offsets from its start; the data
// packets follow it.
const size_t DO_SIZE = 16;          // 8: these 50 bytes and the packets
const size_t DO_FILE_ID = 24;       // 16
const size_t DO_PACKETS = 40;       // 8, Total Data Packets
const size_t DATA_HEADER_SIZE = 50; // the last two bytes are reserved: 01 01

struct FileProperties {
    std::string file_id = std::string(16, '\0');
    uint64_t file_size = 0;
    uint64_t creation = 0;
    uint64_t packets = 0;
    uint64_t play = 0;      // 100-ns units
    uint64_t send = 0;      // 100-ns units
    uint64_t preroll = 0;   // ms
    uint32_t flags = 2;
    uint32_t min_packet = 0;
    uint32_t max_packet = 0;
    uint32_t max_bitrate = 0;
};

inline std::string file_properties_object(const FileProperties &p)
{
    std::string o = FILE_PROPERTIES_ID;
    append_le64(o, FP_SIZE);
    o += p.file_id;
    o.resize(FP_FILE_SIZE, '\0');
    append_le64(o, p.file_size);
    append_le64(o, p.creation);
    append_le64(o, p.packets);
    append_le64(o, p.play);
    append_le64(o, p.send);
    append_le64(o, p.preroll);
    append_le32(o, p.flags);
    append_le32(o, p.min_packet);
    append_le32(o, p.max_packet);
    append_le32(o, p.max_bitrate);
    return o;
}

// A Header Object holding `count` objects, which `objects` holds one after
// the other.
inline std::string header_object(const std::string &objects, uint32_t count)
{
    std::string h = HEADER_OBJECT_ID;
    append_le64(h, HEADER_OBJECT_HEAD + objects.size());
    append_le32(h, count);
    h += '\x01';
    h += '\x02';
    return h + objects;
}

// 75B22633-668E-11CF-A6D9-00AA0062CE6C
inline const std::string CONTENT_DESCRIPTION_ID("\x33\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);

// The Content Description Object: its GUID and size, five 16-bit lengths
// (title, author, copyright, description, rating) from offset 24, then the
// five texts from offset 34, each as many bytes as its length says.
const size_t CD_LENGTHS = 24;
const size_t CD_TEXTS = 34;

// UTF-16LE of a UTF-16 text, with the terminating zero character when
// `terminated`.
inline std::string utf16le(const std::u16string &text, bool terminated = true)
{
    std::string out;
    for (char16_t c : text)
        append_le16(out, (uint16_t)c);
    if (terminated)
        append_le16(out, 0);
    return out;
}

// A Content Description Object of the five texts (bytes as they are to be
// stored, usually utf16le()); a text beyond those given is empty.
inline std::string content_description_object(const std::vector<std::string> &texts)
{
    std::string body;
    std::string lengths;
    for (size_t i = 0; i < 5; i++) {
        const std::string t = i < texts.size() ? texts[i] : std::string();
        append_le16(lengths, (uint16_t)t.size());
        body += t;
    }
    std::string o = CONTENT_DESCRIPTION_ID;
    append_le64(o, CD_TEXTS + body.size());
    return o + lengths + body;
}

// An ASF file, or a stream header, with `object` added as the last object
// of its Header Object, whose size and object count grow to match. The
// File Properties Object is left as it is.
inline std::string with_header_object(const std::string &asf, const std::string &object)
{
    uint64_t size = get_le64(asf, OBJECT_SIZE);
    std::string out = asf.substr(0, (size_t)size) + object + asf.substr((size_t)size);
    put_le64(out, OBJECT_SIZE, size + object.size());
    put_le32(out, 24, get_le32(out, 24) + 1);
    return out;
}

// The 50-byte head of a Data Object of `packets` packets, `size` bytes in
// all (this head included).
inline std::string data_object_head(const std::string &file_id, uint64_t size, uint64_t packets)
{
    std::string d = DATA_OBJECT_ID;
    append_le64(d, size);
    d += file_id;
    d.resize(DO_PACKETS, '\0');
    append_le64(d, packets);
    d += '\x01';
    d += '\x01';
    return d;
}

// ------------------------------------------------------------- packets

// A data packet with one payload, 27 + payload + padding bytes:
//   off size
//    0   3  error correction: 82 00 00
//    3   1  Length Type Flags 0x08: 1-byte Padding Length, no sequence,
//           the packet length implied by the packet size
//    4   1  Property Flags 0x5D: 1-byte stream number, media object number
//           and replicated data length; 4-byte offset into media object
//    5   1  Padding Length
//    6   4  Send Time, ms
//   10   2  Duration, ms
//   12   1  stream number 1
//   13   1  media object number
//   14   4  offset into media object 0
//   18   1  replicated data length 8
//   19   4  media object size: the payload length
//   23   4  presentation time, ms
//   27      the payload, then `padding` zero bytes
inline std::string single_payload_packet(uint32_t send_time, uint16_t duration, uint8_t object,
                                         uint32_t presentation, const std::string &payload,
                                         uint8_t padding)
{
    std::string p("\x82\x00\x00\x08\x5D", 5);
    p += (char)padding;
    append_le32(p, send_time);
    append_le16(p, duration);
    p += '\x01';
    p += (char)object;
    append_le32(p, 0);
    p += '\x08';
    append_le32(p, (uint32_t)payload.size());
    append_le32(p, presentation);
    p += payload;
    p.append(padding, '\0');
    return p;
}

// Offset of the Send Time in a packet that opens with error correction data
// 82 00 00: 5 (those three bytes, Length Type Flags and Property Flags)
// plus the widths that the Length Type Flags give the Packet Length (bits
// 5-6), Sequence (bits 1-2) and Padding Length (bits 3-4) fields: 0, 1, 2
// or 4 bytes.
inline size_t send_time_offset(const std::string &packet)
{
    static const size_t width[4] = {0, 1, 2, 4};
    unsigned ltf = field_at(packet, 3, 1)[0];
    return 5 + width[(ltf >> 5) & 3] + width[(ltf >> 1) & 3] + width[(ltf >> 3) & 3];
}

inline uint32_t send_time(const std::string &packet) { return get_le32(packet, send_time_offset(packet)); }

// The walk of any packet layout:
// A data packet, offsets from its first byte; a field's width "by type" is
// given by a 2-bit length type: 0 absent, 1 one byte, 2 two bytes, 3 four.
//   size    meaning
//   1       error correction flags: 0x8n = n bytes of error correction data
//           follow (82 00 00); without bit 7 this byte is the next field
//   1       Length Type Flags: bit 0 multiple payloads, bits 1-2 sequence
//           type, bits 3-4 padding length type, bits 5-6 packet length type
//   1       Property Flags: bits 0-1 replicated data length type, 2-3
//           offset type, 4-5 media object number type, 6-7 stream number type
//   by type Packet Length, Sequence, Padding Length
//   4       Send Time, ms
//   2       Duration
//   1       multiple payloads: Payload Flags (bits 0-5 payload count, bits
//           6-7 payload length type); single payload: its stream number
// Each payload: stream number (multiple payloads only), media object number,
// offset into media object, replicated data length R (each by type), R
// bytes of replicated data (R = 8: media object size, presentation time in
// ms), payload length (multiple payloads only, by type), the payload bytes.
struct walker {
    unsigned char *p;
    size_t len;
    size_t pos;
    bool ok;
    bool need(size_t n) { ok = ok && len - pos >= n; return ok; }
    uint32_t field(unsigned type)
    {
        static const size_t width[4] = {0, 1, 2, 4};
        size_t w = width[type & 3];
        if (!need(w))
            return 0;
        uint32_t v = w == 1 ? p[pos] : w == 2 ? get_le16(p + pos) : w == 4 ? get_le32(p + pos) : 0;
        pos += w;
        return v;
    }
};

struct packet_head {
    unsigned ltf = 0, pf = 0;
    uint32_t packet_len = 0;  // the field, or the packet size when absent
    uint32_t padding = 0;
    size_t send_time = 0;     // offset of the Send Time
};

inline bool read_head(walker &w, packet_head *h)
{
    if (!w.need(1))
        return false;
    if (w.p[0] & 0x80)
        w.pos = 1 + (w.p[0] & 0x0F);
    if (w.pos > w.len || !w.need(2))
        return false;
    h->ltf = w.p[w.pos];
    h->pf = w.p[w.pos + 1];
    w.pos += 2;
    h->packet_len = w.field(h->ltf >> 5);
    w.field(h->ltf >> 1);
    h->padding = w.field(h->ltf >> 3);
    if (((h->ltf >> 5) & 3) == 0)
        h->packet_len = (uint32_t)w.len;
    h->send_time = w.pos;
    return w.need(6);
}

// Adds add to the Send Time and to every 8-byte replicated presentation
// time, in place. Returns false at the first field that does not fit the
// packet; what was rewritten before stays.
inline bool shift_times(std::string &pkt, uint32_t add)
{
    walker w{reinterpret_cast<unsigned char *>(&pkt[0]), pkt.size(), 0, true};
    packet_head h;
    if (!read_head(w, &h))
        return false;
    put_le32(w.p + w.pos, get_le32(w.p + w.pos) + add);
    w.pos += 6;
    bool multiple = h.ltf & 1;
    unsigned count = 1, length_type = 0;
    if (!w.need(1))
        return false;
    if (multiple) {
        count = w.p[w.pos] & 0x3F;
        length_type = w.p[w.pos] >> 6;
    }
    w.pos++;
    size_t end = h.padding <= h.packet_len && h.packet_len <= w.len ? h.packet_len - h.padding : w.len;
    for (unsigned k = 0; k < count; k++) {
        if (multiple)
            w.field(h.pf >> 6);
        w.field(h.pf >> 4);
        w.field(h.pf >> 2);
        uint32_t r = w.field(h.pf);
        if (!w.need(r))
            return false;
        if (r == 8)
            put_le32(w.p + w.pos + 4, get_le32(w.p + w.pos + 4) + add);
        w.pos += r;
        uint32_t l = multiple ? w.field(length_type) : (uint32_t)(end >= w.pos ? end - w.pos : 0);
        if (!w.need(l))
            return false;
        w.pos += l;
    }
    return w.ok;
}

// -------------------------------------------------------------- chunks

const size_t CHUNK_HEAD = 12;   // '$', type, Length, sequence, flags, Length

inline std::string chunk_raw(char type, uint16_t length, uint32_t seq, uint16_t flags,
                             uint16_t confirm, const std::string &body)
{
    std::string c;
    c.reserve(CHUNK_HEAD + body.size());
    c += '$';
    c += type;
    append_le16(c, length);
    append_le32(c, seq);
    append_le16(c, flags);
    append_le16(c, confirm);
    return c + body;
}

inline std::string chunk(char type, uint32_t seq, uint16_t flags, const std::string &body)
{
    uint16_t len = (uint16_t)(8 + body.size());
    return chunk_raw(type, len, seq, flags, len, body);
}

inline std::string end_chunk(uint32_t seq) { return chunk('E', seq, 0, std::string()); }

// -------------------------------------------------------------- Base64

inline std::string base64(const std::string &in)
{
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += abc[(acc >> bits) & 63];
        }
    }
    if (bits > 0)
        out += abc[(acc << (6 - bits)) & 63];
    while (out.size() % 4)
        out += '=';
    return out;
}

// An on-demand recording as the program completes it: the stream header
// and the packets it holds (from offset data_offset + 50, packet_size
// bytes each), with the File Size, the Data Packets Count, the Data
// Object size and the low word of Total Data Packets made to agree with
// what the file holds.
inline std::string completed_ondemand(std::string f, size_t fileprops, size_t data_offset,
                                      size_t packet_size)
{
    size_t packets = (f.size() - data_offset - DATA_HEADER_SIZE) / packet_size;
    put_le64(f, fileprops + FP_FILE_SIZE, f.size());
    put_le64(f, fileprops + FP_PACKETS, packets);
    put_le64(f, data_offset + DO_SIZE, f.size() - data_offset);
    put_le32(f, data_offset + DO_PACKETS, (uint32_t)packets);
    return f;
}

} // namespace mqwire

#endif
