#include "network/udp_socket_vector_provider.h"

#include <numeric>

#include "foundation/log.h"
#include "network/socket_options.h"

UDPSocketVectorProvider::UDPSocketVectorProvider(std::vector<AddressInfo>& addresses,
                                                 boost::asio::io_service& service)
    : m_addresses(addresses), m_no_socket(service) {
    for (size_t i = 0; i < addresses.size(); ++i)
        m_sockets.push_back(std::make_unique<SocketInfo>(service));
}

UDPSocketVectorProvider::~UDPSocketVectorProvider() {
    boost::lock_guard<boost::mutex> hold(m_mutex);
    m_queue.clear();
    for (const std::unique_ptr<SocketInfo>& info : m_sockets) {
        boost::system::error_code ignored;
        info->socket.close(ignored);
    }
}

bool UDPSocketVectorProvider::Create(uint16_t port, const char* address, bool, uint16_t) {
    return Create(port, address);
}

bool UDPSocketVectorProvider::Create(uint16_t port, const char*) {
    Close();
    for (const std::unique_ptr<SocketInfo>& info : m_sockets) info->active = false;
    for (size_t i = 0; i < m_sockets.size(); ++i) {
        SocketInfo& info = *m_sockets[i];
        if (!CreateSocket(m_addresses[i].address, port, info.socket)) return false;
        info.active = info.socket.is_open();
    }
    return UpdateSteps() == 0;
}

bool UDPSocketVectorProvider::CreateSocket(uint32_t address, uint16_t port, socket_type& s) {
    open_with_options(s, true, IP_PMTUDISC_WANT,
                      {"UDPSocketVectorProvider::CreateSocket: s.open - ec = ",
                       "UDPSocketVectorProvider::CreateSocket: s.set_option(reuse) - ec = ",
                       "UDPSocketVectorProvider::CreateSocket: s.set_option(tos) - ec = ",
                       "UDPSocketVectorProvider::CreateSocket: s.set_option(nofrag) - ec = "});
    if (address == 0 && port == 0) return true;
    boost::system::error_code ec;
    s.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(address), port), ec);
    return !ec;
}

int UDPSocketVectorProvider::UpdateSteps() {
    boost::lock_guard<boost::mutex> hold(m_mutex);
    return recompute_steps() ? 0 : -1;
}

int UDPSocketVectorProvider::ResetSteps(std::vector<AddressInfo>& addresses) {
    boost::lock_guard<boost::mutex> hold(m_mutex);
    m_addresses = addresses;
    // Entries beyond the new list count as weight 0.
    m_addresses.resize(m_sockets.size(), AddressInfo{0, 0});
    return recompute_steps() ? 0 : -1;
}

bool UDPSocketVectorProvider::recompute_steps() {
    // Passes grow by up to the multiple on every turn; past 2^63 the first
    // turns would already wrap them.
    const uint64_t kMaxMultiple = uint64_t(1) << 63;
    uint64_t lcm = 1;
    bool refused = false;
    for (size_t i = 0; i < m_sockets.size(); ++i) {
        SocketInfo& info = *m_sockets[i];
        if (!info.active) continue;
        const int32_t weight = m_addresses[i].weight;
        info.active = weight > 0;
        if (!info.active || refused) continue;
        const uint64_t factor = uint64_t(weight) / std::gcd(lcm, uint64_t(weight));
        refused = __builtin_mul_overflow(lcm, factor, &lcm) || lcm > kMaxMultiple;
    }
    m_queue.clear();
    if (refused) {
        KEST_LOG(LOG_WARNING) << "UDPSocketVectorProvider::UpdateSteps - weights refused: their "
                                 "least common multiple passes 2^63";
        return false;
    }
    for (size_t i = 0; i < m_sockets.size(); ++i) {
        SocketInfo& info = *m_sockets[i];
        if (!info.active) continue;
        info.step = lcm / uint64_t(m_addresses[i].weight);
        info.pass = info.step;
        info.index = int32_t(i);
        push(&info);
    }
    return true;
}

// The heap's exact moves decide between equal passes, so they are spelt
// out here rather than left to the standard library.
void UDPSocketVectorProvider::sift_up(size_t hole, SocketInfo* info) {
    while (hole > 0) {
        const size_t parent = (hole - 1) / 2;
        if (m_queue[parent]->pass <= info->pass) break;
        m_queue[hole] = m_queue[parent];
        hole = parent;
    }
    m_queue[hole] = info;
}

void UDPSocketVectorProvider::push(SocketInfo* info) {
    m_queue.push_back(info);
    sift_up(m_queue.size() - 1, info);
}

UDPSocketVectorProvider::SocketInfo* UDPSocketVectorProvider::pop() {
    SocketInfo* top = m_queue.front();
    SocketInfo* last = m_queue.back();
    m_queue.pop_back();
    const size_t n = m_queue.size();
    if (n == 0) return top;
    size_t hole = 0;
    for (;;) {
        const size_t left = 2 * hole + 1;
        const size_t right = left + 1;
        size_t child;
        if (right < n)
            child = m_queue[right]->pass <= m_queue[left]->pass ? right : left;
        else if (left < n)
            child = left;
        else
            break;
        m_queue[hole] = m_queue[child];
        hole = child;
    }
    sift_up(hole, last);
    return top;
}

UDPSocketProvider::socket_type& UDPSocketVectorProvider::GetSocket(int* index) {
    boost::lock_guard<boost::mutex> hold(m_mutex);
    if (m_queue.empty()) {
        if (index) *index = -1;
        return m_sockets.empty() ? m_no_socket : m_sockets[0]->socket;
    }
    SocketInfo* next = pop();
    next->pass += next->step;
    push(next);
    if (index) *index = next->index;
    return next->socket;
}

UDPSocketProvider::socket_type& UDPSocketVectorProvider::GetSocket(int index) {
    return in_range(index) ? m_sockets[size_t(index)]->socket : m_no_socket;
}

uint32_t UDPSocketVectorProvider::getLocalIP(int index) {
    return in_range(index) ? local_ipv4(m_sockets[size_t(index)]->socket) : 0;
}

uint16_t UDPSocketVectorProvider::getPort(int index) {
    return in_range(index) ? m_sockets[size_t(index)]->socket.local_endpoint().port() : 0;
}

void UDPSocketVectorProvider::Close() {
    // GetSocket may be picking from the schedule on another thread.
    {
        boost::lock_guard<boost::mutex> hold(m_mutex);
        m_queue.clear();
    }
    for (const std::unique_ptr<SocketInfo>& info : m_sockets) shutdown_and_close(info->socket);
}

int UDPSocketVectorProvider::getCount() { return int(m_sockets.size()); }
