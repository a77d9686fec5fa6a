// The session's files: the output names (the URL's, the -o template), the
// raw capture, the files of later playlist entries, standard output
// (-o -), and closing; the opening of files and their directories is
// files.cpp.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/gui.h"
#include "session/session.h"
#include "util/util.h"

// 256: a name made from -o has at most 255 bytes, the longest file name
// that Linux's file systems take (NAME_MAX).
enum { TEMPLATE_NAME_CAP = 256 };

// 10000: the files that one run begins (nested runs included): neither a
// server's playlist, nor a split recording, nor a list of references
// makes more.
enum { RUN_FILES_CAP = 10000 };
int files_begun;

// Whether the run may begin another file; when it may not, that is said
// once.
static int may_begin_file(void)
{
    static int said;
    if (files_begun < RUN_FILES_CAP)
        return 1;
    if (!said)
        gui_criticalerror("%d files made by this run; no more are started.\n", RUN_FILES_CAP);
    said = 1;
    return 0;
}

// The name that messages and the front end give standard output.
static const char STDOUT_NAME[] = "standard output";

// Standard output has taken a stream of this run: a process has one, and
// a second stream after the first would not be one that a player reads.
static int stdout_taken;

// Every text of the stream's Content Description that it has, once.
static void log_description(const asf_description *d)
{
    static const char *const labels[DESCRIPTION_FIELDS] = {"Title", "Author", "Copyright",
                                                           "Description", "Rating"};
    for (int i = 0; i < DESCRIPTION_FIELDS; i++)
        if (d->field[i][0] != '\0')
            gui_logtext("%s: %s\n", labels[i], d->field[i]);
}

// The name made from the -o template for a file that begins at now (the
// wall-clock time its first packet stands for): the
// directories it writes as written, and a file name by the rules of a
// URL's name (a template that ends with '/' has the URL's name there).
// The URL's name in w->filename stays, or goes into the template's
// directories, when the file name comes to nothing, and when it does not
// fit, which is said.
static void name_from_template(reference_work *w, const char *tmpl, time_t now)
{
    struct tm start;
    if (!localtime_r(&now, &start))
        memset(&start, 0, sizeof start);
    name_fields f = {&start, w->filename, w->description.field[DESCRIPTION_TITLE]};
    char name[URL_CAP];
    int n = expand_output_name(name, sizeof name, tmpl, &f);
    size_t dir = n > 0 ? directory_length(name) : 0;
    char *file = name + dir;
    // A name from a title may begin with '.' (a hidden file) as a URL's
    // may: it gets the same '_' before it.
    if (n > 0 && file[0] != '\0' &&
        (safe_filename(file, sizeof name - dir) != 0 || strlen(file) >= TEMPLATE_NAME_CAP))
        n = -1;
    if (n < 0)
        gui_seterror("The name made from '-o %s' is longer than %d bytes; the URL's name is "
                     "used.\n", tmpl, TEMPLATE_NAME_CAP - 1);
    // A file name that comes to nothing or does not fit gives way to the
    // URL's, in the directories of the template.
    if (n <= 0 || file[0] == '\0') {
        size_t len = strlen(w->filename);
        if (dir == 0 || dir + len >= sizeof name)
            return;
        memcpy(file, w->filename, len + 1);
    }
    memcpy(w->filename, name, strlen(name) + 1);
}

// The raw capture name: "_raw" before the last '.' of the output file's
// name, or at its end, in the directory of the output, so that each
// capture stands beside its own recording (feed-1_raw.asf beside
// feed-1.asf). Standard output's capture is named after the URL's name, in
// the current directory. 0, or -1 when it does not fit.
static int make_rawfilename(char *raw, const char *outpath)
{
    int dir = (int)directory_length(outpath);
    const char *file = outpath + dir;
    const char *dot = strrchr(file, '.');
    int n = dot ? snprintf(raw, URL_CAP, "%.*s_raw%s", (int)(dot - outpath), outpath, dot)
                : snprintf(raw, URL_CAP, "%s_raw", outpath);
    return n < 0 || n >= URL_CAP || safe_filename(raw + dir, URL_CAP - (size_t)dir) != 0 ? -1
                                                                                       : 0;
}

// Whether the file holds no data packet: nothing past its stream header,
// the Header Object (its size at byte 16) and the Data Object's first 50
// bytes.
static int holds_no_packet(FILE *f)
{
    struct stat st;
    uint8_t head[24];
    if (fstat(fileno(f), &st) != 0)
        return 0;
    if (st.st_size < (off_t)sizeof head)
        return 1;
    if (pread(fileno(f), head, sizeof head, 0) != (ssize_t)sizeof head)
        return 0;
    uint32_t hi, lo;
    get_quad(head + 16, &hi, &lo);
    uint64_t header = (uint64_t)hi << 32 | lo;
    return header >= (uint64_t)st.st_size || (uint64_t)st.st_size - header <= DATA_OBJECT_HEADER;
}

