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

// Chunk types: '$' followed by a letter, read as one little-endian 16-bit
// value.
enum {
    CHUNK_HEADER = 0x4824, // $H: a part of the stream header
    CHUNK_DATA = 0x4424,   // $D: one data packet
    CHUNK_END = 0x4524,    // $E: end of the stream
};

// Part flags of a header chunk, tested independently.
enum { PART_FIRST = 0x0400, PART_LAST = 0x0800 };

// The Data Object header that ends the stream header is 50 bytes long.
enum { DATA_OBJECT_HEADER = 50 };

enum { HOSTNAME_CAP = 512, LINE_CAP = 512, REPLYTEXT_CAP = 128,
       VALUE_CAP = 256, REPLYDUMP_CAP = 1024 };

// Working values of one transfer.
struct transfer {
    int sock;
    int headeronly;
    int dumpheaders;
    FILE *rawfile;
    FILE *outfile;
    int64_t bytesdone;
    char *buffer;
    int32_t buffersize;
    stream_info *info;
    int32_t maxminutes;

    int resume;
    int32_t replycode;
    char replytext[REPLYTEXT_CAP];
    char contenttype[VALUE_CAP];
    char features[VALUE_CAP];
    char replydump[REPLYDUMP_CAP];

    int have_seqbase;
    uint32_t seqbase;
    uint32_t timebase;          // all ones until the first timed packet
    uint32_t maxtimecode;
    int32_t packetcount;
    int64_t datasize;
    int32_t headerlength;
    int32_t headerfill;

    int header_known;           // the stream header was inspected
    int header_in_file;         // outfile holds that header at offset 0
    int header_repeat_logged;
    int refused;                // nothing may be written into outfile
    int64_t filepos;            // where the next write lands; -1: unknown
};

static int last_completed;
static const char *outname;

int collectdata_completed(void) { return last_completed; }
void collectdata_set_outname(const char *name) { outname = name; }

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

// Reads a little-endian field of n bytes; the bytes come one at a time
// through the ring, so a stream that ends inside it leaves eos() set.
static uint32_t read_field(transfer *t, int n)
{
    uint8_t bytes[4] = {0, 0, 0, 0};
    readfromstream(t->sock, bytes, n, t->rawfile);
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | bytes[i];
    return v;
}

static int32_t clamp_int(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
}

