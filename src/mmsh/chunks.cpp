// The chunk loop of an MMS-over-HTTP stream: the framing of every chunk,
// the header parts gathered, and what each kind of chunk means to the
// recording (record.h).
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "gui/gui.h"
#include "mmsh/mmsh.h"
#include "net/net.h"
#include "util/util.h"

// Chunk types: '$' followed by a letter, read as one little-endian 16-bit
// value. The first byte is 1 bit B (a hint that the next packet follows at
// once) and 7 bits Frame, so '$' arrives as 0x24 or 0xA4; the type is
// taken without B.
enum {
    CHUNK_HEADER = 0x4824, // $H: a part of the stream header
    CHUNK_DATA = 0x4424,   // $D: one data packet
    CHUNK_END = 0x4524,    // $E: end of the stream, or of a playlist entry
    CHUNK_CHANGE = 0x4324, // $C: stream change, a new header follows
    CHUNK_META = 0x4D24,   // $M: metadata text
};
enum { FRAME_B = 0x0080 };

// Reasons of an end chunk.
enum { END_OF_STREAM = 0, END_OF_ENTRY = 1 };


// Part flags of a header chunk, tested independently.
enum { PART_FIRST = 0x0400, PART_LAST = 0x0800 };

// The chunk in hand.
struct mmsh_chunk {
    int type;                   // both type bytes, little-endian, without B
    int rawtype;                // as received
    int32_t length;             // PacketLength: what follows it
    uint32_t sequence;          // as received
    int partflags;
    uint8_t datahead[8];        // the data header, when read with the type
    int have_datahead;
    uint8_t *body;              // where the body is read: the buffer, or
                                // for a data packet the output's room
    int32_t received;           // bytes held, from body's start
    int32_t expected;           // bytes needed for a complete chunk
};
typedef mmsh_chunk chunk;

// The time text of a chunk without a time, readable as 16 bytes.
static const char no_time[16] = "???";

// A chunk starts with a 4-byte framing header: its type and PacketLength,
// the number of bytes that follow, little-endian. $H, $D and $M chunks go on
// with an 8-byte data header and the body; every other chunk, and any chunk
// whose PacketLength is below 8, is a body of PacketLength bytes alone:
//   off size meaning
//    0   2   type: '$' then a letter
//    2   2   PacketLength
//    4   4   packet sequence number      (data header)
//    8   2   header part flags
//   10   2   PacketLength again
//   12       body

// Reads the framing header of the next chunk. END_NONE, or END_CONNECTION
// when the stream ends first. An end chunk cut after its type still ends
// the stream.
static end_reason read_framing(mmsh_transfer *t, chunk *c)
{
    uint8_t head[4];
    c->length = 0;
    c->sequence = 0;
    c->partflags = 0;
    c->received = c->expected = 0;
    c->body = (uint8_t *)t->buffer;
    c->have_datahead = 0;
    // Most chunks are data packets whose framing and data header the ring
    // holds already: they are taken in place, in one step.
    if (const uint8_t *p = ring_peek(12)) {
        c->rawtype = p[0] | p[1] << 8;
        c->type = c->rawtype & ~FRAME_B;
        c->length = p[2] | p[3] << 8;
        if ((c->type == CHUNK_DATA || c->type == CHUNK_HEADER) && c->length >= 8) {
            memcpy(c->datahead, p + 4, sizeof c->datahead);
            c->have_datahead = 1;
            ring_skip(12);
        } else {
            ring_skip(4);
        }
        return END_NONE;
    }
    int32_t got = mmsh_receive(t, head, 4);
    if (got < 2)
        return END_CONNECTION;
    c->rawtype = head[0] | head[1] << 8;
    c->type = c->rawtype & ~FRAME_B;
    if (got < 4)
        return c->type == CHUNK_END ? END_NONE : END_CONNECTION;
    c->length = head[2] | head[3] << 8;
    return END_NONE;
}

