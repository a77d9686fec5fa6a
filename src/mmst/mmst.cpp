// MMS over TCP: the commands of the exchange, and the stream header.
#include "mmst/mmst.h"

#include <cerrno>
#include <cfloat>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

#include "gui/gui.h"
#include "net/net.h"
#include "util/util.h"

// Commands: the number in the low 16 bits, the direction in the high ones
// (3: to the server, 4: from it).

int32_t mmst_receive(mmst_conn *c, void *dst, int32_t n)
{
    return transport_read(&c->link, dst, n);
}

end_reason mmst_send_command(mmst_conn *c, uint32_t mid, const mmst_fields *f)
{
    uint8_t out[MMST_HEADER + sizeof f->data];
    size_t len = mmst_command(out, sizeof out, mid, c->seq++, f);
    if (len == 0)
        return END_MALFORMED;
    if (c->call->dumpheaders)
        gui_logtext("MMS command sent: 0x%08x, %u bytes\n", mid, (unsigned)len);
    return transport_send(&c->link, out, len);
}

uint32_t mmst_result_of(const mmst_conn *c)
{
    uint32_t hr;
    get_long(c->msg + MMST_HEADER, &hr);
    return hr;
}

// The next message: a whole command in msg, or a data packet's header (its
// payload is still to be read). END_CONNECTION when the stream ends first.
end_reason mmst_next_message(mmst_conn *c, mmst_frame *f)
{
    if (mmst_receive(c, c->msg, MMST_DATA_HEADER) != MMST_DATA_HEADER)
        return END_CONNECTION;
    // An HTTP server answers the first command with its status line.
    if (!c->playing && memcmp(c->msg, "HTTP/", 5) == 0) {
        gui_criticalerror("The server answers in HTTP, not in MMS over TCP; try the URL with "
                          "http:// (or -T http).\n");
        return END_MALFORMED;
    }
    uint32_t signature;
    get_long(c->msg + 4, &signature);
    if (signature == MMST_SIGNATURE && mmst_receive(c, c->msg + 8, 8) != 8)
        return END_CONNECTION;
    mmst_frame_head(c->msg, f);
    if (f->kind == MMST_BROKEN) {
        gui_criticalerror("The server sent a message that cannot be framed.\n");
        return END_MALFORMED;
    }
    if (f->kind == MMST_DATA)
        return END_NONE;
    int32_t rest = (int32_t)f->length - 16;
    if (mmst_receive(c, c->msg + 16, rest) != rest)
        return END_CONNECTION;
    c->msglen = f->length;
    get_long(c->msg + 36, &f->mid);
    if (c->call->dumpheaders)
        gui_logtext("MMS command received: 0x%08x, %u bytes\n", f->mid, f->length);
    return END_NONE;
}

// Reads and drops the payload of a data packet.
end_reason mmst_skip_payload(mmst_conn *c, const mmst_frame *f)
{
    int32_t n = (int32_t)f->length - MMST_DATA_HEADER;
    return mmst_receive(c, c->msg, n) == n ? END_NONE : END_CONNECTION;
}

void mmst_log_unknown(mmst_conn *c, uint32_t mid)
{
    for (int i = 0; i < c->nlogged; i++)
        if (c->logged[i] == mid)
            return;
    if (c->nlogged < MMST_LOGGED_CAP)
        c->logged[c->nlogged++] = mid;
    gui_logtext("MMS command 0x%08x not expected here, passed over.\n", mid);
}

end_reason mmst_pong(mmst_conn *c)
{
    mmst_fields f;
    fields_begin(&f);
    fields_long(&f, 0);
    fields_long(&f, 0);
    return mmst_send_command(c, MMST_CMD_PONG, &f);
}

end_reason mmst_server_error(uint32_t hr)
{
    gui_criticalerror("Server error 0x%08x\n", hr);
    return END_SERVER_ERROR;
}

// Waits for the reply mid, answering Pings; a data packet is passed over.
// Milliseconds since start on the monotonic clock.
static int64_t ms_since(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return ((int64_t)now.tv_sec - (int64_t)start->tv_sec) * 1000 +
           ((int64_t)now.tv_nsec - (int64_t)start->tv_nsec) / 1000000;
}

// Whether a reply has been owed longer than the idle limit: Pings and other
// commands keep the connection busy, but they are no reply.
static int reply_overdue(const mmst_conn *c, const struct timespec *start)
{
    int limit = c->call->idle_limit;
    if (limit <= 0 || ms_since(start) < (int64_t)limit * 1000)
        return 0;
    gui_seterror("No reply from the server for %d s, connection given up.\n", limit);
    return 1;
}

static end_reason wait_for(mmst_conn *c, uint32_t mid)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // In the play, the packets' deadline goes on.
    if (!c->playing)
        net_deadline_begin(NET_DEADLINE_COMMAND);
    mmst_frame f;
    end_reason why;
    while ((why = mmst_next_message(c, &f)) == END_NONE) {
        if (f.kind == MMST_DATA) {
            gui_criticalerror("The server sent a data packet where it owed a reply.\n");
            return END_MALFORMED;
        } else if (f.mid == MMST_REP_PING) {
            why = mmst_pong(c);
        } else if (f.mid == mid || f.mid == MMST_REP_FUNNEL_REFUSED) {
            return mmst_result_of(c) != 0 || f.mid != mid ? mmst_server_error(mmst_result_of(c)) : END_NONE;
        } else if (f.mid == MMST_REP_PASSWORD) {
            gui_criticalerror("The server asks for a password; authentication is not "
                              "supported over MMS over TCP.\n");
            return END_REFUSED;
        } else {
            mmst_log_unknown(c, f.mid);
        }
        if (why != END_NONE)
            return why;
        if (abortflag)
            return END_CANCELLED;
        if (reply_overdue(c, &start))
            return END_CONNECTION;
    }
    // The message that did not come: the connection's end, or the limit.
    return why;
}

