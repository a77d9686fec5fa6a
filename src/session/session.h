// session.h: the session, one URL reference from its text to a stored
// file, and the process-wide settings it works with.
//
// session_handle takes a reference as the driver read it (its text, and
// the port, time limit and -o template in force for it, and the scope of
// the run it belongs to) and works in the caller's buffers, which hold the
// stream's description and the 64 KiB request and receive buffer. It
// escapes the text, splits it into host, port and path, and chooses the
// transport by the scheme prefix (the scheme table below); through a proxy
// the connection goes to the proxy and the request names the server by an
// absolute URL. The proxy is that of -P; without -P, for MMS over HTTP,
// that of http_proxy (or HTTP_PROXY), unless no_proxy (or NO_PROXY) names
// the server (util.h). It resolves the host (getaddrinfo: IPv4 and IPv6; an
// IPv6 address stands in brackets in a URL), then probes: the transport's
// probe brings the stream header, or a redirection document, into the
// buffer; a 401 asks the front end for credentials and probes again until
// it gives none (in batch mode a 401 to credentials sent ends it; when the
// front end has nobody to ask and none were sent, the message names -a).
// A reference without a scheme that cannot be a host and path (no '/', or
// a leading '/' or '.') is a local file that the driver found no document
// in: one that cannot be read is said with the system's words. With -R, a
// first try that reached no server (no connection, or a probe that broke
// before its reply was whole, on every transport tried) is made again from
// the URL on, with the waits and messages of the stream's tries.
//
// Then, by what the server offers:
// - a redirection document: its references are run nested (redirect.h),
//   in the scope of this server, which names them;
// - a stream: the output file is named (the URL's last path segment, or
//   the -o template once the recording starts; a live broadcast never
//   replaces an earlier recording and takes the first free name of feed,
//   feed-1, ...; a URL that names no file, its path ending in '/', needs
//   -o: without it nothing is stored), opened without following a
//   symbolic link (on demand an existing file is resumed where it ends,
//   never truncated), and the stream is played into it through the
//   transport. With the -o template "-" the stream goes to standard output
//   instead, in order and never resumed; the process has one standard
//   output, so one stream of the run goes there (a later one, of a
//   document or of the server's playlist, is refused and not stored). The
//   -o template may name directories, taken as written; they must exist.
//   A stream transfer
//   that a broken connection ended is tried again (-R): on demand from
//   where the file ends, live after what the file holds, or into a new
//   file when the stream header's layout changed; the later entries of a
//   playlist that the server plays go into new files by the live rule,
//   each named from its own header. What the files of the stream take,
//   over all of them and all the tries, is bounded by the reference's -Q
//   (QUOTA_DEFAULT unless given; record_quota): the packet that would
//   pass it ends the recording, live as the time limit does (stored), on
//   demand short of the stream's end (not stored; a next run resumes it).
//
// Credentials: those of -a go to the servers that the command line names,
// and to a reference of a server's document only when it names that
// server's host and port; those that the front end gives after a 401 go to
// the server that asked for them alone (typed).
//
// Cancellation: abortflag is cleared before each transfer until the first
// reconnection, so that an interrupt between the tries of a reconnection
// is kept; a cancelled reference is not stored completely.
//
// Messages go through the gui hooks; the session allocates nothing and
// keeps its working state on its own stack.
#ifndef MQ_SESSION_H
#define MQ_SESSION_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "asf/asf.h"
#include "net/net.h"
#include "redirect/redirect.h"
#include "transport/transport.h"

// Process-wide settings: 0 or none at start (the idle limit 60), set by
// options and hooks, never reset, shared by nested runs. -t and -R act
// wherever they stand, like -b, for every reference.
extern int createrawfile;        // -r
extern int dumpheaders;          // -d
extern int batchmode;            // -b
extern int64_t splitms;          // -s: live files of this many ms
extern int64_t streamcap;        // -B: the choice of streams that the
                                 // recordings store (record_params
                                 // .stream_cap): 0 the best of each
                                 // bitrate group, ASF_STREAMS_ALL every
                                 // stream, above 0 a cap in bit/s
extern int verbose;              // 1 with -v, -1 with -q (the levels of
                                 // gui_setverbose), else 0
extern const char *username;     // -a
extern const char *password;
extern const char *proxy;        // -P, gui_getproxy; nullptr: none
extern int proxy_set;            // -P was given (or gui_getproxy gave one):
                                 // the environment's proxy is not used
extern int idlelimit;            // -t: seconds without data that end a
                                 // transfer (and bound a connect); 0: none
extern int reconnects;           // -R: failed tries in a row of a broken
                                 // stream transfer before it is given up
extern const char *linetag;      // -l: the tag before every line; "": the
                                 // name of the recording in hand (the
                                 // URL's file name, then the output's);
                                 // nullptr: none

// 1 TiB: the bytes that the files of one reference take at most unless -Q
// says otherwise (a server that sends the same stream again and again, or
// a playlist without end, fills no disk past it).
static const char QUOTA_DEFAULT[] = "1T";

// 60: a server that sends nothing for a minute has gone.
enum { IDLE_LIMIT_DEFAULT = 60 };

