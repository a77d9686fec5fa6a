// Console implementation of the hook set: every message goes to standard
// output through vprintf, every question gets a fixed answer.
#include "gui/gui.h"

#include <cstdarg>
#include <cstdio>

int gui_initialize(void)
{
    // A log that goes to a pipe or a file must follow the transfer as it
    // happens, so standard output is line-buffered whatever it is.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return 1;
}

void gui_waitforuseraction(void) {}
void gui_uninitialize(void) { fflush(stdout); }
void gui_not_idle(int) {}
void gui_setbatchmode(int) {}
int gui_startedfromdesktop(void) { return 0; }

#define MQ_MESSAGE_HOOK(name)              \
    int name(const char *fmt, ...)         \
    {                                      \
        va_list ap;                        \
        va_start(ap, fmt);                 \
        int n = vprintf(fmt, ap);          \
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

int gui_start_transmission(const char *, char *, int, uint32_t, int) { return 1; }
void gui_finished_transmission(void) {}
void gui_progressinfo(int, const char *, int, int, uint32_t) {}
void gui_modify_duration(int) {}

int gui_getpassword(const char **, const char **) { return 0; }
int gui_getproxy(const char **) { return 0; }

void gui_prepareasyncsocket(int) {}
void gui_restoresyncsocket(int) {}
int gui_nonblocking_socket_check(int) { return 0; }
void gui_return_on_network_activity(void) {}
void gui_return_on_network_connect(int *) {}
