// The scripted server on its own: its codecs against hand-written bytes, and
// its scripting seen from a plain loopback socket.

#include "support/scripted_server/scripted_server.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_header.h"
#include "support/hex.h"
#include "support/loopback_peer.h"
#include "support/wait.h"

namespace sw = server_wire;

namespace {

using Bytes = std::vector<uint8_t>;

// Multi-byte fields in these vectors are little-endian, so counter 7 reads 07 00 00 00 and ssrc
// 0x01020304 reads 04 03 02 01.
TEST(ServerWire, HandVectors) {
    sw::Header h;
    h.type = sw::REPLY;
    h.counter = 7;
    h.ssrc = 0x01020304;
    // The length word counts the 12 bytes of marker, length and id as well as the payload, but not
    // the packet header in front: 0x10 is 12 plus a 4-byte status.
    EXPECT_EQ(sw::control(h, sw::status_reply(sw::SOURCE_INFO, 0)),
              hex_bytes("80 60 04 00 07 00 00 00 04 03 02 01 | 1e 11 4a bf 10 00 00 00 6a 00 00 00 | 00 00 00 00"));
    // The first three values take four bytes each and the last takes one, so the length is 12 + 12
    // + 1 = 25, or 0x19.
    EXPECT_EQ(sw::migrate_reply(0, 30, 7, 2),
              hex_bytes("1e 11 4a bf 19 00 00 00 7c 00 00 00 | 00 00 00 00 1e 00 00 00 07 00 00 00 02"));
    EXPECT_EQ(sw::stop(3), hex_bytes("1e 11 4a bf 0d 00 00 00 67 00 00 00 03"));

    sw::DataHeader d;
    d.seq = 0x1234;
    d.timestamp = 0x0A0B0C0D;
    d.ssrc = 0x01020304;
    Bytes packet = sw::data_packet(d, {}, 40);
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 12), hex_bytes("80 56 34 12 0d 0c 0b 0a 04 03 02 01"));
    d.progressive = true;
    d.payload_type = sw::PT_PROGRESSIVE;
    // This number needs 25 bits. The low half 0x1234 fills bytes 2 and 3, 0x12 takes the place of
    // the 0x80 in byte 0, and reading the packet back below proves that the top bit survives too.
    d.seq = 0x1121234;
    packet = sw::data_packet(d, {}, 40);
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 4), hex_bytes("12 e1 34 12"));
    sw::DataHeader back;
    // The reader has to be told which layout to expect, because byte 0 carries sequence bits in
    // the progressive form.
    ASSERT_TRUE(sw::read_data_header(packet, true, back));
    EXPECT_EQ(back.seq, 0x1121234u);

    std::vector<uint32_t> numbers;
    uint32_t ssrc = 0;
    // A 32-bit count follows the 12-byte header, then one 16-bit number per packet wanted: count
    // 2, then 5 and 6.
    ASSERT_TRUE(sw::read_arq_request(hex_bytes("80 58 00 00 00 00 00 00 04 03 02 01 02 00 00 00 05 00 06 00"),
                                     false, numbers, ssrc));
    EXPECT_EQ(numbers, (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(ssrc, 0x01020304u);
    // The count now says 3 while two numbers follow, so the request must be refused as a whole.
    EXPECT_FALSE(sw::read_arq_request(hex_bytes("80 58 00 00 00 00 00 00 04 03 02 01 03 00 00 00 05 00 06 00"),
                                      false, numbers, ssrc));

    // A migrate request as the client lays it out: empty name.
    Bytes migrate = hex_bytes(
        "80 60 01 00 01 00 00 00 00 00 00 00 | 1e 11 4a bf 1e 00 00 00 7c 00 00 00 | 09 00 00 00 | 00 |"
        "e8 03 00 00 | 05 | 01 00 | 04 | 78 56 34 12 | 00");
    // The length 0x1e is 30: 12 bytes, then fields of 4, 1, 4, 1, 2, 1, 4 and 1. The last byte
    // ends the empty name, so the request becomes unreadable once pop_back removes it below.
    sw::Migrate m;
    ASSERT_TRUE(sw::read_migrate(migrate, m));
    EXPECT_EQ(m.sequence, 9u);
    EXPECT_EQ(m.ceiling, 1000u);
    EXPECT_EQ(m.index, 5);
    EXPECT_EQ(m.ssrc, 0x12345678u);
    EXPECT_EQ(m.name, "");
    migrate.pop_back();
    EXPECT_FALSE(sw::read_migrate(migrate, m));
}

TEST(ServerWire, TransportStreamPayloadCarriesTheMediaHeaderTheDemultiplexerReads) {
    const Bytes packets = hex_bytes("47 01 02 03");
    const Bytes payload = sw::ts_payload(packets.data(), packets.size(), 0x0102030405060708);
    EXPECT_EQ(payload, hex_bytes("00 00 | 30 00 00 00 | 00 00 00 00 | 08 07 06 05 04 03 02 01 | 47 01 02 03"));
    MediaHeader h;
    // Two bytes precede the media header in the payload, so reading starts at offset 2. The header
    // takes 16 bytes, and the packets follow it.
    ASSERT_TRUE(MediaHeader::read(payload.data() + 2, payload.size() - 2, h));
    EXPECT_EQ(h.media_type, MEDIA_TRANSPORT_STREAM);
    EXPECT_FALSE(h.is_continuation());
    EXPECT_EQ(h.pts, 0x0102030405060708);
}

TEST(ServerWire, PullAcceptLengths) {
    // The block is filled in for each length, yet at 21 the body must still end after 21 bytes.
    // 1261 is 21 plus 1240, the size of a whole source info block.
    for (uint32_t length : {21u, 1261u, 1266u, 1270u}) {
        sw::PullAccept accept;
        accept.length = length;
        accept.block = sw::info_block(1);
        const Bytes body = sw::pull_accept(accept);
        EXPECT_EQ(body.size(), length);
        EXPECT_EQ(sw::get_u32(&body[4]), length);
    }
}

// The client side: a plain socket that has said hello, so the server knows it.
struct Client {
    // Sending does not wait for the server. A test that needs the server to know this client first
    // waits for the inbound 102 record.
    explicit Client(ScriptedServer& server) : server(server) { peer.send_to(server.port(), hello()); }
    static Bytes hello() { return sw::control({sw::PLAIN, 0, 0}, sw::body(102)); }
    Bytes request(uint16_t type, uint32_t counter, uint32_t id) const {
        return sw::control({type, counter, 0}, sw::body(id));
    }
    // The next datagram that passes keep, or empty.
    Bytes next(const std::function<bool(const Bytes&)>& keep, int timeout_ms = 2000) {
        // The timeout applies to each receive, so a rejected datagram starts it afresh and the
        // whole call can last longer than timeout_ms.
        Bytes bytes;
        while (peer.receive(bytes, timeout_ms))
            if (keep(bytes)) return bytes;
        return {};
    }
    // Held by reference, so the server must be declared before the client and outlive it.
    ScriptedServer& server;
    LoopbackPeer peer;
};

TEST(ScriptedServer, AnswersRequestsAsScripted) {
    ScriptedServer server;
    // The ssrc and the answers are set before the client exists, so no request can arrive ahead of
    // its script.
    server.set_ssrc(0xCAFE);
    ScriptedServer::Answer late;
    late.delay_ms = 200;
    server.answer(sw::RESUME, late);
    ScriptedServer::Answer silent;
    silent.silent = true;
    server.answer(sw::SEEK, silent);
    ScriptedServer::Answer wrong;
    wrong.wrong_ssrc = true;
    server.answer(sw::SET_PLAYRATE, wrong);
    Client client(server);
    ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(102), 1, 2000));

    // PAUSE and UPDATE_QOS have no script and show the default answer. The last row repeats PAUSE
    // as PLAIN, which gets no reply: the message type decides that, not the id.
    const struct {
        uint16_t type;
        uint32_t id;
        bool answered;
        bool wrong_ssrc;
    } cases[] = {{sw::RESEND_REQUEST, sw::PAUSE, true, false},
                 {sw::REQUEST, sw::UPDATE_QOS, true, false},
                 {sw::RESEND_REQUEST, sw::RESUME, true, false},
                 {sw::RESEND_REQUEST, sw::SEEK, false, false},
                 {sw::REQUEST, sw::SET_PLAYRATE, true, true},
                 {sw::PLAIN, sw::PAUSE, false, false}};
    uint32_t counter = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        client.peer.send_to(server.port(), client.request(c.type, ++counter, c.id));
        // A case that expects silence uses up its full timeout, hence the shorter 300 ms. The
        // delayed RESUME answer, at 200 ms, falls well inside the 2000 ms allowed.
        const Bytes reply = client.next([](const Bytes& b) { return sw::is_control(b); }, c.answered ? 2000 : 300);
        ASSERT_EQ(!reply.empty(), c.answered);
        if (reply.empty()) continue;
        sw::Header h;
        ASSERT_TRUE(sw::read_header(reply, h));
        // A reply's type is its request's type plus 2, and it echoes the counter, which differs
        // for each case so that a stale reply would be noticed.
        EXPECT_EQ(h.type, c.type + 2);
        EXPECT_EQ(h.counter, counter);
        EXPECT_EQ(h.ssrc == 0xCAFE, !c.wrong_ssrc);
    }
    ScriptedServer::Record in, out;
    // Both messages have already been exchanged, so a short wait is enough to fetch their records.
    // at_us is in microseconds, so the 200 ms delay is 200000.
    ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::RESUME), 1, 100, &in));
    ASSERT_TRUE(server.wait_for(ScriptedServer::outbound(sw::RESUME), 1, 100, &out));
    EXPECT_GE(out.at_us - in.at_us, 200000);
}

