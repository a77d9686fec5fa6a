// URL escaping, file names, client GUID, Base64 and the text builder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "util/util.h"

namespace {

// The text in a heap block of exactly its size, so that a read past the
// terminator is seen by AddressSanitizer.
std::unique_ptr<char[]> exact(const std::string &s)
{
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    memcpy(p.get(), s.c_str(), s.size() + 1);
    return p;
}

std::string escape(const std::string &s)
{
    auto src = exact(s);
    std::string dst(3 * s.size() + 1, 'x');
    escape_url_string(&dst[0], src.get());
    return dst.c_str();
}

std::string unescape(const std::string &s)
{
    auto src = exact(s);
    std::string dst(s.size() + 1, 'x');
    unescape_url_string(&dst[0], src.get());
    return dst.c_str();
}

std::string filename(const std::string &lastsegment)
{
    std::string name = unescape(lastsegment);
    generate_valid_filename(&name[0]);
    return name.c_str();
}

std::string allbytes()
{
    std::string s;
    for (int c = 1; c <= 255; c++)
        s += (char)c;
    return s;
}

} // namespace

TEST(Escape, PassesLettersDigitsAndTwentyMarksOnly)
{
    std::string passed;
    int escaped = 0;
    for (int c = 1; c <= 255; c++) {
        std::string e = escape(std::string(1, (char)c));
        if (e.size() == 1)
            passed += e;
        else
            escaped++;
    }
    EXPECT_EQ(passed, "!$%&'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ_"
                      "abcdefghijklmnopqrstuvwxyz~");
    EXPECT_EQ(escaped, 173);
}

