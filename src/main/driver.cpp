// The driver: the usage text, the reference table and the reference loop;
// the option scan is options.cpp.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <unistd.h>

#include "gui/gui.h"
#include "main/main.h"
#include "net/net.h"
#include "redirect/redirect.h"
#include "util/util.h"

// Set by the interrupt handler when a second interrupt follows the first
// within two seconds: the whole run ends, in batch mode too. Cleared, with
// the handler's memory of the last interrupt, when a run of the command
// line starts.
static volatile sig_atomic_t run_abandoned;
static volatile sig_atomic_t have_last_interrupt;

// 2000 ms: a second Ctrl-C this soon after the first is a user who means it.
enum { ABANDON_MS = 2000 };

static void interrupt_counted(void)
{
    static struct timespec last; // touched by the handler alone
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return;
    long long ms = ((long long)now.tv_sec - last.tv_sec) * 1000 +
                   (now.tv_nsec - last.tv_nsec) / 1000000;
    if (have_last_interrupt && ms < ABANDON_MS)
        run_abandoned = 1;
    last = now;
    have_last_interrupt = 1;
}

// The interrupt handler only cancels: its notice is said by the code that
// next tests abortflag (net.h), after every message that came before it,
// however many of them the front end still holds. SIGTERM and SIGHUP have
// notices of their own.
void ctrlc(int sig)
{
    static const char interrupt[] = "\n***CTRL-C\n";
    static const char terminate[] = "\n***SIGTERM\n";
    static const char hangup[] = "\n***SIGHUP\n";
    int saved = errno;
    cancel_from_signal(sig == SIGTERM ? terminate : sig == SIGHUP ? hangup : interrupt);
    interrupt_counted(); // clock_gettime is async-signal-safe
    errno = saved;
}

