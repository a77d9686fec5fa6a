// The option scan: an argument vector into the settings and the run's
// reference table (main.h).
//
// Options are read as curl and getopt read them: flags may stand together
// (-bdr), an option that takes a value takes the rest of its argument
// (-m60, -ojoe.asf) or, when nothing follows it there, the next argument,
// whatever that begins with; "--" ends the options, and every argument
// after it is a reference. The whole vector is scanned before anything is
// fetched. A command-line error says what it is, "marrowquill: ..." (an
// unknown option or a value out of its range, then the usage text of an
// invalid option), and the run ends with EXIT_USAGE.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "gui/gui.h"
#include "main/main.h"
#include "util/util.h"

#ifndef MQ_VERSION
#error "MQ_VERSION, the project's version, comes from the build"
#endif

// What the option scan carries from one argument to the next: the options
// in force for the references that follow, and the first of those options
// given since the last reference (none: 0), which the command line must
// not end with.
struct scan_state {
    run_state *run;
    const char *progname;
    int *usage_kind;
    uint16_t port;
    int64_t maxms;
    int group;
    const char *outname;
    int transport;
    const char *quota;          // -Q as given; nullptr: none given
    char trailing;
    const char *trailing_value; // nullptr for -e
};

// Shows the usage of kind; returns result.
static int scan_usage(scan_state *s, int kind, int result)
{
    *s->usage_kind = kind;
    Usage(s->progname, kind);
    return result;
}

// 200: what a message shows of a text from the command line or a list,
// its control characters as \xNN; a longer one is cut, with "...".
enum { SHOWN_CAP = 200 };

static const char *shown(char *buf, const char *text)
{
    if (printable_text_n(buf, SHOWN_CAP - 3, text, 0) < 0) {
        // The cut falls before a character, never inside one.
        size_t n = strlen(buf);
        while (n > 0 && ((unsigned char)buf[n - 1] & 0xC0) == 0x80)
            n--;
        if (n > 0 && (unsigned char)buf[n - 1] >= 0xC0)
            n--;
        memcpy(buf + n, "...", 4);
    }
    return buf;
}

// A command-line error that the invalid-option usage text follows.
static int invalid(scan_state *s) { return scan_usage(s, 2, EXIT_USAGE); }

static int unknown_option(scan_state *s, const char *name)
{
    char buf[SHOWN_CAP];
    gui_seterror("marrowquill: unknown option '%s'\n", shown(buf, name));
    return invalid(s);
}

static int show_version(scan_state *s)
{
    *s->usage_kind = -1;
    gui_showtext("marrowquill %s\n", MQ_VERSION);
    return EXIT_STORED;
}

// An option that applies to the references after it.
static void note_for_references(scan_state *s, char opt, const char *value)
{
    if (!s->trailing) {
        s->trailing = opt;
        s->trailing_value = value;
    }
}

// Adds a reference with the options in force; copy (a line of -i, which
// the table then owns) or nullptr for an argument. -1, or the result of
// the run when memory ran out.
static int add_reference(scan_state *s, const char *text, char *copy)
{
    reference_entry *e = new_reference(s->run);
    if (!e) {
        free(copy);
        gui_criticalerror("Out of memory!\n");
        return EXIT_NOT_STORED;
    }
    e->text = copy ? copy : text;
    e->copy = copy;
    e->port = s->port;
    e->maxms = s->maxms;
    e->outname = s->outname;
    e->transport = s->transport;
    e->quota = s->quota;
    e->group = s->group;
    e->stored = 0;
    e->invalid = 0;
    s->trailing = 0;
    return -1;
}

// ---- -i: a list of references ---------------------------------------------

// One line of a list as it is read: at most URL_CAP characters before its
// LF (511 and the CR of a CR LF end); blanks before and after them are not
// part of the reference.
struct list_line {
    char text[URL_CAP + 1];
    size_t len;
    int toolong;        // a character came past URL_CAP
};

static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The reference of a line, in place: "" for a blank line or a comment.
// -1 when the line is longer than a reference can be, -2 when it holds a
// zero byte.
static int line_reference(list_line *l, char **ref)
{
    if (l->len > 0 && l->text[l->len - 1] == '\r')
        l->len--;
    if (l->toolong || l->len >= URL_CAP)
        return -1;
    size_t start = 0, end = l->len;
    while (start < end && is_blank(l->text[start]))
        start++;
    while (end > start && is_blank(l->text[end - 1]))
        end--;
    *ref = l->text + start;
    if (end == start || l->text[start] == '#') {
        **ref = '\0';
        return 0;
    }
    if (memchr(*ref, '\0', end - start))
        return -2;
    (*ref)[end - start] = '\0';
    return 0;
}

