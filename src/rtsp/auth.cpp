// Digest credentials (RFC 2617): the server's challenge read, and the
// answer of a request made.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "rtsp/rtsp.h"
#include "util/util.h"

// The next "name=value" or name="quoted value" pair of a challenge at *p,
// into name and value (cut to their caps); 0 at the end, -1 for one that
// does not read.
static int next_pair(const char **p, char *name, size_t ncap, char *value, size_t vcap)
{
    const char *s = *p;
    while (*s == ' ' || *s == '\t' || *s == ',')
        s++;
    if (*s == '\0')
        return 0;
    size_t n = 0;
    while (*s && *s != '=' && *s != ' ' && *s != ',')
        if (n + 1 < ncap)
            name[n++] = *s++;
        else
            s++;
    name[n] = '\0';
    while (*s == ' ')
        s++;
    if (*s != '=')
        return -1;
    s++;
    while (*s == ' ')
        s++;
    size_t v = 0;
    if (*s == '"') {
        for (s++; *s && *s != '"'; s++) {
            if (*s == '\\' && s[1])
                s++;
            if (v + 1 < vcap)
                value[v++] = *s;
        }
        if (*s != '"')
            return -1;
        s++;
    } else {
        while (*s && *s != ',' && *s != ' ')
            if (v + 1 < vcap)
                value[v++] = *s++;
            else
                s++;
    }
    value[v] = '\0';
    *p = s;
    return 1;
}

int rtsp_read_digest(const char *challenge, rtsp_digest *d)
{
    memset(d, 0, sizeof *d);
    const char *p = challenge;
    char name[32], value[RTSP_VALUE_CAP];
    int r;
    while ((r = next_pair(&p, name, sizeof name, value, sizeof value)) > 0) {
        if (strcasecmp(name, "realm") == 0)
            snprintf(d->realm, sizeof d->realm, "%s", value);
        else if (strcasecmp(name, "nonce") == 0)
            snprintf(d->nonce, sizeof d->nonce, "%s", value);
        else if (strcasecmp(name, "opaque") == 0)
            snprintf(d->opaque, sizeof d->opaque, "%s", value);
        else if (strcasecmp(name, "stale") == 0)
            d->stale = strcasecmp(value, "true") == 0;
        else if (strcasecmp(name, "qop") == 0) {
            // A list of options, one of which may be "auth".
            for (char *t = strtok(value, ", "); t; t = strtok(nullptr, ", "))
                d->qop_auth |= strcasecmp(t, "auth") == 0;
        }
    }
    return r == 0 && d->nonce[0] ? 0 : -1;
}

// A quoted-string's content: '"' and '\' escaped.
static int escaped(char *out, size_t cap, const char *text)
{
    size_t n = 0;
    for (const char *p = text; *p; p++) {
        if (n + 3 > cap)
            return -1;
        if (*p == '"' || *p == '\\')
            out[n++] = '\\';
        out[n++] = *p;
    }
    out[n] = '\0';
    return 0;
}

int rtsp_digest_answer(const rtsp_digest *d, const char *user, const char *pass,
                       const char *method, const char *uri, const char *cnonce, uint32_t nc,
                       char *out, size_t cap)
{
    // HA1 = MD5(user:realm:password), HA2 = MD5(method:uri); the response
    // is MD5(HA1:nonce:HA2), or with qop auth MD5(HA1:nonce:nc:cnonce:auth:HA2).
    char text[4 * RTSP_VALUE_CAP], ha1[MD5_HEX_CAP], ha2[MD5_HEX_CAP], response[MD5_HEX_CAP];
    char ncs[9];
    snprintf(ncs, sizeof ncs, "%08x", nc);
    int n = snprintf(text, sizeof text, "%s:%s:%s", user, d->realm, pass);
    if (n < 0 || n >= (int)sizeof text)
        return -1;
    md5_hex(text, (size_t)n, ha1);
    n = snprintf(text, sizeof text, "%s:%s", method, uri);
    if (n < 0 || n >= (int)sizeof text)
        return -1;
    md5_hex(text, (size_t)n, ha2);
    if (d->qop_auth)
        n = snprintf(text, sizeof text, "%s:%s:%s:%s:auth:%s", ha1, d->nonce, ncs, cnonce, ha2);
    else
        n = snprintf(text, sizeof text, "%s:%s:%s", ha1, d->nonce, ha2);
    if (n < 0 || n >= (int)sizeof text)
        return -1;
    md5_hex(text, (size_t)n, response);
    char u[2 * RTSP_VALUE_CAP], realm[2 * RTSP_VALUE_CAP], nonce[2 * RTSP_VALUE_CAP];
    char opaque[2 * RTSP_VALUE_CAP + 16] = "";
    if (escaped(u, sizeof u, user) != 0 || escaped(realm, sizeof realm, d->realm) != 0 ||
        escaped(nonce, sizeof nonce, d->nonce) != 0)
        return -1;
    if (d->opaque[0]) {
        char o[2 * RTSP_VALUE_CAP];
        if (escaped(o, sizeof o, d->opaque) != 0)
            return -1;
        snprintf(opaque, sizeof opaque, ", opaque=\"%s\"", o);
    }
    char qop[64] = "";
    if (d->qop_auth)
        snprintf(qop, sizeof qop, ", qop=auth, nc=%s, cnonce=\"%s\"", ncs, cnonce);
    n = snprintf(out, cap, "username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", "
                           "response=\"%s\"%s%s",
                 u, realm, nonce, uri, response, opaque, qop);
    return n >= 0 && (size_t)n < cap ? 0 : -1;
}
