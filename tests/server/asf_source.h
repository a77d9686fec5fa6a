// asf_source.h: an ASF file as the loopback test servers serve it, shared by
// mmsh_server (MMS over HTTP), mmst_server (MMS over TCP) and rtsp_server
// (RTSP). Header-only, on top of wire.h.
//
// A served stream is the stream header (the whole Header Object and the
// first 50 bytes of the Data Object) and the file's fixed-size data packets,
// up to the end of the Data Object; an index after it is never served. Both
// protocols put a packet behind an 8-byte head whose 16-bit length counts
// those 8 bytes (an MMSH chunk's Length, an MMST Data packet's PacketSize),
// so a packet is at most MAX_PACKET bytes.
//
// - load_asf() reads a file into an asf_source; its complaints go to stderr
//   behind the program's name.
// - make_live_header() turns the header into a live broadcast's: File Size,
//   Data Packets Count, Play and Send Duration 0, Flags 1 (broadcast), and
//   the Data Object's size and packet count 0.
// - file_packet() is packet i; send_time_of() its Send Time.
// - keep_payloads() removes the payloads of the streams a client did not
//   select, and a selection holds what a client selected;
//   strip_padding() drops a packet's trailing padding bytes.
// - packet_at() is the packet at a byte position of a client's stored
//   file; split_parts() cuts a header into the parts it is sent in.
// - packet_cut is --cut-packets: packets sent with their first bytes only.
#ifndef MQ_TEST_ASF_SOURCE_H
#define MQ_TEST_ASF_SOURCE_H

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire.h"

