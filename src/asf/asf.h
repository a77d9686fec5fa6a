// asf.h: the ASF format as recording needs it. Little-endian field access,
// the time text of the progress line, the layout of the objects that
// recording reads and rewrites, inspection of the stream header, the
// stream's title and author from its Content Description, the identity
// check of a stored header, the choice of streams and the padding of the
// header of a subset, and the one reading of a data packet, with the
// rewriting of its times in place and its rewrite with the payloads of the
// kept streams alone. Also the stream_info record, which the
// header inspection fills for the transfer.
//
// Every multi-byte field is least significant byte first; a 64-bit field is
// a pair of unsigned 32-bit words, high and low. The field routines check
// nothing: the caller points at enough bytes. The header inspection and the
// packet reading take hostile input and read or write no byte outside the
// length they are given; the packet reading says nothing. Nothing
// allocates. Messages go through the gui hooks. createtimestring returns
// one static buffer, valid until the next call.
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
    STATUS_UNUSABLE = 3,      // 200, but nothing we can record; or a reply
                              // header past its limits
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
//   24  16  File ID
//   40   8  File Size, bytes               always
//   56   8  Data Packets Count             always
//   64   8  Play Duration, 100 ns          live (0 in a live header)
//   72   8  Send Duration, 100 ns          live
//   80   8  Preroll, ms (low word used)
//   88   4  Flags: 1 broadcast, 2 seekable live: 2
//   92   4  Minimum Data Packet Size
//   96   4  Maximum Data Packet Size
//  100   4  Maximum Bitrate
// Data Object, from its start:
//   16   8  object size                    always: packets + 50
//   40   8  Total Data Packets             always: low word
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
// Stream Properties Object, B7DC0791-A9B7-11CF-8EE6-00C00C205365.
extern const uint8_t STREAM_PROPERTIES_ID[16];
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

// The stream numbers (1 to 127) that the Stream Properties Objects of the
// header declare, in the order they appear, each once, into numbers (cap
// entries). Only the objects directly in the Header Object are read, each
// only when it lies wholly within the len bytes and its object. Returns the
// count.
int asf_stream_numbers(const uint8_t *header, int32_t len, uint8_t *numbers, int cap);

// The Data Packets Count that a header of len bytes declares (its low
// word; all ones when the high word is set), or 0 when none is declared
// or its File Properties Object is not wholly within the len bytes.
uint32_t asf_packet_count(const uint8_t *header, int32_t len);

// Whether the file f holds, from offset 0, the stream whose complete header
// of expected bytes (File Properties at propsoffset) is at header: its
// first expected bytes are the header's, byte for byte, but for the fields
// that the completion of an on-demand file rewrites (File Size, Data
// Packets Count, Play and Send Duration, the Data Object's size and Total
// Data Packets). Anything
// else is another file (two streams may well share the header length and
// a File ID of zero), and packets written at this stream's offsets would
// corrupt it. The file position is left anywhere.
int asf_stored_header_matches(FILE *f, const uint8_t *header, int32_t expected,
                              int32_t propsoffset);

// Whether the file f, of filelen bytes, fewer than the expected bytes of
// the complete header at header, holds the start of that header, compared
// as asf_stored_header_matches compares. The file position is left
// anywhere.
int asf_stored_header_prefix(FILE *f, const uint8_t *header, int32_t expected,
                             int32_t propsoffset, int32_t filelen);

// Whether the file f holds, from offset 0, a header that a live broadcast
// whose complete header of expected bytes (File Properties at propsoffset)
// is at header may go on after: packets are placed and played as that
// header says. A live server may give a new File ID, creation date and
// counts on every connection, and the stored header has been completed,
// so only what placement and playing depend on is compared: the same
// Header Object size, the same objects (identifiers and sizes) at the same
// places, the same packet sizes and preroll, and every Stream Properties
// Object byte for byte. The file position is left anywhere.
int asf_stored_header_continues(FILE *f, const uint8_t *header, int32_t expected,
                                int32_t propsoffset);

// Header inspection of the complete header at the start of buf. received
// bounds every read; expected is the declared header length. Fills the
// File Properties fields, duration and dataoffset of info. Returns 0 when
// the chunk loop goes on, 1 when it must end (after a critical error;
// status becomes STATUS_UNUSABLE).
int asf_inspect_header(const uint8_t *buf, int32_t received, int32_t expected,
                       stream_info *info);

// The Content Description Object, one of the objects the Header Object
// holds, from the first byte of its identifier:
//   off size meaning
//    0  16  identifier, CONTENT_DESCRIPTION_ID
//   16   8  object size
//   24   2  Title Length, bytes
//   26   2  Author Length
//   28   2  Copyright Length
//   30   2  Description Length
//   32   2  Rating Length
//   34      the five texts, one after the other, each of its length:
//           UTF-16LE, usually ending in a zero character
enum { DESCRIPTION_LENGTHS = 24, DESCRIPTION_TEXTS = 34 };

