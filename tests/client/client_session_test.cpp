// The client session. Unit cases drive its handler entries with a test
// source on the job thread, with the fake clock frozen so that the pull
// source they connect never times out; loopback cases connect it to a
// scripted server on the real clock and read what it delivers.

#include "client/client_session.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/client_session_fixture.h"
#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/client_thread.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "media/media_header.h"
#include "sources/network_source_peers.h"
#include "sources/source_info.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/media_payloads.h"
#include "support/scripted_server/scripted_server.h"
#include "support/scripted_server/server_wire.h"
#include "support/session_recorder.h"
#include "support/ts_fixtures.h"
#include "support/wait.h"
#include "support/watchdog.h"

namespace {

using namespace client_session_testing;

// The ladder is a map keyed by rate, each entry holding the channel's name and its position in the
// caller's list. An index outside the list, here -1 or 3 of three channels, selects the highest
// rate; a valid one selects that channel, so index 2 gives mid at 1000. Two channels of equal rate
// share one key and the later one keeps it, so asking for index 0 of the equal list still yields
// second with index 1.
TEST_F(ClientSession, TheLadderIsKeyedByRateAndPicksTheCurrentChannel) {
    const client_session::channel_list three = {{"low", 500}, {"high", 1500}, {"mid", 1000}};
    const client_session::channel_list equal = {{"first", 500}, {"second", 500}};
    const struct {
        client_session::channel_list channels;
        int channel;
        std::string name;
        unsigned rate;
        int index;
    } cases[] = {
        {three, -1, "high", 1500, 1}, {three, 3, "high", 1500, 1},   {three, 2, "mid", 1000, 2},
        {three, 0, "low", 500, 0},    {equal, 0, "second", 500, 1}, {equal, -1, "second", 500, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.channel);
        client_session::channel_list channels = k.channels;
        client_session& s = make_session();
        // The current channel is read straight after this call with no wait on the job thread, so
        // the ladder has to be complete before connect_udp returns.
        ASSERT_TRUE(s.connect_udp(node_guid(), session_guid(), channels, k.channel, qos_of(8000), "127.0.0.1", 9,
                                  false, "", -1.0f, nullptr));
        ASSERT_NE(s.current(), s.ladder_end());
        EXPECT_EQ(s.current()->first, k.rate);
        EXPECT_EQ(s.current()->second.first, k.name);
        EXPECT_EQ(s.current()->second.second, k.index);
        on_job_thread([&] { s.disconnect(false); });
    }
}

// Both refusals happen inside connect_udp itself, which returns false. Together they may produce
// just one callback, so a second event or a queued connect step shows up in the final comparison.
TEST_F(ClientSession, RefusedConnectsQueueNothing) {
    {
        client_session::channel_list none;
        client_session& s = make_session();
        LogCapture log(LOG_ERROR);
        EXPECT_FALSE(s.connect_udp(node_guid(), session_guid(), none, -1, qos_of(8000), "127.0.0.1", 9, false, "",
                                   -1.0f, nullptr));
        EXPECT_EQ(log.count("client_session::connect_udp - no channel to connect to"), 1u);
    }
    {
        // The .invalid top-level domain is reserved and never resolves, so this connect fails at
        // the host name whatever network the test runs on.
        client_session::channel_list one = {{"chan", 1000}};
        client_session& s = make_session();
        EXPECT_FALSE(s.connect_udp(node_guid(), session_guid(), one, -1, qos_of(8000), "nonexistent.invalid", 9,
                                   false, "", -1.0f, nullptr));
    }
    // The empty jobs let work that was queued by mistake run before the events are compared. The
    // second pass also catches something the first round of jobs might have posted.
    on_job_thread([] {});
    on_job_thread([] {});
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"connect_failed 7"});
}

// The id field is 64 bytes wide. A name of 6 characters is followed by 58 zero bytes, while one of
// 70 fills the field completely and leaves no terminator, so a reader must not treat it as a C
// string. The rate loses its remainder: 2000 goes out as 2 and 1499 as 1.
TEST_F(ClientSession, TheStreamIdIsTheNamesFirst64BytesAndTheRateGoesInThousands) {
    const std::string long_name(70, 'n');
    const struct {
        std::string name;
        unsigned rate;
        Bytes id;
        uint16_t thousands;
    } cases[] = {
        {"chan-a", 2000, Bytes{'c', 'h', 'a', 'n', '-', 'a'}, 2},
        {long_name, 1499, Bytes(64, 'n'), 1},
    };
    for (const auto& k : cases) {
        ScriptedServer server;
        connected_to_silence(server, 8000, {{k.name, k.rate}});
        Record pull;
        ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::PULL_SOURCE), 1, 5000, &pull));
        // Cuts the 64 byte id field out of the raw request as the server received it, so the
        // comparison covers the padding as well as the name.
        Bytes id(pull.bytes.begin() + sw::at(184), pull.bytes.begin() + sw::at(184 + 64));
        Bytes expected = k.id;
        expected.resize(64, 0);
        EXPECT_EQ(id, expected);
        EXPECT_EQ(sw::get_u16(&pull.bytes[sw::at(271)]), k.thousands);
    }
}

