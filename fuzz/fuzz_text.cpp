// URL escaping and decoding, file names, the printable form, output name
// templates, Base64, the host and port of a URL and no_proxy lists on
// arbitrary texts. Escaping then decoding gives
// back any text without '%'; neither a printable text nor a safe name holds
// a control character, and a safe name never begins with '.' or '-'; an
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
    char *name = (char *)malloc(len + 2);
    memcpy(name, decoded, strlen(decoded) + 1);
    if (safe_filename(name, len + 2) != 0 || name[0] == '.' || name[0] == '-')
        abort();
    for (const char *p = name; *p; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7F)
            abort();

    char *shown = (char *)malloc(4 * len + 1);
    if (printable_text_n(shown, 4 * len + 1, text, size > 0 && (data[0] & 1)) < 0)
        abort();
    for (const char *p = shown; *p; p++)
        if (((unsigned char)*p < 0x20 && *p != '\n' && *p != '\r') || *p == 0x7F)
            abort();
    char cut[16];
    int shown_len = printable_text_n(cut, sizeof cut, text, 0);
    if (shown_len >= (int)sizeof cut || strlen(cut) >= sizeof cut)
        abort();

    // The text as the template, and as the URL's name and the title.
    struct tm start = {};
    name_fields f = {&start, text, shown};
    char outname[256];
    int outlen = expand_output_name(outname, sizeof outname, text, &f);
    // Only the template's own '/' stand in the name; no field adds one.
    size_t slashes = 0, template_slashes = 0;
    for (const char *p = outname; *p; p++)
        slashes += *p == '/';
    for (const char *p = text; *p; p++)
        template_slashes += *p == '/';
    const char *file = strrchr(outname, '/');
    file = file ? file + 1 : outname;
    if (outlen > 0 && (slashes > template_slashes || file[0] == '-' || strcmp(file, ".") == 0 ||
                       strcmp(file, "..") == 0 || (size_t)outlen != strlen(outname)))
        abort();

    char *b64 = (char *)malloc(4 * (len / 3 + 1) + 1);
    int stored = base64enc(text, b64);
    if (stored != (int)(4 * ((len + 2) / 3) + 1) || strlen(b64) + 1 != (size_t)stored)
        abort();

    // The text as a URL's authority (its bytes, not only up to a zero) and
    // as a no_proxy list: a host that is split off fits its buffer, holds
    // no byte that cannot stand in a Host line (the text was escaped), and
    // comes back in a Host text that fits; nothing is read past the text.
    char host[64];
    uint16_t port = 80;
    if (split_authority(escaped, strlen(escaped), host, sizeof host, &port) == 0) {
        size_t hostlen = strlen(host);
        if (hostlen == 0 || hostlen >= sizeof host || port == 0)
            abort();
        for (const char *p = host; *p; p++)
            if ((unsigned char)*p <= 0x20 || *p == 0x7F || *p == '[' || *p == ']')
                abort();
        char hosttext[2 * sizeof host + 8];
        if (url_host_text(hosttext, sizeof hosttext, host, port, 80) < 0)
            abort();
    }
    split_authority((const char *)data, size, host, sizeof host, &port);
    no_proxy_matches(text, "www.example.com");
    no_proxy_matches("example.com, .example.org,*x", text);

    free(b64);
    free(shown);
    free(name);
    free(decoded);
    free(escaped);
    free(text);
    return 0;
}
