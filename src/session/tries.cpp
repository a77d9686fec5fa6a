// The session's stream transfer: where it resumes, each try through the
// transport, and the tries again after a broken connection (-R) or for the
// next entry of a playlist, until the file is stored.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/gui.h"
#include "net/net.h"
#include "record/record.h"
#include "session/session.h"
#include "transport/transport.h"
#include "util/util.h"

// 60: the longest wait between two tries of a reconnection, in seconds.
enum { RECONNECT_WAIT_MAX = 60 };

// What the file of a recording holds between its tries, and the time
// recorded before it into earlier files.
struct held_recording {
    uint32_t slots;             // packet slots of the file
    uint32_t last_time;         // live: the greatest packet time stored, ms
    uint32_t last_duration;     // live: that packet's Duration, ms
    uint32_t time_before;       // live: ms recorded into earlier files (a split's
                                // too), which the time limit counts
};

// Where a live recording goes on: after its last packet and that packet's
// Duration, so that its times never step back.
static uint32_t continuation_time(const held_recording *rec)
{
    uint64_t t = rec->slots > 0 ? (uint64_t)rec->last_time + rec->last_duration : 0;
    return t < UINT32_MAX ? (uint32_t)t : UINT32_MAX;
}

// The stream header at the start of the buffer as the recording stores it
// (record_stored_header): *h is it, and the result 1 when it keeps a subset
// of the streams; else 0, and *h the header received.
static uint8_t stored_header[REQUEST_CAP];
static int stored_form(const reference_work *w, const uint8_t **h)
{
    int64_t len = (int64_t)w->buf->info.dataoffset + DATA_OBJECT_HEADER;
    *h = (const uint8_t *)w->buf->request;
    if (len <= 0 || len > REQUEST_CAP ||
        !record_stored_header(*h, (int32_t)len, streamcap, stored_header))
        return 0;
    *h = stored_header;
    return 1;
}

// Where an on-demand download resumes: at the end of the file. A file
// shorter than the stream header that holds the start of that same header
// is written anew. A file longer than the greatest offset the transport
// can ask for resumes at its last whole packet below that. A file of a
// subset of the streams holds its packets one slot each, not at their
// numbers: the server is asked from its last whole packet's slot, never
// past that packet's own place, which the recording then looks for.
static int64_t resume_point(reference_work *w, FILE *out)
{
    if (fseeko(out, 0, SEEK_END) != 0)
        return 0;
    int64_t size = (int64_t)ftello(out);
    const stream_info *info = &w->buf->info;
    int64_t header = (int64_t)info->dataoffset + DATA_OBJECT_HEADER;
    const uint8_t *stored;
    int subset = stored_form(w, &stored);
    if (size > 0 && size < header &&
        asf_stored_header_prefix(out, stored, (int32_t)header, info->propsoffset,
                                 (int32_t)size)) {
        gui_logtext("The file '%s' holds only a part of the stream header; it is written "
                    "anew.\n", w->filename);
        return 0;
    }
    int64_t limit = w->ops->resume_limit;
    if (size > limit && info->minpacketsize != 0) {
        size = header + (limit - header) / info->minpacketsize * info->minpacketsize;
        gui_logtext("The file '%s' is 4 GiB or larger; the download resumes at byte %lld, "
                    "after the last whole packet below 4 GiB.\n", w->filename, (long long)size);
    }
    if (subset == 1 && info->minpacketsize != 0 && size >= header + info->minpacketsize)
        size = header + ((size - header) / info->minpacketsize - 1) * info->minpacketsize;
    return size < 0 ? 0 : size;
}

// The streams of the header at the start of the buffer, where the probe
// (or a transfer that ended right after a header) left it, and those of
// them played. A cap that no choice fits is said for a header of the
// stream's own (say), not again for the same one at a reconnection.
static void select_streams(reference_work *w, int say)
{
    int64_t headerlen = (int64_t)w->buf->info.dataoffset + DATA_OBJECT_HEADER;
    transport_streams((const uint8_t *)w->buf->request, headerlen <= REQUEST_CAP ? headerlen : 0,
                      streamcap, say, &w->streams);
}

// The size of the file, or -1.
static int64_t file_length(FILE *f)
{
    struct stat st;
    return fstat(fileno(f), &st) == 0 ? (int64_t)st.st_size : -1;
}

