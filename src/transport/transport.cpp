// The call that every transport shares: its set-up, the connection, the
// recording's bracket, what became of a packet, and the streams chosen.
#include "transport/transport.h"

#include <cstring>
#include <sys/socket.h>

#include "gui/gui.h"

void transport_call_begin(const play_call *call, record_result *result)
{
    stream_info *info = call->rec.info;
    memset(info, 0, sizeof *info);
    if (call->rec.description)
        memset(call->rec.description, 0, sizeof *call->rec.description);
    memset(result, 0, sizeof *result);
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
    l->rawfile = call->rawfile;
    l->rawfailed = 0;
}

void transport_record_begin(recording *rec, const play_call *call,
                            void (*progress)(void *ctx, const record_progress *p), void *ctx)
{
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
        gui_logtext("No choice of streams fits in %lld kbit/s (-B); the lowest bit rate of each "
                    "group is recorded, %llu kbit/s in all.\n",
                    (long long)(cap_bps / 1000), (unsigned long long)((kept + 999) / 1000));
    }
    return choice->count;
}
