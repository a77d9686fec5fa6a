// The reading of a data packet, on a packet of the input's size, and the
// rewriting of its times in place, as a live recording rewrites them. The
// first four bytes give the packet size the header declared and a time to
// subtract. What the reading finds must lie within the bytes given.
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
    uint32_t packet_size = (uint32_t)(data[0] | data[1] << 8);
    uint32_t base = (uint32_t)(data[2] | data[3] << 8) * 97u;
    size -= 4;
    uint8_t *packet = fuzz_copy(data + 4, size);
    asf_packet pk;
    int whole = asf_read_packet(packet, (int32_t)size, packet_size, &pk);
    int64_t end = (int64_t)size < packet_size ? (int64_t)size : packet_size;
    if (whole != (pk.verdict == ASF_WHOLE) || pk.count < 0 || pk.count > PACKET_PAYLOADS_CAP - 1)
        abort();
    if (pk.send_at != 0 && (pk.send_at < 0 || pk.send_at + 4 > end))
        abort();
    for (int i = 0; i < pk.count; i++) {
        const asf_payload *p = &pk.payload[i];
        if (p->stream == 0 || p->stream > 127 || p->data_at < 0 ||
            (int64_t)p->data_at + p->length > end)
            abort();
        if (p->time_width != 0 && (p->time_at < 0 || p->time_at + p->time_width > end))
            abort();
    }
    if (whole && (pk.content_end < 0 || (uint32_t)pk.content_end > packet_size))
        abort();
    // The times rebased and written back.
    pk.send = asf_rebase_time(pk.send, base, 0);
    for (int i = 0; i < pk.count; i++)
        pk.payload[i].time = asf_rebase_time(pk.payload[i].time, base, 0);
    asf_write_times(packet, (int32_t)size, &pk);
    free(packet);
    return 0;
}
