// The reference handler: one URL reference from its text to a stored file.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "gui/gui.h"
#include "main/main.h"
#include "net/net.h"
#include "redirect/redirect.h"
#include "transfer/transfer.h"
#include "util/util.h"

enum { GUID_CAP = 80, AUTHTEXT_CAP = 1000 };

// Working state of one reference.
struct reference_work {
    char escaped[URL_CAP];
    char proxyurl[URL_CAP];
    char clientguid[GUID_CAP];
    char authtext[AUTHTEXT_CAP];
    char filename[URL_CAP];
    char rawfilename[URL_CAP];
    struct hostent *hostentry;
    uint32_t hostaddress;
    uint16_t port;
};

// The port after a ':' as atol reads it, truncated to 16 bits; strtol
// saturates where atol would overflow.
static uint16_t read_port(const char *text)
{
    return (uint16_t)(unsigned long)strtol(text, nullptr, 10);
}

static int copy_bounded(char *dst, size_t cap, const char *src, size_t n)
{
    if (n >= cap)
        return -1;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return 0;
}

// Splits the escaped reference into hostname, port and urlpath. All four
// schemes are fetched the same way, over HTTP; the prefixes are passed
// over one after another.
static int split_reference(run_state *run, reference_work *w)
{
    const char *pos = w->escaped;
    static const char *const schemes[] = {"http://", "mms://", "mmsu://", "mmst://"};
    for (const char *s : schemes)
        if (strncasecmp(pos, s, strlen(s)) == 0)
            pos += strlen(s);
    const char *slash = strchr(pos, '/');
    if (!slash) {
        gui_criticalerror("Invalid URL format!\n");
        return -1;
    }
    // Both fit: the escaped reference itself holds at most 511 bytes.
    copy_bounded(run->hostname, URL_CAP, pos, (size_t)(slash - pos));
    copy_bounded(run->urlpath, URL_CAP, slash, strlen(slash));
    char *colon = strchr(run->hostname, ':');
    if (colon) {
        w->port = read_port(colon + 1);
        *colon = '\0';
        if (w->port == 0) {
            gui_criticalerror("Invalid URL format!\n");
            return -1;
        }
    }
    return 0;
}

// With a proxy the connection goes to the proxy and the request names the
// server by an absolute URL.
static int apply_proxy(run_state *run, reference_work *w)
{
    int n = w->port == 80
                ? snprintf(w->proxyurl, URL_CAP, "http://%s%s", run->hostname, run->urlpath)
                : snprintf(w->proxyurl, URL_CAP, "http://%s:%d%s", run->hostname, w->port,
                           run->urlpath);
    if (n < 0 || n >= URL_CAP) {
        gui_criticalerror("URL too long for a proxy request (at most %d characters)!\n",
                          URL_CAP - 1);
        return -1;
    }
    const char *rest = proxy;
    if (strncasecmp(rest, "http://", 7) == 0)
        rest += 7;
    if (strchr(rest, '/')) {
        gui_criticalerror("Invalid proxy URL format!\n");
        return -1;
    }
    const char *colon = strchr(rest, ':');
    size_t hostlen = colon ? (size_t)(colon - rest) : strlen(rest);
    if (colon) {
        uint16_t port = read_port(colon + 1);
        if (port == 0) {
            gui_criticalerror("Invalid proxy URL format!\n");
            return -1;
        }
        w->port = port;
    }
    if (copy_bounded(run->hostname, URL_CAP, rest, hostlen) != 0) {
        gui_criticalerror("Proxy host name too long!\n");
        return -1;
    }
    return 0;
}

static int resolve(run_state *run, reference_work *w)
{
    gui_setstatus("Resolving host: '%s'\n", run->hostname);
    // The lookup may wait for a name server.
    gui_flush_messages();
    w->hostaddress = 0;
    w->hostentry = nullptr;
    char c = run->hostname[0];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        w->hostentry = gethostbyname(run->hostname);
        if (!w->hostentry)
            gui_seterror("Unable to resolve host '%s'!\n", run->hostname);
    } else {
        // A text that is no valid address gives all ones.
        w->hostaddress = inet_addr(run->hostname);
        w->hostentry = gethostbyaddr(&w->hostaddress, 4, AF_INET);
        if (w->hostentry && w->hostentry->h_name)
            snprintf(run->hostname, URL_CAP, "%s", w->hostentry->h_name);
    }
    if (abortflag && !batchmode)
        return -1;
    return w->hostentry || w->hostaddress != 0 ? 0 : -1;
}

