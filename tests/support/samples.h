// samples.h: what the tests rely on about the ASF files in tests/data,
// named once. Header-only, on top of wire.h alone. tests/data/README.md
// tells where the files come from and shows every offset in their bytes.
//
// All of them have the File Properties Object at offset 30 (right after the
// 30-byte head of the Header Object), fixed-size packets of 3200 bytes, a
// preroll of 3100 ms and Flags 2 (seekable). Each is a Header Object, the
// Data Object (a 50-byte head, then the packets) and, in testsrc320.wmv
// alone, a Simple Index Object after the packets. sine64k-titled.wma is
// sine64k.wma with a title and an author in its header. A stream carries the
// stream header (the Header Object and the Data Object's head) and the
// packets, never the index.
#ifndef MQ_TEST_SAMPLES_H
#define MQ_TEST_SAMPLES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire.h"

namespace mqsamples {

const size_t FILEPROPS = 30;          // offset of the File Properties Object
const size_t PACKET = 3200;           // bytes per data packet
const uint32_t PREROLL = 3100;        // ms

struct Sample {
    const char *name;                 // file name in tests/data
    size_t header_object;             // Header Object size: the Data Object's offset
    size_t header;                    // stream header, header_object + 50: packet 0 starts here
    size_t packets;                   // Data Packets Count
    size_t file_size;
    uint64_t play;                    // Play Duration, 100-ns units
    uint32_t last_send_time;          // of the last packet, ms
    // The end of the last packet: the file's end, or the index's offset.
    constexpr size_t data_end() const { return header + packets * PACKET; }
};

// 25 s of a 440 Hz sine, WMA 2 at 64 kbit/s; no index.
constexpr Sample SINE = {"sine64k.wma", 394, 394 + mqwire::DATA_HEADER_SIZE, 68,
                         218044, 281300000, 24891};
// 25 s of a 320x240 test pattern (WMV 2) and a sine (WMA 2); a 236-byte
// Simple Index Object at data_end().
constexpr Sample TESTSRC = {"testsrc320.wmv", 659, 659 + mqwire::DATA_HEADER_SIZE, 233,
                            746545, 281460000, 24979};

// sine64k.wma remuxed with a title and an author: the same 68 packets
// behind a longer Header Object, which holds a Content Description Object
// at DESCRIPTION_AT.
constexpr Sample TITLED = {"sine64k-titled.wma", 688, 688 + mqwire::DATA_HEADER_SIZE, 68,
                           218338, 281300000, 24891};
const size_t DESCRIPTION_AT = 180;    // 132 bytes
const char TITLE[] = "Morning Caf\xC3\xA9: Live/Direct";   // UTF-8
const char AUTHOR[] = "Marrowquill Test Radio";

// The multiple-bitrate files (tools/make-mbr.py): 3 s of a test pattern
// in three encodings and a sine. Streams 1 audio (declared 64 kbit/s), 2
// video 320x240 (547), 3 video 240x180 (297), 4 video 160x120 (127); a
// Bitrate Mutual Exclusion object ties 2, 3 and 4. A 104-byte Simple Index
// Object follows the packets. The three differ in that object alone: MBR
// lists 2, 3, 4 in the Header Object, MBR_LOWFIRST lists 4, 3, 2 there,
// MBR_EXT lists 2, 3, 4 inside the Header Extension; the Stream Properties
// Objects lie at the same offsets in all three.
constexpr Sample MBR = {"mbr.asf", 1235, 1235 + mqwire::DATA_HEADER_SIZE, 126,
                        404589, 61460000, 2979};
constexpr Sample MBR_LOWFIRST = {"mbr-lowfirst.asf", 1235, 1235 + mqwire::DATA_HEADER_SIZE, 126,
                                 404589, 61460000, 2979};
constexpr Sample MBR_EXT = {"mbr-ext.asf", 1235, 1235 + mqwire::DATA_HEADER_SIZE, 126,
                            404589, 61460000, 2979};
// The Stream Properties Objects of streams 1 to 4 in the MBR files: offset
// and size.
const size_t MBR_STREAM_AT[4] = {556, 670, 803, 936};
const size_t MBR_STREAM_SIZE[4] = {114, 133, 133, 133};
// The Bitrate Mutual Exclusion object (48 bytes) of MBR and MBR_LOWFIRST,
// and of MBR_EXT (inside its Header Extension, which begins at 184).
const size_t MBR_EXCLUSION_AT = 184, MBR_EXT_EXCLUSION_AT = 508, MBR_EXCLUSION_SIZE = 48;

// Packet 0 of sine64k.wma declares 83 bytes of padding.
const size_t SINE_FIRST_PADDING = 83;

// The stream header h of a live recording of either sample once completed:
// what the server sent, with the File Size, the packet counts and the Data
// Object size of a file of file_size bytes holding `packets` packets, the
// Play and Send Durations given (100-ns units), and Flags 2 (seekable).
inline std::string completed_live_header(std::string h, size_t file_size, uint32_t packets,
                                         uint64_t play, uint64_t send)
{
    using namespace mqwire;
    size_t data = h.size() - DATA_HEADER_SIZE;
    put_le64(h, FILEPROPS + FP_FILE_SIZE, file_size);
    put_le64(h, FILEPROPS + FP_PACKETS, packets);
    put_le64(h, FILEPROPS + FP_PLAY, play);
    put_le64(h, FILEPROPS + FP_SEND, send);
    put_le32(h, FILEPROPS + FP_FLAGS, 2);
    put_le64(h, data + DO_SIZE, (uint64_t)packets * PACKET + DATA_HEADER_SIZE);
    put_le32(h, data + DO_PACKETS, packets);
    return h;
}

} // namespace mqsamples

#endif
