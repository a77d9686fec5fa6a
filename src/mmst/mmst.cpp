// MMS over TCP: the exchange of one call, from Connect to CloseFile, and
// the transport's row.
#include "mmst/mmst.h"

#include <cerrno>
#include <cfloat>
#include <cstring>
#include <sys/socket.h>

#include "gui/gui.h"
#include "net/net.h"
#include "util/util.h"

// Commands: the number in the low 16 bits, the direction in the high ones
// (3: to the server, 4: from it).
enum : uint32_t {
    CMD_CONNECT = 0x00030001,
    CMD_CONNECT_FUNNEL = 0x00030002,
    CMD_OPEN_FILE = 0x00030005,
    CMD_START_PLAYING = 0x00030007,
    CMD_CLOSE_FILE = 0x0003000D,
    CMD_READ_BLOCK = 0x00030015,
    CMD_PONG = 0x0003001B,
    CMD_STREAM_SWITCH = 0x00030033,
    REP_CONNECTED = 0x00040001,
    REP_FUNNEL = 0x00040002,
    REP_FUNNEL_REFUSED = 0x00040003,
    REP_STARTED_PLAYING = 0x00040005,
    REP_OPEN_FILE = 0x00040006,
    REP_READ_BLOCK = 0x00040011,
    REP_PASSWORD = 0x0004001A,
    REP_PING = 0x0004001B,
    REP_END_OF_STREAM = 0x0004001E,
    REP_STREAM_CHANGE = 0x00040020,
    REP_STREAM_SWITCH = 0x00040021,
};

// The play incarnations of ReadBlock and StartPlaying; a data packet
// carries the low byte of the one that asked for it. Packet-pair packets
// (bandwidth probes) carry 0xFF.
enum { INCARNATION_HEADER = 2, INCARNATION_MEDIA = 4, INCARNATION_PAIR = 0xFF };

// Flags of a header fragment: more follows, or the last one.
enum { FRAGMENT_MORE = 0x04, FRAGMENT_LAST = 0x08 };

// End of an entry: 0 the stream ends, 1 another entry follows.
enum { EOS_LAST = 0, EOS_NEXT = 1 };

enum { HOSTNAME_CAP = 512, LOGGED_CAP = 16, STREAMS_CAP = 127 };

// 3600 s: the deadline of the header's ReadBlock.
static const double READ_DEADLINE = 3600.0;

struct mmst_conn {
    int sock;
    const play_call *call;
    int probe;
    FILE *rawfile;
    int rawfailed;
    uint16_t seq;
    mmst_open_file file;
    uint32_t logged[LOGGED_CAP]; // kinds of command said once
    int nlogged;
    int32_t packetlen;          // of the packet in hand, for its line
    uint8_t streams[STREAMS_CAP];
    int streamcount;
    size_t msglen;              // of the command in msg
    uint8_t msg[MMST_MESSAGE_CAP];
    recording rec;
};

static int32_t receive(mmst_conn *c, void *dst, int32_t n)
{
    return net_read_captured(c->sock, dst, n, &c->rawfile, c->call->rawname, &c->rawfailed);
}

static end_reason send_command(mmst_conn *c, uint32_t mid, const mmst_fields *f)
{
    uint8_t out[MMST_HEADER + sizeof f->data];
    size_t len = mmst_command(out, sizeof out, mid, c->seq++, f);
    if (len == 0)
        return END_MALFORMED;
    if (c->call->dumpheaders)
        gui_logtext("MMS command sent: 0x%08x, %u bytes\n", mid, (unsigned)len);
    for (size_t done = 0; done < len;) {
        int n = my_send(c->sock, out + done, (int)(len - done), 0);
        if (n <= 0) {
            if (!abortflag)
                gui_seterror("send() failed: %s\n", gui_translate_errorcode(errno));
            return abortflag ? END_CANCELLED : END_CONNECTION;
        }
        done += (size_t)n;
    }
    return END_NONE;
}

static uint32_t result_of(const mmst_conn *c)
{
    uint32_t hr;
    get_long(c->msg + MMST_HEADER, &hr);
    return hr;
}

