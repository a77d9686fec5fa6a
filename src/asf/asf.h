// asf.h: the ASF format as recording needs it. Little-endian field access,
// the time text of the progress line, inspection of the stream header, and
// rebasing of live data packets in place.
//
// Every multi-byte field is least significant byte first; a 64-bit field is
// a pair of unsigned 32-bit words, high and low. The field routines check
// nothing: the caller points at enough bytes. The header inspection and the
// packet walk take hostile input and read or write no byte outside the
// length they are given. Nothing allocates. Messages go through the gui
// hooks. createtimestring returns one static buffer, valid until the next
// call.
#ifndef MQ_ASF_H
#define MQ_ASF_H

#include <cstdint>
#include <cstdio>

#include "transfer/transfer.h"

void get_long(const uint8_t *p, uint32_t *out);
void put_long(uint8_t *p, uint32_t value);
void get_quad(const uint8_t *p, uint32_t *hi, uint32_t *lo);
void write_long(FILE *f, uint32_t value);
void write_quad(FILE *f, uint32_t hi, uint32_t lo);

// "%d.%03d", "%d:%02d.%03d", "%d:%02d:%02d.%03d" or "%d:%02d:%02d:%02d.%03d"
// by whole seconds, into a static 64-byte buffer.
char *createtimestring(uint32_t ms);

// File Properties Object identifier, 8CABDCA1-A947-11CF-8EE4-00C00C205365,
// in ASF byte order.
extern const uint8_t HDR_ID[16];

// Offset of the first occurrence of id in buf[0, len), or -1. Positions are
// tried while i < len - 16, so an identifier ending at the last byte is not
// found.
int find_id(const uint8_t *id, const uint8_t *buf, int32_t len);

// Expected length of the whole stream header, read from the first header
// part: the low word of the Header Object size (offset 16) plus 50. The
// caller guarantees at least 20 bytes. Returns -1 when the sum would not
// fit a signed 32-bit value.
int32_t asf_header_length(const uint8_t *header);

// Header inspection of the complete header at the start of buf. received
// bounds every read; expected is the declared header length. Fills the
// File Properties fields, duration and dataoffset of info. Returns 0 when
// the chunk loop goes on, 1 when it must end (after a critical error;
// status becomes STATUS_UNUSABLE).
int asf_inspect_header(const uint8_t *buf, int32_t received, int32_t expected,
                       stream_info *info);

// Offset of the Send Time in a data packet by its Length Type Flags
// (offset 3), or -1 after logging "unknown format type: $%02x\n". Reads
// byte 3 only: the caller provides at least 4 bytes.
int whereis_timecode(const uint8_t *packet);

// Reads a field of length type 0..3 (0, 1, 2 or 4 bytes) at *pos and moves
// *pos past it. Another type logs "unknown format type %d\n" and yields 0.
uint32_t get_data(const uint8_t **pos, int type);

// Rebases the send time and 8-byte replicated presentation times of the
// packet (len bytes available at packet) by base, zeroes its padding.
// Returns 0 when every payload was walked within the packet, 1 when the
// packet was refused or the walk stopped at a bound.
int fix_timecodes(uint8_t *packet, int32_t len, uint32_t base, int sequence,
                  const stream_info *info);

#endif