// Takes the line numbered number of the list named name (shown as the
// messages show it). -1 to go on, or the result of the run.
static int take_line(scan_state *s, list_line *l, const char *name, unsigned long long number,
                     int *taken)
{
    char *ref;
    int bad = line_reference(l, &ref);
    if (bad == -1)
        gui_seterror("marrowquill: line %llu of %s is longer than %d characters, more than a "
                     "reference can be.\n", number, name, URL_CAP - 1);
    else if (bad == -2)
        gui_seterror("marrowquill: line %llu of %s holds a zero byte.\n", number, name);
    if (bad < 0)
        return EXIT_USAGE;
    if (ref[0] == '\0')
        return -1;
    char *copy = strdup(ref);
    if (!copy) {
        gui_criticalerror("Out of memory!\n");
        return EXIT_NOT_STORED;
    }
    ++*taken;
    return add_reference(s, copy, copy);
}

// Every line of f. A line longer than a reference ends the reading at its
// URL_CAP + 1st character, so that no input, however long its lines, is
// read past that. LIST_UNREADABLE when reading failed, errno saying why.
enum { LIST_UNREADABLE = -2 };
static int read_lines(scan_state *s, FILE *f, const char *name, int *taken)
{
    list_line l = {};
    unsigned long long number = 1;
    for (;;) {
        int c = getc(f);
        if (c == EOF && ferror(f))
            return LIST_UNREADABLE;
        if (c != '\n' && c != EOF) {
            if (l.len < URL_CAP)
                l.text[l.len++] = (char)c;
            else
                l.toolong = 1;
            if (!l.toolong)
                continue;
        }
        int result = take_line(s, &l, name, number, taken);
        if (result >= 0 || c == EOF)
            return result;
        number++;
        l.len = 0;
    }
}

// -i FILE, -i - for standard input: the references of the list, one a
// line, each as if it stood on the command line in place of -i, with the
// options in force there. Blank lines and lines that begin with '#' are
// passed over.
static int read_list(scan_state *s, const char *path)
{
    char buf[SHOWN_CAP], name[SHOWN_CAP + 2];
    int from_stdin = strcmp(path, "-") == 0;
    if (from_stdin)
        snprintf(name, sizeof name, "standard input");
    else
        snprintf(name, sizeof name, "'%s'", shown(buf, path));
    FILE *f = from_stdin ? stdin : fopen(path, "r");
    if (!f) {
        gui_seterror("marrowquill: cannot read the list %s: %s\n", name, strerror(errno));
        return EXIT_USAGE;
    }
    int taken = 0;
    int result = read_lines(s, f, name, &taken);
    if (result == LIST_UNREADABLE) {
        gui_seterror("marrowquill: cannot read the list %s: %s\n", name, strerror(errno));
        result = EXIT_USAGE;
    } else if (result < 0 && taken == 0) {
        gui_logtext("marrowquill: the list %s holds no reference.\n", name);
    }
    if (from_stdin)
        clearerr(stdin);
    else
        fclose(f);
    return result;
}

// ---- options ----------------------------------------------------------------

static int takes_value(char opt) { return opt && strchr("apPmsotRTilQB", opt) != nullptr; }

// -m and -s: a duration (above), in ms; -1 after the error is said.
static long long duration_value(scan_state *s, char opt, const char *value)
{
    long long ms = duration_ms(value);
    if (ms >= 0)
        return ms;
    char buf[SHOWN_CAP];
    gui_seterror("marrowquill: -%c takes minutes, as a decimal (90, 0.5) or a clock time (m:ss, "
                 "h:mm:ss), from 0 to %ld minutes, not '%s'\n", opt, MAX_MINUTES,
                 shown(buf, value));
    invalid(s);
    return -1;
}

// The options whose value is a whole number, and its range.
static const struct {
    char opt;
    long min, max;
    const char *what;
} numbers[] = {
    {'t', 0, MAX_SECONDS, "a whole number of seconds"},
    {'R', 0, MAX_TRIES, "a whole number of tries"},
    {'p', 1, 65535, "a port number"},
};

// The value of a numeric option: digits alone (no sign, blank or fraction)
// within its range; -1 after the error is said.
static long number_value(scan_state *s, char opt, const char *value)
{
    for (const auto &n : numbers) {
        if (n.opt != opt)
            continue;
        long v = value[0] ? 0 : -1;
        for (const char *p = value; *p && v >= 0; p++)
            v = *p >= '0' && *p <= '9' && v <= (n.max - (*p - '0')) / 10 ? v * 10 + (*p - '0')
                                                                         : -1;
        if (v >= n.min)
            return v;
        char buf[SHOWN_CAP];
        gui_seterror("marrowquill: -%c takes %s from %ld to %ld, not '%s'\n", opt, n.what, n.min,
                     n.max, shown(buf, value));
        invalid(s);
        return -1;
    }
    return -1;
}