// One try of the stream transfer into sf's file: on demand from where the
// file ends, live after what the file holds (rec); into raw when a raw
// capture was opened.
static record_result stream_try(reference_work *w, stream_files *sf, FILE *raw,
                                const held_recording *rec)
{
    int live = w->buf->info.status == STATUS_BROADCAST;
    // "Appending to existing file!" is the recording's to say, once the
    // stream header has been compared with the file's. Without a file (the
    // next entry's, had once its header is accepted), nothing is resumed.
    int64_t resume = w->tostdout || !sf->out ? 0
                     : live                  ? file_length(sf->out)
                                             : resume_point(w, sf->out);
    play_call call;
    prepare_call(w, &call, 0);
    call.live = live;
    call.resume = live ? 0 : resume;
    call.rawfile = raw;
    call.rawname = raw ? w->rawfilename : nullptr;
    record_params *p = &call.rec;
    p->outfile = sf->out;
    p->outname = sf->out ? w->filename : nullptr;
    p->sequential = w->tostdout;
    p->bytesdone = resume;
    p->next_entry = open_next_entry;
    p->next_ctx = sf;
    p->entry_before = sf->out ? nullptr : sf->before;
    p->quota = &sf->quota;
    if (live) {
        p->time_offset = continuation_time(rec);
        p->stored_time = rec->last_time;
        p->time_before = rec->time_before;
    }
    record_result r;
    if (call_transport(w, &call, &r) != 0)
        memset(&r, 0, sizeof r);
    sf->quota.before += r.written;
    return r;
}


void count_try(try_count *c, uint32_t packets)
{
    if (packets > 0)
        c->failed = 0;
}

int next_try(try_count *c, int limit, int *wait)
{
    if (c->failed >= limit)
        return 0;
    ++c->failed;
    *wait = reconnect_wait(c->failed);
    return c->failed;
}

// What a stream try leaves: a try that stored a packet starts the count
// of failed tries anew. One that broke before its header came says
// nothing of the file (0 slots), which keeps what it held.
static void note_try(held_recording *rec, const record_result *r, try_count *count)
{
    if (r->slots > rec->slots)
        rec->slots = r->slots;
    if (r->packets > 0) {
        rec->last_time = r->last_time;
        rec->last_duration = r->last_duration;
        rec->time_before = r->time_before;
    }
    count_try(count, r->packets);
}

// The probe of a reconnection, with the client GUID of the first try: the
// header as the server sends it now. 0 when it found a stream of the kind
// being recorded, with its header; 1 when the try failed (no connection, or
// it broke, or no header came); -1 when the server answered otherwise.
static int reprobe(reference_work *w, int status)
{
    play_call call;
    prepare_call(w, &call, 1);
    record_result r;
    if (call_transport(w, &call, &r) != 0)
        return -1;
    const stream_info *info = &w->buf->info;
    if (r.reason == END_CONNECTION)
        return 1;
    if (info->status != status) {
        if (info->status == STATUS_ONDEMAND || info->status == STATUS_BROADCAST)
            gui_seterror("The server sends another kind of stream now; the recording ends "
                         "here.\n");
        return -1;
    }
    return info->dataoffset > 0 ? 0 : 1;
}

// Live, after a reconnection's probe: a stream header of the stored layout
// goes on in the same file, another one in a new file (a live broadcast
// never replaces an earlier recording). 0 for the same file, 1 for a new
// one, -1 when no new file was had.
static int choose_live_file(stream_files *sf, held_recording *rec)
{
    const session_buffers *buf = sf->w->buf;
    const stream_info *info = &buf->info;
    const uint8_t *stored;
    stored_form(sf->w, &stored);
    if (!sf->out || file_length(sf->out) <= 0 ||
        asf_stored_header_continues(sf->out, stored, info->dataoffset + DATA_OBJECT_HEADER,
                                    info->propsoffset))
        return 0;
    gui_logtext("The stream header changed; the recording goes on in a new file.\n");
    uint64_t before = (uint64_t)rec->time_before + continuation_time(rec);
    *rec = held_recording{};
    rec->time_before = before < UINT32_MAX ? (uint32_t)before : UINT32_MAX;
    const char *name;
    return open_next_entry(sf, -1, &name) ? 1 : -1;
}

