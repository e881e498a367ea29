#include "support/socket_probe.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

int int_socket_option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof(value);
    return getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

int multicast_ttl(int fd) {
    unsigned char ttl = 0;
    socklen_t length = sizeof(ttl);
    return getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &length) == 0 ? ttl : -1;
}

bool is_non_blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
