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
    int mode = data[0];
    fuzz_feed_from(data + 1, size - 1);
    abortflag = 0;
    static fuzz_call f;
    fuzz_call_begin(&f, mode, buffer, sizeof buffer);
    record_result result;
    mmst_exchange(0, &f.call, &result);
    fuzz_call_end(&f);
    return 0;
}
