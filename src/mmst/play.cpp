// MMS over TCP: the play of one call, to the end of the stream, the call
// from connection to CloseFile, and the transport's row.
#include "mmst/mmst.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "gui/gui.h"
#include "net/net.h"
#include "util/util.h"

// The progress line of every packet:
//   "%5d kB (%2d%%), packet $%08x, %4d bytes, tc: %s\n"
static void packet_progress(void *ctx, const record_progress *r)
{
    transport_packet_line(r, ((const mmst_conn *)ctx)->packetlen);
}

// A media packet: one ASF data packet, perhaps shorter than the packet
// size (the recording pads it with zeros).
static end_reason media_packet(mmst_conn *c, const mmst_frame *f)
{
    int32_t n = (int32_t)f->length - MMST_DATA_HEADER;
    if (f->incarnation == MMST_INCARNATION_PAIR)
        return mmst_skip_payload(c, f);
    // A packet longer than the header's packet size has no slot: the
    // stream is broken.
    uint32_t size = c->call->rec.info->minpacketsize;
    if (record_has_header(&c->rec) && (uint32_t)n > size) {
        gui_criticalerror("Data packet longer than the packet size (%d > %u bytes); the stream "
                          "is broken.\n", n, size);
        return END_MALFORMED;
    }
    uint8_t *room = record_packet_room(&c->rec, n);
    uint8_t *body = room ? room : c->msg;
    int32_t got = mmst_receive(c, body, n);
    c->packetlen = n;
    end_reason why = record_packet(&c->rec, f->location, body, got, n);
    // A packet longer than the packet size is refused above.
    static const transport_fate_texts texts = {
        "Data packet before the stream header, not saved.", nullptr, nullptr,
        "Received incomplete packet... (not saved)"};
    // A packet taken, the common case, has nothing to say.
    if (record_packet_fate(&c->rec) != PACKET_TAKEN)
        transport_say_fate(&c->rec, &texts, n);
    return why;
}

// A command during play.
static end_reason play_command(mmst_conn *c, const mmst_frame *f)
{
    uint32_t hr = mmst_result_of(c);
    switch (f->mid) {
    case MMST_REP_PING:
        return mmst_pong(c);
    case MMST_REP_STARTED_PLAYING:
    case MMST_REP_STREAM_SWITCH:
    case MMST_REP_READ_BLOCK:
        return hr != 0 ? mmst_server_error(hr) : END_NONE;
    case MMST_REP_END_OF_STREAM:
        if (hr == MMST_EOS_LAST)
            return END_COMPLETE;
        if (hr != MMST_EOS_NEXT)
            return mmst_server_error(hr);
        record_entry_change(&c->rec);
        return END_NONE;
    case MMST_REP_STREAM_CHANGE: {
        if (hr != 0)
            return mmst_server_error(hr);
        // The next entry, of the packet size (at 48) and header size (at 52)
        // given here: its header is read again and played from its start.
        gui_logtext("Stream change: a new entry follows.\n");
        c->file.packet_size = c->file.header_size = 0;
        if (c->msglen >= 56) {
            get_long(c->msg + 48, &c->file.packet_size);
            get_long(c->msg + 52, &c->file.header_size);
        }
        record_entry_change(&c->rec);
        end_reason why = mmst_read_header(c);
        return why != END_NONE ? why : mmst_start_playing(c, UINT32_MAX, 1);
    }
    default:
        mmst_log_unknown(c, f->mid);
        return END_NONE;
    }
}

// One step of the play: the next message, a packet or a command.
static end_reason play_step(void *ctx)
{
    mmst_conn *c = (mmst_conn *)ctx;
    mmst_frame f;
    end_reason why = mmst_next_message(c, &f);
    if (why != END_NONE)
        return why;
    return f.kind == MMST_DATA ? media_packet(c, &f) : play_command(c, &f);
}

static end_reason play(mmst_conn *c)
{
    // A resumed download goes on at the packet where the file's whole
    // packets end; a live one from now.
    end_reason why = mmst_start_playing(c, transport_first_packet(c->call, UINT32_MAX), 0);
    // From here the packets' deadline bounds every wait (net.h).
    c->playing = 1;
    return why != END_NONE ? why : transport_play(&c->rec, play_step, c);
}

// The file opened on the server is closed, unless the connection is gone.
static void close_file(void *ctx, end_reason why)
{
    mmst_conn *c = (mmst_conn *)ctx;
    if (why == END_CONNECTION || why == END_CANCELLED || c->file.file_id == 0)
        return;
    mmst_fields f;
    fields_begin(&f);
    fields_long(&f, c->file.file_id);
    fields_long(&f, 1);
    mmst_send_command(c, MMST_CMD_CLOSE_FILE, &f);
}

// A connection that a probe kept for the play that follows it. Over TCP
// the stream header comes on the connection before StreamSwitch and
// StartPlaying, so the session's look at it (what it is, the file it
// goes into, the streams to play) is made between the two calls, and the
// play goes on where the probe stopped: one connection a try. What the
// probe received is kept for the play's raw capture.
enum { HELD_NAME_CAP = 1024 };
struct held_connection {
    int sock;                   // -1: none
    char hostname[HELD_NAME_CAP];
    char path[HELD_NAME_CAP];
    uint16_t port;
    uint16_t seq;
    mmst_open_file file;
    uint32_t logged[MMST_LOGGED_CAP];
    int nlogged;
    int status;                 // what the probe found the stream to be
    int32_t header_len;         // of the header left in the call's buffer
    char *raw;                  // the bytes the probe received
    size_t rawlen;
};
static held_connection held = {-1, {0}, {0}, 0, 0, {0, 0, 0, 0, 0}, {0}, 0, 0, 0, nullptr, 0};

