// The three request texts, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "mmsh/mmsh.h"

namespace {

// The expected texts below spell this value out again, so the two must change together.
const char kGuid[] = "{01234567-89AB-CDE0-1234-56789ABCDE01}";

// Fills the fields with a null stream list and a count of 0, so the play requests made here carry
// the selection of stream 1 alone. The offsets and the duration default to 0. A refused request
// comes back as an empty string.
std::string compose(int kind, const char *target, const char *host, const char *auth,
                    uint32_t first = 0, uint32_t second = 0, uint32_t duration = 0)
{
    request_fields f{target, host, kGuid, auth, first, second, duration, nullptr, 0};
    char buf[4096];
    int len = compose_request(buf, sizeof buf, kind, &f);
    // The returned length leaves out the terminator. A result of -1 fails here as well, because no
    // string length equals it.
    EXPECT_EQ(len, (int)strlen(buf));
    return std::string(buf, len > 0 ? (size_t)len : 0);
}

} // namespace

TEST(Request, ProbeWithHostLine)
{
    EXPECT_EQ(compose(REQUEST_PROBE, "/dir/clip.asf", "media.example", nullptr),
              "GET /dir/clip.asf HTTP/1.0\r\n"
              "Accept: */*\r\n"
              "User-Agent: NSPlayer/4.1.0.3856\r\n"
              "Host: media.example\r\n"
              "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=0:0,request-context=1,"
              "max-duration=0\r\n"
              "Pragma: xClientGUID={01234567-89AB-CDE0-1234-56789ABCDE01}\r\n"
              "Connection: Close\r\n\r\n");
}

// Through a proxy the target is the whole URL and the host is null, so the text has no Host line.
// Head and tail are shared, which shows that a fresh and a resumed request differ only in the
// stream-offset pair.
TEST(Request, OnDemandFreshAndResumedThroughAProxyWithCredentials)
{
    std::string tail =
        "Pragma: xPlayStrm=1\r\n"
        "Pragma: xClientGUID={01234567-89AB-CDE0-1234-56789ABCDE01}\r\n"
        "Pragma: stream-switch-count=1\r\n"
        "Pragma: stream-switch-entry=ffff:1:0\r\n"
        "Connection: Close\r\n\r\n";
    // dTpw is the Base64 of "u:p"; compose_request gets it already encoded and only puts it after
    // "Basic".
    std::string head = "GET http://media.example:8080/clip.asf HTTP/1.0\r\n"
                       "Authorization: Basic dTpw\r\n"
                       "Accept: */*\r\n"
                       "User-Agent: NSPlayer/4.1.0.3856\r\n";
    // A fresh start passes UINT32_MAX in both halves of the offset. It must print as 4294967295,
    // so the halves have to be formatted as unsigned; a signed format would give -1:-1.
    EXPECT_EQ(compose(REQUEST_ONDEMAND, "http://media.example:8080/clip.asf", nullptr, "dTpw",
                      UINT32_MAX, UINT32_MAX, 25030),
              head +
                  "Pragma: no-cache,rate=1.000000,stream-time=0,"
                  "stream-offset=4294967295:4294967295,request-context=2,max-duration=25030\r\n" +
                  tail);
    EXPECT_EQ(compose(REQUEST_ONDEMAND, "http://media.example:8080/clip.asf", nullptr, "dTpw", 0,
                      1234567, 25030),
              head +
                  "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=0:1234567,"
                  "request-context=2,max-duration=25030\r\n" +
                  tail);
    // A broadcast request leaves out stream-time, stream-offset and max-duration but keeps
    // request-context=2 and the same tail.
    EXPECT_EQ(compose(REQUEST_BROADCAST, "/live", "h", nullptr),
              "GET /live HTTP/1.0\r\nAccept: */*\r\nUser-Agent: NSPlayer/4.1.0.3856\r\n"
              "Host: h\r\nPragma: no-cache,rate=1.000000,request-context=2\r\n" +
                  tail);
}

