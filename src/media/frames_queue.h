#pragma once

#include <atomic>

#include <boost/thread/mutex.hpp>

#include "media/atomic_dynamic_queue.h"
#include "media/frames_interface.h"

// The hand-over of frames from the job thread, which inserts without ever
// waiting, to the reading thread. When the reader falls behind and the queue
// is full, the inserting side drops the oldest entry and then old entries
// down to half the capacity, stopping at the oldest video key frame; when it
// drops video that way, or the reader meets a discontinuity marker, the
// reader skips video up to the next key frame.
//
// Both sides remove entries, so every removal (a read, the overflow drop,
// each step of the trim with its look at the oldest entry) holds the removal
// lock; the insert itself takes no lock.
class frames_queue : public frames_interface {
public:
    explicit frames_queue(int max);
    ~frames_queue() override;
    frames_queue(const frames_queue&) = delete;
    frames_queue& operator=(const frames_queue&) = delete;

    void insert(CBuffer* frame) override;
    CBuffer* read(int* remaining) override;
    bool pause();

    int size() const { return m_list.size(); }
    bool paused() const { return m_paused.load(std::memory_order_relaxed); }
    // For tests of node reuse.
    int nodes() const { return m_list.nodes(); }

private:
    // One step of the trim, under the removal lock; false when it stops.
    bool trim_one();

    atomic_dynamic_queue<CBuffer*> m_list;
    std::atomic<bool> m_paused{false};
    const int m_max;
    boost::mutex m_removal;
};