// The expected totals follow rate * (latency + 0.5 s) + 512. On demand, 5000 packets at 2000 ms
// give 5000 * 2.5 + 512 = 13012. A rate of 0 counts as 1024, so 1024 * 8.5 + 512 = 9216. A live
// stream of 32768 is held to 8192 and gives 70144, but the same rate on demand is not capped and
// is refused.
TEST_F(ClientSession, ThePoolIsSizedForThePacketRateOrTheStreamRefused) {
    const struct {
        const char* name;
        uint16_t packet_rate;
        uint8_t type;
        uint32_t max_latency;
        uint32_t total;  // 0: refused
    } cases[] = {
        {"live, rate 0", 0, 0x00, 8000, 9216},
        {"on demand 5000", 5000, 0x08, 2000, 13012},
        {"live rate capped", 32768, 0x00, 8000, 8192 * 17 / 2 + 512},
        {"on demand 32768", 32768, 0x08, 8000, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case needs a pool of its own, put in place before the session is made: the total
        // reached by one case would otherwise be the starting size of the next.
        pool = std::make_shared<CBufferPool>(1452, 0);
        pool->set_size(256);
        ScriptedServer server;
        client_session& s = connected_to_silence(server, k.max_latency);
        const uint32_t before = pool->get_total();
        SourceInfo info = block(k.packet_rate, k.type);
        const bool handled = new_info(s, fake_source(), &info);
        if (k.total) {
            EXPECT_TRUE(handled);
            EXPECT_EQ(pool->get_total(), k.total);
            EXPECT_EQ(recorder.count("status 2"), 1u);
        } else {
            EXPECT_FALSE(handled);
            // A refusal leaves the pool at the size it had after the connect. The events then hold
            // the failure alone, with no stream_info, so the pool is settled before the host hears
            // about the stream.
            EXPECT_EQ(pool->get_total(), before);
            EXPECT_EQ(recorder.events(), std::vector<std::string>{"connect_failed 8"});
        }
        on_job_thread([&] { s.disconnect(false); });
        // The recorder is shared by all the cases, so it is emptied after the disconnect, whose
        // own callbacks would otherwise count towards the next case.
        recorder.clear();
    }
}

// Covers the other way to fail at the pool: the wanted size is allowed but the memory is not
// there. A packet rate of 0 asks for 9216 buffers, about 9 TiB at this buffer size. The host gets
// the same connect_failed 8 as for a rate that is too high, and only the log tells them apart.
TEST_F(ClientSession, APoolThatCannotGrowRefusesTheStream) {
    // Buffers of 1 GiB: growing to 9216 of them cannot succeed.
    pool = std::make_shared<CBufferPool>(1u << 30, 0);
    ScriptedServer server;
    client_session& s = connected_to_silence(server);
    SourceInfo info = block(0, 0x00);
    LogCapture log(LOG_ERROR);
    EXPECT_FALSE(new_info(s, fake_source(), &info));
    EXPECT_EQ(pool->get_total(), 0u);
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"connect_failed 8"});
    EXPECT_EQ(log.count("client_session::on_data_source_new_info - the pool did not grow to 9216"), 1u);
}

// The host receives the stream's record first, then the status change, then connect_ok, so it can
// rely on the record by the time it is told that it is connected. Type 0x0E appears in decimal as
// 14, and the duration 5400 comes back both in the record and in connect_ok.
TEST_F(ClientSession, StreamInformationIsHandledInOrder) {
    ScriptedServer server;
    client_session& s = connected_to_silence(server);
    SourceInfo info = block(100, 0x0E, 5400);
    info.data1_length = 3;
    info.data1[0] = 'x';
    LogCapture log(LOG_INFO);
    ASSERT_TRUE(new_info(s, fake_source(), &info));
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"stream_info 14 0", "status 2", "connect_ok 1 5400"}));
    const sourceInfo record = recorder.last_info();
    EXPECT_EQ(record.duration, 5400u);
    EXPECT_EQ(record.data1_length, 3);
    EXPECT_EQ(record.data1[0], 'x');
    EXPECT_EQ(log.count("client_session::on_data_source_new_info id=fake-id"), 1u);
    EXPECT_EQ(log.count("client_session::connect_udp_impl streamType=14 m_progressive=0 m_file_transfer=0"), 1u);
}

