// main.h: the driver. main_function scans an argument vector into the
// process-wide settings and a reference table of its own (99 entries, each
// with the port, time limit and -e group in force when it was read), then
// walks the table: each reference is offered to parse_redirection as a
// local document first, and otherwise handled as a URL by the reference
// handler, which probes, names and opens the output file and records the
// stream. Runs nest for redirection documents; the settings are shared.
// The program's entry installs main_function as the runner of documents
// (redirect_set_runner); a caller of main_function that wants documents
// followed installs it too.
//
// Result of a run (the process exit status): 0 when every group of
// alternatives (a reference outside any group is a group of its own) has a
// member that was stored completely, or after -?; 1 when a group was not
// stored or the run was cancelled; 2 for a command-line error.
#ifndef MQ_MAIN_H
#define MQ_MAIN_H

#include <cstdint>

#include "transfer/transfer.h"

// Process-wide settings: 0 or none at start (the idle limit 60), set by
// options and hooks, never reset, shared by nested runs. -t and -R act
// wherever they stand, like -b, for every reference.
extern int createrawfile;        // -r
extern int dumpheaders;          // -d
extern int batchmode;            // -b
extern const char *username;     // -a, gui_getpassword
extern const char *password;
extern const char *proxy;        // -P, gui_getproxy
extern int idlelimit;            // -t: seconds without data that end a
                                 // transfer (and bound a connect); 0: none
extern int reconnects;           // -R: failed tries in a row of a broken
                                 // stream transfer before it is given up

// 60: a server that sends nothing for a minute has gone.
enum { IDLE_LIMIT_DEFAULT = 60 };

enum { MAX_REFERENCES = 99, URL_CAP = 512, REQUEST_CAP = 65536 };

enum { EXIT_STORED = 0, EXIT_NOT_STORED = 1, EXIT_USAGE = 2 };

struct reference_entry {
    const char *text;   // the argument itself, not a copy
    uint16_t port;
    int maxminutes;     // 0: no limit
    int group;          // -1: no group
    int stored;         // 1 when stored completely (for the exit status)
};

// One run of the driver: its table, its index and the reference
// handler's working state.
struct run_state {
    reference_entry refs[MAX_REFERENCES];
    int count;
    int index;
    stream_info info;
    char hostname[URL_CAP];
    char urlpath[URL_CAP];
    char request[REQUEST_CAP];
};

int main_function(int argc, char **argv);

// The option scan, also for tests: fills run->refs and the settings.
// Returns -1 to go on, or the run's result when the run ends here (usage,
// -?, an option error); *usage_kind gets the usage kind shown or -1.
int scan_arguments(run_state *run, int argc, char **argv, int *usage_kind);

// kind 0: -?, 1: no reference, 2: invalid option.
void Usage(const char *progname, int kind);

// The handler of SIGINT, SIGTERM and SIGHUP: the notice of its signal
// ("\n***CTRL-C\n", "\n***SIGTERM\n", "\n***SIGHUP\n") and abortflag.
void ctrlc(int sig);

// The reference handler: one URL reference of the table from its text to
// a stored file; may move run->index forward by the group skip. A stream
// transfer that a broken connection ended is tried again (-R): on demand
// from where the file ends, live after what the file holds, or into a new
// file when the stream header's layout changed.
void handle_reference(run_state *run);

// Moves run->index past the following references of the same group.
void group_skip(run_state *run);

// Resets the settings to their start values (tests only).
void reset_settings(void);

#endif
