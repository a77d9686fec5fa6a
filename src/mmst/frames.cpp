// The framing of MMS over TCP: what a message is from its first bytes, the
// commands the client sends, and the fields of the replies it reads.
#include <cstring>

#include "asf/asf.h"
#include "mmst/mmst.h"

void mmst_frame_head(const uint8_t *head, mmst_frame *f)
{
    memset(f, 0, sizeof *f);
    uint32_t signature;
    get_long(head + 4, &signature);
    if (signature != MMST_SIGNATURE) {
        get_long(head, &f->location);
        f->incarnation = head[4];
        f->flags = head[5];
        f->length = (uint32_t)(head[6] | head[7] << 8);
        f->kind = f->length >= MMST_DATA_HEADER ? MMST_DATA : MMST_BROKEN;
        return;
    }
    uint32_t length;
    get_long(head + 8, &length);
    // A command holds at least its header, up to the MID; one longer than
    // the cap is no reply to wait for.
    f->kind = length >= MMST_HEADER - 16 && length <= MMST_MESSAGE_CAP - 16 ? MMST_COMMAND
                                                                            : MMST_BROKEN;
    f->length = f->kind == MMST_COMMAND ? length + 16 : 0;
}

int mmst_read_open_file(const uint8_t *msg, size_t len, mmst_open_file *out)
{
    memset(out, 0, sizeof *out);
    // ReportOpenFile: the file ID at 48, its attributes at 60, the packet
    // size at 92, the packet count at 96 (64 bits), the header size at 108.
    if (len < 112)
        return -1;
    get_long(msg + 48, &out->file_id);
    get_long(msg + 60, &out->attributes);
    get_long(msg + 92, &out->packet_size);
    get_long(msg + 96, &out->packet_count);
    get_long(msg + 108, &out->header_size);
    return 0;
}

void fields_begin(mmst_fields *f) { f->len = 0; f->overflow = 0; }

static void fields_bytes(mmst_fields *f, const void *p, size_t n)
{
    if (f->overflow || n > sizeof f->data - f->len) {
        f->overflow = 1;
        return;
    }
    memcpy(f->data + f->len, p, n);
    f->len += n;
}

void fields_long(mmst_fields *f, uint32_t v)
{
    uint8_t b[4];
    put_long(b, v);
    fields_bytes(f, b, sizeof b);
}

void fields_short(mmst_fields *f, uint16_t v)
{
    uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    fields_bytes(f, b, sizeof b);
}

// An IEEE 754 double, least significant byte first.
void fields_double(mmst_fields *f, double v)
{
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    fields_long(f, (uint32_t)bits);
    fields_long(f, (uint32_t)(bits >> 32));
}

// A text as UTF-16LE with its terminator; each byte of the text is one
// character (the texts are ASCII: escaped URL parts and names).
void fields_text(mmst_fields *f, const char *text)
{
    for (const char *p = text; *p; p++)
        fields_short(f, (uint8_t)*p);
    fields_short(f, 0);
}

size_t mmst_command(uint8_t *out, size_t cap, uint32_t mid, uint16_t seq, const mmst_fields *f)
{
    size_t body = (f->len + 7) / 8 * 8;
    size_t total = MMST_HEADER + body;
    if (f->overflow || total > cap)
        return 0;
    memset(out, 0, total);
    out[0] = 0x01;
    put_long(out + 4, MMST_SIGNATURE);
    put_long(out + 8, (uint32_t)(total - 16));
    memcpy(out + 12, "MMS ", 4);
    put_long(out + 16, (uint32_t)((total - 16) / 8));
    out[20] = (uint8_t)seq;
    out[21] = (uint8_t)(seq >> 8);
    put_long(out + 32, (uint32_t)((total - 16) / 8 - 2));
    put_long(out + 36, mid);
    memcpy(out + MMST_HEADER, f->data, f->len);
    return total;
}
