// The session's reference: the URL split and the scheme table, the proxy,
// the credentials, resolving, the probe with its 401 loop, and what the
// probe found: a redirection document or a stream.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/gui.h"
#include "mmsh/mmsh.h"
#include "mmst/mmst.h"
#include "net/net.h"
#include "record/record.h"
#include "redirect/redirect.h"
#include "rtsp/rtsp.h"
#include "session/session.h"
#include "transport/transport.h"
#include "util/util.h"

// Which transports fetch a reference, by its scheme prefix, in the order
// they are tried (see scheme_transport). A new transport adds its row here.
static const scheme_transport schemes[] = {
    {"http://", {&mmsh_transport}},
    {"mms://", {&mmsh_transport, &mmst_transport, &rtsp_transport}},
    {"mmsu://", {&mmsh_transport}},
    {"mmst://", {&mmst_transport}},
    {"rtsp://", {&rtsp_transport}},
    {"rtspt://", {&rtsp_transport}},
};

// The k-th transport that the table names (1 the first), or nullptr.
static const transport_ops *transport_number(int k)
{
    int n = 0;
    for (const scheme_transport &s : schemes)
        for (int i = 0; i < SCHEME_TRANSPORTS && s.order[i]; i++) {
            int seen = 0;
            for (int j = 1; j <= n && !seen; j++)
                seen = transport_number(j) == s.order[i];
            if (!seen && ++n == k)
                return s.order[i];
        }
    return nullptr;
}

int session_transport_named(const char *name)
{
    if (strcmp(name, "auto") == 0)
        return TRANSPORT_BY_SCHEME;
    for (int k = 1; const transport_ops *t = transport_number(k); k++)
        if (strcmp(name, t->option) == 0)
            return k;
    return -1;
}

const char *session_transport_names(int form)
{
    // A name is a few words: 256 bytes hold many.
    static char text[3][256];
    form = form < 0 || form > 2 ? 0 : form;
    char *out = text[form];
    if (out[0])
        return out;
    // Form 0 and 2 join the names with ", " and the last with " or "
    // (after which "auto" comes) or " and ".
    size_t len = 0;
    for (int k = 1; const transport_ops *t = transport_number(k); k++) {
        const transport_ops *next = transport_number(k + 1);
        const char *sep = form == 1 ? "|" : form == 0 ? ", " : !next ? "" :
                          transport_number(k + 2) ? ", " : " and ";
        int n = snprintf(out + len, sizeof text[0] - len, "%s%s", form == 2 ? t->name : t->option,
                         sep);
        if (n < 0 || (size_t)n >= sizeof text[0] - len)
            break;
        len += (size_t)n;
    }
    if (form == 0 && len >= 2)
        len -= 2; // the last ", " becomes " or auto"
    if (form != 2)
        snprintf(out + len, sizeof text[0] - len, "%sauto", form == 0 ? " or " : "");
    return out;
}

// The reference's transports: those of a row, or the one transport t.
static void set_order(reference_work *w, const transport_ops *const *order, const transport_ops *t)
{
    memset(w->order, 0, sizeof w->order);
    for (int i = 0; i < SCHEME_TRANSPORTS && (order ? order[i] != nullptr : i == 0); i++)
        w->order[i] = order ? order[i] : t;
    w->tried = 0;
    w->ops = w->order[0];
}

static int copy_bounded(char *dst, size_t cap, const char *src, size_t n)
{
    if (n >= cap)
        return -1;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return 0;
}

