// Hosts and addresses: the authority of a URL split into host and port,
// the host as a Host line names it, and the no_proxy list's match.
#include "util/util.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <arpa/inet.h>
#include <sys/socket.h>

static int hex_or_address_mark(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
           c == ':' || c == '.';
}

// The length of a bracket at text (n bytes): '[' or its escape %5B (1 or
// 3), or ']' and %5D; 0 when there is none.
static size_t bracket_at(const char *text, size_t n, char bracket)
{
    if (n >= 1 && text[0] == bracket)
        return 1;
    char hex = bracket == '[' ? 'B' : 'D';
    if (n >= 3 && text[0] == '%' && text[1] == '5' && (text[2] == hex || text[2] == hex + 32))
        return 3;
    return 0;
}

int split_authority(const char *text, size_t n, char *host, size_t cap, uint16_t *port)
{
    const char *name = text, *rest;
    size_t namelen;
    size_t open = bracket_at(text, n, '[');
    if (open) {
        size_t i = open;
        while (i < n && hex_or_address_mark(text[i]))
            i++;
        size_t close = bracket_at(text + i, n - i, ']');
        if (!close)
            return -1;
        name = text + open;
        namelen = i - open;
        if (!memchr(name, ':', namelen))
            return -1;
        rest = text + i + close;
        if (rest != text + n && *rest != ':')
            return -1;
    } else {
        const char *colon = (const char *)memchr(text, ':', n);
        namelen = colon ? (size_t)(colon - text) : n;
        rest = text + namelen;
    }
    if (namelen == 0 || namelen >= cap)
        return -1;
    if (rest != text + n) {
        // What follows the ':' is the port: digits alone, 1 to 65535. A
        // larger number is no port (read to 16 bits it would name another
        // one), nor is one with anything after its digits.
        const char *digit = rest + 1;
        unsigned long value = 0;
        if (digit == text + n)
            return -1;
        for (; digit < text + n; digit++) {
            if (*digit < '0' || *digit > '9')
                return -1;
            value = value * 10 + (unsigned long)(*digit - '0');
            if (value > 65535)
                return -1;
        }
        if (value == 0)
            return -1;
        uint16_t p16 = (uint16_t)value;
        *port = p16;
    }
    memcpy(host, name, namelen);
    host[namelen] = '\0';
    return 0;
}

int url_host_text(char *dst, size_t cap, const char *host, uint16_t port,
                  uint16_t default_port)
{
    int v6 = strchr(host, ':') != nullptr;
    int n = port != default_port
                ? snprintf(dst, cap, v6 ? "[%s]:%u" : "%s:%u", host, (unsigned)port)
                : snprintf(dst, cap, v6 ? "[%s]" : "%s", host);
    if (n < 0 || (size_t)n >= cap) {
        if (cap > 0)
            dst[0] = '\0';
        return -1;
    }
    return n;
}

// An address of the family of host's (AF_INET, 4 bytes, or AF_INET6, 16)
// written as the n bytes at s, into addr. 0, or -1 when they are none.
static int parse_address(int family, const char *s, size_t n, unsigned char *addr)
{
    char text[64];
    if (n == 0 || n >= sizeof text)
        return -1;
    memcpy(text, s, n);
    text[n] = '\0';
    return inet_pton(family, text, addr) == 1 ? 0 : -1;
}

// Whether the address host (of family, size bytes) lies in the entry at
// s: an address, or a range "address/bits" of the same family. As curl
// reads it, bits of 0, of the whole length, or not given name the address
// alone, and more bits than the address has name nothing.
static int address_in_entry(int family, const unsigned char *host, size_t size, const char *s,
                            size_t n)
{
    const char *slash = (const char *)memchr(s, '/', n);
    size_t bits = size * 8;
    if (slash) {
        size_t b = 0;
        for (const char *d = slash + 1; d < s + n; d++) {
            if (*d < '0' || *d > '9')
                return 0;
            b = b * 10 + (size_t)(*d - '0');
            if (b > size * 8)
                return 0;
        }
        if (b != 0)
            bits = b;
        n = (size_t)(slash - s);
    }
    if (n >= 2 && s[0] == '[' && s[n - 1] == ']') {
        s++;
        n -= 2;
    }
    unsigned char net[16];
    if (parse_address(family, s, n, net) != 0)
        return 0;
    size_t whole = bits / 8, rest = bits % 8;
    if (memcmp(host, net, whole) != 0)
        return 0;
    if (rest == 0)
        return 1;
    unsigned char mask = (unsigned char)(0xFF00u >> rest);
    return (host[whole] & mask) == (net[whole] & mask);
}

int no_proxy_matches(const char *list, const char *host)
{
    size_t hostlen = strlen(host);
    if (hostlen >= 2 && host[0] == '[' && host[hostlen - 1] == ']') {
        host++;
        hostlen -= 2;
    }
    unsigned char address[16];
    int family = parse_address(AF_INET, host, hostlen, address) == 0    ? AF_INET
                 : parse_address(AF_INET6, host, hostlen, address) == 0 ? AF_INET6
                                                                         : 0;
    // A name's trailing dot (the root of the DNS) changes nothing.
    if (!family && hostlen > 0 && host[hostlen - 1] == '.')
        hostlen--;
    for (const char *p = list; *p;) {
        // Entries stand apart by commas or blanks.
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        const char *a = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',')
            p++;
        size_t n = (size_t)(p - a);
        if (n == 0)
            continue;
        if (n == 1 && *a == '*')
            return 1;
        if (family) {
            if (address_in_entry(family, address, family == AF_INET ? 4 : 16, a, n))
                return 1;
            continue;
        }
        if (a[n - 1] == '.')
            n--;
        if (n > 0 && *a == '.') {
            a++;
            n--;
        }
        if (n == 0 || n > hostlen)
            continue;
        const char *tail = host + hostlen - n;
        if (strncasecmp(tail, a, n) == 0 && (tail == host || tail[-1] == '.'))
            return 1;
    }
    return 0;
}
