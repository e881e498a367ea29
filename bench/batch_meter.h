#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "allocation_counter.h"

// Times one batch per benchmark iteration by hand, so that preparing the
// batch is not timed, and counts the heap allocations made inside it. The
// batches before `warm_up` items are timed, but their allocations are not
// counted: they grow queues to their working size.
class batch_meter {
public:
    explicit batch_meter(uint64_t warm_up = 0) : m_warm_up(warm_up) {}

    template <class Batch>
    void measure(benchmark::State& state, uint64_t items, Batch&& batch) {
        const uint64_t allocations_before = heap_allocations();
        const auto start = std::chrono::steady_clock::now();
        batch();
        const auto end = std::chrono::steady_clock::now();
        if (m_items >= m_warm_up) {
            m_allocations += heap_allocations() - allocations_before;
            m_counted += items;
        }
        const double elapsed = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(elapsed);
        m_seconds += elapsed;
        m_items += items;
    }

    uint64_t items() const { return m_items; }

    // Items processed, and the counters "ns_per_<unit>" and "allocs_per_<unit>".
    void report(benchmark::State& state, const std::string& unit) const {
        state.SetItemsProcessed(int64_t(m_items));
        state.counters["ns_per_" + unit] = m_seconds * 1e9 / double(m_items);
        state.counters["allocs_per_" + unit] = m_counted ? double(m_allocations) / double(m_counted) : 0;
    }

private:
    uint64_t m_warm_up;
    uint64_t m_items = 0;
    uint64_t m_counted = 0;
    uint64_t m_allocations = 0;
    double m_seconds = 0;
};