// The cache size is checked when the source is progressive, or when file transfer is on and the
// stream is on demand. With 1000000 such a stream is refused, with or without a fill ladder, and
// with 48000000 it starts. A plain stream passes with the small cache because the check does not
// apply to it.
TEST_F(ClientSession, AProgressiveCacheNeedsHeadroomForTheLatency) {
    const struct {
        const char* name;
        int cache;
        speed_limits fill;
        bool file_transfer;
        uint8_t type;
        bool source_progressive;
        bool started;
    } cases[] = {
        {"no fill ladder", 1000000, {}, false, 0x08, true, false},
        {"last fill step 0.75", 1000000, {{0.5, 1.0}, {0.75, 2.0}}, false, 0x08, true, false},
        {"room for 8.5 s", 48000000, {}, false, 0x08, true, true},
        {"file transfer alone", 1000000, {}, true, 0x08, false, false},
        // Without the on-demand bit file transfer is off: a plain stream.
        {"file transfer, not on demand", 1000000, {}, true, 0x00, false, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedServer server;
        client_session& s = make_session();
        // The progressive settings have to go in between make_session and connect_udp. The connect
        // is therefore spelled out here, since connected_to_silence hands back a session that has
        // already connected.
        s.configure_progressive(nullptr, k.cache, k.file_transfer, nullptr);
        ASSERT_TRUE(s.configure_progressive_speed_limits(k.fill, {}));
        ScriptedServer::Answer silent;
        silent.silent = true;
        server.answer(sw::PULL_SOURCE, silent);
        client_session::channel_list channels = {{"film", 1000}};
        ASSERT_TRUE(s.connect_udp(node_guid(), session_guid(), channels, -1, qos_of(8000), "127.0.0.1",
                                  server.port(), false, "", -1.0f, nullptr));
        ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::PULL_SOURCE), 1, 5000));
        // The server can see the pull while the job that sent it is still running. Waiting for an
        // empty job lets that one finish, so none of its callbacks lands after the clear.
        on_job_thread([] {});
        recorder.clear();
        LogCapture log(LOG_ERROR);
        SourceInfo info = block(0, k.type);
        EXPECT_EQ(new_info(s, fake_source(k.source_progressive), &info), k.started);
        if (k.started) {
            EXPECT_EQ(recorder.count("status 2"), 1u);
        } else {
            // Compares the failures only, because other callbacks may come before the refusal. The
            // count of status 2 below then shows that the host was never told the stream had
            // started.
            EXPECT_EQ(recorder.failures(), std::vector<std::string>{"connect_failed 8"});
            EXPECT_EQ(recorder.count("status 2"), 0u);
            EXPECT_EQ(log.count("client_session::connect_udp_impl m_impl->start failed"), 1u);
        }
        on_job_thread([&] { s.disconnect(false); });
        recorder.clear();
    }
}

// The first number of a step is a fraction: 1.5 is refused in the first ladder and -0.1 in the
// second, so both arguments are checked. The accepted pair shows that both ladders may be set in
// one call.
TEST_F(ClientSession, BadSpeedLaddersAreRefused) {
    client_session& s = make_session();
    EXPECT_FALSE(s.configure_progressive_speed_limits({{1.5, 1.0}}, {}));
    EXPECT_FALSE(s.configure_progressive_speed_limits({}, {{-0.1, 1.0}}));
    EXPECT_TRUE(s.configure_progressive_speed_limits({{0.5, 1.0}}, {{0.2, 0.5}}));
}

// The request carries the whole path, while the 64 byte id holds only what follows the last slash:
// media/film.ts becomes film.ts, a path without a slash is used as it is, and media/, with nothing
// after the slash, becomes a single dot.
TEST_F(ClientSession, ADownloadAsksForTheHighestChannelsPath) {
    const struct {
        std::string path;
        std::string id;
    } cases[] = {{"media/film.ts", "film.ts"}, {"media/", "."}, {"film.ts", "film.ts"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        ScriptedServer server;
        ScriptedServer::Answer silent;
        silent.silent = true;
        server.answer(sw::DOWNLOAD_SOURCE, silent);
        client_session& s = make_session();
        // Channel 0 is asked for below, yet the request must name the path at rate 2000: a
        // download goes by the highest rate and not by the index.
        client_session::channel_list channels = {{"other", 500}, {k.path, 2000}};
        ASSERT_TRUE(s.connect_download(node_guid(), session_guid(), channels, 0, qos_of(8000), "127.0.0.1",
                                       server.port(), "", nullptr));
        Record request;
        ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::DOWNLOAD_SOURCE), 1, 5000, &request));
        const std::string text(request.bytes.begin(), request.bytes.end());
        EXPECT_NE(text.find(k.path), std::string::npos);
        on_job_thread([] {});
        // The server stays silent, so the session gets no further than status 1. A failure or a
        // second status at this point would come from the request itself.
        EXPECT_EQ(recorder.events(), std::vector<std::string>{"status 1"});
        Bytes id(request.bytes.begin() + sw::at(25), request.bytes.begin() + sw::at(25 + 64));
        Bytes expected(k.id.begin(), k.id.end());
        expected.resize(64, 0);
        EXPECT_EQ(id, expected);
        on_job_thread([&] { s.disconnect(false); });
        recorder.clear();
    }
    client_session& s = make_session();
    client_session::channel_list unnamed = {{"", 1000}};
    LogCapture log(LOG_ERROR);
    // The call still returns true, as the file name is only looked for later on the job thread.
    // The host learns of the failure through connect_failed, after it has already seen status 1.
    ASSERT_TRUE(s.connect_download(node_guid(), session_guid(), unnamed, 0, qos_of(8000), "127.0.0.1", 9, "",
                                   nullptr));
    on_job_thread([] {});
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"status 1", "connect_failed 0"}));
    EXPECT_EQ(log.count("client_session::connect_download_impl file name not found in path. path="), 1u);
}

