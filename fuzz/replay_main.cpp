// Runs a fuzz harness on saved inputs, without libFuzzer: every file named
// on the command line, or every file in a named directory. Used by the
// ordinary test run to replay the seed corpus and every input that once
// made a harness fail.
//
// A named path that does not exist is passed over with a note (the
// directory of inputs that once failed exists only once there was one);
// one that exists but cannot be read is an error, and so is a run that
// replayed no input at all: a test that checked nothing must not pass.
// Exit status 0, or 1 after saying why on stderr.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Replays one file: 1, or 0 after saying why it could not be read.
static int run_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s: %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return 0;
    }
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return 1;
}

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    int count = 0, unreadable = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "no inputs at %s: %s\n", argv[i], strerror(errno));
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            int ok = run_file(argv[i]);
            count += ok;
            unreadable += !ok;
            continue;
        }
        DIR *d = opendir(argv[i]);
        if (!d) {
            fprintf(stderr, "cannot open %s: %s\n", argv[i], strerror(errno));
            unreadable++;
            continue;
        }
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            int ok = run_file(std::string(argv[i]) + "/" + e->d_name);
            count += ok;
            unreadable += !ok;
        }
        closedir(d);
    }
    fprintf(stderr, "replayed %d inputs\n", count);
    if (unreadable > 0) {
        fprintf(stderr, "%d inputs could not be read\n", unreadable);
        return 1;
    }
    if (count == 0) {
        fprintf(stderr, "no input was replayed: nothing was checked\n");
        return 1;
    }
    return 0;
}
