// The recording's events: the start, the data packets as they come, the
// end and the result. The stream headers and the entries of a playlist
// are in entries.cpp, a packet's place and the on-demand slots in
// place.cpp, the live clock in livetime.cpp, the output file in output.cpp.
#include "record/record.h"

#include <cstddef>
#include <cstring>

#include "gui/gui.h"
#include "util/util.h"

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

// Something was counted: the front end hears of it.
void counted(const recording *r, const char *timetext, int32_t percent,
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

static void tell_progress(const recording *r, const packet_in_hand *pk)
{
    if (!r->p.progress)
        return;
    record_progress p = {r->bytesdone, pk->sequence, pk->percent, pk->timetext, pk->timelen};
    r->p.progress(r->p.progress_ctx, &p);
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

// A packet in its place: counted, and written into its slot unless the
// file holds it already.
static end_reason put_packet(recording *r, packet_in_hand *pk, int ondemand)
{
    const stream_info *info = r->info;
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
    uint64_t asked = ondemand && r->header == HEADER_RESUMED && !r->subset
                         ? out_slots(r, r->p.bytesdone)
                         : 0;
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

// The resumed file is not the stream's: nothing is written to it, and its
// header is not completed.
end_reason refuse_resumed(recording *r)
{
    gui_criticalerror("The file '%s' holds another stream; it is left as it is.\n",
                      r->outname ? r->outname : "");
    r->header = HEADER_KNOWN;
    r->dense_seek = 0;
    r->end_said = 1;
    return END_REFUSED;
}

// With a subset of the streams kept, the packet loses the payloads of the
// others (asf_filter_packet): a rewritten packet is read again, from the
// scratch buffer, so that every rule reads what is stored. Returns 1 when
// no payload is left: the packet is not stored, its bytes only counted.
static int take_kept_payloads(recording *r, packet_in_hand *pk)
{
    int32_t n = asf_filter_packet(pk->body, pk->received, &pk->read, r->kept, r->scratch);
    if (n == ASF_FILTER_EMPTY) {
        r->bytesdone += pk->received;
        return 1;
    }
    if (n > 0) {
        pk->body = r->scratch;
        pk->received = pk->expected = n;
        asf_read_packet(pk->body, n, r->info->minpacketsize, &pk->read);
    }
    return 0;
}

// A resumed subset, passing over what comes up to the packet the file
// ends with (entries.cpp, seek_last_stored): that one is the file's, and
// the packets after it are stored. One sent after it that comes first, or
// the stream's end before it, shows that the server sends another stream:
// the file is left as it is. Returns END_NONE, or END_REFUSED.
static end_reason seek_stored(recording *r, packet_in_hand *pk)
{
    if (out_slot_holds(r, r->first_slot - 1, pk->body, pk->received)) {
        r->dense_seek = 0;
        r->dense_have_last = 1;
        r->dense_last = pk->sequence;
    } else if (r->dense_seek_send_known && pk->read.send_at > 0 &&
               pk->read.send > r->dense_seek_send) {
        return refuse_resumed(r);
    }
    r->bytesdone += pk->received;
    counted(r, pk->timetext, pk->percent, pk->sequence, pk->packettime);
    return END_NONE;
}

// A packet, stored at its place and padded with zeroes to the packet size.
static end_reason store_packet(recording *r, packet_in_hand *pk)
{
    const stream_info *info = r->info;
    uint32_t number = pk->sequence;     // the server's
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
    if (r->subset && take_kept_payloads(r, pk))
        return END_NONE;
    // On demand a subset is stored densely: a packet not whole left a gap
    // that no later slot can fill, so the file ends before it; and a
    // resume looks for the packet the file ends with first.
    int dense = r->subset && info->duration != 0 && r->outfile;
    if (dense && r->dropped) {
        r->bytesdone += pk->received;
        return END_NONE;
    }
    if (dense && r->dense_seek && pk->received == pk->expected)
        return seek_stored(r, pk);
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
        // Densely stored, it is a gap that nothing after it may close.
        if (dense && !r->dropped) {
            r->dropped = 1;
            r->dropped_slot = number;
        }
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
    return put_packet(r, pk, ondemand);
}

end_reason record_packet(recording *r, uint32_t sequence, uint8_t *body, int32_t received,
                         int32_t expected)
{
    packet_in_hand pk;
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
