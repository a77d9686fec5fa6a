// The reply of an MMS-over-HTTP server: its header, read one byte at a
// time through the ring, and its classification.
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "gui/gui.h"
#include "mmsh/mmsh.h"
#include "net/net.h"
#include "util/util.h"

// A reply header of a streaming server takes a few hundred bytes. One that
// passes 65536 bytes or 200 lines is no reply to wait for: a server could
// otherwise keep the program reading header lines for as long as it likes.
enum { REPLY_HEADER_CAP = 65536, REPLY_LINES_CAP = 200, LINE_CAP = 512 };

// Server text printed in its printable form (util.h): four bytes a byte of
// the longest, the reply dump, and the terminator.
enum { SHOWN_CAP = 4 * MMSH_REPLYDUMP_CAP };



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
static void reply_line(mmsh_transfer *t, const char *line, int lineno)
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
int mmsh_read_reply(mmsh_transfer *t)
{
    char line[LINE_CAP];
    int linelen = 0, lineno = 0, blank = 0, dumplen = 0;
    int32_t total = 0;
    copy_text(t->replytext, sizeof t->replytext, "<none>");
    for (;;) {
        uint8_t c;
        if (total++ == REPLY_HEADER_CAP)
            return -1;
        if (mmsh_receive(t, &c, 1) != 1) {
            // A cancellation ends the read; its notice has been said.
            if (!abortflag)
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
        if (dumplen < MMSH_REPLYDUMP_CAP - 1)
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

static void read_document(mmsh_transfer *t)
{
    if (!eos())
        t->info->textlength = mmsh_receive(t, t->buffer, t->buffersize);
}

// What the first bytes of a body say, whatever the content type: a
// redirection document begins, after an optional UTF-8 byte order mark and
// blanks, with "<ASX" (any case) or "[Reference]"; a stream with a header
// chunk ("$H" and 10 more bytes) that begins with the ASF Header Object, or
// with that object itself. BODY_MORE: the bytes so far begin like one of
// these; ended says that no more will come.
enum { BODY_OTHER, BODY_DOCUMENT, BODY_STREAM, BODY_MORE };

static const uint8_t ASF_HEADER_GUID[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                            0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// Whether the n bytes at b begin like the m bytes of what (m > 0): 2 when
// they hold it, 1 when they are a beginning of it, 0 otherwise.
static int begins_with(const uint8_t *b, int32_t n, const void *what, size_t m, int nocase)
{
    size_t k = (size_t)n < m ? (size_t)n : m;
    int same = nocase ? strncasecmp((const char *)b, (const char *)what, k) == 0
                      : memcmp(b, what, k) == 0;
    return !same ? 0 : k == m ? 2 : 1;
}

static int body_kind(const uint8_t *b, int32_t n, int ended)
{
    int more = 0;
    static const uint8_t chunk_start[2] = {'$', 'H'};
    int h = begins_with(b, n, chunk_start, 2, 0);
    if (h == 2 && n > 12) {
        h = begins_with(b + 12, n - 12, ASF_HEADER_GUID, 16, 0);
        if (h == 2)
            return BODY_STREAM;
    }
    more |= h == 1 || (h == 2 && n <= 12);
    h = begins_with(b, n, ASF_HEADER_GUID, 16, 0);
    if (h == 2)
        return BODY_STREAM;
    more |= h == 1;
    static const uint8_t bom[3] = {0xEF, 0xBB, 0xBF};
    int32_t i = 0;
    h = begins_with(b, n, bom, 3, 0);
    if (h == 2)
        i = 3;
    more |= h == 1;
    while (i < n && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n'))
        i++;
    if (i == n)
        more = 1;
    static const char *const documents[] = {"<ASX", "[Reference]"};
    for (const char *d : documents) {
        h = begins_with(b + i, n - i, d, strlen(d), 1);
        if (h == 2)
            return BODY_DOCUMENT;
        more |= h == 1;
    }
    return more && !ended ? BODY_MORE : BODY_OTHER;
}

// 512: the bytes of a body looked at, blanks included, for what it is.
enum { BODY_LOOK_CAP = 512 };

// The kind of the body that follows the reply header, from the bytes that
// the ring holds and those that come, which stay for the reader.
static int look_at_body(mmsh_transfer *t)
{
    int32_t want = 1;
    for (;;) {
        int32_t have;
        transport_link *l = &t->link;
        const uint8_t *b = ring_look(l->sock, want, &have, l->rawfile);
        if (l->rawfile && ferror(l->rawfile))
            net_raw_failed(&l->rawfile, l->call->rawname, &l->rawfailed);
        if (have > BODY_LOOK_CAP)
            have = BODY_LOOK_CAP;
        int kind = body_kind(b, have, have < want);
        if (kind != BODY_MORE)
            return kind;
        if (have >= BODY_LOOK_CAP)
            return BODY_OTHER;
        want = have + 1;
    }
}

void mmsh_classify_reply(mmsh_transfer *t)
{
    stream_info *info = t->info;
    info->status = STATUS_UNUSABLE;
    int known = 0;
    // The body's first bytes say what it is before its content type does:
    // many web servers serve any file they do not know, a metafile too, as
    // application/octet-stream.
    int body = t->replycode == 200 ? look_at_body(t) : BODY_OTHER;
    if (body == BODY_DOCUMENT) {
        known = 1;
        read_document(t);
        info->status = STATUS_REDIRECTION;
    }
    if (!known && (body == BODY_STREAM ||
                   strcasecmp(t->contenttype, "application/octet-stream") == 0)) {
        known = 1;
        info->status = strstr(t->features, "broadcast") ? STATUS_BROADCAST : STATUS_ONDEMAND;
    }
    for (const char *type : redirection_types) {
        if (!known && strcasecmp(t->contenttype, type) == 0) {
            known = 1;
            read_document(t);
            info->status = STATUS_REDIRECTION;
        }
    }
    if (!known && (strcasecmp(t->contenttype, "text/html") == 0 ||
                   strcasecmp(t->contenttype, "text/plain") == 0)) {
        known = 1;
        read_document(t);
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
    // A reply of 200 that is neither a stream nor a document (a web page,
    // a picture): what the server sent, in one line.
    if (info->status == STATUS_UNUSABLE) {
        printable_text_n(shown, sizeof shown, t->contenttype, 0);
        if (t->contenttype[0] != '\0')
            gui_seterror("The server sent %s, not a stream.\n", shown);
        else
            gui_seterror("The server sent a reply without a content type, not a stream.\n");
    }
}
