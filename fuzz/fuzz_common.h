// Shared by the harnesses: the program's messages go to standard output,
// which the harnesses silence; libFuzzer reports on standard error.
#ifndef MQ_FUZZ_COMMON_H
#define MQ_FUZZ_COMMON_H

#include <cstdio>

static inline void fuzz_silence(void)
{
    if (!freopen("/dev/null", "w", stdout))
        fclose(stdout);
}

#endif