// -Q: a size, as wget's -Q reads it (size_bytes); -1 after the error is
// said.
static long long size_value(scan_state *s, const char *value)
{
    int64_t n = size_bytes(value);
    if (n >= 0)
        return n;
    char buf[SHOWN_CAP];
    gui_seterror("marrowquill: -Q takes a size in bytes, or with k, M, G or T for KiB, MiB, GiB "
                 "or TiB (100k, 1.5G), from 0 (no bound) to %lldT, not '%s'\n",
                 (long long)(SIZE_BYTES_MAX >> 40), shown(buf, value));
    invalid(s);
    return -1;
}

// -B: the bit rate that the recorded streams fit in, a whole number of
// kbit/s (0: the best of each group, as without -B), or "all" for every
// stream; into streamcap, bit/s. -1 after the error is said.
enum { BITRATE_KBPS_MAX = 10000000 };
static int bitrate_option(scan_state *s, const char *value)
{
    if (strcmp(value, "all") == 0) {
        streamcap = ASF_STREAMS_ALL;
        return 0;
    }
    long long v = value[0] ? 0 : -1;
    for (const char *p = value; *p && v >= 0; p++)
        v = *p >= '0' && *p <= '9' && v <= (BITRATE_KBPS_MAX - (*p - '0')) / 10
                ? v * 10 + (*p - '0')
                : -1;
    if (v >= 0) {
        streamcap = v * 1000;
        return 0;
    }
    char buf[SHOWN_CAP];
    gui_seterror("marrowquill: -B takes a bit rate in kbit/s from 0 (the best) to %d, or all, "
                 "not '%s'\n", (int)BITRATE_KBPS_MAX, shown(buf, value));
    invalid(s);
    return -1;
}

// -T: the transport of the references that follow, by name.
static int transport_option(scan_state *s, const char *value)
{
    int transport = session_transport_named(value);
    if (transport >= 0) {
        s->transport = transport;
        return -1;
    }
    char buf[SHOWN_CAP];
    gui_seterror("marrowquill: -T takes %s, not '%s'\n", session_transport_names(0),
                 shown(buf, value));
    return invalid(s);
}

// An option with its value. -1 to go on, or the result of the run.
static int value_option(scan_state *s, char opt, char *value)
{
    long long n = strchr("ptR", opt)  ? number_value(s, opt, value)
                  : strchr("ms", opt) ? duration_value(s, opt, value)
                  : opt == 'Q'        ? size_value(s, value)
                  : opt == 'B'        ? bitrate_option(s, value)
                                      : 0;
    if (n < 0)
        return EXIT_USAGE;
    if (strchr("mpoTQ", opt))
        note_for_references(s, opt, value);
    switch (opt) {
    case 'a': {
        char *colon = strchr(value, ':');
        if (!colon) {
            gui_seterror("Invalid syntax for username:password! Forgot colon?\n");
            return EXIT_USAGE;
        }
        *colon = '\0';
        username = value;
        password = colon + 1;
        break;
    }
    case 'P':
        proxy = value;
        proxy_set = 1;
        break;
    case 'p':
        s->port = (uint16_t)n;
        break;
    case 'm':
        s->maxms = n;
        break;
    case 's':
        splitms = n;
        break;
    case 'l':
        linetag = value;
        break;
    case 't':
        idlelimit = (int)n;
        break;
    case 'R':
        reconnects = (int)n;
        break;
    case 'o':
        s->outname = value;
        break;
    case 'Q':
        s->quota = value;
        break;
    case 'T':
        return transport_option(s, value);
    case 'i':
        return read_list(s, value);
    }
    return -1;
}

// An option without a value. -1 to go on, or the result of the run.
static int flag_option(scan_state *s, char opt)
{
    switch (opt) {
    case 'e':
        s->group++;
        note_for_references(s, 'e', nullptr);
        break;
    case 'b':
        batchmode = 1;
        break;
    case 'r':
        createrawfile = 1;
        break;
    case 'd':
        dumpheaders = 1;
        break;
    case 'v':
        verbose = GUI_VERBOSE;
        break;
    case 'q':
        verbose = GUI_QUIET;
        break;
    case '?':
    case 'h':
        return scan_usage(s, 0, EXIT_STORED);
    case 'V':
        return show_version(s);
    }
    return -1;
}

