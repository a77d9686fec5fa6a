// URL escaping and decoding, file names, control escapes, output name
// templates and Base64 on arbitrary texts. Escaping then decoding gives
// back any text without '%'; an escaped text holds no control byte; an
// output name has no '/', no leading '-', and is neither "." nor "..".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fuzz_common.h"
#include "util/util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_silence();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = '\0';
    size_t len = strlen(text);

    char *escaped = (char *)malloc(3 * len + 1);
    escape_url_string(escaped, text);
    char *decoded = (char *)malloc(3 * len + 1);
    unescape_url_string(decoded, escaped);
    if (!strchr(text, '%') && strcmp(decoded, text) != 0)
        abort();
    char small[512];
    int n = escape_url_string_n(small, sizeof small, text);
    if (n >= 0 && strcmp(small, escaped) != 0)
        abort();

    unescape_url_string(decoded, text);
    generate_valid_filename(decoded);
    if (strchr(decoded, '/'))
        abort();

    char *shown = (char *)malloc(4 * len + 1);
    if (escape_controls_n(shown, 4 * len + 1, text) < 0)
        abort();
    for (const char *c = shown; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7F)
            abort();
    // The text as the template, and as the URL's name and the title.
    struct tm start = {};
    name_fields f = {&start, text, shown};
    char name[256];
    n = expand_output_name(name, sizeof name, text, &f);
    if (n > 0 && (strchr(name, '/') || name[0] == '-' || strcmp(name, ".") == 0 ||
                  strcmp(name, "..") == 0 || (size_t)n != strlen(name)))
        abort();
    free(shown);

    char *b64 = (char *)malloc(4 * (len / 3 + 1) + 1);
    int stored = base64enc(text, b64);
    if (stored != (int)(4 * ((len + 2) / 3) + 1) || strlen(b64) + 1 != (size_t)stored)
        abort();

    free(b64);
    free(decoded);
    free(escaped);
    free(text);
    return 0;
}