// Bit 0x02 of the type decides. Without it the reassembling demultiplexer is built and delivers
// both payloads, even with a proxy configured. With it the video payload is dropped and the
// transport stream payload is delivered, to GetFrame when there is no proxy and to the proxy's
// address when there is one.
TEST_F(ClientSession, TheDemultiplexerFollowsTheStreamTypeAndTheProxy) {
    const Bytes video = frame_data(1, 300);
    const Bytes fixture = read_ts_fixture("av.ts");
    // Seven whole transport stream packets of 188 bytes, 1316 bytes in all, which fit into one
    // datagram. That is why a single receive can be compared with the full payload below.
    const Bytes ts(fixture.begin(), fixture.begin() + 7 * 188);
    const Bytes video_payload = media_payload(video_header(1, true, uint32_t(video.size())), video);
    const Bytes ts_payload = media_payload(ts_header(), ts);
    const Bytes video_read = video;
    const struct {
        const char* name;
        uint8_t type;
        bool proxy;
        std::vector<Bytes> reads;
        bool proxied;
    } cases[] = {
        {"reassembly", 0x00, false, {video_read, ts}, false},
        {"reassembly, a proxy configured", 0x00, true, {video_read, ts}, false},
        {"pass-through", 0x02, false, {ts}, false},
        {"proxy", 0x02, true, {}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        LoopbackPeer peer;
        ScriptedServer server;
        ScriptedServer::Answer silent;
        silent.silent = true;
        server.answer(sw::PULL_SOURCE, silent);
        client_session& s = make_session();
        if (k.proxy) {
            ASSERT_TRUE(s.configure_ts_proxy("127.0.0.1", std::to_string(peer.port()), "", ""));
        }
        client_session::channel_list channels = {{"chan", 1000}};
        ASSERT_TRUE(s.connect_udp(node_guid(), session_guid(), channels, -1, qos_of(1000), "127.0.0.1",
                                  server.port(), false, "", -1.0f, nullptr));
        ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::PULL_SOURCE), 1, 5000));
        SourceInfo info = block(100, k.type);
        ASSERT_TRUE(new_info(s, fake_source(), &info));
        feed(s, video_payload, 0);
        feed(s, ts_payload, 1);
        EXPECT_EQ(read_all(s), k.reads);
        Bytes datagram;
        // When a datagram is due the peer waits up to 2 s, which leaves room for a slow machine.
        // When none is due the wait runs its full length, so it is kept to 50 ms.
        EXPECT_EQ(peer.receive(datagram, k.proxied ? 2000 : 50), k.proxied);
        if (k.proxied) {
            EXPECT_EQ(datagram, ts);
        }
        on_job_thread([&] { s.disconnect(false); });
    }
}