static int same_target(const play_target *to)
{
    return held.sock >= 0 && to->port == held.port && strcmp(to->hostname, held.hostname) == 0 &&
           strcmp(to->path, held.path) == 0;
}

static void drop_raw(void)
{
    free(held.raw);
    held.raw = nullptr;
    held.rawlen = 0;
}

// The conn's state, up to its message buffer, from the held connection.
static void take_held(mmst_conn *c)
{
    c->seq = held.seq;
    c->file = held.file;
    memcpy(c->logged, held.logged, sizeof c->logged);
    c->nlogged = held.nlogged;
}

static void release_held(void)
{
    if (held.sock < 0)
        return;
    // CloseFile ends the server's file, as at the end of every call.
    mmst_conn *c = (mmst_conn *)calloc(1, offsetof(mmst_conn, msg));
    if (c) {
        play_call none{};
        c->link.sock = held.sock;
        c->link.call = c->call = &none;
        take_held(c);
        close_file(c, END_NONE);
        free(c);
    }
    my_closesocket(held.sock);
    held.sock = -1;
    drop_raw();
}

// Keeps the probe's connection c (its header just read) for the play.
static int keep(mmst_conn *c, FILE *capture)
{
    const play_call *call = c->call;
    const play_target *to = &call->target;
    if (strlen(to->hostname) >= HELD_NAME_CAP || strlen(to->path) >= HELD_NAME_CAP ||
        (capture && fflush(capture) != 0))
        return 0;
    held.sock = c->link.sock;
    snprintf(held.hostname, sizeof held.hostname, "%s", to->hostname);
    snprintf(held.path, sizeof held.path, "%s", to->path);
    held.port = to->port;
    held.seq = c->seq;
    held.file = c->file;
    memcpy(held.logged, c->logged, sizeof held.logged);
    held.nlogged = c->nlogged;
    held.status = call->rec.info->status;
    held.header_len = call->rec.info->dataoffset + DATA_OBJECT_HEADER;
    return 1;
}

// One exchange on sock; a probe that may hold keeps a connection whose
// header came. Returns whether it kept it.
static int exchange_on(int sock, const play_call *call, record_result *result, int hold)
{
    mmst_conn c;
    // The recording clears its own state; the buffers are only used.
    memset(&c, 0, offsetof(mmst_conn, msg));
    transport_link_begin(&c.link, sock, call);
    c.call = call;
    FILE *capture = nullptr;
    if (hold && !call->rawfile && (capture = open_memstream(&held.raw, &held.rawlen)))
        c.link.rawfile = capture;
    transport_record_begin(&c.rec, call, packet_progress, &c);
    flushstream();
    end_reason why = mmst_open_stream(&c);
    if (why == END_NONE)
        why = mmst_read_header(&c);
    if (why == END_NONE && !call->rec.headeronly)
        why = play(&c);
    int kept = hold && capture && why == END_HEADER_ONLY && !abortflag && keep(&c, capture);
    transport_record_end(&c.rec, why, c.link.rawfailed, result, kept ? nullptr : close_file, &c);
    if (capture)
        fclose(capture);
    if (!kept)
        drop_raw();
    return kept;
}

void mmst_exchange(int sock, const play_call *call, record_result *result)
{
    exchange_on(sock, call, result, 0);
}

static int exchange(int sock, const play_call *call, record_result *result, void *)
{
    gui_setstatus("MMS over TCP: opening '%s'\n", call->target.path);
    return exchange_on(sock, call, result, call->rec.headeronly && call->hold);
}

// The play on the connection its probe kept: the header that the probe
// left in the call's buffer goes to the recording, then StreamSwitch and
// StartPlaying.
static void play_held(const play_call *call, record_result *result)
{
    transport_call_begin(call, result);
    mmst_conn c;
    memset(&c, 0, offsetof(mmst_conn, msg));
    int sock = held.sock;
    held.sock = -1;
    transport_link_begin(&c.link, sock, call);
    c.call = call;
    take_held(&c);
    call->rec.info->status = held.status;
    end_reason why = transport_held_begin(&c.link, &c.rec, call, held.raw, held.rawlen,
                                          held.header_len, packet_progress, &c);
    drop_raw();
    if (why == END_NONE)
        why = play(&c);
    transport_held_end(&c.link, &c.rec, why, result, close_file, &c);
}

// A probe or a play: the call's recording says which. A play goes on on
// the connection its probe kept; any other call ends a kept one first.
static int mmst_call(const play_call *call, record_result *result)
{
    static const transport_keeping keeping = {same_target, play_held, release_held, exchange};
    return transport_call_keeping(call, result, &keeping);
}

// StartPlaying names the first packet in 32 bits: a resume has no offset
// limit of its own.
const transport_ops mmst_transport = {"MMS over TCP", "tcp", "TCP",  mmst_call, mmst_call,
                                      INT64_MAX,      1755,  0,      release_held};