// 75B22633-668E-11CF-A6D9-00AA0062CE6C, in ASF byte order.
extern const uint8_t CONTENT_DESCRIPTION_ID[16];

// The five texts in the order of the object: title, author, copyright,
// description, rating. Each is UTF-8, cut at 200 characters, with its
// control characters written as \xNN (util.h), so it may be printed as it
// is; "" when it is absent or empty. 801 bytes: 200 characters of at most
// 4 bytes each, an escape included, and the terminator.
enum { DESCRIPTION_FIELDS = 5, DESCRIPTION_CHARS = 200, DESCRIPTION_CAP = 801 };
enum { DESCRIPTION_TITLE, DESCRIPTION_AUTHOR, DESCRIPTION_COPYRIGHT, DESCRIPTION_TEXT,
       DESCRIPTION_RATING };
struct asf_description {
    char field[DESCRIPTION_FIELDS][DESCRIPTION_CAP];
};

// Reads the Content Description Object among the objects of the Header
// Object at the start of the len bytes at header. The objects are walked
// by their sizes, within the Header Object and the len bytes. Returns 1
// when the object was found whole, with every text inside it; 0 otherwise,
// and then every field of d is empty: a header without the object, or
// with one that runs past the header or whose lengths run past it.
int asf_read_description(const uint8_t *header, int32_t len, asf_description *d);

// ---------------------------------------------------------------------------
// The choice of streams: which of the streams a header declares are
// recorded. The transports ask for the streams it keeps (transport_streams)
// and the recording stores theirs alone (the layouts it reads are drawn in
// streams.cpp).
//
// A multiple-bitrate stream declares several encodings of the same content
// and ties them by a Bitrate Mutual Exclusion object (or an Advanced or
// Group Mutual Exclusion object of the bitrate type), in the Header Object
// or in the Header Extension: a player takes one stream of each such
// group. The streams are those of every Stream Properties Object in the
// Header Object and of those embedded in Extended Stream Properties Objects
// in the Header Extension, 1 to 127, each once, in the order they appear.
// A stream's bit rate is its Stream Bitrate Properties record, failing
// that its Extended Stream Properties' Data Bitrate, failing that (audio)
// its WAVEFORMATEX average bytes per second times 8; else 0 (unknown).
//
// The choice: every stream outside a bitrate group is kept, and so is every
// stream of a language group or of an exclusion of another type. In each
// bitrate group the alternative of the highest bit rate is kept (an
// alternative is one stream, or one record of a Group Mutual Exclusion
// object, whose rate is the sum of its streams'); equal rates: the one
// with the lower stream number. The order of the list and the place of the
// object never decide. A stream is in the first bitrate group that lists
// it; later lists of it, and listed numbers that no Stream Properties
// Object declares, are passed over. With a cap (bit/s, > 0): the kept
// streams' rates must add up to at most the cap. Every group starts at its
// lowest alternative; when even that is over the cap, the lowest of each
// group is kept and cap_unmet is set (the caller says so). Else each group
// in turn, in the order of the exclusion objects, takes its best
// alternative that still fits. A cap of ASF_STREAMS_ALL keeps every
// stream; 0 is no cap.
//
// The header is untrusted: objects are walked by their sizes within their
// parent and the len bytes; an object smaller than its head or past its
// parent ends the walk of that parent; a field or list that does not lie
// wholly inside its object is not read. Returns out->count.
enum { ASF_STREAMS_CAP = 127 };
const int64_t ASF_STREAMS_ALL = -1;
struct asf_stream {
    uint8_t number;         // 1 to 127
    uint8_t kept;
    uint8_t group;          // the bitrate group it is in, from 1; 0: none
    uint32_t bitrate;       // bit/s; 0: unknown
};
struct asf_stream_choice {
    int count;              // streams declared
    int cap_unmet;          // no choice fits the cap: the lowest are kept
    asf_stream stream[ASF_STREAMS_CAP];
};
int asf_choose_streams(const uint8_t *header, int32_t len, int64_t cap_bps,
                       asf_stream_choice *out);

// The streams a choice keeps, by number: kept[n] for stream n (0 to 127).
// Returns 1 when the choice leaves out a stream that the header declares:
// then only the kept ones are stored (a number the header does not
// declare is not kept either). Returns 0 when every declared stream is
// kept: then kept[] is 1 throughout, and nothing is rewritten.
int asf_kept_streams(const asf_stream_choice *c, uint8_t kept[128]);

// The header of a recording that keeps a subset of its streams, made in
// place from the len bytes at header: each object that describes a
// stream not kept (a Stream Properties Object in the Header Object or in
// the Header Extension, an Extended Stream Properties Object with the
// Stream Properties it may hold) and each exclusion object (Bitrate,
// Advanced or Group Mutual Exclusion, in either place) that offers at most
// one kept choice is overwritten by a Padding Object (identifier
// 1806D474-CADF-4509-A4BA-9AABCB96AAE8) of the same size, its body zeroes.
// Every other byte stays: the header keeps its length and every other
// object its place. Objects are walked as asf_choose_streams walks them.
// Returns the count of objects overwritten.
int asf_pad_unkept(uint8_t *header, int32_t len, const uint8_t kept[128]);