// Until stream information arrives there is no demultiplexer to take a payload. The session must
// then give the buffer back itself, or each early packet would cost the pool one buffer for good.
TEST_F(ClientSession, PayloadsBeforeTheStreamInformationAreReleased) {
    ScriptedServer server;
    client_session& s = connected_to_silence(server);
    // Counts the free buffers by taking them until the pool returns null, then puts them all back.
    // The same count after the feed would be one lower if the session had kept the payload's
    // buffer.
    const size_t free_before = [&] {
        std::vector<CBuffer*> held;
        while (CBuffer* b = pool->GetBuffer()) held.push_back(b);
        for (CBuffer* b : held) b->release();
        return held.size();
    }();
    feed(s, media_payload(ts_header(), Bytes(188, 0x47)));
    std::vector<CBuffer*> held;
    // The second count runs as a job, so it comes after whatever the feed left to do on that
    // thread.
    on_job_thread([&] {
        while (CBuffer* b = pool->GetBuffer()) held.push_back(b);
    });
    EXPECT_EQ(held.size(), free_before);
    for (CBuffer* b : held) b->release();
    EXPECT_EQ(s.GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    unsigned ms = 0;
    // A fullness of -1.0 means that there is nothing to measure yet, which a host can tell from an
    // empty buffer at 0.
    EXPECT_EQ(s.get_buffer_fullness(ms, nullptr, nullptr), -1.0);
}

// The word none is a setting and not a key, so decryption is not attempted for it. For the 16
// character key the attempt is logged as failed, yet new_info still returns true and status 2
// still comes, so the status says nothing about decryption.
TEST_F(ClientSession, OnlyARealKeyAsksForDecryption) {
    const struct {
        const char* key;
        size_t lines;
    } cases[] = {{"", 0}, {"none", 0}, {"0123456789abcdef", 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.key);
        ScriptedServer server;
        client_session& s = connected_to_silence(server);
        s.configure_decryption(k.key, "iv");
        LogCapture log(LOG_ERROR);
        SourceInfo info = block(100, 0x00);
        ASSERT_TRUE(new_info(s, fake_source(), &info));
        EXPECT_EQ(log.count("client_session::on_data_source_new_info - failed to initiate decryption"), k.lines);
        // The key must not appear in the captured log, not even in the line that reports the
        // failure.
        EXPECT_EQ(log.count("0123456789abcdef"), 0u);
        EXPECT_EQ(recorder.count("status 2"), 1u);
        on_job_thread([&] { s.disconnect(false); });
        recorder.clear();
    }
}

// Each new block builds a fresh demultiplexer and repeats stream_info, status 2 and connect_ok, so
// a host has to expect connect_ok more than once. A null block means that the source has left: it
// sends no stream_info, stops video and audio, and leaves the pool at its size.
TEST_F(ClientSession, ASecondBlockReplacesTheDemultiplexerAndANullOneStopsIt) {
    ScriptedServer server;
    client_session& s = connected_to_silence(server);
    const auto source = fake_source();
    SourceInfo first = block(100, 0x02);
    ASSERT_TRUE(new_info(s, source, &first));
    feed(s, media_payload(ts_header(), Bytes(188, 0x47)));

    SourceInfo second = block(200, 0x00);
    ASSERT_TRUE(new_info(s, source, &second));
    // The frames of the replaced demultiplexer went with it.
    EXPECT_TRUE(read_all(s).empty());
    // No stopped event stands between the two blocks, although the first demultiplexer had started
    // video and audio.
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"stream_info 2 0", "status 2", "connect_ok 0 0", "video started",
                                        "audio started", "stream_info 0 0", "status 2", "connect_ok 0 0"}));
    recorder.clear();
    const uint32_t total = pool->get_total();
    LogCapture log(LOG_ERROR);
    // The second demultiplexer has been fed nothing so far, yet video and audio are reported as
    // stopped below. The session therefore carries the started state across the replacement.
    EXPECT_TRUE(new_info(s, source, nullptr));
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"video stopped", "audio stopped", "status 2", "connect_ok 0 0"}));
    EXPECT_EQ(log.count("client_session::on_data_source_new_info - source left"), 1u);
    EXPECT_EQ(pool->get_total(), total);
    // The stopped demultiplexer stays and still takes payloads.
    const Bytes data = frame_data(3, 100);
    feed(s, media_payload(video_header(0, true, uint32_t(data.size())), data));
    EXPECT_EQ(read_all(s), std::vector<Bytes>{data});
}

// Codes 3, 10 and 11 have callbacks of their own and the others become connect_failed with a
// number that differs from the code: 15, for instance, gives connect_failed 10. Codes without a
// meaning of their own, up to 0xFFFFFFFF, fall back to connect_failed 0.
TEST_F(ClientSession, StopCodesBecomeTheirCallbacks) {
    const struct {
        uint32_t code;
        const char* call;
    } cases[] = {
        {0, "connect_failed 0"},  {1, "connect_failed 0"},  {2, "connect_failed 7"},  {3, "ping_timeout"},
        {4, "connect_failed 9"},  {5, "connect_failed 2"},  {6, "connect_failed 1"},  {7, "connect_failed 6"},
        {8, "connect_failed 4"},  {9, "connect_failed 5"},  {10, "end_of_file"},      {11, "measure_failed"},
        {12, "connect_failed 0"}, {13, "connect_failed 0"}, {14, "connect_failed 0"}, {15, "connect_failed 10"},
        {16, "connect_failed 0"}, {20, "connect_failed 0"}, {0xFFFFFFFF, "connect_failed 0"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        // Every code needs a new session, because a session reports its first failure and drops
        // the later ones. It need not be connected for the handler to work.
        client_session& s = make_session();
        const auto source = fake_source();
        source->set_stop_code(k.code);
        on_job_thread([&] { s.on_network_source_fatal_error(source); });
        EXPECT_EQ(recorder.events(), std::vector<std::string>{k.call});
        recorder.clear();
    }
}

// The first failure wins whatever follows it. Here the end of the stream and a further stop come
// after the timeout, and each of the two leaves a warning in the log in place of a callback.
TEST_F(ClientSession, OnlyTheFirstFailureIsReported) {
    client_session& s = make_session();
    const auto source = fake_source();
    LogCapture log(LOG_WARNING);
    on_job_thread([&] {
        source->set_stop_code(STOP_NO_REPLY);
        s.on_network_source_fatal_error(source);
        source->set_stop_code(STOP_END_OF_STREAM);
        s.on_network_source_fatal_error(source);
        source->set_stop_code(STOP_UNAVAILABLE);
        s.on_network_source_fatal_error(source);
    });
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"ping_timeout"});
    EXPECT_EQ(log.count("client_session - a later failure is not reported"), 2u);
}

