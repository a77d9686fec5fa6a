// The reference handler: one URL reference from its text to a stored file.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// 60: the longest wait between two tries of a reconnection, in seconds.
enum { RECONNECT_WAIT_MAX = 60 };

// Working state of one reference.
struct reference_work {
    char escaped[URL_CAP];
    char proxyurl[URL_CAP];
    char clientguid[GUID_CAP];
    char authtext[AUTHTEXT_CAP];
    char filename[URL_CAP];
    char proposed[URL_CAP];     // the file name before the live no-clobber rule
    char rawfilename[URL_CAP];
    struct hostent *hostentry;
    uint32_t hostaddress;
    uint16_t port;
    int reconnecting;           // the tries after the first: a cancellation
                                // that came between them stays
};

// What the file of a recording holds between its tries, and the time
// recorded before it into earlier files.
struct recording {
    uint32_t slots;             // packet slots of the file
    uint32_t last_time;         // live: the greatest packet time stored, ms
    uint32_t last_duration;     // live: that packet's Duration, ms
    uint32_t time_before;       // live: ms recorded into earlier files
};

// Where a live recording goes on: after its last packet and that packet's
// Duration, so that its times never step back.
static uint32_t continuation_time(const recording *rec)
{
    uint64_t t = rec->slots > 0 ? (uint64_t)rec->last_time + rec->last_duration : 0;
    return t < UINT32_MAX ? (uint32_t)t : UINT32_MAX;
}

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
    return compose_request(run->request, REQUEST_CAP, kind, &f);
}

