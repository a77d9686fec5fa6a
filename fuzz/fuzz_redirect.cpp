// The redirection document scanners (markup, reference list, plain list)
// through parse_redirection, with the nested run replaced by a check of the
// argument vector it would get. The first byte chooses the source rules
// (reply body or local file) and the carried-over settings; with its bit 3
// every reference of a nested run gets the input again as its server's
// reply, as from a server that names itself, and the budget of the run
// must bound how many documents and references are followed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "fuzz_common.h"
#include "redirect/redirect.h"

static const uint8_t *echo;   // the document every reference gets back; or null
static uint32_t echo_len;
static int documents, references;

static int check_vector(int argc, char **argv, const redirect_scope *scope)
{
    if (argc < 1 || argc > 100 || strcmp(argv[0], "Marrowquill") != 0)
        abort();
    if (scope->depth > REDIRECT_MAX_DEPTH || ++documents > REDIRECT_MAX_DOCUMENTS)
        abort();
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // Only the options the scanner adds itself may begin with '-'.
        if (a[0] == '-' && strcmp(a, "-e") && strcmp(a, "-m") && strcmp(a, "-p"))
            abort();
        if (a[0] == '-' || (i > 1 && (!strcmp(argv[i - 1], "-m") || !strcmp(argv[i - 1], "-p"))))
            continue;
        if (++references > REDIRECT_MAX_REFERENCES)
            abort();
        if (echo) {
            redirect_scope from = *scope;
            from.origin_host = "self";
            int nested;
            redirect_run(nullptr, echo, echo_len, 0, 80, &from, &nested);
        }
    }
    return 0;
}

static char path[64];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_silence();
    redirect_set_runner(check_vector);
    snprintf(path, sizeof path, "/tmp/mq-fuzz-doc-%d.asx", (int)getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int mode = data[0];
    data++, size--;
    int32_t minutes = (mode & 2) ? 5 : 0;
    uint16_t port = (mode & 4) ? 8080 : 80;
    documents = references = 0;
    echo = nullptr;
    if (mode & 1) {
        FILE *f = fopen(path, "wb");
        if (!f)
            return 0;
        fwrite(data, 1, size, f);
        fclose(f);
        parse_redirection(path, nullptr, 0, minutes, port);
        unlink(path);
    } else {
        uint8_t *copy = fuzz_copy(data, size);
        if (mode & 8) {
            echo = copy;
            echo_len = (uint32_t)size;
        }
        parse_redirection(nullptr, copy, (uint32_t)size, minutes, port);
        free(copy);
    }
    return 0;
}
