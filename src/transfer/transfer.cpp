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
#include <sys/types.h>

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

// Working values of one transfer.
struct transfer {
    int sock;
    int headeronly;
    int dumpheaders;
    FILE *rawfile;
    FILE *outfile;
    const char *outname;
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
    int have_seqbase;
    uint32_t seqbase;
    uint32_t timebase;          // all ones until the first timed packet
    uint32_t maxtimecode;
    int32_t packetcount;
    int64_t datasize;
    int32_t headerlength;
    int32_t headerfill;
    int64_t filepos;            // where the next write lands; -1: unknown
};

// The header inspected, so that data packets have their places.
static int header_inspected(const transfer *t) { return t->header >= HEADER_KNOWN; }

// The file holds the inspected header, so its fields may be completed.
static int header_in_file(const transfer *t)
{
    return t->header == HEADER_STORED || t->header == HEADER_RESUMED;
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
// as that end, even when it is empty.
static void read_reply_header(transfer *t)
{
    char line[LINE_CAP];
    int linelen = 0, lineno = 0, blank = 0, dumplen = 0;
    copy_text(t->replytext, sizeof t->replytext, "<none>");
    for (;;) {
        uint8_t c;
        if (readfromstream(t->sock, &c, 1, t->rawfile) != 1) {
            gui_seterror("readfromstream() returned other than 1!\n");
            break;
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
        t->info->textlength = readfromstream(t->sock, t->buffer, t->buffersize, t->rawfile);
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
    if (readfromstream(t->sock, type, 2, t->rawfile) != 2)
        return END_CONNECTION;
    c->type = type[0] | type[1] << 8;
    c->length = 0;
    c->sequence = 0;
    c->partflags = 0;
    c->received = c->expected = 0;
    c->chunktime = 0;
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
    if (readfromstream(t->sock, head, sizeof head, t->rawfile) != (int)sizeof head)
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
    c->received = bodyat + readfromstream(t->sock, t->buffer + bodyat, bodylen, t->rawfile);
    c->expected = bodyat + bodylen;
    return END_NONE;
}

// The progress line of every chunk, the text that
//   "%5d kB (%2d%%), HDR: $%04x, part: $%04x, %4d bytes, seq $%08x, tc: %s\n"
// makes of the kB before this chunk, the percent, the type, the part flags,
// the length, the sequence number and the time text. It is built by hand
// and passed as one text: formatting it with printf was most of the
// program's own work per chunk.
static void log_progress(const transfer *t, const chunk *c)
{
    // 160: the longest line has 158 characters: three ints of at most 11,
    // 16 hex digits, 46 fixed characters and a time text of at most 63.
    char line[160];
    text_builder b;
    text_begin(&b, line, sizeof line);
    text_add_int(&b, saturate_int32(t->bytesdone / 1024), 5);
    text_add(&b, " kB (");
    text_add_int(&b, c->percent / 100, 2);
    text_add(&b, "%), HDR: $");
    text_add_hex(&b, (uint32_t)c->type, 4);
    text_add(&b, ", part: $");
    text_add_hex(&b, (uint32_t)c->partflags, 4);
    text_add(&b, ", ");
    text_add_int(&b, c->length, 4);
    text_add(&b, " bytes, seq $");
    text_add_hex(&b, c->sequence, 8);
    text_add(&b, ", tc: ");
    text_add(&b, c->timetext);
    text_add(&b, "\n");
    gui_logtext("%s", line);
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

static int file_seek(transfer *t, int64_t pos)
{
    if (t->filepos == pos)
        return 0;
    t->filepos = -1;
    if (fseeko(t->outfile, (off_t)pos, SEEK_SET) != 0)
        return -1;
    t->filepos = pos;
    return 0;
}

static void file_write(transfer *t, const void *data, size_t len)
{
    size_t n = fwrite(data, 1, len, t->outfile);
    t->filepos = n == len && t->filepos >= 0 ? t->filepos + (int64_t)len : -1;
}

static void file_zeroes(transfer *t, size_t len)
{
    static const uint8_t zeroes[4096] = {0};
    while (len > 0) {
        size_t n = len < sizeof zeroes ? len : sizeof zeroes;
        file_write(t, zeroes, n);
        len -= n;
    }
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

// The whole header is there: inspect it, and in a resumed file check that
// the file holds the same stream.
static end_reason header_complete(transfer *t, const chunk *c)
{
    if (asf_inspect_header((const uint8_t *)t->buffer, c->received, c->expected, t->info))
        return END_REFUSED;
    if (t->header == AWAITING_RESUMED) {
        if (t->outfile) {
            int same = asf_stored_header_matches(t->outfile, (const uint8_t *)t->buffer,
                                                 c->expected, t->info->propsoffset);
            t->filepos = -1;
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
    if (t->headeronly)
        return END_HEADER_ONLY;
    gui_setstatus("receiving stream...\n");
    return END_NONE;
}

// A complete header chunk. Only the inspected header is written, once, at
// offset 0; a resumed file keeps its own.
static void store_header(transfer *t, const chunk *c)
{
    switch (t->header) {
    case AWAITING_RESUMED:
    case HEADER_RESUMED:
        gui_logtext("Not saving header since this is a RESUME.\n");
        return;
    case HEADER_KNOWN:
        if (t->outfile) {
            if (file_seek(t, 0) == 0)
                file_write(t, t->buffer, (size_t)c->received);
            if (t->filepos == c->received)
                t->header = HEADER_STORED;
        }
        break;
    case AWAITING_HEADER:
    case HEADER_STORED:
        break;
    }
    t->bytesdone += c->received;
    chunk_counted(t, c);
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
    if (!(c->partflags & PART_LAST)) {
        // The next part goes after this one, and the chunk counts as
        // complete only when all of the header is there.
        t->headerfill = c->expected;
        c->expected = t->headerlength;
    } else if (header_inspected(t)) {
        return repeated_header(t, c);
    } else {
        why = header_complete(t, c);
        if (why != END_NONE)
            return why;
    }
    if (c->received >= c->expected)
        store_header(t, c);
    return END_NONE;
}

// Rebases a live packet's sequence number and times, and takes its time
// for the progress line.
static void time_packet(transfer *t, chunk *c)
{
    const stream_info *info = t->info;
    if (!t->have_seqbase) {
        t->have_seqbase = 1;
        t->seqbase = c->sequence;
    }
    if (info->duration == 0)
        c->sequence -= t->seqbase;
    uint8_t *packet = (uint8_t *)t->buffer;
    int offset = c->received >= 4 ? whereis_timecode(packet) : -1;
    if (offset > 0 && c->received >= offset + 4) {
        get_long(packet + offset, &c->chunktime);
        if (t->timebase == UINT32_MAX)
            t->timebase = c->chunktime;
        if (info->duration == 0) {
            c->chunktime = c->chunktime > t->timebase ? c->chunktime - t->timebase : 0;
            fix_timecodes(packet, c->received, t->timebase, (int)c->sequence, info);
        }
        asf_timetext(c->timetext, sizeof c->timetext, c->chunktime);
    }
    c->percent = percent_of(c->chunktime, info->duration, t->maxminutes);
}

// Any chunk but a header part drops the header parts gathered so far, and
// its body goes to the start of the buffer.
static end_reason read_other(transfer *t, chunk *c)
{
    t->headerfill = 0;
    return read_framed(t, c, 0);
}

// $D: one data packet, stored at the place its sequence number gives and
// padded with zeroes to the packet size.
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
    time_packet(t, c);
    log_progress(t, c);
    if (c->received < c->expected) {
        if (t->outfile)
            gui_logtext("Received incomplete chunk... (Chunk is NOT saved)\n");
        return END_NONE;
    }
    // The completed header describes the stored packets only, so a cut
    // packet's time does not count.
    if (c->chunktime > t->maxtimecode)
        t->maxtimecode = c->chunktime;
    t->bytesdone += c->received;
    t->packetcount++;
    t->datasize += info->minpacketsize;
    if (t->outfile) {
        int64_t pos = (int64_t)info->dataoffset + DATA_OBJECT_HEADER +
                      (int64_t)c->sequence * info->minpacketsize;
        if (file_seek(t, pos) == 0) {
            file_write(t, t->buffer, (size_t)c->received);
            if ((uint32_t)c->received < info->minpacketsize)
                file_zeroes(t, info->minpacketsize - (uint32_t)c->received);
        }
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
        if (t->maxminutes != 0 && (int64_t)c.chunktime >= (int64_t)t->maxminutes * 60000)
            return END_TIME_LIMIT;
        if (abortflag)
            return END_CANCELLED;
    }
}

// ---------------------------------------------------------------------------
// Completion of the stored header: the File Size always; for a live
// broadcast also the counts and durations of what was stored (asf.h has
// the layout).

static void write_quad_at(FILE *f, int64_t pos, uint64_t v)
{
    if (fseeko(f, (off_t)pos, SEEK_SET) == 0)
        write_quad(f, (uint32_t)(v >> 32), (uint32_t)v);
}

static void write_long_at(FILE *f, int64_t pos, uint32_t v)
{
    if (fseeko(f, (off_t)pos, SEEK_SET) == 0)
        write_long(f, v);
}

static void complete_file(transfer *t)
{
    const stream_info *info = t->info;
    FILE *f = t->outfile;
    int64_t props = info->propsoffset;
    fflush(f);
    if (fseeko(f, 0, SEEK_END) != 0)
        return;
    int64_t size = (int64_t)ftello(f);
    if (size < 0)
        return;
    write_quad_at(f, props + PROPS_FILE_SIZE, (uint64_t)size);
    if (info->duration != 0)
        return;
    uint64_t play = (uint64_t)t->maxtimecode * 10000u;
    // A recording shorter than its preroll has sent nothing beyond it.
    uint64_t send = t->maxtimecode > info->preroll
                        ? (uint64_t)(t->maxtimecode - info->preroll) * 10000u
                        : 0;
    write_quad_at(f, props + PROPS_PACKET_COUNT, (uint64_t)(uint32_t)t->packetcount);
    write_quad_at(f, props + PROPS_PLAY_DURATION, play);
    write_quad_at(f, props + PROPS_SEND_DURATION, send);
    write_long_at(f, props + PROPS_FLAGS, PROPS_FLAG_SEEKABLE);
    write_quad_at(f, (int64_t)info->dataoffset + DATA_OBJECT_SIZE,
                  (uint64_t)t->datasize + DATA_OBJECT_HEADER);
    write_long_at(f, (int64_t)info->dataoffset + DATA_TOTAL_PACKETS, (uint32_t)t->packetcount);
    fflush(f);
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
    t.outfile = p->outfile;
    t.outname = p->outname;
    t.bytesdone = p->bytesdone;
    t.buffer = p->buffer;
    t.buffersize = p->buffersize;
    t.info = p->info;
    t.maxminutes = p->maxminutes;
    t.header = p->bytesdone > 0 ? AWAITING_RESUMED : AWAITING_HEADER;
    t.timebase = UINT32_MAX;
    t.filepos = -1;
    result->reason = END_NONE;
    result->stored = 0;

    gui_setstatus("waiting for reply...\n");
    flushstream();
    read_reply_header(&t);
    classify_reply(&t);
    stream_info *info = p->info;
    if (eos() || (info->status != STATUS_BROADCAST && info->status != STATUS_ONDEMAND))
        return;
    end_reason why = chunk_loop(&t);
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
    if (t.outfile && header_in_file(&t))
        complete_file(&t);
    if (abortflag) {
        say_cancel_notice();
        gui_seterror("Transfer aborted!\n");
        why = END_CANCELLED;
    }
    result->reason = why;
    result->stored = (why == END_COMPLETE || why == END_TIME_LIMIT) && !t.headeronly;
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
    result->reason = END_NONE;
    result->stored = 0;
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
    if (my_connect(sock, (const struct sockaddr *)&addr, sizeof addr) == -1) {
        gui_seterror("connect() failed: %s\n", gui_translate_errorcode(errno));
    } else {
        gui_setstatus("sending request [%d bytes]\n", p->requestlength);
        if (my_send(sock, p->buffer, p->requestlength, 0) == -1)
            gui_seterror("send() failed: %s\n", gui_translate_errorcode(errno));
        else
            transfer_receive(sock, p, result);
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
                         nullptr};
    transfer_result result;
    transfer_run(&p, &result);
    return abortflag;
}
