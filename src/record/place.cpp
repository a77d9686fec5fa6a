// A packet's place: on demand the slot its number gives, live the next
// free slot; a packet that does not fit or is not whole is left out and
// said; the on-demand slots (the window, the gaps, the cut at a hole), and
// whether an on-demand stream ended whole.
#include "record/record.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/gui.h"

// The place of a packet. On demand it is the server's number, so that a
// resumed download puts every packet where the first run would have; a
// number beyond the packet count that the header announces has no place.
// A live packet goes to the next free slot, whatever its number, so that
// the file never has a hole or a far-off packet. Returns 0, or -1 for a
// packet that is not stored.
int place_packet(recording *r, packet_in_hand *pk)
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
        // A subset, stored densely: in the order the packets come, each
        // at the next slot. One numbered at or below the last stored is
        // sent again, or late, and passed over.
        if (r->subset && r->outfile) {
            if (r->dense_have_last && pk->sequence <= r->dense_last)
                return -1;
            r->dense_have_last = 1;
            r->dense_last = pk->sequence;
            pk->sequence = r->next_slot;
        }
        return 0;
    }
    // The numbers of a subset have gaps by design.
    if (r->have_lastseq && pk->sequence != r->lastseq + 1 && !r->subset &&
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

// A packet has the size that the header gives every packet; a longer body
// would be written over the packets after its place, or past the data.
int longer_than_packet(const recording *r, const packet_in_hand *pk)
{
    return (uint32_t)pk->expected > r->info->minpacketsize;
}

// Why a whole packet is not whole, said once for each kind and then
// counted.
static void say_not_whole(recording *r, const packet_in_hand *pk, uint32_t number)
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
int left_out(recording *r, packet_in_hand *pk)
{
    const stream_info *info = r->info;
    if (pk->received < pk->expected || pk->read.verdict == ASF_WHOLE)
        return 0;
    uint32_t number = pk->sequence;
    // Placed, so that a live packet number goes on from this one.
    // A dense file ends before the first packet lost, which is said.
    if (place_packet(r, pk) == 0 && info->duration != 0 && r->outfile &&
        (!r->dropped || (number > r->dropped_slot && !r->subset))) {
        r->dropped = 1;
        r->dropped_slot = number;
    }
    say_not_whole(r, pk, number);
    return 1;
}

// On demand the end of the stream is its end only when no slot is missing
// and, when the header gives a packet count, every slot up to it is stored;
// otherwise the stream broke off, and the file is one to resume.
end_reason whole_or_broken(recording *r, end_reason why)
{
    if (why != END_COMPLETE || r->info->duration == 0 || r->outfd < 0 ||
        !out_header_in_file(r))
        return why;
    if (r->subset && r->dense_seek)
        return refuse_resumed(r);
    if (r->subset && r->dropped) {
        // Its number is the server's: the file's slots are not numbers.
        gui_seterror("Packet %u is missing from the stream; the file ends before it.\n",
                     r->dropped_slot);
    } else if (!r->subset &&
               (r->ahead != 0 || (r->dropped && r->dropped_slot >= r->next_slot))) {
        gui_seterror("Packet %u is missing from the stream; the file ends before it.\n",
                     r->next_slot);
    } else if (!r->subset && r->packetlimit != 0 && r->next_slot < r->packetlimit) {
        gui_seterror("The stream ended after %u of %u packets.\n", r->next_slot, r->packetlimit);
    } else {
        return why;
    }
    r->end_said = 1;
    return END_CONNECTION;
}

int out_in_window(const recording *r, uint32_t seq)
{
    return seq < r->next_slot || seq - r->next_slot < ORDER_WINDOW;
}

int out_slot_stored(const recording *r, uint32_t seq)
{
    return seq < r->next_slot ||
           (seq - r->next_slot < ORDER_WINDOW && ((r->ahead >> (seq - r->next_slot)) & 1));
}

int out_slot_holds(recording *r, uint32_t seq, const uint8_t *body, int32_t len)
{
    uint8_t stored[RECORD_BUFFER_CAP];
    int64_t pos = (int64_t)r->info->dataoffset + DATA_OBJECT_HEADER +
                  (int64_t)seq * r->info->minpacketsize;
    size_t n = len > 0 ? (size_t)len : 0;
    return n <= sizeof stored && pread(r->outfd, stored, n, (off_t)pos) == (ssize_t)n &&
           memcmp(stored, body, n) == 0;
}

int out_mark_slot(recording *r, uint32_t seq)
{
    if (seq < r->next_slot)
        return 0;
    uint64_t bit = (uint64_t)1 << (seq - r->next_slot);
    int fresh = !(r->ahead & bit);
    r->ahead |= bit;
    while (r->ahead & 1) {
        r->ahead >>= 1;
        r->next_slot++;
    }
    return fresh;
}

void out_cut_at_hole(recording *r)
{
    if (r->ahead == 0 || r->outfd < 0 || out_flush(r) != 0)
        return;
    int64_t keep = (int64_t)r->info->dataoffset + DATA_OBJECT_HEADER +
                   (int64_t)r->next_slot * r->info->minpacketsize;
    struct stat st;
    if (fstat(r->outfd, &st) == 0 && st.st_size > keep && ftruncate(r->outfd, (off_t)keep) != 0)
        out_write_failed(r, errno);
    if (r->filled > keep)
        r->filled = keep;
    r->ahead = 0;
}
