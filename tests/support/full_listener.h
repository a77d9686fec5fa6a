// full_listener.h: a listener on 127.0.0.1 that accepts no connection, for
// tests of a connect that does not succeed. Its queue (backlog 0) holds one
// connection, which it makes itself; the kernel then drops the SYN of every
// further connect, which hangs until the connecting side gives up.
// Header-only, POSIX sockets alone; a failure to set it up leaves port 0.
#ifndef MQ_TEST_FULL_LISTENER_H
#define MQ_TEST_FULL_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace mqtest {

struct FullListener {
    int listener = -1, filler = -1;
    struct sockaddr_in addr = {};
    uint16_t port = 0;

    FullListener()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        filler = socket(AF_INET, SOCK_STREAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener >= 0 && filler >= 0 &&
            bind(listener, (struct sockaddr *)&addr, sizeof addr) == 0 && listen(listener, 0) == 0 &&
            getsockname(listener, (struct sockaddr *)&addr, &len) == 0 &&
            connect(filler, (struct sockaddr *)&addr, sizeof addr) == 0)
            port = ntohs(addr.sin_port);
    }
    ~FullListener()
    {
        if (filler >= 0)
            close(filler);
        if (listener >= 0)
            close(listener);
    }
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;
};

} // namespace mqtest

#endif