// The options of one argument, argv[*i], which begins with '-' and is not
// "--"; *i moves past the argument of a value that stands there.
static int short_options(scan_state *s, int argc, char **argv, int *i)
{
    char *arg = argv[*i];
    if (arg[1] == '\0')
        return unknown_option(s, arg);
    for (char *p = arg + 1; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (!takes_value(*p) && !strchr("ebrdvq?hV", c)) {
            // A character is named alone, any other byte with its argument.
            char name[3] = {'-', *p, '\0'};
            return unknown_option(s, c > ' ' && c < 0x7F ? name : arg);
        }
        if (!takes_value(*p)) {
            int result = flag_option(s, *p);
            if (result >= 0)
                return result;
            continue;
        }
        char *value = p + 1;
        if (*value == '\0') {
            if (*i + 1 >= argc) {
                gui_seterror("insufficient args\n");
                return EXIT_USAGE;
            }
            value = argv[++*i];
        }
        return value_option(s, *p, value);
    }
    return -1;
}

static int long_option(scan_state *s, const char *arg)
{
    if (strcmp(arg, "--help") == 0)
        return scan_usage(s, 0, EXIT_STORED);
    if (strcmp(arg, "--version") == 0)
        return show_version(s);
    return unknown_option(s, arg);
}

// The command line ends with options for references that do not follow.
// A document's vector is the program's own and may end with a group of
// nothing ("-e"): only the command line is held to it.
static int trailing_options(const scan_state *s)
{
    if (!s->trailing || s->run->scope.depth != 0)
        return -1;
    char buf[SHOWN_CAP];
    gui_seterror("marrowquill: -%c%s%s stands after the last reference; options apply to the "
                 "references that follow them: put it before the URL.\n",
                 s->trailing, s->trailing_value ? " " : "",
                 s->trailing_value ? shown(buf, s->trailing_value) : "");
    return EXIT_USAGE;
}

// -o -: the stream goes to standard output, which takes one stream, in
// order, and cannot be read back: one reference alone, no split into
// files, no reconnection (it would resume or continue what was written),
// and no terminal for the binary bytes. The messages then go to standard
// error. Only the command line is checked; a document's references are
// held to the one stream when they are recorded (session.h).
static int stream_to_stdout(const scan_state *s)
{
    const run_state *run = s->run;
    int count = 0;
    for (int i = 0; i < run->count; i++)
        if (run->refs[i].outname && strcmp(run->refs[i].outname, "-") == 0)
            count++;
    if (count == 0 || run->scope.depth != 0)
        return -1;
    // Every message, the refusals below too, stays out of the stream.
    gui_messages_to_stderr();
    if (count > 1)
        gui_seterror("marrowquill: -o - writes one stream to standard output; it cannot be used "
                     "with %d references.\n", count);
    else if (splitms > 0)
        gui_seterror("marrowquill: -s cannot be used with -o -: a split recording is several "
                     "files.\n");
    else if (reconnects > 0)
        gui_seterror("marrowquill: -R cannot be used with -o -: what standard output took cannot "
                     "be resumed.\n");
    else if (isatty(STDOUT_FILENO))
        gui_seterror("marrowquill: -o - would write binary output to a terminal; send standard "
                     "output to a file or a pipe.\n");
    else
        return -1;
    return EXIT_USAGE;
}

// Where the command line says -o - (standard output takes the stream),
// every message goes to standard error from the start, so that no error
// found before the -o - is read goes into the stream's pipe. A value that
// only looks like it ("-a -o -") sends the messages there too, which does
// no harm.
static void messages_off_stdout(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0)
            return;
        if ((strcmp(argv[i], "-o") == 0 && i + 1 < argc && strcmp(argv[i + 1], "-") == 0) ||
            strcmp(argv[i], "-o-") == 0) {
            gui_messages_to_stderr();
            return;
        }
    }
}

int scan_arguments(run_state *run, int argc, char **argv, int *usage_kind)
{
    if (run->scope.depth == 0)
        messages_off_stdout(argc, argv);
    scan_state s = {run, argc > 0 && argv[0] ? argv[0] : "marrowquill", usage_kind, 80, 0, -1,
                    nullptr, TRANSPORT_BY_SCHEME, nullptr, 0, nullptr};
    *usage_kind = -1;
    int options = 1; // until "--"
    for (int i = 1; i < argc; i++) {
        char *arg = argv[i];
        int result = -1;
        if (!options || arg[0] != '-')
            result = add_reference(&s, arg, nullptr);
        else if (strcmp(arg, "--") == 0)
            options = 0;
        else if (arg[1] == '-')
            result = long_option(&s, arg);
        else
            result = short_options(&s, argc, argv, &i);
        if (result >= 0)
            return result;
    }
    if (run->count == 0)
        return scan_usage(&s, 1, EXIT_USAGE);
    int result = trailing_options(&s);
    return result >= 0 ? result : stream_to_stdout(&s);
}
