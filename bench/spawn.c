/* spawn.c: runs benchmark contenders and prints what wait4 says of them.
 *
 *   spawn LOGFILE COMMAND [ARG...]
 *   spawn --swarm N DIR COMMAND [ARG...]
 *
 * The first form runs the command with stdin from /dev/null and stdout and
 * stderr into LOGFILE. On its exit one line goes to stdout:
 *
 *   <wall s> <user s> <sys s> <peak RSS kB> <exit status>
 *
 * (exit status 128 + signal for a killed command, 127 when exec failed).
 *
 * The second form starts N copies of the command at once, copy k in the
 * directory DIR/k (made here) with its stdout and stderr in DIR/k/log, and
 * prints one such line per copy, "<k> " in front, as each one ends. N is
 * at most 5000.
 *
 * Why not start the contender from the Python runner directly: the kernel
 * keeps the largest resident set a process ever had, across exec, and a
 * child forked (or vforked) from a 13 MB interpreter starts with that
 * interpreter's pages, so ru_maxrss would report the interpreter. Forked
 * from this small program, the child's peak is its own plus the few pages
 * of this launcher, about what any shell adds (bench/run.py measures that
 * floor with /bin/true and reports it).
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { SWARM_MAX = 5000 };

static double seconds(struct timeval tv)
{
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Starts argv in dir (or here), stdin from /dev/null, stdout and stderr
 * into logpath. */
static pid_t start(const char *dir, const char *logpath, char **argv)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (dir && chdir(dir) != 0)
        _exit(127);
    int log = open(logpath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (log < 0 || null < 0)
        _exit(127);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    close(log);
    close(null);
    execvp(argv[0], argv);
    _exit(127);
}

static void report(const char *prefix, double wall, int status, const struct rusage *ru)
{
    int code = WIFEXITED(status) ? WEXITSTATUS(status)
                                 : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
    printf("%s%.6f %.6f %.6f %ld %d\n", prefix, wall, seconds(ru->ru_utime),
           seconds(ru->ru_stime), ru->ru_maxrss, code);
}

static int swarm(int n, const char *dir, char **argv)
{
    static pid_t pids[SWARM_MAX];
    static double started[SWARM_MAX];
    if (n < 1 || n > SWARM_MAX) {
        fprintf(stderr, "spawn: --swarm takes 1 to %d copies\n", SWARM_MAX);
        return 2;
    }
    for (int k = 0; k < n; k++) {
        char sub[4096];
        snprintf(sub, sizeof sub, "%s/%d", dir, k);
        if (mkdir(sub, 0755) != 0) {
            perror("spawn: mkdir");
            return 2;
        }
        started[k] = now();
        pids[k] = start(sub, "log", argv);
        if (pids[k] < 0) {
            perror("spawn: fork");
            return 2;
        }
    }
    for (int left = n; left > 0; left--) {
        int status = 0;
        struct rusage ru;
        pid_t pid = wait4(-1, &status, 0, &ru);
        if (pid < 0) {
            perror("spawn: wait4");
            return 2;
        }
        for (int k = 0; k < n; k++) {
            if (pids[k] == pid) {
                char prefix[32];
                snprintf(prefix, sizeof prefix, "%d ", k);
                report(prefix, now() - started[k], status, &ru);
                break;
            }
        }
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 5 && strcmp(argv[1], "--swarm") == 0)
        return swarm(atoi(argv[2]), argv[3], argv + 4);
    if (argc < 3) {
        fprintf(stderr, "usage: spawn LOGFILE COMMAND [ARG...]\n"
                        "       spawn --swarm N DIR COMMAND [ARG...]\n");
        return 2;
    }
    double t0 = now();
    pid_t pid = start(NULL, argv[1], argv + 2);
    if (pid < 0) {
        perror("spawn: fork");
        return 2;
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) {
        perror("spawn: wait4");
        return 2;
    }
    report("", now() - t0, status, &ru);
    return 0;
}
