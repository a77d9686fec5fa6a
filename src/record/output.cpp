// The output file of a recording: the 64 KiB buffer, the writes at
// explicit positions, and the completion of the stored header.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/gui.h"
#include "record/record.h"

// The completion reads back the times of the last packets of a live file:
// the last 1 MiB, and at least 64 packets. A stream's last payload lies
// among them unless it has been silent for that long.
enum { TAIL_BYTES = 1 << 20, TAIL_PACKETS = 64 };
// A payload lasts until its stream's next one, at most 1 s: a stream with
// gaps does not stretch the file's end.
enum { STEP_CAP_MS = 1000 };

// The first failed write ends the recording: it is reported once, nothing
// more is written, and the file is cut back to what the writes before it
// stored, which ends at a packet boundary.
void out_write_failed(recording *r, int err)
{
    if (r->write_error)
        return;
    r->write_error = err ? err : EIO;
    if (r->p.sequential) {
        // A pipe whose reader went away says EPIPE (SIGPIPE is ignored).
        gui_criticalerror("Write to standard output failed: %s\n", strerror(r->write_error));
        r->out.len = 0;
        return;
    }
    gui_criticalerror("Write to '%s' failed: %s\n", r->outname ? r->outname : "",
                      strerror(r->write_error));
    struct stat st;
    if (fstat(r->outfd, &st) == 0 && st.st_size > r->filled &&
        ftruncate(r->outfd, (off_t)r->filled) != 0) {
        // The file keeps bytes past what counts as stored; the header, if
        // it is completed, still describes only what counts.
    }
    r->out.len = 0;
}

