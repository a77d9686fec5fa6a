// The recording's events: the stream header, the data packets, the entries
// of a playlist, the end.
#include "record/record.h"

#include <cstddef>
#include <cstring>
#include <ctime>

#include "gui/gui.h"
#include "util/util.h"

enum { TIMETEXT_CAP = 64 };

// The pace of a live stream (record.h): how far its Send Time may step
// back, and beyond the wall-clock time passed step forward, ms.
enum { STEP_BACK_MS = 1000, JUMP_SLACK_MS = 60000 };

// The packet in hand.
struct packet {
    uint32_t sequence;          // as numbered; live: renumbered to its slot
    uint8_t *body;
    int32_t received;           // bytes held, from body's start
    int32_t expected;           // bytes of the whole packet
    uint32_t packettime;         // the packet's time in ms; 0 without one
    uint32_t rectime;           // live: the time recorded up to this packet
    int64_t at;                 // live: its time in the file
    uint64_t wall;              // live: when it came
    int jump;                   // live: its time jumps, and at bridges it
    asf_packet read;            // its reading, made once; live: its times
                                // as stored
    uint32_t packetduration;    // its Duration field in ms; 0 without one
    int32_t percent;            // progress, hundredths of a percent
    char timetext[TIMETEXT_CAP]; // "???" without a time
    int timelen;                // its length: at most 15
};

static int header_inspected(const recording *r) { return r->header >= HEADER_KNOWN; }

void record_begin(recording *r, const record_params *p)
{
    // The buffers are the recording's scratch: only the state before them
    // is cleared, so their pages are touched as they are used.
    memset(r, 0, offsetof(recording, out));
    r->out.len = 0;
    r->out.pos = 0;
    r->out.has_header = 0;
    r->out.packets = 0;
    r->out.maxtime = r->out.maxduration = 0;
    r->p = *p;
    r->outfile = p->outfile;
    r->outname = p->outname;
    r->outfd = p->outfile ? fileno(p->outfile) : -1;
    r->bytesdone = p->bytesdone;
    r->info = p->info;
    r->header = p->bytesdone > 0 ? AWAITING_RESUMED : AWAITING_HEADER;
    r->splitms = p->splitms <= 0 ? 0 : p->splitms < UINT32_MAX ? (uint32_t)p->splitms : UINT32_MAX;
    r->time_offset = p->time_offset;
    r->time_before = p->time_before;
    r->maxtimecode = p->stored_time;
    if (r->outfd >= 0 && !p->sequential) {
        int64_t size = out_size(r);
        r->filled = size > 0 ? size : 0;
    }
}

int64_t record_bytes(const recording *r) { return r->bytesdone; }

int record_has_header(const recording *r) { return header_inspected(r); }

packet_fate record_packet_fate(const recording *r) { return r->fate; }

void record_entry_change(recording *r) { r->entry_change = 1; }

int record_say_once(recording *r, repeated_message m, const char *label)
{
    if (!r->repeat_label[m]) {
        r->repeat_label[m] = label;
        return 1;
    }
    if (r->repeat_more[m] < UINT32_MAX)
        r->repeat_more[m]++;
    return 0;
}

// The counts of the messages said once, when the transfer ends.
static void say_repeats(recording *r)
{
    for (int m = 0; m < REPEAT_KINDS; m++) {
        uint32_t more = r->repeat_more[m];
        if (more == 1)
            gui_logtext("%s (the same once more)\n", r->repeat_label[m]);
        else if (more > 1)
            gui_logtext("%s (the same %u more times)\n", r->repeat_label[m], more);
        r->repeat_more[m] = 0;
    }
}

static int32_t percent_of(uint32_t packettime, uint32_t duration, int64_t maxms)
{
    // At most 2^32 * 10000: within 64 bits, so the conversion is exact
    // before it saturates.
    double p = 0;
    if (duration != 0)
        p = (double)packettime * 10000.0 / (double)duration;
    else if (maxms != 0)
        p = (double)packettime * 10000.0 / (double)maxms;
    return saturate_int32((int64_t)p);
}

// Something was counted: the front end hears of it.
static void counted(const recording *r, const char *timetext, int32_t percent,
                    uint32_t sequence, uint32_t packettime)
{
    gui_progressinfo(saturate_int32(r->bytesdone), timetext, percent, (int)sequence, packettime);
    if (r->info->duration == 0)
        gui_modify_duration(saturate_int32(r->p.maxms != 0 ? r->p.maxms : (int64_t)packettime));
}