// A reference that names no scheme and cannot be a host and a path (it has
// no '/', or it begins with '/' or '.') names a local file: a playlist that
// the driver found no document in. One that does not exist or cannot be
// read is said with the system's words; -1 then, else 0.
static int unreadable_local_file(const char *text)
{
    if (strstr(text, "://") || (strchr(text, '/') && text[0] != '/' && text[0] != '.'))
        return 0;
    struct stat st;
    int err = 0;
    if (stat(text, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    else if (access(text, R_OK) != 0)
        err = errno;
    if (err == 0)
        return 0;
    char shown[4 * URL_CAP];
    printable_text_n(shown, sizeof shown, text, 0);
    gui_criticalerror("Cannot read '%s': %s\n", shown, strerror(err));
    return -1;
}

// A reference that cannot be a URL: "Invalid URL format!", then which part
// is wrong (shown printable, cut to what a line takes).
static int invalid_url(reference_work *w, const char *fmt, const char *part, size_t n)
{
    // A reference without a scheme that stands for a local file which holds
    // no playlist is no URL typo: it keeps the plain message and status.
    if (w->ref->text[0] != '\0' && !strstr(w->ref->text, "://")) {
        gui_criticalerror("Invalid URL format!\n");
        return -1;
    }
    char text[4 * URL_CAP], shown[4 * URL_CAP];
    snprintf(text, sizeof text, "%.*s", (int)(n < (size_t)URL_CAP ? n : (size_t)URL_CAP), part);
    printable_text_n(shown, sizeof shown, text, 0);
    gui_criticalerror("Invalid URL format!\n");
    gui_criticalerror(fmt, shown);
    w->invalid = 1;
    return -1;
}

// The length of a scheme at text ("htp" of "htp://..."): a letter, then
// letters, digits, '+', '-' and '.', before "://"; 0 when there is none.
static size_t scheme_length(const char *text)
{
    size_t n = 0;
    if (!((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')))
        return 0;
    while (text[n] && (strchr("+-.", text[n]) || (text[n] >= '0' && text[n] <= '9') ||
                       (text[n] >= 'a' && text[n] <= 'z') || (text[n] >= 'A' && text[n] <= 'Z')))
        n++;
    return strncmp(text + n, "://", 3) == 0 ? n : 0;
}

// What is wrong with an authority, "host[:port]", that split_authority
// refused: no host, a port that is not a number from 1 to 65535, or a host
// that is none (brackets that do not close or hold no address).
static int invalid_authority(reference_work *w, const char *auth, size_t n)
{
    const char *end = auth + n;
    const char *host_end = end;
    if (n > 0 && auth[0] == '[') {
        const char *close = (const char *)memchr(auth, ']', n);
        host_end = close ? close + 1 : end;
    } else {
        const char *colon = (const char *)memchr(auth, ':', n);
        host_end = colon ? colon : end;
    }
    if (host_end == auth)
        return invalid_url(w, "The URL names no host%s.\n", "", 0);
    if (host_end < end && *host_end == ':') {
        const char *digits = host_end + 1;
        size_t len = (size_t)(end - digits);
        long v = len > 0 && len <= 5 ? 0 : -1;
        for (const char *p = digits; p < end && v >= 0; p++)
            v = *p >= '0' && *p <= '9' ? v * 10 + (*p - '0') : -1;
        if (v < 1 || v > 65535)
            return invalid_url(w, "The port '%s' is not a number from 1 to 65535.\n", digits, len);
    }
    return invalid_url(w, "The host '%s' is no host name or address.\n", auth,
                       (size_t)(host_end - auth));
}

// Splits the escaped reference into hostname, port and urlpath, and
// chooses its transport. The prefixes are passed over one after another.
static int split_reference(reference_work *w)
{
    session_buffers *buf = w->buf;
    const char *pos = w->escaped;
    const scheme_transport *scheme = nullptr;
    for (const scheme_transport &s : schemes) {
        size_t n = strlen(s.prefix);
        if (strncasecmp(pos, s.prefix, n) == 0) {
            pos += n;
            if (!scheme)
                scheme = &s;
        }
    }
    if (!scheme) {
        // A scheme that none of the table's prefixes is: not a host.
        size_t n = scheme_length(pos);
        if (n > 0) {
            // The table's prefixes, for the message: "http://, mms://,
            // mmsu:// and mmst://".
            char fmt[256] = "The scheme '%s' is none of ";
            size_t rows = sizeof schemes / sizeof schemes[0];
            for (size_t i = 0; i < rows; i++) {
                size_t len = strlen(fmt);
                snprintf(fmt + len, sizeof fmt - len, "%s%s", schemes[i].prefix,
                         i + 2 < rows ? ", " : i + 1 < rows ? " and " : ".\n");
            }
            return invalid_url(w, fmt, pos, n + 3);
        }
        scheme = &schemes[0];
    }
    set_order(w, scheme->order, nullptr);
    if (const transport_ops *forced = transport_number(w->ref->transport))
        set_order(w, nullptr, forced);
    // A transport of its own port (MMS over TCP: 1755) takes it when the
    // URL names none; -p is the HTTP port.
    if (w->ops->default_port != 0)
        w->port = w->ops->default_port;
    const char *slash = strchr(pos, '/');
    if (!slash) {
        if (split_authority(pos, strlen(pos), buf->hostname, URL_CAP, &w->port) != 0)
            return invalid_authority(w, pos, strlen(pos));
        return invalid_url(w, "'%s' names no stream: a path ('/' and a name) follows the host.\n",
                           pos, strlen(pos));
    }
    // The path fits: the escaped reference itself holds at most 511 bytes.
    copy_bounded(buf->urlpath, URL_CAP, slash, strlen(slash));
    if (split_authority(pos, (size_t)(slash - pos), buf->hostname, URL_CAP, &w->port) != 0)
        return invalid_authority(w, pos, (size_t)(slash - pos));
    // A URL that names the own port of a later transport of its row means
    // that transport (mms:// on 1755: MMS over TCP): the ones before it
    // would only be refused or misread there. Through -P, which speaks
    // HTTP alone, it stays as it is.
    for (int i = 1; w->order[i]; i++)
        if (w->port == w->order[i]->default_port && !(proxy_set && proxy && *proxy)) {
            set_order(w, nullptr, w->order[i]);
            break;
        }
    return 0;
}

// The value of an environment variable, the lower-case name first, as
// curl reads them; an empty one counts as none.
static const char *environment(const char *lower, const char *upper)
{
    const char *v = getenv(lower);
    if (!v || !*v)
        v = getenv(upper);
    return v && *v ? v : nullptr;
}

// The proxy of this reference: that of -P (or the front end) when one was
// given, an empty one meaning none; otherwise, for MMS over HTTP alone,
// http_proxy (HTTP_PROXY) unless no_proxy (NO_PROXY) names the server.
static void choose_proxy(reference_work *w)
{
    w->proxy = nullptr;
    w->proxy_from_environment = 0;
    if (proxy_set) {
        w->proxy = proxy;
        return;
    }
    if (!w->ops->via_proxy)
        return;
    const char *value = environment("http_proxy", "HTTP_PROXY");
    const char *none = environment("no_proxy", "NO_PROXY");
    if (value && !(none && no_proxy_matches(none, w->buf->hostname))) {
        w->proxy = value;
        w->proxy_from_environment = 1;
    }
}

// With a proxy the connection goes to the proxy and the request names the
// server by an absolute URL.
static int apply_proxy(reference_work *w)
{
    session_buffers *buf = w->buf;
    char server[URL_CAP];
    int n = url_host_text(server, sizeof server, buf->hostname, w->port, 80);
    if (n >= 0)
        n = snprintf(w->proxyurl, URL_CAP, "http://%s%s", server, buf->urlpath);
    if (n < 0 || n >= URL_CAP) {
        gui_criticalerror("URL too long for a proxy request (at most %d characters)!\n",
                          URL_CAP - 1);
        return -1;
    }
    const char *rest = w->proxy;
    if (strncasecmp(rest, "http://", 7) == 0)
        rest += 7;
    // http://host:port/ names the proxy as host:port does.
    const char *slash = strchr(rest, '/');
    size_t len = slash ? (size_t)(slash - rest) : strlen(rest);
    if (slash && slash[1] != '\0') {
        gui_criticalerror("Invalid proxy URL format!\n");
        return -1;
    }
    if (len >= URL_CAP) {
        gui_criticalerror("Proxy host name too long!\n");
        return -1;
    }
    if (split_authority(rest, len, buf->hostname, URL_CAP, &w->port) != 0) {
        gui_criticalerror("Invalid proxy URL format!\n");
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
static void pick_credentials(reference_work *w)
{
    const redirect_scope *scope = w->ref->scope;
    snprintf(w->server, URL_CAP, "%s", w->buf->hostname);
    w->server_port = w->port;
    w->user = w->pass = nullptr;
    const char *origin = scope->origin_host;
    if (same_server(typed.host, typed.port, w)) {
        w->user = typed.username;
        w->pass = typed.password;
    } else if (!origin || same_server(origin, scope->origin_port, w)) {
        w->user = username;
        w->pass = password;
    }
}

// Asks the front end after a 401; what it gives is kept for this server.
// 1 when it gave credentials, 0 when they were declined, -1 when there is
// nobody to ask (gui_getpassword).
static int ask_credentials(reference_work *w)
{
    const char *user = w->user, *pass = w->pass;
    int given = gui_getpassword(&user, &pass);
    if (given <= 0)
        return given < 0 ? -1 : 0;
    typed.username = w->user = user;
    typed.password = w->pass = pass;
    snprintf(typed.host, URL_CAP, "%s", w->server);
    typed.port = w->server_port;
    return 1;
}

static int resolve(reference_work *w)
{
    const char *hostname = w->buf->hostname;
    char shown[2 * URL_CAP];
    url_host_text(shown, sizeof shown, hostname, 0, 0);
    gui_setstatus("Resolving host: '%s'\n", shown);
    // The lookup may wait for a name server.
    gui_flush_messages();
    if (net_resolve(hostname, &w->addresses) != 0)
        gui_seterror("Unable to resolve host '%s'!\n", shown);
    if (abortflag && !batchmode)
        return -1;
    return w->addresses.count > 0 ? 0 : -1;
}

// The probe, repeated while the server asks for credentials and the front
// end supplies new ones. Returns -1 when the reference is given up.
static int probe(reference_work *w)
{
    randomize_guid(w->clientguid);
    w->filename[0] = '\0';
    for (;;) {
        if (abortflag)
            break;
        gui_start_transmission(w->ref->text, w->filename, URL_CAP, 0, 0);
        if ((w->user || w->pass) &&
            make_authtext(w->authtext, AUTHTEXT_CAP, w->user, w->pass) != 0) {
            gui_criticalerror("User name and password too long (at most %d characters)!\n",
                              URL_CAP - 2);
            gui_finished_transmission();
            return -1;
        }
        play_call call;
        prepare_call(w, &call, 1);
        record_result result;
        if (call_transport(w, &call, &result) != 0) {
            gui_criticalerror("Request too long!\n");
            gui_finished_transmission();
            return -1;
        }
        w->inspected = result.inspected;
        // A probe that connected to nothing, or whose connection broke
        // before the reply was whole, got no answer from the server.
        if (result.reason != END_CONNECTION)
            w->answered = 1;
        gui_finished_transmission();
        if (w->buf->info.status != STATUS_AUTH_REQUIRED)
            break;
        if (batchmode && (w->user || w->pass)) {
            gui_seterror("Authorization failed!\n");
            break;
        }
        int sent = w->user || w->pass;
        int typed_sent = sent && w->user == typed.username && w->pass == typed.password;
        int given = ask_credentials(w);
        if (given < 0 && !sent) {
            gui_seterror("The server asks for a password; give it with -a user:password.\n");
            break;
        }
        if (given < 0 && typed_sent) {
            gui_seterror("Authorization failed!\n");
            break;
        }
        if (given <= 0) {
            gui_seterror("Authorization cancelled!\n");
            break;
        }
    }
    return abortflag ? -1 : 0;
}

// The document that the server sent, its references run nested; 1 when
// that run stored everything. The document's references are this server's
// to name, not to receive the credentials of other servers. A reference
// without a port gets the server's, not the proxy's.
static int follow_document(reference_work *w)
{
    const session_reference *ref = w->ref;
    redirect_scope from = *ref->scope;
    from.origin_host = w->server;
    from.origin_port = w->server_port;
    int nested = -1;
    redirect_options carried = {ref->maxms, w->server_port, ref->outname, ref->quota};
    redirect_run_with(nullptr, (const uint8_t *)w->buf->request,
                      (uint32_t)w->buf->info.textlength, &carried, &from, &nested);
    return nested == EXIT_STORED;
}

// Everything up to the probe's answer: the URL, the credentials, the proxy,
// the host. 0, or -1 when the reference ends here.
static int reach_server(reference_work *w)
{
    // An empty reference (a document's href="") is no file and no URL.
    if (w->ref->text[0] == '\0')
        return invalid_url(w, "The reference is empty%s.\n", "", 0);
    if (unreadable_local_file(w->ref->text))
        return -1;
    // -l '': the lines of the reference are tagged with the name its URL
    // gives, until the output is named.
    if (linetag && linetag[0] == '\0') {
        const char *name = strrchr(w->ref->text, '/');
        gui_settag(name && name[1] ? name + 1 : w->ref->text);
    }
    // A document's reference is shown in its printable form: four bytes a
    // byte of the longest that can be fetched, and the terminator.
    char shown[4 * URL_CAP];
    printable_text_n(shown, sizeof shown, w->ref->text, 0);
    gui_setstatus("Parsing URL: '%s'\n", shown);
    if (escape_url_string_n(w->escaped, URL_CAP, w->ref->text) < 0) {
        gui_criticalerror("URL too long (at most %d characters once escaped)!\n", URL_CAP - 1);
        return -1;
    }
    if (split_reference(w) != 0 || early_output_directories(w) != 0)
        return -1;
    pick_credentials(w);
    choose_proxy(w);
    if (w->proxy && !w->ops->via_proxy) {
        gui_criticalerror("%s does not go through an HTTP proxy (-P); the reference is "
                          "passed over.\n", w->ops->name);
        return -1;
    }
    if (w->proxy && apply_proxy(w) != 0)
        return -1;
    if (w->buf->hostname[0] == '\0')
        return -1;
    if (resolve(w) != 0)
        return -1;
    return probe(w);
}

// When a transport of the scheme gave no stream and no document, the next
// one is tried, on its own port, straight to the server: not after -P,
// which asks for HTTP through the proxy alone, but after a proxy of the
// environment, which is for HTTP only. Each transport given up is said
// once. 0, or -1 when the reference ends here.
static int roll_over(reference_work *w)
{
    for (;;) {
        int status = w->buf->info.status;
        const transport_ops *next = w->order[w->tried + 1];
        if (!next || (w->proxy && !w->proxy_from_environment) || abortflag ||
            status == STATUS_REDIRECTION || status == STATUS_ONDEMAND ||
            status == STATUS_BROADCAST || status == STATUS_AUTH_REQUIRED)
            return 0;
        if (w->proxy) {
            snprintf(w->buf->hostname, URL_CAP, "%s", w->server);
            w->proxy = nullptr;
        }
        const transport_ops *given_up = w->ops;
        w->ops = w->order[++w->tried];
        if (w->ops->default_port != 0)
            w->port = w->ops->default_port;
        w->server_port = w->port;
        gui_setstatus("No stream over %s; trying %s on port %u.\n", given_up->wire,
                      w->ops->name, (unsigned)w->port);
        if (resolve(w) != 0 || probe(w) != 0)
            return -1;
    }
}

// After a first try that reached no server (no connection, or one that
// broke before its reply was whole, on every transport tried): with -R the
// wait before the next try, said as the tries of a stream are. 0 to try
// again, -1 when no try is left or the wait was cancelled.
static int first_try_again(int *tries)
{
    if (*tries == reconnects) {
        gui_seterror("Gave up reconnecting after %d tries.\n", *tries);
        return -1;
    }
    ++*tries;
    int wait = reconnect_wait(*tries);
    gui_setstatus("Connection failed, reconnecting in %d s (try %d of %d)...\n", wait, *tries,
                  reconnects);
    return pause_for(wait);
}

// A connection that a probe kept for a play goes when the reference ends.
static void release_kept(const reference_work *w)
{
    for (int i = 0; w->order[i]; i++)
        if (w->order[i]->release)
            w->order[i]->release();
}

reference_outcome session_handle(const session_reference *ref, session_buffers *buf)
{
    reference_outcome outcome = {0, 0, 0};
    reference_work w;
    // Each try is what a new run would do, from the URL on; a cancellation
    // that comes between two tries stays.
    for (int tries = 0;;) {
        memset(&w, 0, sizeof w);
        w.ref = ref;
        w.buf = buf;
        w.port = ref->port;
        w.reconnecting = tries > 0;
        if (reach_server(&w) != 0 || roll_over(&w) != 0) {
            outcome.invalid = w.invalid;
            release_kept(&w);
            return outcome;
        }
        // Without -R the reference ends as the probe left it.
        if (w.answered || w.inspected || abortflag || reconnects <= 0)
            break;
        release_kept(&w);
        if (first_try_again(&tries) != 0)
            return outcome;
    }
    switch (buf->info.status) {
    case STATUS_REDIRECTION:
        release_kept(&w);
        outcome.stored = follow_document(&w);
        break;
    case STATUS_ONDEMAND:
    case STATUS_BROADCAST:
        // Without the inspected header there is nothing to record, and no
        // place for a packet.
        if (!w.inspected) {
            gui_criticalerror("No stream header received, nothing is stored.\n");
            break;
        }
        outcome = store_stream(&w);
        break;
    default:
        break;
    }
    release_kept(&w);
    return outcome;
}
