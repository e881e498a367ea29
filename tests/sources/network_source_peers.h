/*
 * Gives the tests a network source whose inner state can be set by hand, and two handlers that
 * keep what the source reports. TestSource writes the base class's members directly (connection
 * state, stop code, latency samples, receive statistics), so a case can be prepared without the
 * traffic that would normally lead to it. StatusLog and DataLog append to their vectors in the
 * callbacks and hand out copies, both under the log's own mutex, so a test can walk a result while
 * more callbacks arrive.
 */
#pragma once

// A network source made by the tests (the concrete sources connect; here the
// test marks it connected), and handlers that record what reaches them from
// the job thread, safe to read from the test's thread.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/thread/lock_guard.hpp>

#include "foundation/buffer.h"
#include "foundation/clock.h"
#include "qos/qos_recv.h"
#include "sources/network_source.h"
#include "support/scripted_server/server_wire.h"

class TestSource : public network_source {
public:
    using network_source::network_source;
    using network_source::adjust_qos;
    // Sets the state and nothing else: no channel is opened or started. No lock is taken, so call
    // it before start().
    void connected() { m_state = CONNECTION_CONNECTED; }
    void set_stop_code(uint32_t code) { m_stop_code = code; }
    void set_progressive(bool progressive) { m_progressive = progressive; }
    // Writes one slot of the sample ring. The index wraps at LATENCY_SAMPLES while the count stops
    // there, so once the ring is full each new sample replaces the oldest. The order is jitter
    // first, then rtt.
    void add_sample(uint32_t jitter, uint32_t rtt) {
        m_samples[m_next_sample] = {jitter, rtt};
        m_next_sample = (m_next_sample + 1) % LATENCY_SAMPLES;
        m_sample_count = std::min(m_sample_count + 1, LATENCY_SAMPLES);
    }
    // What get_recv_stats returns until the next keep-alive pass.
    void set_recv_stats(const NetRecvStats& net, const ArqRecvStats& arq) {
        // Both blocks change under the source's own mutex, so a reader holding it gets a matching
        // pair.
        boost::lock_guard<boost::mutex> hold(m_mutex);
        m_recv_net = net;
        m_recv_arq = arq;
    }
    std::shared_ptr<QoSRecv> qos_receiver() const { return m_receiver; }
    uint32_t samples() const { return m_sample_count; }
    // Takes a ring slot, not an age: after a wrap, slot 0 no longer holds the oldest sample. The
    // index is not checked.
    latency_sample sample(uint32_t i) const { return m_samples[i]; }
};

class StatusLog : public network_source_status_handler {
public:
    void on_network_source_warning(std::shared_ptr<network_source>, network_warnings w) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_warnings.push_back(w);
    }
    void on_network_source_fatal_error(std::shared_ptr<network_source> source) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        // The code is read during the callback, so a later change of the source's code does not
        // alter the entry. Code and time are pushed together and share an index.
        m_codes.push_back(source->stop_code());
        m_at_us.push_back(Clock::monotonic_us());
    }
    std::vector<uint32_t> codes() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_codes;
    }
    std::vector<int64_t> at_us() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_at_us;
    }
    std::vector<network_warnings> warnings() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_warnings;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<uint32_t> m_codes;
    std::vector<int64_t> m_at_us;
    std::vector<network_warnings> m_warnings;
};

class DataLog : public data_source_data_handler {
public:
    void on_data_source_migrate_done(bool ok, int interval, unsigned int value, int index) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        // One row per callback: ok as 1 or 0, interval, value, index. A value above INT_MAX would
        // show as negative.
        m_migrations.push_back({ok ? 1 : 0, interval, int(value), index});
    }
    void on_data_source_new_data(CBuffer* payload, int seq, unsigned long) override {
        uint32_t index = 0;
        // The index has to be read before release(), which gives the buffer back to its pool.
        const bool numbered = server_wire::payload_index(payload->data + payload->offset, payload->length, index);
        payload->release();
        std::lock_guard<std::mutex> hold(m_mutex);
        // Payloads without a readable index appear in m_seqs only, so delivered() counts numbered
        // payloads, not callbacks.
        if (numbered) m_indexes.push_back(index);
        m_seqs.push_back(seq);
    }
    bool on_data_source_new_info(std::shared_ptr<data_source>, SourceInfo* info) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Keeps the pointer itself, null included, so tests can compare it with get_info().
        m_infos.push_back(info);
        return true;
    }
    std::vector<std::vector<int>> migrations() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_migrations;
    }
    std::vector<uint32_t> indexes() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_indexes;
    }
    size_t delivered() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_indexes.size();
    }
    std::vector<SourceInfo*> infos() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_infos;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::vector<int>> m_migrations;
    std::vector<uint32_t> m_indexes;
    std::vector<int> m_seqs;
    std::vector<SourceInfo*> m_infos;
};