void record_foreign(recording *r, uint32_t sequence, int32_t len)
{
    r->bytesdone += len;
    counted(r, "???", 0, sequence, 0);
}

// ---------------------------------------------------------------------------
// The stream header

// Whether a header that came after the inspected one has its shape: the
// same length, packet size and File ID, so that its packets fit the file.
static int same_stream(const recording *r, const uint8_t *h, int32_t len)
{
    int64_t id = (int64_t)r->info->propsoffset + PROPS_FILE_ID;
    int props = find_id(HDR_ID, h, len);
    return len == r->info->dataoffset + DATA_OBJECT_HEADER &&
           asf_packet_size(h, len) == r->info->minpacketsize && props == r->info->propsoffset &&
           id + FILE_ID_SIZE <= len && memcmp(h + id, r->fileid, FILE_ID_SIZE) == 0;
}

// In a resumed file, whether the file holds the same stream: on demand the
// same recording, live one of the same layout, which the packets go on
// after.
static int resumed_file_matches(recording *r, const uint8_t *h, int32_t len)
{
    if (!r->outfile)
        return 1;
    int live = r->info->duration == 0;
    int same = live ? asf_stored_header_continues(r->outfile, h, len, r->info->propsoffset)
                    : asf_stored_header_matches(r->outfile, h, len, r->info->propsoffset);
    uint64_t slots = out_slots(r, r->filled);
    r->first_slot = slots < UINT32_MAX ? (uint32_t)slots : UINT32_MAX;
    if (!same)
        gui_criticalerror("The file '%s' holds another stream; it is left as it is.\n",
                          r->outname ? r->outname : "");
    return same;
}

// The whole header is there: inspect it, and in a resumed file check it.
static end_reason header_complete(recording *r, const uint8_t *h, int32_t len)
{
    if (asf_inspect_header(h, len, len, r->info))
        return END_REFUSED;
    if (r->p.description)
        asf_read_description(h, len, r->p.description);
    if (r->header == AWAITING_RESUMED) {
        if (!resumed_file_matches(r, h, len))
            return END_REFUSED;
        r->header = HEADER_RESUMED;
        // Said only once the file is known to hold this stream: a file of
        // another stream is left as it is, not appended to.
        if (r->outfile && r->info->duration != 0)
            gui_logtext("Appending to existing file!\n");
        if (r->info->duration == 0) {
            // A live recording goes on after what its file holds: a join.
            out_scan_times(r, &r->times);
            r->join = 1;
        }
    } else {
        r->header = HEADER_KNOWN;
    }
    r->packetlimit = asf_packet_count(h, len);
    r->next_slot = r->start_slot = r->header == HEADER_RESUMED ? r->first_slot : 0;
    r->ahead = 0;
    int64_t id = (int64_t)r->info->propsoffset + PROPS_FILE_ID;
    memset(r->fileid, 0, sizeof r->fileid);
    if (id + FILE_ID_SIZE <= len)
        memcpy(r->fileid, h + id, FILE_ID_SIZE);
    int64_t durations = (int64_t)r->info->propsoffset + PROPS_PLAY_DURATION;
    memset(r->durations, 0, sizeof r->durations);
    if (durations + (int64_t)sizeof r->durations <= len)
        memcpy(r->durations, h + durations, sizeof r->durations);
    return r->p.headeronly ? END_HEADER_ONLY : END_NONE;
}

// The complete header, just inspected. It is written at offset 0 of a new
// file; a resumed file keeps its own.
static end_reason store_header(recording *r, uint32_t sequence, const uint8_t *h, int32_t len)
{
    gui_setstatus("receiving stream...\n");
    if (r->header == HEADER_RESUMED) {
        gui_logtext("Not saving header since this is a RESUME.\n");
        return END_NONE;
    }
    if (r->outfile) {
        if (out_put(r, 0, h, (size_t)len, 0) != 0)
            return END_WRITE_FAILED;
        r->out.has_header = 1;
    }
    r->bytesdone += len;
    counted(r, "???", 0, sequence, 0);
    return END_NONE;
}

// The header of the next entry of a playlist: the current file is
// finished, and the entry goes into the file that next_entry gives, as a
// recording of its own. The file is asked for once the header is
// accepted, so that a refused header makes none and the name may come
// from the entry's own description.
static void check_entry_end(recording *r);