// ---------------------------------------------------------------------------
// Data packets: one reading of a packet, made once, which every rule reads
// (the fit of its payloads, its times, their rebasing). The layout is drawn
// above the reading, in packet.cpp.

// Reads a field of length type 0..3 (0, 1, 2 or 4 bytes) at *pos and moves
// *pos past it. Another type logs "unknown format type %d\n" and yields 0.
// The caller provides the field's bytes.
uint32_t get_data(const uint8_t **pos, int type);

// What the reading makes of a packet.
enum asf_verdict {
    ASF_WHOLE,          // every field and payload lies within the bytes that
                        // came and within the Packet Length less the padding
    ASF_UNREADABLE,     // a layout that gives nothing to read on by: error
                        // correction data with opaque data or a length type,
                        // error correction flagged in the Length Type Flags,
                        // a stream number field that is not one byte
    ASF_PAST_RECEIVED,  // a field or a payload runs past the bytes that came
    ASF_PAST_LENGTH,    // a field or a payload runs past the Packet Length
                        // less the Padding Length, or those lengths past the
                        // packet size
    ASF_STREAM_ZERO,    // a payload of stream 0 (stream numbers are 1 to 127),
                        // as zero bytes read
    ASF_NO_PAYLOADS,    // multiple payloads, and a count of 0
};

// A packet holds at most 63 payloads (6 bits of count).
enum { PACKET_PAYLOADS_CAP = 64 };

struct asf_payload {
    uint8_t stream;         // 1 to 127
    uint8_t key;            // the key-frame bit
    uint8_t compressed;     // replicated data of 1 byte: sub-payloads, and the
                            // presentation time in the offset field
    uint8_t time_width;     // bytes of its presentation time field at time_at:
                            // 4, or a compressed payload's offset field; 0:
                            // the payload carries no time
    uint32_t object;        // Media Object Number
    uint32_t offset;        // Offset Into Media Object (compressed: the time)
    uint32_t replicated;    // Replicated Data Length
    uint32_t time;          // presentation time, ms
    int32_t time_at;        // offset of that field in the packet
    int32_t data_at;        // offset of the payload data
    uint32_t length;        // its bytes
};

// The reading of one packet. Offsets are from the packet's first byte.
// What the reading found before it stopped is there: a packet cut short
// still has its Send Time when that came.
struct asf_packet {
    asf_verdict verdict;
    uint32_t size;          // the stream's packet size
    int32_t flags_at;       // offset of the Length Type Flags
    uint8_t lengthflags;    // Length Type Flags
    uint8_t propflags;      // Property Flags
    uint32_t packet_length; // the field, or the packet size without one
    uint32_t sequence;
    uint32_t padding;       // Padding Length
    int32_t content_end;    // Packet Length less Padding Length: the padding
                            // (and all up to the packet size) lies past it
    int32_t send_at;        // offset of the Send Time; 0: it did not come
    uint32_t send;          // ms
    uint32_t duration;      // ms; 0 when it did not come
    int count;              // payloads read whole
    asf_payload payload[PACKET_PAYLOADS_CAP];
};

// Reads the data packet of received bytes at packet, in a stream of
// packets of size bytes, into pk. Reads no byte at or past received or
// size; says nothing. A server may leave the padding out, so a packet
// shorter than the size is whole when its payloads end where it does.
// Returns 1 when the packet is whole (pk->verdict ASF_WHOLE), else 0.
int asf_read_packet(const uint8_t *packet, int32_t received, uint32_t size, asf_packet *pk);

// Writes the times of pk back into the packet it was read from (received
// bytes at packet): the Send Time, when it came, and every payload's
// presentation time (a narrower field of a compressed payload takes what
// fits); the padding of a whole packet, within the bytes, becomes zeroes.
void asf_write_times(uint8_t *packet, int32_t received, const asf_packet *pk);

// The packet pk, read whole from the received bytes at packet, with only
// the payloads of the kept streams (kept[] as asf_kept_streams gives it):
// into out, pk->size bytes, the kept payloads byte for byte in their
// order, the freed bytes padding (the Padding Length says so; its field
// is widened when the count needs it), the packet's length unchanged.
// Returns pk->size; ASF_FILTER_EMPTY when no payload is kept (the packet
// is not stored); ASF_FILTER_UNCHANGED when every payload is kept, or the
// packet was not read whole (out is untouched). The result reads whole.
enum { ASF_FILTER_UNCHANGED = -1, ASF_FILTER_EMPTY = 0 };
int32_t asf_filter_packet(const uint8_t *packet, int32_t received, const asf_packet *pk,
                          const uint8_t kept[128], uint8_t *out);

// A time t rebased to base, offset added: t - base + offset, offset for a
// time at or before base, UINT32_MAX for a sum beyond it.
uint32_t asf_rebase_time(uint32_t t, uint32_t base, uint32_t offset);

#endif
