// The option values that are read as text alone: a duration, in minutes
// or as a clock time, and the digits and fractions it is made of.
#include <cstring>

#include "main/main.h"

// Digits at *p, at least one and at most max_digits, into *v; *p moves past
// them. -1 when there are none or more.
static int digits(const char **p, int max_digits, long long *v)
{
    int n = 0;
    *v = 0;
    for (; **p >= '0' && **p <= '9'; ++*p, n++) {
        if (n == max_digits)
            return -1;
        *v = *v * 10 + (**p - '0');
    }
    return n > 0 ? 0 : -1;
}

// The part of a unit (a minute, a second) that ".ddd" at *p stands for, in
// ms of a unit of unit_ms, cut to the millisecond; *p moves past it. 0
// when no '.' stands there; -1 for a '.' without digits.
static int fraction(const char **p, long long unit_ms, long long *ms)
{
    *ms = 0;
    if (**p != '.')
        return 0;
    ++*p;
    long long num = 0, den = 1;
    int n = 0;
    // Nine digits take a minute below a microsecond; more change nothing.
    for (; **p >= '0' && **p <= '9'; ++*p, n++) {
        if (n < 9) {
            num = num * 10 + (**p - '0');
            den *= 10;
        }
    }
    if (n == 0)
        return -1;
    *ms = num * unit_ms / den;
    return 0;
}

// A duration as ffmpeg and a clock write it: minutes as a decimal ("90",
// "0.5"), or a clock time, "m:ss" or "h:mm:ss", its seconds with a
// fraction or not ("0:30", "1:00:00", "0:07.5"). The milliseconds, or -1
// for anything else, beyond MAX_MS, or not 0 and below a millisecond.
long long duration_ms(const char *text)
{
    const char *p = text;
    long long first, ms;
    if (*p == '.') {
        first = 0;
    } else if (digits(&p, 12, &first) != 0) {
        return -1;
    }
    if (*p != ':') {
        if (fraction(&p, 60000, &ms) != 0 || *p != '\0' || first > MAX_MINUTES)
            return -1;
        ms += first * 60000;
        // A nonzero value that comes to less than a millisecond would be
        // read as none.
        return ms <= MAX_MS && (ms > 0 || strspn(text, "0.") == strlen(text)) ? ms : -1;
    }
    if (text[0] == '.')
        return -1;
    // The fields after the first: two digits each, below 60.
    long long fields[2];
    int count = 0;
    while (*p == ':' && count < 2) {
        p++;
        const char *start = p;
        if (digits(&p, 2, &fields[count]) != 0 || p - start != 2 || fields[count] >= 60)
            return -1;
        count++;
    }
    long long part;
    if (fraction(&p, 1000, &part) != 0 || *p != '\0')
        return -1;
    long long hours = count == 2 ? first : 0;
    long long minutes = count == 2 ? fields[0] : first;
    long long seconds = fields[count - 1];
    if (hours > MAX_MINUTES / 60 + 1 || minutes > MAX_MINUTES)
        return -1;
    ms = ((hours * 60 + minutes) * 60 + seconds) * 1000 + part;
    return ms <= MAX_MS ? ms : -1;
}