static end_reason next_entry(recording *r, uint32_t sequence, const uint8_t *h, int32_t len)
{
    check_entry_end(r);
    end_reason why = out_next_file(r);
    if (why != END_NONE)
        return why;
    // The time limit counts each entry anew.
    uint64_t before = (uint64_t)r->p.time_offset + r->p.time_before;
    r->time_before = before < UINT32_MAX ? (uint32_t)before : UINT32_MAX;
    why = header_complete(r, h, len);
    if (why == END_NONE)
        why = out_open_file(r, -1);
    if (why != END_NONE)
        return why;
    return store_header(r, sequence, h, len);
}

// A complete header after the inspected one. Some live servers send the
// header again in mid-stream, with running totals: it is neither stored nor
// inspected again, and the recording goes on as long as the packets keep
// their size and place. A header after an announced change, or one of
// another shape, begins the next entry of a playlist.
static end_reason later_header(recording *r, uint32_t sequence, const uint8_t *h, int32_t len)
{
    int same = same_stream(r, h, len);
    if (same && (!r->entry_change || !r->p.next_entry)) {
        if (!r->header_repeat_logged)
            gui_logtext("Stream header repeated by the server; recording goes on.\n");
        r->header_repeat_logged = 1;
        r->entry_change = 0;
        return END_NONE;
    }
    if (r->p.next_entry)
        return next_entry(r, sequence, h, len);
    gui_criticalerror("The server sent a different stream header; recording ends here.\n");
    return END_REFUSED;
}

end_reason record_header(recording *r, uint32_t sequence, const uint8_t *header, int32_t len)
{
    // The header goes into the output buffer whole, as the first thing of
    // its file (and again at every split).
    if (len > (int32_t)sizeof r->out.data) {
        gui_criticalerror("The stream header is longer than %d bytes; it cannot be recorded.\n",
                          (int)sizeof r->out.data);
        return END_REFUSED;
    }
    if (header_inspected(r))
        return later_header(r, sequence, header, len);
    end_reason why = header_complete(r, header, len);
    // A server that ended an entry and the connection may, asked again,
    // send that entry again from its start: it is stored already, and
    // another copy of it is no next entry.
    if (why == END_NONE && !r->outfile && r->p.entry_before && r->info->duration != 0 &&
        asf_stored_header_matches(r->p.entry_before, header, len, r->info->propsoffset)) {
        gui_logtext("The server sends the entry just stored again; it is not stored twice, and "
                    "the stream ends here.\n");
        r->entry_again = 1;
        return END_COMPLETE;
    }
    // A stream of a later entry that has no file yet gets it once its
    // header is accepted, named from that header.
    if (why == END_NONE && !r->outfile && r->p.next_entry)
        why = out_open_file(r, -1);
    if (why != END_NONE)
        return why;
    return store_header(r, sequence, header, len);
}

// ---------------------------------------------------------------------------
// Data packets

// The place of a packet. On demand it is the server's number, so that a
// resumed download puts every packet where the first run would have; a
// number beyond the packet count that the header announces has no place.
// A live packet goes to the next free slot, whatever its number, so that
// the file never has a hole or a far-off packet. Returns 0, or -1 for a
// packet that is not stored.
static int place_packet(recording *r, packet *pk)
{
    if (r->info->duration != 0) {
        if (r->packetlimit != 0 && pk->sequence >= r->packetlimit) {
            if (record_say_once(r, REPEAT_BEYOND_COUNT,
                                "Packet ... is beyond the ... packets of the stream header, not "
                                "saved."))
                gui_logtext("Packet %u is beyond the %u packets of the stream header, not saved.\n",
                            pk->sequence, r->packetlimit);
            return -1;
        }
        return 0;
    }
    if (r->have_lastseq && pk->sequence != r->lastseq + 1 &&
        record_say_once(r, REPEAT_NUMBER_JUMP,
                        "Packet number ... follows ...; packets are stored in the order they "
                        "arrive."))
        gui_logtext("Packet number %u follows %u; packets are stored in the order they "
                    "arrive.\n", pk->sequence, r->lastseq);
    r->have_lastseq = 1;
    r->lastseq = pk->sequence;
    pk->sequence = r->first_slot + (uint32_t)r->packetcount;
    return 0;
}

