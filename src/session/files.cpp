// The session's files on disk: the directories of the -o template, made
// without following a symbolic link; opening a file without following
// one, a stored stream's for resuming, a live recording's by the live
// rule (feed.asf, feed-1.asf, ...) under the names it has tried.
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

// 10000: the names a live recording tries for one file.
enum { NAME_TRIES = 10000 };

// FNV-1a of a name, never 0 (an empty slot).
static uint64_t name_hash(const char *name)
{
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char *c = (const unsigned char *)name; *c; c++)
        h = (h ^ *c) * 1099511628211ull;
    return h ? h : 1;
}

// The first number to try for a live file named name: the one after the
// last used with it, or 0 (the name itself).
static int first_number(const stream_files *sf, const char *name)
{
    uint64_t h = name_hash(name);
    const numbered_name *n = &sf->numbered[h % NUMBERED_CAP];
    return n->hash == h && n->number < INT_MAX - NAME_TRIES ? n->number + 1 : 0;
}

static void note_number(stream_files *sf, uint64_t hash, int number)
{
    numbered_name *n = &sf->numbered[hash % NUMBERED_CAP];
    n->hash = hash;
    n->number = number;
    sf->current = *n;
}

// Where the file name of a path begins: after its last '/'. The
// directories before it are those that the -o template wrote.
size_t directory_length(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? (size_t)(slash + 1 - path) : 0;
}

// The directories of the -o template that stand before its first field:
// those it names as written, which may be symbolic links the user made. A
// directory that a field helps to write comes after them.
static int literal_directories(const char *tmpl)
{
    int n = 0;
    for (const char *p = tmpl; *p && *p != '%'; p++)
        n += *p == '/';
    return n;
}

// The directories of a template's path that can be made before the probe:
// those before the first that %n or %t (known from the stream) helps to
// write.
static int early_directories(const char *tmpl)
{
    int n = 0;
    for (const char *p = tmpl; *p; p++) {
        if (*p == '%' && p[1] != '\0') {
            if (p[1] == 'n' || p[1] == 't')
                break;
            p++;
        } else {
            n += *p == '/';
        }
    }
    return n;
}

// Makes the directories of path, the first count of them (all of its
// directories at most), one by one from the current directory (or from
// "/"), as curl --create-dirs does: a missing one is made, mode 0777 less
// the umask. Each is opened in the one before it; the first literal ones
// (those the template names as written) are followed as the system
// follows them, every later one with O_NOFOLLOW, so that a symbolic link
// in a directory that a field wrote is never gone through, and no field
// leads outside the directories that the template names. 0, or -1 (said).
static int make_directories(const char *path, int count, int literal)
{
    int fd = open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        gui_criticalerror("The directory of '%s' cannot be used: %s\n", path, strerror(errno));
        return -1;
    }
    const char *p = path;
    int index = 0;
    for (const char *slash; index < count && (slash = strchr(p, '/')) != nullptr;
         p = slash + 1, index++) {
        size_t n = (size_t)(slash - p);
        // "/x" and "a//b": no directory between two '/'.
        if (n == 0)
            continue;
        char name[URL_CAP], shown[URL_CAP];
        if (n >= sizeof name)
            break;
        memcpy(name, p, n);
        name[n] = '\0';
        snprintf(shown, sizeof shown, "%.*s", (int)(slash - path), path);
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (index >= literal ? O_NOFOLLOW : 0);
        int next = openat(fd, name, flags);
        if (next < 0 && errno == ENOENT) {
            if (mkdirat(fd, name, 0777) != 0 && errno != EEXIST) {
                gui_criticalerror("Cannot make the directory '%s': %s\n", shown, strerror(errno));
                close(fd);
                return -1;
            }
            // The directory made here, never a link that came meanwhile.
            next = openat(fd, name, flags | O_NOFOLLOW);
        }
        if (next < 0) {
            int err = errno;
            struct stat st;
            if ((err == ENOTDIR || err == ELOOP) && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                gui_criticalerror("'%s' is a symbolic link; no directory of the recording is made "
                                  "or used through it.\n", shown);
            else if (err == ENOTDIR)
                gui_criticalerror("'%s' is not a directory.\n", shown);
            else
                gui_criticalerror("The directory '%s' cannot be used: %s\n", shown, strerror(err));
            close(fd);
            return -1;
        }
        close(fd);
        fd = next;
    }
    close(fd);
    return 0;
}

