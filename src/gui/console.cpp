// Console implementation of the hook set: progress and information go to
// standard output, errors and warnings to standard error, every message to
// standard error while the stream takes standard output (what goes to
// standard output is held in a 64 KiB block when it is no terminal), with
// the tag of gui_settag before every line; every question gets a
// fixed answer but for credentials, which a terminal is asked for once. On
// fixed answer but for credentials, which a terminal is asked for once. On
// a terminal the progress lines of the chunks give way to one status line
// (the second part), whose text status.cpp makes.
#include "gui/gui.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// Whether standard output is a terminal, and the level of gui_setverbose
// (-v, -q).
static int terminal;
static int verbose;

// Errors and warnings (gui_seterror, gui_criticalerror, a failed
// recording's outcome) go to standard error, written at once, after what
// is held for standard output has gone out, so that a terminal or a log
// that takes both (2>&1) has them in the order they were said. With -o -
// every message goes there already and this split is not made.
static int errors_apart = 1;

// The tag before every line (gui_settag); "" for none. 64 bytes: a short
// tag, a longer one is cut.
enum { TAG_CAP = 64 };
static char tag[TAG_CAP];
// Whether the next byte written to standard output (or the messages'
// descriptor) and to standard error begins a line, for the tag.
static int out_line_start = 1;
static int err_line_start = 1;

// Where the messages go: standard output, or standard error once
// gui_messages_to_stderr said that the stream takes standard output.
static int msgfd = STDOUT_FILENO;
static FILE *msgout = stdout;

static int print_message(const char *fmt, va_list ap);

// 64 KiB: the block in which messages reach standard output. A progress
// line is written for every chunk, and a write per line was a large part
// of the program's cost. The core has the block written out whenever it
// may wait for the network (gui.h), so a log on a pipe or in a file still
// follows the transfer. Messages are held from gui_initialize on; before
// it each one is written at once.
enum { BLOCK_CAP = 65536 };
static char block[BLOCK_CAP];
static size_t held;   // bytes of block not yet written out
static int holding;

// Writes n bytes to standard output whole. The interrupt handler is
// installed without restart, so a write that waits (a full pipe) ends with
// EINTR or part of the bytes when Ctrl-C comes; it is made again for the
// rest, since stdio would drop the whole block there. Any other failure
// gives up: there is nobody to tell.
static void write_all(const char *p, size_t n)
{
    while (n > 0) {
        ssize_t k = write(msgfd, p, n);
        if (k > 0) {
            p += k;
            n -= (size_t)k;
        } else if (!(k < 0 && errno == EINTR)) {
            return;
        }
    }
}

static void write_out(void)
{
    write_all(block, held);
    held = 0;
}

int gui_initialize(void)
{
    // A log that goes to a pipe or a file must follow the transfer as it
    // happens, so standard output is line-buffered whatever it is.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    terminal = isatty(STDOUT_FILENO);
    // On a terminal every message goes out as it is printed, around the
    // status line; elsewhere messages are held in the block.
    holding = !terminal;
    return 1;
}

void gui_waitforuseraction(void) {}

void gui_uninitialize(void)
{
    write_out();
    fflush(msgout);
}

void gui_messages_to_stderr(void)
{
    // Once: stderr's buffering is set before anything is written to it.
    if (msgout == stderr)
        return;
    // What is held goes out with the rest, to standard error; stdio's
    // buffer of standard output is left empty for the stream.
    fflush(stdout);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    msgfd = STDERR_FILENO;
    msgout = stderr;
    errors_apart = 0;
    err_line_start = out_line_start;
    terminal = isatty(STDERR_FILENO);
    holding = !terminal;
    if (terminal)
        write_out();
}

// Batch mode (-b): no question is ever asked.
static int batch;

void gui_not_idle(int) {}
void gui_setbatchmode(int on) { batch = on; }
void gui_setverbose(int on) { verbose = on; }
int gui_startedfromdesktop(void) { return 0; }

int gui_messages_pending(void) { return held != 0; }
void gui_flush_messages(void)
{
    write_out();
    fflush(msgout);
}

static void hold(const char *text, size_t n)
{
    if (n > BLOCK_CAP - held)
        write_out();
    if (n >= BLOCK_CAP)
        write_all(text, n);
    else {
        memcpy(block + held, text, n);
        held += n;
    }
}