// Reads a body of n bytes to c->body at bodyat, when it fits in the
// buffer. The output's room holds any body that is read there.
static end_reason read_body(mmsh_transfer *t, chunk *c, int32_t bodyat, int32_t n)
{
    if (n > t->buffersize - bodyat) {
        gui_logtext("Buffer too small. Chunk is %d bytes!\n", c->length);
        return END_MALFORMED;
    }
    // A body that the ring holds in one run, as most are, is taken in place.
    if (const uint8_t *p = n > 0 ? ring_peek(n) : nullptr) {
        memcpy(c->body + bodyat, p, (size_t)n);
        ring_skip(n);
        c->received = bodyat + n;
    } else {
        c->received = bodyat + mmsh_receive(t, c->body + bodyat, n);
    }
    c->expected = bodyat + n;
    return END_NONE;
}

// Reads the data header, and the body into the buffer at bodyat. END_NONE,
// or why the loop ends. A body that the stream cuts short is left to the
// handler: the chunk is incomplete, and the next read finds the end of the
// stream.
static end_reason read_data(mmsh_transfer *t, chunk *c, int32_t bodyat)
{
    const uint8_t *head = c->datahead;
    if (c->length < 8) {
        end_reason why = read_body(t, c, bodyat, c->length);
        if (why != END_NONE)
            return why;
        gui_logtext("Chunk has no body!\n");
        return END_MALFORMED;
    }
    if (!c->have_datahead) {
        // The framing came with a receive; the data header is then most
        // often in the ring, to be taken in place.
        if (const uint8_t *p = ring_peek(sizeof c->datahead)) {
            memcpy(c->datahead, p, sizeof c->datahead);
            ring_skip(sizeof c->datahead);
        } else if (mmsh_receive(t, c->datahead, sizeof c->datahead) != (int)sizeof c->datahead) {
            return END_CONNECTION;
        }
    }
    get_long(head, &c->sequence);
    c->partflags = head[4] | head[5] << 8;
    int32_t confirm = head[6] | head[7] << 8;
    if (confirm != c->length) {
        gui_logtext("Length confirmation doesn't match!\n");
        return END_MALFORMED;
    }
    if (c->length == 8) {
        gui_logtext("Chunk has no body!\n");
        return END_MALFORMED;
    }
    return read_body(t, c, bodyat, c->length - 8);
}

// The progress line of every chunk, the text that
//   "%5d kB (%2d%%), HDR: $%04x, part: $%04x, %4d bytes, seq $%08x, tc: %s\n"
// makes of the kB before this chunk, the percent, the type, the part flags,
// the length, the sequence number and the time text. It is built by hand
// and passed as one text: formatting it with printf was most of the
// program's own work per chunk. The type and the part flags are 16-bit
// fields, so four hex digits show them whole. The part from " kB (" to
// "seq $" changes seldom within a stream and is kept from line to line.
static void log_progress(mmsh_transfer *t, const chunk *c, const record_progress *r)
{
    progress_middle *m = &t->middle;
    if (!m->len || m->percent != r->percent / 100 || m->rawtype != c->rawtype ||
        m->partflags != c->partflags || m->length != c->length) {
        m->percent = r->percent / 100;
        m->rawtype = c->rawtype;
        m->partflags = c->partflags;
        m->length = c->length;
        char *p = m->text;
        memcpy(p, " kB (", 5);
        p = put_decimal(p + 5, m->percent, 2);
        memcpy(p, "%), HDR: $", 10);
        p = put_hex(p + 10, (uint32_t)m->rawtype, 4);
        memcpy(p, ", part: $", 9);
        p = put_hex(p + 9, (uint32_t)m->partflags, 4);
        memcpy(p, ", ", 2);
        p = put_decimal(p + 2, m->length, 4);
        memcpy(p, " bytes, seq $", 13);
        m->len = (size_t)(p + 13 - m->text);
    }
    // The kB (at most 11 characters, copied as its 16 bytes), the middle
    // copied whole, the sequence number, ", tc: ", the time text copied as
    // its 16 bytes, the line end: at most 16 + 80 + 8 + 6 + 16 + 2 bytes.
    // A kB count stays the same for a few packets.
    if (!m->kblen || m->kb != r->bytesdone / 1024) {
        m->kb = r->bytesdone / 1024;
        m->kblen = (size_t)(put_decimal(m->kbtext, saturate_int32(m->kb), 5) - m->kbtext);
    }
    char line[sizeof m->kbtext + sizeof m->text + 8 + 6 + 16 + 2];
    memcpy(line, m->kbtext, sizeof m->kbtext);
    char *p = line + m->kblen;
    memcpy(p, m->text, sizeof m->text);
    p = put_hex(p + m->len, r->sequence, 8);
    memcpy(p, ", tc: ", 6);
    memcpy(p + 6, r->timetext, 16);
    p += 6 + r->timelen;
    *p++ = '\n';
    *p = '\0';
    gui_progressline(line, (size_t)(p - line));
}