// The bad address is accepted by configure_ts_proxy and does not stop the connect. It matters only
// when a block with bit 0x02 makes the session build the proxy demultiplexer. By then stream_info
// has gone out, but status 2 and connect_ok must not follow.
TEST_F(ClientSession, ADemultiplexerThatCannotBeBuiltFailsTheConnectOnce) {
    LoopbackPeer peer;
    ScriptedServer server;
    ScriptedServer::Answer silent;
    silent.silent = true;
    server.answer(sw::PULL_SOURCE, silent);
    client_session& s = make_session();
    ASSERT_TRUE(s.configure_ts_proxy("127.0.0.1", std::to_string(peer.port()), "", "not an address"));
    client_session::channel_list channels = {{"chan", 1000}};
    ASSERT_TRUE(s.connect_udp(node_guid(), session_guid(), channels, -1, qos_of(1000), "127.0.0.1", server.port(),
                              false, "", -1.0f, nullptr));
    ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::PULL_SOURCE), 1, 5000));
    on_job_thread([] {});
    recorder.clear();
    LogCapture log(LOG_ERROR);
    SourceInfo info = block(100, 0x02);
    EXPECT_FALSE(new_info(s, fake_source(), &info));
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"stream_info 2 0", "connect_failed 0"}));
    EXPECT_EQ(log.count("client_session::on_data_source_new_info - no demultiplexer"), 1u);
    // The job thread goes on.
    bool ran = false;
    on_job_thread([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// The seeked callback comes even when the seek returns false, so a host waiting for it is released
// but has to take success from the return value.
TEST_F(ClientSession, SeeksGoToTheSourceAndAlwaysReportSeeked) {
    ScriptedServer server;
    client_session& s = connected_to_silence(server);
    bool result = true;
    // Not yet accepted: the source refuses.
    on_job_thread([&] { result = s.seek(40.0f); });
    EXPECT_FALSE(result);
    on_job_thread([&] { result = s.seek_by_bytes(4096); });
    EXPECT_FALSE(result);
    on_job_thread([&] { s.disconnect(false); });
    recorder.clear();
    // No source at all.
    on_job_thread([&] { result = s.seek(40.0f); });
    EXPECT_FALSE(result);
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"seeked"});
    // The server's records span the whole test, so this also covers the two seeks that were
    // refused before the disconnect.
    EXPECT_TRUE(server.records(ScriptedServer::inbound(sw::SEEK)).empty());
}

// Loopback: a scripted server accepts the pull and streams.

