// main.h: the driver. main_function scans an argument vector into the
// process-wide settings and a reference table of its own (as many entries
// as memory holds, each with the port, time limit, output name template,
// transport and -e group in force when it was read; those of -i FILE are
// the lines of the file, in its place), then walks the table: each
// reference is offered to parse_redirection as a local document first, and
// otherwise handled as a URL by the session (session.h), which probes,
// names and opens the output file and records the stream. The settings, the exit statuses and
// reset_settings are the session's, declared there. Runs nest for
// redirection documents (main_run); the settings are shared, and what a
// nested run inherits from the run that found its document (the
// redirection budget, the depth, the server that sent the document) is in
// its redirect_scope. The program's entry installs main_run as the runner
// of documents (redirect_set_runner); a caller of main_function that wants
// documents followed installs it too.
//
// Credentials: those of -a go to the servers that the command line names,
// by its own references and those of the local documents named on it, and
// to a reference of a server's document only when it names that server's
// host and port; those that the front end gives after a 401 go to the
// server that asked for them alone.
//
// Cancellation: the run of the command line starts with abortflag clear; a
// nested run keeps it as it is, so an interrupt is never lost to a nested
// run's start. Two interrupts within two seconds end the whole run, batch
// mode or not (the flag for that is process-wide, beside the handler).
//
// Result of a run (the process exit status): 0 when every group of
// alternatives (a reference outside any group is a group of its own) has a
// member that was stored completely, or after -?, -h and -V; 1 when a
// group was not stored or the run was cancelled; 2 for a command-line
// error (the option scan, options.cpp, says which) and, whatever the other
// references gave, for a reference of the command line (or of -i) that
// cannot be a URL: no retry mends it. A document's references keep 0 and 1.
//
// The files: entry.cpp the program's entry; driver.cpp the usage text, the
// reference table and loop; options.cpp the option scan; values.cpp the
// values it reads as text alone (a duration).
#ifndef MQ_MAIN_H
#define MQ_MAIN_H

#include <cstdint>

#include "redirect/redirect.h"
#include "session/session.h"

struct reference_entry {
    const char *text;   // the argument itself (not a copy of it), or copy
    char *copy;         // a line of -i, owned by the table; nullptr: an argument
    uint16_t port;
    int64_t maxms;      // the time limit (-m), ms; 0: none
    const char *outname; // -o template (an argument itself); nullptr: the URL's name
    int transport;      // TRANSPORT_* of -T
    const char *quota;  // -Q as given (an argument itself); nullptr: the default
    int group;          // -1: no group
    int stored;         // 1 when stored completely (for the exit status)
    int invalid;        // 1 when it cannot be a URL (said)
};

// One run of the driver: its table, its index, what it inherited and the
// buffers of the session that handles its references.
struct run_state {
    reference_entry *refs;      // count entries in an allocation of capacity
    int count;
    int capacity;
    int index;
    redirect_scope scope;       // handed down by the run above, or the run's own
    redirect_budget budget;     // the budget of a run of the command line
    session_buffers work;       // the session's buffers (session.h)
};

// A run of the command line.
int main_function(int argc, char **argv);

// A run within scope: nullptr for the command line, else the scope that
// redirect_run gives a document's vector.
int main_run(int argc, char **argv, const redirect_scope *scope);

// The option scan (options.cpp), also for tests: fills run->refs and the
// settings. Returns -1 to go on, or the run's result when the run ends here
// (usage, -?, -h, -V, a command-line error); *usage_kind gets the usage kind
// shown or -1. The table is the caller's to release, whatever the result.
int scan_arguments(run_state *run, int argc, char **argv, int *usage_kind);

// A new entry at the end of the table, which grows as it fills; nullptr
// when memory runs out.
reference_entry *new_reference(run_state *run);

// Frees the table and the lines of -i that it holds; the run's table is
// then empty.
void release_references(run_state *run);

// kind 0: -?, -h and --help; 1: no reference; 2: an invalid option or
// value.
void Usage(const char *progname, int kind);

// The handler of SIGINT, SIGTERM and SIGHUP: the notice of its signal
// ("\n***CTRL-C\n", "\n***SIGTERM\n", "\n***SIGHUP\n") and abortflag.
void ctrlc(int sig);

// The reference handler: the session (session_handle) for the reference of
// the table at run->index; its result goes into the entry, and a reference
// that reached its recording moves run->index past the rest of its group.
void handle_reference(run_state *run);

// Moves run->index past the following references of the same group.
void group_skip(run_state *run);

// ---------------------------------------------------------------------------
// The driver's own, shared by its files. Not for callers.

// The largest values the arithmetic takes: a time limit or a split length
// of 35791394 minutes and an idle limit of 2147483 seconds still fit 31
// bits as milliseconds; a million tries of a reconnection, at most 60 s
// apart, outlast any recording.
enum : long { MAX_MINUTES = 35791394, MAX_SECONDS = 2147483, MAX_TRIES = 1000000 };
static const long long MAX_MS = (long long)MAX_MINUTES * 60000;

// values.cpp. A duration as ffmpeg and a clock write it: minutes as a
// decimal, or "m:ss" or "h:mm:ss". The milliseconds, or -1.
long long duration_ms(const char *text);

#endif
