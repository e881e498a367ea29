#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "network/udp_network.h"

class client_thread;

// The network object of one conversation with one peer: a permanent job of
// the job thread reads the socket with non-blocking receives, up to 100
// datagrams per pass, straight into pool buffers, and hands each one from
// the peer's address to the one handler. Sends are the base's. Everything
// runs on the job thread.
class UDPNetworkSimple : public UDPNetwork {
public:
    static const int kMaxDatagramsPerPass = 100;

    // blocking must be false for the receive job to never wait.
    UDPNetworkSimple(client_thread& thread, std::shared_ptr<CBufferPool> pool, bool blocking,
                     float loss);
    ~UDPNetworkSimple() override;

    using UDPNetwork::start;
    // reads is not used: the receive job reads.
    bool start(const std::vector<UDPNetworkEndpoint>& endpoints, int reads) override;
    // Registers the receive job, once per object and again after the thread
    // has dropped its jobs (stop, restart); the object must be owned by a
    // std::shared_ptr.
    void gogo() override;
    void stop() override;
    // The peer is the handler's endpoint: datagrams from any other address
    // are dropped; any source port of the peer's address is accepted.
    void addHandler(endpoint remote, std::shared_ptr<UDPNetworkHandler> handler) override;
    void removeHandler(endpoint remote) override;
    // There is no acceptor here.
    void setAcceptor(UDPNetworkAcceptor* acceptor) override;
    bool simple_async_send(endpoint to, uint32_t sock, CBuffer* buf, int skip) override;
    // The asynchronous receive path is off.
    void receive(uint32_t sock) override;

    using UDPNetwork::handleReceive;
    // Hands the held buffer, holding a datagram of size bytes, to the handler.
    virtual void handleReceive(uint32_t size, uint32_t sock);

    // One pass of the receive job; the number of datagrams read, 0 to 100.
    int simple_receive(uint32_t sock);
    // Datagrams dropped because they did not come from the peer's address.
    uint32_t foreign_datagrams() const { return m_foreign; }

    // The text the receive error line gives for an error number.
    static const char* receive_error_text(int error);

private:
    void drop_foreign(const endpoint& sender);

    // Taken from the pool and not yet filled; kept from pass to pass.
    CBuffer* m_current = nullptr;
    client_thread& m_thread;
    endpoint m_peer;
    std::shared_ptr<UDPNetworkHandler> m_handler;
    bool m_receive_job_added = false;
    // The thread's stop count when the receive job was added.
    uint32_t m_receive_job_stops = 0;
    uint32_t m_foreign = 0;
    uint32_t m_foreign_warned_ms = 0;
};
