// RTSP: the play to the end of the stream, the connection a probe keeps,
// the call, and the transport's row.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>

#include "gui/gui.h"
#include "net/net.h"
#include "rtsp/rtsp.h"
#include "util/util.h"

// The progress line of every packet:
//   "%5d kB (%2d%%), packet $%08x, %4d bytes, tc: %s\n"
static void packet_progress(void *ctx, const record_progress *r)
{
    transport_packet_line(r, ((const rtsp_conn *)ctx)->packetlen);
}

static const transport_fate_texts FATE = {
    "Data packet before the stream header, not saved.",
    "Data packet longer than the packet size (%d > %u bytes), not saved.\n",
    "Data packet longer than the packet size (... > ... bytes), not saved.",
    "Received incomplete packet... (not saved)"};

// One ASF packet of len bytes at data to the recording, padded to the
// packet size.
static end_reason deliver(rtsp_conn *c, const uint8_t *data, int32_t len, const rtsp_pf *pf)
{
    uint32_t size = c->call->rec.info->minpacketsize;
    uint32_t slot = pf->has_location ? pf->location : c->next_slot;
    c->next_slot = slot + 1;
    c->packetlen = len;
    uint8_t *room = (uint32_t)len <= size ? record_packet_room(&c->rec, (int32_t)size) : nullptr;
    uint8_t *body = room ? room : c->packet;
    memcpy(body, data, (size_t)len);
    int padded = (uint32_t)len <= size ? rtsp_repad(body, len, size) : -1;
    if (padded == -2) {
        // Without a Padding Length field a short packet cannot say how
        // long it was: its place is a gap.
        if (record_say_once(&c->rec, REPEAT_UNREADABLE,
                            "A data packet shorter than the packet size without a Padding "
                            "Length field, not saved."))
            gui_logtext("A data packet of %d bytes, shorter than the packet size (%u), has no "
                        "Padding Length field; not saved.\n", len, size);
        return END_NONE;
    }
    int32_t stored = padded == 0 ? (int32_t)size : len;
    end_reason why = record_packet(&c->rec, slot, body, stored, stored);
    transport_say_fate(&c->rec, &FATE, len);
    return why;
}

// A gathering on channel ch that a new packet cuts off is damage.
static void drop_open(rtsp_conn *c, rtsp_gather *g)
{
    if (!g->open)
        return;
    g->open = 0;
    if (record_say_once(&c->rec, REPEAT_NOT_WHOLE, "A fragmented data packet broken off, not "
                                                    "saved."))
        gui_logtext("A fragmented data packet broken off, not saved.\n");
    c->next_slot++;
}

// The units of one RTP packet of the frame on channel ch.
static end_reason media(rtsp_conn *c, int ch, int32_t len)
{
    rtsp_rtp rtp;
    rtsp_unit units[RTSP_UNITS_CAP];
    uint32_t size = c->call->rec.info->minpacketsize;
    int n = rtsp_read_rtp(c->frame, len, &rtp) != 0 ? -1
            : rtsp_split(c->frame + rtp.payload_at, rtp.payload_len, size, &c->reading, units,
                         RTSP_UNITS_CAP);
    rtsp_gather *g = &c->gather[ch];
    if (n < 0) {
        if (record_say_once(&c->rec, REPEAT_UNKNOWN_CHUNK, "An RTP packet that holds no ASF "
                                                             "payload, passed over."))
            gui_logtext("An RTP packet that holds no ASF payload, passed over.\n");
        return END_NONE;
    }
    const uint8_t *payload = c->frame + rtp.payload_at;
    end_reason why = END_NONE;
    for (int i = 0; i < n && why == END_NONE; i++) {
        const rtsp_unit *u = &units[i];
        if (u->pf.whole || u->pf.value == 0)
            drop_open(c, g);
        if (u->pf.whole) {
            why = deliver(c, payload + u->at, u->len, &u->pf);
            continue;
        }
        int r = rtsp_gather_fragment(g, u, payload, rtp.marker && i == n - 1, size);
        if (r == RTSP_GATHER_DONE)
            why = deliver(c, g->buf, g->have, &g->first);
        else if (r == RTSP_GATHER_DAMAGED &&
                 record_say_once(&c->rec, REPEAT_PAST_LENGTH,
                                 "A fragment that does not follow, or runs past the packet "
                                 "size; the packet is not saved."))
            gui_logtext("A fragment at offset %u does not follow, or runs past the packet "
                        "size; the packet is not saved.\n", u->pf.value);
        if (r == RTSP_GATHER_DAMAGED)
            c->next_slot++;
    }
    return why;
}

