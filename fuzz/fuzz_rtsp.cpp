// The RTSP transport: message heads, the SDP, interleaved RTP and the ASF
// payload format, from a whole conversation as it comes off the network
// (what the client sends is taken and dropped), or each parser alone on
// the input. The first input byte chooses: bit 7 the parsers alone; else
// a probe or a play, live or on demand, a resumed file, -d. A stream that
// ends must end the exchange, whatever it holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_common.h"
#include "net/net.h"
#include "rtsp/rtsp.h"

// A socket that polls readable at once, so that a wait for a keep-alive
// never waits; every byte comes from the feed.
static int ready_sock = -1;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_silence();
    net_set_recv(fuzz_feed_recv);
    net_set_send(fuzz_take_send);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 && write(sv[1], "x", 1) == 1)
        ready_sock = sv[0];
    return 0;
}

static void parsers_alone(const uint8_t *data, size_t size)
{
    rtsp_head h;
    rtsp_head_begin(&h);
    for (size_t i = 0; i < size && rtsp_head_byte(&h, data[i]) == 0; i++)
        ;
    static rtsp_sdp sdp;
    static uint8_t header[65536];
    rtsp_parse_sdp((const char *)data, size, &sdp, header, (int32_t)(size % 4096));
    int32_t len = size < 65536 ? (int32_t)size : 65535;
    rtsp_rtp rtp;
    if (rtsp_read_rtp(data, len, &rtp) == 0) {
        rtsp_unit units[RTSP_UNITS_CAP];
        int reading = RTSP_READING_UNKNOWN;
        uint32_t psize = len > 12 ? (uint32_t)data[12] << 4 : 0;
        const uint8_t *p = data + rtp.payload_at;
        int n = rtsp_split(p, rtp.payload_len, psize, &reading, units, RTSP_UNITS_CAP);
        static rtsp_gather g;
        static uint8_t room[65536];
        for (int i = 0; i < n; i++) {
            if (!units[i].pf.whole) {
                rtsp_gather_fragment(&g, &units[i], p, rtp.marker, psize);
                continue;
            }
            memcpy(room, p + units[i].at, (size_t)units[i].len);
            rtsp_repad(room, units[i].len, psize);
        }
    }
    char text[1024];
    size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
    memcpy(text, data, n);
    text[n] = '\0';
    rtsp_digest d;
    char answer[1024];
    if (rtsp_read_digest(text, &d) == 0)
        rtsp_digest_answer(&d, "u", "p", "DESCRIBE", "rtsp://h/a", "c", 1, answer, sizeof answer);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || ready_sock < 0)
        return 0;
    int mode = data[0];
    if (mode & 0x80) {
        parsers_alone(data + 1, size - 1);
        return 0;
    }
    static char buffer[65536];
    fuzz_feed_from(data + 1, size - 1);
    abortflag = 0;
    flushstream();
    static fuzz_call f;
    fuzz_call_begin(&f, mode, buffer, sizeof buffer);
    f.call.target.port = 554;
    f.call.authtext = (mode & 0x40) ? "dTpw" : nullptr;
    record_result result;
    rtsp_exchange(ready_sock, &f.call, &result);
    fuzz_call_end(&f);
    return 0;
}
