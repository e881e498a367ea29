#include "sources/data_source.h"

#include "qos/arq_recv_stats.h"
#include "qos/net_recv_stats.h"
#include "qos/qos_settings.h"

void data_source_data_handler::on_data_source_migrate_done(bool, int, unsigned int, int) {}

void network_source_status_handler::on_network_source_warning(std::shared_ptr<network_source>,
                                                              network_warnings) {}
void network_source_status_handler::on_network_source_latency_updating() {}
void network_source_status_handler::on_network_source_latency_updated(unsigned long) {}

data_source::data_source(data_source_data_handler* handler, stream_guid const& stream_id)
    : m_stream_id(stream_id), m_data_handler(handler) {}

data_source::~data_source() = default;

bool data_source::stop() { return true; }
bool data_source::disconnect(v2StopReason) { return false; }
void data_source::set_data_handler(data_source_data_handler* handler) { m_data_handler = handler; }
bool data_source::seek(float) { return false; }
bool data_source::seek_by_bytes(long long) { return false; }
bool data_source::pause() { return false; }
bool data_source::resume() { return false; }
bool data_source::set_bitrate(int) { return false; }
bool data_source::set_playrate(float) { return false; }
bool data_source::migrate(bool, long long) { return false; }
long long data_source::get_location() { return 0; }

bool data_source::get_send_stats(NetSendStats* net, ArqSendStats* arq) {
    if (net) *net = NetSendStats();
    if (arq) *arq = ArqSendStats();
    return false;
}

bool data_source::get_recv_stats(NetRecvStats* net, ArqRecvStats* arq) {
    if (net) *net = NetRecvStats();
    if (arq) *arq = ArqRecvStats();
    return false;
}

stream_guid const& data_source::get_stream_id() const { return m_stream_id; }
session_guid const& data_source::get_session_id() const { return m_session_id; }
node_guid const& data_source::get_client_id() const { return m_client_id; }
SourceInfo* data_source::get_info() { return &m_info; }
bool data_source::has_info() { return m_has_info; }
std::string data_source::get_source() { return std::string(); }
std::string data_source::get_source_address() { return std::string(); }
bool data_source::update_qos(QoSSettings const&) { return false; }
bool data_source::query_qos(QoSSettings&) { return false; }
uint32_t data_source::max_latency() { return m_max_latency; }
uint32_t data_source::max_packet_rate() { return m_max_packet_rate; }
bool data_source::get_progresive() { return m_progressive; }
int data_source::get_seek_sequence() { return 0; }
uint32_t data_source::get_ssrc() { return 0; }
