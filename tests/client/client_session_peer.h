#pragma once

// What the session's tests reach inside it: a source or demultiplexer of the
// test's own in place of the ones the session builds, and the migration
// state that shows no other way.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "client/client_session.h"
#include "media/demux.h"
#include "sources/data_source.h"

class client_session_peer {
public:
    // Stops the source the connect step built, so that only the test's one
    // talks; call on the job thread.
    static void use_source(client_session& s, std::shared_ptr<data_source> source) {
        if (s.m_impl) s.m_impl->stop();
        s.replace_source(std::move(source));
    }
    static void use_demux(client_session& s, std::shared_ptr<demux> d) { s.replace_demux(std::move(d)); }
    static bool migrating(const client_session& s) { return s.m_migrating; }
    static bool auto_migrate(const client_session& s) { return s.m_auto_migrate; }
    static int interval(const client_session& s) {
        std::lock_guard<std::mutex> hold(s.m_mutex);
        return s.m_interval;
    }
    // Job thread only.
    static int64_t next_check_us(const client_session& s) { return s.m_next_check_us; }
    static unsigned current_rate(const client_session& s) {
        std::lock_guard<std::mutex> hold(s.m_mutex);
        return s.m_current == s.m_ladder.end() ? 0 : s.m_current->first;
    }
};