TEST_F(ClientSessionLive, RefusalsAndServerStopsReachTheClientOnce) {
    // Refusal statuses and stop reasons are numbered separately: status 1 leads to connect_failed
    // 2, but stop reason 1 leads to connect_failed 4. Stop reason 3 is the one row that ends in
    // end_of_file. Numbers without a callback of their own give connect_failed 0.
    const struct {
        const char* name;
        Bytes refusal;  // empty: accept, then the server stops with reason
        uint8_t reason;
        const char* call;
    } cases[] = {
        {"status 1", sw::pull_refuse(1), 0, "connect_failed 2"},
        {"status 2", sw::pull_refuse(2), 0, "connect_failed 2"},
        {"status 3", sw::pull_refuse(3), 0, "connect_failed 1"},
        {"status 4", sw::pull_refuse(4), 0, "connect_failed 2"},
        {"status 5", sw::pull_refuse(5), 0, "connect_failed 1"},
        {"status 6", sw::pull_refuse(6), 0, "connect_failed 0"},
        {"status 8", sw::pull_refuse(8), 0, "connect_failed 6"},
        {"status 9", sw::pull_refuse(9), 0, "connect_failed 0"},
        {"status 10", sw::pull_refuse(10), 0, "connect_failed 10"},
        {"status 11", sw::pull_refuse(11), 0, "connect_failed 0"},
        {"stop 0", {}, 0, "connect_failed 0"},
        {"stop 1", {}, 1, "connect_failed 4"},
        {"stop 2", {}, 2, "connect_failed 5"},
        {"stop 3", {}, 3, "end_of_file"},
        {"stop 4", {}, 4, "connect_failed 0"},
        {"stop 7", {}, 7, "connect_failed 0"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedServer server;
        if (k.refusal.empty()) {
            sw::PullAccept accept;
            accept.ssrc = STREAM_SSRC;
            accept.block = block_bytes(100, 0x00);
            server.answer(sw::PULL_SOURCE, ScriptedServer::accept_pull(accept));
        } else {
            ScriptedServer::Answer refuse;
            refuse.echo_ssrc = true;
            // The answer captures its own copy of the bytes, so it does not depend on the loop
            // variable when the server calls it later.
            const Bytes body = k.refusal;
            refuse.body = [body](const Record&) { return body; };
            server.answer(sw::PULL_SOURCE, refuse);
        }
        client_session& s = make_session();
        client_session::channel_list channels = {{"chan", 1000}};
        ASSERT_TRUE(s.connect_udp(node_guid(), session_guid(), channels, -1, qos_of(1000), "127.0.0.1",
                                  server.port(), false, "", -1.0f, nullptr));
        if (k.refusal.empty()) {
            // The stop may only be sent once the stream is accepted and reported. Sent earlier, it
            // would test a stop during the connect, which is a different path.
            ASSERT_TRUE(wait_until([&] { return recorder.count("connect_ok 0 0") == 1; }));
            server.send_request(sw::stop(k.reason), ScriptedServer::Mode::SINGLE);
        }
        ASSERT_TRUE(wait_until([&] { return !recorder.failures().empty(); }));
        // The wait above ends at the first failure. One more pass through the job thread gives a
        // duplicate the chance to be recorded, and the exact comparison then catches it.
        on_job_thread([] {});
        EXPECT_EQ(recorder.failures(), std::vector<std::string>{k.call});
        recorder.clear();
    }
}

TEST_F(ClientSessionLive, ASilentServerIsAPingTimeout) {
    ScriptedServer server;
    ScriptedServer::Answer silent;
    silent.silent = true;
    server.answer(sw::PULL_SOURCE, silent);
    client_session& s = make_session();
    client_session::channel_list channels = {{"chan", 1000}};
    ASSERT_TRUE(s.connect_udp(node_guid(), session_guid(), channels, -1, qos_of(1000), "127.0.0.1", server.port(),
                              false, "", -1.0f, nullptr));
    // Only the source's own timeout on the real clock can end this connect, so the wait is given 6
    // s.
    ASSERT_TRUE(wait_until([&] { return !recorder.failures().empty(); }, 6000));
    on_job_thread([] {});
    EXPECT_EQ(recorder.failures(), std::vector<std::string>{"ping_timeout"});
    EXPECT_EQ(recorder.events().front(), "status 1");
}

// The counterpart of the refused seeks above: once the server has accepted the pull, the seek
// returns true and goes out on the wire.
TEST_F(ClientSessionLive, ASeekOfARunningStreamReachesTheServer) {
    ScriptedServer server;
    sw::PullAccept accept;
    accept.ssrc = STREAM_SSRC;
    accept.block = block_bytes(100, 0x0C, 600);
    server.answer(sw::PULL_SOURCE, ScriptedServer::accept_pull(accept));
    client_session& s = make_session();
    client_session::channel_list channels = {{"film", 1000}};
    ASSERT_TRUE(s.connect_udp(node_guid(), session_guid(), channels, -1, qos_of(1000), "127.0.0.1", server.port(),
                              false, "", -1.0f, nullptr));
    ASSERT_TRUE(wait_until([&] { return recorder.count("connect_ok 1 600") == 1; }));
    bool result = false;
    on_job_thread([&] { result = s.seek(25.0f); });
    EXPECT_TRUE(result);
    // The event is counted before the server is asked about the request, so seeked means that the
    // seek was handed over and not that the server has acted on it.
    EXPECT_EQ(recorder.count("seeked"), 1u);
    Record seek;
    ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::SEEK), 1, 2000, &seek));
    float percent = 0;
    ASSERT_TRUE(sw::read_seek(seek.bytes, percent));
    // The percentage is sent as a float and 25 has an exact binary form, so comparing for equality
    // is sound here.
    EXPECT_EQ(percent, 25.0f);
}