// The progress line of a chunk that carries no packet: no time, 0 %.
static void log_chunk(mmsh_transfer *t, const chunk *c)
{
    record_progress r = {record_bytes(&t->rec), c->sequence, 0, no_time, 3};
    log_progress(t, c, &r);
}

// The recording tells of every packet before it stores it.
static void packet_progress(void *ctx, const record_progress *r)
{
    mmsh_transfer *t = (mmsh_transfer *)ctx;
    log_progress(t, t->current, r);
}

// $H: a part of the stream header. The parts gather at the start of the
// buffer; the last one completes the header.
static end_reason header_part(mmsh_transfer *t, chunk *c)
{
    end_reason why = read_data(t, c, t->headerfill);
    if (why != END_NONE)
        return why;
    log_chunk(t, c);
    if (c->partflags & PART_FIRST) {
        t->headerfill = 0;
        t->headerlength = asf_header_length((const uint8_t *)t->buffer);
    }
    if (c->expected < t->headerlength)
        gui_setstatus("receiving ASF header (%d/%d)!\n", c->expected, t->headerlength);
    // The header is whole at its last part, or, from a server that does not
    // flag the last part, once all of its announced length is there.
    if (!(c->partflags & PART_LAST) && !(t->headerlength > 0 && c->expected >= t->headerlength)) {
        // The next part goes after this one.
        t->headerfill = c->expected;
        return END_NONE;
    }
    // A header that the connection's end cut short is a broken connection:
    // its bytes are neither inspected nor compared with a stored file.
    if (c->received < c->expected)
        return END_CONNECTION;
    return record_header(&t->rec, c->sequence, (const uint8_t *)t->buffer, c->received);
}

// Any chunk but a header part drops the header parts gathered so far, and
// its body goes to the start of the buffer.
static end_reason read_other(mmsh_transfer *t, chunk *c)
{
    t->headerfill = 0;
    return read_data(t, c, 0);
}

// $D: one data packet. One that the recording can store is read straight
// into the free end of its output buffer, so that its bytes are copied
// once, from the ring; anything else is read into the buffer.
static end_reason data_packet(mmsh_transfer *t, chunk *c)
{
    uint8_t *room = record_packet_room(&t->rec, c->length - 8);
    c->body = room ? room : (uint8_t *)t->buffer;
    end_reason why = read_other(t, c);
    if (why != END_NONE)
        return why;
    t->current = c;
    why = record_packet(&t->rec, c->sequence, c->body, c->received, c->expected);
    static const transport_fate_texts texts = {
        "Data chunk before the stream header, not saved.",
        "Data chunk longer than the packet size (%d > %u bytes), not saved.\n",
        "Data chunk longer than the packet size (... > ... bytes), not saved.",
        "Received incomplete chunk... (Chunk is NOT saved)"};
    // A packet taken, the common case, has nothing to say.
    if (record_packet_fate(&t->rec) != PACKET_TAKEN)
        transport_say_fate(&t->rec, &texts, c->expected);
    return why;
}

