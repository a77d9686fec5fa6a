// asf_check.h: the one check that every stored recording must pass, for
// the unit tests, the end-to-end tests and the in-process driver tests.
//
// check_recording(file) returns "" for a sound recording, else the first
// problem found, in words. A sound recording is what the program promises
// to store: the stream header (a Header Object holding a File Properties
// Object, then the 50-byte head of the Data Object), then whole packet
// slots up to the end of the file, and nothing after them; the header
// agrees with the file (File Size, Data Packets Count, the Data Object's
// size and Total Data Packets); and every slot holds a data packet whose
// fields and payloads lie within the packet: no slot is zero bytes alone
// (where a packet should be, a hole or a packet that never came), and no
// payload runs past the packet's own length less its padding, as a packet
// cut short and padded with zeros may. Header-only, standard library
// only; every read is bounded by the file's length.
#ifndef MQ_TEST_ASF_CHECK_H
#define MQ_TEST_ASF_CHECK_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "wire.h"

namespace mqwire {

namespace check_detail {

inline bool get(const std::string &s, size_t off, size_t width, uint64_t *v)
{
    if (off > s.size() || s.size() - off < width)
        return false;
    uint64_t x = 0;
    for (size_t i = width; i-- > 0;)
        x = x << 8 | (unsigned char)s[off + i];
    *v = x;
    return true;
}

// Width of a field of ASF length type t (0, 1, 2 or 4 bytes).
inline size_t width(unsigned t) { return t == 3 ? 4 : t; }

// Reads a field of length type t at *pos, within end.
inline bool field(const std::string &s, size_t *pos, size_t end, unsigned t, uint64_t *v)
{
    size_t w = width(t);
    if (*pos > end || end - *pos < w)
        return false;
    *v = 0;
    if (w != 0 && !get(s, *pos, w, v))
        return false;
    *pos += w;
    return true;
}

inline std::string packet_problem(const std::string &s, size_t start, size_t size)
{
    size_t end = start + size, pos = start;
    uint64_t v = 0;
    if (s.find_first_not_of('\0', start) >= end)
        return "a slot of zero bytes where a packet should be";
    if (!get(s, pos, 1, &v))
        return "no first byte";
    if (v & 0x80) {
        // Error correction: the data length in the low four bits; the length
        // type (bits 5-6) must be 0.
        if (v & 0x60)
            return "error correction length type";
        pos += 1 + (v & 0x0F);
        if (!get(s, pos, 1, &v))
            return "no length type flags";
    }
    unsigned ltf = (unsigned)v;
    if (pos + 2 > end)
        return "packet header runs past the packet";
    if (ltf & 0x80)
        return "error correction flag in the length type flags";
    if (!get(s, pos + 1, 1, &v))
        return "no property flags";
    unsigned prop = (unsigned)v;
    // The Stream Number Length Type is 01: one byte.
    if ((prop >> 6) != 1)
        return "stream number length type " + std::to_string(prop >> 6);
    pos += 2;
    uint64_t packet_length = 0, sequence = 0, padding = 0, send = 0, duration = 0;
    if (!field(s, &pos, end, (ltf >> 5) & 3, &packet_length) ||
        !field(s, &pos, end, (ltf >> 1) & 3, &sequence) ||
        !field(s, &pos, end, (ltf >> 3) & 3, &padding) || !field(s, &pos, end, 3, &send) ||
        !field(s, &pos, end, 2, &duration))
        return "packet header runs past the packet";
    if (((ltf >> 5) & 3) == 0)
        packet_length = size;
    if (packet_length > size || padding > packet_length)
        return "packet or padding length past the packet";
    size_t content_end = start + (size_t)(packet_length - padding);
    if (pos > content_end)
        return "packet header runs into the padding";
    unsigned rd = prop & 3, off = (prop >> 2) & 3, mo = (prop >> 4) & 3;
    uint64_t count = 1, plt = 0;
    bool multiple = ltf & 1;
    if (multiple) {
        if (!field(s, &pos, content_end, 1, &v))
            return "payload flags past the packet's content";
        count = v & 0x3F;
        plt = (v >> 6) & 3;
        if (count == 0)
            return "no payloads";
    }
    for (uint64_t i = 0; i < count; i++) {
        uint64_t stream = 0, object = 0, offset = 0, r = 0, len = 0;
        if (!field(s, &pos, content_end, 1, &stream) ||
            !field(s, &pos, content_end, mo, &object) ||
            !field(s, &pos, content_end, off, &offset) ||
            !field(s, &pos, content_end, rd, &r))
            return "payload header past the packet's content";
        if ((stream & 0x7F) == 0)
            return "payload of stream 0";
        if (r > content_end - pos)
            return "replicated data past the packet's content";
        pos += (size_t)r;
        if (multiple) {
            if (!field(s, &pos, content_end, (unsigned)plt, &len))
                return "payload length past the packet's content";
        } else {
            len = content_end - pos;
        }
        if (len > content_end - pos)
            return "payload data past the packet's length less its padding";
        pos += (size_t)len;
    }
    return "";
}

// The times of one packet: its Send Time and Duration, and each payload's
// stream number, presentation time (replicated data of 8 bytes or more, or
// a compressed payload's, which its offset field holds; -1 without) and
// offset into its media object (0 for a compressed payload, which holds
// whole objects).
struct payload_times {
    unsigned stream;
    int64_t pres;
    uint64_t offset;
    bool compressed;
};
struct packet_times {
    uint64_t send = 0, duration = 0;
    std::vector<payload_times> payloads;
};

inline bool read_times(const std::string &s, size_t start, size_t size, packet_times *t)
{
    size_t end = start + size, pos = start;
    uint64_t v = 0;
    if (!get(s, pos, 1, &v) || (v & 0x0F) + 2 > size)
        return false;
    if (v & 0x80)
        pos += 1 + (v & 0x0F);
    uint64_t ltf = 0, prop = 0;
    if (!get(s, pos, 1, &ltf) || !get(s, pos + 1, 1, &prop))
        return false;
    pos += 2;
    uint64_t packet_length = 0, sequence = 0, padding = 0;
    if (!field(s, &pos, end, (ltf >> 5) & 3, &packet_length) ||
        !field(s, &pos, end, (ltf >> 1) & 3, &sequence) ||
        !field(s, &pos, end, (ltf >> 3) & 3, &padding) || !field(s, &pos, end, 3, &t->send) ||
        !field(s, &pos, end, 2, &t->duration))
        return false;
    if (((ltf >> 5) & 3) == 0)
        packet_length = size;
    if (packet_length > size || padding > packet_length)
        return false;
    size_t content_end = start + (size_t)(packet_length - padding);
    unsigned rd = prop & 3, off = (prop >> 2) & 3, mo = (prop >> 4) & 3;
    uint64_t count = 1, plt = 0;
    bool multiple = ltf & 1;
    if (multiple) {
        if (!get(s, pos, 1, &v))
            return false;
        pos++;
        count = v & 0x3F;
        plt = (v >> 6) & 3;
    }
    for (uint64_t i = 0; i < count; i++) {
        uint64_t stream = 0, object = 0, offset = 0, r = 0, len = 0, pres = 0;
        if (!field(s, &pos, content_end, 1, &stream) || !field(s, &pos, content_end, mo, &object) ||
            !field(s, &pos, content_end, off, &offset) || !field(s, &pos, content_end, rd, &r) ||
            r > content_end - pos)
            return false;
        bool compressed = r == 1;
        bool timed = compressed || (r >= 8 && get(s, pos + 4, 4, &pres));
        if (compressed)
            pres = offset;
        t->payloads.push_back({(unsigned)(stream & 0x7F), timed ? (int64_t)pres : -1,
                               compressed ? 0 : offset, compressed});
        pos += (size_t)r;
        if (multiple) {
            if (!field(s, &pos, content_end, (unsigned)plt, &len))
                return false;
        } else {
            len = content_end - pos;
        }
        if (len > content_end - pos)
            return false;
        pos += (size_t)len;
    }
    return true;
}

} // namespace check_detail

// The times of every packet of a recording that check_recording finds
// sound, in slot order.
inline std::vector<check_detail::packet_times> recording_times(const std::string &f)
{
    std::vector<check_detail::packet_times> all;
    uint64_t hsize = 0, size = 0;
    size_t props = f.find(FILE_PROPERTIES_ID);
    if (!check_detail::get(f, OBJECT_SIZE, 8, &hsize) || props == std::string::npos ||
        !check_detail::get(f, props + FP_MIN_PACKET, 4, &size) || size == 0)
        return all;
    for (size_t at = (size_t)hsize + DATA_HEADER_SIZE; at + size <= f.size(); at += (size_t)size) {
        check_detail::packet_times t;
        check_detail::read_times(f, at, (size_t)size, &t);
        all.push_back(t);
    }
    return all;
}

// The durations a live recording's completed header must give, ms, from
// the packets it holds: Play Duration, the end of its last presentation
// time (that payload's time plus the step from its stream's time before
// it, at most 1 s), or of its last packet with the preroll before it when
// that is later; Send Duration, the Play Duration less the preroll.
struct live_durations {
    uint64_t play = 0, send = 0;
};
inline live_durations expected_live_durations(const std::string &f)
{
    live_durations d;
    size_t props = f.find(FILE_PROPERTIES_ID);
    uint64_t preroll = 0;
    if (props == std::string::npos || !check_detail::get(f, props + FP_PREROLL, 4, &preroll))
        return d;
    std::vector<check_detail::packet_times> all = recording_times(f);
    if (all.empty())
        return d;
    uint64_t send_top = 0, send_duration = 0;
    int64_t top[128], step[128];
    for (int i = 0; i < 128; i++)
        top[i] = -1, step[i] = 0;
    for (const check_detail::packet_times &t : all) {
        if (t.send >= send_top)
            send_top = t.send, send_duration = t.duration;
        for (const check_detail::payload_times &p : t.payloads) {
            if (p.pres < 0 || p.pres <= top[p.stream])
                continue;
            if (top[p.stream] >= 0)
                step[p.stream] = std::min<int64_t>(p.pres - top[p.stream], 1000);
            top[p.stream] = p.pres;
        }
    }
    d.play = send_top + send_duration + preroll;
    for (int i = 0; i < 128; i++)
        if (top[i] >= 0 && (uint64_t)(top[i] + step[i]) > d.play)
            d.play = (uint64_t)(top[i] + step[i]);
    d.send = d.play > preroll ? d.play - preroll : 0;
    return d;
}

// An on-demand recording as the program completes it (completed_ondemand),
// and when it holds fewer packets than its header counts (a partial file,
// to be resumed) with the Play and Send Duration of what it holds, as a
// live recording gets them: a player shows the length the file has.
inline std::string ondemand_stored(const std::string &f, size_t fileprops, size_t data_offset,
                                   size_t packet_size)
{
    uint64_t count = 0;
    check_detail::get(f, fileprops + FP_PACKETS, 8, &count);
    std::string c = completed_ondemand(f, fileprops, data_offset, packet_size);
    size_t packets = (f.size() - data_offset - DATA_HEADER_SIZE) / packet_size;
    if (count == 0 || packets >= count)
        return c;
    live_durations d = expected_live_durations(c);
    put_le64(c, fileprops + FP_PLAY, d.play * 10000);
    put_le64(c, fileprops + FP_SEND, d.send * 10000);
    return c;
}

// What a live recording's times must be, "" when they are: send times
// never step back; in each stream, every media object's presentation
// time passes the one before it (the fragments of one object share it;
// not strict: it is not below it, for a server that gives two objects one
// time); the earliest presentation time is the preroll, so that the file
// starts at 0 (within slack ms); and the header's Play and Send Durations
// are expected_live_durations.
inline std::string live_time_problem(const std::string &f, int64_t slack = 0, bool strict = true)
{
    size_t props = f.find(FILE_PROPERTIES_ID);
    uint64_t preroll = 0, play = 0, send = 0;
    if (props == std::string::npos || !check_detail::get(f, props + FP_PREROLL, 4, &preroll) ||
        !check_detail::get(f, props + FP_PLAY, 8, &play) ||
        !check_detail::get(f, props + FP_SEND, 8, &send))
        return "no File Properties";
    std::vector<check_detail::packet_times> all = recording_times(f);
    int64_t last_send = -1, first = -1;
    int64_t top[128];
    for (int i = 0; i < 128; i++)
        top[i] = -1;
    for (size_t k = 0; k < all.size(); k++) {
        const check_detail::packet_times &t = all[k];
        if ((int64_t)t.send < last_send)
            return "packet " + std::to_string(k) + ": Send Time " + std::to_string(t.send) +
                   " after " + std::to_string(last_send);
        last_send = (int64_t)t.send;
        for (const check_detail::payload_times &p : t.payloads) {
            if (p.pres < 0 || p.offset != 0)
                continue;
            if (first < 0 || p.pres < first)
                first = p.pres;
            if (p.pres < top[p.stream] || (strict && p.pres == top[p.stream]))
                return "packet " + std::to_string(k) + ": stream " + std::to_string(p.stream) +
                       " at " + std::to_string(p.pres) + " after " + std::to_string(top[p.stream]);
            top[p.stream] = p.pres;
        }
    }
    if (first >= 0 && (first < (int64_t)preroll - slack || first > (int64_t)preroll + slack))
        return "earliest presentation time " + std::to_string(first) + ", preroll " +
               std::to_string(preroll);
    live_durations d = expected_live_durations(f);
    if (play != d.play * 10000 || send != d.send * 10000)
        return "Play Duration " + std::to_string(play / 10000) + " and Send Duration " +
               std::to_string(send / 10000) + " ms, the packets give " + std::to_string(d.play) +
               " and " + std::to_string(d.send);
    return "";
}

inline std::string check_recording(const std::string &f)
{
    using check_detail::get;
    const std::string &header_id = HEADER_OBJECT_ID;
    const std::string &props_id = FILE_PROPERTIES_ID;
    const std::string &data_id = DATA_OBJECT_ID;
    uint64_t hsize = 0;
    if (f.compare(0, 16, header_id) != 0 || !get(f, OBJECT_SIZE, 8, &hsize))
        return "no Header Object at offset 0";
    if (hsize > f.size() || f.size() - hsize < DATA_HEADER_SIZE)
        return "the stream header is longer than the file";
    size_t data = (size_t)hsize, dataend = data + DATA_HEADER_SIZE;
    size_t props = f.find(props_id);
    uint64_t psize = 0;
    if (props == std::string::npos || props + FP_SIZE > data || !get(f, props + 16, 8, &psize) ||
        psize != FP_SIZE)
        return "no whole File Properties Object in the Header Object";
    uint64_t minp = 0, maxp = 0, filesize = 0, count = 0;
    get(f, props + FP_MIN_PACKET, 4, &minp);
    get(f, props + FP_MAX_PACKET, 4, &maxp);
    get(f, props + FP_FILE_SIZE, 8, &filesize);
    get(f, props + FP_PACKETS, 8, &count);
    if (minp == 0 || minp != maxp)
        return "packet sizes " + std::to_string(minp) + " and " + std::to_string(maxp);
    if (f.compare(data, 16, data_id) != 0)
        return "no Data Object after the Header Object";
    size_t packetsize = (size_t)minp;
    if ((f.size() - dataend) % packetsize != 0)
        return "the file does not end at a packet boundary";
    uint64_t slots = (f.size() - dataend) / packetsize;
    uint64_t dsize = 0, total = 0;
    get(f, data + DO_SIZE, 8, &dsize);
    get(f, data + DO_PACKETS, 8, &total);
    if (filesize != f.size())
        return "File Size " + std::to_string(filesize) + ", file " + std::to_string(f.size());
    if (count != slots)
        return "Data Packets Count " + std::to_string(count) + ", slots " + std::to_string(slots);
    if (dsize != f.size() - data)
        return "Data Object size " + std::to_string(dsize) + ", file holds " +
               std::to_string(f.size() - data);
    if ((total & 0xFFFFFFFFu) != slots)
        return "Total Data Packets " + std::to_string(total) + ", slots " + std::to_string(slots);
    for (uint64_t i = 0; i < slots; i++) {
        std::string p = check_detail::packet_problem(f, dataend + (size_t)i * packetsize, packetsize);
        if (!p.empty())
            return "packet " + std::to_string(i) + ": " + p;
    }
    return "";
}

} // namespace mqwire

#endif