// Whether the packet's Send Time came, so that it has a time.
static int has_time(const packet *pk) { return pk->read.send_at > 0; }

static uint64_t wall_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static uint32_t clamp_time(int64_t t)
{
    return t < 0 ? 0 : t > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)t;
}

// How far a step of the live clock runs ahead of the stream's own pace:
// what it takes beyond the Duration of the packet before it, and a second.
static int64_t step_excess(int64_t step, uint32_t duration)
{
    int64_t over = step - (int64_t)duration - STEP_BACK_MS;
    return over > 0 ? over : 0;
}

// Where a live packet sent at sent falls in its file: the first at the
// time offset; the next by the step of the server's clock (modulo 2^32),
// while the step keeps the stream's pace; after a jump, right after the
// last packet stored, by that packet's Duration. The pace holds in all
// too: what the steps of this try take beyond their packets' Durations
// may run ahead of the wall-clock time since its first packet by one
// allowance (a server sends a burst at the start, the preroll ahead), not
// by one for every step; a step past that is a jump, and so is a bridge
// by a Duration past it (the bridge then adds nothing).
static void clock_packet(recording *r, packet *pk, uint32_t sent)
{
    pk->wall = wall_ms();
    pk->jump = 0;
    if (!r->pace_set) {
        r->pace_set = 1;
        r->pace_wall = pk->wall;
    }
    if (!r->clock_set) {
        pk->at = r->time_offset;
        return;
    }
    int64_t step = (int32_t)(sent - r->clock_sent);
    uint64_t passed = pk->wall > r->clock_wall ? pk->wall - r->clock_wall : 0;
    if (passed > UINT32_MAX)
        passed = UINT32_MAX;
    uint64_t since = pk->wall - r->pace_wall;
    int64_t allowance = (int64_t)(since < (uint64_t)INT32_MAX ? since : INT32_MAX) + JUMP_SLACK_MS;
    int64_t excess = r->pace_excess + step_excess(step, r->clock_duration);
    if (step >= -(int64_t)STEP_BACK_MS &&
        step <= (int64_t)passed + JUMP_SLACK_MS + r->clock_duration && excess <= allowance) {
        pk->at = r->clock_time + step;
        r->pace_excess = excess;
        return;
    }
    pk->jump = 1;
    int64_t last = r->times.have_send ? (int64_t)r->times.send_top : r->clock_time;
    uint32_t duration = r->times.have_send ? r->times.send_duration : r->clock_duration;
    excess = r->pace_excess + step_excess(duration, 0);
    pk->at = excess <= allowance ? last + duration : last;
    if (excess <= allowance)
        r->pace_excess = excess;
}

// A jump of the server's clock is said once a recording: a server that
// jumps at every packet does not flood the log.
static void say_jump(recording *r, uint32_t from, uint32_t to, int64_t at)
{
    if (r->jump_said)
        return;
    r->jump_said = 1;
    char a[TIMETEXT_CAP], b[TIMETEXT_CAP], c[TIMETEXT_CAP];
    asf_timetext(a, sizeof a, from);
    asf_timetext(b, sizeof b, to);
    asf_timetext(c, sizeof c, clamp_time(at));
    gui_logtext("The stream's clock jumps from %s to %s; the stored times go on at %s.\n", a, b,
                c);
}

// Rebases a live packet sent at sent to its time in the file, pk->at: the
// Send Time becomes it (never below a Send Time stored before it), and
// every presentation time keeps its distance from the Send Time, plus the
// file's lead. After a join each stream's first presentation time must
// pass the greatest one stored of it: the packet, and those after it,
// move on as far as that needs.
static void rebase_live(recording *r, packet *pk, uint32_t sent)
{
    asf_packet *t = &pk->read;
    if (!r->lead_set) {
        int64_t ahead = INT64_MAX;
        for (int i = 0; i < t->count; i++) {
            int64_t d = (int32_t)(t->payload[i].time - sent);
            if (t->payload[i].time_width != 0 && d < ahead)
                ahead = d;
        }
        if (ahead != INT64_MAX) {
            r->lead = (int64_t)r->info->preroll - ahead;
            r->lead_set = 1;
        }
    }
    int64_t lead = r->lead_set ? r->lead : 0;
    if (r->join) {
        int64_t need = 0;
        for (int i = 0; i < t->count; i++) {
            const asf_payload *pl = &t->payload[i];
            const record_stream *st = &r->times.stream[pl->stream % RECORD_STREAMS];
            int64_t p = pk->at + (int32_t)(pl->time - sent) + lead;
            if (pl->time_width != 0 && st->seen && !st->joined && p + need <= (int64_t)st->top)
                need = (int64_t)st->top + 1 - p;
        }
        pk->at += need;
    }
    int64_t send = pk->at;
    if (r->times.have_send && send < (int64_t)r->times.send_top)
        send = r->times.send_top;
    for (int i = 0; i < t->count; i++) {
        asf_payload *pl = &t->payload[i];
        if (pl->time_width != 0)
            pl->time = clamp_time(pk->at + (int32_t)(pl->time - sent) + lead);
    }
    t->send = clamp_time(send);
    asf_write_times(pk->body, pk->received, t);
    pk->packettime = t->send;
}