TEST(Escape, Cases)
{
    const struct { const char *in, *out; } cases[] = {
        {"", ""},
        {" ", "%20"},
        {"\xE4", "%E4"},
        {"[", "%5B"},
        {"~%/", "~%/"},
        {"\x01\x7F\xFF", "%01%7F%FF"},
        {"http://h:8080/live feed.asf?a=1&b=<2>",
         "http://h:8080/live%20feed.asf?a=1&b=%3C2%3E"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escape(c.in), c.out) << c.in;
}

TEST(Escape, IsIdempotentAndUndoneByUnescape)
{
    const std::string all = allbytes();
    const std::string once = escape(all);
    EXPECT_EQ(escape(once), once);
    EXPECT_EQ(unescape(once), all);
    for (int c = 1; c <= 255; c++) {
        std::string one(1, (char)c);
        EXPECT_EQ(unescape(escape(one)), one) << c;
    }
}

TEST(Escape, BoundedFormRefusesWhatDoesNotFit)
{
    char dst[8];
    EXPECT_EQ(escape_url_string_n(dst, sizeof dst, "a b"), 5);
    EXPECT_STREQ(dst, "a%20b");
    EXPECT_EQ(escape_url_string_n(dst, 6, "a b"), 5);     // terminator fits
    EXPECT_EQ(escape_url_string_n(dst, 5, "a b"), -1);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(escape_url_string_n(dst, 3, "ab "), -1);    // cut inside %20
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(escape_url_string_n(dst, 0, ""), -1);
    EXPECT_EQ(escape_url_string_n(dst, 1, ""), 0);
}

TEST(Unescape, Cases)
{
    const struct { const char *in, *out; } cases[] = {
        {"", ""},
        {"%41", "A"},
        {"%e4", "%e4"},          // lower case is no hex digit here
        {"%E4", "\xE4"},
        {"x%00y", "x"},
        {"%", "%"},
        {"ab%4", "ab%4"},
        {"%4G", "%4G"},
        {"%%41", "%A"},          // the bytes after a lone '%' are read as usual
        {"100%", "100%"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(unescape(c.in), c.out) << c.in;
}

TEST(FileName, DecodedLastSegmentLosesEverySlash)
{
    const struct { const char *segment, *name; } cases[] = {
        {"clip%20one.asf", "clip one.asf"},
        {"a%2Fb.asf", "ab.asf"},
        {"x%00y", "x"},
        {"%2F%2F", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(filename(c.segment), c.name) << c.segment;
    char slashes[] = "///";
    generate_valid_filename(slashes);
    EXPECT_STREQ(slashes, "");
}

namespace {

std::string printable(const std::string &s, int keep_lines = 0)
{
    auto src = exact(s);
    std::string dst(4 * s.size() + 1, 'x');
    int len = printable_text_n(&dst[0], dst.size(), src.get(), keep_lines);
    EXPECT_EQ(len, (int)strlen(dst.c_str()));
    return dst.c_str();
}

std::string safe(const std::string &s)
{
    std::string name = s;
    name.resize(s.size() + 2);
    EXPECT_EQ(safe_filename(&name[0], name.size()), 0) << s;
    return name.c_str();
}

// 2026-03-07 09:05:02, local time.
struct tm start_time()
{
    struct tm t = {};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 2;
    return t;
}

} // namespace

// Server text that would retitle or clear a terminal, or move its cursor,
// is shown escaped; the C1 controls by the text's encoding.
TEST(Printable, ControlCharactersAreShownEscaped)
{
    const struct { const char *in, *out; int keep_lines; } cases[] = {
        {"Not Found", "Not Found", 0},
        {"\x1B]2;owned\x07", "\\x1B]2;owned\\x07", 0},
        {"\x1B[2J\x7F\t", "\\x1B[2J\\x7F\\x09", 0},
        {"a\r\nb\n", "a\\x0D\\x0Ab\\x0A", 0},
        {"a\r\nb\rc\n\r", "a\r\nb\\x0Dc\n\r", 1},      // a dump keeps its line ends
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", 0}, // UTF-8 text
        {"\xC2\x9B" "2J \xC3\xA9", "\\xC2\\x9B" "2J \xC3\xA9", 0}, // U+009B, a CSI
        {"\x9B" "2J \xE9", "\\x9B" "2J \xE9", 0},               // Latin-1: the byte 0x9B
        {"\xC0\x9B", "\xC0\\x9B", 0},                         // an overlong form is no UTF-8
        {"\xE9\xA0", "\xE9\xA0", 0},                           // above the C1 range
        {"Morning Caf\xC3\xA9", "Morning Caf\xC3\xA9", 0},      // a stream's title
        {"\xC2\xA0\xC2\x80\xC2", "\xC2\xA0\xC2\\x80\xC2", 0}, // a lone C2: no UTF-8
        {"\\x41", "\\x41", 0},                                // a backslash stays
    };
    for (const auto &c : cases)
        EXPECT_EQ(printable(c.in, c.keep_lines), c.out) << c.in;
}

TEST(Printable, CutWhereTheNextCharacterDoesNotFit)
{
    char dst[8];
    EXPECT_EQ(printable_text_n(dst, sizeof dst, "abc\x1B", 0), 7);
    EXPECT_STREQ(dst, "abc\\x1B");
    EXPECT_EQ(printable_text_n(dst, 7, "abc\x1B", 0), -1);   // not half an escape
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(printable_text_n(dst, 1, "a", 0), -1);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(printable_text_n(dst, 0, "", 0), -1);
}

// A document's URL cannot name a hidden file, "..", an option-like name or
// one with control characters.
TEST(FileName, SafeNameHasNoControlsAndNoLeadingDotOrDash)
{
    const struct { const char *in, *out; } cases[] = {
        {"clip.asf", "clip.asf"},
        {".bashrc", "_.bashrc"},
        {"..", "_.."},
        {"-rf.wma", "_-rf.wma"},
        {"a.b-c", "a.b-c"},
        {"x\x1B[2J\x07.wma", "x_[2J_.wma"},
        {"\x01.wma", "_.wma"},                  // a '.' after the replacement is no leading one
        {"caf\xC3\xA9\xC2\x85", "caf\xC3\xA9__"},
        {"\x85\xE9", "_\xE9"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(safe(c.in), c.out) << c.in;
    char full[] = ".ab";
    EXPECT_EQ(safe_filename(full, sizeof full), -1);
    EXPECT_STREQ(full, ".ab");
}

TEST(OutputName, TemplatesAndWhatTheyExpandTo)
{
    const std::string long_title(300, 't');
    // 199 ASCII bytes and then "é" (2 bytes), which would end at byte 201.
    const std::string cut_title = std::string(199, 'a') + "\xC3\xA9" + "z";
    const struct {
        const char *tmpl;
        std::string title;
        std::string name;    // "" when it comes to nothing
    } cases[] = {
        {"%Y%m%d-%H%M%S-%n", "", "20260307-090502-feed.asf"},
        {"%Y/%m/%d %n", "", "2026/03/07 feed.asf"},          // directories as written
        {"rec/%t.asf", "a/../b", "rec/a..b.asf"},             // a field's '/' goes
        {"rec/%t", "..", "rec/"},                             // the URL's name in rec/
        {"rec/", "", "rec/"},
        {"../rec/--%n", "", "../rec/feed.asf"},
        {"rec/%t", "\x01x", "rec/_x"},
        {"rec/%t/x", "..", "rec/_../x"},                     // no field leaves rec/
        {"rec/.%t/x", ".", "rec/_../x"},
        {"rec/%t/x", "...", "rec/.../x"},
        // A directory that a field brings to nothing is "_": "%t/%n" of no
        // title (or of "///", whose '/' go) is no path in "/".
        {"%t/%n", "", "_/feed.asf"},
        {"%t/%n", "///", "_/feed.asf"},
        {"rec/%t/%t/x", "", "rec/_/_/x"},
        {"%t%t//x", "/", "_//x"},                             // the template's own "//" stays
        {"../%Y/x", "", "../2026/x"},                         // the user's own ".."
        {"%t.asf", "Morning Caf\xC3\xA9: Live/Direct", "Morning Caf\xC3\xA9: LiveDirect.asf"},
        // The title as logged: its control characters already escaped.
        {"%t.asf", "a/b\\x07c", "ab\\x07c.asf"},
        {"100%% %n", "", "100% feed.asf"},
        {"%q%", "", "%q%"},                                   // no field: kept
        {"%", "", "%"},
        {"x%t.asf", "", "x.asf"},
        {"%t", "", ""},                                       // nothing: the URL's name
        {"", "", ""},
        {"%t", "//", ""},
        {"%t", "..", ""},
        {"%t.", ".", ""},
        {"...", "", "..."},
        {"--%n", "", "feed.asf"},                             // no leading '-'
        {"-/-%t-", "-x", "-/x-"},
        {"%t", long_title, std::string(NAME_TITLE_CAP, 't')},
        {"%t", cut_title, std::string(199, 'a')},
    };
    struct tm t = start_time();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tmpl) + " / " + c.title);
        name_fields f = {&t, "feed.asf", c.title.c_str()};
        char dst[256];
        int n = expand_output_name(dst, sizeof dst, c.tmpl, &f);
        EXPECT_EQ(n, (int)c.name.size());
        EXPECT_EQ(std::string(dst), c.name);
    }
}

TEST(OutputName, ANameThatDoesNotFitIsRefused)
{
    struct tm t = start_time();
    name_fields f = {&t, "feed.asf", ""};
    char dst[16];
    EXPECT_EQ(expand_output_name(dst, sizeof dst, "%Y-%n-a", &f), 16 - 1);
    EXPECT_EQ(expand_output_name(dst, sizeof dst, "%Y-%n-ab", &f), -1);
    EXPECT_STREQ(dst, "");
    // A year past 9999 takes its digits; a large one does not overflow.
    t.tm_year = 2147483647 - 1;
    char wide[64];
    EXPECT_EQ(expand_output_name(wide, sizeof wide, "%Y", &f), 10);
    EXPECT_STREQ(wide, "2147485546");
}

TEST(Guid, HasTheFormAndOnlyDigitsZeroToE)
{
    for (int n = 0; n < 3; n++) {
        char buf[80];
        memset(buf, 'x', sizeof buf);
        randomize_guid(buf);
        ASSERT_EQ(strlen(buf), 38u);
        for (int i = 0; i < 38; i++) {
            char c = buf[i];
            if (i == 0)
                EXPECT_EQ(c, '{');
            else if (i == 37)
                EXPECT_EQ(c, '}');
            else if (i == 9 || i == 14 || i == 19 || i == 24)
                EXPECT_EQ(c, '-');
            else
                EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'E'))
                    << buf << " at " << i;
        }
    }
}

TEST(Base64, Cases)
{
    const struct { const char *in, *out; } cases[] = {
        {"", ""},                // RFC 4648 section 10
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:pass", "dXNlcjpwYXNz"},
        {"\xFF\xFE\x80", "//6A"},
        {"\xE4:\xFF", "5Dr/"},
    };
    for (const auto &c : cases) {
        char out[64];
        memset(out, 'x', sizeof out);
        auto src = exact(c.in);
        EXPECT_EQ(base64enc(src.get(), out), (int)strlen(c.out) + 1) << c.in;
        EXPECT_STREQ(out, c.out);
    }
}

TEST(Base64, LongestCredentialsFitTheCallersBuffer)
{
    std::string in(511, 'A');
    char out[1000];
    memset(out, 'x', sizeof out);
    auto src = exact(in);
    EXPECT_EQ(base64enc(src.get(), out), 685);
    EXPECT_EQ(strlen(out), 684u);
    EXPECT_EQ(std::string(out).substr(0, 4), "QUFB");
    EXPECT_EQ(std::string(out).substr(680), "QQ==");
}

// The builder's numbers are byte for byte what printf's conversions make of
// them: the progress line and the time text depend on it.
TEST(TextBuilder, NumbersAreWhatPrintfWrites)
{
    struct { char form; int64_t v; int w; } cases[] = {
        {'d', 0, 5}, {'d', 7, 2}, {'d', 99, 2}, {'d', 100, 2}, {'d', -5, 4},
        {'d', 123456, 5}, {'d', INT32_MAX, 5}, {'d', INT32_MIN, 5}, {'d', -1, 0},
        {'d', 10, 0}, {'d', 99999, 5}, {'d', 100000, 5}, {'d', -99, 2}, {'d', 65535, 4},
        {'d', 9, 1}, {'d', 10, 1}, {'d', 42, 14}, {'d', -42, 14}, {'d', 1000000000, 11},
        {'d', -1000000000, 11}, {'d', -7, 11}, {'d', 12345, 12},
        {'u', 0, 3}, {'u', 7, 3}, {'u', 1000, 3}, {'u', 59, 2}, {'u', 4294967295u, 0},
        {'u', 100, 0}, {'u', 9, 0}, {'u', 1000000000, 3},
        {'x', 0x4824, 4}, {'x', 0x24, 4}, {'x', 0, 8}, {'x', 0xFFFFFFFFu, 8},
        {'x', 0x123456789ull, 8},
    };
    for (const auto &c : cases) {
        char want[64], got[64];
        if (c.form == 'd')
            snprintf(want, sizeof want, "%*lld", c.w, (long long)c.v);
        else if (c.form == 'u')
            snprintf(want, sizeof want, "%0*llu", c.w, (unsigned long long)c.v);
        else
            snprintf(want, sizeof want, "%0*llx", c.w, (unsigned long long)c.v);
        text_builder t;
        text_begin(&t, got, sizeof got);
        text_add(&t, "[");
        if (c.form == 'd')
            text_add_int(&t, c.v, c.w);
        else if (c.form == 'u')
            text_add_uint(&t, (uint64_t)c.v, c.w);
        else
            text_add_hex(&t, (uint64_t)c.v, c.w);
        text_add(&t, "]");
        EXPECT_EQ(std::string(got), "[" + std::string(want) + "]") << c.form << " " << c.v;
        EXPECT_EQ(t.len, strlen(got));
        EXPECT_EQ(t.cut, 0);
        // The unchecked writers, within what they take: 32-bit values, and
        // hex values of at most w digits.
        char fast[64];
        char *end = nullptr;
        if (c.form == 'd' && c.v >= INT32_MIN && c.v <= INT32_MAX)
            end = put_decimal(fast, (int32_t)c.v, c.w);
        else if (c.form == 'u' && c.v >= 0 && c.v <= UINT32_MAX)
            end = put_unsigned(fast, (uint32_t)c.v, c.w);
        else if (c.form == 'x' && c.w >= 1 && c.w <= 8 && (uint64_t)c.v >> (4 * c.w) == 0)
            end = put_hex(fast, (uint32_t)c.v, c.w);
        if (end) {
            EXPECT_EQ(std::string(fast, end), std::string(want)) << c.form << " " << c.v;
        }
    }
    for (uint32_t v = 0; v < 100; v++) {
        char want[8], got[2];
        snprintf(want, sizeof want, "%02u", v);
        put_two_digits(got, v);
        EXPECT_EQ(std::string(got, 2), want);
    }
    char want[32];
    snprintf(want, sizeof want, "%lld", (long long)INT64_MIN);
    char got[32];
    text_builder t;
    text_begin(&t, got, sizeof got);
    text_add_int(&t, INT64_MIN, 0);
    EXPECT_STREQ(got, want);
}

TEST(TextBuilder, WhatDoesNotFitIsCutInsideTheBuffer)
{
    // A heap block of exactly cap bytes: a write past it is seen by
    // AddressSanitizer.
    for (size_t cap : {1, 2, 5, 9}) {
        std::unique_ptr<char[]> buf(new char[cap]);
        text_builder t;
        text_begin(&t, buf.get(), cap);
        text_add(&t, "ab");
        text_add_int(&t, -12345, 8);
        EXPECT_EQ(std::string(buf.get()), std::string("ab  -12345").substr(0, cap - 1)) << cap;
        EXPECT_EQ(t.len, cap - 1);
        EXPECT_EQ(t.cut, 1);
    }
}

// The host and port of a URL: a name, an address, an IPv6 address in
// brackets (or their escapes, as an escaped URL holds them), a port read
// as atol reads it; what is none is refused and leaves the port alone.
TEST(Authority, SplitCases)
{
    struct {
        const char *text;
        int result;
        const char *host;
        uint16_t port;
    } cases[] = {
        {"media.example", 0, "media.example", 80},
        {"media.example:8080", 0, "media.example", 8080},
        {"127.0.0.1:1755", 0, "127.0.0.1", 1755},
        {"[::1]", 0, "::1", 80},
        {"[::1]:8080", 0, "::1", 8080},
        {"%5B2001:db8::7%5D:554", 0, "2001:db8::7", 554},
        {"%5b::ffff:127.0.0.1%5d", 0, "::ffff:127.0.0.1", 80},
        {"h:65535", 0, "h", 65535},
        {"h:065535", 0, "h", 65535},
        {"h:65616", -1, "", 80},       // no port: read to 16 bits it is 80
        {"h:99999999999999999999", -1, "", 80},
        {"h:80x", -1, "", 80},
        {"h:-80", -1, "", 80},
        {"h: 80", -1, "", 80},
        {"", -1, "", 80},
        {":8080", -1, "", 80},
        {"h:", -1, "", 80},
        {"h:0", -1, "", 80},
        {"[::1", -1, "", 80},
        {"[::1]x", -1, "", 80},
        {"[::1]:", -1, "", 80},
        {"[]:80", -1, "", 80},
        {"[127.0.0.1]", -1, "", 80},   // brackets hold an IPv6 address
        {"[evil.example]", -1, "", 80},
        {"[::1%0D%0AX]", -1, "", 80},
        {"::1:8080", -1, "", 80},      // unbracketed: the host is empty
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char host[64] = "unchanged";
        uint16_t port = 80;
        EXPECT_EQ(split_authority(c.text, strlen(c.text), host, sizeof host, &port), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(host, c.host);
        }
        EXPECT_EQ(port, c.port);
    }
    // The text is n bytes: what follows is not read; a host that does not
    // fit is refused.
    char host[8];
    uint16_t port = 80;
    EXPECT_EQ(split_authority("a.example:81/x", 9, host, sizeof host, &port), -1);
    EXPECT_EQ(split_authority("abc:81/x", 6, host, sizeof host, &port), 0);
    EXPECT_STREQ(host, "abc");
    EXPECT_EQ(port, 81);
}

TEST(Authority, HostTextAsTheHostLineWritesIt)
{
    char text[32];
    EXPECT_EQ(url_host_text(text, sizeof text, "127.0.0.1", 80, 80), 9);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(url_host_text(text, sizeof text, "127.0.0.1", 8080, 80), 14);
    EXPECT_STREQ(text, "127.0.0.1:8080");
    EXPECT_EQ(url_host_text(text, sizeof text, "::1", 8080, 80), 10);
    EXPECT_STREQ(text, "[::1]:8080");
    EXPECT_EQ(url_host_text(text, sizeof text, "::1", 0, 0), 5);
    EXPECT_STREQ(text, "[::1]");
    EXPECT_EQ(url_host_text(text, 10, "127.0.0.1", 8080, 80), -1);
    EXPECT_STREQ(text, "");
}

// no_proxy as curl reads it.
TEST(NoProxy, NamesDomainsAddressesAndTheStar)
{
    struct {
        const char *list;
        const char *host;
        int matches;
    } cases[] = {
        {"*", "anything.example", 1},
        {" * ", "::1", 1},
        {"example.com", "example.com", 1},
        {"example.com", "www.example.com", 1},
        {".example.com", "example.com", 1},
        {".example.com", "a.b.example.com", 1},
        {"example.com", "badexample.com", 0},
        {"example.com", "example.com.evil", 0},
        {"EXAMPLE.com", "www.Example.COM", 1},
        {"a.example, localhost ,b.example", "localhost", 1},
        {"a.example,,b.example", "c.example", 0},
        {"", "localhost", 0},
        {"127.0.0.1", "127.0.0.1", 1},
        {"0.0.1", "127.0.0.1", 0},     // an address is no domain
        {"1", "127.0.0.1", 0},
        {"::1", "::1", 1},
        {"[::1]", "::1", 1},
        {"*.example", "a.example", 0}, // the star stands alone
        {"localhost", "127.0.0.1", 0}, // names are not resolved
        // A trailing dot, of the entry or of the host, as curl 7.88 reads it.
        {"localhost.", "localhost", 1},
        {"localhost", "localhost.", 1},
        {"example.com.", "www.example.com", 1},
        {".", "localhost", 0},
        // Blanks part entries too.
        {"a.example localhost", "localhost", 1},
        // Address ranges in CIDR form, IPv4 and IPv6.
        {"localhost,127.0.0.0/8", "127.0.0.1", 1},
        {"127.0.0.0/8", "127.255.1.2", 1},
        {"127.0.0.0/8", "128.0.0.1", 0},
        {"10.1.0.0/23", "10.1.1.200", 1},
        {"10.1.0.0/23", "10.1.2.1", 0},
        {"192.168.1.7/32", "192.168.1.7", 1},
        {"192.168.1.7/0", "192.168.1.8", 0}, // 0 bits: the address alone
        {"127.0.0.0/33", "127.0.0.0", 0},
        {"127.0.0.0/x", "127.0.0.0", 0},
        {"127.0.0.0/8", "localhost", 0},
        {"::1/128", "::1", 1},
        {"fd00::/8", "fd12:3456::1", 1},
        {"fd00::/8", "fe80::1", 0},
        {"[fd00::]/8", "fd00::2", 1},
        {"2001:db8::/33", "2001:db8:7fff::1", 1},
        {"2001:db8::/33", "2001:db8:8000::1", 0},
        {"127.0.0.0/8", "::1", 0},           // another family
        {"::/0", "::1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(no_proxy_matches(c.list, c.host), c.matches);
    }
}

// Sizes as wget's -Q reads them: bytes, or KiB to TiB by a suffix of
// either case, a fraction cut to the byte; and the words a message says
// them in, the number as written and the unit.
TEST(Size, BytesAndWordsOfASizeText)
{
    const int64_t T = (int64_t)1 << 40;
    struct { const char *text; int64_t bytes; const char *words; } cases[] = {
        {"0", 0, "0 bytes"},
        {"100000", 100000, "100000 bytes"},
        {"512b", 512, "512 bytes"},
        {"100k", 102400, "100 KiB"},
        {"100K", 102400, "100 KiB"},
        {"1.5M", 1572864, "1.5 MiB"},
        {".5k", 512, ".5 KiB"},
        {"2g", 2 * ((int64_t)1 << 30), "2 GiB"},
        {"1T", T, "1 TiB"},
        {"1.0000000001t", T, "1.0000000001 TiB"}, // digits past nine add nothing
        {"0.999999999t", T - 1100, "0.999999999 TiB"},
        {"1.5", 1, "1.5 bytes"},                  // a fraction of a byte is cut
        {"4194304T", (int64_t)1 << 62, "4194304 TiB"},
        {"4194304.0000001T", -1, nullptr},        // past 2^62
        {"4294967296G", (int64_t)1 << 62, "4294967296 GiB"},
        {"4611686018427387905", -1, nullptr},
        {"99999999999999999999999k", -1, nullptr},
        {"", -1, nullptr},
        {"k", -1, nullptr},
        {"1.", -1, nullptr},
        {".", -1, nullptr},
        {"1 k", -1, nullptr},
        {"-1", -1, nullptr},
        {"+1k", -1, nullptr},
        {"1kb", -1, nullptr},
        {"1x", -1, nullptr},
        {"1.2.3k", -1, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(size_bytes(c.text), c.bytes) << c.text;
        char words[32];
        int n = size_words(words, sizeof words, c.text);
        if (c.words) {
            EXPECT_EQ(n, (int)strlen(c.words)) << c.text;
            EXPECT_STREQ(words, c.words) << c.text;
        } else {
            EXPECT_EQ(n, -1) << c.text;
        }
    }
    char small[6];
    EXPECT_EQ(size_words(small, sizeof small, "100k"), -1);
    EXPECT_STREQ(small, "");
}