// Passes text to sink with the tag before every line that is not empty;
// *line_start says whether text begins a line, and is left saying whether
// the next text does.
static void emit_tagged(const char *text, size_t n, int *line_start,
                        void (*sink)(const char *, size_t))
{
    size_t taglen = strlen(tag);
    while (n > 0) {
        const char *nl = (const char *)memchr(text, '\n', n);
        size_t len = nl ? (size_t)(nl - text) + 1 : n;
        if (taglen > 0 && *line_start && text[0] != '\n') {
            sink(tag, taglen);
            sink(": ", 2);
        }
        sink(text, len);
        *line_start = nl != nullptr;
        text += len;
        n -= len;
    }
}

// The text of fmt and ap, formatted into small (cap bytes) or, when it
// does not fit, into memory of its own, which *big holds for the caller to
// free. Its length, or -1.
static int format_text(char *small, size_t cap, char **text, const char *fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, cap, fmt, copy);
    va_end(copy);
    *text = small;
    if (n < 0)
        return n;
    if ((size_t)n >= cap) {
        *text = (char *)malloc((size_t)n + 1);
        if (!*text)
            return -1;
        vsnprintf(*text, (size_t)n + 1, fmt, ap);
    }
    return n;
}

static void fwrite_out(const char *text, size_t n) { fwrite(text, 1, n, msgout); }
static void write_error(const char *text, size_t n)
{
    while (n > 0) {
        ssize_t k = write(STDERR_FILENO, text, n);
        if (k > 0) {
            text += k;
            n -= (size_t)k;
        } else if (!(k < 0 && errno == EINTR)) {
            return;
        }
    }
}

// The text of fmt and ap into the block. One that does not fit what is
// left has the block written out first and is formatted again; one longer
// than the block goes out on its own. A message that is one text ("%s") is
// copied as it is: the progress line comes so, once per chunk. With a tag
// the text is formatted first and goes in line by line.
static int print(const char *fmt, va_list ap)
{
    int n;
    if (tag[0] != '\0') {
        char small[1024], *text;
        n = format_text(small, sizeof small, &text, fmt, ap);
        if (n < 0)
            return n;
        emit_tagged(text, (size_t)n, &out_line_start, hold);
        if (text != small)
            free(text);
    } else if (strcmp(fmt, "%s") == 0) {
        const char *text = va_arg(ap, const char *);
        if (!text)
            text = "(null)"; // as glibc's printf shows it
        size_t len = strlen(text);
        hold(text, len);
        n = len > (size_t)INT32_MAX ? INT32_MAX : (int)len;
    } else {
        va_list copy;
        va_copy(copy, ap);
        size_t room = BLOCK_CAP - held;
        n = vsnprintf(block + held, room, fmt, copy);
        va_end(copy);
        if (n < 0)
            return n;
        if ((size_t)n < room) {
            held += (size_t)n;
        } else {
            write_out();
            if ((size_t)n < BLOCK_CAP) {
                vsnprintf(block, BLOCK_CAP, fmt, ap);
                held = (size_t)n;
            } else if (char *big = (char *)malloc((size_t)n + 1)) {
                vsnprintf(big, (size_t)n + 1, fmt, ap);
                write_all(big, (size_t)n);
                free(big);
            }
        }
    }
    if (!holding)
        write_out();
    return n;
}

static int print_error(const char *fmt, va_list ap);

// Progress and information go to standard output; -q leaves them out
// (the outcome of each recording, the usage text and the version stay).
// Errors and warnings go to standard error.
#define MQ_MESSAGE_HOOK(name, printer, quiet_too)                           \
    int name(const char *fmt, ...)                                         \
    {                                                                      \
        if (verbose == GUI_QUIET && !(quiet_too))                          \
            return 0;                                                      \
        va_list ap;                                                        \
        va_start(ap, fmt);                                                 \
        int n = printer(fmt, ap);                                          \
        va_end(ap);                                                        \
        return n;                                                          \
    }

MQ_MESSAGE_HOOK(gui_showtext, print_message, 1)
MQ_MESSAGE_HOOK(gui_setstatus, print_message, 0)
MQ_MESSAGE_HOOK(gui_logtext, print_message, 0)
MQ_MESSAGE_HOOK(gui_seterror, print_error, 1)
MQ_MESSAGE_HOOK(gui_criticalerror, print_error, 1)

// The one line of a recording's end is the whole of what -q says of it;
// the other levels have said it in their own lines.
int gui_outcome(int stored, const char *fmt, ...)
{
    if (verbose != GUI_QUIET)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = stored ? print_message(fmt, ap) : print_error(fmt, ap);
    va_end(ap);
    return n;
}

void gui_settag(const char *text)
{
    // A tag is one line: a control character in it is shown as '?'.
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)(text ? text : "");
         *p && n + 1 < sizeof tag; p++)
        tag[n++] = *p < 0x20 || *p == 0x7F ? '?' : (char)*p;
    tag[n] = '\0';
}