// The server's EndOfStream notice: a SET_PARAMETER whose body says EOF.
static end_reason server_request(rtsp_conn *c)
{
    end_reason why = rtsp_answer(c);
    if (why != END_NONE || strcmp(c->head.method, "SET_PARAMETER") != 0 ||
        !strstr(c->body, "EOF: true"))
        return why;
    if (strstr(c->body, "End-Of-Playlist-Entry: true")) {
        // Another entry follows on the session: a packet of this one that
        // was being gathered is not stored.
        record_entry_change(&c->rec);
        for (rtsp_gather &g : c->gather)
            g.open = 0;
        why = rtsp_next_entry(c);
        // Its requests had the replies' deadline: the packets' goes on.
        net_deadline_begin(NET_DEADLINE_PACKET);
        return why;
    }
    return END_COMPLETE;
}

// Keeps the session alive: a GET_PARAMETER at least every half of its
// timeout, sent when due, or when the wait for a byte reaches it. The
// wait is the idle limit at most; the receive after it waits for the
// limit once more, and ends the stream as the limit says.
static end_reason keep_alive(rtsp_conn *c)
{
    int64_t every = (int64_t)c->timeout * 500;
    int64_t idle = (int64_t)c->call->idle_limit * 1000;
    for (;;) {
        int64_t now = rtsp_now_ms();
        if (now >= c->keepalive_ms) {
            c->keepalive_ms = now + every;
            end_reason why = rtsp_send_request(
                c, c->keepalive_options ? "OPTIONS" : "GET_PARAMETER", c->url, nullptr);
            c->keepalive_cseq = c->cseq;
            return why;
        }
        if (ring_peek(1))
            return END_NONE;
        int64_t wait = c->keepalive_ms - now;
        int capped = idle > 0 && idle < wait;
        // What the front end holds goes out before a wait, as before every
        // receive that waits.
        gui_flush_messages();
        int r = net_wait(c->link.sock, POLLIN, capped ? idle : wait);
        if (r == 0)
            return END_CANCELLED;
        if (r != NET_TIMED_OUT || capped)
            return END_NONE;
    }
}

// The next message of the play: a frame, a reply, or a server's request.
static end_reason next_message(rtsp_conn *c)
{
    end_reason why = keep_alive(c);
    uint8_t b[4];
    if (why != END_NONE)
        return why;
    if (transport_read(&c->link, b, 1) != 1)
        return abortflag ? END_CANCELLED : END_CONNECTION;
    if (b[0] != '$' && (b[0] < 'A' || b[0] > 'Z')) {
        // Neither a frame nor a message: a frame's length did not fit
        // what came.
        gui_criticalerror("The server's interleaved data lost its framing.\n");
        return END_MALFORMED;
    }
    if (b[0] != '$') {
        if ((why = rtsp_read_message(c, b[0])) != END_NONE)
            return why;
        if (c->head.request)
            return server_request(c);
        // A reply is a keep-alive's: a server that takes no GET_PARAMETER
        // takes OPTIONS.
        if (c->head.cseq == c->keepalive_cseq && (c->head.code == 405 || c->head.code == 501))
            c->keepalive_options = 1;
        return END_NONE;
    }
    if (transport_read(&c->link, b + 1, 3) != 3)
        return abortflag ? END_CANCELLED : END_CONNECTION;
    int32_t len = (int32_t)b[2] << 8 | b[3];
    if (transport_read(&c->link, c->frame, len) != len)
        return abortflag ? END_CANCELLED : END_CONNECTION;
    // Odd channels carry RTCP.
    return b[1] & 1 ? END_NONE : media(c, b[1], len);
}

static end_reason play_step(void *ctx) { return next_message((rtsp_conn *)ctx); }

static end_reason play(rtsp_conn *c)
{
    // A resumed download goes on at the first packet that the file lacks.
    uint32_t first = transport_first_packet(c->call, 0);
    end_reason why = rtsp_setup(c, 0);
    if (why == END_NONE)
        why = rtsp_play(c, first);
    if (why != END_NONE)
        return why;
    c->playing = 1;
    c->keepalive_ms = rtsp_now_ms() + (int64_t)c->timeout * 500;
    return transport_play(&c->rec, play_step, c);
}

// TEARDOWN ends the session, unless the connection is gone.
static void teardown(void *ctx, end_reason why)
{
    rtsp_conn *c = (rtsp_conn *)ctx;
    if (why == END_CONNECTION || why == END_CANCELLED || !c->session[0])
        return;
    rtsp_send_request(c, "TEARDOWN", c->url, nullptr);
}

