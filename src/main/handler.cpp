// The reference handler: one URL reference from its text to a stored file.
#include <arpa/inet.h>
#include <cerrno>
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

enum { GUID_CAP = 80, AUTHTEXT_CAP = 1000, STREAMS_CAP = 127 };

// Working state of one reference.
struct reference_work {
    char escaped[URL_CAP];
    char proxyurl[URL_CAP];
    char clientguid[GUID_CAP];
    char authtext[AUTHTEXT_CAP];
    char basename[URL_CAP];    // the output name that the URL gives
    char filename[URL_CAP];    // the name of the file being written
    char rawfilename[URL_CAP];
    struct hostent *hostentry;
    uint32_t hostaddress;
    uint16_t port;
    uint8_t streams[STREAMS_CAP]; // the header's streams, all selected
    int streamcount;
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
    f.streams = w->streams;
    f.streamcount = w->streamcount;
    return compose_request(run->request, REQUEST_CAP, kind, &f);
}

// The files of a stream: its own, and those of the later entries of a
// playlist that the server plays.
struct stream_files {
    run_state *run;
    reference_work *w;
    FILE *out;          // the file being written; nullptr once closed
    int started;        // gui_start_transmission agreed to the current file
    int failed;         // a file's close failed, or a next file was not had
};

// One transfer of the reference; a stream transfer stores into sf's file,
// and into raw when a raw capture was opened.
static FILE *open_next_entry(void *ctx, const char **name);