static int write_at(recording *r, const uint8_t *data, size_t len, int64_t pos)
{
    size_t done = 0;
    // Standard output takes each byte after the one before it.
    if (r->p.sequential && pos != r->filled) {
        out_write_failed(r, ESPIPE);
        return -1;
    }
    while (done < len) {
        ssize_t n = r->p.sequential
                        ? write(r->outfd, data + done, len - done)
                        : pwrite(r->outfd, data + done, len - done, (off_t)(pos + (int64_t)done));
        // A pipe that its reader keeps full holds the write as long as it
        // likes: a cancellation (which interrupts the write) ends it.
        if (n < 0 && errno == EINTR && !(r->p.sequential && record_cancelled(r)))
            continue;
        if (n <= 0) {
            out_write_failed(r, n < 0 ? errno : EIO);
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

// Writes out the buffer. What it held counts as stored once it is in the
// file: the header's place, the packets' times.
int out_flush(recording *r)
{
    record_out *b = &r->out;
    if (r->write_error)
        return -1;
    if (b->len == 0)
        return 0;
    if (write_at(r, b->data, b->len, b->pos) != 0)
        return -1;
    if (b->pos + (int64_t)b->len > r->filled)
        r->filled = b->pos + (int64_t)b->len;
    if (b->has_header)
        r->header = HEADER_STORED;
    if (b->packets > 0 && b->maxtime >= r->maxtimecode) {
        r->maxtimecode = b->maxtime;
        r->lastduration = b->maxduration;
    }
    b->len = 0;
    b->has_header = 0;
    b->packets = 0;
    b->maxtime = 0;
    b->maxduration = 0;
    return 0;
}

int out_put(recording *r, int64_t pos, const void *data, size_t len, size_t size)
{
    record_out *b = &r->out;
    if (size < len)
        size = len;
    if (b->len != 0 && (pos != b->pos + (int64_t)b->len || b->len + size > sizeof b->data) &&
        out_flush(r) != 0)
        return -1;
    if (r->write_error)
        return -1;
    // A header or a packet is at most 65536 bytes, which fits whole. A
    // packet read into the buffer's free end is there already, or, after a
    // flush, moves to its start.
    if (b->len == 0)
        b->pos = pos;
    if (data != b->data + b->len)
        memmove(b->data + b->len, data, len);
    if (size > len)
        memset(b->data + b->len + len, 0, size - len);
    b->len += size;
    r->written += (int64_t)size;
    return 0;
}

int64_t out_size(const recording *r)
{
    if (r->p.sequential)
        return r->filled;
    struct stat st;
    return fstat(r->outfd, &st) == 0 ? (int64_t)st.st_size : -1;
}

uint64_t out_slots(const recording *r, int64_t size)
{
    int64_t dataend = (int64_t)r->info->dataoffset + DATA_OBJECT_HEADER;
    uint32_t packetsize = r->info->minpacketsize;
    return size > dataend && packetsize != 0 ? (uint64_t)(size - dataend) / packetsize : 0;
}

// Completion of the stored header (asf.h has the layout): the File Size,
// the packet counts and the Data Object size say what the file holds; a
// live header also gets the time that was stored and loses its broadcast
// flag. It runs after a failed write too: the fields are rewritten in
// place.

static void write_quad_at(recording *r, int64_t pos, uint64_t v)
{
    uint8_t field[8];
    put_long(field, (uint32_t)v);
    put_long(field + 4, (uint32_t)(v >> 32));
    write_at(r, field, sizeof field, pos);
}

static void write_long_at(recording *r, int64_t pos, uint32_t v)
{
    uint8_t field[4];
    put_long(field, v);
    write_at(r, field, sizeof field, pos);
}

static void complete_file(recording *r)
{
    const stream_info *info = r->info;
    int64_t size = out_size(r);
    if (size < 0)
        return;
    int64_t props = info->propsoffset;
    int64_t data = info->dataoffset;
    uint64_t slots = out_slots(r, size);
    write_quad_at(r, props + PROPS_FILE_SIZE, (uint64_t)size);
    write_quad_at(r, props + PROPS_PACKET_COUNT, slots);
    write_quad_at(r, data + DATA_OBJECT_SIZE, (uint64_t)(size - data));
    // The high word of Total Data Packets stays as the server sent it.
    write_long_at(r, data + DATA_TOTAL_PACKETS, (uint32_t)slots);
    // On demand, a whole file (every packet the header counts, or the
    // stream's end without a count) has the durations the server sent; a
    // partial one, to be resumed, those of what it holds, so that a player
    // does not show the length of the whole stream. A resume compares the
    // header without them and writes the server's back at its end.
    // A subset holds fewer packets than the header counts: it is whole at
    // the stream's end.
    if (info->duration != 0 &&
        (r->packetlimit != 0 && !r->subset ? slots >= r->packetlimit : r->complete)) {
        write_at(r, r->durations, sizeof r->durations, props + PROPS_PLAY_DURATION);
        return;
    }
    // What the file holds: the end of its last presentation time, or of
    // its last packet when no payload has one, with the preroll before it.
    record_times held;
    out_scan_times(r, &held);
    uint64_t play = 0;
    if (held.have_send)
        play = (uint64_t)held.send_top + held.send_duration + info->preroll;
    for (const record_stream &st : held.stream)
        if (st.seen && (uint64_t)st.top + st.step > play)
            play = (uint64_t)st.top + st.step;
    uint64_t send = play > info->preroll ? play - info->preroll : 0;
    write_quad_at(r, props + PROPS_PLAY_DURATION, play * 10000u);
    write_quad_at(r, props + PROPS_SEND_DURATION, send * 10000u);
    if (info->duration == 0)
        write_long_at(r, props + PROPS_FLAGS, PROPS_FLAG_SEEKABLE);
}

int out_header_in_file(const recording *r)
{
    return r->header == HEADER_STORED || r->header == HEADER_RESUMED;
}

int out_finish_file(recording *r)
{
    if (r->outfd < 0)
        return 0;
    out_flush(r);
    int in_file = out_header_in_file(r);
    // What went to standard output stays as it went: a live header keeps
    // the broadcast flag and the zero counts and durations that say
    // "unknown", which is what a player reading a pipe expects of one.
    if (in_file && !r->p.sequential)
        complete_file(r);
    return in_file && !r->write_error && out_slots(r, out_size(r)) > 0;
}

end_reason out_next_file(recording *r)
{
    // The server ended the entry: its end is the stream's.
    r->complete = 1;
    if (!out_finish_file(r) || r->entry_broken)
        r->entries_failed++;
    r->entry_broken = 0;
    if (r->write_error)
        return END_WRITE_FAILED;
    // The finished file is written no more: the next header, which may
    // describe another layout, must not complete it again.
    r->outfile = nullptr;
    r->outfd = -1;
    r->filled = 0;
    r->header = AWAITING_HEADER;
    r->header_repeat_logged = 0;
    r->have_lastseq = 0;
    r->time_offset = 0;
    r->clock_set = r->lead_set = r->join = 0;
    memset(&r->times, 0, sizeof r->times);
    r->first_slot = r->next_slot = r->start_slot = 0;
    r->ahead = 0;
    r->dropped = 0;
    r->maxtimecode = 0;
    r->packetcount = 0;
    r->bytesdone = 0;
    r->entry_change = 0;
    return END_NONE;
}

end_reason out_open_file(recording *r, int64_t part_ms)
{
    const char *name = nullptr;
    FILE *f = r->p.next_entry(r->p.next_ctx, part_ms, &name);
    if (!f)
        return END_REFUSED;
    r->entries++;
    r->outfile = f;
    r->outname = name;
    r->outfd = fileno(f);
    return END_NONE;
}

end_reason out_split_file(recording *r)
{
    uint8_t header[RECORD_BUFFER_CAP];
    int64_t len = (int64_t)r->info->dataoffset + DATA_OBJECT_HEADER;
    if (len <= 0 || len > (int64_t)sizeof header || out_flush(r) != 0)
        return END_WRITE_FAILED;
    // The header as it was stored, before its completion.
    if (pread(r->outfd, header, (size_t)len, 0) != (ssize_t)len) {
        out_write_failed(r, errno);
        return END_WRITE_FAILED;
    }
    end_reason why = out_next_file(r);
    if (why == END_NONE)
        why = out_open_file(r, r->time_before);
    if (why != END_NONE)
        return why;
    r->header = HEADER_KNOWN;
    if (out_put(r, 0, header, (size_t)len, 0) != 0)
        return END_WRITE_FAILED;
    r->out.has_header = 1;
    return END_NONE;
}

void out_note_times(record_times *m, const asf_packet *t)
{
    if (t->send_at > 0 && (!m->have_send || t->send >= m->send_top)) {
        m->have_send = 1;
        m->send_top = t->send;
        m->send_duration = t->duration;
    }
    for (int i = 0; i < t->count; i++) {
        const asf_payload *p = &t->payload[i];
        record_stream *st = &m->stream[p->stream % RECORD_STREAMS];
        if (p->time_width == 0 || (st->seen && p->time <= st->top))
            continue;
        if (st->seen)
            st->step = p->time - st->top < STEP_CAP_MS ? p->time - st->top : (uint32_t)STEP_CAP_MS;
        st->top = p->time;
        st->seen = 1;
    }
}

void out_scan_times(recording *r, record_times *m)
{
    memset(m, 0, sizeof *m);
    uint32_t size = r->info->minpacketsize;
    if (r->outfd < 0 || size == 0 || size > sizeof r->out.data || r->out.len != 0)
        return;
    uint64_t slots = out_slots(r, out_size(r));
    uint64_t want = TAIL_BYTES / size > TAIL_PACKETS ? TAIL_BYTES / size : (uint64_t)TAIL_PACKETS;
    if (want > slots)
        want = slots;
    uint64_t per_read = sizeof r->out.data / size;
    int64_t dataend = (int64_t)r->info->dataoffset + DATA_OBJECT_HEADER;
    for (uint64_t i = slots - want; i < slots;) {
        uint64_t n = slots - i < per_read ? slots - i : per_read;
        size_t bytes = (size_t)(n * size);
        if (pread(r->outfd, r->out.data, bytes, (off_t)(dataend + (int64_t)(i * size))) !=
            (ssize_t)bytes)
            return;
        for (uint64_t k = 0; k < n; k++) {
            asf_packet t;
            asf_read_packet(r->out.data + k * size, (int32_t)size, size, &t);
            out_note_times(m, &t);
        }
        i += n;
    }
}
