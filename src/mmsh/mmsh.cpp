// MMS over HTTP as a transport: the request composed and sent, and the
// transport's row.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "gui/gui.h"
#include "mmsh/mmsh.h"
#include "net/net.h"
#include "util/util.h"

// The exchange over HTTP: the request of requestlength bytes at the start
// of the call's buffer sent (a send that times out may have taken a part:
// the rest follows), then the reply.
static int exchange(int sock, const play_call *call, record_result *result, void *ctx)
{
    int32_t length = *(const int32_t *)ctx;
    gui_setstatus("sending request [%d bytes]\n", length);
    int sent = 0;
    for (int n = 0; sent < length; sent += n) {
        n = my_send(sock, call->buffer + sent, length - sent, 0);
        if (n < 0)
            sent = n;
        if (n <= 0) // 0: cancelled, which the receive finds
            break;
    }
    if (sent < 0) {
        net_say_send_failed(sent);
        result->reason = END_CONNECTION;
        return 0;
    }
    transfer_receive(sock, call, result);
    return 0;
}

// The request of a call: the probe, or the stream from its point. A
// request through a proxy names the server by an absolute URL and has no
// Host line of its own. The Host line names the server as its URL does,
// with the port unless it is 80 (RFC 7230, 5.4).
static int compose_call(const play_call *c, int kind)
{
    request_fields f;
    const play_target *to = &c->target;
    char host[2 * 512];
    if (!to->proxyurl && url_host_text(host, sizeof host, to->hostname, to->port, 80) < 0)
        return -1;
    f.target = to->proxyurl ? to->proxyurl : to->path;
    f.host = to->proxyurl ? nullptr : host;
    f.clientguid = c->clientguid;
    f.authtext = c->authtext;
    f.offset_first = f.offset_second = f.duration = 0;
    if (kind != REQUEST_PROBE) {
        // All ones: no offset. On demand the stream goes on from the byte
        // where the file ends.
        f.offset_first = f.offset_second = UINT32_MAX;
        if (kind == REQUEST_ONDEMAND && c->resume >= 1) {
            f.offset_first = 0;
            f.offset_second = (uint32_t)c->resume;
        }
        f.duration = c->duration;
    }
    f.streams = c->streams;
    f.streamcount = c->streamcount;
    return compose_request(c->buffer, c->buffersize, kind, &f);
}

static int run_call(const play_call *c, int kind, record_result *result)
{
    int32_t len = compose_call(c, kind);
    if (len < 0) {
        memset(result, 0, sizeof *result);
        return -1;
    }
    if (c->dumpheaders)
        transport_dump_request("HTTP-Request", c->buffer);
    transport_run(c, result, exchange, &len);
    return 0;
}

static int mmsh_probe(const play_call *c, record_result *result)
{
    return run_call(c, REQUEST_PROBE, result);
}

static int mmsh_play(const play_call *c, record_result *result)
{
    return run_call(c, c->live ? REQUEST_BROADCAST : REQUEST_ONDEMAND, result);
}

// The request carries the stream offset in 32 bits, all ones meaning none.
const transport_ops mmsh_transport = {"MMS over HTTP", "http", "HTTP", mmsh_probe, mmsh_play,
                                      (int64_t)UINT32_MAX - 1, 0, 1, nullptr};