// The live clock follows the packet, and after a join the streams it
// carries are joined.
static void clock_follows(recording *r, const packet *pk, uint32_t sent)
{
    r->clock_set = 1;
    r->clock_sent = sent;
    r->clock_time = pk->at;
    r->clock_duration = pk->packetduration;
    r->clock_wall = pk->wall;
    if (!r->join)
        return;
    for (int i = 0; i < pk->read.count; i++)
        if (pk->read.payload[i].time_width != 0)
            r->times.stream[pk->read.payload[i].stream % RECORD_STREAMS].joined = 1;
}

// Takes the packet's time and Duration; a live packet's times are rebased
// into its file (rebase_live), and the time it records is that in its file
// after what earlier files of the recording hold.
static void time_packet(recording *r, packet *pk)
{
    const stream_info *info = r->info;
    if (has_time(pk)) {
        uint32_t sent = pk->read.send;
        pk->packetduration = pk->read.duration;
        pk->packettime = pk->rectime = sent;
        if (info->duration == 0) {
            if (pk->jump) {
                // A join, as at a reconnection: every stream's next
                // presentation time must pass its stored ones.
                r->join = 1;
                for (record_stream &st : r->times.stream)
                    st.joined = 0;
            }
            rebase_live(r, pk, sent);
            if (pk->jump)
                say_jump(r, r->clock_sent, sent, pk->packettime);
            clock_follows(r, pk, sent);
            pk->rectime = clamp_time((int64_t)r->time_before + pk->packettime);
        }
        pk->timelen = asf_timetext(pk->timetext, sizeof pk->timetext, pk->packettime);
    }
    pk->percent = percent_of(pk->rectime, info->duration, r->p.maxms);
}

// A packet has the size that the header gives every packet; a longer body
// would be written over the packets after its place, or past the data.
static int longer_than_packet(const recording *r, const packet *pk)
{
    return (uint32_t)pk->expected > r->info->minpacketsize;
}

// The greatest packet time so far, and the Duration of the last packet of
// that time.
static void note_time(uint32_t *maxtime, uint32_t *duration, const packet *pk)
{
    if (pk->packettime >= *maxtime) {
        *maxtime = pk->packettime;
        *duration = pk->packetduration;
    }
}


// A live packet's place in time, before the split: where it falls in the
// file.
static void clock_live(recording *r, packet *pk)
{
    if (r->info->duration == 0 && has_time(pk))
        clock_packet(r, pk, pk->read.send);
}

// A live recording split into files: the packet that reaches the length of
// a file begins the next one, at time 0; the time it would have had in the
// file before is what that file recorded.
static end_reason maybe_split(recording *r, packet *pk)
{
    if (r->splitms == 0 || r->info->duration != 0 || !r->p.next_entry || r->packetcount == 0 ||
        pk->received < pk->expected || !has_time(pk) || pk->at < (int64_t)r->splitms)
        return END_NONE;
    // The next file begins with its header in the output buffer.
    if (pk->body >= r->out.data && pk->body < r->out.data + sizeof r->out.data) {
        memcpy(r->moved, pk->body, (size_t)pk->received);
        pk->body = r->moved;
    }
    r->time_before = clamp_time((int64_t)r->time_before + pk->at);
    end_reason why = out_split_file(r);
    pk->at = 0;
    pk->jump = 0;
    return why;
}

static void tell_progress(const recording *r, const packet *pk)
{
    if (!r->p.progress)
        return;
    record_progress p = {r->bytesdone, pk->sequence, pk->percent, pk->timetext, pk->timelen};
    r->p.progress(r->p.progress_ctx, &p);
}

