// The reference handler: one URL reference from its text to a stored file.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <netdb.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/gui.h"
#include "main/main.h"
#include "net/net.h"
#include "redirect/redirect.h"
#include "transfer/transfer.h"
#include "util/util.h"

enum { GUID_CAP = 80, AUTHTEXT_CAP = 1000, STREAMS_CAP = 127 };

// 256: a name made from -o has at most 255 bytes, the longest file name
// that Linux's file systems take (NAME_MAX).
enum { TEMPLATE_NAME_CAP = 256 };

// 60: the longest wait between two tries of a reconnection, in seconds.
enum { RECONNECT_WAIT_MAX = 60 };

// Working state of one reference.
struct reference_work {
    char escaped[URL_CAP];
    char proxyurl[URL_CAP];
    char clientguid[GUID_CAP];
    char authtext[AUTHTEXT_CAP];
    char basename[URL_CAP];    // the output name that the URL gives
    char filename[URL_CAP];    // the name of the file being written
    char rawfilename[URL_CAP];
    asf_description description; // of the header the probe inspected
    struct hostent *hostentry;
    uint32_t hostaddress;
    uint16_t port;              // of the machine connected to: server or proxy
    uint8_t streams[STREAMS_CAP]; // the header's streams, all selected
    int streamcount;
    char server[URL_CAP];       // the server's host as the URL names it
    uint16_t server_port;       // and the server's port
    const char *user;           // the credentials this server gets; both
    const char *pass;           // nullptr: none
    int inspected;              // the probe received the stream header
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

static int same_server(const char *host, uint16_t port, const reference_work *w)
{
    return host[0] != '\0' && strcasecmp(host, w->server) == 0 && port == w->server_port;
}

// The credentials of this reference's server. Those that the front end
// gave belong to the server that asked for them; those of -a go to the
// servers that the command line chose, and from a server's document only
// back to that same server: a document must not send them elsewhere.
static void pick_credentials(const run_state *run, reference_work *w)
{
    snprintf(w->server, URL_CAP, "%s", run->hostname);
    w->server_port = w->port;
    w->user = w->pass = nullptr;
    const char *origin = run->scope.origin_host;
    if (same_server(typed.host, typed.port, w)) {
        w->user = typed.username;
        w->pass = typed.password;
    } else if (!origin || same_server(origin, run->scope.origin_port, w)) {
        w->user = username;
        w->pass = password;
    }
}

// Asks the front end after a 401; what it gives is kept for this server.
static int ask_credentials(reference_work *w)
{
    const char *user = w->user, *pass = w->pass;
    if (!gui_getpassword(&user, &pass))
        return 0;
    typed.username = w->user = user;
    typed.password = w->pass = pass;
    snprintf(typed.host, URL_CAP, "%s", w->server);
    typed.port = w->server_port;
    return 1;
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
    f.authtext = w->user || w->pass ? w->authtext : nullptr;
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

static FILE *open_next_entry(void *ctx, const char **name);

// One transfer of the reference; a stream transfer stores into sf's file,
// and into raw when a raw capture was opened; a live one goes on after
// what rec says the file holds, when rec is given.
static transfer_result transfer(run_state *run, reference_work *w, int headeronly, FILE *raw,
                                stream_files *sf, int64_t bytesdone, int len, const recording *rec)
{
    const reference_entry *e = &run->refs[run->index];
    FILE *out = sf ? sf->out : nullptr;
    transfer_params p = {headeronly,    dumpheaders, raw,          out,        bytesdone,
                         run->request,   REQUEST_CAP, len,         w->hostentry, run->hostname,
                         w->hostaddress, w->port,     SOCK_STREAM, &run->info, e->maxminutes,
                         out ? w->filename : nullptr, raw ? w->rawfilename : nullptr,
                         sf ? open_next_entry : nullptr, sf, splitminutes,
                         headeronly ? &w->description : nullptr,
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
        if ((w->user || w->pass) &&
            make_authtext(w->authtext, AUTHTEXT_CAP, w->user, w->pass) != 0) {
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
        w->inspected = transfer(run, w, 1, nullptr, nullptr, 0, len, nullptr).inspected;
        gui_finished_transmission();
        if (run->info.status != STATUS_AUTH_REQUIRED)
            break;
        if (batchmode && (w->user || w->pass)) {
            gui_seterror("Authorization failed!\n");
            break;
        }
        if (!ask_credentials(w)) {
            gui_seterror("Authorization cancelled!\n");
            break;
        }
    }
    return abortflag ? -1 : 0;
}

// Opens name in the current directory without following a symbolic link:
// an existing file as it is, with flags, or else a new one, created
// exclusively, so that neither a link nor a file that appears meanwhile is
// ever written through or truncated. *created tells which. Returns the
// descriptor, or -1 with errno (ELOOP: a symbolic link).
static int open_nofollow(const char *name, int flags, int *created)
{
    // A name that appears between the two calls is opened as it then is;
    // one that keeps coming and going gives up after a few rounds.
    for (int round = 0; round < 3; round++) {
        *created = 0;
        int fd = open(name, flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        *created = 1;
        fd = open(name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Says why name did not open; a symbolic link is never written through.
static void open_failed(const char *name, int created)
{
    if (errno == ELOOP)
        gui_seterror("'%s' is a symbolic link, not written.\n", name);
    else if (created)
        gui_seterror("Failed to open '%s'.\n", name);
    else
        gui_seterror("Failed to open '%s': %s\n", name, strerror(errno));
}

// The file of a stored stream: an existing one is read and written in
// place (it is resumed where it ends), never truncated; a missing one is
// created.
static FILE *open_ondemand(const char *name, int *created)
{
    gui_logtext("Opening file '%s' for output\n", name);
    int fd = open_nofollow(name, O_RDWR, created);
    FILE *f = fd >= 0 ? fdopen(fd, "rb+") : nullptr;
    if (!f) {
        open_failed(name, *created);
        if (fd >= 0)
            close(fd);
    }
    return f;
}

// Takes name for a live recording: created here, or an empty regular file
// of which this program gets the exclusive lock. Every recording holds
// that lock on its file until it closes it, so two recordings started
// together never share a file. 1 taken, 0 not (the next name is tried),
// -1 after a failure that ends the search (errno set; *created tells the
// kind).
static int take_broadcast_name(const char *name, int *fd, int *created)
{
    *created = 1;
    *fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (*fd < 0 && errno != EEXIST)
        return -1;
    if (*fd < 0) {
        *created = 0;
        *fd = open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (*fd < 0)
            return errno == ELOOP ? -1 : 0;
    }
    // Where the file system keeps no locks, a file created here is this
    // recording's all the same; an existing one is not taken.
    int locked = flock(*fd, LOCK_EX | LOCK_NB) == 0 || (*created && errno != EWOULDBLOCK);
    struct stat st;
    if (locked && fstat(*fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        return 1;
    close(*fd);
    *fd = -1;
    return 0;
}

// A live broadcast never replaces an earlier recording: when the name is
// not free (above), the first free one of name-1.ext, name-2.ext, ... is
// used (name-1 without an extension), and filename becomes it.
// The i-th name a live recording of filename may take: filename itself,
// then name-1.ext, name-2.ext, ... (name-1 without an extension). 0, or -1
// when it does not fit.
static int broadcast_candidate(char *candidate, const char *filename, int i)
{
    const char *dot = strrchr(filename, '.');
    int stem = dot ? (int)(dot - filename) : (int)strlen(filename);
    int n = i == 0 ? snprintf(candidate, URL_CAP, "%s", filename)
                   : snprintf(candidate, URL_CAP, "%.*s-%d%s", stem, filename, i, dot ? dot : "");
    return n < 0 || n >= URL_CAP ? -1 : 0;
}

// The name a live recording of filename would take now, for the front end
// to see: the first that is free or an empty file, or a symbolic link in
// the way, which opening refuses. Opening applies the rule again, with
// exclusive creation.
static void propose_broadcast_name(char *filename)
{
    char candidate[URL_CAP];
    for (int i = 0; i < 10000 && broadcast_candidate(candidate, filename, i) == 0; i++) {
        struct stat st;
        if (lstat(candidate, &st) != 0 ? errno == ENOENT
                                       : S_ISLNK(st.st_mode) ||
                                             (S_ISREG(st.st_mode) && st.st_size == 0)) {
            memcpy(filename, candidate, strlen(candidate) + 1);
            return;
        }
    }
}

static FILE *open_broadcast(char *filename, int *created)
{
    char candidate[URL_CAP];
    int fd = -1, taken = 0;
    for (int i = 0; i < 10000 && broadcast_candidate(candidate, filename, i) == 0 &&
                    (taken = take_broadcast_name(candidate, &fd, created)) == 0;
         i++) {
    }
    FILE *f = taken == 1 ? fdopen(fd, "rb+") : nullptr;
    // No free name counts as a file that could not be created.
    int err = taken == 0 ? EEXIST : errno;
    if (taken == 0)
        *created = 1;
    if (taken == 1)
        memcpy(filename, candidate, strlen(candidate) + 1);
    gui_logtext("Opening file '%s' for output\n", filename);
    if (!f) {
        if (fd >= 0)
            close(fd);
        errno = err;
        open_failed(filename, *created);
    }
    return f;
}

// Every text of the stream's Content Description that it has, once.
static void log_description(const asf_description *d)
{
    static const char *const labels[DESCRIPTION_FIELDS] = {"Title", "Author", "Copyright",
                                                           "Description", "Rating"};
    for (int i = 0; i < DESCRIPTION_FIELDS; i++)
        if (d->field[i][0] != '\0')
            gui_logtext("%s: %s\n", labels[i], d->field[i]);
}

// The name made from the -o template when the recording starts. The URL's
// name in w->filename stays when the template comes to nothing, and when
// the name does not fit, which is said.
static void name_from_template(reference_work *w, const char *tmpl)
{
    time_t now = time(nullptr);
    struct tm start;
    if (!localtime_r(&now, &start))
        memset(&start, 0, sizeof start);
    name_fields f = {&start, w->filename, w->description.field[DESCRIPTION_TITLE]};
    char name[TEMPLATE_NAME_CAP];
    int n = expand_output_name(name, sizeof name, tmpl, &f);
    if (n < 0)
        gui_seterror("The name made from '-o %s' is longer than %d bytes; the URL's name is "
                     "used.\n", tmpl, TEMPLATE_NAME_CAP - 1);
    if (n > 0)
        memcpy(w->filename, name, (size_t)n + 1);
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
    // Each file is named when it begins: a template's time fields give its
    // own start time.
    memcpy(w->filename, w->basename, sizeof w->filename);
    if (e->outname)
        name_from_template(w, e->outname);
    propose_broadcast_name(w->filename);
    if (!gui_start_transmission(e->text, w->filename, URL_CAP, sf->run->info.duration,
                                saturate_int32((int64_t)e->maxminutes * 60000))) {
        gui_seterror("transfer cancelled.\n");
        sf->failed = 1;
        return nullptr;
    }
    sf->started = 1;
    w->filename[URL_CAP - 1] = '\0';
    int created = 0;
    sf->out = open_broadcast(w->filename, &created);
    if (!sf->out)
        sf->failed = 1;
    *name = w->filename;
    return sf->out;
}

// The size of the file, or -1.
static int64_t file_length(FILE *f)
{
    struct stat st;
    return fstat(fileno(f), &st) == 0 ? (int64_t)st.st_size : -1;
}

// One try of the stream transfer into sf's file: on demand from where the
// file ends, live after what the file holds (rec).
static transfer_result stream_try(run_state *run, reference_work *w, stream_files *sf, FILE *raw,
                                  const recording *rec)
{
    int live = run->info.status == STATUS_BROADCAST;
    int64_t resume = live ? file_length(sf->out) : resume_point(run, w, sf->out);
    uint32_t first = UINT32_MAX, second = UINT32_MAX;
    if (!live && resume >= 1) {
        gui_logtext("Appending to existing file!\n");
        first = 0;
        second = (uint32_t)resume;
    }
    int len = compose(run, w, live ? REQUEST_BROADCAST : REQUEST_ONDEMAND, first, second,
                      run->info.duration);
    transfer_result r;
    memset(&r, 0, sizeof r);
    if (len >= 0)
        r = transfer(run, w, 0, raw, sf, resume, len, live ? rec : nullptr);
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
// never replaces an earlier recording). 0, or -1 when no new file was had.
static int choose_live_file(run_state *run, stream_files *sf, recording *rec)
{
    const stream_info *info = &run->info;
    if (file_length(sf->out) <= 0 ||
        asf_stored_header_continues(sf->out, (const uint8_t *)run->request,
                                    info->dataoffset + DATA_OBJECT_HEADER, info->propsoffset))
        return 0;
    gui_logtext("The stream header changed; the recording goes on in a new file.\n");
    uint64_t before = (uint64_t)rec->time_before + continuation_time(rec);
    *rec = recording{};
    rec->time_before = before < UINT32_MAX ? (uint32_t)before : UINT32_MAX;
    const char *name;
    return open_next_entry(sf, &name) ? 0 : -1;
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
    // A wait: what the front end holds goes out first.
    gui_flush_messages();
    struct timespec left = {seconds, 0};
    while (!abortflag && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return abortflag ? -1 : 0;
}

// The raw capture file, appended to (-r). Any failure but a symbolic link
// leaves the transfer without one; a link ends the reference (-1).
static int open_raw(reference_work *w, const char *segment, FILE **raw)
{
    int created = 0;
    *raw = nullptr;
    if (make_rawfilename(w->rawfilename, segment) == 0 &&
        safe_filename(w->rawfilename, URL_CAP) == 0) {
        gui_logtext("Opening raw file '%s' for output\n", w->rawfilename);
        int fd = open_nofollow(w->rawfilename, O_WRONLY | O_APPEND, &created);
        if (fd < 0 && errno == ELOOP) {
            open_failed(w->rawfilename, created);
            return -1;
        }
        *raw = fd >= 0 ? fdopen(fd, "ab") : nullptr;
        if (!*raw && fd >= 0)
            close(fd);
    }
    if (!*raw)
        gui_seterror("Failed to open %s'.\n", w->rawfilename);
    return 0;
}

// The output file, and the raw file when -r asks for one. Returns 0, or -1
// when the reference ends here; an output file created for it is then
// removed again.
static int open_outputs(reference_work *w, const char *segment, int live, FILE **out,
                        FILE **raw)
{
    int created = 0;
    *raw = nullptr;
    *out = live ? open_broadcast(w->filename, &created) : open_ondemand(w->filename, &created);
    if (!*out)
        return -1;
    if (createrawfile && open_raw(w, segment, raw) != 0) {
        fclose(*out);
        *out = nullptr;
        if (created)
            unlink(w->filename);
        return -1;
    }
    return 0;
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
    if (safe_filename(w->filename, URL_CAP) != 0) {
        gui_seterror("Failed to open '%s'.\n", w->filename);
        return;
    }
    memcpy(w->basename, w->filename, sizeof w->basename);
    log_description(&w->description);
    if (e->outname)
        name_from_template(w, e->outname);
    // The front end is offered the name that would be opened; the rule is
    // applied again to the name it answers with.
    if (live)
        propose_broadcast_name(w->filename);

    if (!gui_start_transmission(e->text, w->filename, URL_CAP, run->info.duration,
                                saturate_int32((int64_t)e->maxminutes * 60000))) {
        gui_seterror("transfer cancelled.\n");
        return;
    }
    w->filename[URL_CAP - 1] = '\0';
    stream_files sf = {run, w, nullptr, 1, 0};
    FILE *raw;
    if (open_outputs(w, segment, live, &sf.out, &raw) != 0) {
        gui_finished_transmission();
        return;
    }

    // The stream, tried again (-R) while it ends by a broken connection (a
    // reset, a close without the end chunk, the idle limit): each try is a
    // probe and the stream from where the file ends, as a second run would
    // make them; up to reconnects failed tries in a row, 1, 2, 4, ...
    // seconds apart, and a try that stores a packet starts the count and
    // the wait anew. A server may also end the connection between the
    // entries of a playlist; the same stream request then gives the next.
    const int status = run->info.status;
    recording rec{};
    int tries = 0;
    transfer_result r = stream_try(run, w, &sf, raw, &rec);
    note_try(&rec, &r, &tries);
    int failed = r.entries_failed, rawfailed = r.rawfailed;
    for (int n = 0; n < MAX_ENTRIES && !abortflag; n++) {
        if (r.next != NEXT_NONE) {
            const char *name;
            if (r.next == NEXT_IN_NEW_FILE && !open_next_entry(&sf, &name))
                break;
            if (r.next == NEXT_IN_THIS_FILE)
                select_streams(run, w);
            rec = recording{};
            gui_setstatus("The next entry of the playlist follows on a new connection.\n");
        } else {
            if (r.reason != END_CONNECTION || reconnects <= 0)
                break;
            if (tries == reconnects) {
                gui_seterror("Gave up reconnecting after %d tries.\n", tries);
                break;
            }
            tries++;
            int wait = reconnect_wait(tries);
            gui_setstatus("Connection lost, reconnecting in %d s (try %d of %d)...\n", wait,
                          tries, reconnects);
            w->reconnecting = 1;
            if (pause_for(wait) != 0)
                break;
            int probed = reprobe(run, w, status);
            if (probed < 0 || abortflag)
                break;
            if (probed > 0)
                continue;
            select_streams(run, w);
            if (status == STATUS_BROADCAST && choose_live_file(run, &sf, &rec) != 0)
                break;
        }
        r = stream_try(run, w, &sf, rawfailed ? nullptr : raw, &rec);
        note_try(&rec, &r, &tries);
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

    // A document's reference is shown in its printable form: four bytes a
    // byte of the longest that can be fetched, and the terminator.
    char shown[4 * URL_CAP];
    printable_text_n(shown, sizeof shown, e->text, 0);
    gui_setstatus("Parsing URL: '%s'\n", shown);
    if (escape_url_string_n(w.escaped, URL_CAP, e->text) < 0) {
        gui_criticalerror("URL too long (at most %d characters once escaped)!\n", URL_CAP - 1);
        return;
    }
    if (split_reference(run, &w) != 0)
        return;
    pick_credentials(run, &w);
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
        // The document's references are this server's to name, not to
        // receive the credentials of other servers.
        redirect_scope from = run->scope;
        from.origin_host = w.server;
        from.origin_port = w.server_port;
        int nested = -1;
        redirect_options carried = {e->maxminutes, w.port, e->outname};
        redirect_run_with(nullptr, (const uint8_t *)run->request,
                          (uint32_t)run->info.textlength, &carried, &from, &nested);
        run->refs[run->index].stored = nested == EXIT_STORED;
        break;
    }
    case STATUS_ONDEMAND:
    case STATUS_BROADCAST:
        // Without the inspected header there is nothing to record, and no
        // place for a packet.
        if (!w.inspected) {
            gui_criticalerror("No stream header received, nothing is stored.\n");
            break;
        }
        store_stream(run, &w);
        break;
    default:
        break;
    }
}