// The chunk lines are left to the status line on a terminal, unless -v;
// with -q they are left out everywhere.
int gui_progresstext(const char *fmt, ...)
{
    if (verbose == GUI_QUIET || (terminal && verbose != GUI_VERBOSE))
        return 0;
    va_list ap;
    va_start(ap, fmt);
    // Away from a terminal the line goes straight into the block.
    int n = terminal ? print_message(fmt, ap) : print(fmt, ap);
    va_end(ap);
    return n;
}

int gui_progressline(const char *line, size_t len)
{
    if (verbose == GUI_QUIET || (terminal && verbose != GUI_VERBOSE))
        return 0;
    // Away from a terminal and without a tag the line is copied into the
    // block as print would copy it; otherwise it takes the way of any text.
    if (terminal || tag[0] != '\0')
        return gui_progresstext("%s", line);
    hold(line, len);
    if (!holding)
        write_out();
    return len > (size_t)INT32_MAX ? INT32_MAX : (int)len;
}

const char *gui_translate_errorcode(int err)
{
    // The number, then the system's words for it: "111 (Connection
    // refused)". 128 bytes: the number takes at most 11 characters, and a
    // longer text than the rest is cut.
    static char errorstring[128];
    snprintf(errorstring, sizeof errorstring, "%d (%s)", err, strerror(err));
    return errorstring;
}

static void status_clear(void);

// 256: a line typed at a question keeps its first 255 bytes.
enum { ANSWER_CAP = 256 };

// One line typed on standard input, without its line end. 0, or -1 at the
// end of the input, on a read error, or when a signal interrupted the
// read (Ctrl-C at the question).
static int read_answer(char *answer, size_t cap)
{
    size_t n = 0;
    for (;;) {
        char c;
        ssize_t k = read(STDIN_FILENO, &c, 1);
        if (k <= 0)
            return -1;
        if (c == '\n')
            break;
        if (c != '\r' && n + 1 < cap)
            answer[n++] = c;
    }
    answer[n] = '\0';
    return 0;
}

// The password is read with the terminal's echo off, and the echo is set
// back whatever the read gave.
static int read_secret(char *answer, size_t cap)
{
    struct termios before;
    int quiet = tcgetattr(STDIN_FILENO, &before) == 0;
    if (quiet) {
        struct termios silent = before;
        silent.c_lflag &= (tcflag_t)~ECHO;
        quiet = tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) == 0;
    }
    int r = read_answer(answer, cap);
    if (quiet)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    // The line end that was typed was not echoed.
    fputc('\n', stdout);
    fflush(stdout);
    return r;
}

