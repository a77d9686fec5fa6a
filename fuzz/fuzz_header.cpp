// The header inspection on a complete stream header, the expected header
// length of a first part, the other readers of a header (its streams, its
// packet count, its packet size, its Content Description), and, for a
// header that inspection takes, the layout comparison of a live broadcast
// that goes on in a file which holds that same header.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "asf/asf.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_silence();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    uint8_t *header = fuzz_copy(data, size);
    stream_info info;
    memset(&info, 0, sizeof info);
    if (size >= 20)
        asf_header_length(header);
    if (asf_inspect_header(header, (int32_t)size, (int32_t)size, &info) == 0 && size > 0) {
        FILE *stored = fmemopen(const_cast<uint8_t *>(data), size, "rb");
        if (stored) {
            asf_stored_header_continues(stored, header, (int32_t)size, info.propsoffset);
            fclose(stored);
        }
    }
    uint8_t streams[127];
    asf_stream_numbers(header, (int32_t)size, streams, (int)sizeof streams);
    asf_packet_count(header, (int32_t)size);
    asf_packet_size(header, (int32_t)size);
    static asf_description description;
    asf_read_description(header, (int32_t)size, &description);
    free(header);
    return 0;
}
