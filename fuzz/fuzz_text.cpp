// URL escaping and decoding, file names and Base64 on arbitrary texts.
// Escaping then decoding gives back any text without '%'.
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