// A chunk that carries nothing of the stream is counted, but not written,
// since it would put foreign bytes among the packets.
static void count_chunk(mmsh_transfer *t, const chunk *c)
{
    log_chunk(t, c);
    if (c->received >= c->expected)
        record_foreign(&t->rec, c->sequence, c->received);
}

// A chunk of a type this loop does not know. It is logged before the rest
// of it is read, which may be broken; one too short for a data header is a
// body alone.
static end_reason unknown_chunk(mmsh_transfer *t, chunk *c)
{
    if (record_say_once(&t->rec, REPEAT_UNKNOWN_CHUNK, "Unknown header type: ..."))
        gui_logtext("Unknown header type: $%04x\n", c->rawtype);
    t->headerfill = 0;
    end_reason why = c->length < 8 ? read_body(t, c, 0, c->length) : read_other(t, c);
    if (why != END_NONE)
        return why;
    count_chunk(t, c);
    return END_NONE;
}
// The metadata text gathered from $M chunks, logged once when they end:
// bounded, with every byte outside printable ASCII shown as \xNN.
static void log_metadata(mmsh_transfer *t)
{
    if (t->metalen == 0)
        return;
    char text[4 * MMSH_META_CAP + 1];
    size_t n = 0;
    for (size_t i = 0; i < t->metalen; i++) {
        uint8_t b = (uint8_t)t->meta[i];
        if (b == 0 && i + 1 == t->metalen)
            break;          // the text's own terminator
        if (b >= 0x20 && b < 0x7F && b != '\\')
            text[n++] = (char)b;
        else
            n += (size_t)snprintf(text + n, sizeof text - n, "\\x%02X", b);
    }
    text[n] = '\0';
    gui_logtext("Stream metadata: %s\n", text);
    t->metalen = 0;
}

// $M: metadata text, possibly split over several chunks. Counted, never
// written.
static end_reason meta_chunk(mmsh_transfer *t, chunk *c)
{
    end_reason why = read_other(t, c);
    if (why != END_NONE)
        return why;
    int32_t n = c->received;
    if ((size_t)n > MMSH_META_CAP - t->metalen)
        n = (int32_t)(MMSH_META_CAP - t->metalen);
    memcpy(t->meta + t->metalen, t->buffer, (size_t)n);
    t->metalen += (size_t)n;
    count_chunk(t, c);
    return END_NONE;
}

// $E: its 4-byte Reason says whether the stream ends (0) or the playlist
// entry does and another follows (1). An end chunk of another length (some
// servers send one of 8 bytes, in the shape of a data header) ends the
// stream.
static end_reason end_chunk(mmsh_transfer *t, chunk *c)
{
    if (c->length > 0 && read_body(t, c, 0, c->length) != END_NONE)
        return END_MALFORMED;
    uint32_t reason = END_OF_STREAM;
    if (c->length == 4 && c->received == 4)
        get_long((const uint8_t *)t->buffer, &reason);
    if (reason == END_OF_STREAM)
        return END_COMPLETE;
    if (reason == END_OF_ENTRY) {
        record_entry_change(&t->rec);
        return END_NONE;
    }
    gui_criticalerror("Server ended the stream: 0x%08x\n", reason);
    return END_SERVER_ERROR;
}

// $C: the stream changes; the next header starts a new entry. Its body (a
// 4-byte Reason) is read and passed over.
static end_reason change_chunk(mmsh_transfer *t, chunk *c)
{
    end_reason why = read_body(t, c, 0, c->length);
    if (why != END_NONE)
        return why;
    t->headerfill = 0;
    record_entry_change(&t->rec);
    gui_logtext("Stream change: a new entry follows.\n");
    return END_NONE;
}

