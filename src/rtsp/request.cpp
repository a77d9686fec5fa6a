// RTSP requests and their replies, the server's own requests answered,
// credentials (Basic and Digest), and the description of the stream.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>

#include "gui/gui.h"
#include "net/net.h"
#include "rtsp/rtsp.h"
#include "util/util.h"

// Sends numbered requests and reads until the matching reply arrives, dealing on the way with
// frames and with the server's own requests. rtsp_request drives this: rtsp_send_request builds
// the text from the session and credentials in rtsp_conn, rtsp_read_message leaves head and body
// there, and rtsp_answer replies to the server. Head, body and frame buffers are reused for each
// message, so a reply must be used before the next read. A 401 sets the credentials once, and
// later requests carry them.
enum { REQUEST_TEXT_CAP = 8192, SHOWN_CAP = 4 * 1024 + 1 };

int64_t rtsp_now_ms(void)
{
    struct timespec now;
    // The monotonic clock does not jump when the system time is set, so keep-alive times reckoned
    // from it hold.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// The Authorization line of a request, when a 401 asked for credentials.
static int authorization(rtsp_conn *c, const char *method, const char *url, char *out, size_t cap)
{
    out[0] = '\0';
    // snprintf returns the length it wanted, so a result of cap or more means a cut line, which is
    // refused, not sent.
    if (c->auth == 1)
        return snprintf(out, cap, "Authorization: Basic %s\r\n", c->call->authtext) <
                       (int)cap ? 0 : -1;
    if (c->auth != 2)
        return 0;
    // The client nonce: any text the server has not seen; the time and the
    // count make one.
    char seed[64], cnonce[MD5_HEX_CAP];
    snprintf(seed, sizeof seed, "%lld:%d:%u", (long long)rtsp_now_ms(), (int)getpid(), c->nc);
    md5_hex(seed, strlen(seed), cnonce);
    cnonce[16] = '\0';
    char value[4 * RTSP_VALUE_CAP];
    // The count rises before use, so the first digest goes out with 1. Method and URL enter the
    // hash, so the line is made anew for each request.
    if (rtsp_digest_answer(&c->digest, c->user, c->pass, method, url, cnonce, ++c->nc, value,
                           sizeof value) != 0)
        return -1;
    return snprintf(out, cap, "Authorization: Digest %s\r\n", value) < (int)cap ? 0 : -1;
}

static end_reason send_text(rtsp_conn *c, const char *text, size_t len)
{
    return transport_send(&c->link, text, len);
}

end_reason rtsp_send_request(rtsp_conn *c, const char *method, const char *url, const char *extra)
{
    char auth[5 * RTSP_VALUE_CAP], session[RTSP_VALUE_CAP + 16] = "";
    if (authorization(c, method, url, auth, sizeof auth) != 0)
        return END_MALFORMED;
    // Empty until the server has given a session, and then the line is left out.
    if (c->session[0])
        snprintf(session, sizeof session, "Session: %s\r\n", c->session);
    char text[REQUEST_TEXT_CAP];
    // The number rises before use, so c->cseq stays that of the last request, which rtsp_request
    // and the keep-alive match replies against. Session, credentials and extra each end in CRLF or
    // are empty; the last CRLF is the blank line that ends the head.
    int n = snprintf(text, sizeof text,
                     "%s %s RTSP/1.0\r\nCSeq: %u\r\nUser-Agent: WMPlayer/11.0.5721.5145 "
                     "guid/%s\r\n%s%s%s\r\n",
                     method, url, ++c->cseq, c->call->clientguid, session, auth,
                     extra ? extra : "");
    if (n < 0 || n >= (int)sizeof text)
        return END_MALFORMED;
    if (c->call->dumpheaders)
        transport_dump_request("RTSP-Request", text);
    return send_text(c, text, (size_t)n);
}

static end_reason read_byte(rtsp_conn *c, uint8_t *b)
{
    if (transport_read(&c->link, b, 1) == 1)
        return END_NONE;
    return abortflag ? END_CANCELLED : END_CONNECTION;
}

// The body of Content-Length bytes into c->body.
static end_reason read_body(rtsp_conn *c)
{
    int64_t len = c->head.content_length < 0 ? 0 : c->head.content_length;
    // Checked before the length is narrowed to 32 bits; c->body has one byte more than the cap,
    // for the NUL.
    if (len > RTSP_BODY_CAP) {
        gui_criticalerror("The server's message body is longer than %d bytes.\n", RTSP_BODY_CAP);
        return END_MALFORMED;
    }
    if (transport_read(&c->link, c->body, (int32_t)len) != (int32_t)len)
        return abortflag ? END_CANCELLED : END_CONNECTION;
    c->body[len] = '\0';
    return END_NONE;
}

// The caller has already read the first byte to tell a message from a '$' frame. The head is taken
// byte by byte, so reading stops exactly where the body begins.
end_reason rtsp_read_message(rtsp_conn *c, uint8_t first)
{
    rtsp_head *h = &c->head;
    rtsp_head_begin(h);
    c->dumplen = 0;
    uint8_t b = first;
    for (;;) {
        // Only the dump is cut, at 1023 bytes; the parser still gets each byte.
        if (c->dumplen < (int)sizeof c->dump - 1)
            c->dump[c->dumplen++] = (char)b;
        // -2 leaves the loop instead of returning, so that the bytes are still dumped and the
        // message below can say what came. It must be tested before the general r < 0.
        int r = rtsp_head_byte(h, b);
        if (r == -2)
            break;
        if (r < 0) {
            gui_criticalerror("The server's message head passes %d bytes or %d lines.\n",
                              RTSP_HEAD_CAP, RTSP_HEAD_LINES_CAP);
            return END_MALFORMED;
        }
        if (r > 0)
            break;
        end_reason why = read_byte(c, &b);
        if (why != END_NONE)
            return why;
    }
    c->dump[c->dumplen] = '\0';
    if (c->call->dumpheaders) {
        char shown[SHOWN_CAP];
        printable_text_n(shown, sizeof shown, c->dump, 1);
        gui_logtext("\nRTSP-%s:\n%s\n", h->request ? "Request of the server" : "Reply", shown);
    }
    if (!h->valid) {
        if (h->http)
            gui_criticalerror("The server answers in HTTP, not in RTSP; try the URL with "
                              "http:// (or -T http).\n");
        else if (c->playing)
            // Among the frames: a frame's length did not fit what came.
            gui_criticalerror("The server's interleaved data lost its framing.\n");
        else
            gui_criticalerror("The server sent something that is no RTSP message.\n");
        return END_MALFORMED;
    }
    return read_body(c);
}

end_reason rtsp_answer(rtsp_conn *c)
{
    const rtsp_head *h = &c->head;
    int known = strcmp(h->method, "SET_PARAMETER") == 0 ||
                strcmp(h->method, "GET_PARAMETER") == 0 || strcmp(h->method, "OPTIONS") == 0;
    char session[RTSP_VALUE_CAP + 16] = "";
    if (c->session[0])
        snprintf(session, sizeof session, "Session: %s\r\n", c->session);
    char text[2 * RTSP_VALUE_CAP];
    // The server's own CSeq is echoed; c->cseq counts only our requests.
    int n = snprintf(text, sizeof text, "RTSP/1.0 %s\r\nCSeq: %u\r\n%s\r\n",
                     known ? "200 OK" : "501 Not Implemented", h->cseq, session);
    if (c->call->dumpheaders)
        gui_logtext("\nRTSP-Answer:\n%s", text);
    return send_text(c, text, (size_t)n);
}

// The credentials of the call ("user:password" in Base64) for a 401 of
// the challenge in the head: 1 when they are to be sent, else 0.
static int take_challenge(rtsp_conn *c)
{
    const char *authtext = c->call->authtext;
    const char *ch = c->head.authenticate;
    // A second 401 finds auth set and goes to the caller, which prevents an endless exchange.
    if (!authtext || c->auth != 0)
        return 0;
    uint8_t plain[2 * RTSP_VALUE_CAP];
    int64_t n = base64dec(authtext, strlen(authtext), plain, sizeof plain - 1);
    if (n < 0)
        return 0;
    plain[n] = '\0';
    const char *text = (const char *)plain;
    const char *colon = strchr(text, ':');
    // The first colon divides: "ann:x:y" gives user "ann" and password "x:y". Without a colon the
    // whole text is the user and the password is empty.
    size_t ulen = colon ? (size_t)(colon - text) : strlen(text);
    // Parts too long are refused, since cut credentials would be wrong ones.
    if (ulen >= sizeof c->user || strlen(colon ? colon + 1 : "") >= sizeof c->pass)
        return 0;
    memcpy(c->user, text, ulen);
    c->user[ulen] = '\0';
    snprintf(c->pass, sizeof c->pass, "%s", colon ? colon + 1 : "");
    // A Digest challenge that does not read leaves auth at 0, and the 401 stands.
    if (strncasecmp(ch, "Digest ", 7) == 0 && rtsp_read_digest(ch + 7, &c->digest) == 0)
        c->auth = 2;
    else if (strncasecmp(ch, "Basic", 5) == 0 || ch[0] == '\0')
        c->auth = 1;
    return c->auth != 0;
}

// Passes over an interleaved frame whose '$' was read.
static end_reason skip_frame(rtsp_conn *c)
{
    uint8_t h[3];
    if (transport_read(&c->link, h, 3) != 3)
        return abortflag ? END_CANCELLED : END_CONNECTION;
    // The length is big-endian after the channel byte: 0x05 0xDC is 1500. At most 65535, it fits
    // c->frame.
    int32_t len = (int32_t)h[1] << 8 | h[2];
    return transport_read(&c->link, c->frame, len) == len ? END_NONE
                                                           : abortflag ? END_CANCELLED
                                                                       : END_CONNECTION;
}

end_reason rtsp_request(rtsp_conn *c, const char *method, const char *url, const char *extra)
{
    net_deadline_begin(NET_DEADLINE_REPLY);
    end_reason why = rtsp_send_request(c, method, url, extra);
    while (why == END_NONE) {
        uint8_t b;
        if ((why = read_byte(c, &b)) != END_NONE)
            break;
        if (b == '$') {
            why = skip_frame(c);
            continue;
        }
        if ((why = rtsp_read_message(c, b)) != END_NONE)
            break;
        // A reply with another CSeq, such as a late one to a keep-alive, is dropped and reading
        // goes on; one without a CSeq is taken as ours. END_NONE says only that a reply came, so
        // callers must look at head.code.
        if (c->head.request) {
            why = rtsp_answer(c);
        } else if (!c->head.has_cseq || c->head.cseq == c->cseq) {
            // A 401 is answered once with the credentials the call has.
            if (c->head.code != 401 || !take_challenge(c))
                return END_NONE;
            // The repeated request has a new CSeq and gets a full reply deadline of its own.
            net_deadline_begin(NET_DEADLINE_REPLY);
            why = rtsp_send_request(c, method, url, extra);
        }
        if (why == END_NONE && abortflag)
            why = END_CANCELLED;
    }
    return why;
}
