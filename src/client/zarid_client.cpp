/*
 * Forwards the host's calls to a privately held Zarid_client_impl, so the host compiles against a
 * class whose only data member is one pointer. No locking or checking happens here: return values
 * and output parameters pass through unchanged, and the threading rules are those of the
 * implementation. A connect succeeds only after configure_id, configure_channel and set_handler
 * have supplied a nonzero node identifier, a ladder and a handler.
 */
#include "client/zarid_client.h"

#include "client/zarid_client_impl.h"

// The implementation's constructor starts the worker thread, so it is started before the first
// call can be made.
Zarid_client::Zarid_client() : m_impl(new Zarid_client_impl) {}

// Stops the worker thread and ends a running connection. A handler still set gets a last
// disconnected report on the destroying thread, even if nothing was connected, so it must outlive
// the client.
Zarid_client::~Zarid_client() {
    delete m_impl;
    m_impl = nullptr;
}

bool Zarid_client::configure_channel(std::vector<std::pair<std::string, unsigned>> const& channels,
                                     bool auto_migrate) {
    return m_impl->configure_channel(channels, auto_migrate);
}

bool Zarid_client::configure_channel(std::string const& name, unsigned rate, bool auto_migrate) {
    // The one pair gets index 0: with a rate of 2000, manual_migrate with index 0 asks for 2000,
    // while index 1 is past the ladder and asks for a bitrate of 1.
    return m_impl->configure_channel({{name, rate}}, auto_migrate);
}

bool Zarid_client::connect_download(std::string const& host, unsigned short port, int unused,
                                    unsigned long long start, float* loss) {
    return m_impl->connect_download(host, port, unused, start, loss);
}

bool Zarid_client::connect_udp(std::string const& host, unsigned short port, int channel, bool auto_reconnect,
                               bool source_reconnect, float* loss) {
    return m_impl->connect_udp(host, port, channel, auto_reconnect, source_reconnect, loss);
}

// Waits for the worker thread, so a call made from a handler on that thread is refused with false.
bool Zarid_client::disconnect() { return m_impl->disconnect(); }

bool Zarid_client::configure_progressive_speed_limits(std::list<speed_limit> const& fill,
                                                      std::list<speed_limit> const& drain) {
    return m_impl->configure_progressive_speed_limits(fill, drain);
}

bool Zarid_client::configure_progressive(int size, std::filesystem::path const& cache_path, bool file_transfer,
                                         unsigned char* buffer) {
    return m_impl->configure_progressive(size, cache_path, file_transfer, buffer);
}

double Zarid_client::get_buffer_fullness(unsigned& ms, double* max_percent, long* last) {
    return m_impl->get_buffer_fullness(ms, max_percent, last);
}

int Zarid_client::getLastError() { return m_impl->getLastError(); }

int Zarid_client::prepare_frame() { return m_impl->prepare_frame(); }

int Zarid_client::next_frame() { return m_impl->next_frame(); }

int Zarid_client::get_frame(char* buffer, unsigned size, bool* audio, long long* pts, bool* key,
                            unsigned* seek_sequence, int* remaining, int* frame_sequence, bool* flag, int* level) {
    return m_impl->get_frame(buffer, size, audio, pts, key, seek_sequence, remaining, frame_sequence, flag, level);
}

int Zarid_client::read_frame(char* buffer, unsigned size, bool* flag) {
    return m_impl->read_frame(buffer, size, flag);
}

int Zarid_client::peek_buffer(char* buffer, unsigned size, int offset) {
    return m_impl->peek_buffer(buffer, size, offset);
}

bool Zarid_client::peek_frame_description(bool* audio, long long* pts, bool* key, unsigned* seek_sequence,
                                          int* remaining, int* frame_sequence, bool* flag, int* level) {
    return m_impl->peek_frame_description(audio, pts, key, seek_sequence, remaining, frame_sequence, flag, level);
}

void Zarid_client::getStatistics(arqStats* arq, qosStats* qos, demuxStats* demux) {
    m_impl->getStatistics(arq, qos, demux);
}

// Both seeks wait for the worker thread to carry them out and are refused on it. False after a
// timeout does not withdraw the seek, which may still run.
bool Zarid_client::seek_by_bytes(long long offset) { return m_impl->seek_by_bytes(offset); }

bool Zarid_client::seek(float position) { return m_impl->seek(position); }

// True means the request was queued for the worker thread, not that the stream has paused.
bool Zarid_client::pause(bool paused) { return m_impl->pause(paused); }

bool Zarid_client::manual_migrate(int index, bool smooth) { return m_impl->manual_migrate(index, smooth); }

bool Zarid_client::set_ts_proxy(char const* host, char const* port, char const* file_prefix,
                                char const* local_address) {
    return m_impl->set_ts_proxy(host, port, file_prefix, local_address);
}

bool Zarid_client::query_qos(unsigned long& latency, unsigned long& jitter, unsigned long& rtt) {
    return m_impl->query_qos(latency, jitter, rtt);
}

bool Zarid_client::configure_qos(long max_latency, bool adaptive, long jitter, long rtt) {
    return m_impl->configure_qos(max_latency, adaptive, jitter, rtt);
}

// On false, port is left as it was.
bool Zarid_client::testports(unsigned short* port, char const* host, std::vector<unsigned short> const& ports,
                             unsigned short local_port) {
    return m_impl->testports(port, host, ports, local_port);
}

bool Zarid_client::configure_decryption(std::string const& key, std::string const& iv) {
    return m_impl->configure_decryption(key, iv);
}

bool Zarid_client::configure_nic(std::string const& nic) { return m_impl->configure_nic(nic); }

bool Zarid_client::configure_id(kest_guid<128, node_guid_t> const& node, kest_guid<32, session_guid_t> const& session) {
    return m_impl->configure_id(node, session);
}

bool Zarid_client::set_handler(Zarid_client_handler* handler) { return m_impl->set_handler(handler); }
