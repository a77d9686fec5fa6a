// One transfer: connection, reply header and classification, the chunk
// loop, and the completion of the stored file.
#include "transfer/transfer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "asf/asf.h"
#include "gui/gui.h"
#include "net/net.h"
#include "util/util.h"

// Chunk types: '$' followed by a letter, read as one little-endian 16-bit
// value.
enum {
    CHUNK_HEADER = 0x4824, // $H: a part of the stream header
    CHUNK_DATA = 0x4424,   // $D: one data packet
    CHUNK_END = 0x4524,    // $E: end of the stream
};

// Part flags of a header chunk, tested independently.
enum { PART_FIRST = 0x0400, PART_LAST = 0x0800 };

enum { HOSTNAME_CAP = 512, LINE_CAP = 512, REPLYTEXT_CAP = 128,
       VALUE_CAP = 256, REPLYDUMP_CAP = 1024, TIMETEXT_CAP = 64 };

// Where the stream header stands. The header is stored only once it has
// been inspected, and only once; a resumed file holds one already, which
// the inspected header must match.
enum header_state {
    AWAITING_HEADER,  // nothing inspected, nothing written
    AWAITING_RESUMED, // nothing inspected; the file holds an earlier header
    HEADER_KNOWN,     // inspected, but not at offset 0 of the file: there is
                      // no file, or it is not written yet, or its write failed
    HEADER_STORED,    // inspected and written at offset 0 by this transfer
    HEADER_RESUMED,   // inspected and found at offset 0 of the resumed file
};

// 64 KiB: bytes for the output file gather here while they are contiguous
// and go out in one write. The header and packets go in whole, so when a
// write fails, what the file holds up to the last write that succeeded
// ends at a packet boundary.
enum { OUT_BUFFER_CAP = 65536 };

struct out_buffer {
    int64_t pos;                // file position of data[0]
    size_t len;
    int has_header;             // data[0] is the start of the stream header
    int32_t packets;            // packets in it
    uint32_t maxtime;           // greatest packet time among them
    uint32_t maxduration;       // the Duration of the last packet of that time
    uint8_t data[OUT_BUFFER_CAP];
};

// Working values of one transfer.
struct transfer {
    int sock;
    int headeronly;
    int dumpheaders;
    FILE *rawfile;
    FILE *outfile;
    const char *outname;
    const char *rawname;
    int rawfailed;              // the raw capture failed and was stopped
    int outfd;                  // outfile's descriptor; -1: none
    int write_error;            // errno of the first failed write; 0: none
    int64_t filled;             // the file holds what was written below this
    int64_t bytesdone;
    char *buffer;
    int32_t buffersize;
    stream_info *info;
    int32_t maxminutes;

    int32_t replycode;
    char replytext[REPLYTEXT_CAP];
    char contenttype[VALUE_CAP];
    char features[VALUE_CAP];
    char replydump[REPLYDUMP_CAP];

    header_state header;
    int header_repeat_logged;
    int have_lastseq;           // live: a packet came, numbered lastseq
    uint32_t lastseq;
    uint32_t packetlimit;       // Data Packets Count of the header; 0: none
    uint32_t timebase;          // all ones until the first timed packet
    uint32_t time_offset;       // live: added to every rebased time
    uint32_t time_before;       // counted toward the time limit
    uint32_t maxtimecode;       // of the packets that reached the file
    uint32_t lastduration;      // the Duration of the last packet of that time
    uint32_t first_slot;        // live: the slot of the first packet stored
    int32_t packetcount;        // packets stored (in the file or buffered)
    int32_t headerlength;
    int32_t headerfill;
    out_buffer out;
};

// The header inspected, so that data packets have their places.
static int header_inspected(const transfer *t) { return t->header >= HEADER_KNOWN; }

// The file holds the inspected header, so its fields may be completed.
static int header_in_file(const transfer *t)
{
    return t->header == HEADER_STORED || t->header == HEADER_RESUMED;
}

// Every byte of the reply comes through here. A raw capture whose write
// failed is reported once and stopped; the recording goes on.
static int32_t receive(transfer *t, void *dst, int32_t n)
{
    errno = 0;
    int32_t got = readfromstream(t->sock, dst, n, t->rawfile);
    if (t->rawfile && ferror(t->rawfile)) {
        // The failed write's reason: a receive that succeeds after it
        // leaves errno as it was.
        int err = errno != 0 ? errno : EIO;
        gui_seterror("Write to '%s' failed: %s; the raw capture stops here.\n",
                     t->rawname ? t->rawname : "", strerror(err));
        t->rawfile = nullptr;
        t->rawfailed = 1;
    }
    return got;
}