// A live file that this recording made and that holds no packet when it
// is closed (a later entry's or part's, or the first one at the end) is
// removed again: it is still locked, and its name is removed only while it
// names this very file. (An on-demand file stays as it was left: it is
// resumed by the next run.)
static void remove_if_unused(stream_files *sf)
{
    const char *name = sf->w->filename;
    struct stat mine, named;
    if (!sf->created || !holds_no_packet(sf->out) || fstat(fileno(sf->out), &mine) != 0 ||
        lstat(name, &named) != 0 || mine.st_dev != named.st_dev || mine.st_ino != named.st_ino ||
        unlink(name) != 0)
        return;
    gui_logtext("No packet was stored in '%s'; the file is removed.\n", name);
    // Its number is free again for the next file of the name.
    numbered_name *n = &sf->numbered[sf->current.hash % NUMBERED_CAP];
    if (sf->current.hash != 0 && n->hash == sf->current.hash && n->number == sf->current.number)
        n->number--;
}

void close_output(stream_files *sf, int reported)
{
    if (sf->out)
        remove_if_unused(sf);
    if (sf->out && fclose(sf->out) != 0 && !reported) {
        if (sf->w->tostdout)
            gui_criticalerror("Write to standard output failed: %s\n", strerror(errno));
        else
            gui_criticalerror("Write to '%s' failed: %s\n", sf->w->filename, strerror(errno));
        sf->failed = 1;
    }
    sf->out = nullptr;
    sf->created = 0;
    if (sf->started)
        gui_finished_transmission();
    sf->started = 0;
}

// The front end is asked for the file of the recording; the name it
// answers with is the one opened. 0, or -1 when it declined (said).
static int agree_transmission(reference_work *w)
{
    const session_reference *ref = w->ref;
    if (!gui_start_transmission(ref->text, w->filename, URL_CAP, w->buf->info.duration,
                                saturate_int32(ref->maxms))) {
        gui_seterror("transfer cancelled.\n");
        return -1;
    }
    w->filename[URL_CAP - 1] = '\0';
    return 0;
}

// The next entry of a playlist goes into a new file, named as the URL
// names it (or the template, from the entry's own header) by the live
// rule: feed.asf, feed-1.asf, ...
FILE *open_next_entry(void *ctx, int64_t part_ms, const char **name)
{
    stream_files *sf = (stream_files *)ctx;
    reference_work *w = sf->w;
    if (w->tostdout) {
        // A second stream on standard output would follow the first's
        // end, which no player reads on.
        gui_seterror("The server begins another entry of its playlist; standard output takes "
                     "one stream, so the recording ends here.\n");
        sf->failed = 1;
        return nullptr;
    }
    close_output(sf, 0);
    // Each file is named when it begins: a template's time fields give its
    // own start time, which for a part of a split recording is the time
    // its first packet stands for: the recording's start and the stream
    // time before the part (the parts come faster than real time when the
    // server sends ahead).
    memcpy(w->filename, w->basename, sizeof w->filename);
    time_t begins = part_ms >= 0 ? w->started + (time_t)(part_ms / 1000) : time(nullptr);
    if (w->ref->outname)
        name_from_template(w, w->ref->outname, begins);
    if (!may_begin_file()) {
        sf->failed = 1;
        return nullptr;
    }
    propose_broadcast_name(sf, w->filename);
    if (agree_transmission(w) != 0) {
        sf->failed = 1;
        return nullptr;
    }
    sf->started = 1;
    if (linetag && linetag[0] == '\0')
        gui_settag(w->filename);
    sf->out = output_directories(w) == 0 ? open_broadcast(sf, w->filename, &sf->created)
                                         : nullptr;
    if (!sf->out)
        sf->failed = 1;
    *name = w->filename;
    return sf->out;
}

// The raw capture file (-r), named after the output file. On demand it is
// appended to, as the download it belongs to is resumed; live it is
// created, exclusively, as the recording's file is: a capture that exists
// is another recording's and is left alone. Any failure but a symbolic
// link leaves the transfer without one; a link ends the reference (-1).
static int open_raw(reference_work *w, int live, FILE **raw)
{
    int created = 0;
    *raw = nullptr;
    if (make_rawfilename(w->rawfilename, w->tostdout ? w->basename : w->filename) == 0) {
        gui_logtext("Opening raw file '%s' for output\n", w->rawfilename);
        int fd = -1;
        if (live) {
            created = 1;
            fd = open(w->rawfilename, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW |
                                          O_CLOEXEC, 0666);
            struct stat st;
            if (fd < 0 && errno == EEXIST && lstat(w->rawfilename, &st) == 0 &&
                S_ISLNK(st.st_mode))
                errno = ELOOP;
        } else {
            fd = open_nofollow(w->rawfilename, O_WRONLY | O_APPEND, &created);
        }
        if (fd < 0 && errno == ELOOP) {
            open_failed(w->rawfilename, created);
            return -1;
        }
        if (fd < 0 && errno == EEXIST) {
            gui_seterror("The raw file '%s' exists already; no raw capture is made.\n",
                         w->rawfilename);
            return 0;
        }
        // A capture that another recording holds (a file of the name that
        // it records into) is left to it.
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            close(fd);
            gui_seterror("The raw file '%s' is being written by another recording; no raw "
                         "capture is made.\n", w->rawfilename);
            return 0;
        }
        *raw = fd >= 0 ? fdopen(fd, "ab") : nullptr;
        int err = errno;
        if (!*raw && fd >= 0)
            close(fd);
        if (!*raw)
            gui_seterror("Failed to open '%s': %s\n", w->rawfilename, strerror(err));
    } else {
        gui_seterror("Failed to open '%s_raw': the name is too long.\n", w->filename);
    }
    return 0;
}