static int32_t percent_of(uint32_t chunktime, uint32_t duration, int32_t maxminutes)
{
    double p = 0;
    if (duration != 0)
        p = (double)chunktime * 10000.0 / (double)duration;
    else if (maxminutes != 0)
        p = (double)chunktime * 10000.0 / ((double)maxminutes * 60000.0);
    if (p >= 2147483647.0)
        return INT32_MAX;
    if (p <= -2147483648.0)
        return INT32_MIN;
    return (int32_t)p;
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

// The ASF Header Object identifier, 75B22630-668E-11CF-A6D9-00AA0062CE6C.
static const uint8_t HEADER_OBJECT_ID[16] = {
    0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C,
};

// File Properties: the File ID at offset 24, 16 bytes.
enum { FILE_ID_OFFSET = 24, FILE_ID_SIZE = 16 };

static int read_at(FILE *f, int64_t pos, void *dst, size_t len)
{
    return fseeko(f, (off_t)pos, SEEK_SET) == 0 && fread(dst, 1, len, f) == len ? 0 : -1;
}

// A resumed download goes on only in a file that holds the same stream:
// the Header Object at offset 0, the same header length and the same File
// ID. Anything else is another file, and packets written into it at the
// offsets of this stream would corrupt it.
static int stored_header_matches(transfer *t, int32_t expected)
{
    uint8_t id[16], size[4], fileid[FILE_ID_SIZE];
    const stream_info *info = t->info;
    t->filepos = -1;
    if (info->propsoffset < 0 || (int64_t)info->propsoffset + FILE_ID_OFFSET + FILE_ID_SIZE > expected)
        return 0;
    if (read_at(t->outfile, 0, id, sizeof id) || memcmp(id, HEADER_OBJECT_ID, sizeof id))
        return 0;
    uint32_t objsize;
    if (read_at(t->outfile, 16, size, sizeof size))
        return 0;
    get_long(size, &objsize);
    if ((int64_t)objsize + DATA_OBJECT_HEADER != expected)
        return 0;
    if (read_at(t->outfile, info->propsoffset + FILE_ID_OFFSET, fileid, sizeof fileid))
        return 0;
    return memcmp(fileid, t->buffer + info->propsoffset + FILE_ID_OFFSET, sizeof fileid) == 0;
}

// The packet size declared by a header in the buffer, or -1.
static int64_t header_packet_size(const uint8_t *header, int32_t len)
{
    int props = find_id(HDR_ID, header, len);
    if (props < 0 || (int64_t)props + 96 > len)
        return -1;
    uint32_t size;
    get_long(header + props + 92, &size);
    return size;
}

// Some live servers send the stream header again in mid-stream, with
// running totals. It is neither stored nor inspected again; the recording
// goes on as long as the packets keep their size and place.
static int repeated_header_fits(transfer *t, int32_t received, int32_t expected)
{
    if (expected == t->info->dataoffset + DATA_OBJECT_HEADER &&
        header_packet_size((const uint8_t *)t->buffer, received) == t->info->minpacketsize) {
        if (!t->header_repeat_logged)
            gui_logtext("Stream header repeated by the server; recording goes on.\n");
        t->header_repeat_logged = 1;
        return 1;
    }
    gui_criticalerror("The server sent a different stream header; recording ends here.\n");
    return 0;
}

// Stores a complete chunk. Only the first stream header and data packets
// are written, each at the place the header established.
static void store_chunk(transfer *t, int type, uint32_t sequence, int32_t received)
{
    stream_info *info = t->info;
    if (type == CHUNK_HEADER && t->resume) {
        gui_logtext("Not saving header since this is a RESUME.\n");
        return;
    }
    t->bytesdone += received;
    if (type == CHUNK_DATA) {
        t->packetcount++;
        t->datasize += info->minpacketsize;
    }
    if (t->outfile && !t->refused) {
        if (type == CHUNK_DATA) {
            int64_t pos = (int64_t)info->dataoffset + DATA_OBJECT_HEADER +
                          (int64_t)sequence * info->minpacketsize;
            if (file_seek(t, pos) == 0) {
                file_write(t, t->buffer, (size_t)received);
                if ((uint32_t)received < info->minpacketsize)
                    file_zeroes(t, info->minpacketsize - (uint32_t)received);
            }
        } else if (type == CHUNK_HEADER) {
            if (file_seek(t, 0) == 0)
                file_write(t, t->buffer, (size_t)received);
            t->header_in_file = t->filepos == received;
        }
        // A chunk of another type carries nothing of the stream: writing it
        // would put foreign bytes among the packets.
    }
}

static void chunk_loop(transfer *t)
{
    stream_info *info = t->info;
    char timetext[64];
    for (;;) {
        if (eos()) {
            gui_setstatus("Connection reset\n");
            return;
        }
        // Chunk header, little-endian:
        //   off size meaning
        //    0   2   type: '$' then a letter
        //    2   2   length of what follows this field (8 + body)
        //    4   4   packet sequence number
        //    8   2   header part flags
        //   10   2   length again
        uint8_t tb[2];
        if (readfromstream(t->sock, &tb[0], 1, t->rawfile) != 1 ||
            readfromstream(t->sock, &tb[1], 1, t->rawfile) != 1) {
            gui_setstatus("Connection reset\n");
            return;
        }
        int type = tb[0] | tb[1] << 8;
        if (type == CHUNK_END) {
            gui_setstatus("Transfer complete.\n");
            last_completed = !t->headeronly && !t->refused;
            return;
        }
        if (type != CHUNK_HEADER && type != CHUNK_DATA)
            gui_logtext("Unknown header type: $%04x\n", type);
        int32_t length = (int32_t)read_field(t, 2);
        if (eos()) { gui_setstatus("Connection reset\n"); return; }
        uint32_t sequence = read_field(t, 4);
        if (eos()) { gui_setstatus("Connection reset\n"); return; }
        int partflags = (int)read_field(t, 2);
        if (eos()) { gui_setstatus("Connection reset\n"); return; }
        int32_t confirm = (int32_t)read_field(t, 2);
        if (eos()) { gui_setstatus("Connection reset\n"); return; }
        if (confirm != length) {
            gui_logtext("Length confirmation doesn't match!\n");
            return;
        }
        // Header parts gather at the start of the buffer; any other chunk
        // drops the parts gathered so far.
        if (type != CHUNK_HEADER)
            t->headerfill = 0;
        int32_t bodylen = length - 8;
        if (bodylen > t->buffersize - t->headerfill) {
            gui_logtext("Buffer too small. Chunk is %d bytes!\n", length);
            return;
        }
        if (bodylen <= 0) {
            gui_logtext("Chunk has no body!\n");
            return;
        }
        int32_t received = readfromstream(t->sock, t->buffer + t->headerfill, bodylen, t->rawfile);
        int32_t expected = bodylen + t->headerfill;
        received += t->headerfill;

        copy_text(timetext, sizeof timetext, "???");
        uint32_t chunktime = 0;
        int skip = 0;
        if (type == CHUNK_DATA) {
            if (t->headeronly)
                return;
            if (!t->header_known) {
                // Without the header there is no place for the packet.
                gui_logtext("Data chunk before the stream header, not saved.\n");
                skip = 1;
            } else {
                if (!t->have_seqbase) {
                    t->have_seqbase = 1;
                    t->seqbase = sequence;
                }
                if (info->duration == 0)
                    sequence -= t->seqbase;
                uint8_t *packet = (uint8_t *)t->buffer;
                int offset = received >= 4 ? whereis_timecode(packet) : -1;
                if (offset > 0 && received >= offset + 4) {
                    get_long(packet + offset, &chunktime);
                    if (t->timebase == UINT32_MAX)
                        t->timebase = chunktime;
                    if (info->duration == 0) {
                        chunktime = chunktime > t->timebase ? chunktime - t->timebase : 0;
                        fix_timecodes(packet, received, t->timebase, (int)sequence, info);
                    }
                    copy_text(timetext, sizeof timetext, createtimestring(chunktime));
                }
            }
        }
        int32_t percent = percent_of(chunktime, info->duration, t->maxminutes);
        if (!skip)
            gui_logtext("%5d kB (%2d%%), HDR: $%04x, part: $%04x, %4d bytes, seq $%08x, tc: %s\n",
                        clamp_int(t->bytesdone / 1024), percent / 100, type, partflags, length,
                        sequence, timetext);
        if (type == CHUNK_HEADER) {
            if (partflags & PART_FIRST) {
                t->headerfill = 0;
                t->headerlength = asf_header_length((const uint8_t *)t->buffer);
            }
            if (expected < t->headerlength)
                gui_setstatus("receiving ASF header (%d/%d)!\n", expected, t->headerlength);
            if (partflags & PART_LAST) {
                if (t->header_known) {
                    if (!repeated_header_fits(t, received, expected))
                        return;
                    skip = 1;
                } else {
                    if (asf_inspect_header((const uint8_t *)t->buffer, received, expected, info))
                        return;
                    t->header_known = 1;
                    if (t->resume && t->outfile && !stored_header_matches(t, expected)) {
                        gui_criticalerror("The file '%s' holds another stream; it is left "
                                          "as it is.\n", outname ? outname : "");
                        t->refused = 1;
                        return;
                    }
                    t->header_in_file = t->resume;
                    if (t->headeronly)
                        return;
                    gui_setstatus("receiving stream...\n");
                }
            } else {
                t->headerfill = expected;
                expected = t->headerlength;
            }
        }
        if (!skip) {
            if (received >= expected) {
                // The completed header describes the stored packets only,
                // so a cut packet's time does not count.
                if (type == CHUNK_DATA && chunktime > t->maxtimecode)
                    t->maxtimecode = chunktime;
                store_chunk(t, type, sequence, received);
                if (!(type == CHUNK_HEADER && t->resume)) {
                    gui_progressinfo(clamp_int(t->bytesdone), timetext, percent, (int)sequence,
                                     chunktime);
                    if (info->duration == 0)
                        gui_modify_duration(t->maxminutes != 0
                                                ? clamp_int((int64_t)t->maxminutes * 60000)
                                                : clamp_int(chunktime));
                }
            } else if (t->outfile && type == CHUNK_DATA) {
                gui_logtext("Received incomplete chunk... (Chunk is NOT saved)\n");
            }
        }
        if (t->maxminutes != 0 && (int64_t)chunktime >= (int64_t)t->maxminutes * 60000) {
            gui_setstatus("maxtime reached.\n");
            last_completed = !t->headeronly && !t->refused;
            return;
        }
        if (abortflag)
            return;
    }
}

// ---------------------------------------------------------------------------
// Completion of the stored header
//
// File Properties, from its identifier:     Data Object, from its start:
//   off size                                   off size
//    40   8  File Size                          16   8  object size
//    56   8  Data Packets Count                 40   8  Total Data Packets
//    64   8  Play Duration, 100 ns
//    72   8  Send Duration, 100 ns
//    88   4  Flags (1 broadcast, 2 seekable)

static void write_quad_at(FILE *f, int64_t pos, uint64_t v)
{
    if (fseeko(f, (off_t)pos, SEEK_SET) == 0)
        write_quad(f, (uint32_t)(v >> 32), (uint32_t)v);
}

static void complete_file(transfer *t)
{
    const stream_info *info = t->info;
    FILE *f = t->outfile;
    fflush(f);
    if (fseeko(f, 0, SEEK_END) != 0)
        return;
    int64_t size = (int64_t)ftello(f);
    if (size < 0)
        return;
    write_quad_at(f, (int64_t)info->propsoffset + 40, (uint64_t)size);
    if (info->duration != 0)
        return;
    uint64_t play = (uint64_t)t->maxtimecode * 10000u;
    // A recording shorter than its preroll has sent nothing beyond it.
    uint64_t send = t->maxtimecode > info->preroll
                        ? (uint64_t)(t->maxtimecode - info->preroll) * 10000u
                        : 0;
    write_quad_at(f, (int64_t)info->propsoffset + 56, (uint64_t)(uint32_t)t->packetcount);
    write_quad_at(f, (int64_t)info->propsoffset + 64, play);
    write_quad_at(f, (int64_t)info->propsoffset + 72, send);
    if (fseeko(f, (off_t)info->propsoffset + 88, SEEK_SET) == 0)
        write_long(f, 2);
    write_quad_at(f, (int64_t)info->dataoffset + 16, (uint64_t)t->datasize + DATA_OBJECT_HEADER);
    if (fseeko(f, (off_t)info->dataoffset + 40, SEEK_SET) == 0)
        write_long(f, (uint32_t)t->packetcount);
    fflush(f);
}

// ---------------------------------------------------------------------------

void transfer_receive(int sock, int headeronly, int dumpheaders, FILE *rawfile,
                      FILE *outfile, int32_t bytesdone, char *buffer,
                      int32_t buffersize, stream_info *info, int32_t maxminutes)
{
    static transfer t;
    memset(&t, 0, sizeof t);
    t.sock = sock;
    t.headeronly = headeronly;
    t.dumpheaders = dumpheaders;
    t.rawfile = rawfile;
    t.outfile = outfile;
    t.bytesdone = bytesdone;
    t.buffer = buffer;
    t.buffersize = buffersize;
    t.info = info;
    t.maxminutes = maxminutes;
    t.resume = bytesdone > 0;
    t.timebase = UINT32_MAX;
    t.filepos = -1;
    last_completed = 0;

    gui_setstatus("waiting for reply...\n");
    flushstream();
    read_reply_header(&t);
    classify_reply(&t);
    if (eos() || (info->status != STATUS_BROADCAST && info->status != STATUS_ONDEMAND))
        return;
    chunk_loop(&t);
    // The completion writes into the stored header, so it runs only when
    // the file holds the header this transfer inspected: stored whole by
    // this transfer, or checked at the start of a resumed file.
    if (outfile && t.header_in_file && !t.refused)
        complete_file(&t);
    if (abortflag) {
        last_completed = 0;
        gui_seterror("Transfer aborted!\n");
    }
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

int collectdata(int headeronly, int dumpheaders, FILE *rawfile, FILE *outfile,
                int32_t bytesdone, char *buffer, int32_t buffersize,
                int32_t requestlength, struct hostent *hostentry,
                char *hostname, uint32_t hostaddress, uint16_t port,
                int sockettype, stream_info *info, int32_t maxminutes)
{
    memset(info, 0, sizeof *info);
    last_completed = 0;
    if (dumpheaders)
        dump_request(buffer);

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    if (hostentry) {
        addr.sin_family = (sa_family_t)hostentry->h_addrtype;
        size_t n = hostentry->h_length > 0 ? (size_t)hostentry->h_length : 0;
        if (n > sizeof addr.sin_addr)
            n = sizeof addr.sin_addr;
        if (hostentry->h_addr_list && hostentry->h_addr_list[0])
            memcpy(&addr.sin_addr, hostentry->h_addr_list[0], n);
        if (hostentry->h_name)
            snprintf(hostname, HOSTNAME_CAP, "%s", hostentry->h_name);
    } else {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = hostaddress;
    }
    addr.sin_port = htons(port);

    int sock = my_socket(AF_INET, sockettype, 0);
    if (sock < 0) {
        gui_seterror("socket() failed: %s\n", gui_translate_errorcode(errno));
        return abortflag;
    }
    gui_setstatus("connecting to: %s\n", hostname);
    if (my_connect(sock, (const struct sockaddr *)&addr, sizeof addr) == -1) {
        gui_seterror("connect() failed: %s\n", gui_translate_errorcode(errno));
        my_closesocket(sock);
        return abortflag;
    }
    gui_setstatus("sending request [%d bytes]\n", requestlength);
    if (my_send(sock, buffer, requestlength, 0) == -1) {
        gui_seterror("send() failed: %s\n", gui_translate_errorcode(errno));
        my_closesocket(sock);
        return abortflag;
    }
    transfer_receive(sock, headeronly, dumpheaders, rawfile, outfile, bytesdone, buffer,
                     buffersize, info, maxminutes);
    my_closesocket(sock);
    return abortflag;
}