static int compose(run_state *run, reference_work *w, int kind, uint32_t first,
                   uint32_t second, uint32_t duration)
{
    request_fields f;
    f.target = proxy ? w->proxyurl : run->urlpath;
    f.host = proxy ? nullptr : run->hostname;
    f.clientguid = w->clientguid;
    f.authtext = username || password ? w->authtext : nullptr;
    f.offset_first = first;
    f.offset_second = second;
    f.duration = duration;
    return compose_request(run->request, REQUEST_CAP, kind, &f);
}

// One transfer of the reference, into out (named outname) when given.
static transfer_result transfer(run_state *run, reference_work *w, int headeronly, FILE *raw,
                                FILE *out, const char *outname, int32_t bytesdone, int len)
{
    const reference_entry *e = &run->refs[run->index];
    transfer_params p = {headeronly,  dumpheaders, raw,          out,        bytesdone,
                         run->request, REQUEST_CAP, len,         w->hostentry, run->hostname,
                         w->hostaddress, w->port,  SOCK_STREAM, &run->info, e->maxminutes,
                         outname};
    transfer_result result;
    abortflag = 0;
    transfer_run(&p, &result);
    return result;
}

// The probe, repeated while the server asks for credentials and the front
// end supplies new ones. Returns -1 when the reference is given up.
static int probe(run_state *run, reference_work *w)
{
    const reference_entry *e = &run->refs[run->index];
    randomize_guid(w->clientguid);
    w->filename[0] = '\0';
    for (;;) {
        if (abortflag)
            break;
        gui_start_transmission(e->text, w->filename, URL_CAP, 0, 0);
        if ((username || password) &&
            make_authtext(w->authtext, AUTHTEXT_CAP, username, password) != 0) {
            gui_criticalerror("User name and password too long (at most %d characters)!\n",
                              URL_CAP - 2);
            gui_finished_transmission();
            return -1;
        }
        int len = compose(run, w, REQUEST_PROBE, 0, 0, 0);
        if (len < 0) {
            gui_criticalerror("Request too long!\n");
            gui_finished_transmission();
            return -1;
        }
        transfer(run, w, 1, nullptr, nullptr, nullptr, 0, len);
        gui_finished_transmission();
        if (run->info.status != STATUS_AUTH_REQUIRED)
            break;
        if (batchmode && (username || password)) {
            gui_seterror("Authorization failed!\n");
            break;
        }
        if (!gui_getpassword(&username, &password)) {
            gui_seterror("Authorization cancelled!\n");
            break;
        }
    }
    return abortflag ? -1 : 0;
}