int reconnect_wait(int failed)
{
    int s = 1;
    for (int i = 1; i < failed && s < RECONNECT_WAIT_MAX; i++)
        s *= 2;
    return s < RECONNECT_WAIT_MAX ? s : RECONNECT_WAIT_MAX;
}

int pause_for(int seconds)
{
    // A wait: what the front end holds goes out first.
    gui_flush_messages();
    return net_wait(-1, 0, (int64_t)seconds * 1000) == 0 ? -1 : 0;
}

// The server ended the connection between the entries of a playlist, after
// packets were stored: the same stream request gives the next entry, into
// a new file, which the recording asks for once the entry's header is
// accepted (so that it is named from it), or into this one, which holds
// its header. 0 to try.
static int next_connection(reference_work *w, stream_files *sf, const record_result *r,
                           held_recording *rec)
{
    if (r->next == NEXT_IN_NEW_FILE) {
        // On demand the entry's file is kept at hand, read-only, to tell
        // the same entry sent again from the next one.
        if (sf->before)
            fclose(sf->before);
        sf->before = nullptr;
        int fd = sf->out && !w->tostdout && w->buf->info.status == STATUS_ONDEMAND
                     ? dup(fileno(sf->out))
                     : -1;
        if (fd >= 0 && !(sf->before = fdopen(fd, "rb")))
            close(fd);
        close_output(sf, 0);
    }
    if (r->next == NEXT_IN_THIS_FILE)
        select_streams(w, 1);
    *rec = held_recording{};
    gui_setstatus("The next entry of the playlist follows on a new connection.\n");
    return 0;
}

// After a try that a broken connection ended: the wait and the probe of
// the next try, while tries are left. 0 to try, 1 when the probe failed
// (a failed try too), -1 when the recording ends here.
static int reconnect(reference_work *w, stream_files *sf, const record_result *r,
                     held_recording *rec, int status, try_count *count)
{
    if (r->reason != END_CONNECTION || reconnects <= 0)
        return -1;
    int wait = 0;
    int n = next_try(count, reconnects, &wait);
    if (n == 0) {
        gui_seterror("Gave up reconnecting after %d tries.\n", reconnects);
        return -1;
    }
    gui_setstatus("Connection lost, reconnecting in %d s (try %d of %d)...\n", wait, n,
                  reconnects);
    w->reconnecting = 1;
    if (pause_for(wait) != 0)
        return -1;
    int probed = reprobe(w, status);
    if (probed < 0 || abortflag)
        return -1;
    if (probed > 0)
        return 1;
    int changed = status == STATUS_BROADCAST ? choose_live_file(sf, rec) : 0;
    if (changed < 0)
        return -1;
    // The same header as before is not said again.
    select_streams(w, changed);
    return 0;
}

// The stream, tried again (-R) while it ends by a broken connection (a
// reset, a close without the end chunk, the idle limit): each try is a
// probe and the stream from where the file ends, as a second run would
// make them; up to reconnects failed tries in a row, 1, 2, 4, ... seconds
// apart, and a try that stores a packet starts the count and the wait
// anew. A server may also end the connection between the entries of a
// playlist; the same stream request then gives the next. No other count
// bounds the tries: each pass follows a try that stored packets (a next
// entry comes only after them) or counts a failed one. The result of
// the last try; *failed counts the entry files that are not sound,
// *rawfailed tells whether the raw capture failed.
static record_result run_tries(reference_work *w, stream_files *sf, FILE *raw, int *failed,
                               int *rawfailed)
{
    const int status = w->buf->info.status;
    held_recording rec{};
    try_count count{};
    record_result r = stream_try(w, sf, raw, &rec);
    note_try(&rec, &r, &count);
    *failed = r.entries_failed;
    *rawfailed = r.rawfailed;
    while (!abortflag) {
        int next = r.next != NEXT_NONE ? next_connection(w, sf, &r, &rec)
                                       : reconnect(w, sf, &r, &rec, status, &count);
        if (next < 0)
            break;
        if (next > 0)
            continue;
        r = stream_try(w, sf, *rawfailed ? nullptr : raw, &rec);
        note_try(&rec, &r, &count);
        *failed += r.entries_failed;
        *rawfailed |= r.rawfailed;
    }
    return r;
}

