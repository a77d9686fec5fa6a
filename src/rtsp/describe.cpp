// The steps before the media: OPTIONS and DESCRIBE (the stream header
// from the SDP), one SETUP per stream, and PLAY from the point asked for.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "gui/gui.h"
#include "net/net.h"
#include "rtsp/rtsp.h"
#include "util/util.h"

static const char SUPPORTED[] =
    "Supported: com.microsoft.wm.srvppair, com.microsoft.wm.sswitch, com.microsoft.wm.eosmsg\r\n";

// A reply other than 200: said with the request it answers.
static end_reason refused(rtsp_conn *c, const char *method)
{
    char shown[4 * sizeof c->head.reason];
    printable_text_n(shown, sizeof shown, c->head.reason, 0);
    gui_seterror("The server answers %s with %d %s.\n", method, c->head.code, shown);
    return END_SERVER_ERROR;
}

// The presentation's URL from the call's target, and the base that the
// streams' controls are resolved against.
static int presentation_url(rtsp_conn *c)
{
    const play_target *to = &c->call->target;
    char host[2 * RTSP_VALUE_CAP];
    if (url_host_text(host, sizeof host, to->hostname, to->port, 554) < 0)
        return -1;
    int n = snprintf(c->url, sizeof c->url, "rtsp://%s%s", host, to->path);
    return n > 0 && n < (int)sizeof c->url ? 0 : -1;
}

static const char *sdp_problem(rtsp_sdp_error e)
{
    switch (e) {
    case RTSP_SDP_NO_HEADER:
        return "The server's description holds no ASF header (a=pgmpu).\n";
    case RTSP_SDP_BAD_BASE64:
        return "The server's description holds an ASF header that is no Base64 or too long.\n";
    case RTSP_SDP_BAD_HEADER:
        return "The server's description holds no ASF header, or one of another length than "
               "it says.\n";
    case RTSP_SDP_NO_STREAMS:
        return "The server's description names no ASF stream.\n";
    default:
        return nullptr;
    }
}

// The SDP of a 200 reply: the header into the call's buffer, the base,
// the kind of stream.
static end_reason read_description(rtsp_conn *c)
{
    const play_call *call = c->call;
    stream_info *info = call->rec.info;
    rtsp_sdp_error e = rtsp_parse_sdp(c->body, strlen(c->body), &c->sdp,
                                      (uint8_t *)call->buffer, call->buffersize);
    if (e != RTSP_SDP_OK) {
        gui_criticalerror("%s", sdp_problem(e));
        info->status = STATUS_UNUSABLE;
        return END_MALFORMED;
    }
    const char *base = c->head.content_base[0] ? c->head.content_base
                                               : c->head.content_location;
    int n = base[0] ? snprintf(c->base, sizeof c->base, "%s", base)
                    : snprintf(c->base, sizeof c->base, "%s/", c->url);
    if (n < 0 || n >= (int)sizeof c->base)
        return END_MALFORMED;
    // A broadcast header (File Properties flag 1) is live whatever the
    // range says.
    const uint8_t *h = (const uint8_t *)call->buffer;
    int props = find_id(HDR_ID, h, c->sdp.header_len);
    uint32_t flags = 0;
    if (props >= 0 && props + PROPS_SIZE <= c->sdp.header_len)
        get_long(h + props + PROPS_FLAGS, &flags);
    info->status = c->sdp.live || (flags & 1) ? STATUS_BROADCAST : STATUS_ONDEMAND;
    return END_NONE;
}

end_reason rtsp_describe(rtsp_conn *c)
{
    stream_info *info = c->call->rec.info;
    if (presentation_url(c) != 0) {
        gui_criticalerror("URL too long for an RTSP request.\n");
        return END_MALFORMED;
    }
    gui_setstatus("RTSP: describing '%s'\n", c->call->target.path);
    end_reason why = rtsp_request(c, "OPTIONS", c->url, SUPPORTED);
    if (why != END_NONE)
        return why;
    // A server that does not take OPTIONS may still describe the stream.
    why = rtsp_request(c, "DESCRIBE", c->url, "Accept: application/sdp\r\n");
    if (why != END_NONE)
        return why;
    if (c->head.code == 401) {
        info->status = STATUS_AUTH_REQUIRED;
        gui_setstatus("The server asks for credentials.\n");
        return END_REFUSED;
    }
    if (c->head.code != 200) {
        info->status = STATUS_HTTP_ERROR;
        return refused(c, "DESCRIBE");
    }
    why = read_description(c);
    if (why != END_NONE)
        return why;
    why = record_header(&c->rec, 0, (const uint8_t *)c->call->buffer, c->sdp.header_len);
    // The header's packet size places the packets; a=maxps should say the
    // same.
    if (record_has_header(&c->rec) && c->sdp.maxps != 0 && c->sdp.maxps != info->minpacketsize)
        gui_logtext("The description's packet size (a=maxps:%u) is not the header's (%u); the "
                    "header's is used.\n", c->sdp.maxps, info->minpacketsize);
    return why;
}