// 3600 s: the deadline of the header's ReadBlock.
static const double MMST_READ_DEADLINE = 3600.0;

// Connect, ConnectFunnel, OpenFile: the file is open on the server.
end_reason mmst_open_stream(mmst_conn *c)
{
    const play_call *call = c->call;
    // The player names the server as its URL does, without the port.
    char host[2 * MMST_HOSTNAME_CAP];
    url_host_text(host, sizeof host, call->target.hostname, 0, 0);
    char name[64 + 2 * MMST_HOSTNAME_CAP];
    snprintf(name, sizeof name, "NSPlayer/7.0.0.1956; %s; Host: %s", call->clientguid, host);
    mmst_fields f;
    fields_begin(&f);
    fields_long(&f, 0);          // play incarnation: no packet pair
    fields_long(&f, 0x0004000B); // protocol revision, server to client
    fields_long(&f, 0x0003001C); // protocol revision, client to server
    fields_text(&f, name);
    end_reason why = mmst_send_command(c, MMST_CMD_CONNECT, &f);
    if (why == END_NONE)
        why = wait_for(c, MMST_REP_CONNECTED);
    if (why != END_NONE)
        return why;
    fields_begin(&f);
    fields_long(&f, 0);          // play incarnation
    fields_long(&f, 0xFFFFFFFF); // max block bytes
    fields_long(&f, 0);          // max funnel bytes
    fields_long(&f, 0x00989680); // max bit rate
    fields_long(&f, 2);          // funnel mode
    fields_text(&f, "\\\\127.0.0.1\\TCP\\1755");
    why = mmst_send_command(c, MMST_CMD_CONNECT_FUNNEL, &f);
    if (why == END_NONE)
        why = wait_for(c, MMST_REP_FUNNEL);
    if (why != END_NONE)
        return why;
    fields_begin(&f);
    fields_long(&f, 1);          // play incarnation
    fields_long(&f, 0xFFFFFFFF); // spare
    fields_long(&f, 0);          // token
    fields_long(&f, 0);          // token length
    const char *path = call->target.path;
    fields_text(&f, path[0] == '/' ? path + 1 : path);
    why = mmst_send_command(c, MMST_CMD_OPEN_FILE, &f);
    if (why == END_NONE)
        why = wait_for(c, MMST_REP_OPEN_FILE);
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
    if (mmst_receive(c, call->buffer + *have, n) != n)
        return END_CONNECTION;
    *have += n;
    return END_NONE;
}

// ReadBlock: the stream header, in data packets until the last fragment,
// goes to the recording whole.
end_reason mmst_read_header(mmst_conn *c)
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
    fields_double(&fl, MMST_READ_DEADLINE);
    fields_long(&fl, MMST_INCARNATION_HEADER);
    fields_long(&fl, 0);          // play sequence
    end_reason why = mmst_send_command(c, MMST_CMD_READ_BLOCK, &fl);
    if (!c->playing)
        net_deadline_begin(NET_DEADLINE_HEADER);
    int32_t have = 0;
    while (why == END_NONE) {
        mmst_frame f;
        why = mmst_next_message(c, &f);
        if (why != END_NONE)
            break;
        if (f.kind == MMST_COMMAND) {
            if (f.mid == MMST_REP_PING)
                why = mmst_pong(c);
            else if (f.mid == MMST_REP_READ_BLOCK && mmst_result_of(c) != 0)
                why = mmst_server_error(mmst_result_of(c));
            else if (f.mid != MMST_REP_READ_BLOCK)
                mmst_log_unknown(c, f.mid);
            continue;
        }
        why = header_fragment(c, &f, &have);
        if (why == END_NONE && (f.flags & MMST_FRAGMENT_LAST)) {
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

// StreamSwitch, the selection state of every stream of the header (none
// declared: stream 1): each entry no source stream (0xFFFF), the stream,
// and thinning 0 for a stream played, 2 for one left out. Then
// StartPlaying from packet first (all ones: from the start, or now).
end_reason mmst_start_playing(mmst_conn *c, uint32_t first, int entry)
{
    int64_t headerlen = (int64_t)c->call->rec.info->dataoffset + DATA_OBJECT_HEADER;
    transport_streams((const uint8_t *)c->call->buffer,
                      headerlen <= c->call->buffersize ? headerlen : 0, c->call->rec.stream_cap, entry,
                      &c->streams);
    if (c->streams.count == 0) {
        c->streams.stream[0] = {1, 1, 0, 0};
        c->streams.count = 1;
    }
    mmst_fields f;
    fields_begin(&f);
    fields_long(&f, (uint32_t)c->streams.count);
    for (int i = 0; i < c->streams.count; i++) {
        fields_short(&f, 0xFFFF); // no source stream
        fields_short(&f, c->streams.stream[i].number);
        fields_short(&f, c->streams.stream[i].kept ? 0 : 2);
    }
    end_reason why = mmst_send_command(c, MMST_CMD_STREAM_SWITCH, &f);
    if (why == END_NONE)
        why = wait_for(c, MMST_REP_STREAM_SWITCH);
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
    fields_long(&f, MMST_INCARNATION_MEDIA);
    return mmst_send_command(c, MMST_CMD_START_PLAYING, &f);
}