// Why a whole packet is not whole, said once for each kind and then
// counted.
static void say_not_whole(recording *r, const packet *pk, uint32_t number)
{
    switch (pk->read.verdict) {
    case ASF_UNREADABLE:
        if (record_say_once(r, REPEAT_UNREADABLE, "unknown format type: $.."))
            gui_logtext("unknown format type: $%02x\n", pk->body[pk->read.flags_at]);
        break;
    case ASF_PAST_LENGTH:
        if (record_say_once(r, REPEAT_PAST_LENGTH,
                            "Packet ... is not whole: its payloads run past its length less its "
                            "padding, not saved."))
            gui_logtext("Packet %u is not whole: its payloads run past its length less its "
                        "padding, not saved.\n", number);
        break;
    case ASF_STREAM_ZERO:
    case ASF_NO_PAYLOADS:
        if (record_say_once(r, REPEAT_NO_STREAM,
                            "Packet ... is not whole: it holds no payload of a stream, not saved."))
            gui_logtext("Packet %u is not whole: it holds no payload of a stream, not saved.\n",
                        number);
        break;
    default:
        if (record_say_once(r, REPEAT_NOT_WHOLE,
                            "Packet ... is not whole: its payloads run past the ... bytes "
                            "received, not saved."))
            gui_logtext("Packet %u is not whole: its payloads run past the %d bytes received, "
                        "not saved.\n", number, pk->received);
        break;
    }
}

// A whole packet that the reading finds not whole: its payloads run past
// the bytes that came (a server that leaves the padding out sends the
// payloads whole, so this one is cut short, and its zero-padded slot would
// pass for a packet), or past its own length, or zero bytes read as a
// payload of stream 0, or a layout with nothing to read on by. It is left
// out; live the recording goes on without it, on demand its slot is a gap
// that the end of the stream finds (whole_or_broken). Returns whether it
// was left out.
static int left_out(recording *r, packet *pk)
{
    const stream_info *info = r->info;
    if (pk->received < pk->expected || pk->read.verdict == ASF_WHOLE)
        return 0;
    uint32_t number = pk->sequence;
    // Placed, so that a live packet number goes on from this one.
    if (place_packet(r, pk) == 0 && info->duration != 0 && r->outfile &&
        (!r->dropped || number > r->dropped_slot)) {
        r->dropped = 1;
        r->dropped_slot = number;
    }
    say_not_whole(r, pk, number);
    return 1;
}

// Whether a packet of size bytes would take what the reference wrote past
// its byte bound: then the recording ends before it, said once.
static int passes_quota(recording *r, uint32_t size)
{
    const record_quota *q = r->p.quota;
    if (!q || q->most == 0 || q->before + r->written + (int64_t)size <= q->most)
        return 0;
    const char *text = "The recording has written %s, the most that one reference may write "
                       "(-Q); it ends here.\n";
    if (r->info->duration == 0)
        gui_setstatus(text, q->said);
    else
        gui_seterror(text, q->said);
    r->end_said = 1;
    return 1;
}

