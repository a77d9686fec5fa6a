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

// 4096: metadata text is kept up to this many bytes; the rest is dropped.
enum { META_CAP = 4096 };

// Part flags of a header chunk, tested independently.
enum { PART_FIRST = 0x0400, PART_LAST = 0x0800 };

enum { HOSTNAME_CAP = 512, LINE_CAP = 512, REPLYTEXT_CAP = 128,
       VALUE_CAP = 256, REPLYDUMP_CAP = 1024, TIMETEXT_CAP = 64 };

// A reply header of a streaming server takes a few hundred bytes. One that
// passes 65536 bytes or 200 lines is no reply to wait for: a server could
// otherwise keep the program reading header lines for as long as it likes.
enum { REPLY_HEADER_CAP = 65536, REPLY_LINES_CAP = 200 };

// Server text printed in its printable form (util.h): four bytes a byte of
// the longest, the reply dump, and the terminator.
enum { SHOWN_CAP = 4 * REPLYDUMP_CAP };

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

// The middle of the progress line (see log_progress), and what it shows;
// len 0 until the first line. At most 5 + 11 + 10 + 4 + 9 + 4 + 2 + 11 + 13
// = 69 characters.
struct progress_middle {
    int32_t percent, rawtype, partflags, length;
    size_t len;
    char text[80];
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
    asf_description *description;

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
    uint32_t timebase;          // all ones until the first timed packet;
                                // a live file's times start from it
    uint32_t recordbase;        // the same for the whole recording
    uint32_t splitms;           // live: a new file after this much; 0: never
    uint32_t time_offset;       // live: added to every rebased time in the file
    uint32_t time_before;       // counted toward the time limit
    uint32_t record_offset;     // recorded before this transfer's first packet
    uint32_t maxtimecode;       // of the packets that reached the file
    uint32_t lastduration;      // the Duration of the last packet of that time
    uint32_t first_slot;        // live: the slot of the first packet stored
    int32_t packetcount;        // packets stored (in the file or buffered)
    int32_t headerlength;
    int32_t headerfill;
    int entry_change;           // the server announced a new entry: a new
                                // header starts a new file
    FILE *(*next_entry)(void *ctx, const char **name);
    void *next_ctx;
    int entries;                // files of later entries begun
    int entries_failed;         // finished entry files that are not sound
    int64_t packets_total;      // packets stored over all entries
    uint8_t fileid[FILE_ID_SIZE]; // the File ID of the inspected header
    size_t metalen;             // metadata text gathered from $M chunks
    char meta[META_CAP];
    progress_middle middle;     // of the last progress line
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
// as that end, even when it is empty. Returns 0, 1 when the stream ended
// first, or -1 as soon as the header passes its limits (REPLY_HEADER_CAP,
// REPLY_LINES_CAP).
static int read_reply_header(transfer *t)
{
    char line[LINE_CAP];
    int linelen = 0, lineno = 0, blank = 0, dumplen = 0;
    int32_t total = 0;
    copy_text(t->replytext, sizeof t->replytext, "<none>");
    for (;;) {
        uint8_t c;
        if (total++ == REPLY_HEADER_CAP)
            return -1;
        if (receive(t, &c, 1) != 1) {
            gui_seterror("readfromstream() returned other than 1!\n");
            t->replydump[dumplen] = '\0';
            return 1;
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
            if (++lineno > REPLY_LINES_CAP)
                return -1;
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
    // The server's texts reach the terminal only in their printable form.
    char shown[SHOWN_CAP];
    if (!known) {
        printable_text_n(shown, sizeof shown, t->contenttype, 0);
        gui_logtext("unknown content-type: %s\n", shown);
    }
    printable_text_n(shown, sizeof shown, t->replytext, 0);
    if (t->replycode == 200 || t->replycode == 401)
        gui_setstatus("reply: %d - %s\n", t->replycode, shown);
    else
        gui_seterror("reply: %d - %s\n", t->replycode, shown);
    if (t->dumpheaders) {
        printable_text_n(shown, sizeof shown, t->replydump, 1);
        gui_logtext("\nHTTP-Reply:\n%s\n", shown);
    }
    if (t->replycode != 200)
        info->status = t->replycode == 401 ? STATUS_AUTH_REQUIRED : STATUS_HTTP_ERROR;
}

// ---------------------------------------------------------------------------
// Chunk loop

// The chunk in hand.
struct chunk {
    int type;                   // both type bytes, little-endian, without B
    int rawtype;                // as received
    int32_t length;             // PacketLength: what follows it
    uint32_t sequence;          // rebased for a live broadcast
    int partflags;
    uint8_t datahead[8];        // the data header, when read with the type
    int have_datahead;
    uint8_t *body;              // where the body is read: the buffer, or
                                // for a data packet the output's room
    int32_t received;           // bytes held, from body's start
    int32_t expected;           // bytes needed for a complete chunk
    uint32_t chunktime;         // the packet's time in ms; 0 without one
    uint32_t rectime;           // live: the time recorded up to this packet
    uint32_t packetduration;    // the packet's Duration field in ms; 0 without one
    int32_t percent;            // progress, hundredths of a percent
    char timetext[TIMETEXT_CAP]; // "???" without a time
    int timelen;                // its length: at most 15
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
static end_reason read_framing(transfer *t, chunk *c)
{
    uint8_t head[4];
    c->length = 0;
    c->sequence = 0;
    c->partflags = 0;
    c->received = c->expected = 0;
    c->chunktime = 0;
    c->rectime = 0;
    c->packetduration = 0;
    c->percent = 0;
    c->body = (uint8_t *)t->buffer;
    c->have_datahead = 0;
    memcpy(c->timetext, "???", 4);
    c->timelen = 3;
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
    int32_t got = receive(t, head, 4);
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
static end_reason read_body(transfer *t, chunk *c, int32_t bodyat, int32_t n)
{
    if (n > t->buffersize - bodyat) {
        gui_logtext("Buffer too small. Chunk is %d bytes!\n", c->length);
        return END_MALFORMED;
    }
    c->received = bodyat + receive(t, c->body + bodyat, n);
    c->expected = bodyat + n;
    return END_NONE;
}

// Reads the data header, and the body into the buffer at bodyat. END_NONE,
// or why the loop ends. A body that the stream cuts short is left to the
// handler: the chunk is incomplete, and the next read finds the end of the
// stream.
static end_reason read_data(transfer *t, chunk *c, int32_t bodyat)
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
        } else if (receive(t, c->datahead, sizeof c->datahead) != (int)sizeof c->datahead) {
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
static void log_progress(transfer *t, const chunk *c)
{
    progress_middle *m = &t->middle;
    if (!m->len || m->percent != c->percent / 100 || m->rawtype != c->rawtype ||
        m->partflags != c->partflags || m->length != c->length) {
        m->percent = c->percent / 100;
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
    // The kB (at most 11 characters), the middle copied whole, the
    // sequence number, ", tc: ", the time text copied as its 16 bytes, the
    // line end: at most 11 + 80 + 8 + 6 + 16 + 2 bytes.
    char line[11 + sizeof m->text + 8 + 6 + 16 + 2];
    char *p = put_decimal(line, saturate_int32(t->bytesdone / 1024), 5);
    memcpy(p, m->text, sizeof m->text);
    p = put_hex(p + m->len, c->sequence, 8);
    memcpy(p, ", tc: ", 6);
    memcpy(p + 6, c->timetext, 16);
    p += 6 + c->timelen;
    *p++ = '\n';
    *p = '\0';
    gui_progresstext("%s", line);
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
    // A header or a chunk body is at most 65536 bytes, which fits whole. A
    // packet read into the buffer's free end is there already, or, after a
    // flush, moves to its start.
    if (b->len == 0)
        b->pos = pos;
    if (data != b->data + b->len)
        memmove(b->data + b->len, data, len);
    if (size > len)
        memset(b->data + b->len + len, 0, size - len);
    b->len += size;
    return 0;
}
// Whether a header that came after the inspected one has its shape: the
// same length, packet size and File ID, so that its packets fit the file.
static int same_stream(const transfer *t, const chunk *c)
{
    int64_t id = (int64_t)t->info->propsoffset + PROPS_FILE_ID;
    int props = find_id(HDR_ID, (const uint8_t *)t->buffer, c->received);
    return c->expected == t->info->dataoffset + DATA_OBJECT_HEADER &&
           asf_packet_size((const uint8_t *)t->buffer, c->received) == t->info->minpacketsize &&
           props == t->info->propsoffset && id + FILE_ID_SIZE <= c->received &&
           memcmp(t->buffer + id, t->fileid, FILE_ID_SIZE) == 0;
}

static uint64_t packet_slots(const transfer *t, int64_t size);

// The whole header is there: inspect it, and in a resumed file check that
// the file holds the same stream: on demand the same recording, live one
// of the same layout, which the packets go on after.
static end_reason header_complete(transfer *t, const chunk *c)
{
    if (asf_inspect_header((const uint8_t *)t->buffer, c->received, c->expected, t->info))
        return END_REFUSED;
    if (t->description)
        asf_read_description((const uint8_t *)t->buffer, c->received, t->description);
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
    int64_t id = (int64_t)t->info->propsoffset + PROPS_FILE_ID;
    memset(t->fileid, 0, sizeof t->fileid);
    if (id + FILE_ID_SIZE <= c->received)
        memcpy(t->fileid, t->buffer + id, FILE_ID_SIZE);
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

static void complete_file(transfer *t);
static int64_t out_size(const transfer *t);
static uint64_t packet_slots(const transfer *t, int64_t size);

// Ends the file of the current entry: what is buffered is written and the
// header completed. Returns whether it is a sound recording: the inspected
// header, at least one packet, every write made.
static int finish_file(transfer *t)
{
    if (t->outfd < 0)
        return 0;
    out_flush(t);
    int in_file = header_in_file(t);
    if (in_file)
        complete_file(t);
    return in_file && !t->write_error && packet_slots(t, out_size(t)) > 0;
}

// The next file, from next_entry, with nothing of it known yet. 0 when
// there is none.
static int begin_file(transfer *t)
{
    const char *name = nullptr;
    FILE *f = t->next_entry(t->next_ctx, &name);
    if (!f)
        return 0;
    t->entries++;
    t->outfile = f;
    t->outname = name;
    t->outfd = fileno(f);
    t->filled = 0;
    t->header = AWAITING_HEADER;
    t->header_repeat_logged = 0;
    t->have_lastseq = 0;
    t->timebase = UINT32_MAX;
    t->time_offset = 0;
    t->first_slot = 0;
    t->maxtimecode = 0;
    t->packetcount = 0;
    t->bytesdone = 0;
    t->entry_change = 0;
    return 1;
}

// Splits a live recording: the current file is finished and the recording
// goes on in the next one, which gets the same stream header and starts at
// time 0 with the packet in hand.
static end_reason split_file(transfer *t, uint32_t sent)
{
    uint8_t header[OUT_BUFFER_CAP];
    int64_t len = (int64_t)t->info->dataoffset + DATA_OBJECT_HEADER;
    if (len <= 0 || len > (int64_t)sizeof header || out_flush(t) != 0)
        return END_WRITE_FAILED;
    // The header as it was stored, before its completion.
    if (pread(t->outfd, header, (size_t)len, 0) != (ssize_t)len) {
        write_failed(t, errno);
        return END_WRITE_FAILED;
    }
    if (!finish_file(t))
        t->entries_failed++;
    if (t->write_error)
        return END_WRITE_FAILED;
    if (!begin_file(t))
        return END_REFUSED;
    t->header = HEADER_KNOWN;
    t->timebase = sent;
    if (out_put(t, 0, header, (size_t)len, 0) != 0)
        return END_WRITE_FAILED;
    t->out.has_header = 1;
    return END_NONE;
}

// The header of the next entry of a playlist: the current file is
// finished, and the entry goes into the file that next_entry gives, as a
// recording of its own.
static end_reason next_entry(transfer *t, chunk *c)
{
    if (!finish_file(t))
        t->entries_failed++;
    if (t->write_error)
        return END_WRITE_FAILED;
    if (!begin_file(t))
        return END_REFUSED;
    t->recordbase = UINT32_MAX;
    end_reason why = header_complete(t, c);
    if (why != END_NONE || c->received < c->expected)
        return why;
    return store_header(t, c);
}

// A complete header after the inspected one. Some live servers send the
// header again in mid-stream, with running totals: it is neither stored nor
// inspected again, and the recording goes on as long as the packets keep
// their size and place. A header after an announced change, or one of
// another shape, begins the next entry of a playlist.
static end_reason later_header(transfer *t, chunk *c)
{
    int same = same_stream(t, c);
    if (same && (!t->entry_change || !t->next_entry)) {
        if (!t->header_repeat_logged)
            gui_logtext("Stream header repeated by the server; recording goes on.\n");
        t->header_repeat_logged = 1;
        t->entry_change = 0;
        return END_NONE;
    }
    if (t->next_entry)
        return next_entry(t, c);
    gui_criticalerror("The server sent a different stream header; recording ends here.\n");
    return END_REFUSED;
}

// $H: a part of the stream header. The parts gather at the start of the
// buffer; the last one completes the header.
static end_reason header_part(transfer *t, chunk *c)
{
    end_reason why = read_data(t, c, t->headerfill);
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
        return later_header(t, c);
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
    return read_data(t, c, 0);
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

// The Send Time of the packet in the buffer, when it has one, and its
// Duration (the 2 bytes after it; 0 when they did not come).
static int send_time(const chunk *c, uint32_t *sent, uint32_t *duration)
{
    const uint8_t *packet = c->body;
    int offset = c->received >= 4 ? whereis_timecode(packet) : -1;
    if (offset <= 0 || c->received < offset + 4)
        return 0;
    get_long(packet + offset, sent);
    *duration = c->received >= offset + 6 ? (uint32_t)(packet[offset + 4] | packet[offset + 5] << 8)
                                          : 0;
    return 1;
}

// Takes the packet's time and Duration, and rebases a live packet's times
// to start at zero in its file, or at the time offset where an earlier part
// of the recording in that file ends.
static void time_packet(transfer *t, chunk *c)
{
    const stream_info *info = t->info;
    uint8_t *packet = c->body;
    uint32_t sent;
    if (send_time(c, &sent, &c->packetduration)) {
        c->chunktime = c->rectime = sent;
        if (t->timebase == UINT32_MAX)
            t->timebase = sent;
        if (t->recordbase == UINT32_MAX)
            t->recordbase = sent;
        if (info->duration == 0) {
            c->chunktime = asf_rebase_time(sent, t->timebase, t->time_offset);
            c->rectime = asf_rebase_time(sent, t->recordbase, t->record_offset);
            rebase_timecodes(packet, c->received, t->timebase, t->time_offset,
                             (int)c->sequence, info);
        }
        c->timelen = asf_timetext(c->timetext, sizeof c->timetext, c->chunktime);
    }
    c->percent = percent_of(c->rectime, info->duration, t->maxminutes);
}

// A packet has the size that the header gives every packet; a longer body
// would be written over the packets after its place, or past the data.
static int longer_than_packet(const transfer *t, const chunk *c)
{
    if ((uint32_t)c->expected <= t->info->minpacketsize)
        return 0;
    gui_logtext("Data chunk longer than the packet size (%d > %u bytes), not saved.\n",
                c->expected, t->info->minpacketsize);
    return 1;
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

// Where a data packet's body is read. A packet that can be stored whole
// is read into the free end of the output buffer, where it stays when it
// lands next to what the buffer holds (every packet of a live recording,
// and every packet of a download in order), so that its bytes are copied
// once, from the ring. Anything else is read into the buffer.
static uint8_t *packet_room(transfer *t, const chunk *c)
{
    out_buffer *b = &t->out;
    size_t size = t->info->minpacketsize; // 20 to 65535 once inspected
    if (!t->outfile || t->write_error || t->headeronly || !header_inspected(t) ||
        c->length > (int32_t)size + 8)
        return (uint8_t *)t->buffer;
    if (sizeof b->data - b->len < size && out_flush(t) != 0)
        return (uint8_t *)t->buffer;
    return b->data + b->len;
}

// $D: one data packet, stored at its place and padded with zeroes to the
// packet size.
static end_reason data_packet(transfer *t, chunk *c)
{
    const stream_info *info = t->info;
    c->body = packet_room(t, c);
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
    if (longer_than_packet(t, c))
        return END_NONE;
    // A live recording split into files: the packet that reaches the length
    // of a file begins the next one.
    uint32_t sent, duration;
    if (t->splitms != 0 && info->duration == 0 && t->next_entry && t->packetcount > 0 &&
        c->received >= c->expected && send_time(c, &sent, &duration) &&
        asf_rebase_time(sent, t->timebase, t->time_offset) >= t->splitms) {
        // The next file begins with its header in the output buffer.
        if (c->body != (uint8_t *)t->buffer) {
            memcpy(t->buffer, c->body, (size_t)c->received);
            c->body = (uint8_t *)t->buffer;
        }
        why = split_file(t, sent);
        if (why != END_NONE)
            return why;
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
    t->packets_total++;
    if (t->outfile) {
        int64_t pos = (int64_t)info->dataoffset + DATA_OBJECT_HEADER +
                      (int64_t)c->sequence * info->minpacketsize;
        if (out_put(t, pos, c->body, (size_t)c->received, info->minpacketsize) != 0)
            return END_WRITE_FAILED;
        t->out.packets++;
        note_time(&t->out.maxtime, &t->out.maxduration, c);
    } else {
        note_time(&t->maxtimecode, &t->lastduration, c);
    }
    chunk_counted(t, c);
    return END_NONE;
}

// A chunk that carries nothing of the stream is counted, but not written,
// since it would put foreign bytes among the packets.
static void count_chunk(transfer *t, const chunk *c)
{
    log_progress(t, c);
    if (c->received >= c->expected) {
        t->bytesdone += c->received;
        chunk_counted(t, c);
    }
}

// A chunk of a type this loop does not know. It is logged before the rest
// of it is read, which may be broken; one too short for a data header is a
// body alone.
static end_reason unknown_chunk(transfer *t, chunk *c)
{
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
static void log_metadata(transfer *t)
{
    if (t->metalen == 0)
        return;
    char text[4 * META_CAP + 1];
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
static end_reason meta_chunk(transfer *t, chunk *c)
{
    end_reason why = read_other(t, c);
    if (why != END_NONE)
        return why;
    int32_t n = c->received;
    if ((size_t)n > META_CAP - t->metalen)
        n = (int32_t)(META_CAP - t->metalen);
    memcpy(t->meta + t->metalen, t->buffer, (size_t)n);
    t->metalen += (size_t)n;
    count_chunk(t, c);
    return END_NONE;
}

// $E: its 4-byte Reason says whether the stream ends (0) or the playlist
// entry does and another follows (1). An end chunk of another length (some
// servers send one of 8 bytes, in the shape of a data header) ends the
// stream.
static end_reason end_chunk(transfer *t, chunk *c)
{
    if (c->length > 0 && read_body(t, c, 0, c->length) != END_NONE)
        return END_MALFORMED;
    uint32_t reason = END_OF_STREAM;
    if (c->length == 4 && c->received == 4)
        get_long((const uint8_t *)t->buffer, &reason);
    if (reason == END_OF_STREAM)
        return END_COMPLETE;
    if (reason == END_OF_ENTRY) {
        t->entry_change = 1;
        return END_NONE;
    }
    gui_criticalerror("Server ended the stream: 0x%08x\n", reason);
    return END_SERVER_ERROR;
}

// $C: the stream changes; the next header starts a new entry. Its body (a
// 4-byte Reason) is read and passed over.
static end_reason change_chunk(transfer *t, chunk *c)
{
    end_reason why = read_body(t, c, 0, c->length);
    if (why != END_NONE)
        return why;
    t->headerfill = 0;
    t->entry_change = 1;
    gui_logtext("Stream change: a new entry follows.\n");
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
        // Tested after every chunk, stored or not: the chunk that reaches
        // the limit has been stored.
        if (t->maxminutes != 0 && (int64_t)c.rectime >= (int64_t)t->maxminutes * 60000)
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
    t.next_entry = p->next_entry;
    t.next_ctx = p->next_ctx;
    t.description = p->description;
    t.header = p->bytesdone > 0 ? AWAITING_RESUMED : AWAITING_HEADER;
    t.timebase = t.recordbase = UINT32_MAX;
    t.splitms = p->splitminutes > 0 ? (uint32_t)saturate_int32((int64_t)p->splitminutes * 60000)
                                    : 0;
    t.time_offset = p->time_offset;
    t.time_before = p->time_before;
    t.record_offset = p->time_offset + p->time_before;
    t.maxtimecode = p->stored_time;
    if (t.outfd >= 0) {
        int64_t size = out_size(&t);
        t.filled = size > 0 ? size : 0;
    }
    memset(result, 0, sizeof *result);
    result->last_time = p->stored_time;
    net_set_idle_limit(p->idle_limit);

    gui_setstatus("waiting for reply...\n");
    flushstream();
    stream_info *info = p->info;
    int header = read_reply_header(&t);
    if (header < 0) {
        gui_criticalerror("Reply header too long!\n");
        info->status = STATUS_UNUSABLE;
        result->rawfailed = t.rawfailed;
        return;
    }
    classify_reply(&t);
    if (header > 0 || eos() || (info->status != STATUS_BROADCAST && info->status != STATUS_ONDEMAND)) {
        // A reply header that the connection's end cut short is a broken
        // connection; a whole reply without a stream is the server's answer.
        if (header > 0)
            result->reason = abortflag ? END_CANCELLED : END_CONNECTION;
        result->rawfailed = t.rawfailed;
        return;
    }
    end_reason why = chunk_loop(&t);
    log_metadata(&t);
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
    int sound = finish_file(&t);
    if (abortflag) {
        say_cancel_notice();
        gui_seterror("Transfer aborted!\n");
        why = END_CANCELLED;
    }
    // The connection may end between the entries of a playlist: after the
    // server announced the next one, or after the next one's header.
    if (why == END_CONNECTION && t.packets_total > 0) {
        if (t.entries > 0 && t.packetcount == 0 && header_inspected(&t))
            result->next = NEXT_IN_THIS_FILE;
        else if (t.entry_change)
            result->next = NEXT_IN_NEW_FILE;
    }
    if (result->next == NEXT_IN_NEW_FILE && !sound)
        t.entries_failed++;
    // Stored means a sound file: the inspected header, at least one packet,
    // and every write made; for a playlist, every entry's file.
    int ended_well = why == END_COMPLETE || why == END_TIME_LIMIT;
    uint64_t slots = t.outfd >= 0 && header_in_file(&t) ? packet_slots(&t, out_size(&t)) : 0;
    result->reason = why;
    result->stored = ended_well && !t.headeronly && sound && t.entries_failed == 0;
    result->rawfailed = t.rawfailed;
    result->entries = t.entries;
    result->entries_failed = t.entries_failed;
    result->inspected = header_inspected(&t);
    result->slots = slots < UINT32_MAX ? (uint32_t)slots : UINT32_MAX;
    result->packets = (uint32_t)t.packetcount;
    result->last_time = t.maxtimecode;
    result->last_duration = t.lastduration;
    if (ended_well && !t.headeronly && !t.write_error && !sound)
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
    if (p->description)
        memset(p->description, 0, sizeof *p->description);
    memset(result, 0, sizeof *result);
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
    net_set_receive_buffer(sock);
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
    // Whatever comes next, the messages of this transfer are out.
    gui_flush_messages();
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
                         nullptr,    nullptr,    nullptr,      nullptr,   0,       nullptr,
                         0,          0,          0,            0};
    transfer_result result;
    transfer_run(&p, &result);
    return abortflag;
}