static transfer_result transfer(run_state *run, reference_work *w, int headeronly, FILE *raw,
                                stream_files *sf, int64_t bytesdone, int len)
{
    const reference_entry *e = &run->refs[run->index];
    FILE *out = sf ? sf->out : nullptr;
    transfer_params p = {headeronly,    dumpheaders, raw,          out,        bytesdone,
                         run->request,   REQUEST_CAP, len,         w->hostentry, run->hostname,
                         w->hostaddress, w->port,     SOCK_STREAM, &run->info, e->maxminutes,
                         out ? w->filename : nullptr, raw ? w->rawfilename : nullptr,
                         sf ? open_next_entry : nullptr, sf};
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
        transfer(run, w, 1, nullptr, nullptr, 0, len);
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

// Where an on-demand download resumes: at the end of the file. A file
// shorter than the stream header that holds the start of that same header
// is written anew. The request carries the offset in 32 bits, all ones
// meaning none, so a file of 4 GiB - 1 or more resumes at its last whole
// packet below that.
static int64_t resume_point(run_state *run, reference_work *w, FILE *out)
{
    if (fseeko(out, 0, SEEK_END) != 0)
        return 0;
    int64_t size = (int64_t)ftello(out);
    const stream_info *info = &run->info;
    int64_t header = (int64_t)info->dataoffset + DATA_OBJECT_HEADER;
    if (size > 0 && size < header &&
        asf_stored_header_prefix(out, (const uint8_t *)run->request, (int32_t)header,
                                 info->propsoffset, (int32_t)size)) {
        gui_logtext("The file '%s' holds only a part of the stream header; it is written "
                    "anew.\n", w->filename);
        return 0;
    }
    if (size >= (int64_t)UINT32_MAX && info->minpacketsize != 0) {
        size = header + ((int64_t)UINT32_MAX - 1 - header) / info->minpacketsize *
                            info->minpacketsize;
        gui_logtext("The file '%s' is 4 GiB or larger; the download resumes at byte %lld, "
                    "after the last whole packet below 4 GiB.\n", w->filename, (long long)size);
    }
    return size < 0 ? 0 : size;
}

// The streams of the header at the start of the buffer, where the probe
// (or a transfer that ended right after a header) left it.
static void select_streams(run_state *run, reference_work *w)
{
    int64_t headerlen = (int64_t)run->info.dataoffset + DATA_OBJECT_HEADER;
    w->streamcount = headerlen > 0 && headerlen <= REQUEST_CAP
                         ? asf_stream_numbers((const uint8_t *)run->request, (int32_t)headerlen,
                                              w->streams, STREAMS_CAP)
                         : 0;
}

// Opens w->filename for a stream: a live broadcast never replaces an
// earlier recording, an on-demand download resumes the file it names.
static FILE *open_output(reference_work *w, int live)
{
    if (live && free_broadcast_name(w->filename) != 0) {
        gui_seterror("Failed to open '%s'.\n", w->filename);
        return nullptr;
    }
    gui_logtext("Opening file '%s' for output\n", w->filename);
    FILE *out = live ? nullptr : fopen(w->filename, "rb+");
    if (!out)
        out = fopen(w->filename, "wb");
    if (!out)
        gui_seterror("Failed to open '%s'.\n", w->filename);
    return out;
}

// Closes the file being written; a failed close is a failed write.
static void close_output(stream_files *sf, int reported)
{
    if (sf->out && fclose(sf->out) != 0 && !reported) {
        gui_criticalerror("Write to '%s' failed: %s\n", sf->w->filename, strerror(errno));
        sf->failed = 1;
    }
    sf->out = nullptr;
    if (sf->started)
        gui_finished_transmission();
    sf->started = 0;
}

// The next entry of a playlist goes into a new file, named as the URL
// names it by the live rule: feed.asf, feed-1.asf, ...
static FILE *open_next_entry(void *ctx, const char **name)
{
    stream_files *sf = (stream_files *)ctx;
    reference_work *w = sf->w;
    const reference_entry *e = &sf->run->refs[sf->run->index];
    close_output(sf, 0);
    memcpy(w->filename, w->basename, sizeof w->filename);
    if (!gui_start_transmission(e->text, w->filename, URL_CAP, sf->run->info.duration,
                                saturate_int32((int64_t)e->maxminutes * 60000))) {
        gui_seterror("transfer cancelled.\n");
        sf->failed = 1;
        return nullptr;
    }
    sf->started = 1;
    w->filename[URL_CAP - 1] = '\0';
    sf->out = open_output(w, 1);
    if (!sf->out)
        sf->failed = 1;
    *name = w->filename;
    return sf->out;
}

// The stream request and its transfer into sf's file, from where that
// file ends when it is an on-demand download.
static transfer_result stream_transfer(run_state *run, reference_work *w, stream_files *sf,
                                       FILE *raw)
{
    int live = run->info.status == STATUS_BROADCAST;
    int64_t resume = live ? 0 : resume_point(run, w, sf->out);
    uint32_t first = UINT32_MAX, second = UINT32_MAX;
    if (resume >= 1) {
        gui_logtext("Appending to existing file!\n");
        first = 0;
        second = (uint32_t)resume;
    }
    int len = compose(run, w, live ? REQUEST_BROADCAST : REQUEST_ONDEMAND, first, second,
                      run->info.duration);
    transfer_result r;
    memset(&r, 0, sizeof r);
    if (len >= 0)
        r = transfer(run, w, 0, raw, sf, resume, len);
    return r;
}

// 1000: playlist entries that one reference follows across connections.
enum { MAX_ENTRIES = 1000 };

static void store_stream(run_state *run, reference_work *w)
{
    reference_entry *e = &run->refs[run->index];
    int live = run->info.status == STATUS_BROADCAST;
    select_streams(run, w);
    const char *segment = strrchr(run->urlpath, '/');
    segment = segment ? segment + 1 : run->urlpath;
    unescape_url_string(w->basename, segment);
    generate_valid_filename(w->basename);
    memcpy(w->filename, w->basename, sizeof w->filename);

    if (!gui_start_transmission(e->text, w->filename, URL_CAP, run->info.duration,
                                saturate_int32((int64_t)e->maxminutes * 60000))) {
        gui_seterror("transfer cancelled.\n");
        return;
    }
    w->filename[URL_CAP - 1] = '\0';
    stream_files sf = {run, w, open_output(w, live), 1, 0};
    if (!sf.out) {
        gui_finished_transmission();
        return;
    }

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

    transfer_result r = stream_transfer(run, w, &sf, raw);
    int failed = r.entries_failed, rawfailed = r.rawfailed;
    // A server may end the connection between the entries of a playlist;
    // the same stream request then gives the next one.
    for (int n = 0; r.next != NEXT_NONE && n < MAX_ENTRIES && !abortflag; n++) {
        const char *name;
        if (r.next == NEXT_IN_NEW_FILE && !open_next_entry(&sf, &name))
            break;
        if (r.next == NEXT_IN_THIS_FILE)
            select_streams(run, w);
        gui_setstatus("The next entry of the playlist follows on a new connection.\n");
        r = stream_transfer(run, w, &sf, rawfailed ? nullptr : raw);
        failed += r.entries_failed;
        rawfailed |= r.rawfailed;
    }
    e->stored = r.stored && failed == 0 && !sf.failed;
    group_skip(run);
    if (raw && fclose(raw) != 0 && !rawfailed)
        gui_seterror("Write to '%s' failed: %s\n", w->rawfilename, strerror(errno));
    close_output(&sf, r.reason == END_WRITE_FAILED);
    if (sf.failed)
        e->stored = 0;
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