// One transfer of the reference; a stream transfer stores into out, and
// into raw when a raw capture was opened; a live one goes on after what
// rec says the file holds, when rec is given.
static transfer_result transfer(run_state *run, reference_work *w, int headeronly, FILE *raw,
                                FILE *out, int64_t bytesdone, int len, const recording *rec)
{
    const reference_entry *e = &run->refs[run->index];
    transfer_params p = {headeronly,    dumpheaders, raw,          out,        bytesdone,
                         run->request,   REQUEST_CAP, len,         w->hostentry, run->hostname,
                         w->hostaddress, w->port,     SOCK_STREAM, &run->info, e->maxminutes,
                         out ? w->filename : nullptr, raw ? w->rawfilename : nullptr,
                         idlelimit,      0,           0,           0};
    if (rec) {
        p.time_offset = continuation_time(rec);
        p.stored_time = rec->last_time;
        p.time_before = rec->time_before;
    }
    transfer_result result;
    if (!w->reconnecting)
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
        transfer(run, w, 1, nullptr, nullptr, 0, len, nullptr);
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

// The size of the file, or -1.
static int64_t file_length(FILE *f)
{
    struct stat st;
    return fstat(fileno(f), &st) == 0 ? (int64_t)st.st_size : -1;
}

// The output file under the proposed name: on demand that file, to be
// resumed, or a new one; live a new file under the first free name. Open
// for reading too: a later try compares the stored header. nullptr after
// the message.
static FILE *open_output(reference_work *w, int live)
{
    memcpy(w->filename, w->proposed, sizeof w->filename);
    if (live && free_broadcast_name(w->filename) != 0) {
        gui_seterror("Failed to open '%s'.\n", w->filename);
        return nullptr;
    }
    gui_logtext("Opening file '%s' for output\n", w->filename);
    FILE *out = live ? nullptr : fopen(w->filename, "rb+");
    if (!out)
        out = fopen(w->filename, "wb+");
    if (!out)
        gui_seterror("Failed to open '%s'.\n", w->filename);
    return out;
}

// Closes the output file; 0, or -1 after saying that the close failed
// (unless the transfer already said that a write failed).
static int close_output(const reference_work *w, FILE *out, end_reason why)
{
    if (fclose(out) == 0 || why == END_WRITE_FAILED)
        return 0;
    gui_criticalerror("Write to '%s' failed: %s\n", w->filename, strerror(errno));
    return -1;
}

// One try of the stream transfer into out: on demand from where the file
// ends, live after what the file holds.
static transfer_result stream_try(run_state *run, reference_work *w, FILE *raw, FILE *out,
                                  const recording *rec)
{
    int live = run->info.status == STATUS_BROADCAST;
    int64_t resume = live ? file_length(out) : resume_point(run, w, out);
    uint32_t first = UINT32_MAX, second = UINT32_MAX;
    if (!live && resume >= 1) {
        gui_logtext("Appending to existing file!\n");
        first = 0;
        second = (uint32_t)resume;
    }
    int len = compose(run, w, live ? REQUEST_BROADCAST : REQUEST_ONDEMAND, first, second,
                      run->info.duration);
    transfer_result r{};
    if (len >= 0)
        r = transfer(run, w, 0, raw, out, resume, len, live ? rec : nullptr);
    return r;
}

// What a stream try leaves: a try that stored a packet starts the count
// of failed tries anew. One that broke before its header came says
// nothing of the file (0 slots), which keeps what it held.
static void note_try(recording *rec, const transfer_result *r, int *failed)
{
    if (r->slots > rec->slots)
        rec->slots = r->slots;
    if (r->packets > 0) {
        rec->last_time = r->last_time;
        rec->last_duration = r->last_duration;
        *failed = 0;
    }
}

// The probe of a reconnection, with the client GUID of the first try: the
// header as the server sends it now. 0 when it found a stream of the kind
// being recorded, with its header; 1 when the try failed (no connection, or
// it broke, or no header came); -1 when the server answered otherwise.
static int reprobe(run_state *run, reference_work *w, int status)
{
    int len = compose(run, w, REQUEST_PROBE, 0, 0, 0);
    if (len < 0)
        return -1;
    transfer_result r = transfer(run, w, 1, nullptr, nullptr, 0, len, nullptr);
    if (r.reason == END_CONNECTION)
        return 1;
    if (run->info.status != status) {
        if (run->info.status == STATUS_ONDEMAND || run->info.status == STATUS_BROADCAST)
            gui_seterror("The server sends another kind of stream now; the recording ends "
                         "here.\n");
        return -1;
    }
    return run->info.dataoffset > 0 ? 0 : 1;
}

// Live, after a reconnection's probe: a stream header of the stored layout
// goes on in the same file, another one in a new file (a live broadcast
// never replaces an earlier recording). 0, or -1 when the earlier file did
// not close or the new one did not open (*out is then nullptr).
static int choose_live_file(run_state *run, reference_work *w, FILE **out, recording *rec)
{
    const stream_info *info = &run->info;
    if (file_length(*out) <= 0 ||
        asf_stored_header_continues(*out, (const uint8_t *)run->request,
                                    info->dataoffset + DATA_OBJECT_HEADER, info->propsoffset))
        return 0;
    gui_logtext("The stream header changed; the recording goes on in a new file.\n");
    uint64_t before = (uint64_t)rec->time_before + continuation_time(rec);
    *rec = recording{};
    rec->time_before = before < UINT32_MAX ? (uint32_t)before : UINT32_MAX;
    int closed = close_output(w, *out, END_NONE);
    *out = closed == 0 ? open_output(w, 1) : nullptr;
    return *out ? 0 : -1;
}

// Seconds before the failed-th try in a row: 1, 2, 4, ... at most 60.
static int reconnect_wait(int failed)
{
    int s = 1;
    for (int i = 1; i < failed && s < RECONNECT_WAIT_MAX; i++)
        s *= 2;
    return s < RECONNECT_WAIT_MAX ? s : RECONNECT_WAIT_MAX;
}

// Sleeps; a signal that sets abortflag ends the sleep at once. 0, or -1
// when cancelled.
static int pause_for(int seconds)
{
    struct timespec left = {seconds, 0};
    while (!abortflag && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return abortflag ? -1 : 0;
}

// The stream transfer, tried again (-R) while it ends by a broken
// connection (a reset, a close without the end chunk, the idle limit): each
// try is a probe and the stream from where the file ends, as a second run
// would make them; up to reconnects failed tries in a row, 1, 2, 4, ...
// seconds apart. A try that stores a packet starts the count and the wait
// anew, so a long recording survives any number of separate drops. The
// result is the last try's; *out may be a new live file, or nullptr.
static transfer_result record_stream(run_state *run, reference_work *w, FILE *raw, FILE **out)
{
    const int status = run->info.status;
    recording rec{};
    int failed = 0;
    transfer_result r = stream_try(run, w, raw, *out, &rec);
    note_try(&rec, &r, &failed);
    while (r.reason == END_CONNECTION && !abortflag && reconnects > 0) {
        if (failed == reconnects) {
            gui_seterror("Gave up reconnecting after %d tries.\n", failed);
            break;
        }
        failed++;
        int wait = reconnect_wait(failed);
        gui_setstatus("Connection lost, reconnecting in %d s (try %d of %d)...\n", wait, failed,
                      reconnects);
        w->reconnecting = 1;
        if (pause_for(wait) != 0)
            break;
        int probed = reprobe(run, w, status);
        if (probed < 0 || abortflag)
            break;
        if (probed > 0)
            continue;
        if (status == STATUS_BROADCAST && choose_live_file(run, w, out, &rec) != 0)
            break;
        r = stream_try(run, w, raw, *out, &rec);
        note_try(&rec, &r, &failed);
    }
    return r;
}

static void store_stream(run_state *run, reference_work *w)
{
    reference_entry *e = &run->refs[run->index];
    int live = run->info.status == STATUS_BROADCAST;
    const char *segment = strrchr(run->urlpath, '/');
    segment = segment ? segment + 1 : run->urlpath;
    unescape_url_string(w->filename, segment);
    generate_valid_filename(w->filename);

    if (!gui_start_transmission(e->text, w->filename, URL_CAP, run->info.duration,
                                saturate_int32((int64_t)e->maxminutes * 60000))) {
        gui_seterror("transfer cancelled.\n");
        return;
    }
    w->filename[URL_CAP - 1] = '\0';
    memcpy(w->proposed, w->filename, sizeof w->proposed);
    FILE *out = open_output(w, live);
    if (!out) {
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

    transfer_result r = record_stream(run, w, raw, &out);
    e->stored = r.stored;
    group_skip(run);
    if (raw && fclose(raw) != 0 && !r.rawfailed)
        gui_seterror("Write to '%s' failed: %s\n", w->rawfilename, strerror(errno));
    if (out && close_output(w, out, r.reason) != 0)
        e->stored = 0;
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