// Whether the on-demand file already holds the whole stream that the probe
// announced: the probe's header (compared as a resume compares it), and
// after it every packet that the header counts, nothing more and nothing
// less. Nothing is then asked for.
static int holds_whole_stream(reference_work *w, FILE *out)
{
    const stream_info *info = &w->buf->info;
    int64_t header = (int64_t)info->dataoffset + DATA_OBJECT_HEADER;
    if (w->tostdout || !out || info->duration == 0 || header <= 0 || header > REQUEST_CAP ||
        info->minpacketsize == 0)
        return 0;
    const uint8_t *h = (const uint8_t *)w->buf->request;
    uint32_t packets = asf_packet_count(h, (int32_t)header);
    int64_t size = file_length(out);
    return packets > 0 && size == header + (int64_t)packets * info->minpacketsize &&
           asf_stored_header_matches(out, h, (int32_t)header, info->propsoffset);
}

// How a recording ended, as its one line says it.
static const char *ending(const record_result *r, int live)
{
    switch (r->reason) {
    case END_COMPLETE: return live ? "the broadcast ended" : "complete";
    case END_TIME_LIMIT: return "the time limit was reached";
    case END_BYTE_LIMIT: return "the byte limit was reached";
    case END_CONNECTION: return "the connection broke";
    case END_CANCELLED: return "cancelled";
    case END_WRITE_FAILED: return "a write failed";
    case END_SERVER_ERROR: return "the server ended it with an error";
    default: return "not stored";
    }
}

// After a download that a broken connection ended, how to go on: a file
// on demand is resumed by the same command, a live recording goes on in a
// new file; -R does either by itself. A download that the byte bound
// stopped is resumed by the same command, which writes as much again.
static void say_how_to_go_on(const reference_work *w, const record_result *r, int live)
{
    if (r->reason == END_BYTE_LIMIT && !live && !abortflag && !w->tostdout)
        gui_seterror("The download is not complete; run the command again to resume it.\n");
    if (r->reason != END_CONNECTION || abortflag || w->tostdout)
        return;
    if (!live)
        gui_seterror(reconnects > 0 ? "The download is not complete; run the command again to "
                                      "resume it.\n"
                                    : "The download is not complete; run the command again to "
                                      "resume it, or give -R to reconnect by itself.\n");
    else if (reconnects == 0)
        gui_seterror("The recording was cut; give -R to reconnect by itself.\n");
}

reference_outcome store_stream(reference_work *w)
{
    reference_outcome outcome = {0, 0, 0};
    int live = w->buf->info.status == STATUS_BROADCAST;
    select_streams(w, 1);
    stream_files sf{};
    sf.w = w;
    const char *quota =
        w->ref->quota && size_bytes(w->ref->quota) >= 0 ? w->ref->quota : QUOTA_DEFAULT;
    sf.quota.most = size_bytes(quota);
    size_words(sf.quota_said, sizeof sf.quota_said, quota);
    sf.quota.said = sf.quota_said;
    FILE *raw;
    if (begin_outputs(w, live, &sf, &raw) != 0)
        return outcome;
    outcome.ends_group = 1;
    if (!live && holds_whole_stream(w, sf.out)) {
        gui_setstatus("The file '%s' holds the whole stream already; nothing is downloaded.\n",
                      w->filename);
        gui_outcome(1, "Stored '%s' (complete already).\n", w->filename);
        if (raw)
            fclose(raw);
        close_output(&sf, 0);
        outcome.stored = !sf.failed;
        return outcome;
    }
    int failed, rawfailed;
    record_result r = run_tries(w, &sf, raw, &failed, &rawfailed);
    outcome.stored = r.stored && failed == 0 && !sf.failed;
    if (raw && fclose(raw) != 0 && !rawfailed)
        gui_seterror("Write to '%s' failed: %s\n", w->rawfilename, strerror(errno));
    close_output(&sf, r.reason == END_WRITE_FAILED);
    if (sf.before)
        fclose(sf.before);
    if (sf.failed)
        outcome.stored = 0;
    if (!outcome.stored)
        say_how_to_go_on(w, &r, live);
    if (outcome.stored)
        gui_outcome(1, "Stored '%s' (%s).\n", w->filename, ending(&r, live));
    else
        gui_outcome(0, "Not stored completely: '%s' (%s).\n", w->filename,
                    r.stored || r.reason == END_COMPLETE || r.reason == END_TIME_LIMIT
                        ? "a file of it is not a sound recording"
                        : ending(&r, live));
    return outcome;
}
