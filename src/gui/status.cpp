// The console's status line as text: the name, the figures of a
// transfer, and how they fit a terminal's width. console.cpp keeps the
// line's state, draws it and clears it.
#include "gui/gui.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

// 500 ms: a rate measured over less time says little.
static const int64_t RATE_MIN_NS = 500000000;
enum { LINE_CAP = STATUS_LINE_CAP };

int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// "M:SS", or "H:MM:SS" from an hour on.
static void time_text(char *buf, size_t cap, uint32_t ms)
{
    uint32_t s = ms / 1000;
    if (s >= 3600)
        snprintf(buf, cap, "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(buf, cap, "%u:%02u", s / 60, s % 60);
}

// The file name as the status line shows it: a control character, which
// the terminal would act on, as '?' (C1 controls are the UTF-8 pairs C2 80
// to C2 9F).
void copy_name(char *dst, size_t cap, const char *src)
{
    size_t n = 0;
    for (const unsigned char *s = (const unsigned char *)src; *s && n + 1 < cap; s++) {
        int c1 = s[0] == 0xC2 && s[1] >= 0x80 && s[1] <= 0x9F;
        dst[n++] = *s < 0x20 || *s == 0x7F || c1 ? '?' : (char)*s;
        if (c1)
            s++;
    }
    dst[n] = '\0';
}

// Appends to the line; what does not fit is dropped.
static void add(char *line, size_t cap, const char *fmt, ...) MQ_PRINTF(3, 4);
static void add(char *line, size_t cap, const char *fmt, ...)
{
    size_t len = strlen(line);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + len, cap - len, fmt, ap);
    va_end(ap);
}

// The figures of the status line, after the name: "  bytes kB  time  rate
// kB/s", then for an on-demand stream the percentage and the time left,
// for a live one "live" and its limit.
static void status_figures(char *line, size_t cap, const status_state *s, int64_t now)
{
    char t[32];
    double elapsed = s->have_first ? (double)(now - s->first_at) : 0;
    int measured = elapsed >= (double)RATE_MIN_NS;
    line[0] = '\0';
    time_text(t, sizeof t, s->chunktime);
    add(line, cap, "  %d kB  %s", s->bytes / 1024, t);
    if (measured)
        add(line, cap, "  %.1f kB/s", (double)(s->bytes - s->first_bytes) / 1024.0 /
                                          (elapsed / 1e9));
    else
        add(line, cap, "  - kB/s");
    if (s->duration != 0) {
        add(line, cap, "  %d%%", (s->percent < 10000 ? s->percent : 10000) / 100);
        if (s->chunktime >= s->duration) {
            add(line, cap, "  0:00 left");
        } else if (measured && s->chunktime > s->first_time) {
            // The stream time still to come, at the pace of what came.
            double done = s->chunktime - s->first_time;
            double left = (double)(s->duration - s->chunktime) * (elapsed / 1e6) / done;
            time_text(t, sizeof t, left < 4e9 ? (uint32_t)left : UINT32_MAX);
            add(line, cap, "  %s left", t);
        } else {
            add(line, cap, "  - left");
        }
    } else {
        add(line, cap, "  live");
        if (s->maxtime > 0) {
            time_text(t, sizeof t, (uint32_t)s->maxtime);
            add(line, cap, ", limit %s", t);
        }
    }
    if (s->reconnects > 0)
        add(line, cap, "  %d reconnections", s->reconnects);
}

// Columns that text takes: one a character (a UTF-8 continuation byte
// takes none).
size_t text_columns(const char *text)
{
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        n += (*p & 0xC0) != 0x80;
    return n;
}

// The bytes of text's first cols characters.
size_t bytes_of_columns(const char *text, size_t cols)
{
    size_t i = 0;
    for (size_t c = 0; text[i] && c <= cols; i++)
        if (((unsigned char)text[i] & 0xC0) != 0x80 && c++ == cols)
            break;
    return i;
}

// The status line for a terminal width columns wide: the name and the
// figures. Where both do not fit, the figures stay whole and the name is
// cut, its start kept and the cut marked "..."; where not even a
// character of it fits before them, the figures stand alone.
void status_text(char *line, size_t cap, const status_state *s, int64_t now,
                 size_t width)
{
    static const char cut[] = "...";
    char figures[LINE_CAP];
    status_figures(figures, sizeof figures, s, now);
    size_t room = text_columns(figures) + 1 + (sizeof cut - 1);
    line[0] = '\0';
    if (text_columns(s->name) + text_columns(figures) <= width)
        add(line, cap, "%s%s", s->name, figures);
    else if (width >= room)
        add(line, cap, "%.*s%s%s", (int)bytes_of_columns(s->name, width - room + 1), s->name,
            cut, figures);
    else
        add(line, cap, "%s", figures + 2);
}