static int file_is_empty_or_missing(const char *name)
{
    struct stat st;
    return stat(name, &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
}

// A live broadcast never replaces an earlier recording: when the name is
// taken by a file that is not empty, the first free name of name-1.ext,
// name-2.ext, ... is used (name-1 without an extension).
static int free_broadcast_name(char *filename)
{
    if (file_is_empty_or_missing(filename))
        return 0;
    char base[URL_CAP];
    snprintf(base, sizeof base, "%s", filename);
    char *dot = strrchr(base, '.');
    const char *ext = "";
    if (dot) {
        ext = filename + (dot - base);
        *dot = '\0';
    }
    for (int i = 1; i < 10000; i++) {
        char candidate[URL_CAP];
        int n = snprintf(candidate, sizeof candidate, "%s-%d%s", base, i, ext);
        if (n < 0 || n >= (int)sizeof candidate)
            break;
        if (file_is_empty_or_missing(candidate)) {
            memcpy(filename, candidate, (size_t)n + 1);
            return 0;
        }
    }
    return -1;
}

// The raw capture name: "_raw" before the last '.' of the escaped last
// path segment, or at its end.
static int make_rawfilename(char *raw, const char *segment)
{
    const char *dot = strrchr(segment, '.');
    int n = dot ? snprintf(raw, URL_CAP, "%.*s_raw%s", (int)(dot - segment), segment, dot)
                : snprintf(raw, URL_CAP, "%s_raw", segment);
    return n < 0 || n >= URL_CAP ? -1 : 0;
}

// 64 KiB: the output file's stdio buffer, so that a packet of a few kB is
// not a write of its own (the default is 4096 bytes, and glibc's setvbuf
// keeps that when it is to allocate the buffer itself, so the caller
// supplies it). stdio writes it out before every seek, at the completion's
// flush and at fclose, which every end of a transfer reaches. Returns the
// buffer, to be freed after fclose; nullptr leaves stdio's own.
enum { OUTBUFFER_CAP = 65536 };

static char *buffer_output(FILE *out)
{
    char *buf = (char *)malloc(OUTBUFFER_CAP);
    if (buf && setvbuf(out, buf, _IOFBF, OUTBUFFER_CAP) != 0) {
        free(buf);
        buf = nullptr;
    }
    return buf;
}

static void store_stream(run_state *run, reference_work *w)
{
    reference_entry *e = &run->refs[run->index];
    int live = run->info.status == STATUS_BROADCAST;
    uint32_t duration = run->info.duration;
    const char *segment = strrchr(run->urlpath, '/');
    segment = segment ? segment + 1 : run->urlpath;
    unescape_url_string(w->filename, segment);
    generate_valid_filename(w->filename);

    if (!gui_start_transmission(e->text, w->filename, URL_CAP, duration,
                                saturate_int32((int64_t)e->maxminutes * 60000))) {
        gui_seterror("transfer cancelled.\n");
        return;
    }
    w->filename[URL_CAP - 1] = '\0';
    if (live && free_broadcast_name(w->filename) != 0) {
        gui_seterror("Failed to open '%s'.\n", w->filename);
        gui_finished_transmission();
        return;
    }
    gui_logtext("Opening file '%s' for output\n", w->filename);
    FILE *out = live ? nullptr : fopen(w->filename, "rb+");
    if (!out)
        out = fopen(w->filename, "wb");
    if (!out) {
        gui_seterror("Failed to open '%s'.\n", w->filename);
        gui_finished_transmission();
        return;
    }
    char *outbuffer = buffer_output(out);

    FILE *raw = nullptr;
    if (createrawfile) {
        if (make_rawfilename(w->rawfilename, segment) == 0) {
            gui_logtext("Opening raw file '%s' for output\n", w->rawfilename);
            raw = fopen(w->rawfilename, "ab");
        }
        if (raw)
            fseeko(raw, 0, SEEK_END);
        else
            gui_seterror("Failed to open %s'.\n", w->rawfilename);
    }

    int64_t resume = 0;
    if (!live && fseeko(out, 0, SEEK_END) == 0)
        resume = (int64_t)ftello(out);
    resume = saturate_int32(resume);
    uint32_t first = UINT32_MAX, second = UINT32_MAX;
    if (resume >= 1) {
        gui_logtext("Appending to existing file!\n");
        first = 0;
        second = (uint32_t)resume;
    }
    int len = compose(run, w, live ? REQUEST_BROADCAST : REQUEST_ONDEMAND, first, second,
                      duration);
    if (len >= 0)
        e->stored = transfer(run, w, 0, raw, out, w->filename, (int32_t)resume, len).stored;
    group_skip(run);
    if (raw)
        fclose(raw);
    fclose(out);
    free(outbuffer);
    gui_finished_transmission();
}

void handle_reference(run_state *run)
{
    reference_work w;
    const reference_entry *e = &run->refs[run->index];
    memset(&w, 0, sizeof w);
    w.port = e->port;

    gui_setstatus("Parsing URL: '%s'\n", e->text);
    if (escape_url_string_n(w.escaped, URL_CAP, e->text) < 0) {
        gui_criticalerror("URL too long (at most %d characters once escaped)!\n", URL_CAP - 1);
        return;
    }
    if (split_reference(run, &w) != 0)
        return;
    if (proxy && apply_proxy(run, &w) != 0)
        return;
    if (run->hostname[0] == '\0')
        return;
    if (resolve(run, &w) != 0)
        return;
    if (probe(run, &w) != 0)
        return;
    switch (run->info.status) {
    case STATUS_REDIRECTION: {
        int nested = -1;
        redirect_run(nullptr, (const uint8_t *)run->request, (uint32_t)run->info.textlength,
                     e->maxminutes, w.port, &nested);
        run->refs[run->index].stored = nested == EXIT_STORED;
        break;
    }
    case STATUS_ONDEMAND:
    case STATUS_BROADCAST:
        store_stream(run, &w);
        break;
    default:
        break;
    }
}