// A packet, stored at its place and padded with zeroes to the packet size.
static end_reason store_packet(recording *r, packet *pk)
{
    const stream_info *info = r->info;
    if (r->p.headeronly)
        return END_HEADER_ONLY;
    if (!header_inspected(r)) {
        // Without the header there is no place for the packet.
        r->fate = PACKET_BEFORE_HEADER;
        return END_NONE;
    }
    if (longer_than_packet(r, pk)) {
        r->fate = PACKET_TOO_LONG;
        return END_NONE;
    }
    asf_read_packet(pk->body, pk->received, info->minpacketsize, &pk->read);
    if (left_out(r, pk))
        return END_NONE;
    clock_live(r, pk);
    end_reason why = maybe_split(r, pk);
    if (why != END_NONE)
        return why;
    int placed = place_packet(r, pk);
    time_packet(r, pk);
    tell_progress(r, pk);
    if (pk->received < pk->expected) {
        if (r->outfile)
            r->fate = PACKET_CUT_SHORT;
        return END_NONE;
    }
    if (placed != 0)
        return END_NONE;
    int ondemand = info->duration != 0 && r->outfile;
    // Standard output takes the packets in their order alone: a packet
    // again is passed over, one past the next is a gap, which ends the
    // stream as a broken one.
    if (ondemand && r->p.sequential && pk->sequence < r->next_slot)
        return END_NONE;
    if (ondemand && r->p.sequential && pk->sequence > r->next_slot) {
        gui_seterror("Packet %u is missing from the stream; standard output ends before it.\n",
                     r->next_slot);
        r->end_said = 1;
        return END_CONNECTION;
    }
    if (ondemand && !out_in_window(r, pk->sequence)) {
        gui_seterror("Packet %u is far beyond packet %u, the next one of the stream; the stream "
                     "is broken.\n", pk->sequence, r->next_slot);
        r->end_said = 1;
        return END_CONNECTION;
    }
    r->bytesdone += pk->received;
    r->packetcount++;
    r->packets_total++;
    // A slot the file holds already keeps its packet: one sent again adds
    // nothing, and no packet is written over another. Below where a resume
    // asked the stream to go on, a packet of other bytes than the file's
    // (a server that numbers the packets anew from there) shows that the
    // server sends another stream, which is not stored. (A file too long
    // for the request's offset asks for less than it holds: the slots from
    // there on are written again.)
    uint64_t asked = ondemand && r->header == HEADER_RESUMED ? out_slots(r, r->p.bytesdone) : 0;
    int before_asked = pk->sequence < asked;
    if (ondemand && !r->p.sequential &&
        (before_asked || (pk->sequence >= r->first_slot && out_slot_stored(r, pk->sequence)))) {
        if (before_asked && !out_slot_holds(r, pk->sequence, pk->body, pk->received)) {
            gui_seterror("Packet %u is not the one the file holds in its place: the server sends "
                         "another stream, which is not stored.\n", pk->sequence);
            r->end_said = 1;
            return END_REFUSED;
        }
        counted(r, pk->timetext, pk->percent, pk->sequence, pk->packettime);
        return END_NONE;
    }
    if (r->outfile && passes_quota(r, info->minpacketsize))
        return END_BYTE_LIMIT;
    if (r->outfile) {
        int64_t pos = (int64_t)info->dataoffset + DATA_OBJECT_HEADER +
                      (int64_t)pk->sequence * info->minpacketsize;
        if (out_put(r, pos, pk->body, (size_t)pk->received, info->minpacketsize) != 0)
            return END_WRITE_FAILED;
        if (!ondemand || out_mark_slot(r, pk->sequence))
            r->gained++;
        r->out.packets++;
        note_time(&r->out.maxtime, &r->out.maxduration, pk);
        if (info->duration == 0)
            out_note_times(&r->times, &pk->read);
    } else {
        r->gained++;
        note_time(&r->maxtimecode, &r->lastduration, pk);
    }
    counted(r, pk->timetext, pk->percent, pk->sequence, pk->packettime);
    return END_NONE;
}

end_reason record_packet(recording *r, uint32_t sequence, uint8_t *body, int32_t received,
                         int32_t expected)
{
    packet pk;
    r->fate = PACKET_TAKEN;
    pk.sequence = sequence;
    pk.body = body;
    pk.received = received;
    pk.expected = expected;
    pk.packettime = pk.rectime = pk.packetduration = 0;
    pk.percent = 0;
    pk.at = 0;
    pk.wall = 0;
    pk.jump = 0;
    pk.read.send_at = 0;
    pk.read.count = 0;
    memcpy(pk.timetext, "???", 4);
    pk.timelen = 3;
    end_reason why = store_packet(r, &pk);
    // The packet that reaches the limit has been stored, or was not
    // whole: the limit counts either way.
    if (why == END_NONE && r->p.maxms != 0 &&
        (int64_t)pk.rectime >= (int64_t)r->p.maxms)
        return END_TIME_LIMIT;
    return why;
}

// ---------------------------------------------------------------------------
// The end

// On demand the end of the stream is its end only when no slot is missing
// and, when the header gives a packet count, every slot up to it is stored;
// otherwise the stream broke off, and the file is one to resume.
static end_reason whole_or_broken(recording *r, end_reason why)
{
    if (why != END_COMPLETE || r->info->duration == 0 || r->outfd < 0 ||
        !out_header_in_file(r))
        return why;
    if (r->ahead != 0 || (r->dropped && r->dropped_slot >= r->next_slot)) {
        gui_seterror("Packet %u is missing from the stream; the file ends before it.\n",
                     r->next_slot);
    } else if (r->packetlimit != 0 && r->next_slot < r->packetlimit) {
        gui_seterror("The stream ended after %u of %u packets.\n", r->next_slot, r->packetlimit);
    } else {
        return why;
    }
    r->end_said = 1;
    return END_CONNECTION;
}