// A target of 5000 characters cannot fit in 4096 bytes. The result is -1 and the buffer is left as
// an empty string, so no part of a request can be mistaken for a whole one.
TEST(Request, TooLongForTheBufferIsRefusedNotCut)
{
    std::string target(5000, 'a');
    request_fields f{target.c_str(), "h", kGuid, nullptr, 0, 0, 0, nullptr, 0};
    char buf[4096];
    EXPECT_EQ(compose_request(buf, sizeof buf, REQUEST_PROBE, &f), -1);
    EXPECT_STREQ(buf, "");
}

TEST(Request, CredentialsTextCountsNoneAsEmpty)
{
    char auth[1000];
    struct { const char *user, *pass, *want; } cases[] = {
        {"user", "", "dXNlcjo="},    // "user:"
        {"user", nullptr, "dXNlcjo="},
        {nullptr, "pw", "OnB3"},     // ":pw"
        {"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (auto &c : cases) {
        ASSERT_EQ(make_authtext(auth, sizeof auth, c.user, c.pass), 0);
        EXPECT_STREQ(auth, c.want);
    }
    // The name, the colon and the password make 602 bytes, or 804 characters of Base64. Those
    // would fit in auth, so the refusal comes from a limit other than the output room. The output
    // is emptied here too.
    std::string longname(600, 'u');
    EXPECT_EQ(make_authtext(auth, sizeof auth, longname.c_str(), "p"), -1);
    EXPECT_STREQ(auth, "");
}

// Every stream of the header is named, in its order, 0 when it is played
// and 2 when it is left out; a header of stream 1 alone, or of none, gives
// the one selection of stream 1.
TEST(Request, StreamRequestNamesEveryStream)
{
    // The first value is the stream number, and the second decides the entry: 1 gives 0 and 0
    // gives 2. In mbr, streams 2 and 3 share the third value but get different entries. Numbers
    // print in hexadecimal, so 10 becomes a and 127 becomes 7f.
    const asf_stream one[] = {{1, 1, 0, 0}}, two[] = {{1, 1, 0, 0}, {2, 1, 0, 0}},
                     far[] = {{3, 1, 0, 0}, {10, 1, 0, 0}, {127, 1, 0, 0}},
                     mbr[] = {{1, 1, 0, 0}, {2, 0, 1, 0}, {3, 1, 1, 0}, {4, 0, 1, 0}},
                     none[] = {{1, 0, 0, 0}, {0x7e, 0, 0, 0}};
    struct { const asf_stream *streams; int n; const char *lines; } cases[] = {
        {nullptr, 0, "Pragma: stream-switch-count=1\r\nPragma: stream-switch-entry=ffff:1:0\r\n"},
        {one, 1, "Pragma: stream-switch-count=1\r\nPragma: stream-switch-entry=ffff:1:0\r\n"},
        {two, 2, "Pragma: stream-switch-count=2\r\nPragma: stream-switch-entry=ffff:1:0 ffff:2:0\r\n"},
        {far, 3, "Pragma: stream-switch-count=3\r\n"
                 "Pragma: stream-switch-entry=ffff:3:0 ffff:a:0 ffff:7f:0\r\n"},
        {mbr, 4, "Pragma: stream-switch-count=4\r\n"
                 "Pragma: stream-switch-entry=ffff:1:0 ffff:2:2 ffff:3:0 ffff:4:2\r\n"},
        {none, 2, "Pragma: stream-switch-count=2\r\n"
                  "Pragma: stream-switch-entry=ffff:1:2 ffff:7e:2\r\n"},
    };
    for (auto &c : cases) {
        for (int kind : {REQUEST_ONDEMAND, REQUEST_BROADCAST}) {
            request_fields f{"/x", "h", kGuid, nullptr, 0, 0, 0, c.streams, c.n};
            char buf[4096];
            ASSERT_GT(compose_request(buf, sizeof buf, kind, &f), 0);
            std::string text = buf;
            EXPECT_NE(text.find(c.lines), std::string::npos) << text;
            EXPECT_EQ(text.find("stream-switch"), text.find(c.lines) + 8) << text;
        }
    }
}
