/*
 * Moves the counters to and from the wire through one shared walk over the fields, so writing and
 * reading cannot disagree on their order.
 */
#include "qos/arq_recv_stats.h"

#include "foundation/bytes.h"

namespace {

// The wire order of the counters; read and write both walk it.
template <typename Stats, typename Visit>
void each_counter(Stats& stats, Visit visit) {
    // Position here fixes the wire offset: Lost fills bytes 0 to 3, and Reserved, the fifth, bytes
    // 16 to 19.
    visit(stats.Lost);
    visit(stats.Requested);
    visit(stats.RequestsSent);
    visit(stats.MaxBurstLoss);
    visit(stats.Reserved);
    visit(stats.QueueFull);
    visit(stats.Recovered);
    visit(stats.ArqDuplicates);
}

}  // namespace

void ArqRecvStats::write(ByteWriter& out) const {
    each_counter(*this, [&out](uint32_t value) { out.u32(value); });
}

ArqRecvStats ArqRecvStats::read(ByteReader& in) {
    ArqRecvStats stats;
    // The visitor takes a reference, so each word read lands in stats itself.
    each_counter(stats, [&in](uint32_t& value) { value = in.u32(); });
    return stats;
}

bool operator==(const ArqRecvStats& a, const ArqRecvStats& b) {
    return a.Lost == b.Lost && a.Requested == b.Requested && a.RequestsSent == b.RequestsSent &&
           a.MaxBurstLoss == b.MaxBurstLoss && a.Reserved == b.Reserved && a.QueueFull == b.QueueFull &&
           a.Recovered == b.Recovered && a.ArqDuplicates == b.ArqDuplicates;
}