// Callbacks on the job thread call back into the session's host calls.
TEST_F(ClientSessionLive, CallbacksMayCallTheHostCalls) {
    // A callback made while the session holds its mutex would block for good in the first host
    // call that takes it, as a std::mutex cannot be locked twice by one thread. The watchdog turns
    // such a hang into a failure.
    run_with_watchdog([&] {
        ScriptedServer server;
        sw::PullAccept accept;
        accept.ssrc = STREAM_SSRC;
        accept.block = block_bytes(100, 0x02);
        server.answer(sw::PULL_SOURCE, ScriptedServer::accept_pull(accept));
        client_session& s = make_session();
        std::atomic<int> reentries{0};
        // Runs after every recorded event, on the thread that delivered it, so the host calls are
        // tried from each kind of callback the stream produces.
        recorder.after_event = [&](const std::string&) {
            QoSSettings q;
            s.query_qos(q);
            s.update_qos(qos_of(1000, 30, 30));
            if (CBuffer* frame = s.GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
                frame->release();
            unsigned ms = 0;
            s.get_buffer_fullness(ms, nullptr, nullptr);
            ++reentries;
        };
        client_session::channel_list channels = {{"chan", 1000}};
        ASSERT_TRUE(s.connect_udp(node_guid(), session_guid(), channels, -1, qos_of(1000), "127.0.0.1",
                                  server.port(), false, "", -1.0f, nullptr));
        ASSERT_TRUE(wait_until([&] { return recorder.count("connect_ok 0 0") == 1; }));
        ScriptedServer::Data data;
        data.rate = 200;
        data.payloads = ts_case("ts", false).payloads;
        server.start_data(data);
        ASSERT_TRUE(wait_until([&] { return recorder.count("audio started") == 1; }));
        on_job_thread([&] { s.disconnect(true); });
        // The hook refers to locals of this block while the recorder outlives them, so it is
        // removed before they go out of scope.
        recorder.after_event = nullptr;
        // Six events come before the disconnect: status 1, stream_info, status 2, connect_ok,
        // video started and audio started. The disconnect has to add at least one more.
        EXPECT_GE(reentries.load(), 7);
    });
}

// Host threads read frames, the buffer and the QoS settings while the job
// thread streams, replaces the demultiplexer and disconnects.
TEST_F(ClientSessionLive, HostCallsRaceTheJobThread) {
    ScriptedServer server;
    sw::PullAccept accept;
    accept.ssrc = STREAM_SSRC;
    accept.block = block_bytes(400, 0x02);
    server.answer(sw::PULL_SOURCE, ScriptedServer::accept_pull(accept));
    client_session& s = make_session();
    client_session::channel_list channels = {{"chan", 1000}};
    std::atomic<bool> done{false};
    std::atomic<uint32_t> frames{0};
    std::vector<std::thread> hosts;
    // The host threads start before the connect, so their calls also meet a session that has no
    // source and no demultiplexer yet.
    hosts.emplace_back([&] {
        while (!done) {
            if (CBuffer* f = s.GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
                ++frames;
                f->release();
            }
            unsigned ms = 0;
            s.get_buffer_fullness(ms, nullptr, nullptr);
        }
    });
    hosts.emplace_back([&] {
        while (!done) {
            QoSSettings q;
            s.query_qos(q);
            s.update_qos(qos_of(1000, 25, 25));
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(s.connect_udp(node_guid(), session_guid(), channels, -1, qos_of(1000), "127.0.0.1", server.port(),
                              false, "", -1.0f, nullptr));
    ASSERT_TRUE(wait_until([&] { return recorder.count("connect_ok 0 0") == 1; }));
    ScriptedServer::Data data;
    data.rate = 400;
    data.count = 0;
    data.payloads = ts_case("ts", false).payloads;
    server.start_data(data);
    // Waits until the reader has really taken frames, so that the replacements below happen under
    // a thread that is busy in GetFrame.
    ASSERT_TRUE(wait_until([&] { return frames.load() >= 5; }));
    // Changing the type from 0x02 to 0x00 and back replaces the demultiplexer twice, each time
    // with one of the other kind. The wait for the second connect_ok keeps the two replacements
    // apart.
    server.send_request(sw::source_info(1, block_bytes(400, 0x00)), ScriptedServer::Mode::RESENT);
    ASSERT_TRUE(wait_until([&] { return recorder.count("connect_ok 0 0") == 2; }));
    server.send_request(sw::source_info(1, block_bytes(400, 0x02)), ScriptedServer::Mode::RESENT);
    ASSERT_TRUE(wait_until([&] { return recorder.count("connect_ok 0 0") == 3; }));
    on_job_thread([&] { s.disconnect(true); });
    // Set only after the disconnect has returned, so the host threads keep calling while the
    // session is being taken down. They must be joined before the locals they refer to are
    // destroyed.
    done = true;
    for (auto& h : hosts) h.join();
    EXPECT_EQ(recorder.count("status 3"), 1u);
}

}  // namespace
