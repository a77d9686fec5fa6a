// The MMS-over-TCP exchange: every message of the server, its framing, the
// commands' fields, the header fragments and the media packets, from a
// whole conversation as it comes off the network; what the client sends is
// taken and dropped. The first input byte chooses a probe or a play, live
// or on demand, a resumed file, and a time limit. Then come the server's
// bytes: a stream that ends must end the exchange, whatever they hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"
#include "mmst/mmst.h"
#include "net/net.h"


extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_silence();
    net_set_recv(fuzz_feed_recv);
    net_set_send(fuzz_take_send);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static char buffer[65536];
    static char hostname[512] = "127.0.0.1";
    int mode = data[0];
    fuzz_feed_from(data + 1, size - 1);
    abortflag = 0;
    stream_info info = {};
    int probe = mode & 1;
    int64_t done;
    FILE *out = fuzz_output(probe, mode & 2, &done);
    play_call call{};
    call.target.hostname = hostname;
    call.target.path = "/clip.wmv";
    call.clientguid = "{00000000-0000-0000-0000-000000000000}";
    call.live = (mode & 4) != 0;
    call.resume = done;
    call.dumpheaders = mode & 8;
    call.buffer = buffer;
    call.buffersize = sizeof buffer;
    call.rec.headeronly = probe;
    call.rec.outfile = out;
    call.rec.bytesdone = done;
    call.rec.info = &info;
    call.rec.maxms = ((mode >> 4) & 3) * 60000;
    record_result result;
    mmst_exchange(0, &call, &result);
    if (out)
        fclose(out);
    return 0;
}