// A connection that a probe kept for the play that follows it: the
// header came with DESCRIBE, before any SETUP, so the session's look at
// it (what it is, the file, the resume, the streams) comes between the
// two calls, and the play goes on where the probe stopped: one connection
// a try, one DESCRIBE, and credentials that the server took already. What
// the probe received is kept for the play's raw capture.
struct held_connection {
    rtsp_conn *conn;            // nullptr: none
    char hostname[RTSP_VALUE_CAP];
    char path[RTSP_VALUE_CAP];
    uint16_t port;
    int status;                 // what the probe found the stream to be
    int32_t header_len;
    char *raw;                  // the bytes the probe received
    size_t rawlen;
};
static held_connection held;

static int same_target(const play_target *to)
{
    return held.conn && to->port == held.port && strcmp(to->hostname, held.hostname) == 0 &&
           strcmp(to->path, held.path) == 0;
}

static void free_conn(rtsp_conn *c)
{
    for (rtsp_gather &g : c->gather)
        free(g.buf);
    free(c);
}

static void drop_raw(void)
{
    free(held.raw);
    held.raw = nullptr;
    held.rawlen = 0;
}

// No SETUP was made on a kept connection: there is no session to end.
static void release_held(void)
{
    if (!held.conn)
        return;
    my_closesocket(held.conn->link.sock);
    free_conn(held.conn);
    held.conn = nullptr;
    drop_raw();
}

static int keep(rtsp_conn *c, FILE *capture)
{
    const play_target *to = &c->call->target;
    if (strlen(to->hostname) >= sizeof held.hostname || strlen(to->path) >= sizeof held.path ||
        (capture && fflush(capture) != 0))
        return 0;
    held.conn = c;
    snprintf(held.hostname, sizeof held.hostname, "%s", to->hostname);
    snprintf(held.path, sizeof held.path, "%s", to->path);
    held.port = to->port;
    held.status = c->call->rec.info->status;
    held.header_len = c->sdp.header_len;
    return 1;
}

// One exchange on sock; a probe that may hold keeps a connection whose
// header came. Returns whether it kept it.
static int exchange_on(int sock, const play_call *call, record_result *result, int hold)
{
    rtsp_conn *c = (rtsp_conn *)calloc(1, sizeof(rtsp_conn));
    if (!c) {
        gui_criticalerror("Out of memory.\n");
        result->reason = END_MALFORMED;
        return 0;
    }
    transport_link_begin(&c->link, sock, call);
    c->call = call;
    FILE *capture = nullptr;
    if (hold && !call->rawfile && (capture = open_memstream(&held.raw, &held.rawlen)))
        c->link.rawfile = capture;
    transport_record_begin(&c->rec, call, packet_progress, c);
    flushstream();
    end_reason why = rtsp_describe(c);
    if (why == END_NONE && !call->rec.headeronly)
        why = play(c);
    int kept = hold && capture && why == END_HEADER_ONLY && !abortflag && keep(c, capture);
    transport_record_end(&c->rec, why, c->link.rawfailed, result, kept ? nullptr : teardown, c);
    if (capture)
        fclose(capture);
    if (!kept) {
        drop_raw();
        free_conn(c);
    }
    return kept;
}

void rtsp_exchange(int sock, const play_call *call, record_result *result)
{
    exchange_on(sock, call, result, 0);
}

static int exchange(int sock, const play_call *call, record_result *result, void *)
{
    return exchange_on(sock, call, result, call->rec.headeronly && call->hold);
}

// The play on the connection its probe kept: the header that the probe
// left in the call's buffer goes to the recording, then SETUP and PLAY.
static void play_held(const play_call *call, record_result *result)
{
    transport_call_begin(call, result);
    rtsp_conn *c = held.conn;
    held.conn = nullptr;
    int sock = c->link.sock;
    transport_link_begin(&c->link, sock, call);
    c->call = call;
    call->rec.info->status = held.status;
    end_reason why = transport_held_begin(&c->link, &c->rec, call, held.raw, held.rawlen,
                                          held.header_len, packet_progress, c);
    drop_raw();
    if (why == END_NONE)
        why = play(c);
    transport_held_end(&c->link, &c->rec, why, result, teardown, c);
    free_conn(c);
}

// A probe or a play: the call's recording says which. A play goes on on
// the connection its probe kept; any other call ends a kept one first.
static int rtsp_call(const play_call *call, record_result *result)
{
    static const transport_keeping keeping = {same_target, play_held, release_held, exchange};
    return transport_call_keeping(call, result, &keeping);
}

// x-asf-byte names any offset of the file: a resume has no limit of its
// own.
const transport_ops rtsp_transport = {"RTSP", "rtsp", "RTSP", rtsp_call, rtsp_call,
                                      INT64_MAX, 554,    0,      release_held};
