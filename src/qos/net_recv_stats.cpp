/*
 * Writes and reads the receiver statistics as a run of 32-bit values, one template fixing the
 * order for both directions so that they cannot drift apart.
 */
#include "qos/net_recv_stats.h"

#include "foundation/bytes.h"

namespace {

// The wire order of the counters; read and write both walk it.
template <typename Stats, typename Visit>
void each_counter(Stats& stats, Visit visit) {
    // The order of these calls is the wire format: moving one breaks the exchange with the other
    // side, and a new counter also changes kWireSize.
    visit(stats.OutOfOrder);
    visit(stats.Dropped);
    visit(stats.Duplicates);
    visit(stats.Packets);
    visit(stats.PacketRate);
    visit(stats.Jitter);
    visit(stats.Bitrate);
    visit(stats.MaxReorder);
    visit(stats.MaxDropBurst);
    visit(stats.KBytes);
}

}  // namespace

void NetRecvStats::write(ByteWriter& out) const {
    each_counter(*this, [&out](uint32_t value) { out.u32(value); });
}

NetRecvStats NetRecvStats::read(ByteReader& in) {
    NetRecvStats stats;
    each_counter(stats, [&in](uint32_t& value) { value = in.u32(); });
    return stats;
}

// A new counter has to be added here by hand.
bool operator==(const NetRecvStats& a, const NetRecvStats& b) {
    return a.OutOfOrder == b.OutOfOrder && a.Dropped == b.Dropped && a.Duplicates == b.Duplicates &&
           a.Packets == b.Packets && a.PacketRate == b.PacketRate && a.Jitter == b.Jitter &&
           a.Bitrate == b.Bitrate && a.MaxReorder == b.MaxReorder && a.MaxDropBurst == b.MaxDropBurst &&
           a.KBytes == b.KBytes;
}