TEST(ScriptedServer, OwnResentRequestRepeatsUntilAnswered) {
    ScriptedServer server;
    Client client(server);
    ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(102), 1, 2000));
    const uint32_t counter = server.send_request(sw::stop_multicast(), ScriptedServer::Mode::RESENT);
    // Three sends of one request show that it repeats while no reply has come.
    ASSERT_TRUE(server.wait_for(ScriptedServer::outbound(sw::STOP_MULTICAST), 3, 2000));
    client.peer.send_to(server.port(), sw::control({sw::RESEND_REPLY, counter, 0}, sw::status_reply(sw::STOP_MULTICAST, 0)));
    ASSERT_TRUE(server.wait_for([](const ScriptedServer::Record& r) { return r.inbound && r.header.type == sw::RESEND_REPLY; },
                                1, 2000));
    // Count only after the reply is on record, since the number of repeats before it depends on
    // timing. One more within 400 ms would mean the reply did not stop them.
    const size_t sent = server.records(ScriptedServer::outbound(sw::STOP_MULTICAST)).size();
    EXPECT_FALSE(server.wait_for(ScriptedServer::outbound(sw::STOP_MULTICAST), sent + 1, 400));
    // A plain one goes once, with a fresh counter.
    EXPECT_EQ(server.send_request(sw::stop(0), ScriptedServer::Mode::PLAIN), counter + 1);
    ASSERT_TRUE(server.wait_for(ScriptedServer::outbound(sw::STOP), 1, 2000));
    EXPECT_FALSE(server.wait_for(ScriptedServer::outbound(sw::STOP), 2, 300));
}