// The output file, and the raw file when -r asks for one. Returns 0, or -1
// when the reference ends here; an output file created for it is then
// removed again.
static int open_outputs(stream_files *sf, int live, FILE **raw)
{
    reference_work *w = sf->w;
    int created = 0;
    *raw = nullptr;
    if (output_directories(w) != 0)
        return -1;
    sf->out = live ? open_broadcast(sf, w->filename, &created)
                   : open_ondemand(w->filename, &created);
    if (!sf->out)
        return -1;
    if (!live && created)
        files_begun++;
    // A live file made here that ends the recording without a packet is
    // removed again; an on-demand one stays, for the next run to resume.
    sf->created = live && created;
    if (createrawfile && open_raw(w, live, raw) != 0) {
        fclose(sf->out);
        sf->out = nullptr;
        if (created)
            unlink(w->filename);
        return -1;
    }
    return 0;
}

// The name of the first file: the URL's last path segment, unescaped and
// made a valid name (also kept as the base of the names of later files),
// or the -o template's; live, by the live rule. 0, or -1 when the URL's
// name is no safe file name (said).
static int name_output(reference_work *w, stream_files *sf, const char *segment, int live)
{
    unescape_url_string(w->basename, segment);
    generate_valid_filename(w->basename);
    memcpy(w->filename, w->basename, sizeof w->filename);
    if (safe_filename(w->filename, URL_CAP) != 0) {
        gui_seterror("Failed to open '%s'.\n", w->filename);
        return -1;
    }
    memcpy(w->basename, w->filename, sizeof w->basename);
    log_description(&w->description);
    w->started = time(nullptr);
    if (w->tostdout)
        memcpy(w->filename, STDOUT_NAME, sizeof STDOUT_NAME);
    else if (w->ref->outname)
        name_from_template(w, w->ref->outname, w->started);
    // A URL path that ends in '/' names no file to store under.
    if (w->filename[0] == '\0') {
        gui_criticalerror("The URL names no file; give one with -o.\n");
        return -1;
    }
    // The front end is offered the name that would be opened; the rule is
    // applied again to the name it answers with.
    if (live && !w->tostdout)
        propose_broadcast_name(sf, w->filename);
    if (linetag && linetag[0] == '\0')
        gui_settag(w->filename);
    return 0;
}

// Standard output as the stream's file (-o -), written through a
// descriptor of its own, and the raw capture in the current directory.
// It is never resumed: what it took cannot be read back. 0, or -1 when the
// reference ends here (said).
static int open_stdout(reference_work *w, int live, FILE **out, FILE **raw)
{
    *out = *raw = nullptr;
    if (stdout_taken) {
        gui_criticalerror("Standard output has taken a stream of this run already; this one is "
                          "not recorded.\n");
        return -1;
    }
    gui_logtext("Writing the stream to standard output\n");
    int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    *out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!*out) {
        gui_criticalerror("Failed to open standard output: %s\n", strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    stdout_taken = 1;
    if (createrawfile && open_raw(w, live, raw) != 0) {
        fclose(*out);
        *out = nullptr;
        return -1;
    }
    return 0;
}

int begin_outputs(reference_work *w, int live, stream_files *sf, FILE **raw)
{
    const char *urlpath = w->buf->urlpath;
    const char *segment = strrchr(urlpath, '/');
    segment = segment ? segment + 1 : urlpath;
    *raw = nullptr;
    const char *outname = w->ref->outname;
    w->tostdout = outname && strcmp(outname, "-") == 0;
    if (name_output(w, sf, segment, live) != 0)
        return -1;
    // An on-demand file that exists is resumed, not made; standard output
    // is no file.
    struct stat st;
    if (!w->tostdout && (live || lstat(w->filename, &st) != 0) && !may_begin_file())
        return -1;
    if (agree_transmission(w) != 0)
        return -1;
    sf->started = 1;
    if ((w->tostdout ? open_stdout(w, live, &sf->out, raw) : open_outputs(sf, live, raw)) != 0) {
        gui_finished_transmission();
        sf->started = 0;
        return -1;
    }
    return 0;
}
