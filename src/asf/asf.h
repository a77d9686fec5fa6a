// asf.h: the ASF format as recording needs it. Little-endian field access,
// the time text of the progress line, the layout of the objects that
// recording reads and rewrites, inspection of the stream header, the
// identity check of a stored header, and rebasing of live data packets in
// place. Also the stream_info record, which the header inspection fills
// for the transfer.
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

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Outcome codes of a transfer.
enum {
    STATUS_NONE = 0,          // no reply: socket, connect or send failed
    STATUS_HTTP_ERROR = 1,    // reply code other than 200 and 401 (0: none)
    STATUS_AUTH_REQUIRED = 2, // 401
    STATUS_UNUSABLE = 3,      // 200, but nothing we can record
    STATUS_BROADCAST = 4,     // a live broadcast
    STATUS_ONDEMAND = 5,      // a stored stream
    STATUS_REDIRECTION = 6,   // a redirection document, now in the buffer
};

// What one transfer found. Thirteen 32-bit fields, in this order.
struct stream_info {
    int32_t status;           // outcome code
    int32_t textlength;       // body bytes read into the buffer (documents)
    int32_t propsoffset;      // File Properties Object in header and file
    uint32_t filesize_hi;     // File Size
    uint32_t filesize_lo;
    uint32_t playduration_hi; // Play Duration, 100-ns units
    uint32_t playduration_lo;
    uint32_t preroll;         // ms, low 32 bits
    uint32_t minpacketsize;   // = maxpacketsize <= 65535 once accepted
    uint32_t maxpacketsize;
    uint32_t flags;           // File Properties Flags as received
    int32_t dataoffset;       // Data Object in the stored file
    uint32_t duration;        // play duration less preroll, ms; 0: live
};

void get_long(const uint8_t *p, uint32_t *out);
void put_long(uint8_t *p, uint32_t value);
void get_quad(const uint8_t *p, uint32_t *hi, uint32_t *lo);
void write_long(FILE *f, uint32_t value);
void write_quad(FILE *f, uint32_t hi, uint32_t lo);

// "%d.%03d", "%d:%02d.%03d", "%d:%02d:%02d.%03d" or "%d:%02d:%02d:%02d.%03d"
// by whole seconds, into a static 64-byte buffer.
char *createtimestring(uint32_t ms);
// The same text into dst (cap bytes, 16 hold the longest); returns its
// length, or -1 when it was cut to fit.
int asf_timetext(char *dst, size_t cap, uint32_t ms);

// The stream header is the Header Object followed by the first 50 bytes
// of the Data Object. Every object starts with its 16-byte identifier and
// its 64-bit size.
//
// File Properties Object, from the first byte of its identifier:
//   off size                              rewritten in a stored file
//    0  16  identifier, HDR_ID
//   24  16  File ID                        (compared on resume)
//   40   8  File Size, bytes               always
//   56   8  Data Packets Count             live
//   64   8  Play Duration, 100 ns          live (0 in a live header)
//   72   8  Send Duration, 100 ns          live
//   80   8  Preroll, ms (low word used)
//   88   4  Flags: 1 broadcast, 2 seekable live: 2
//   92   4  Minimum Data Packet Size
//   96   4  Maximum Data Packet Size
//  100   4  Maximum Bitrate
// Data Object, from its start:
//   16   8  object size                    live: packets + 50
//   40   8  Total Data Packets             live: low word
enum {
    OBJECT_SIZE = 16,
    PROPS_FILE_ID = 24,
    FILE_ID_SIZE = 16,
    PROPS_FILE_SIZE = 40,
    PROPS_PACKET_COUNT = 56,
    PROPS_PLAY_DURATION = 64,
    PROPS_SEND_DURATION = 72,
    PROPS_PREROLL = 80,
    PROPS_FLAGS = 88,
    PROPS_MIN_PACKET_SIZE = 92,
    PROPS_MAX_PACKET_SIZE = 96,
    PROPS_SIZE = 104,         // the object is taken only when all of it came
    DATA_OBJECT_SIZE = 16,
    DATA_TOTAL_PACKETS = 40,
    DATA_OBJECT_HEADER = 50,  // the part of the Data Object in the header
};

// File Properties: flag 2, seekable (and not broadcast).
enum { PROPS_FLAG_SEEKABLE = 2 };

// Header Object identifier, 75B22630-668E-11CF-A6D9-00AA0062CE6C, and File
// Properties Object identifier, 8CABDCA1-A947-11CF-8EE4-00C00C205365, in ASF
// byte order.
extern const uint8_t HEADER_OBJECT_ID[16];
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

// The Minimum Data Packet Size that a header of len bytes declares, or -1
// when its File Properties Object is not wholly within them.
int64_t asf_packet_size(const uint8_t *header, int32_t len);

// Whether the file f holds, from offset 0, the stream whose complete header
// of expected bytes (File Properties at propsoffset) is at header: a Header
// Object of the same size and the same File ID. Anything else is another
// file, and packets written at this stream's offsets would corrupt it. The
// file position is left anywhere.
int asf_stored_header_matches(FILE *f, const uint8_t *header, int32_t expected,
                              int32_t propsoffset);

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