// ---------------------------------------------------------------------------
// Reply header and classification

static int prefix_nocase(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Keeps the first cap - 1 characters of src; the rest of a longer value is
// dropped (only beginnings are compared, and the texts are printed).
static void copy_text(char *dst, size_t cap, const char *src)
{
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Examines one complete header line (CR and LF already cut off).
static void reply_line(transfer *t, const char *line, int lineno)
{
    if (lineno == 1) {
        if (prefix_nocase(line, "HTTP/1.0 ") || prefix_nocase(line, "HTTP/1.1 ")) {
            // The code follows the 9 characters; the reason text starts at
            // the 14th character (a three-digit code and one blank).
            long code = 0;
            const char *p = line + 9;
            int digits = 0;
            while (*p == ' ' || *p == '\t')
                p++;
            int negative = *p == '-';
            if (*p == '-' || *p == '+')
                p++;
            while (*p >= '0' && *p <= '9' && digits < 9) {
                code = code * 10 + (*p - '0');
                p++, digits++;
            }
            t->replycode = (int32_t)(negative ? -code : code);
            copy_text(t->replytext, sizeof t->replytext, strlen(line) > 13 ? line + 13 : "");
        } else {
            gui_seterror("Illegal server reply! Expected HTTP/1.0 or HTTP/1.1\n");
        }
        return;
    }
    if (prefix_nocase(line, "Content-Type: "))
        copy_text(t->contenttype, sizeof t->contenttype, line + 14);
    else if (prefix_nocase(line, "Pragma: ") && prefix_nocase(line + 8, "features="))
        copy_text(t->features, sizeof t->features, line + 17);
}

// Reads the reply header one byte at a time. It ends at an LF when nothing
// but CRs came since the previous line ended; the first line never counts
// as that end, even when it is empty. 0, or -1 when the stream ended first.
static int read_reply_header(transfer *t)
{
    char line[LINE_CAP];
    int linelen = 0, lineno = 0, blank = 0, dumplen = 0;
    copy_text(t->replytext, sizeof t->replytext, "<none>");
    for (;;) {
        uint8_t c;
        if (receive(t, &c, 1) != 1) {
            gui_seterror("readfromstream() returned other than 1!\n");
            t->replydump[dumplen] = '\0';
            return -1;
        }
        if (c == '\n' && blank)
            break;
        if (c == '\r' || c == '\n') {
            if (linelen < LINE_CAP - 1)
                line[linelen++] = '\0';
        } else {
            blank = 0;
            // A longer line keeps its first 511 characters.
            if (linelen < LINE_CAP - 1)
                line[linelen++] = (char)c;
        }
        if (c == '\n') {
            line[linelen] = '\0';
            lineno++;
            blank = 1;
            reply_line(t, line, lineno);
            linelen = 0;
        }
        if (dumplen < REPLYDUMP_CAP - 1)
            t->replydump[dumplen++] = (char)c;
    }
    t->replydump[dumplen] = '\0';
    return 0;
}

static const char *const redirection_types[] = {
    "audio/x-ms-wax", "audio/x-ms-wma", "video/x-ms-asf", "video/x-ms-afs",
    "video/x-ms-wvx", "video/x-ms-wmv", "video/x-ms-wma",
};

static const char *const document_beginnings[] = {
    "<ASX", "< ASX", "ASF ", "ASF\t", "http://", "mms://", "mmst://", "mmsu://",
    "[Reference]",
};

static int begins_like_document(const char *body, int32_t len)
{
    int32_t i = 0;
    while (i < len && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n'))
        i++;
    for (const char *b : document_beginnings) {
        size_t n = strlen(b);
        if ((size_t)(len - i) >= n && strncasecmp(body + i, b, n) == 0)
            return 1;
    }
    return 0;
}

static void read_body(transfer *t)
{
    if (!eos())
        t->info->textlength = receive(t, t->buffer, t->buffersize);
}

static void classify_reply(transfer *t)
{
    stream_info *info = t->info;
    info->status = STATUS_UNUSABLE;
    int known = 0;
    if (strcasecmp(t->contenttype, "application/octet-stream") == 0) {
        known = 1;
        info->status = strstr(t->features, "broadcast") ? STATUS_BROADCAST : STATUS_ONDEMAND;
    }
    for (const char *type : redirection_types) {
        if (!known && strcasecmp(t->contenttype, type) == 0) {
            known = 1;
            read_body(t);
            info->status = STATUS_REDIRECTION;
        }
    }
    if (!known && (strcasecmp(t->contenttype, "text/html") == 0 ||
                   strcasecmp(t->contenttype, "text/plain") == 0)) {
        known = 1;
        read_body(t);
        if (begins_like_document(t->buffer, info->textlength))
            info->status = STATUS_REDIRECTION;
    }
    if (!known)
        gui_logtext("unknown content-type: %s\n", t->contenttype);

    if (t->replycode == 200 || t->replycode == 401)
        gui_setstatus("reply: %d - %s\n", t->replycode, t->replytext);
    else
        gui_seterror("reply: %d - %s\n", t->replycode, t->replytext);
    if (t->dumpheaders)
        gui_logtext("\nHTTP-Reply:\n%s\n", t->replydump);
    if (t->replycode != 200)
        info->status = t->replycode == 401 ? STATUS_AUTH_REQUIRED : STATUS_HTTP_ERROR;
}

// ---------------------------------------------------------------------------
// Chunk loop

// The chunk in hand.
struct chunk {
    int type;                   // both type bytes, little-endian
    int32_t length;             // Length: 8 + the body
    uint32_t sequence;          // rebased for a live broadcast
    int partflags;
    int32_t received;           // buffer bytes held, from its start
    int32_t expected;           // buffer bytes needed for a complete chunk
    uint32_t chunktime;         // the packet's time in ms; 0 without one
    uint32_t packetduration;    // the packet's Duration field in ms; 0 without one
    int32_t percent;            // progress, hundredths of a percent
    char timetext[TIMETEXT_CAP]; // "???" without a time
};

static int32_t percent_of(uint32_t chunktime, uint32_t duration, int32_t maxminutes)
{
    // At most 2^32 * 10000: within 64 bits, so the conversion is exact
    // before it saturates.
    double p = 0;
    if (duration != 0)
        p = (double)chunktime * 10000.0 / (double)duration;
    else if (maxminutes != 0)
        p = (double)chunktime * 10000.0 / ((double)maxminutes * 60000.0);
    return saturate_int32((int64_t)p);
}

// A chunk starts with its type, two bytes; what follows depends on the
// type. An end chunk is its type alone. The others are framed by a 12-byte
// head and a body, little-endian:
//   off size meaning
//    0   2   type: '$' then a letter
//    2   2   length of what follows this field (8 + body)
//    4   4   packet sequence number
//    8   2   header part flags
//   10   2   length again
//   12       body

// Reads the type of the next chunk. END_NONE, or END_CONNECTION when the
// stream ends first.
static end_reason read_chunk_type(transfer *t, chunk *c)
{
    uint8_t type[2];
    if (receive(t, type, 2) != 2)
        return END_CONNECTION;
    c->type = type[0] | type[1] << 8;
    c->length = 0;
    c->sequence = 0;
    c->partflags = 0;
    c->received = c->expected = 0;
    c->chunktime = 0;
    c->packetduration = 0;
    c->percent = 0;
    memcpy(c->timetext, "???", 4);
    return END_NONE;
}

// Reads the rest of a framed chunk's head, and its body into the buffer at
// bodyat. END_NONE, or why the loop ends. A body that the stream cuts short
// is left to the handler: the chunk is incomplete, and the next read finds
// the end of the stream.
static end_reason read_framed(transfer *t, chunk *c, int32_t bodyat)
{
    uint8_t head[10];
    if (receive(t, head, sizeof head) != (int)sizeof head)
        return END_CONNECTION;
    c->length = head[0] | head[1] << 8;
    get_long(head + 2, &c->sequence);
    c->partflags = head[6] | head[7] << 8;
    int32_t confirm = head[8] | head[9] << 8;
    if (confirm != c->length) {
        gui_logtext("Length confirmation doesn't match!\n");
        return END_MALFORMED;
    }
    int32_t bodylen = c->length - 8;
    if (bodylen > t->buffersize - bodyat) {
        gui_logtext("Buffer too small. Chunk is %d bytes!\n", c->length);
        return END_MALFORMED;
    }
    if (bodylen <= 0) {
        gui_logtext("Chunk has no body!\n");
        return END_MALFORMED;
    }
    c->received = bodyat + receive(t, t->buffer + bodyat, bodylen);
    c->expected = bodyat + bodylen;
    return END_NONE;
}

static void log_progress(const transfer *t, const chunk *c)
{
    gui_logtext("%5d kB (%2d%%), HDR: $%04x, part: $%04x, %4d bytes, seq $%08x, tc: %s\n",
                saturate_int32(t->bytesdone / 1024), c->percent / 100, c->type, c->partflags,
                c->length, c->sequence, c->timetext);
}

// A chunk was counted: the front end hears of it.
static void chunk_counted(transfer *t, const chunk *c)
{
    gui_progressinfo(saturate_int32(t->bytesdone), c->timetext, c->percent, (int)c->sequence,
                     c->chunktime);
    if (t->info->duration == 0)
        gui_modify_duration(t->maxminutes != 0 ? saturate_int32((int64_t)t->maxminutes * 60000)
                                               : saturate_int32(c->chunktime));
}

// The first failed write ends the transfer: it is reported once, nothing
// more is written, and the file is cut back to what the writes before it
// stored, which ends at a packet boundary.
static void write_failed(transfer *t, int err)
{
    if (t->write_error)
        return;
    t->write_error = err ? err : EIO;
    gui_criticalerror("Write to '%s' failed: %s\n", t->outname ? t->outname : "",
                      strerror(t->write_error));
    struct stat st;
    if (fstat(t->outfd, &st) == 0 && st.st_size > t->filled &&
        ftruncate(t->outfd, (off_t)t->filled) != 0) {
        // The file keeps bytes past what counts as stored; the header, if
        // it is completed, still describes only what counts.
    }
    t->out.len = 0;
}

static int write_at(transfer *t, const uint8_t *data, size_t len, int64_t pos)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(t->outfd, data + done, len - done, (off_t)(pos + (int64_t)done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            write_failed(t, n < 0 ? errno : EIO);
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

// Writes out the buffer. What it held counts as stored once it is in the
// file: the header's place, the packets' times.
static int out_flush(transfer *t)
{
    out_buffer *b = &t->out;
    if (t->write_error)
        return -1;
    if (b->len == 0)
        return 0;
    if (write_at(t, b->data, b->len, b->pos) != 0)
        return -1;
    if (b->pos + (int64_t)b->len > t->filled)
        t->filled = b->pos + (int64_t)b->len;
    if (b->has_header)
        t->header = HEADER_STORED;
    if (b->packets > 0 && b->maxtime >= t->maxtimecode) {
        t->maxtimecode = b->maxtime;
        t->lastduration = b->maxduration;
    }
    b->len = 0;
    b->has_header = 0;
    b->packets = 0;
    b->maxtime = 0;
    b->maxduration = 0;
    return 0;
}

// Puts len bytes and then zeroes up to size bytes at pos of the file, as
// one piece. 0, or -1 once a write failed.
static int out_put(transfer *t, int64_t pos, const void *data, size_t len, size_t size)
{
    out_buffer *b = &t->out;
    if (size < len)
        size = len;
    if (b->len != 0 && (pos != b->pos + (int64_t)b->len || b->len + size > sizeof b->data) &&
        out_flush(t) != 0)
        return -1;
    if (t->write_error)
        return -1;
    // A header or a chunk body is at most 65536 bytes, which fits whole.
    if (b->len == 0)
        b->pos = pos;
    memcpy(b->data + b->len, data, len);
    memset(b->data + b->len + len, 0, size - len);
    b->len += size;
    return 0;
}
// Some live servers send the stream header again in mid-stream, with
// running totals. It is neither stored nor inspected again; the recording
// goes on as long as the packets keep their size and place.
static end_reason repeated_header(transfer *t, const chunk *c)
{
    if (c->expected == t->info->dataoffset + DATA_OBJECT_HEADER &&
        asf_packet_size((const uint8_t *)t->buffer, c->received) == t->info->minpacketsize) {
        if (!t->header_repeat_logged)
            gui_logtext("Stream header repeated by the server; recording goes on.\n");
        t->header_repeat_logged = 1;
        return END_NONE;
    }
    gui_criticalerror("The server sent a different stream header; recording ends here.\n");
    return END_REFUSED;
}

static uint64_t packet_slots(const transfer *t, int64_t size);

// The whole header is there: inspect it, and in a resumed file check that
// the file holds the same stream: on demand the same recording, live one
// of the same layout, which the packets go on after.
static end_reason header_complete(transfer *t, const chunk *c)
{
    if (asf_inspect_header((const uint8_t *)t->buffer, c->received, c->expected, t->info))
        return END_REFUSED;
    if (t->header == AWAITING_RESUMED) {
        if (t->outfile) {
            const uint8_t *h = (const uint8_t *)t->buffer;
            int live = t->info->duration == 0;
            int same = live ? asf_stored_header_continues(t->outfile, h, c->expected,
                                                          t->info->propsoffset)
                            : asf_stored_header_matches(t->outfile, h, c->expected,
                                                        t->info->propsoffset);
            uint64_t slots = packet_slots(t, t->filled);
            t->first_slot = slots < UINT32_MAX ? (uint32_t)slots : UINT32_MAX;
            if (!same) {
                gui_criticalerror("The file '%s' holds another stream; it is left as it is.\n",
                                  t->outname ? t->outname : "");
                return END_REFUSED;
            }
        }
        t->header = HEADER_RESUMED;
    } else {
        t->header = HEADER_KNOWN;
    }
    t->packetlimit = asf_packet_count((const uint8_t *)t->buffer, c->received);
    if (t->headeronly)
        return END_HEADER_ONLY;
    gui_setstatus("receiving stream...\n");
    return END_NONE;
}

// The complete header, just inspected. It is written at offset 0 of a new
// file; a resumed file keeps its own.
static end_reason store_header(transfer *t, const chunk *c)
{
    if (t->header == HEADER_RESUMED) {
        gui_logtext("Not saving header since this is a RESUME.\n");
        return END_NONE;
    }
    if (t->outfile) {
        if (out_put(t, 0, t->buffer, (size_t)c->received, 0) != 0)
            return END_WRITE_FAILED;
        t->out.has_header = 1;
    }
    t->bytesdone += c->received;
    chunk_counted(t, c);
    return END_NONE;
}

// $H: a part of the stream header. The parts gather at the start of the
// buffer; the last one completes the header.
static end_reason header_part(transfer *t, chunk *c)
{
    end_reason why = read_framed(t, c, t->headerfill);
    if (why != END_NONE)
        return why;
    log_progress(t, c);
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
    if (header_inspected(t))
        return repeated_header(t, c);
    why = header_complete(t, c);
    if (why != END_NONE || c->received < c->expected)
        return why;
    return store_header(t, c);
}

// Any chunk but a header part drops the header parts gathered so far, and
// its body goes to the start of the buffer.
static end_reason read_other(transfer *t, chunk *c)
{
    t->headerfill = 0;
    return read_framed(t, c, 0);
}

// The place of a packet. On demand it is the server's number, so that a
// resumed download puts every packet where the first run would have; a
// number beyond the packet count that the header announces has no place.
// A live packet goes to the next free slot, whatever its number, so that
// the file never has a hole or a far-off packet. Returns 0, or -1 for a
// packet that is not stored.
static int place_packet(transfer *t, chunk *c)
{
    if (t->info->duration != 0) {
        if (t->packetlimit != 0 && c->sequence >= t->packetlimit) {
            gui_logtext("Packet %u is beyond the %u packets of the stream header, not saved.\n",
                        c->sequence, t->packetlimit);
            return -1;
        }
        return 0;
    }
    if (t->have_lastseq && c->sequence != t->lastseq + 1)
        gui_logtext("Packet number %u follows %u; packets are stored in the order they "
                    "arrive.\n", c->sequence, t->lastseq);
    t->have_lastseq = 1;
    t->lastseq = c->sequence;
    c->sequence = t->first_slot + (uint32_t)t->packetcount;
    return 0;
}

// Takes the packet's time and Duration (the 2 bytes after the time), and
// rebases a live packet's times to start at zero, or at the time offset
// where an earlier part of the recording ends.
static void time_packet(transfer *t, chunk *c)
{
    const stream_info *info = t->info;
    uint8_t *packet = (uint8_t *)t->buffer;
    int offset = c->received >= 4 ? whereis_timecode(packet) : -1;
    if (offset > 0 && c->received >= offset + 4) {
        get_long(packet + offset, &c->chunktime);
        if (c->received >= offset + 6)
            c->packetduration = (uint32_t)(packet[offset + 4] | packet[offset + 5] << 8);
        if (t->timebase == UINT32_MAX)
            t->timebase = c->chunktime;
        if (info->duration == 0) {
            c->chunktime = asf_rebase_time(c->chunktime, t->timebase, t->time_offset);
            rebase_timecodes(packet, c->received, t->timebase, t->time_offset,
                             (int)c->sequence, info);
        }
        snprintf(c->timetext, sizeof c->timetext, "%s", createtimestring(c->chunktime));
    }
    c->percent = percent_of(c->chunktime, info->duration, t->maxminutes);
}

// The greatest packet time so far, and the Duration of the last packet of
// that time.
static void note_time(uint32_t *maxtime, uint32_t *duration, const chunk *c)
{
    if (c->chunktime >= *maxtime) {
        *maxtime = c->chunktime;
        *duration = c->packetduration;
    }
}

// $D: one data packet, stored at its place and padded with zeroes to the
// packet size.
static end_reason data_packet(transfer *t, chunk *c)
{
    const stream_info *info = t->info;
    end_reason why = read_other(t, c);
    if (why != END_NONE)
        return why;
    if (t->headeronly)
        return END_HEADER_ONLY;
    if (!header_inspected(t)) {
        // Without the header there is no place for the packet.
        gui_logtext("Data chunk before the stream header, not saved.\n");
        return END_NONE;
    }
    int placed = place_packet(t, c);
    time_packet(t, c);
    log_progress(t, c);
    if (c->received < c->expected) {
        if (t->outfile)
            gui_logtext("Received incomplete chunk... (Chunk is NOT saved)\n");
        return END_NONE;
    }
    if (placed != 0)
        return END_NONE;
    t->bytesdone += c->received;
    t->packetcount++;
    if (t->outfile) {
        int64_t pos = (int64_t)info->dataoffset + DATA_OBJECT_HEADER +
                      (int64_t)c->sequence * info->minpacketsize;
        if (out_put(t, pos, t->buffer, (size_t)c->received, info->minpacketsize) != 0)
            return END_WRITE_FAILED;
        t->out.packets++;
        note_time(&t->out.maxtime, &t->out.maxduration, c);
    } else {
        note_time(&t->maxtimecode, &t->lastduration, c);
    }
    chunk_counted(t, c);
    return END_NONE;
}

// A chunk of another type carries nothing of the stream: it is counted but
// not written, since it would put foreign bytes among the packets. It is
// logged before the rest of its head is read, which may be broken.
static end_reason unknown_chunk(transfer *t, chunk *c)
{
    gui_logtext("Unknown header type: $%04x\n", c->type);
    end_reason why = read_other(t, c);
    if (why != END_NONE)
        return why;
    log_progress(t, c);
    if (c->received >= c->expected) {
        t->bytesdone += c->received;
        chunk_counted(t, c);
    }
    return END_NONE;
}

// One chunk a pass: its type is read, and the handler of its kind reads the
// rest of it and handles it; each handler returns END_NONE to go on, or why
// the loop ends. The closing message follows from that reason, after the
// loop.
static end_reason chunk_loop(transfer *t)
{
    for (;;) {
        chunk c;
        end_reason why = read_chunk_type(t, &c);
        if (why != END_NONE)
            return why;
        switch (c.type) {
        case CHUNK_HEADER:
            why = header_part(t, &c);
            break;
        case CHUNK_DATA:
            why = data_packet(t, &c);
            break;
        case CHUNK_END:
            why = END_COMPLETE;
            break;
        default:
            why = unknown_chunk(t, &c);
            break;
        }
        if (why != END_NONE)
            return why;
        // Tested after every chunk, stored or not: the chunk that reaches
        // the limit has been stored.
        if (t->maxminutes != 0 &&
            (int64_t)c.chunktime + t->time_before >= (int64_t)t->maxminutes * 60000)
            return END_TIME_LIMIT;
        if (abortflag)
            return END_CANCELLED;
    }
}

// ---------------------------------------------------------------------------
// Completion of the stored header (asf.h has the layout): the File Size,
// the packet counts and the Data Object size say what the file holds; a
// live header also gets the time that was stored and loses its broadcast
// flag. It runs after a failed write too: the fields are rewritten in
// place.

static void write_quad_at(transfer *t, int64_t pos, uint64_t v)
{
    uint8_t field[8];
    put_long(field, (uint32_t)v);
    put_long(field + 4, (uint32_t)(v >> 32));
    write_at(t, field, sizeof field, pos);
}

static void write_long_at(transfer *t, int64_t pos, uint32_t v)
{
    uint8_t field[4];
    put_long(field, v);
    write_at(t, field, sizeof field, pos);
}

// The size of the output file, or -1.
static int64_t out_size(const transfer *t)
{
    struct stat st;
    return fstat(t->outfd, &st) == 0 ? (int64_t)st.st_size : -1;
}

// The whole packet slots of a file of size bytes.
static uint64_t packet_slots(const transfer *t, int64_t size)
{
    int64_t dataend = (int64_t)t->info->dataoffset + DATA_OBJECT_HEADER;
    uint32_t packetsize = t->info->minpacketsize;
    return size > dataend && packetsize != 0 ? (uint64_t)(size - dataend) / packetsize : 0;
}

static void complete_file(transfer *t)
{
    const stream_info *info = t->info;
    int64_t size = out_size(t);
    if (size < 0)
        return;
    int64_t props = info->propsoffset;
    int64_t data = info->dataoffset;
    uint64_t slots = packet_slots(t, size);
    write_quad_at(t, props + PROPS_FILE_SIZE, (uint64_t)size);
    write_quad_at(t, props + PROPS_PACKET_COUNT, slots);
    write_quad_at(t, data + DATA_OBJECT_SIZE, (uint64_t)(size - data));
    // The high word of Total Data Packets stays as the server sent it.
    write_long_at(t, data + DATA_TOTAL_PACKETS, (uint32_t)slots);
    if (info->duration != 0)
        return;
    uint64_t play = (uint64_t)t->maxtimecode * 10000u;
    // A recording shorter than its preroll has sent nothing beyond it.
    uint64_t send = t->maxtimecode > info->preroll
                        ? (uint64_t)(t->maxtimecode - info->preroll) * 10000u
                        : 0;
    write_quad_at(t, props + PROPS_PLAY_DURATION, play);
    write_quad_at(t, props + PROPS_SEND_DURATION, send);
    write_long_at(t, props + PROPS_FLAGS, PROPS_FLAG_SEEKABLE);
}

// ---------------------------------------------------------------------------

void transfer_receive(int sock, const transfer_params *p, transfer_result *result)
{
    transfer t;
    memset(&t, 0, sizeof t);
    t.sock = sock;
    t.headeronly = p->headeronly;
    t.dumpheaders = p->dumpheaders;
    t.rawfile = p->rawfile;
    t.rawname = p->rawname;
    t.outfile = p->outfile;
    t.outname = p->outname;
    t.outfd = p->outfile ? fileno(p->outfile) : -1;
    t.bytesdone = p->bytesdone;
    t.buffer = p->buffer;
    t.buffersize = p->buffersize;
    t.info = p->info;
    t.maxminutes = p->maxminutes;
    t.header = p->bytesdone > 0 ? AWAITING_RESUMED : AWAITING_HEADER;
    t.timebase = UINT32_MAX;
    t.time_offset = p->time_offset;
    t.time_before = p->time_before;
    t.maxtimecode = p->stored_time;
    if (t.outfd >= 0) {
        int64_t size = out_size(&t);
        t.filled = size > 0 ? size : 0;
    }
    memset(result, 0, sizeof *result);
    result->reason = END_NONE;
    result->last_time = p->stored_time;
    net_set_idle_limit(p->idle_limit);

    gui_setstatus("waiting for reply...\n");
    flushstream();
    int cut = read_reply_header(&t);
    classify_reply(&t);
    stream_info *info = p->info;
    if (cut || eos() || (info->status != STATUS_BROADCAST && info->status != STATUS_ONDEMAND)) {
        // A reply header that the connection's end cut short is a broken
        // connection; a whole reply without a stream is the server's answer.
        if (cut)
            result->reason = abortflag ? END_CANCELLED : END_CONNECTION;
        result->rawfailed = t.rawfailed;
        return;
    }
    end_reason why = chunk_loop(&t);
    if (t.outfd >= 0 && out_flush(&t) != 0)
        why = END_WRITE_FAILED;
    switch (why) {
    case END_COMPLETE:
        gui_setstatus("Transfer complete.\n");
        break;
    case END_TIME_LIMIT:
        gui_setstatus("maxtime reached.\n");
        break;
    case END_CONNECTION:
        gui_setstatus("Connection reset\n");
        break;
    default:
        // Said where it was found, or nothing to say.
        break;
    }
    // The completion writes into the stored header, so it runs only when
    // the file holds the header this transfer inspected.
    int in_file = t.outfd >= 0 && header_in_file(&t);
    if (in_file)
        complete_file(&t);
    if (abortflag) {
        gui_seterror("Transfer aborted!\n");
        why = END_CANCELLED;
    }
    // Stored means a sound file: the inspected header, at least one packet,
    // and every write made.
    int ended_well = why == END_COMPLETE || why == END_TIME_LIMIT;
    uint64_t slots = in_file ? packet_slots(&t, out_size(&t)) : 0;
    result->reason = why;
    result->stored = ended_well && !t.headeronly && in_file && !t.write_error && slots > 0;
    result->rawfailed = t.rawfailed;
    result->slots = slots < UINT32_MAX ? (uint32_t)slots : UINT32_MAX;
    result->packets = (uint32_t)t.packetcount;
    result->last_time = t.maxtimecode;
    result->last_duration = t.lastduration;
    if (ended_well && !t.headeronly && !t.write_error && !result->stored)
        gui_seterror("No data packet was stored.\n");
}

// Logs the request; the value of an Authorization line is masked, so that
// the dump never shows the encoded credentials.
static void dump_request(const char *request)
{
    static const char field[] = "\r\nAuthorization: Basic ";
    const char *auth = strstr(request, field);
    if (!auth) {
        gui_logtext("\nHTTP-Request:\n%s", request);
        return;
    }
    const char *value = auth + sizeof field - 1;
    const char *rest = strchr(value, '\r');
    if (!rest)
        rest = value + strlen(value);
    gui_logtext("\nHTTP-Request:\n%.*s********%s", (int)(value - request), request, rest);
}

void transfer_run(const transfer_params *p, transfer_result *result)
{
    stream_info *info = p->info;
    memset(info, 0, sizeof *info);
    memset(result, 0, sizeof *result);
    result->reason = END_NONE;
    result->last_time = p->stored_time;
    net_set_idle_limit(p->idle_limit);
    if (p->dumpheaders)
        dump_request(p->buffer);

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    const struct hostent *entry = p->hostentry;
    if (entry) {
        addr.sin_family = (sa_family_t)entry->h_addrtype;
        size_t n = entry->h_length > 0 ? (size_t)entry->h_length : 0;
        if (n > sizeof addr.sin_addr)
            n = sizeof addr.sin_addr;
        if (entry->h_addr_list && entry->h_addr_list[0])
            memcpy(&addr.sin_addr, entry->h_addr_list[0], n);
        if (entry->h_name)
            snprintf(p->hostname, HOSTNAME_CAP, "%s", entry->h_name);
    } else {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = p->hostaddress;
    }
    addr.sin_port = htons(p->port);

    int sock = my_socket(AF_INET, p->sockettype, 0);
    if (sock < 0) {
        gui_seterror("socket() failed: %s\n", gui_translate_errorcode(errno));
        return;
    }
    gui_setstatus("connecting to: %s\n", p->hostname);
    int connected = my_connect(sock, (const struct sockaddr *)&addr, sizeof addr);
    if (connected == NET_TIMED_OUT) {
        gui_seterror("No connection to the server within %d s, given up.\n",
                     net_connect_limit());
        result->reason = END_CONNECTION;
    } else if (connected == -1) {
        gui_seterror("connect() failed: %s\n", gui_translate_errorcode(errno));
        result->reason = END_CONNECTION;
    } else {
        gui_setstatus("sending request [%d bytes]\n", p->requestlength);
        if (my_send(sock, p->buffer, p->requestlength, 0) == -1) {
            gui_seterror("send() failed: %s\n", gui_translate_errorcode(errno));
            result->reason = END_CONNECTION;
        } else {
            transfer_receive(sock, p, result);
        }
    }
    my_closesocket(sock);
}

int collectdata(int headeronly, int dumpheaders, FILE *rawfile, FILE *outfile,
                int32_t bytesdone, char *buffer, int32_t buffersize,
                int32_t requestlength, struct hostent *hostentry,
                char *hostname, uint32_t hostaddress, uint16_t port,
                int sockettype, stream_info *info, int32_t maxminutes)
{
    transfer_params p = {headeronly, dumpheaders, rawfile,     outfile, bytesdone,
                         buffer,     buffersize,  requestlength, hostentry, hostname,
                         hostaddress, port,       sockettype,  info,    maxminutes,
                         nullptr,    nullptr,     0,           0,       0,
                         0};
    transfer_result result;
    transfer_run(&p, &result);
    return abortflag;
}