// The next message: a whole command in msg, or a data packet's header (its
// payload is still to be read). END_CONNECTION when the stream ends first.
static end_reason next_message(mmst_conn *c, mmst_frame *f)
{
    if (receive(c, c->msg, MMST_DATA_HEADER) != MMST_DATA_HEADER)
        return END_CONNECTION;
    uint32_t signature;
    get_long(c->msg + 4, &signature);
    if (signature == MMST_SIGNATURE && receive(c, c->msg + 8, 8) != 8)
        return END_CONNECTION;
    mmst_frame_head(c->msg, f);
    if (f->kind == MMST_BROKEN) {
        gui_criticalerror("The server sent a message that cannot be framed.\n");
        return END_MALFORMED;
    }
    if (f->kind == MMST_DATA)
        return END_NONE;
    int32_t rest = (int32_t)f->length - 16;
    if (receive(c, c->msg + 16, rest) != rest)
        return END_CONNECTION;
    c->msglen = f->length;
    get_long(c->msg + 36, &f->mid);
    if (c->call->dumpheaders)
        gui_logtext("MMS command received: 0x%08x, %u bytes\n", f->mid, f->length);
    return END_NONE;
}

// Reads and drops the payload of a data packet.
static end_reason skip_payload(mmst_conn *c, const mmst_frame *f)
{
    int32_t n = (int32_t)f->length - MMST_DATA_HEADER;
    return receive(c, c->msg, n) == n ? END_NONE : END_CONNECTION;
}

static void log_unknown(mmst_conn *c, uint32_t mid)
{
    for (int i = 0; i < c->nlogged; i++)
        if (c->logged[i] == mid)
            return;
    if (c->nlogged < LOGGED_CAP)
        c->logged[c->nlogged++] = mid;
    gui_logtext("MMS command 0x%08x not expected here, passed over.\n", mid);
}

static end_reason pong(mmst_conn *c)
{
    mmst_fields f;
    fields_begin(&f);
    fields_long(&f, 0);
    fields_long(&f, 0);
    return send_command(c, CMD_PONG, &f);
}

static end_reason server_error(uint32_t hr)
{
    gui_criticalerror("Server error 0x%08x\n", hr);
    return END_SERVER_ERROR;
}

// Waits for the reply mid, answering Pings; a data packet is passed over.
static end_reason wait_for(mmst_conn *c, uint32_t mid)
{
    for (;;) {
        mmst_frame f;
        end_reason why = next_message(c, &f);
        if (why != END_NONE)
            return why;
        if (f.kind == MMST_DATA) {
            gui_criticalerror("The server sent a data packet where it owed a reply.\n");
            return END_MALFORMED;
        } else if (f.mid == REP_PING) {
            why = pong(c);
        } else if (f.mid == mid || f.mid == REP_FUNNEL_REFUSED) {
            return result_of(c) != 0 || f.mid != mid ? server_error(result_of(c)) : END_NONE;
        } else if (f.mid == REP_PASSWORD) {
            gui_criticalerror("The server asks for a password; authentication is not "
                              "supported over MMS over TCP.\n");
            return END_REFUSED;
        } else {
            log_unknown(c, f.mid);
        }
        if (why != END_NONE)
            return why;
        if (abortflag)
            return END_CANCELLED;
    }
}