namespace mqserver {

const size_t MAX_PACKET = 65535 - 8;

struct asf_source {
    std::string header;
    size_t fileprops = 0;     // offset of the File Properties Object in header
    uint32_t packet_size = 0;
    uint32_t packet_count = 0;
    uint32_t preroll = 0;     // ms
    uint32_t span_ms = 0;     // how far times move per round of a looped broadcast
    uint64_t play_100ns = 0;  // Play Duration
    uint32_t max_bitrate = 0;
    std::string file;         // the whole file
    size_t data_start = 0;    // offset of packet 0 in file
};

inline unsigned char *bytes(std::string &s) { return reinterpret_cast<unsigned char *>(&s[0]); }
inline const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

inline bool read_whole_file(const std::string &path, std::string *out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

inline long find_id(const std::string &s, const unsigned char *id, size_t limit)
{
    if (limit > s.size())
        limit = s.size();
    for (size_t i = 0; i + 16 <= limit; i++)
        if (std::memcmp(s.data() + i, id, 16) == 0)
            return (long)i;
    return -1;
}

inline bool load_asf(const char *prog, const std::string &path, asf_source *src)
{
    using namespace mqwire;
    std::string &f = src->file;
    if (!read_whole_file(path, &f)) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", prog, path.c_str(), std::strerror(errno));
        return false;
    }
    const unsigned char *p = bytes(f);
    if (f.size() < HEADER_OBJECT_HEAD || f.compare(0, 16, HEADER_OBJECT_ID) != 0) {
        std::fprintf(stderr, "%s: %s is no ASF file\n", prog, path.c_str());
        return false;
    }
    uint64_t hsize = get_le64(p + OBJECT_SIZE);
    if (hsize < HEADER_OBJECT_HEAD || hsize > f.size() || f.size() - hsize < DATA_HEADER_SIZE) {
        std::fprintf(stderr, "%s: %s: header size %llu does not fit the file\n", prog,
                     path.c_str(), (unsigned long long)hsize);
        return false;
    }
    long fp = find_id(f, bytes(FILE_PROPERTIES_ID), (size_t)hsize);
    if (fp < 0 || (uint64_t)fp + FP_SIZE > hsize) {
        std::fprintf(stderr, "%s: %s: no File Properties Object\n", prog, path.c_str());
        return false;
    }
    src->fileprops = (size_t)fp;
    src->packet_size = get_le32(p + fp + FP_MIN_PACKET);
    if (src->packet_size != get_le32(p + fp + FP_MAX_PACKET))
        std::fprintf(stderr, "%s: %s: packet sizes vary; serving %u-byte slices\n", prog,
                     path.c_str(), src->packet_size);
    if (src->packet_size == 0 || src->packet_size > MAX_PACKET) {
        std::fprintf(stderr, "%s: %s: packet size %u cannot be served\n", prog, path.c_str(),
                     src->packet_size);
        return false;
    }
    src->data_start = (size_t)hsize + DATA_HEADER_SIZE;
    src->header = f.substr(0, src->data_start);
    uint64_t count = get_le64(p + hsize + DO_PACKETS);
    uint64_t room = (f.size() - src->data_start) / src->packet_size;
    if (count > room) {
        std::fprintf(stderr, "%s: %s: %llu packets declared, %llu present\n", prog, path.c_str(),
                     (unsigned long long)count, (unsigned long long)room);
        count = room;
    }
    src->packet_count = (uint32_t)(count > 0xFFFFFFFFu ? 0xFFFFFFFFu : count);
    src->preroll = get_le32(p + fp + FP_PREROLL);
    src->play_100ns = get_le64(p + fp + FP_PLAY);
    src->max_bitrate = get_le32(p + fp + FP_MAX_BITRATE);
    uint64_t play_ms = src->play_100ns / 10000;
    src->span_ms = play_ms ? (uint32_t)(play_ms > 0x7FFFFFFF ? 0x7FFFFFFF : play_ms)
                           : src->preroll + 1000;
    return true;
}

inline void make_live_header(asf_source *src)
{
    using namespace mqwire;
    unsigned char *fp = bytes(src->header) + src->fileprops;
    put_le64(fp + FP_FILE_SIZE, 0);
    put_le64(fp + FP_PACKETS, 0);
    put_le64(fp + FP_PLAY, 0);
    put_le64(fp + FP_SEND, 0);
    put_le32(fp + FP_FLAGS, 1);
    unsigned char *data = bytes(src->header) + src->header.size() - DATA_HEADER_SIZE;
    put_le64(data + DO_SIZE, 0);
    put_le64(data + DO_PACKETS, 0);
}

inline std::string file_packet(const asf_source &src, uint32_t i)
{
    return src.file.substr(src.data_start + (size_t)i * src.packet_size, src.packet_size);
}

// The packet walk (walker, read_head) is that of wire.h.
inline uint32_t send_time_of(const std::string &pkt, uint32_t fallback)
{
    mqwire::walker w{const_cast<unsigned char *>(bytes(pkt)), pkt.size(), 0, true};
    mqwire::packet_head h;
    return read_head(w, &h) ? mqwire::get_le32(w.p + h.send_time) : fallback;
}

// Keeps the payloads of the streams that want(stream) selects and removes
// the others, as a server filters a packet for a client's selection: the
// kept payloads byte for byte, in their order, the payload count of a
// multiple-payload packet lowered (one payload left keeps that layout),
// and the freed bytes added to the padding, so that the packet keeps its
// length. A Padding Length field too narrow for the new padding (or absent)
// is widened into the freed bytes, its length type set in the Length Type
// Flags. Returns whether any payload was kept; false for a packet that
// does not parse, which is left as it is.
template <typename Want> bool keep_payloads(std::string &pkt, Want want)
{
    static const size_t width[4] = {0, 1, 2, 4};
    mqwire::walker w{bytes(pkt), pkt.size(), 0, true};
    mqwire::packet_head h;
    if (!read_head(w, &h))
        return false;
    size_t ltf_at = h.send_time - 2 - width[(h.ltf >> 5) & 3] - width[(h.ltf >> 1) & 3] -
                    width[(h.ltf >> 3) & 3];
    size_t padfield_at = h.send_time - width[(h.ltf >> 3) & 3];
    size_t padwidth = width[(h.ltf >> 3) & 3];
    w.pos += 6;
    if (!w.need(1))
        return false;
    size_t flags_at = w.pos;
    bool multiple = h.ltf & 1;
    unsigned count = 1, length_type = 0, single = w.p[w.pos];
    if (multiple) {
        count = w.p[w.pos] & 0x3F;
        length_type = w.p[w.pos] >> 6;
    }
    w.pos++;
    size_t end = h.padding <= h.packet_len && h.packet_len <= w.len ? h.packet_len - h.padding : w.len;
    std::string kept_bytes;
    unsigned kept = 0;
    size_t freed = 0;
    for (unsigned k = 0; k < count && w.ok; k++) {
        size_t from = w.pos;
        unsigned stream = (multiple ? w.field(h.pf >> 6) : single) & 0x7F;
        w.field(h.pf >> 4);
        w.field(h.pf >> 2);
        uint32_t r = w.field(h.pf);
        if (!w.need(r))
            return false;
        w.pos += r;
        uint32_t l = multiple ? w.field(length_type) : (uint32_t)(end >= w.pos ? end - w.pos : 0);
        if (!w.need(l))
            return false;
        w.pos += l;
        if (want(stream)) {
            kept++;
            kept_bytes.append(pkt, from, w.pos - from);
        } else {
            freed += w.pos - from;
        }
    }
    if (!w.ok || kept == 0 || freed == 0)
        return w.ok && kept > 0;
    // The new padding, in the narrowest field (no narrower than the old
    // one) that holds it once the field's own growth is taken from it.
    uint64_t padding = (uint64_t)h.padding + freed;
    auto fits = [&](unsigned t) {
        size_t growth = width[t] - padwidth;
        uint64_t most = width[t] == 0 ? 0 : width[t] == 1 ? 0xFF : width[t] == 2 ? 0xFFFF : 0xFFFFFFFF;
        return growth <= freed && padding - growth <= most;
    };
    unsigned type = (h.ltf >> 3) & 3;
    while (type < 3 && !fits(type))
        type++;
    padding -= width[type] - padwidth;
    std::string out = pkt.substr(0, padfield_at);
    out[ltf_at] = (char)((h.ltf & ~0x18u) | type << 3);
    for (size_t b = 0; b < width[type]; b++)
        out += (char)(padding >> (8 * b));
    out.append(pkt, padfield_at + padwidth, flags_at - padfield_at - padwidth);
    out += (char)(multiple ? (length_type << 6 | kept) : single);
    out += kept_bytes;
    out.resize(pkt.size(), '\0');
    pkt = out;
    return true;
}

// The streams a client selected: a packet without a payload of one of them
// is not sent, and from the others the payloads of the other streams are
// removed. Without a selection (active false), or when the server ignores
// it, every stream is sent.
struct selection {
    bool active = false;
    std::vector<unsigned> streams;