// An on-demand entry of a server's playlist that the server ended (the
// next one follows) is checked as the end of a single download is: a hole
// or a short entry is said, its file cut back to its whole packets, and
// the file does not count as a sound recording. The recording goes on.
static void check_entry_end(recording *r)
{
    if (r->outfd < 0 || r->info->duration == 0 || r->p.sequential || out_flush(r) != 0)
        return;
    int said = r->end_said;
    if (whole_or_broken(r, END_COMPLETE) != END_COMPLETE)
        r->entry_broken = 1;
    r->end_said = said;
    out_cut_at_hole(r);
}

end_reason record_end(recording *r, end_reason why)
{
    // The counts go before the closing message, which stays the last.
    say_repeats(r);
    if (r->outfd >= 0 && out_flush(r) != 0)
        why = END_WRITE_FAILED;
    // The server ended this entry and then the connection: the entry is
    // over, and the next one is asked for.
    if (why == END_CONNECTION && r->entry_change && r->packetcount > 0 && !r->end_said)
        check_entry_end(r);
    if (r->outfd >= 0 && r->info->duration != 0) {
        why = whole_or_broken(r, why);
        out_cut_at_hole(r);
    }
    r->complete = why == END_COMPLETE;
    switch (r->end_said ? END_NONE : why) {
    case END_COMPLETE:
        gui_setstatus("Transfer complete.\n");
        break;
    case END_TIME_LIMIT:
        gui_setstatus("maxtime reached.\n");
        break;
    case END_CONNECTION:
        // After a cancellation the connection ends because of it: the
        // cancellation's notice is the last word about the transfer.
        if (!record_cancelled(r))
            gui_setstatus("Connection reset\n");
        break;
    default:
        // Said where it was found, or nothing to say.
        break;
    }
    // The completion writes into the stored header, so it runs only when
    // the file holds the header this recording inspected.
    r->sound = r->entry_again || (out_finish_file(r) && !r->entry_broken);
    // The last packet's time falls short of the stream's duration by the
    // time that packet plays: a whole download is 100 % all the same.
    if (why == END_COMPLETE && r->sound && r->info->duration != 0 && !r->p.headeronly)
        gui_progress_complete();
    return why;
}

void record_close(recording *r, end_reason why, record_result *result)
{
    memset(result, 0, sizeof *result);
    // The connection may end between the entries of a playlist: after the
    // server announced the next one, or after the next one's header.
    if (why == END_CONNECTION && r->packets_total > 0) {
        if (r->entries > 0 && r->packetcount == 0 && header_inspected(r))
            result->next = NEXT_IN_THIS_FILE;
        else if (r->entry_change)
            result->next = NEXT_IN_NEW_FILE;
    }
    if (result->next == NEXT_IN_NEW_FILE && !r->sound)
        r->entries_failed++;
    // Stored means a sound file: the inspected header, at least one packet,
    // and every write made; for a playlist, every entry's file.
    // Live the byte bound ends a recording as the time limit does; on
    // demand the download stops short of its end.
    int ended_well = why == END_COMPLETE || why == END_TIME_LIMIT ||
                     (why == END_BYTE_LIMIT && r->info->duration == 0);
    int headeronly = r->p.headeronly;
    uint64_t slots = r->outfd >= 0 && out_header_in_file(r) ? out_slots(r, out_size(r)) : 0;
    result->reason = why;
    result->stored = ended_well && !headeronly && r->sound && r->entries_failed == 0;
    result->entries = r->entries;
    result->entries_failed = r->entries_failed;
    result->inspected = header_inspected(r);
    result->slots = slots < UINT32_MAX ? (uint32_t)slots : UINT32_MAX;
    // On demand what counts is the whole slots gained: packets past a
    // missing one are cut off again.
    result->packets = r->info->duration != 0 && r->outfd >= 0 ? r->next_slot - r->start_slot
                                                              : (uint32_t)r->packetcount;
    result->last_time = r->maxtimecode;
    result->last_duration = r->lastduration;
    result->time_before = r->time_before;
    result->written = r->written;
    if (ended_well && !headeronly && !r->write_error && !r->sound)
        gui_seterror("No data packet was stored.\n");
}
