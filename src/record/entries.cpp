// The stream headers: the first one inspected (and, in a resumed file,
// checked against it) and stored, a later one a repeat or the next entry of
// a playlist, and the end of an on-demand entry that the server ended.
#include "record/record.h"

#include <cstring>
#include <unistd.h>

#include "gui/gui.h"

int record_stored_header(const uint8_t *h, int32_t len, int64_t cap, uint8_t *out)
{
    uint8_t kept[128];
    asf_stream_choice c;
    asf_choose_streams(h, len, cap, &c);
    int subset = asf_kept_streams(&c, kept);
    memcpy(out, h, len > 0 ? (size_t)len : 0);
    if (subset)
        asf_pad_unkept(out, len, kept);
    return subset;
}

// The header of an entry as this recording stores it, chosen anew for
// every entry: h itself when every stream is kept, else its padded copy in
// the scratch buffer; the kept streams in r->kept.
static const uint8_t *stored_form(recording *r, const uint8_t *h, int32_t len)
{
    asf_stream_choice c;
    asf_choose_streams(h, len, r->p.stream_cap, &c);
    r->subset = asf_kept_streams(&c, r->kept);
    if (!r->subset)
        return h;
    memcpy(r->scratch, h, (size_t)len);
    asf_pad_unkept(r->scratch, len, r->kept);
    return r->scratch;
}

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

// A resumed subset: its packets are not at their numbers, so the server is
// asked again for the last one the file holds (record_stored_header), and
// what comes is passed over up to that packet. Its Send Time bounds the
// search: packets are sent in the order of their Send Times, so one sent
// later that comes first shows the file is not this stream's.
static void seek_last_stored(recording *r)
{
    r->dense_seek = 1;
    uint32_t size = r->info->minpacketsize;
    int64_t pos = (int64_t)r->info->dataoffset + DATA_OBJECT_HEADER +
                  (int64_t)(r->first_slot - 1) * size;
    asf_packet last;
    if (r->outfd < 0 || r->out.len != 0 || size > sizeof r->out.data ||
        pread(r->outfd, r->out.data, size, (off_t)pos) != (ssize_t)size)
        return;
    asf_read_packet(r->out.data, (int32_t)size, size, &last);
    if (last.send_at > 0) {
        r->dense_seek_send_known = 1;
        r->dense_seek_send = last.send;
    }
}

// The whole header is there: inspect it, and in a resumed file check it.
end_reason header_complete(recording *r, const uint8_t *h, int32_t len)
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
    r->dense_have_last = r->dense_seek = r->dense_seek_send_known = 0;
    if (r->subset && r->header == HEADER_RESUMED && r->info->duration != 0 && r->first_slot > 0)
        seek_last_stored(r);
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
end_reason store_header(recording *r, uint32_t sequence, const uint8_t *h, int32_t len)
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
static end_reason next_entry(recording *r, uint32_t sequence, const uint8_t *h, int32_t len)
{
    check_entry_end(r);
    end_reason why = out_next_file(r);
    if (why != END_NONE)
        return why;
    // The time limit counts each entry anew.
    uint64_t before = (uint64_t)r->p.time_offset + r->p.time_before;
    r->time_before = before < UINT32_MAX ? (uint32_t)before : UINT32_MAX;
    h = stored_form(r, h, len);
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
    header = stored_form(r, header, len);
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

// An on-demand entry of a server's playlist that the server ended (the
// next one follows) is checked as the end of a single download is: a hole
// or a short entry is said, its file cut back to its whole packets, and
// the file does not count as a sound recording. The recording goes on.
void check_entry_end(recording *r)
{
    if (r->outfd < 0 || r->info->duration == 0 || r->p.sequential || out_flush(r) != 0)
        return;
    int said = r->end_said;
    if (whole_or_broken(r, END_COMPLETE) != END_COMPLETE)
        r->entry_broken = 1;
    r->end_said = said;
    out_cut_at_hole(r);
}