// One chunk a pass: its type is read, and the handler of its kind reads the
// rest of it and handles it; each handler returns END_NONE to go on, or why
// the loop ends. The closing message follows from that reason, after the
// loop. The stream header must come whole within the idle limit, and then
// every packet that adds to the recording gives the next one that long:
// chunks that store nothing (metadata, headers again, packets dropped)
// keep no stream going (net.h).
static end_reason chunk_loop(mmsh_transfer *t)
{
    int streaming = 0;
    uint64_t gained = record_gained(&t->rec);
    net_deadline_begin(NET_DEADLINE_HEADER);
    for (;;) {
        chunk c;
        end_reason why = read_framing(t, &c);
        if (why != END_NONE)
            return why;
        if (c.type != CHUNK_META)
            log_metadata(t);
        switch (c.type) {
        case CHUNK_HEADER:
            why = header_part(t, &c);
            break;
        case CHUNK_DATA:
            why = data_packet(t, &c);
            break;
        case CHUNK_END:
            why = end_chunk(t, &c);
            break;
        case CHUNK_CHANGE:
            why = change_chunk(t, &c);
            break;
        case CHUNK_META:
            why = meta_chunk(t, &c);
            break;
        default:
            why = unknown_chunk(t, &c);
            break;
        }
        if (why != END_NONE)
            return why;
        if (abortflag)
            return END_CANCELLED;
        if (!streaming && record_has_header(&t->rec)) {
            streaming = 1;
            net_deadline_begin(NET_DEADLINE_PACKET);
        }
        if (record_gained(&t->rec) != gained) {
            gained = record_gained(&t->rec);
            net_deadline_renew();
        }
    }
}


// The recording of a stream transfer, from what the transfer was given.
void transfer_receive(int sock, const play_call *call, record_result *result)
{
    mmsh_transfer t;
    // The recording clears its own state; its buffers are only used.
    memset(&t, 0, offsetof(mmsh_transfer, rec));
    transport_link_begin(&t.link, sock, call);
    t.dumpheaders = call->dumpheaders;
    t.buffer = call->buffer;
    t.buffersize = call->buffersize;
    t.info = call->rec.info;

    gui_setstatus("waiting for reply...\n");
    flushstream();
    stream_info *info = t.info;
    // The reply header, and a document's body, must come whole within the
    // idle limit however slowly their bytes trickle in.
    net_deadline_begin(NET_DEADLINE_REPLY);
    int header = mmsh_read_reply(&t);
    if (header < 0) {
        gui_criticalerror("Reply header too long!\n");
        info->status = STATUS_UNUSABLE;
        result->rawfailed = t.link.rawfailed;
        net_deadline_end();
        return;
    }
    // A cancellation that cut the reply short ends the transfer: its notice
    // has been said, and a part of a reply is not classified.
    if (header > 0 && abortflag) {
        result->reason = END_CANCELLED;
        result->rawfailed = t.link.rawfailed;
        return;
    }
    // The body's first bytes, which the classification looks at, are the
    // stream header's: its deadline runs from here.
    if (header == 0)
        net_deadline_begin(NET_DEADLINE_HEADER);
    mmsh_classify_reply(&t);
    if (header > 0 || eos() || (info->status != STATUS_BROADCAST && info->status != STATUS_ONDEMAND)) {
        // A reply header that the connection's end cut short is a broken
        // connection; a whole reply without a stream is the server's answer.
        if (header > 0)
            result->reason = abortflag ? END_CANCELLED : END_CONNECTION;
        result->rawfailed = t.link.rawfailed;
        net_deadline_end();
        return;
    }
    transport_record_begin(&t.rec, call, packet_progress, &t);
    end_reason why = chunk_loop(&t);
    log_metadata(&t);
    transport_record_end(&t.rec, why, t.link.rawfailed, result, nullptr, nullptr);
}
