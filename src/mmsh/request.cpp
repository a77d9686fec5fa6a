// The three request texts, byte for byte those of the Windows Media player.
#include <cstdarg>
#include <cstdio>

#include "mmsh/mmsh.h"
#include "util/util.h"

// Appends formatted text at *len; -1 once anything did not fit.
static int append(char *buf, int cap, int *len, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
static int append(char *buf, int cap, int *len, const char *fmt, ...)
{
    if (*len < 0)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *len, (size_t)(cap - *len), fmt, ap);
    va_end(ap);
    if (n < 0 || n >= cap - *len) {
        *len = -1;
        return -1;
    }
    *len += n;
    return 0;
}

// The selection state of every stream of the header, each as ffff:N:T: no
// source stream, stream N (hexadecimal), thinning T: 0 all of it (a stream
// played), 2 none of it (one left out); one blank between them. A client
// that selects a subset names every stream, so the count is the header's.
static void append_streams(char *buf, int cap, int *len, const request_fields *f)
{
    static const asf_stream first[1] = {{1, 1, 0, 0}};
    const asf_stream *streams = f->streamcount > 0 ? f->streams : first;
    int n = f->streamcount > 0 ? f->streamcount : 1;
    append(buf, cap, len, "Pragma: stream-switch-count=%d\r\n", n);
    append(buf, cap, len, "Pragma: stream-switch-entry=");
    for (int i = 0; i < n; i++)
        append(buf, cap, len, "%sffff:%x:%d", i ? " " : "", (unsigned)streams[i].number,
               streams[i].kept ? 0 : 2);
    append(buf, cap, len, "\r\n");
}

// Every request: request line, Authorization when credentials are set,
// Accept, User-Agent, Host only without a proxy, the Pragma lines of its
// kind, and "Connection: Close" with the empty line that ends it.
int compose_request(char *buf, int cap, int kind, const request_fields *f)
{
    int len = 0;
    if (cap <= 0)
        return -1;
    buf[0] = '\0';
    append(buf, cap, &len, "GET %s HTTP/1.0\r\n", f->target);
    if (f->authtext)
        append(buf, cap, &len, "Authorization: Basic %s\r\n", f->authtext);
    append(buf, cap, &len, "Accept: */*\r\n");
    append(buf, cap, &len, "User-Agent: NSPlayer/4.1.0.3856\r\n");
    if (f->host)
        append(buf, cap, &len, "Host: %s\r\n", f->host);
    switch (kind) {
    case REQUEST_PROBE:
        append(buf, cap, &len,
               "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=0:0,"
               "request-context=1,max-duration=0\r\n");
        append(buf, cap, &len, "Pragma: xClientGUID=%s\r\n", f->clientguid);
        break;
    case REQUEST_ONDEMAND:
    case REQUEST_BROADCAST:
        if (kind == REQUEST_ONDEMAND)
            append(buf, cap, &len,
                   "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=%u:%u,"
                   "request-context=2,max-duration=%u\r\n",
                   f->offset_first, f->offset_second, f->duration);
        else
            append(buf, cap, &len, "Pragma: no-cache,rate=1.000000,request-context=2\r\n");
        append(buf, cap, &len, "Pragma: xPlayStrm=1\r\n");
        append(buf, cap, &len, "Pragma: xClientGUID=%s\r\n", f->clientguid);
        append_streams(buf, cap, &len, f);
        break;
    default:
        return -1;
    }
    append(buf, cap, &len, "Connection: Close\r\n\r\n");
    if (len < 0)
        buf[0] = '\0';
    return len;
}

// 512: the credentials text "user:password"; 1000 bytes of Base64 hold the
// encoding of any text that fits it.
enum { CREDENTIALS_CAP = 512 };

int make_authtext(char *authtext, int cap, const char *user, const char *pass)
{
    char credentials[CREDENTIALS_CAP];
    authtext[0] = '\0';
    int n = snprintf(credentials, sizeof credentials, "%s:%s", user ? user : "",
                     pass ? pass : "");
    if (n < 0 || n >= (int)sizeof credentials)
        return -1;
    if ((n + 2) / 3 * 4 + 1 > cap)
        return -1;
    base64enc(credentials, authtext);
    return 0;
}
