// A streaming server to try a host against: it serves one transport-stream
// file to the first client that pulls it, as a live pass-through stream of
// seven transport packets per payload, paced, answering retransmission
// requests, optionally losing first transmissions at random (seeded, so a
// run can be repeated). After the last payload it ends the stream and exits.
//
//   kest_demo_server [-a ADDRESS] [-p PORT] [-r PAYLOADS_PER_S] [-l LOSS_PERCENT]
//                    [-s SEED] [-w WAIT_S] FILE.ts
//
// The first line on standard output names the address and port to connect
// to (port 0, the default, lets the system choose one).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_server/scripted_server.h"
#include "support/scripted_server/server_wire.h"

namespace sw = server_wire;

namespace {

constexpr size_t TS_PACKET = 188;
constexpr size_t PACKETS_PER_PAYLOAD = 7;
constexpr uint8_t STOP_END_OF_STREAM = 3;
constexpr uint8_t STREAM_TYPE_PASS_THROUGH = 0x02;
// Presentation time counts 10,000,000 units per second.
constexpr int64_t PTS_PER_SECOND = 10000000;
// The receiver asks again for what is still missing within its latency;
// the stream's end waits until those requests have been served.
constexpr auto TAIL = std::chrono::seconds(2);
constexpr uint32_t MAX_LATENCY_MS = 1000;

struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    uint32_t rate = 10;
    double loss_percent = 0.0;
    uint32_t seed = 1;
    int wait_s = 60;
    std::string file;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "kest_demo_server: %s\n"
                 "usage: kest_demo_server [-a ADDRESS] [-p PORT] [-r PAYLOADS_PER_S] [-l LOSS_PERCENT]\n"
                 "                        [-s SEED] [-w WAIT_S] FILE.ts\n",
                 why);
    std::exit(2);
}

long number(const char* text, long low, long high, const char* what) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) usage(what);
    return value;
}

Options parse(int argc, char** argv) {
    Options o;
    int c;
    while ((c = getopt(argc, argv, "a:p:r:l:s:w:")) != -1) {
        switch (c) {
            case 'a': o.address = optarg; break;
            case 'p': o.port = uint16_t(number(optarg, 0, 65535, "bad port")); break;
            case 'r': o.rate = uint32_t(number(optarg, 1, 10000, "bad rate")); break;
            case 'l': o.loss_percent = double(number(optarg, 0, 100, "bad loss percent")); break;
            case 's': o.seed = uint32_t(number(optarg, 0, 0x7FFFFFFF, "bad seed")); break;
            case 'w': o.wait_s = int(number(optarg, 1, 3600, "bad wait")); break;
            default: usage("unknown option");
        }
    }
    if (optind + 1 != argc) usage("one transport-stream file expected");
    o.file = argv[optind];
    return o;
}

std::vector<sw::Bytes> payloads_of(const sw::Bytes& ts, uint32_t rate) {
    std::vector<sw::Bytes> payloads;
    const size_t step = PACKETS_PER_PAYLOAD * TS_PACKET;
    for (size_t at = 0; at < ts.size(); at += step) {
        const int64_t pts = int64_t(payloads.size()) * PTS_PER_SECOND / rate;
        payloads.push_back(sw::ts_payload(ts.data() + at, std::min(step, ts.size() - at), pts));
    }
    return payloads;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::ifstream in(o.file, std::ios::binary);
    const sw::Bytes ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || ts.empty() || ts.size() % TS_PACKET != 0 || ts[0] != 0x47) {
        std::fprintf(stderr, "kest_demo_server: %s is not a transport stream\n", o.file.c_str());
        return 1;
    }
    const std::vector<sw::Bytes> payloads = payloads_of(ts, o.rate);

    ScriptedServer server(o.address, o.port);
    if (!server.bound()) {
        std::fprintf(stderr, "kest_demo_server: cannot bind %s:%u\n", o.address.c_str(), unsigned(o.port));
        return 1;
    }
    sw::PullAccept accept;
    // A stream of its own, so that what is still on its way from an earlier
    // run (its end of stream is resent until answered) cannot end the next.
    accept.ssrc = std::random_device()();
    // Room in the receiver's buffer to ask for a lost payload again.
    accept.max_latency = MAX_LATENCY_MS;
    accept.block = sw::stream_block(uint16_t(std::min<uint32_t>(o.rate, 0xFFFF)), STREAM_TYPE_PASS_THROUGH);
    server.answer(sw::PULL_SOURCE, ScriptedServer::accept_pull(accept));
    std::printf("kest_demo_server: %s %u, %s: %zu payloads of %zu packets, %u per second, %g %% loss, seed %u\n",
                o.address.c_str(), unsigned(server.port()), o.file.c_str(), payloads.size(), PACKETS_PER_PAYLOAD,
                unsigned(o.rate), o.loss_percent, unsigned(o.seed));
    std::fflush(stdout);

    // The client's first keep-alive shows that its source has started.
    const int wait_ms = o.wait_s * 1000;
    if (!server.wait_for(ScriptedServer::inbound(sw::PULL_SOURCE), 1, wait_ms) ||
        !server.wait_for(ScriptedServer::inbound(sw::KEEP_ALIVE), 1, wait_ms)) {
        std::fprintf(stderr, "kest_demo_server: no client within %d s\n", o.wait_s);
        return 1;
    }
    ScriptedServer::Data data;
    data.rate = o.rate;
    data.payloads = payloads;
    data.loss = o.loss_percent / 100.0;
    data.seed = o.seed;
    data.keep_last = true;
    server.start_data(data);
    while (server.data_running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(TAIL);

    // Resent until answered; the client ends its session on the first.
    server.send_request(sw::stop(STOP_END_OF_STREAM), ScriptedServer::Mode::RESENT);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t sent = 0, resent = 0;
    for (const ScriptedServer::Record& r : server.records()) {
        if (r.inbound || r.control) continue;
        ++(r.data.payload_type == sw::PT_RESENT ? resent : sent);
    }
    std::printf("kest_demo_server: sent %zu of %zu payloads the first time, %zu again on request; end of stream\n",
                sent, payloads.size(), resent);
    return 0;
}