// Each run has a server and client of its own, so the seed and the fault settings are what
// distinguish one run from another. The result lists sequence numbers in the order the server
// recorded sending them.
std::vector<uint32_t> lossy_run(uint32_t seed, double loss = 0.1, bool keep_last = false) {
    ScriptedServer server;
    Client client(server);
    server.wait_for(ScriptedServer::inbound(102), 1, 2000);
    ScriptedServer::Data data;
    data.rate = 4000;
    data.count = 300;
    data.loss = loss;
    data.duplicate = 0.05;
    data.reorder = 0.05;
    data.seed = seed;
    data.keep_last = keep_last;
    server.start_data(data);
    std::vector<uint32_t> seqs;
    const auto is_data = [](const ScriptedServer::Record& r) { return !r.inbound && !r.control; };
    // The records are collected once the run has ended; reading them earlier would give a list
    // whose length depends on timing.
    wait_until([&] { return !server.data_running(); }, 3000);
    for (const auto& r : server.records(is_data)) seqs.push_back(r.data.seq);
    return seqs;
}

TEST(ScriptedServer, SeededFaultsAreReproducible) {
    const std::vector<uint32_t> a = lossy_run(5);
    const std::vector<uint32_t> b = lossy_run(5);
    const std::vector<uint32_t> c = lossy_run(6);
    // Comparing whole vectors checks the order as well as which packets were sent.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // With a loss of 0.1 about 270 of 300 packets remain, and duplicates add a few. The bounds
    // leave room around that.
    EXPECT_LT(a.size(), 300u);
    EXPECT_GT(a.size(), 240u);
    // Equal neighbours still count as sorted, so a duplicate right behind its original would not
    // satisfy this; a packet out of order does.
    EXPECT_FALSE(std::is_sorted(a.begin(), a.end()));
}

