// Console implementation of the hook set: every message goes to standard
// output, gathered in a 64 KiB block; every question gets a fixed answer.
#include "gui/gui.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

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
        ssize_t k = write(STDOUT_FILENO, p, n);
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
    holding = 1;
    return 1;
}

void gui_waitforuseraction(void) {}

void gui_uninitialize(void)
{
    write_out();
    fflush(stdout);
}

void gui_not_idle(int) {}
void gui_setbatchmode(int) {}
int gui_startedfromdesktop(void) { return 0; }

int gui_messages_pending(void) { return held != 0; }
void gui_flush_messages(void) { write_out(); }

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

// The text of fmt and ap into the block. One that does not fit what is
// left has the block written out first and is formatted again; one longer
// than the block goes out on its own. A message that is one text ("%s") is
// copied as it is: the progress line comes so, once per chunk.
static int print(const char *fmt, va_list ap)
{
    int n;
    if (strcmp(fmt, "%s") == 0) {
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

#define MQ_MESSAGE_HOOK(name)              \
    int name(const char *fmt, ...)         \
    {                                      \
        va_list ap;                        \
        va_start(ap, fmt);                 \
        int n = print(fmt, ap);            \
        va_end(ap);                        \
        return n;                          \
    }

MQ_MESSAGE_HOOK(gui_showtext)
MQ_MESSAGE_HOOK(gui_setstatus)
MQ_MESSAGE_HOOK(gui_seterror)
MQ_MESSAGE_HOOK(gui_criticalerror)
MQ_MESSAGE_HOOK(gui_logtext)

const char *gui_translate_errorcode(int err)
{
    // 32 bytes: "%d" of any int takes at most 11 characters.
    static char errorstring[32];
    snprintf(errorstring, sizeof errorstring, "%d", err);
    return errorstring;
}

// Questions: what was held back is written out before the answer, as it
// would be before a question that a person answers.
int gui_start_transmission(const char *, char *, int, uint32_t, int)
{
    write_out();
    return 1;
}

void gui_finished_transmission(void) {}
void gui_progressinfo(int, const char *, int, int, uint32_t) {}
void gui_modify_duration(int) {}

int gui_getpassword(const char **, const char **)
{
    write_out();
    return 0;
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