enum { URL_CAP = 512, REQUEST_CAP = 65536 };

// The credentials that the front end gave after a 401 (gui_getpassword),
// and the server that asked for them, host as its URL names it and port;
// an empty host: none given yet.
struct typed_credentials {
    const char *username;
    const char *password;
    char host[URL_CAP];
    uint16_t port;
};
extern typed_credentials typed;

// Resets the settings to their start values (tests only).
void reset_settings(void);

// The result of a run (the process exit status).
enum { EXIT_STORED = 0, EXIT_NOT_STORED = 1, EXIT_USAGE = 2 };

// The transport of a reference: by its scheme (mms:// over HTTP first, then
// over TCP when HTTP gives no stream), or the one -T forces, k for the
// k-th transport of the scheme table (in the order the table first names
// them: 1 MMS over HTTP, 2 MMS over TCP).
enum { TRANSPORT_BY_SCHEME = 0 };

// The transport that -T names: TRANSPORT_BY_SCHEME for "auto", k for the
// k-th transport by its row's -T name, -1 for a name of none.
int session_transport_named(const char *name);

// The transports' names, from the rows, for the usage text and messages:
// form 0 the names -T takes, "http, tcp or auto"; 1 "http|tcp|auto"; 2
// their full names, "MMS over HTTP and MMS over TCP". A static text.
const char *session_transport_names(int form);

// One reference as the driver read it.
struct session_reference {
    const char *text;       // the reference as given, not a copy
    uint16_t port;          // the port when the URL names none
    int64_t maxms;          // the time limit, ms; 0: none
    const char *outname;    // -o template; nullptr: the URL's name
    const redirect_scope *scope; // of the run the reference belongs to; never
                            // nullptr
    int transport;          // TRANSPORT_BY_SCHEME, or the k-th transport
    const char *quota;      // -Q as given, a size (size_bytes, util.h) that
                            // the files of the reference take at most, over
                            // all their tries ("0": no bound); nullptr:
                            // QUOTA_DEFAULT
};

// The caller's buffers: what the probe found, the server's host (the
// proxy's, once one is used) and the URL path, and the request and
// receive buffer, which holds the stream header or the document after the
// probe.
struct session_buffers {
    stream_info info;
    char hostname[URL_CAP];
    char urlpath[URL_CAP];
    char request[REQUEST_CAP];
};

struct reference_outcome {
    int stored;             // stored completely; for a redirection document:
                            // its nested run stored everything
    int ends_group;         // the stream was recorded (the store phase was
                            // reached): the other members of its group of
                            // alternatives are passed over
    int invalid;            // the reference cannot be a URL (an unknown
                            // scheme, no host, a port outside 1-65535, no
                            // path, or an empty reference): no retry mends it
};

reference_outcome session_handle(const session_reference *ref, session_buffers *buf);

// A row of the scheme table (reference.cpp): a reference that begins with
// the prefix (any case) is fetched by these transports, tried in order.
// Every prefix is passed over in the table's order, one after another; the
// first that matched chooses the transports, those of the first row when
// none did: "http://", "mms://" and "mmsu://" go over HTTP, "mmst://" over
// TCP; "mms://" rolls over to TCP on its port 1755 when HTTP gives no
// stream (no connection, an HTTP error, a reply that is neither a stream
// nor a document), but not through a proxy, which speaks HTTP alone. A URL
// that names the own port of a later transport of its row is fetched by
// that one alone. The session knows a transport by its row (transport.h)
// alone; a new transport adds its row to this table.
enum { SCHEME_TRANSPORTS = 4 };
struct scheme_transport {
    const char *prefix;
    const transport_ops *order[SCHEME_TRANSPORTS]; // nullptr after the last
};

// ---------------------------------------------------------------------------
// The session's own working state, shared by its files (reference.cpp: the
// URL, credentials, resolving, the probe and session_handle; call.cpp: a
// call of the transport; outputs.cpp: names and files; tries.cpp: the tries
// of a stream transfer). Not for callers.

enum { GUID_CAP = 80, AUTHTEXT_CAP = 1000 };

// Working state of one reference.
struct reference_work {
    const session_reference *ref;
    session_buffers *buf;
    const transport_ops *ops;   // the transport being tried
    // The transports of the reference, in the order they are tried, and
    // which of them is being tried (ops); nullptr after the last.
    const transport_ops *order[SCHEME_TRANSPORTS + 1];
    int tried;
    char escaped[URL_CAP];
    char proxyurl[URL_CAP];
    char clientguid[GUID_CAP];
    char authtext[AUTHTEXT_CAP];
    char basename[URL_CAP];    // the output name that the URL gives
    char filename[URL_CAP];    // the name of the file being written
    char rawfilename[URL_CAP];
    asf_description description; // of the header the probe inspected
    net_addresses addresses;    // of the machine connected to: server or proxy
    uint16_t port;              // and its port
    const char *proxy;          // the proxy of this reference; or nullptr
    int proxy_from_environment; // it is http_proxy's, not -P's
    asf_stream_choice streams;  // the header's streams, with those played
    char server[URL_CAP];       // the server's host as the URL names it
    uint16_t server_port;       // and the server's port
    const char *user;           // the credentials this server gets; both
    const char *pass;           // nullptr: none
    int inspected;              // the probe received the stream header
    int reconnecting;           // the tries after the first: a cancellation
                                // that came between them stays
    int tostdout;               // -o -: the stream goes to standard output
    int answered;               // a probe got the server's reply (or was
                                // cancelled): not a connection that failed
    int invalid;                // the reference cannot be a URL (said)
    time_t started;             // when the recording began (its first file
                                // was named), for the names of split parts
};