// The directories of the output path that the -o template wrote, all of
// them. 0, or -1 (said).
int output_directories(const reference_work *w)
{
    const char *tmpl = w->ref->outname;
    return make_directories(w->filename, INT_MAX, tmpl ? literal_directories(tmpl) : INT_MAX);
}

int early_output_directories(const reference_work *w)
{
    const char *tmpl = w->ref->outname;
    if (!tmpl || strcmp(tmpl, "-") == 0)
        return 0;
    int count = early_directories(tmpl);
    if (count == 0)
        return 0;
    time_t now = time(nullptr);
    struct tm start;
    if (!localtime_r(&now, &start))
        memset(&start, 0, sizeof start);
    name_fields f = {&start, "", ""};
    char name[URL_CAP];
    // A name that does not fit is said when the recording is named.
    if (expand_output_name(name, sizeof name, tmpl, &f) <= 0)
        return 0;
    return make_directories(name, count, literal_directories(tmpl));
}

// Opens name (in the current directory, or in the directories of -o)
// without following a symbolic link in its place: an existing file as it
// is, with flags, or else a new one, created exclusively, so that neither
// a link nor a file that appears meanwhile is ever written through or
// truncated. *created tells which. Returns the
// descriptor, or -1 with errno (ELOOP: a symbolic link).
int open_nofollow(const char *name, int flags, int *created)
{
    // A name that appears between the two calls is opened as it then is;
    // one that keeps coming and going gives up after a few rounds.
    for (int round = 0; round < 3; round++) {
        *created = 0;
        int fd = open(name, flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        *created = 1;
        fd = open(name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Says why name did not open, in the system's words; a symbolic link is
// never written through.
void open_failed(const char *name, int)
{
    if (errno == ELOOP)
        gui_seterror("'%s' is a symbolic link, not written.\n", name);
    else
        gui_seterror("Failed to open '%s': %s\n", name, strerror(errno));
}

// The file of a stored stream: an existing one is read and written in
// place (it is resumed where it ends), never truncated; a missing one is
// created.
FILE *open_ondemand(const char *name, int *created)
{
    gui_logtext("Opening file '%s' for output\n", name);
    int fd = -1;
    for (int round = 0; round < 3; round++) {
        fd = open_nofollow(name, O_RDWR, created);
        // Every recording holds the exclusive lock of its file until it
        // closes it: a download that finds the lock taken leaves the file
        // to the one that holds it. (Where the file system keeps no locks,
        // it goes on.)
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            gui_criticalerror("The file '%s' is being written by another recording; it is left "
                              "to that one.\n", name);
            close(fd);
            return nullptr;
        }
        // A file that the recording holding it removed meanwhile (it held
        // no packet) is opened anew.
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_nlink > 0)
            break;
        close(fd);
        fd = -1;
        errno = ENOENT;
    }
    FILE *f = fd >= 0 ? fdopen(fd, "rb+") : nullptr;
    if (!f) {
        open_failed(name, *created);
        if (fd >= 0)
            close(fd);
    }
    return f;
}

// Takes name for a live recording: created here, or an empty regular file
// of which this program gets the exclusive lock. Every recording holds
// that lock on its file until it closes it, so two recordings started
// together never share a file. 1 taken, 0 not (the next name is tried),
// -1 after a failure that ends the search (errno set; *created tells the
// kind).
static int take_broadcast_name(const char *name, int *fd, int *created)
{
    *created = 1;
    *fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (*fd < 0 && errno != EEXIST)
        return -1;
    if (*fd < 0) {
        *created = 0;
        *fd = open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (*fd < 0)
            return errno == ELOOP ? -1 : 0;
    }
    // Where the file system keeps no locks, a file created here is this
    // recording's all the same; an existing one is not taken.
    int locked = flock(*fd, LOCK_EX | LOCK_NB) == 0 || (*created && errno != EWOULDBLOCK);
    struct stat st;
    // A file that another recording removed (it held no packet) after
    // this one opened it has no name any more.
    if (locked && fstat(*fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
        st.st_nlink > 0)
        return 1;
    close(*fd);
    *fd = -1;
    return 0;
}

// A live broadcast never replaces an earlier recording: when the name is
// not free (above), the first free one of name-1.ext, name-2.ext, ... is
// used (name-1 without an extension), and filename becomes it.
// The i-th name a live recording of filename may take: filename itself,
// then name-1.ext, name-2.ext, ... (name-1 without an extension). 0, or -1
// when it does not fit.
static int broadcast_candidate(char *candidate, const char *filename, int i)
{
    // The number goes into the file name, never into a directory's.
    size_t dir = directory_length(filename);
    const char *dot = strrchr(filename + dir, '.');
    int stem = dot ? (int)(dot - filename) : (int)strlen(filename);
    int n = i == 0 ? snprintf(candidate, URL_CAP, "%s", filename)
                   : snprintf(candidate, URL_CAP, "%.*s-%d%s", stem, filename, i, dot ? dot : "");
    // A name with an empty stem (".asf") gives "-1.asf": the '_' rule of
    // names applies to every candidate's file name.
    return n < 0 || n >= URL_CAP || safe_filename(candidate + dir, URL_CAP - dir) != 0 ? -1 : 0;
}

// The name a live recording of filename would take now, for the front end
// to see: the first that is free or an empty file, or a symbolic link in
// the way, which opening refuses. Opening applies the rule again, with
// exclusive creation.
// The search goes on from the last number this recording used with the
// name (sf), so that every file of a playlist costs a few tries; the
// number offered is noted once the file is opened.
void propose_broadcast_name(stream_files *sf, char *filename)
{
    char candidate[URL_CAP];
    int first = first_number(sf, filename);
    for (int i = first; i < first + NAME_TRIES && broadcast_candidate(candidate, filename, i) == 0;
         i++) {
        struct stat st;
        if (lstat(candidate, &st) != 0 ? errno == ENOENT
                                       : S_ISLNK(st.st_mode) ||
                                             (S_ISREG(st.st_mode) && st.st_size == 0)) {
            sf->proposed = numbered_name{name_hash(filename), i};
            memcpy(filename, candidate, strlen(candidate) + 1);
            return;
        }
    }
}

FILE *open_broadcast(stream_files *sf, char *filename, int *created)
{
    char candidate[URL_CAP];
    int fd = -1, taken = 0, i = first_number(sf, filename), last = i + NAME_TRIES;
    for (; i < last && broadcast_candidate(candidate, filename, i) == 0 &&
           (taken = take_broadcast_name(candidate, &fd, created)) == 0;
         i++) {
    }
    if (taken == 1) {
        // The name offered was made from another one, whose numbers go on.
        if (sf->proposed.hash != 0)
            note_number(sf, sf->proposed.hash, sf->proposed.number);
        else
            note_number(sf, name_hash(filename), i);
        files_begun++;
    }
    sf->proposed = numbered_name{};
    FILE *f = taken == 1 ? fdopen(fd, "rb+") : nullptr;
    // No free name counts as a file that could not be created.
    int err = taken == 0 ? EEXIST : errno;
    if (taken == 0)
        *created = 1;
    if (taken == 1)
        memcpy(filename, candidate, strlen(candidate) + 1);
    gui_logtext("Opening file '%s' for output\n", filename);
    if (!f) {
        if (fd >= 0)
            close(fd);
        errno = err;
        open_failed(filename, *created);
    }
    return f;
}
