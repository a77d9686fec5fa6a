/* spawn.c: runs one benchmark contender and prints what wait4 says of it.
 *
 *   spawn LOGFILE COMMAND [ARG...]
 *
 * The command runs with stdin from /dev/null and stdout and stderr into
 * LOGFILE. On its exit one line goes to stdout:
 *
 *   <wall s> <user s> <sys s> <peak RSS kB> <exit status>
 *
 * (exit status 128 + signal for a killed command, 127 when exec failed).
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
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval tv)
{
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: spawn LOGFILE COMMAND [ARG...]\n");
        return 2;
    }
    int log = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0) {
        perror("spawn: open");
        return 2;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) {
        perror("spawn: fork");
        return 2;
    }
    if (pid == 0) {
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) {
        perror("spawn: wait4");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    int code = WIFEXITED(status) ? WEXITSTATUS(status)
                                 : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
    printf("%.6f %.6f %.6f %ld %d\n", wall, seconds(ru.ru_utime), seconds(ru.ru_stime),
           ru.ru_maxrss, code);
    return 0;
}