// The files of a stream: its own, and those of the later entries of a
// playlist that the server plays.
// The numbers of names already used by a live recording: a name made
// again goes on after the last number used with it, without trying the
// ones before it again. A hash of the name picks the slot; two names of
// one slot share it, which only makes a search start later.
enum { NUMBERED_CAP = 256 };
struct numbered_name {
    uint64_t hash;      // of the name the numbers were made from; 0: none
    int number;         // the last number used with it (0: the name itself)
};

struct stream_files {
    reference_work *w;
    FILE *out;          // the file being written; nullptr once closed
    int started;        // gui_start_transmission agreed to the current file
    int failed;         // a file's close failed, or a next file was not had
    int created;        // out is a later file that this recording created
    FILE *before;       // on demand, after the server ended an entry and the
                        // connection: that entry's file, read-only, to tell
                        // the entry sent again from the next; or nullptr
    record_quota quota; // the reference's byte bound, and what its tries wrote
    char quota_said[80]; // the bound as its message says it
    numbered_name numbered[NUMBERED_CAP];
    numbered_name proposed; // the name and number last offered to the front
                        // end, noted once a file is opened
    numbered_name current;  // the name and number of out, as noted

};

// call.cpp. A call of the reference's transport with what each of its
// calls carries (the server or proxy, client GUID, credentials, stream
// selection, options, buffer and description), and the Content
// Description of every header it inspects. The rest of the recording is
// the caller's.
void prepare_call(reference_work *w, play_call *call, int headeronly);
// Makes the call: abortflag is cleared first unless reconnecting. 0, or -1
// when the request did not fit (nothing was sent).
int call_transport(const reference_work *w, const play_call *call, record_result *result);

// outputs.cpp. Names the first file of the stream and opens it, and the
// raw file for -r; the front end is asked first (sf->started). 0, or -1
// when the reference ends here (said).
int begin_outputs(reference_work *w, int live, stream_files *sf, FILE **raw);
// The next file of a playlist or a changed live header (next_entry of the
// recording; ctx is the stream_files): closes the current file. part_ms:
// the stream time of the recording before the file when it is a part of a
// split recording, else -1.
FILE *open_next_entry(void *ctx, int64_t part_ms, const char **name);
// Makes the directories of the -o path that can be made before the probe
// (those before the first that %n or %t writes), so that one that cannot
// be made ends the reference before a server is asked. 0, or -1 (said).
int early_output_directories(const reference_work *w);
// Closes the file being written; a failed close is a failed write, said
// unless reported says that a write failure was said already.
void close_output(stream_files *sf, int reported);

// tries.cpp. The stream, from the probe's header to the stored file.
reference_outcome store_stream(reference_work *w);
// Seconds before the failed-th try in a row: 1, 2, 4, ... at most 60.
int reconnect_wait(int failed);
// Sleeps; a signal that sets abortflag ends the sleep at once. 0, or -1
// when cancelled.
int pause_for(int seconds);

// tries.cpp. The count of a stream's reconnection (-R): the failed tries in
// a row. A try that stores a packet starts it anew, and nothing else bounds
// the tries: a recording goes on while its tries store packets.
struct try_count {
    int failed;             // failed tries in a row, the one being made counted
};
// A try ended, having stored packets (record_result.packets).
void count_try(try_count *c, uint32_t packets);
// The next try after a broken connection, while limit failed tries in a
// row allow it: its number in the row (1, 2, ...) and *wait, the seconds
// before it (1, 2, 4, ... at most 60); 0 once limit tries in a row failed.
int next_try(try_count *c, int limit, int *wait);

// outputs.cpp and files.cpp: what the names and outputs of a recording
// share with the opening of its files.

// outputs.cpp. The files that this run has begun.
extern int files_begun;

// files.cpp. Where the file name of a path begins: after its last '/'.
size_t directory_length(const char *path);
// The directories of the output path that the -o template wrote, made; 0,
// or -1 after saying why.
int output_directories(const reference_work *w);
// Opens name without following a symbolic link; *created says whether the
// open made it. Says why name did not open.
int open_nofollow(const char *name, int flags, int *created);
void open_failed(const char *name, int);
// The file of a stored stream, read and written in place when it exists.
FILE *open_ondemand(const char *name, int *created);
// The name a live recording of filename would take now, into filename;
// the file of a live recording by the live rule.
void propose_broadcast_name(stream_files *sf, char *filename);
FILE *open_broadcast(stream_files *sf, char *filename, int *created);


#endif
