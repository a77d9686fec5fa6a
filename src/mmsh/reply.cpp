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

void mmsh_classify_reply(mmsh_transfer *t)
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