// Ctrl-C, and the signals with which timeout, cron, systemd and job
// schedulers stop a program, end the run the same way: the transfer in
// hand ends and its file is completed. Installed without automatic
// restart, so that a signal ends a blocked connect or receive at once; the
// handler stays installed, so a second signal only sets the flag again and
// cannot cut the completion short. A reader of standard output that goes
// away (a closed pipe) must not end the program before the file is
// completed either: SIGPIPE is ignored, and the write fails instead (the
// sockets are written with MSG_NOSIGNAL, the files are regular files).
static void install_signals(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = ctrlc;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    static const int stops[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : stops)
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// 2048: the usage text; without the program name the longest kind takes
// under 1600 characters, so a name longer than the rest is cut.
enum { USAGE_CAP = 2048 };

// A line whose "%s" stands for the transports, from their rows
// (session_transport_names): the names -T takes, or with bars
// "http|tcp|auto"; in the line of what is supported, their full names.
static const char *with_transports(char *out, size_t cap, const char *line, int bars)
{
    if (!strstr(line, "%s"))
        return line;
    snprintf(out, cap, line,
             session_transport_names(strstr(line, " are supported") ? 2 : bars));
    return out;
}

static void add_text(char *buf, size_t *len, const char *text)
{
    char expanded[512];
    text = with_transports(expanded, sizeof expanded, text, 0);
    size_t n = strlen(text);
    if (*len + n < USAGE_CAP) {
        memcpy(buf + *len, text, n + 1);
        *len += n;
    }
}

static const char *const usage_lines[] = {
    "[-m <minutes>] [-e] <one or more stream references> [-b] [-r] [-d]\n",
    "[-o <name>] [-v] [-s <minutes>] [-t <seconds>] [-R <tries>]\n",
    "\nDownload and store Windows Media Player .ASF streams!\n\n",
    "<stream references> must point to mms:// or http:// streams\n",
    "or to an .asx redirection URL/file referencing such a stream.\n",
    "Partial downloads will be resumed.\n",
    "\n%s are supported (no UDP).\n\n",
};
static const char *const option_lines[] = {
    "-a authorization with username and password\n",
    "-p specifies the port number to connect to\n",
    "-P specifies a proxy (e.g. http://proxy:8080)\n",
    "-r enables generation of a raw streaming file.\n",
    "-d dumps HTTP headers (for your information).\n",
    "-b enables batch mode (non-blocking GUI operation)\n",
    "-m specifies max. recording time in minutes.\n",
    "-e downloads only the first stream available\n",
    "   from the following list of references.\n\n",
};
// Options beyond those, one line each, then a blank line.
static const char *const more_option_lines[] = {
    "-o names the output file: %Y %m %d %H %M %S %n %t %%\n",
    "-v shows the progress line of every chunk on a terminal too\n",
    "-s splits a live recording into files of this many minutes.\n",
    "-t specifies idle limit in seconds (0: none).\n",
    "-R specifies max. reconnection tries.\n",
    "-T chooses the transport of the following references: %s\n",
    "-i reads references from a file, one a line (-i - from standard input)\n",
    "-q shows no progress lines and no status line\n",
    "-h, --help shows this text\n",
    "-V, --version shows the version\n",
    "-- ends the options: every argument after it is a reference\n",
    "-l puts a tag before every line written (-l '': the recording's name)\n",
    "-m and -s take minutes (90, 0.5) or a clock time (m:ss, h:mm:ss)\n",
    "-Q bounds the bytes one reference may write (100k, 2G; default 1T, 0: none)\n",
    "-B caps the bit rate of the streams chosen, in kbit/s (all: every stream)\n",
    "\n",
};
static const char program_line[] = "%.*s [-a <user:passwd>] [-p <port>] [-P <proxy:port>]\n";

// How much of the program name is shown: what the text needs without it,
// and the terminator, come first.
static size_t usage_name_length(const char *name)
{
    size_t fixed = 1 + strlen(program_line) - 4;
    char line[512];
    for (const char *l : usage_lines)
        fixed += strlen(with_transports(line, sizeof line, l, 0));
    for (const char *l : option_lines)
        fixed += strlen(l);
    char expanded[512];
    for (const char *l : more_option_lines)
        fixed += strlen(with_transports(expanded, sizeof expanded, l, 0));
    fixed += strlen("\nPROGRAM ARGUMENTS INFORMATION:\n\n") +
             strlen("Hit Ctrl-C to terminate the download.\n\n");
    size_t room = USAGE_CAP - fixed;
    size_t namelen = strlen(name);
    return namelen > room ? room : namelen;
}

// The head of the usage text: the program line and the usage lines, or
// for kind 2 the notice of the invalid option.
static void usage_head(char *text, size_t *len, const char *name, int kind)
{
    if (kind != 2) {
        add_text(text, len, gui_startedfromdesktop() ? "\nPROGRAM ARGUMENTS INFORMATION:\n\n"
                                                     : "\nPROGRAM USAGE FROM CONSOLE:\n\n");
        size_t namelen = usage_name_length(name);
        int n = snprintf(text + *len, USAGE_CAP - *len, program_line, (int)namelen, name);
        if (n > 0)
            *len += (size_t)n < USAGE_CAP - *len ? (size_t)n : USAGE_CAP - *len - 1;
        for (const char *l : usage_lines)
            add_text(text, len, l);
    } else {
        add_text(text, len, "\nYOU SPECIFIED AN INVALID OPTION!:\n\n");
        add_text(text, len, "List of options: [-a <username:password>] [-p <portnum>] "
                            "[-m <minutes>] [-e] [-b] [-r] [-d]\n");
        // The options added since, after the line of the first ones.
        add_text(text, len, "[-P <proxy:port>] [-o <name>] [-s <minutes>] [-t <seconds>] "
                            "[-R <tries>]\n");
        char line[512];
        snprintf(line, sizeof line, "[-T <%s>] [-i <file>] [-v] [-q] [-h] [-V] [-?] [--]\n",
                 session_transport_names(1));
        add_text(text, len, line);
        add_text(text, len, "[-l <tag>]\n[-Q <size>]\n[-B <kbit/s>]\n\n");
    }
}

void Usage(const char *progname, int kind)
{
    if (kind == 1 && gui_startedfromdesktop())
        return;
    const char *name = strrchr(progname, '\\');
    name = name ? name + 1 : progname;
    char text[USAGE_CAP];
    size_t len = 0;
    text[0] = '\0';
    usage_head(text, &len, name, kind);
    for (const char *l : option_lines)
        add_text(text, &len, l);
    for (const char *l : more_option_lines)
        add_text(text, &len, l);
    if (kind != 2 && !gui_startedfromdesktop())
        add_text(text, &len, "Hit Ctrl-C to terminate the download.\n\n");
    // Asked for, the text is the program's output; after a command-line
    // error, it is part of the error.
    if (kind == 0)
        gui_showtext("%s", text);
    else
        gui_seterror("%s", text);
}

// The session for the reference at run->index.
void handle_reference(run_state *run)
{
    reference_entry *e = &run->refs[run->index];
    session_reference ref = {e->text, e->port, e->maxms, e->outname, &run->scope,
                             e->transport, e->quota};
    reference_outcome outcome = session_handle(&ref, &run->work);
    e->stored = outcome.stored;
    e->invalid = outcome.invalid;
    if (outcome.ends_group)
        group_skip(run);
}

void group_skip(run_state *run)
{
    int group = run->refs[run->index].group;
    if (group == -1)
        return;
    while (run->index + 1 < run->count && run->refs[run->index + 1].group == group)
        run->index++;
}

// 0 when every group has a member that was stored; a reference outside any
// group is a group of its own. Group numbers grow with every -e, so the
// members of a group stand together.
static int run_result(const run_state *run)
{
    for (int i = 0; i < run->count && run->scope.depth == 0; i++)
        if (run->refs[i].invalid)
            return EXIT_USAGE;
    for (int i = 0; i < run->count;) {
        int stored = run->refs[i].stored;
        int j = i + 1;
        if (run->refs[i].group != -1)
            for (; j < run->count && run->refs[j].group == run->refs[i].group; j++)
                stored |= run->refs[j].stored;
        if (!stored)
            return EXIT_NOT_STORED;
        i = j;
    }
    return EXIT_STORED;
}

int main_function(int argc, char **argv) { return main_run(argc, argv, nullptr); }

// Each run owns its table and buffers (among them the 64 KiB request
// buffer); runs nest for redirection documents, so they live in memory of
// their own rather than on the stack: an anonymous mapping, whose zero
// pages the kernel supplies as they are first touched, so the parts of the
// buffers that a run never uses take no memory. (calloc would clear them
// all when they come from the heap.)
static run_state *new_run(void)
{
    void *p = mmap(nullptr, sizeof(run_state), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    return p == MAP_FAILED ? nullptr : (run_state *)p;
}

static void free_run(run_state *run)
{
    release_references(run);
    munmap(run, sizeof *run);
}

// 16 entries, then twice as many each time the table is full.
reference_entry *new_reference(run_state *run)
{
    if (run->count == run->capacity) {
        if (run->capacity > INT_MAX / 2)
            return nullptr;
        int capacity = run->capacity ? run->capacity * 2 : 16;
        void *p = realloc(run->refs, (size_t)capacity * sizeof *run->refs);
        if (!p)
            return nullptr;
        run->refs = (reference_entry *)p;
        run->capacity = capacity;
    }
    return &run->refs[run->count++];
}

void release_references(run_state *run)
{
    for (int i = 0; i < run->count; i++)
        free(run->refs[i].copy);
    free(run->refs);
    run->refs = nullptr;
    run->count = run->capacity = 0;
}

int main_run(int argc, char **argv, const redirect_scope *scope)
{
    gui_not_idle(1);
    run_state *run = new_run();
    if (!run) {
        gui_criticalerror("Out of memory!\n");
        gui_not_idle(0);
        return EXIT_NOT_STORED;
    }
    install_signals();
    if (scope) {
        run->scope = *scope;
    } else {
        run->scope.budget = &run->budget;
        abortflag = 0;
        run_abandoned = have_last_interrupt = 0;
    }

    int usage_kind;
    int result = scan_arguments(run, argc, argv, &usage_kind);
    if (result >= 0) {
        free_run(run);
        gui_not_idle(0);
        return result;
    }
    if (gui_getproxy(&proxy))
        proxy_set = 1;
    if (proxy && proxy[0] == '\0')
        proxy = nullptr;
    gui_setbatchmode(batchmode);
    gui_setverbose(verbose);
    if (linetag && linetag[0] != '\0')
        gui_settag(linetag);

    int cancelled = 0;
    for (run->index = 0; (!abortflag || batchmode) && !run_abandoned && run->index < run->count;
         run->index++) {
        reference_entry *e = &run->refs[run->index];
        int nested = -1;
        redirect_options carried = {e->maxms, e->port, e->outname, e->quota};
        if (redirect_run_with(e->text, nullptr, 0, &carried, &run->scope, &nested) == 1)
            e->stored = nested == EXIT_STORED;
        else
            handle_reference(run);
        if (abortflag) {
            say_cancel_notice();
            cancelled = 1;
        }
    }
    say_cancel_notice();
    result = run_result(run);
    if (cancelled && result == EXIT_STORED)
        result = EXIT_NOT_STORED;
    free_run(run);
    gui_not_idle(0);
    return result;
}
