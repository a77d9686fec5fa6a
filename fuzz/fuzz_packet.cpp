// The packet walks: the check that a packet's payloads fit what came, the
// send-time locator, the walk that finds the times (whose fields must lie
// in the packet) and the rebasing walk of live packets, in place, on a
// packet of the input's size. The first four bytes
// give the packet size the header declared.
#include <cstdint>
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
    if (size < 4 || size > 65536 + 4)
        return 0;
    stream_info info;
    memset(&info, 0, sizeof info);
    info.minpacketsize = (uint32_t)(data[0] | data[1] << 8);
    uint32_t base = (uint32_t)(data[2] | data[3] << 8) * 97u;
    size -= 4;
    uint8_t *packet = (uint8_t *)malloc(size ? size : 1);
    memcpy(packet, data + 4, size);
    if (size >= 4) {
        int offset = whereis_timecode(packet);
        if (offset > 0 && (size_t)offset + 4 <= size) {
            uint32_t t;
            get_long(packet + offset, &t);
        }
    }
    asf_payloads_fit(packet, (int32_t)size, info.minpacketsize);
    // The walk that gives the times, quiet, then the one that rebases.
    asf_packet_times times;
    asf_read_times(packet, (int32_t)size, 1, &info, 1, &times);
    for (int i = 0; i < times.count; i++)
        if (times.payload[i].at < 0 || (size_t)times.payload[i].at + 4 > size)
            abort();
    fix_timecodes(packet, (int32_t)size, base, 1, &info);
    free(packet);
    return 0;
}
