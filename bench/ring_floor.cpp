// ring_floor: the benchmark's floor for marrowquill's own cost. It sends a
// stream request and reads the reply exactly as marrowquill's transfer reads
// it through the same receive ring (net.h): the reply header one byte at a
// time, then every chunk as its 4-byte framing, its 8-byte data header and
// its body, on a socket with marrowquill's receive buffer. So it makes the
// same receives, of the same sizes, as marrowquill. It stores the chunk bodies one after the other through a
// 64 KiB block written with pwrite, as marrowquill stores packets, and
// does nothing else: no inspection, no progress line, no rebasing.
//
//   ring_floor PORT REQUEST_FILE OUTPUT_FILE
//
// Exit status 0 when the reply ended after its end chunk, 1 otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/net.h"

namespace {

uint8_t block[65536];
size_t held;
off_t at;

bool flush_block(int fd)
{
    if (held > 0 && pwrite(fd, block, held, at) != (ssize_t)held)
        return false;
    at += (off_t)held;
    held = 0;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: ring_floor PORT REQUEST_FILE OUTPUT_FILE\n");
        return 2;
    }
    static char request[65536];
    FILE *rf = fopen(argv[2], "rb");
    if (!rf)
        return 2;
    size_t len = fread(request, 1, sizeof request, rf);
    fclose(rf);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)atoi(argv[1]));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock >= 0)
        net_set_receive_buffer(sock);
    if (sock < 0 || connect(sock, (sockaddr *)&addr, sizeof addr) != 0 ||
        send(sock, request, len, 0) != (ssize_t)len)
        return 1;
    int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 1;
    flushstream();
    // The reply header: up to the empty line.
    int newlines = 0;
    for (;;) {
        uint8_t c;
        if (readfromstream(sock, &c, 1, nullptr) != 1)
            return 1;
        if (c == '\n' && ++newlines == 2)
            break;
        if (c != '\n' && c != '\r')
            newlines = 0;
    }
    for (;;) {
        uint8_t framing[4], datahead[8];
        if (readfromstream(sock, framing, 4, nullptr) != 4)
            return 1;
        int length = framing[2] | framing[3] << 8;
        if (framing[1] == 'E')
            break;
        if (length < 8 || readfromstream(sock, datahead, 8, nullptr) != 8)
            return 1;
        int body = length - 8;
        if (held + (size_t)body > sizeof block && !flush_block(fd))
            return 1;
        if (readfromstream(sock, block + held, body, nullptr) != body)
            return 1;
        held += (size_t)body;
    }
    if (!flush_block(fd) || close(fd) != 0)
        return 1;
    close(sock);
    return 0;
}
