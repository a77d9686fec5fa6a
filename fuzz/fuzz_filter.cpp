// The rewrite of a data packet with only the payloads of the kept
// streams. The first two bytes give the packet size the header declared,
// the next two the kept streams (stream n is kept when bit n % 16 is set).
// The packet is read; when whole, it is rewritten, and the result must
// read whole, in the packet size, with the kept payloads byte for byte in
// their order up to where its Padding Length says they end, the same Send
// Time and Duration, and no payload to remove again.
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
    unsigned mask = (unsigned)(data[2] | data[3] << 8);
    uint8_t kept[128];
    for (int n = 0; n < 128; n++)
        kept[n] = (mask >> (n % 16)) & 1;
    size -= 4;
    uint8_t *packet = fuzz_copy(data + 4, size);
    asf_packet pk;
    asf_read_packet(packet, (int32_t)size, packet_size, &pk);
    uint8_t *out = (uint8_t *)malloc(packet_size ? packet_size : 1);
    int32_t n = asf_filter_packet(packet, (int32_t)size, &pk, kept, out);
    int left = 0;
    for (int i = 0; i < pk.count; i++)
        left += kept[pk.payload[i].stream];
    if (pk.verdict != ASF_WHOLE || left == pk.count) {
        if (n != ASF_FILTER_UNCHANGED)
            abort();
    } else if (left == 0) {
        if (n != ASF_FILTER_EMPTY)
            abort();
    } else {
        if (n != (int32_t)packet_size)
            abort();
        asf_packet again;
        if (!asf_read_packet(out, n, packet_size, &again) || again.count != left ||
            again.send != pk.send || again.duration != pk.duration ||
            again.packet_length != pk.packet_length)
            abort();
        const asf_payload *last = &again.payload[again.count - 1];
        if ((int64_t)again.content_end != (int64_t)last->data_at + last->length)
            abort();
        int j = 0;
        for (int i = 0; i < pk.count; i++) {
            const asf_payload *a = &pk.payload[i];
            if (!kept[a->stream])
                continue;
            const asf_payload *b = &again.payload[j++];
            if (a->stream != b->stream || a->key != b->key || a->object != b->object ||
                a->offset != b->offset || a->replicated != b->replicated ||
                a->length != b->length ||
                memcmp(packet + a->data_at - a->replicated, out + b->data_at - b->replicated,
                       a->replicated + a->length) != 0)
                abort();
        }
        uint8_t twice[65536];
        if (asf_filter_packet(out, n, &again, kept, twice) != ASF_FILTER_UNCHANGED)
            abort();
    }
    free(out);
    free(packet);
    return 0;
}
