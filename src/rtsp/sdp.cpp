// The SDP of a Windows Media server's DESCRIBE, and the URLs it names.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "asf/asf.h"
#include "rtsp/rtsp.h"
#include "util/util.h"

// The type of a=pgmpu's data: URL that holds the ASF file header: the
// Header Object and the first 50 bytes of the Data Object.
static const char PGMPU[] = "data:application/vnd.ms.wms-hdr.asfv1;base64,";

// Copies at most cap - 1 bytes and always ends dst with a NUL. The values passed in are pieces of
// a longer text without a NUL of their own, so the string functions work on this copy. cap must be
// at least 1, as cap - 1 would wrap at 0.
static void copy_n(char *dst, size_t cap, const char *src, size_t n)
{
    if (n >= cap)
        n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// a=range:npt=S-E: on demand when E is given and above 0.
static int live_range(const char *v, size_t n, double *end)
{
    char text[64];
    copy_n(text, sizeof text, v, n);
    const char *dash = strncmp(text, "npt=", 4) == 0 ? strchr(text, '-') : nullptr;
    if (!dash)
        return 1;
    char *stop;
    // "npt=0-120.5" gives 120.5 and on demand; "npt=now-" has no number after the dash and stays
    // live. The negated comparison below also turns away a NaN.
    double e = strtod(dash + 1, &stop);
    // Only a number of seconds counts; "now", or nothing, is open.
    if (stop == dash + 1 || !(e > 0.0) || e > 1e9)
        return 1;
    *end = e;
    return 0;
}

// a=pgmpu: the header decoded into header and checked.
static rtsp_sdp_error read_header(const char *v, size_t n, rtsp_sdp *out, uint8_t *header,
                                  int32_t cap)
{
    size_t k = sizeof PGMPU - 1;
    if (n < k || strncasecmp(v, PGMPU, k) != 0)
        return RTSP_SDP_NO_HEADER;
    int64_t len = base64dec(v + k, n - k, header, (size_t)cap);
    if (len < 0)
        return RTSP_SDP_BAD_BASE64;
    // The length is tested first, so that only decoded bytes are compared.
    if (len < 30 || memcmp(header, HEADER_OBJECT_ID, 16) != 0)
        return RTSP_SDP_BAD_HEADER;
    uint32_t hi, lo;
    get_quad(header + OBJECT_SIZE, &hi, &lo);
    // The decoded length must match exactly: a Header Object of 5000 bytes needs 5050. The sum is
    // made in 64 bits, so a size near the 32-bit limit cannot wrap.
    if (hi != 0 || (uint64_t)lo + DATA_OBJECT_HEADER != (uint64_t)len)
        return RTSP_SDP_BAD_HEADER;
    out->header_len = (int32_t)len;
    return RTSP_SDP_OK;
}

// One attribute line "a=name:value" of the session (stream nullptr) or of
// a stream's section.
static rtsp_sdp_error attribute(const char *a, size_t n, rtsp_sdp *out, rtsp_stream_desc *stream,
                                uint8_t *header, int32_t cap, int *header_seen)
{
    const char *colon = (const char *)memchr(a, ':', n);
    if (!colon)
        return RTSP_SDP_OK;
    size_t name = (size_t)(colon - a);
    const char *v = colon + 1;
    size_t vn = n - name - 1;
    // Comparing the lengths first keeps a mere prefix of a name from matching; a has no NUL at the
    // name's end.
    auto is = [&](const char *s) { return name == strlen(s) && strncmp(a, s, name) == 0; };
    if (is("control")) {
        copy_n(stream ? stream->control : out->control, RTSP_VALUE_CAP, v, vn);
    } else if (is("stream") && stream) {
        char text[8];
        copy_n(text, sizeof text, v, vn);
        char *stop;
        long number = strtol(text, &stop, 10);
        // The whole value must be a number: "2" gives 2, while "2x" gives 0, which makes
        // rtsp_parse_sdp drop the section.
        stream->number = stop != text && *stop == '\0' && number >= 1 && number <= 127
                             ? (uint8_t)number : 0;
    } else if (is("maxps") && !stream) {
        char text[16];
        copy_n(text, sizeof text, v, vn);
        long size = strtol(text, nullptr, 10);
        out->maxps = size > 0 && size <= RTSP_PACKET_CAP ? (uint32_t)size : 0;
    } else if (is("range") && !stream) {
        out->live = live_range(v, vn, &out->end);
    } else if (is("pgmpu") && !stream && !*header_seen) {
        rtsp_sdp_error e = read_header(v, vn, out, header, cap);
        // A pgmpu of another type is passed over, so a later one may still bring the header. The
        // first of the right type decides, good or bad.
        if (e != RTSP_SDP_NO_HEADER) {
            *header_seen = 1;
            return e;
        }
    }
    return RTSP_SDP_OK;
}

rtsp_sdp_error rtsp_parse_sdp(const char *text, size_t len, rtsp_sdp *out, uint8_t *header,
                              int32_t cap)
{
    memset(out, 0, sizeof *out);
    out->live = 1;
    int header_seen = 0, sections = 0;
    rtsp_stream_desc *stream = nullptr;
    for (size_t at = 0; at < len;) {
        const char *line = text + at;
        const char *nl = (const char *)memchr(line, '\n', len - at);
        size_t n = nl ? (size_t)(nl - line) : len - at;
        // Advanced before the '\r' is cut from n, or the next line would start one byte early.
        at += n + (nl ? 1 : 0);
        if (n > 0 && line[n - 1] == '\r')
            n--;
        if (n >= 2 && line[0] == 'm' && line[1] == '=') {
            // A section beyond the cap is read into none.
            stream = sections < RTSP_STREAMS_CAP ? &out->stream[sections] : nullptr;
            sections++;
            if (stream)
                memset(stream, 0, sizeof *stream);
        } else if (n >= 2 && line[0] == 'a' && line[1] == '=') {
            // Without this, the attributes of a section beyond the cap would be taken for the
            // session's, since both have a null stream.
            if (!stream && sections > 0)
                continue;
            rtsp_sdp_error e = attribute(line + 2, n - 2, out, stream, header, cap, &header_seen);
            if (e != RTSP_SDP_OK)
                return e;
        }
    }
    if (!header_seen)
        return RTSP_SDP_NO_HEADER;
    // The sections that name an ASF stream, each number once.
    int kept = 0;
    // Packs the array in place; kept never passes i, so no unread entry is overwritten. Numbers 1,
    // 0, 2, 1 become 1, 2 with a count of 2.
    for (int i = 0; i < sections && i < RTSP_STREAMS_CAP; i++) {
        int dup = 0;
        for (int j = 0; j < kept && !dup; j++)
            dup = out->stream[j].number == out->stream[i].number;
        if (out->stream[i].number != 0 && !dup)
            out->stream[kept++] = out->stream[i];
    }
    out->count = kept;
    return kept > 0 ? RTSP_SDP_OK : RTSP_SDP_NO_STREAMS;
}

// Writes the URL that control names, relative to base, into out. Returns 0, or -1 with out emptied
// when it does not fit.
int rtsp_resolve(const char *base, const char *control, char *out, size_t cap)
{
    size_t n;
    if (strncasecmp(control, "rtsp://", 7) == 0 || strncasecmp(control, "rtspt://", 8) == 0) {
        n = (size_t)snprintf(out, cap, "%s", control);
    } else if (control[0] == '\0' || strcmp(control, "*") == 0) {
        n = (size_t)snprintf(out, cap, "%s", base);
    } else if (control[0] == '/') {
        // The scheme and authority of base.
        const char *auth = strstr(base, "://");
        const char *path = auth ? strchr(auth + 3, '/') : nullptr;
        size_t keep = path ? (size_t)(path - base) : strlen(base);
        n = (size_t)snprintf(out, cap, "%.*s%s", (int)keep, base, control);
    } else {
        const char *auth = strstr(base, "://");
        const char *slash = strrchr(base, '/');
        size_t keep = slash && auth && slash > auth + 2 ? (size_t)(slash - base) : strlen(base);
        n = (size_t)snprintf(out, cap, "%.*s/%s", (int)keep, base, control);
    }
    // A negative snprintf result, cast to size_t, is huge and ends here too.
    if (n >= cap) {
        if (cap > 0)
            out[0] = '\0';
        return -1;
    }
    return 0;
}