// Connect, ConnectFunnel, OpenFile: the file is open on the server.
static end_reason open_file(mmst_conn *c)
{
    const play_call *call = c->call;
    char name[64 + 2 * HOSTNAME_CAP];
    snprintf(name, sizeof name, "NSPlayer/7.0.0.1956; %s; Host: %s", call->clientguid,
             call->target.hostname);
    mmst_fields f;
    fields_begin(&f);
    fields_long(&f, 0);          // play incarnation: no packet pair
    fields_long(&f, 0x0004000B); // protocol revision, server to client
    fields_long(&f, 0x0003001C); // protocol revision, client to server
    fields_text(&f, name);
    end_reason why = send_command(c, CMD_CONNECT, &f);
    if (why == END_NONE)
        why = wait_for(c, REP_CONNECTED);
    if (why != END_NONE)
        return why;
    fields_begin(&f);
    fields_long(&f, 0);          // play incarnation
    fields_long(&f, 0xFFFFFFFF); // max block bytes
    fields_long(&f, 0);          // max funnel bytes
    fields_long(&f, 0x00989680); // max bit rate
    fields_long(&f, 2);          // funnel mode
    fields_text(&f, "\\\\127.0.0.1\\TCP\\1755");
    why = send_command(c, CMD_CONNECT_FUNNEL, &f);
    if (why == END_NONE)
        why = wait_for(c, REP_FUNNEL);
    if (why != END_NONE)
        return why;
    fields_begin(&f);
    fields_long(&f, 1);          // play incarnation
    fields_long(&f, 0xFFFFFFFF); // spare
    fields_long(&f, 0);          // token
    fields_long(&f, 0);          // token length
    const char *path = call->target.path;
    fields_text(&f, path[0] == '/' ? path + 1 : path);
    why = send_command(c, CMD_OPEN_FILE, &f);
    if (why == END_NONE)
        why = wait_for(c, REP_OPEN_FILE);
    if (why != END_NONE)
        return why;
    if (mmst_read_open_file(c->msg, c->msglen, &c->file) != 0) {
        gui_criticalerror("The server's answer to OpenFile is too short.\n");
        return END_MALFORMED;
    }
    // The top byte of the attributes is 2 for a broadcast; a file of no
    // packets cannot be a stored one either.
    int live = (c->file.attributes >> 24) == 0x02 || c->file.packet_count == 0;
    call->rec.info->status = live ? STATUS_BROADCAST : STATUS_ONDEMAND;
    return END_NONE;
}

// One header fragment appended at *have: within the buffer, the announced
// header size and the packet size.
static end_reason header_fragment(mmst_conn *c, const mmst_frame *f, int32_t *have)
{
    const play_call *call = c->call;
    int32_t n = (int32_t)f->length - MMST_DATA_HEADER;
    uint32_t announced = c->file.header_size;
    if (n > call->buffersize - *have || (announced != 0 && (uint32_t)(*have + n) > announced) ||
        (c->file.packet_size != 0 && (uint32_t)n > c->file.packet_size)) {
        gui_criticalerror("The server's stream header is longer than it announced.\n");
        return END_MALFORMED;
    }
    if (receive(c, call->buffer + *have, n) != n)
        return END_CONNECTION;
    *have += n;
    return END_NONE;
}

// ReadBlock: the stream header, in data packets until the last fragment,
// goes to the recording whole.
static end_reason read_header(mmst_conn *c)
{
    mmst_fields fl;
    fields_begin(&fl);
    fields_long(&fl, c->file.file_id);
    fields_long(&fl, 0);          // file block
    fields_long(&fl, 0);          // offset
    fields_long(&fl, 0x8000);     // length
    fields_long(&fl, 0xFFFFFFFF); // flags
    fields_long(&fl, 0);          // padding
    fields_double(&fl, 0.0);      // earliest time
    fields_double(&fl, READ_DEADLINE);
    fields_long(&fl, INCARNATION_HEADER);
    fields_long(&fl, 0);          // play sequence
    end_reason why = send_command(c, CMD_READ_BLOCK, &fl);
    int32_t have = 0;
    while (why == END_NONE) {
        mmst_frame f;
        why = next_message(c, &f);
        if (why != END_NONE)
            break;
        if (f.kind == MMST_COMMAND) {
            if (f.mid == REP_PING)
                why = pong(c);
            else if (f.mid == REP_READ_BLOCK && result_of(c) != 0)
                why = server_error(result_of(c));
            else if (f.mid != REP_READ_BLOCK)
                log_unknown(c, f.mid);
            continue;
        }
        why = header_fragment(c, &f, &have);
        if (why == END_NONE && (f.flags & FRAGMENT_LAST)) {
            // The header itself says how long it is, and its inspection
            // checks that; a shorter one than announced is only noted.
            if (c->file.header_size != 0 && (uint32_t)have != c->file.header_size)
                gui_logtext("The server's stream header is %d bytes, not the %u it announced.\n",
                            (int)have, c->file.header_size);
            return record_header(&c->rec, 0, (const uint8_t *)c->call->buffer, have);
        }
        if (why == END_NONE && abortflag)
            why = END_CANCELLED;
    }
    return why;
}

