/*
 * Gives a test thread a private network in which multicast works over loopback, and lets it
 * inspect and use that network. enter_multicast_namespace has to succeed first: sockets belong to
 * the namespace they were created in, so the later helpers act on whichever one their calling
 * thread is in. Setup failures come back as text naming the failed call, while igmp_users and
 * send_to_group throw.
 */
#include "support/network_namespace.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

sockaddr_in ipv4(const char* text, uint16_t port = 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

void set_sockaddr(sockaddr& target, const sockaddr_in& value) { std::memcpy(&target, &value, sizeof value); }

bool configure_loopback(int fd, std::string& why) {
    ifreq request{};
    // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // SIOCSIFFLAGS replaces the whole set of flags, so the current ones are read first and added
    // to.
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        why = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
        return false;
    }
    request.ifr_flags = short(request.ifr_flags | IFF_UP | IFF_MULTICAST);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
        why = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
        return false;
    }
    rtentry route{};
    set_sockaddr(route.rt_dst, ipv4("224.0.0.0"));
    set_sockaddr(route.rt_genmask, ipv4("240.0.0.0"));
    set_sockaddr(route.rt_gateway, ipv4("0.0.0.0"));
    // Without RTF_GATEWAY the destinations count as directly reachable through the device, and the
    // zero gateway is not used.
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    if (ioctl(fd, SIOCADDRT, &route) != 0) {
        why = std::string("SIOCADDRT: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool enter_multicast_namespace(std::string& why) {
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    // This socket serves only as a handle for the ioctls. It is opened after unshare so that they
    // reach the new namespace's loopback.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const bool configured = configure_loopback(fd, why);
    close(fd);
    return configured;
}

int igmp_users(const std::string& group) {
    in_addr address{};
    if (inet_pton(AF_INET, group.c_str(), &address) != 1) throw std::invalid_argument(group);
    // The kernel prints the network-order word as a host number.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", unsigned(address.s_addr));
    // thread-self matters: /proc/net follows the process's main thread, which may still be in
    // another namespace.
    std::ifstream table("/proc/thread-self/net/igmp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string first;
        int users = 0;
        // Heading and device lines have no number as their second field, so the extraction fails
        // and they are passed over.
        if (fields >> first >> users && first == hex) return users;
    }
    return 0;
}

void send_to_group(const std::string& group, uint16_t port, const std::vector<uint8_t>& bytes) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) throw std::runtime_error("send_to_group: socket");
    const sockaddr_in to = ipv4(group.c_str(), port);
    const ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // Closing comes before the check so that the throw leaves no descriptor open.
    close(fd);
    if (sent != ssize_t(bytes.size())) throw std::runtime_error("send_to_group: sendto");
}
