// The time of a packet: its Send Time and Duration; live, the clock that
// follows the server's (its pace, its jumps and what bridges them), the
// rebasing of every time into the file with its lead, the joins, and the
// split into files of so many minutes.
#include "record/record.h"

#include <cstring>
#include <ctime>

#include "gui/gui.h"
#include "util/util.h"

// The pace of a live stream (record.h): how far its Send Time may step
// back, and beyond the wall-clock time passed step forward, ms.
enum { STEP_BACK_MS = 1000, JUMP_SLACK_MS = 60000 };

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

// Whether the packet's Send Time came, so that it has a time.
static int has_time(const packet_in_hand *pk) { return pk->read.send_at > 0; }

// The wall clock of the pace, read for every live packet. Its tests allow
// a second and a minute, so a clock of a tick's resolution serves: where
// the system has one, the coarse clock, which costs a fifth of the precise
// one (about 5 ns a read against 26 ns on a TSC clock).
#ifdef CLOCK_MONOTONIC_COARSE
enum { PACE_CLOCK = CLOCK_MONOTONIC_COARSE };
#else
enum { PACE_CLOCK = CLOCK_MONOTONIC };
#endif

static uint64_t wall_ms()
{
    struct timespec ts;
    clock_gettime(PACE_CLOCK, &ts);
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
static void clock_packet(recording *r, packet_in_hand *pk, uint32_t sent)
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
static void rebase_live(recording *r, packet_in_hand *pk, uint32_t sent)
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
static void clock_follows(recording *r, const packet_in_hand *pk, uint32_t sent)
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

// The time text of a packet at ms into dst (16 bytes, the 0 byte included).
// Every form of the text ends in the milliseconds, ".mmm", and the rest of
// it depends on the whole seconds alone: within the second of the text
// before, only those three digits are written.
static int packet_timetext(recording *r, char *dst, uint32_t ms)
{
    uint32_t second = ms / 1000;
    if (r->timetext_len == 0 || second != r->timetext_second) {
        r->timetext_len = asf_timetext(r->timetext, sizeof r->timetext, ms);
        r->timetext_second = second;
    } else {
        uint32_t frac = ms - second * 1000;
        char *p = r->timetext + r->timetext_len - 3;
        *p = (char)('0' + frac / 100);
        put_two_digits(p + 1, frac % 100);
    }
    memcpy(dst, r->timetext, sizeof r->timetext);
    return r->timetext_len;
}

// Takes the packet's time and Duration; a live packet's times are rebased
// into its file (rebase_live), and the time it records is that in its file
// after what earlier files of the recording hold.
void time_packet(recording *r, packet_in_hand *pk)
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
        pk->timelen = packet_timetext(r, pk->timetext, pk->packettime);
    }
    pk->percent = percent_of(pk->rectime, info->duration, r->p.maxms);
}

// The greatest packet time so far, and the Duration of the last packet of
// that time.
void note_time(uint32_t *maxtime, uint32_t *duration, const packet_in_hand *pk)
{
    if (pk->packettime >= *maxtime) {
        *maxtime = pk->packettime;
        *duration = pk->packetduration;
    }
}


// A live packet's place in time, before the split: where it falls in the
// file.
void clock_live(recording *r, packet_in_hand *pk)
{
    if (r->info->duration == 0 && has_time(pk))
        clock_packet(r, pk, pk->read.send);
}

// A live recording split into files: the packet that reaches the length of
// a file begins the next one, at time 0; the time it would have had in the
// file before is what that file recorded.
end_reason maybe_split(recording *r, packet_in_hand *pk)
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