// Questions: what was held back is written out before the answer, as it
// would be before a question that a person answers. Credentials are asked
// for only when standard input and output are a terminal and not in batch
// mode, and once in a run: the user name, then the password, not echoed.
// The answers live as long as the process, as the hook wants.
int gui_getpassword(const char **username, const char **password)
{
    static int asked;
    static char user[ANSWER_CAP], pass[ANSWER_CAP];
    write_out();
    if (batch || asked || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return -1;
    asked = 1;
    status_clear();
    fputs("User name: ", stdout);
    fflush(stdout);
    if (read_answer(user, sizeof user) != 0 || user[0] == '\0') {
        fputc('\n', stdout);
        fflush(stdout);
        return 0;
    }
    fputs("Password: ", stdout);
    fflush(stdout);
    if (read_secret(pass, sizeof pass) != 0)
        return 0;
    *username = user;
    *password = pass;
    return 1;
}

int gui_getproxy(const char **)
{
    write_out();
    return 0;
}

void gui_prepareasyncsocket(int) {}
void gui_restoresyncsocket(int) {}
int gui_nonblocking_socket_check(int) { return 0; }
void gui_return_on_network_activity(void) {}
void gui_return_on_network_connect(int *) {}

// ---------------------------------------------------------------------------
// The status line of a terminal. It stands below every other message, the
// cursor at its end; a message first clears it ("\r" and EL, ESC [ K, which
// erases to the end of the line), and it is drawn again afterwards. Drawn
// at most once every REDRAW_NS, and once more, with the last values, when
// the transfer is finished, after which a line end keeps it on the screen.
// Away from a terminal, and with -q, none of this runs.

// 100 ms: at most ten redraws a second.
static const int64_t REDRAW_NS = 100000000;
enum { LINE_CAP = STATUS_LINE_CAP };

static status_state status;


// Columns of the terminal; 80 when it does not say.
static size_t columns(void)
{
    struct winsize ws;
    if (ioctl(msgfd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

static void status_draw(int64_t now)
{
    char line[LINE_CAP];
    // One column stays free, so that the line never wraps; the tag takes
    // its own.
    size_t width = columns() - 1;
    size_t tagcols = tag[0] != '\0' ? text_columns(tag) + 2 : 0;
    width = width > tagcols ? width - tagcols : 1;
    status_text(line, sizeof line, &status, now, width);
    // Figures wider than the terminal are cut at its edge, before a
    // character, never inside one.
    size_t n = strlen(line);
    if (text_columns(line) > width)
        n = bytes_of_columns(line, width);
    fputc('\r', msgout);
    if (tag[0] != '\0')
        fprintf(msgout, "%s: ", tag);
    fwrite(line, 1, n, msgout);
    fputs("\x1b[K", msgout);
    fflush(msgout);
    status.drawn = status.shown = 1;
    status.dirty = 0;
    status.last_draw = now;
}

// Draws when a redraw is due and the cursor stands where the line goes.
// There is no line before the first chunk of a stored transfer: a probe
// has none.
static void status_maybe_draw(void)
{
    if (!status.have_first || status.midline || (status.shown && !status.dirty))
        return;
    int64_t now = now_ns();
    if (!status.drawn || now - status.last_draw >= REDRAW_NS)
        status_draw(now);
}

static void status_clear(void)
{
    if (!status.shown)
        return;
    fputs("\r\x1b[K", msgout);
    status.shown = 0;
}

// A message, above the status line on a terminal. The text is formatted
// first, to know whether it ends its line.
static int print_message(const char *fmt, va_list ap)
{
    if (!terminal)
        return print(fmt, ap);
    char small[1024], *text;
    int n = format_text(small, sizeof small, &text, fmt, ap);
    if (n < 0)
        return n;
    status_clear();
    emit_tagged(text, (size_t)n, &out_line_start, fwrite_out);
    if (n > 0)
        status.midline = text[n - 1] != '\n';
    if (text != small)
        free(text);
    status_maybe_draw();
    return n;
}

// An error or a warning: on standard error, written at once, after every
// message said before it (the held ones written out, the status line
// cleared), and the status line drawn again below it. With -o - it is a
// message as any other, on standard error with them.
static int print_error(const char *fmt, va_list ap)
{
    if (!errors_apart)
        return print_message(fmt, ap);
    char small[1024], *text;
    int n = format_text(small, sizeof small, &text, fmt, ap);
    if (n < 0)
        return n;
    write_out();
    if (terminal)
        status_clear();
    fflush(msgout);
    emit_tagged(text, (size_t)n, &err_line_start, write_error);
    // On a terminal that takes both, the error stands where the next
    // message would have.
    if (terminal && n > 0 && isatty(STDERR_FILENO))
        status.midline = text[n - 1] != '\n';
    if (text != small)
        free(text);
    if (terminal)
        status_maybe_draw();
    return n;
}

int gui_start_transmission(const char *, char *filename, int, uint32_t duration_ms,
                           int maxtime_ms)
{
    write_out();
    if (!terminal || verbose == GUI_QUIET)
        return 1;
    status_clear();
    status.active = 1;
    status.drawn = status.dirty = status.have_first = 0;
    copy_name(status.name, sizeof status.name, filename);
    status.duration = duration_ms;
    status.maxtime = maxtime_ms;
    status.bytes = status.percent = 0;
    status.chunktime = 0;
    status.reconnects = 0;
    return 1;
}

void gui_progressinfo(int bytesdone, const char *, int percent, int, uint32_t chunktime)
{
    if (!terminal || !status.active)
        return;
    status.bytes = bytesdone;
    status.percent = percent;
    status.chunktime = chunktime;
    status.dirty = 1;
    if (!status.have_first) {
        status.have_first = 1;
        status.first_at = now_ns();
        status.first_bytes = bytesdone;
        status.first_time = chunktime;
    }
    status_maybe_draw();
}

// The limit is already known from gui_start_transmission.
void gui_modify_duration(int) {}

// The last line of a whole download says 100 % and the stream's whole
// time, nothing left.
void gui_progress_complete(void)
{
    if (!terminal || !status.active || !status.have_first)
        return;
    status.percent = 10000;
    if (status.chunktime < status.duration)
        status.chunktime = status.duration;
    status.dirty = 1;
}

void gui_finished_transmission(void)
{
    if (!terminal || !status.active)
        return;
    if (status.drawn && !status.midline) {
        if (!status.shown || status.dirty)
            status_draw(now_ns());
        fputc('\n', msgout);
        fflush(msgout);
        status.shown = 0;
    }
    status.active = status.have_first = 0;
}
