// The call that every transport shares: its set-up, the connection, the
// recording's bracket, what became of a packet, and the streams chosen.
#include "transport/transport.h"

#include <cstring>
#include <sys/socket.h>

#include "gui/gui.h"
#include "util/util.h"

// Carries one transport call from cleared results to a closed or kept socket, and supplies the
// steps an exchange builds on. A call enters through transport_run, or through
// transport_call_keeping, which first looks for a connection left by a probe. The exchange sends
// its requests, begins a recording, lets transport_play drive its step function until a reason
// comes back, and passes that reason to transport_record_end. The global abortflag is consulted
// throughout, so a cancellation outranks a network failure as the reason reported. The stream info
// is shared through the call and starts zeroed, so packet arithmetic has to wait until it has been
// filled.
void transport_call_begin(const play_call *call, record_result *result)
{
    stream_info *info = call->rec.info;
    memset(info, 0, sizeof *info);
    if (call->rec.description)
        memset(call->rec.description, 0, sizeof *call->rec.description);
    memset(result, 0, sizeof *result);
    // Has to follow the memset, which would otherwise wipe it.
    result->last_time = call->rec.stored_time;
    net_set_idle_limit(call->idle_limit);
}

void transport_run(const play_call *call, record_result *result, transport_exchange exchange,
                   void *ctx)
{
    transport_call_begin(call, result);
    const play_target *to = &call->target;
    int sock = net_connect_server(to->addresses, to->port, SOCK_STREAM, to->hostname);
    if (sock == NET_NOT_CONNECTED) {
        result->reason = END_CONNECTION;
    } else if (sock >= 0 && abortflag) {
        // Cancelled while connecting: its notice is the last word.
        result->reason = END_CANCELLED;
        my_closesocket(sock);
    } else if (sock >= 0) {
        // A nonzero return passes ownership of the socket to the transport; closing it here as
        // well would break the play that is to go on there.
        if (!exchange(sock, call, result, ctx))
            my_closesocket(sock);
    }
    // Whatever comes next, the messages of this call are out.
    gui_flush_messages();
}

void transport_link_begin(transport_link *l, int sock, const play_call *call)
{
    l->sock = sock;
    l->call = call;
    // The link has its own copy because a failed raw write changes the pointer through its
    // address, while the call stays const.
    l->rawfile = call->rawfile;
    l->rawfailed = 0;
}

end_reason transport_send(transport_link *l, const void *data, size_t len)
{
    const char *p = (const char *)data;
    for (size_t done = 0; done < len;) {
        // A send may take part of the data: if 600 of 1000 bytes go out, the next round offers the
        // 400 from offset 600.
        int n = my_send(l->sock, p + done, (int)(len - done), 0);
        // Zero counts as failure too, otherwise the loop could spin without progress.
        if (n <= 0) {
            if (!abortflag)
                net_say_send_failed(n);
            return abortflag ? END_CANCELLED : END_CONNECTION;
        }
        done += (size_t)n;
    }
    return END_NONE;
}

int transport_call_keeping(const play_call *call, record_result *result,
                           const transport_keeping *k)
{
    // A probe skips the kept connection even for the same target, since it needs a fresh header.
    if (!call->rec.headeronly && k->held_for(&call->target)) {
        k->play_held(call, result);
        return 0;
    }
    // Reached also when nothing is kept, so release has to accept that.
    k->release();
    transport_run(call, result, k->exchange, nullptr);
    return 0;
}

end_reason transport_held_begin(transport_link *l, recording *rec, const play_call *call,
                                const char *raw, size_t rawlen, int32_t header_len,
                                void (*progress)(void *ctx, const record_progress *p),
                                void *ctx)
{
    if (l->rawfile && rawlen > 0 && fwrite(raw, 1, rawlen, l->rawfile) != rawlen)
        net_raw_failed(&l->rawfile, call->rawname, &l->rawfailed);
    transport_record_begin(rec, call, progress, ctx);
    // The recording has already begun when a bad length gives END_MALFORMED, so the caller still
    // has to end it. The range check keeps record_header within the call's buffer.
    return header_len > 0 && header_len <= call->buffersize
               ? record_header(rec, 0, (const uint8_t *)call->buffer, header_len)
               : END_MALFORMED;
}

void transport_held_end(transport_link *l, recording *rec, end_reason why, record_result *result,
                        void (*closing)(void *ctx, end_reason why), void *ctx)
{
    transport_record_end(rec, why, l->rawfailed, result, closing, ctx);
    // Closed after transport_record_end, because closing may still need to write to the socket.
    my_closesocket(l->sock);
    gui_flush_messages();
}

uint32_t transport_first_packet(const play_call *call, uint32_t none)
{
    const stream_info *info = call->rec.info;
    int64_t headerlen = (int64_t)info->dataoffset + DATA_OBJECT_HEADER;
    if (call->live || call->resume <= headerlen || info->minpacketsize == 0)
        return none;
    // Division drops a partly stored packet, so it is requested again: with headerlen 5000,
    // packets of 1000 and resume 7500, 2500 / 1000 gives packet 2.
    int64_t packet = (call->resume - headerlen) / info->minpacketsize;
    // Clamped so that UINT32_MAX itself is not returned as a packet number.
    return packet < UINT32_MAX - 1 ? (uint32_t)packet : UINT32_MAX - 1;
}

