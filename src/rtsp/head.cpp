// RTSP message heads: the first line of a reply or of a server's request,
// and the header lines that the client reads, fed one byte at a time.
#include <cstring>
#include <strings.h>

#include "rtsp/rtsp.h"

// Keeps the first cap - 1 characters of src.
static void copy_value(char *dst, size_t cap, const char *src)
{
    while (*src == ' ' || *src == '\t')
        src++;
    size_t n = strnlen(src, cap - 1);
    while (n > 0 && (src[n - 1] == ' ' || src[n - 1] == '\t'))
        n--;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// A decimal number of at most 18 digits at p; -1 for none.
static int64_t decimal(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    int64_t v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        if (++digits > 18)
            return -1;
        else
            v = v * 10 + (*p - '0');
    return digits > 0 ? v : -1;
}

// "RTSP/1.0 200 OK" or "METHOD url RTSP/1.0".
static void first_line(rtsp_head *h, const char *line)
{
    if (strncmp(line, "RTSP/1.0 ", 9) == 0) {
        int64_t code = decimal(line + 9);
        h->valid = code >= 100 && code <= 999;
        h->code = (int)code;
        const char *reason = line + 9;
        while (*reason == ' ' || (*reason >= '0' && *reason <= '9'))
            reason++;
        copy_value(h->reason, sizeof h->reason, reason);
        return;
    }
    h->http = strncmp(line, "HTTP/", 5) == 0;
    const char *sp = strchr(line, ' ');
    size_t n = sp ? (size_t)(sp - line) : 0;
    const char *version = strrchr(line, ' ');
    if (n == 0 || n >= sizeof h->method || strcmp(version, " RTSP/1.0") != 0 || version == sp)
        return;
    for (size_t i = 0; i < n; i++)
        if (!((line[i] >= 'A' && line[i] <= 'Z') || line[i] == '_'))
            return;
    memcpy(h->method, line, n);
    h->method[n] = '\0';
    h->request = h->valid = 1;
}

static int named(const char *line, const char *name, const char **value)
{
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0 || line[n] != ':')
        return 0;
    *value = line + n + 1;
    return 1;
}

// "Session: id;timeout=60": the id up to ';', and the timeout.
static void session_line(rtsp_head *h, const char *v)
{
    copy_value(h->session, sizeof h->session, v);
    char *semi = strchr(h->session, ';');
    if (!semi)
        return;
    *semi = '\0';
    const char *t = strstr(semi + 1, "timeout=");
    int64_t s = t ? decimal(t + 8) : -1;
    h->timeout = s > 0 && s <= 86400 ? (uint32_t)s : 0;
    size_t n = strlen(h->session);
    while (n > 0 && (h->session[n - 1] == ' ' || h->session[n - 1] == '\t'))
        h->session[--n] = '\0';
}

static void header_line(rtsp_head *h, const char *line)
{
    const char *v;
    if (named(line, "CSeq", &v)) {
        int64_t n = decimal(v);
        h->has_cseq = n >= 0 && n <= UINT32_MAX;
        h->cseq = h->has_cseq ? (uint32_t)n : 0;
    } else if (named(line, "Content-Length", &v)) {
        h->content_length = decimal(v);
        // A length that is no number cannot be read past.
        if (h->content_length < 0)
            h->content_length = INT64_MAX;
    } else if (named(line, "Session", &v)) {
        session_line(h, v);
    } else if (named(line, "Content-Base", &v)) {
        copy_value(h->content_base, sizeof h->content_base, v);
    } else if (named(line, "Content-Location", &v)) {
        copy_value(h->content_location, sizeof h->content_location, v);
    } else if (named(line, "Transport", &v)) {
        copy_value(h->transport, sizeof h->transport, v);
    } else if (named(line, "Range", &v)) {
        copy_value(h->range, sizeof h->range, v);
    } else if (named(line, "Server", &v)) {
        copy_value(h->server, sizeof h->server, v);
    } else if (named(line, "WWW-Authenticate", &v)) {
        while (*v == ' ')
            v++;
        // A server may offer both: Digest keeps the password off the wire.
        if (h->authenticate[0] == '\0' || strncasecmp(v, "Digest ", 7) == 0)
            copy_value(h->authenticate, sizeof h->authenticate, v);
    }
}

void rtsp_head_begin(rtsp_head *h)
{
    memset(h, 0, sizeof *h);
    h->content_length = -1;
}

int rtsp_head_byte(rtsp_head *h, uint8_t c)
{
    if (h->total++ == RTSP_HEAD_CAP)
        return -1;
    // The head ends at an LF after a line that held nothing but CRs; the
    // first line never counts as that end.
    if (c == '\n' && h->blank)
        return 1;
    if (c == '\r' || c == '\n') {
        if (c == '\n') {
            h->line[h->linelen] = '\0';
            if (++h->lines > RTSP_HEAD_LINES_CAP)
                return -1;
            if (h->lines == 1) {
                h->started = 1;
                first_line(h, h->line);
                // What does not begin as a reply or a request is none.
                if (!h->valid)
                    return -2;
            } else {
                header_line(h, h->line);
            }
            h->linelen = 0;
            h->blank = 1;
        }
        return 0;
    }
    h->blank = 0;
    if (h->lines == 0 && h->linelen == RTSP_LINE_CAP - 1)
        return -2;
    // A NUL would end the line's text early: it is kept as a blank.
    if (h->linelen < RTSP_LINE_CAP - 1)
        h->line[h->linelen++] = c == '\0' ? ' ' : (char)c;
    return 0;
}