TEST(ScriptedServer, KeepLastSparesOnlyTheRunsLastPacket) {
    // At this loss the last of 300 packets survives by chance in few seeds.
    int last_lost = 0;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        const std::vector<uint32_t> kept = lossy_run(seed, 0.9, true);
        ASSERT_FALSE(kept.empty());
        EXPECT_NE(std::find(kept.begin(), kept.end(), 299u), kept.end()) << "seed " << seed;
        // About 30 packets should survive a loss of 0.9. Staying below 100 shows that keep_last
        // does not spare the rest of the run.
        EXPECT_LT(kept.size(), 100u);
        const std::vector<uint32_t> plain = lossy_run(seed, 0.9, false);
        last_lost += std::find(plain.begin(), plain.end(), 299u) == plain.end();
    }
    // The last packet is lost with a chance of 0.9 per seed, about 7 times in 8, so 5 leaves a
    // margin. Without this check, keep_last could do nothing and the test might still pass.
    EXPECT_GE(last_lost, 5);
}

TEST(ScriptedServer, RetransmitsRequestedPacketsAndRestartsOnItsPort) {
    ScriptedServer server;
    Client client(server);
    server.wait_for(ScriptedServer::inbound(102), 1, 2000);
    ScriptedServer::Data data;
    data.rate = 1000;
    data.count = 10;
    server.start_data(data);
    // Sequence numbers start at 0, so 9 is the last of the ten. Waiting for it means packet 4 has
    // gone out before it is requested again.
    server.wait_for([](const ScriptedServer::Record& r) { return !r.inbound && !r.control && r.data.seq == 9; }, 1, 2000);
    client.peer.send_to(server.port(), hex_bytes("80 58 00 00 00 00 00 00 00 00 00 00 01 00 00 00 04 00"));
    ScriptedServer::Record resent;
    ASSERT_TRUE(server.wait_for(
        [](const ScriptedServer::Record& r) { return !r.inbound && r.data.payload_type == sw::PT_RESENT; }, 1, 2000,
        &resent));
    EXPECT_EQ(resent.data.seq, 4u);
    uint32_t index = 0;
    // The payload starts after the 12-byte header and carries its own index. Index 4 shows that
    // the content is packet 4's, not just the number in the header.
    ASSERT_TRUE(sw::payload_index(resent.bytes.data() + 12, resent.bytes.size() - 12, index));
    EXPECT_EQ(index, 4u);

    // Taken before the stop, so that the comparison is with the port the client already knows.
    const uint16_t port = server.port();
    server.stop();
    ASSERT_TRUE(server.restart());
    EXPECT_EQ(server.port(), port);
    client.peer.send_to(port, Client::hello());
    // Records outlast the stop and restart: the first hello still counts, so the new one is the
    // second.
    EXPECT_TRUE(server.wait_for(ScriptedServer::inbound(102), 2, 2000));
}

}  // namespace
