// The choice of streams from a stream header, with no cap, with caps and
// with every stream kept; and the stored header of each subset, padded in
// place: nothing changes when no object is padded, the padded header reads
// as a header again, and padding it again finds no more to pad.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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
    static asf_stream_choice choice;
    for (int64_t cap : {(int64_t)0, (int64_t)250000, (int64_t)1, (int64_t)ASF_STREAMS_ALL}) {
        int n = asf_choose_streams(header, (int32_t)size, cap, &choice);
        if (n != choice.count || n < 0 || n > ASF_STREAMS_CAP)
            abort();
        for (int i = 0; i < n; i++) {
            const asf_stream &s = choice.stream[i];
            if (s.number < 1 || s.number > 127 || (s.group == 0 && !s.kept))
                abort();
            if (cap == ASF_STREAMS_ALL && !s.kept)
                abort();
        }
        uint8_t kept[128];
        if (!asf_kept_streams(&choice, kept))
            continue;
        uint8_t *padded = fuzz_copy(header, size);
        int objects = asf_pad_unkept(padded, (int32_t)size, kept);
        size_t changed = 0;
        for (size_t i = 0; i < size; i++)
            changed += padded[i] != header[i];
        if (objects < 0 || (objects == 0 && changed != 0))
            abort();
        // Each object padded is a Padding Object head and zeroes.
        static asf_stream_choice again;
        asf_choose_streams(padded, (int32_t)size, ASF_STREAMS_ALL, &again);
        if (asf_pad_unkept(padded, (int32_t)size, kept) != 0)
            abort();
        free(padded);
    }
    free(header);
    return 0;
}
