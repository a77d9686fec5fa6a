// A call of the reference's transport: what every call carries.
#include <cstring>

#include "net/net.h"
#include "session/session.h"
#include "transport/transport.h"

void prepare_call(reference_work *w, play_call *call, int headeronly)
{
    session_buffers *buf = w->buf;
    memset(call, 0, sizeof *call);
    call->target = {&w->addresses, w->port, buf->hostname, buf->urlpath,
                    w->proxy ? w->proxyurl : nullptr};
    call->clientguid = w->clientguid;
    call->authtext = w->user || w->pass ? w->authtext : nullptr;
    call->duration = buf->info.duration;
    call->streams = w->streams.stream;
    call->streamcount = w->streams.count;
    call->dumpheaders = dumpheaders;
    call->idle_limit = idlelimit;
    call->buffer = buf->request;
    call->buffersize = REQUEST_CAP;
    // A probe's connection may go on in the play that follows it.
    call->hold = headeronly;
    record_params *rec = &call->rec;
    rec->headeronly = headeronly;
    rec->info = &buf->info;
    rec->maxms = w->ref->maxms;
    rec->splitms = splitms;
    rec->stream_cap = streamcap;
    // A stream gets it too: a later entry of a playlist is named from its
    // own header's.
    rec->description = &w->description;
}

int call_transport(const reference_work *w, const play_call *call, record_result *result)
{
    if (!w->reconnecting)
        abortflag = 0;
    return call->rec.headeronly ? w->ops->probe(call, result) : w->ops->play(call, result);
}
