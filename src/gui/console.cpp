// Console implementation of the hook set: every message goes to standard
// output, gathered in a 64 KiB block; every question gets a fixed answer.
#include "gui/gui.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdio_ext.h>

// 64 KiB: the block in which messages reach standard output. A progress
// line is written for every chunk, and a write per line was a large part
// of the program's cost. It is the caller's buffer, because glibc's setvbuf
// keeps its 4096-byte default when it is to allocate the buffer itself.
// The core has the block written out whenever it may wait for the network
// (gui.h), so a log on a pipe or in a file still follows the transfer.
static char outblock[65536];

int gui_initialize(void)
{
    setvbuf(stdout, outblock, _IOFBF, sizeof outblock);
    return 1;
}

void gui_waitforuseraction(void) {}
void gui_uninitialize(void) { fflush(stdout); }
void gui_not_idle(int) {}
void gui_setbatchmode(int) {}
int gui_startedfromdesktop(void) { return 0; }

int gui_messages_pending(void) { return __fpending(stdout) != 0; }
void gui_flush_messages(void) { fflush(stdout); }

// A message that is one text ("%s") is written as it is: the progress line
// comes so, once per chunk, and needs no formatting.
static int print(const char *fmt, va_list ap)
{
    if (strcmp(fmt, "%s") == 0) {
        const char *text = va_arg(ap, const char *);
        if (!text)
            text = "(null)"; // as glibc's printf shows it
        size_t n = strlen(text);
        return fwrite(text, 1, n, stdout) == n ? (int)n : -1;
    }
    return vprintf(fmt, ap);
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
    fflush(stdout);
    return 1;
}

void gui_finished_transmission(void) {}
void gui_progressinfo(int, const char *, int, int, uint32_t) {}
void gui_modify_duration(int) {}

int gui_getpassword(const char **, const char **)
{
    fflush(stdout);
    return 0;
}

int gui_getproxy(const char **)
{
    fflush(stdout);
    return 0;
}

void gui_prepareasyncsocket(int) {}
void gui_restoresyncsocket(int) {}
int gui_nonblocking_socket_check(int) { return 0; }
void gui_return_on_network_activity(void) {}
void gui_return_on_network_connect(int *) {}
