// MMS over HTTP as a transport: the connection, the request sent, the
// transport's row, and the fourteen-parameter shim.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "gui/gui.h"
#include "mmsh/mmsh.h"
#include "net/net.h"
#include "util/util.h"

// Logs the request; the value of an Authorization line is masked, so that
// the dump never shows the encoded credentials.
static void dump_request(const char *request)
{
    static const char field[] = "\r\nAuthorization: Basic ";
    const char *auth = strstr(request, field);
    if (!auth) {
        gui_logtext("\nHTTP-Request:\n%s", request);
        return;
    }
    const char *value = auth + sizeof field - 1;
    const char *rest = strchr(value, '\r');
    if (!rest)
        rest = value + strlen(value);
    gui_logtext("\nHTTP-Request:\n%.*s********%s", (int)(value - request), request, rest);
}

void transfer_run(const transfer_params *p, transfer_result *result)
{
    stream_info *info = p->info;
    memset(info, 0, sizeof *info);
    if (p->description)
        memset(p->description, 0, sizeof *p->description);
    memset(result, 0, sizeof *result);
    result->last_time = p->stored_time;
    net_set_idle_limit(p->idle_limit);
    if (p->dumpheaders)
        dump_request(p->buffer);

    int sock = net_connect_server(p->addresses, p->port, p->sockettype, p->hostname);
    if (sock == NET_NO_SOCKET)
        return;
    if (sock == NET_NOT_CONNECTED) {
        result->reason = END_CONNECTION;
    } else if (abortflag) {
        // Cancelled while connecting: its notice is the last word.
        result->reason = END_CANCELLED;
        my_closesocket(sock);
    } else {
        gui_setstatus("sending request [%d bytes]\n", p->requestlength);
        // A send that times out may have taken a part: the rest follows.
        int sent = 0;
        for (int n = 0; sent < p->requestlength; sent += n) {
            n = my_send(sock, p->buffer + sent, p->requestlength - sent, 0);
            if (n < 0)
                sent = n;
            if (n <= 0) // 0: cancelled, which the receive finds
                break;
        }
        if (sent < 0) {
            net_say_send_failed(sent);
            result->reason = END_CONNECTION;
        } else {
            transfer_receive(sock, p, result);
        }
        my_closesocket(sock);
    }
    // Whatever comes next, the messages of this transfer are out.
    gui_flush_messages();
}

int collectdata(int headeronly, int dumpheaders, FILE *rawfile, FILE *outfile,
                int32_t bytesdone, char *buffer, int32_t buffersize,
                int32_t requestlength, const net_addresses *addresses,
                const char *hostname, uint16_t port,
                int sockettype, stream_info *info, int32_t maxminutes)
{
    transfer_params p = {headeronly, dumpheaders, rawfile,     outfile, bytesdone,
                         buffer,     buffersize,  requestlength, addresses, hostname,
                         port,       sockettype,  info,    (int64_t)maxminutes * 60000,
                         nullptr,    nullptr,    nullptr,      nullptr,   0,       nullptr,
                         0,          0,          0,            0,         0,
                         nullptr,    nullptr};
    transfer_result result;
    transfer_run(&p, &result);
    return abortflag;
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
    int len = compose_call(c, kind);
    if (len < 0) {
        memset(result, 0, sizeof *result);
        return -1;
    }
    const record_params *r = &c->rec;
    const play_target *to = &c->target;
    transfer_params p;
    memset(&p, 0, sizeof p);
    p.headeronly = r->headeronly;
    p.dumpheaders = c->dumpheaders;
    p.rawfile = c->rawfile;
    p.outfile = r->outfile;
    p.bytesdone = r->bytesdone;
    p.buffer = c->buffer;
    p.buffersize = c->buffersize;
    p.requestlength = len;
    p.addresses = to->addresses;
    p.hostname = to->hostname;
    p.port = to->port;
    p.sockettype = SOCK_STREAM;
    p.info = r->info;
    p.maxms = r->maxms;
    p.outname = r->outname;
    p.sequential = r->sequential;
    p.rawname = c->rawname;
    p.next_entry = r->next_entry;
    p.next_ctx = r->next_ctx;
    p.splitms = r->splitms;
    p.entry_before = r->entry_before;
    p.quota = r->quota;
    p.description = r->description;
    p.idle_limit = c->idle_limit;
    p.time_offset = r->time_offset;
    p.stored_time = r->stored_time;
    p.time_before = r->time_before;
    transfer_run(&p, result);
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
const transport_ops mmsh_transport = {"MMS over HTTP", mmsh_probe, mmsh_play,
                                      (int64_t)UINT32_MAX - 1, 0};