// StreamSwitch, every stream of the header (none declared: stream 1), and
// StartPlaying from packet first (all ones: from the start, or now).
static end_reason start_playing(mmst_conn *c, uint32_t first)
{
    int64_t headerlen = (int64_t)c->call->rec.info->dataoffset + DATA_OBJECT_HEADER;
    c->streamcount = headerlen > 0 && headerlen <= c->call->buffersize
                         ? asf_stream_numbers((const uint8_t *)c->call->buffer,
                                              (int32_t)headerlen, c->streams, STREAMS_CAP)
                         : 0;
    if (c->streamcount == 0) {
        c->streams[0] = 1;
        c->streamcount = 1;
    }
    mmst_fields f;
    fields_begin(&f);
    fields_long(&f, (uint32_t)c->streamcount);
    for (int i = 0; i < c->streamcount; i++) {
        fields_short(&f, 0xFFFF); // no source stream
        fields_short(&f, c->streams[i]);
        fields_short(&f, 0);      // all of it
    }
    end_reason why = send_command(c, CMD_STREAM_SWITCH, &f);
    if (why == END_NONE)
        why = wait_for(c, REP_STREAM_SWITCH);
    if (why != END_NONE)
        return why;
    fields_begin(&f);
    fields_long(&f, c->file.file_id);
    fields_long(&f, 0);           // padding
    // A start by packet number has no time: the largest double says so.
    fields_double(&f, first == UINT32_MAX ? 0.0 : DBL_MAX);
    fields_long(&f, 0xFFFFFFFF);  // no byte offset
    fields_long(&f, first);
    fields_long(&f, 0x00FFFFFF);  // to the end
    fields_long(&f, INCARNATION_MEDIA);
    return send_command(c, CMD_START_PLAYING, &f);
}

// The progress line of every packet:
//   "%5d kB (%2d%%), packet $%08x, %4d bytes, tc: %s\n"
static void packet_progress(void *ctx, const record_progress *r)
{
    const mmst_conn *c = (const mmst_conn *)ctx;
    char line[11 + 5 + 11 + 11 + 8 + 2 + 11 + 11 + 16 + 2];
    char *p = put_decimal(line, saturate_int32(r->bytesdone / 1024), 5);
    memcpy(p, " kB (", 5);
    p = put_decimal(p + 5, r->percent / 100, 2);
    memcpy(p, "%), packet $", 12);
    p = put_hex(p + 12, r->sequence, 8);
    memcpy(p, ", ", 2);
    p = put_decimal(p + 2, c->packetlen, 4);
    memcpy(p, " bytes, tc: ", 12);
    memcpy(p + 12, r->timetext, 16);
    p += 12 + r->timelen;
    *p++ = '\n';
    *p = '\0';
    gui_progresstext("%s", line);
}

// A media packet: one ASF data packet, perhaps shorter than the packet
// size (the recording pads it with zeros).
static end_reason media_packet(mmst_conn *c, const mmst_frame *f)
{
    int32_t n = (int32_t)f->length - MMST_DATA_HEADER;
    if (f->incarnation == INCARNATION_PAIR)
        return skip_payload(c, f);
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
    int32_t got = receive(c, body, n);
    c->packetlen = n;
    end_reason why = record_packet(&c->rec, f->location, body, got, n);
    switch (record_packet_fate(&c->rec)) {
    case PACKET_BEFORE_HEADER:
        gui_logtext("Data packet before the stream header, not saved.\n");
        break;
    case PACKET_CUT_SHORT:
        gui_logtext("Received incomplete packet... (not saved)\n");
        break;
    case PACKET_TOO_LONG: // refused above
    case PACKET_TAKEN:
        break;
    }
    return why;
}