end_reason transport_play(recording *rec, end_reason (*step)(void *ctx), void *ctx)
{
    net_deadline_begin(NET_DEADLINE_PACKET);
    uint64_t gained = record_gained(rec);
    end_reason why = END_NONE;
    while (why == END_NONE) {
        why = step(ctx);
        if (why == END_NONE && abortflag)
            why = END_CANCELLED;
        // Compares the recording's gain, not bytes received, so repeated packets that add nothing
        // let the deadline run out.
        if (record_gained(rec) != gained) {
            gained = record_gained(rec);
            net_deadline_renew();
        }
    }
    return why;
}

void transport_dump_request(const char *title, const char *request)
{
    static const char field[] = "\r\nAuthorization: ";
    const char *auth = strstr(request, field);
    if (!auth) {
        gui_logtext("\n%s:\n%s", title, request);
        return;
    }
    // sizeof counts the terminating NUL, hence the - 1.
    const char *value = auth + sizeof field - 1;
    const char *rest = value + strcspn(value, "\r");
    const char *blank = strchr(value, ' ');
    // The blank found may belong to a later line; then the value has no scheme name and is masked
    // whole.
    if (blank && blank < rest)
        value = blank + 1;
    gui_logtext("\n%s:\n%.*s********%s", title, (int)(value - request), request, rest);
}

void transport_packet_line(const record_progress *r, int32_t len)
{
    char line[11 + 5 + 11 + 11 + 8 + 2 + 11 + 11 + 16 + 2];
    char *p = put_decimal(line, saturate_int32(r->bytesdone / 1024), 5);
    memcpy(p, " kB (", 5);
    // percent is in hundredths: 4250 prints as 42.
    p = put_decimal(p + 5, r->percent / 100, 2);
    memcpy(p, "%), packet $", 12);
    p = put_hex(p + 12, r->sequence, 8);
    memcpy(p, ", ", 2);
    p = put_decimal(p + 2, len, 4);
    memcpy(p, " bytes, tc: ", 12);
    // Copies a fixed 16 bytes but advances by timelen, so the newline and NUL overwrite whatever
    // follows the text.
    memcpy(p + 12, r->timetext, 16);
    p += 12 + r->timelen;
    *p++ = '\n';
    *p = '\0';
    gui_progressline(line, (size_t)(p - line));
}

void transport_record_begin(recording *rec, const play_call *call,
                            void (*progress)(void *ctx, const record_progress *p), void *ctx)
{
    // A copy, since the call is const; the three fields set below replace whatever the caller put
    // there.
    record_params rp = call->rec;
    rp.progress = progress;
    rp.progress_ctx = ctx;
    rp.cancelled = &abortflag;
    record_begin(rec, &rp);
}

void transport_record_end(recording *rec, end_reason why, int rawfailed, record_result *result,
                          void (*closing)(void *ctx, end_reason why), void *ctx)
{
    net_deadline_end();
    if (closing)
        closing(ctx, why);
    why = record_end(rec, why);
    // Tested after closing and record_end, so a cancellation during either still counts, and
    // before record_close, so the result carries it.
    if (abortflag) {
        say_cancel_notice();
        gui_seterror("Transfer aborted!\n");
        why = END_CANCELLED;
    }
    record_close(rec, why, result);
    result->rawfailed = rawfailed;
}

void transport_say_fate(recording *rec, const transport_fate_texts *texts, int32_t length)
{
    switch (record_packet_fate(rec)) {
    case PACKET_BEFORE_HEADER:
        if (record_say_once(rec, REPEAT_BEFORE_HEADER, texts->before_header))
            gui_logtext("%s\n", texts->before_header);
        break;
    case PACKET_TOO_LONG:
        // too_long serves as the format itself, so its conversions must match the length and the
        // packet size, in that order.
        if (texts->too_long && record_say_once(rec, REPEAT_TOO_LONG, texts->too_long_label))
            gui_logtext(texts->too_long, length, rec->info->minpacketsize);
        break;
    case PACKET_CUT_SHORT:
        // A receive that a cancellation cut: its notice is the last word
        // about the transfer.
        if (!abortflag)
            gui_logtext("%s\n", texts->cut_short);
        break;
    case PACKET_TAKEN:
        break;
    }
}

int transport_streams(const uint8_t *header, int64_t len, int64_t cap_bps, int say,
                      asf_stream_choice *choice)
{
    // Checked before the cast to int32_t, which would otherwise alter a larger length.
    if (len <= 0 || len > INT32_MAX) {
        choice->count = choice->cap_unmet = 0;
        return 0;
    }
    asf_choose_streams(header, (int32_t)len, cap_bps, choice);
    if (say && choice->cap_unmet) {
        uint64_t kept = 0;
        for (int i = 0; i < choice->count; i++)
            if (choice->stream[i].kept)
                kept += choice->stream[i].bitrate;
        // The cap is rounded down and the total up, so 64500 against 64600 bit/s reads 64 and 65,
        // not the same figure twice.
        gui_logtext("No choice of streams fits in %lld kbit/s (-B); the lowest bit rate of each "
                    "group is recorded, %llu kbit/s in all.\n",
                    (long long)(cap_bps / 1000), (unsigned long long)((kept + 999) / 1000));
    }
    return choice->count;
}
