#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/thread/mutex.hpp>

#include "network/udp_socket_provider.h"

// Several UDP sockets on one port, one per entry of an address list, handed
// out in weighted turn: socket i comes up in proportion to its entry's
// weight (stride scheduling over the least common multiple of the weights;
// weights whose multiple passes 2^63 are refused).
class UDPSocketVectorProvider : public UDPSocketProvider {
public:
    struct SocketInfo {
        explicit SocketInfo(boost::asio::io_service& service) : socket(service) {}
        socket_type socket;
        uint64_t step = 0;
        uint64_t pass = 0;
        bool active = false;
        int32_t index = 0;
    };

    UDPSocketVectorProvider(std::vector<AddressInfo>& addresses, boost::asio::io_service& service);
    ~UDPSocketVectorProvider() override;

    // The multicast arguments have no use for this provider.
    bool Create(uint16_t port, const char* address, bool multicast, uint16_t hops) override;
    // Opens and binds one socket per entry, each on its entry's address;
    // address is not used. False also when the weights are refused.
    virtual bool Create(uint16_t port, const char* address);
    // Address reuse on, type of service 0xB8, path-MTU discovery wanted,
    // blocking; an address and port of 0 leave the socket unbound.
    bool CreateSocket(uint32_t address, uint16_t port, socket_type& s);
    // 0, or -1 when the weights are refused and no socket is in the turns.
    int UpdateSteps();
    // New weights, entry i again for socket i; a socket a zero weight took
    // out of the turns comes back only with the next Create. Returns as
    // UpdateSteps.
    int ResetSteps(std::vector<AddressInfo>& addresses) override;
    // With no socket in the turns: socket 0 (or a closed socket when the
    // list is empty) and index -1.
    socket_type& GetSocket(int* index) override;
    // An index out of range gives a closed socket.
    socket_type& GetSocket(int index) override;
    // 0 for an index out of range; raise boost::system::system_error on a
    // socket that is not open.
    uint32_t getLocalIP(int index) override;
    uint16_t getPort(int index) override;
    void Close() override;
    int getCount() override;

private:
    // False, with an empty schedule, when the weights are refused.
    bool recompute_steps();
    void sift_up(size_t hole, SocketInfo* info);
    void push(SocketInfo* info);
    SocketInfo* pop();
    bool in_range(int index) const { return index >= 0 && size_t(index) < m_sockets.size(); }

    boost::mutex m_mutex;
    std::vector<AddressInfo> m_addresses;
    std::vector<std::unique_ptr<SocketInfo>> m_sockets;
    // Min-heap on pass of the sockets in the turns.
    std::vector<SocketInfo*> m_queue;
    // Handed out for an index that names no socket.
    socket_type m_no_socket;
};