// A command during play.
static end_reason play_command(mmst_conn *c, const mmst_frame *f)
{
    uint32_t hr = result_of(c);
    switch (f->mid) {
    case REP_PING:
        return pong(c);
    case REP_STARTED_PLAYING:
    case REP_STREAM_SWITCH:
    case REP_READ_BLOCK:
        return hr != 0 ? server_error(hr) : END_NONE;
    case REP_END_OF_STREAM:
        if (hr == EOS_LAST)
            return END_COMPLETE;
        if (hr != EOS_NEXT)
            return server_error(hr);
        record_entry_change(&c->rec);
        return END_NONE;
    case REP_STREAM_CHANGE: {
        if (hr != 0)
            return server_error(hr);
        // The next entry, of the packet size (at 48) and header size (at 52)
        // given here: its header is read again and played from its start.
        gui_logtext("Stream change: a new entry follows.\n");
        c->file.packet_size = c->file.header_size = 0;
        if (c->msglen >= 56) {
            get_long(c->msg + 48, &c->file.packet_size);
            get_long(c->msg + 52, &c->file.header_size);
        }
        record_entry_change(&c->rec);
        end_reason why = read_header(c);
        return why != END_NONE ? why : start_playing(c, UINT32_MAX);
    }
    default:
        log_unknown(c, f->mid);
        return END_NONE;
    }
}

static end_reason play(mmst_conn *c)
{
    const stream_info *info = c->call->rec.info;
    // A resumed download goes on at the packet where the file's whole
    // packets end; a live one from now.
    uint32_t first = UINT32_MAX;
    int64_t headerlen = (int64_t)info->dataoffset + DATA_OBJECT_HEADER;
    if (!c->call->live && c->call->resume > headerlen && info->minpacketsize != 0) {
        int64_t packet = (c->call->resume - headerlen) / info->minpacketsize;
        first = packet < UINT32_MAX ? (uint32_t)packet : UINT32_MAX - 1;
    }
    end_reason why = start_playing(c, first);
    while (why == END_NONE) {
        mmst_frame f;
        why = next_message(c, &f);
        if (why != END_NONE)
            break;
        why = f.kind == MMST_DATA ? media_packet(c, &f) : play_command(c, &f);
        if (why == END_NONE && abortflag)
            why = END_CANCELLED;
    }
    return why;
}

void mmst_exchange(int sock, const play_call *call, int probe, record_result *result)
{
    mmst_conn c;
    // The recording clears its own state; the buffers are only used.
    memset(&c, 0, offsetof(mmst_conn, msg));
    c.sock = sock;
    c.call = call;
    c.probe = probe;
    c.rawfile = call->rawfile;
    record_params rp = call->rec;
    rp.progress = packet_progress;
    rp.progress_ctx = &c;
    record_begin(&c.rec, &rp);
    flushstream();
    end_reason why = open_file(&c);
    if (why == END_NONE)
        why = read_header(&c);
    if (why == END_NONE && !probe)
        why = play(&c);
    if (why != END_CONNECTION && why != END_CANCELLED && c.file.file_id != 0) {
        mmst_fields f;
        fields_begin(&f);
        fields_long(&f, c.file.file_id);
        fields_long(&f, 1);
        send_command(&c, CMD_CLOSE_FILE, &f);
    }
    why = record_end(&c.rec, why);
    if (abortflag) {
        say_cancel_notice();
        gui_seterror("Transfer aborted!\n");
        why = END_CANCELLED;
    }
    record_close(&c.rec, why, result);
    result->rawfailed = c.rawfailed;
}

static int mmst_call(const play_call *call, int probe, record_result *result)
{
    stream_info *info = call->rec.info;
    memset(info, 0, sizeof *info);
    if (call->rec.description)
        memset(call->rec.description, 0, sizeof *call->rec.description);
    memset(result, 0, sizeof *result);
    result->last_time = call->rec.stored_time;
    net_set_idle_limit(call->idle_limit);
    const play_target *to = &call->target;
    int sock = net_connect_server(to->hostentry, to->hostaddress, to->port, SOCK_STREAM,
                                  to->hostname, HOSTNAME_CAP);
    if (sock == NET_NOT_CONNECTED)
        result->reason = END_CONNECTION;
    if (sock >= 0) {
        gui_setstatus("MMS over TCP: opening '%s'\n", to->path);
        mmst_exchange(sock, call, probe, result);
        my_closesocket(sock);
    }
    gui_flush_messages();
    return 0;
}

static int mmst_probe(const play_call *call, record_result *result)
{
    return mmst_call(call, 1, result);
}

static int mmst_play(const play_call *call, record_result *result)
{
    return mmst_call(call, 0, result);
}

// StartPlaying names the first packet in 32 bits: a resume has no offset
// limit of its own.
const transport_ops mmst_transport = {"MMS over TCP", mmst_probe, mmst_play, INT64_MAX, 1755};