    // Whether pkt is sent; its other payloads removed in place.
    bool keep(std::string &pkt) const
    {
        if (!active)
            return true;
        return keep_payloads(pkt, [&](unsigned stream) {
            return std::find(streams.begin(), streams.end(), stream) != streams.end();
        });
    }
};

// The packet at byte position offset of a client's file, which holds the
// header and then whole packets: 0 inside the header, at most the count.
inline uint64_t packet_at(const asf_source &src, uint64_t offset)
{
    uint64_t hl = src.header.size();
    uint64_t first = offset > hl ? (offset - hl) / src.packet_size : 0;
    return std::min<uint64_t>(first, src.packet_count);
}

// s in parts pieces (1 to s.size()), the first s.size() % parts of them
// one byte longer than the others.
inline std::vector<std::string> split_parts(const std::string &s, size_t parts)
{
    std::vector<std::string> out;
    size_t base = s.size() / parts, extra = s.size() % parts, pos = 0;
    for (size_t k = 0; k < parts; k++) {
        size_t n = base + (k < extra ? 1 : 0);
        out.push_back(s.substr(pos, n));
        pos += n;
    }
    return out;
}

// Drops the trailing zero bytes of the padding that the packet declares.
inline void strip_padding(std::string &pkt)
{
    mqwire::walker w{bytes(pkt), pkt.size(), 0, true};
    mqwire::packet_head h;
    if (!read_head(w, &h) || h.padding > h.packet_len || h.packet_len > pkt.size())
        return;
    size_t keep = h.packet_len - h.padding;
    size_t n = pkt.size();
    while (n > keep && pkt[n - 1] == 0)
        n--;
    pkt.resize(n);
}

} // namespace mqserver

// --cut-packets FIRST,COUNT,BYTES: packets FIRST to FIRST+COUNT-1 of the
// stream go out with their first BYTES bytes only.
struct packet_cut {
    uint64_t first = 0, count = 0;
    uint32_t bytes = 0;

    // Reads "FIRST,COUNT,BYTES" (decimal; BYTES at most 65535).
    bool parse(const char *text)
    {
        uint64_t v[3];
        const char *p = text;
        for (int i = 0; i < 3; i++) {
            if (*p < '0' || *p > '9')
                return false;
            errno = 0;
            char *end = nullptr;
            unsigned long long n = strtoull(p, &end, 10);
            if (errno != 0 || n > (i == 2 ? 65535ull : (unsigned long long)INT64_MAX))
                return false;
            v[i] = n;
            p = end;
            if (*p != (i < 2 ? ',' : '\0'))
                return false;
            p++;
        }
        first = v[0];
        count = v[1];
        bytes = (uint32_t)v[2];
        return true;
    }

    // Packet n of the stream, cut when it is one of those.
    void apply(uint64_t n, std::string &packet) const
    {
        if (n >= first && n - first < count && packet.size() > bytes)
            packet.resize(bytes);
    }
};

#endif
