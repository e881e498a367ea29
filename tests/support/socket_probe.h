#pragma once

// Socket options read back with getsockopt, -1 when the read fails.
int int_socket_option(int fd, int level, int name);
// The one-byte IPv4 multicast hop limit.
int multicast_ttl(int fd);
bool is_non_blocking(int fd);
