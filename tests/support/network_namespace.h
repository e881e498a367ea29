#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Moves the calling thread into a network namespace of its own, with the
// loopback interface up, multicast on it, and 224.0.0.0/4 routed to it, so
// that a test can join groups and loop datagrams back without touching the
// machine's network. Threads made afterwards by this thread share it; call it
// before any socket or thread of the test is made. False, with the reason,
// when it cannot be done (it needs root).
bool enter_multicast_namespace(std::string& why);

// Memberships of group (dotted-decimal) as /proc/net/igmp of the calling
// thread's namespace shows them; 0 when the group is not listed.
int igmp_users(const std::string& group);

// One datagram to group:port from a fresh socket, looped back to local members.
void send_to_group(const std::string& group, uint16_t port, const std::vector<uint8_t>& bytes);