end_reason rtsp_next_entry(rtsp_conn *c)
{
    gui_logtext("Stream change: a new entry follows.\n");
    end_reason why = rtsp_request(c, "DESCRIBE", c->url, "Accept: application/sdp\r\n");
    if (why != END_NONE)
        return why;
    if (c->head.code != 200)
        return refused(c, "DESCRIBE");
    why = read_description(c);
    if (why == END_NONE)
        why = record_header(&c->rec, 0, (const uint8_t *)c->call->buffer, c->sdp.header_len);
    if (why == END_NONE)
        why = rtsp_setup(c, 1);
    return why == END_NONE ? rtsp_play(c, 0) : why;
}

// SETUP of stream s, on the k-th pair of channels.
static end_reason setup_stream(rtsp_conn *c, const rtsp_stream_desc *s, int k)
{
    char url[RTSP_VALUE_CAP], extra[128];
    if (rtsp_resolve(c->base, s->control, url, sizeof url) != 0) {
        gui_criticalerror("The URL of stream %d is too long for an RTSP request.\n", s->number);
        return END_MALFORMED;
    }
    snprintf(extra, sizeof extra, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d;mode=play\r\n",
             2 * k, 2 * k + 1);
    end_reason why = rtsp_request(c, "SETUP", url, extra);
    if (why != END_NONE)
        return why;
    if (c->head.code == 461) {
        gui_criticalerror("The server offers no RTSP over TCP (461 Unsupported Transport), and "
                          "RTSP over UDP is not spoken.\n");
        return END_REFUSED;
    }
    if (c->head.code != 200)
        return refused(c, "SETUP");
    if (!c->session[0]) {
        if (!c->head.session[0]) {
            gui_criticalerror("The server's answer to SETUP names no session.\n");
            return END_MALFORMED;
        }
        memcpy(c->session, c->head.session, sizeof c->session);
        c->timeout = c->head.timeout ? c->head.timeout : 60;
    }
    return END_NONE;
}

end_reason rtsp_setup(rtsp_conn *c, int entry)
{
    const play_call *call = c->call;
    int64_t headerlen = (int64_t)call->rec.info->dataoffset + DATA_OBJECT_HEADER;
    // The streams kept by the one choice (a header that declares none:
    // every stream the description names).
    asf_stream_choice choice;
    int count = transport_streams((const uint8_t *)call->buffer,
                                  headerlen <= call->buffersize ? headerlen : 0,
                                  call->rec.stream_cap, entry, &choice);
    int k = 0;
    for (int i = 0; i < c->sdp.count; i++) {
        const rtsp_stream_desc *s = &c->sdp.stream[i];
        int chosen = count == 0;
        for (int j = 0; j < count && !chosen; j++)
            chosen = choice.stream[j].kept && choice.stream[j].number == s->number;
        if (!chosen)
            continue;
        end_reason why = setup_stream(c, s, k++);
        if (why != END_NONE)
            return why;
    }
    if (k == 0) {
        gui_criticalerror("The server's description names none of the header's streams.\n");
        return END_MALFORMED;
    }
    return END_NONE;
}

end_reason rtsp_play(rtsp_conn *c, uint32_t first)
{
    char range[64] = "";
    int64_t at = 0;
    if (first > 0) {
        const stream_info *info = c->call->rec.info;
        at = (int64_t)info->dataoffset + DATA_OBJECT_HEADER + (int64_t)first * info->minpacketsize;
        snprintf(range, sizeof range, "Range: x-asf-byte=%lld-\r\n", (long long)at);
    } else if (!c->call->live) {
        snprintf(range, sizeof range, "Range: npt=0.000-\r\n");
    }
    const char *control = c->sdp.control;
    char url[RTSP_VALUE_CAP];
    if (control[0] == '\0' || strcmp(control, "*") == 0)
        snprintf(url, sizeof url, "%s", c->url);
    else if (rtsp_resolve(c->base, control, url, sizeof url) != 0)
        return END_MALFORMED;
    end_reason why = rtsp_request(c, "PLAY", url, range[0] ? range : nullptr);
    if (why == END_NONE && first > 0 && c->head.code != 200 && c->head.code != 401 &&
        c->head.code != 454) {
        // No byte range: from the start, where the file's packets are
        // passed over.
        gui_logtext("The server resumes by no byte offset; the stream plays from its start.\n");
        first = 0;
        why = rtsp_request(c, "PLAY", url, "Range: npt=0.000-\r\n");
    }
    if (why != END_NONE)
        return why;
    if (c->head.code != 200)
        return refused(c, "PLAY");
    c->next_slot = first;
    return END_NONE;
}
