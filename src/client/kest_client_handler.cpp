/*
 * Gives the handler's optional callbacks do-nothing defaults; the false from on_stream_frame
 * leaves every frame to the library's read queue.
 */
#include "client/kest_client_handler.h"

bool Zarid_client_handler::on_stream_frame(CBuffer*, bool, long long, bool, int, int, bool, int) {
    return false;
}

void Zarid_client_handler::on_latency_updating() {}

void Zarid_client_handler::on_latency_updated(unsigned long) {}

void Zarid_client_handler::on_migrate_done(int) {}

Zarid_client_handler::~Zarid_client_handler() = default;
