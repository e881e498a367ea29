// Frame reading from the client object over a session double whose frames
// the test queues: what each reading call copies, what it keeps current and
// what it consumes, and that every frame goes back to its pool.

#include "client/zarid_client_impl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/clock.h"
#include "support/loopback_peer.h"
#include "support/pool_probe.h"
#include "support/session_double.h"
#include "support/session_recorder.h"
#include "support/wait.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Description = SessionDouble::FrameDescription;

const uint32_t POOL_BUFFERS = 64;
// The demultiplexer hands frames on with their media header skipped: the
// payload does not start at the buffer's first byte.
const uint32_t HEADER = 16;

class ClientFrames : public ::testing::Test {
public:
    void SetUp() override {
        pool->set_size(POOL_BUFFERS);
        connect_new_client(false);
    }

    // A client in place of the one before, connected to a new session.
    void connect_new_client(bool auto_reconnect) {
        client.reset(new Zarid_client_impl(sessions.factory()));
        ASSERT_TRUE(client->set_handler(&handler));
        ASSERT_TRUE(client->configure_id(node_guid("node", 4), session_guid()));
        ASSERT_TRUE(client->configure_channel({{"only", 1000}}, false));
        ASSERT_TRUE(client->connect_udp("127.0.0.1", 5000, 0, auto_reconnect, false, nullptr));
        session = sessions.last();
    }

    void TearDown() override {
        client.reset();
        session.reset();
        // The factory keeps every session it made, with what is still queued.
        for (size_t i = 0; i < sessions.count(); ++i) {
            while (CBuffer* left = sessions.at(i)->GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                            nullptr, nullptr))
                left->release();
        }
        EXPECT_EQ(free_buffers(*pool), POOL_BUFFERS) << "a frame was not released";
    }

    // Queues a frame of length payload bytes seed, seed + 1, ...; returns
    // the payload.
    Bytes push(size_t length, uint8_t seed, Description description = {}) {
        Bytes stored(HEADER, 0xEE);
        const Bytes payload = pattern(length, seed);
        stored.insert(stored.end(), payload.begin(), payload.end());
        CBuffer* frame = buffer_with(*pool, stored);
        frame->addOffset(int(HEADER));
        frame->length -= HEADER;
        session->push_frame(frame, description);
        return payload;
    }

    int get_frame(Bytes& out, unsigned size, Description* description = nullptr) {
        out.assign(size, 0xCC);
        Description d;
        int remaining = -1;
        const int n = client->get_frame(reinterpret_cast<char*>(out.data()), size, &d.audio, &d.pts, &d.key,
                                        &d.seek_sequence, &remaining, &d.frame_sequence, &d.flag, &d.level);
        if (description) *description = d;
        if (n > 0) out.resize(size_t(n));
        return n;
    }

    int read_frame(Bytes& out, unsigned size, bool* flag) {
        out.assign(size, 0xCC);
        const int n = client->read_frame(reinterpret_cast<char*>(out.data()), size, flag);
        out.resize(size_t(std::max(n, 0)));
        return n;
    }

    std::shared_ptr<CBufferPool> pool = std::make_shared<CBufferPool>(1452, 0);
    SessionDoubles sessions;
    SessionRecorder handler;
    std::unique_ptr<Zarid_client_impl> client;
    std::shared_ptr<SessionDouble> session;
};

Bytes join(const Bytes& a, const Bytes& b) {
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

Bytes slice(const Bytes& bytes, size_t from, size_t to) { return Bytes(bytes.begin() + from, bytes.begin() + to); }

TEST_F(ClientFrames, NothingQueuedAnswersNoFrame) {
    char buffer[16];
    bool flag = true;
    EXPECT_EQ(client->prepare_frame(), 0);
    EXPECT_EQ(client->next_frame(), 0);
    EXPECT_EQ(client->get_frame(buffer, sizeof buffer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr),
              0);
    EXPECT_EQ(client->read_frame(buffer, sizeof buffer, &flag), 0);
    EXPECT_FALSE(flag);
    EXPECT_EQ(client->peek_buffer(buffer, sizeof buffer, 0), 0);
    EXPECT_FALSE(client->peek_frame_description(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

// A buffer too small gets nothing and leaves the frame current, so that the
// caller can retry with a larger one; a large enough one gets the whole
// frame and consumes it.
TEST_F(ClientFrames, GetFrameNeverCutsAFrame) {
    const size_t LENGTH = 600;
    struct Case {
        unsigned size;
        int result;
    };
    const Case cases[] = {{LENGTH - 1, -2}, {0, -2}, {1, -2}, {LENGTH, int(LENGTH)}, {LENGTH + 100, int(LENGTH)}};
    uint8_t seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const uint8_t first_seed = ++seed;
        const Bytes first = push(LENGTH, first_seed, Description{false, 1000 + first_seed, true, 2, 3, true, 4});
        const Bytes second = push(100, ++seed);
        Bytes out;
        Description got;
        ASSERT_EQ(get_frame(out, c.size, &got), c.result);
        if (c.result == -2) {
            EXPECT_EQ(out, Bytes(c.size, 0xCC)) << "nothing is copied into a buffer too small";
            ASSERT_EQ(get_frame(out, 2000, &got), int(LENGTH));
        }
        EXPECT_EQ(out, first);
        EXPECT_EQ(got.pts, 1000 + first_seed);
        EXPECT_TRUE(got.flag);
        EXPECT_EQ(got.level, 4);
        ASSERT_EQ(get_frame(out, 2000), 100);
        EXPECT_EQ(out, second);
    }
}

TEST_F(ClientFrames, GetFrameCopiesTheWholeFrameWhateverWasReadOfIt) {
    const Bytes frame = push(600, 1);
    Bytes out;
    ASSERT_EQ(read_frame(out, 100, nullptr), 100);
    ASSERT_EQ(get_frame(out, 600), 600);
    EXPECT_EQ(out, frame);
    EXPECT_EQ(client->prepare_frame(), 0);
}

TEST_F(ClientFrames, ReadFrameFillsTheBufferAcrossFrames) {
    const Bytes first = push(600, 1);
    const Bytes second = push(600, 2);
    Bytes out;
    bool flag = true;
    ASSERT_EQ(read_frame(out, 1000, &flag), 1000);
    EXPECT_EQ(out, join(first, slice(second, 0, 400)));
    EXPECT_FALSE(flag);
    EXPECT_EQ(client->prepare_frame(), 600) << "the rest of the second frame stays current";
    ASSERT_EQ(read_frame(out, 1000, &flag), 200);
    EXPECT_EQ(out, slice(second, 400, 600));
    ASSERT_EQ(read_frame(out, 1000, &flag), 0);
}

// The frame flag reaches the reader only when a read ran out of data, and
// then as the last fetched frame has it.
TEST_F(ClientFrames, ReadFrameReportsTheFlagOnlyWhenItRanOutOfData) {
    struct Case {
        const char* name;
        bool first_flag, second_flag;
        unsigned size;
        int copied;
        bool flag;
    };
    const Case cases[] = {
        {"ran out after a flagged frame", false, true, 1500, 1200, true},
        {"ran out after an unflagged frame", true, false, 1500, 1200, false},
        {"filled exactly by the flagged frame", false, true, 1200, 1200, false},
        {"filled inside the flagged frame", false, true, 1000, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Description first, second;
        first.flag = c.first_flag;
        second.flag = c.second_flag;
        push(600, 1, first);
        push(600, 2, second);
        Bytes out;
        bool flag = !c.flag;
        EXPECT_EQ(read_frame(out, c.size, &flag), c.copied);
        EXPECT_EQ(flag, c.flag);
        while (client->next_frame() > 0) {
        }
    }
}

TEST_F(ClientFrames, PeekCopiesWithoutConsumingOrMovingTheReadPosition) {
    const Bytes frame = push(600, 1);
    char probe[8];
    EXPECT_EQ(client->peek_buffer(probe, sizeof probe, 0), 0) << "a peek takes no frame";
    ASSERT_EQ(client->prepare_frame(), 600);
    Bytes out;
    ASSERT_EQ(read_frame(out, 50, nullptr), 50);

    struct Case {
        unsigned size;
        int offset;
        size_t from, to;  // the frame's bytes expected
    };
    const Case cases[] = {
        {100, 0, 0, 100}, {1000, 550, 550, 600}, {100, 599, 599, 600}, {0, 0, 0, 0},
        {100, 600, 0, 0}, {100, 601, 0, 0},      {100, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + "@" + std::to_string(c.offset));
        Bytes peeked(c.size + 1, 0xCC);
        const int n = client->peek_buffer(reinterpret_cast<char*>(peeked.data()), c.size, c.offset);
        ASSERT_EQ(n, int(c.to - c.from));
        EXPECT_EQ(slice(peeked, 0, size_t(n)), slice(frame, c.from, c.to));
        EXPECT_EQ(peeked[size_t(n)], 0xCC);
    }
    ASSERT_EQ(read_frame(out, 1000, nullptr), 550);
    EXPECT_EQ(out, slice(frame, 50, 600));
}

TEST_F(ClientFrames, PeekFrameDescriptionGivesEachFieldAsQueued) {
    EXPECT_FALSE(client->peek_frame_description(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    push(10, 1, Description{true, 0x123456789LL, false, 3, 201, true, 5});
    push(10, 2);
    ASSERT_EQ(client->prepare_frame(), 10);
    Description d;
    int left = -1;
    ASSERT_TRUE(client->peek_frame_description(&d.audio, &d.pts, &d.key, &d.seek_sequence, &left, &d.frame_sequence,
                                               &d.flag, &d.level));
    EXPECT_TRUE(d.audio);
    EXPECT_EQ(d.pts, 0x123456789LL);
    EXPECT_FALSE(d.key);
    EXPECT_EQ(d.seek_sequence, 3u);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(d.frame_sequence, 201);
    EXPECT_TRUE(d.flag);
    EXPECT_EQ(d.level, 5);
    EXPECT_TRUE(client->peek_frame_description(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(client->prepare_frame(), 10) << "a description peek consumes nothing";
}

TEST_F(ClientFrames, PrepareKeepsTheCurrentFrameAndNextFrameMovesOn) {
    push(600, 1);
    push(300, 2);
    EXPECT_EQ(client->prepare_frame(), 600);
    EXPECT_EQ(client->prepare_frame(), 600);
    EXPECT_EQ(client->next_frame(), 300);
    EXPECT_EQ(client->next_frame(), 0);
    EXPECT_EQ(client->prepare_frame(), 0);
}

// While the stream tracks its position, the first frame fetched marks its
// start and later ones the position, from which a reconnect resumes in
// percent of the stream.
TEST_F(ClientFrames, FetchedFramesGiveTheReconnectItsResumePosition) {
    const int64_t DURATION_S = 215;
    const int64_t LENGTH = DURATION_S * Zarid_client_impl::PTS_PER_SECOND;
    const long long NEAR_TOP = INT64_MAX - LENGTH / 4;
    struct Case {
        const char* name;
        bool track_position;
        long long first_pts, later_pts;
        float resume;
    };
    const Case cases[] = {
        {"halfway", true, 1000, 1000 + LENGTH / 2, 50.0f},
        {"not tracked", false, 1000, 1000 + LENGTH / 2, -1.0f},
        // The sender's times put the end beyond the range: held at its top.
        {"times near the top of the range", true, NEAR_TOP, NEAR_TOP + LENGTH / 8, 50.0f},
    };
    // The reconnect's delay passes on the fake clock.
    FakeClock::enable();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionDouble::Script script;
        script.comes_up = true;
        script.track_position = c.track_position;
        script.duration = DURATION_S;
        sessions.set_script(script);
        handler.clear();
        ASSERT_NO_FATAL_FAILURE(connect_new_client(true));
        ASSERT_TRUE(wait_until([&] { return handler.count("status 2") == 1; }));
        Description first, later;
        first.pts = c.first_pts;
        later.pts = c.later_pts;
        push(10, 1, first);
        push(10, 2, later);
        ASSERT_EQ(client->prepare_frame(), 10);
        ASSERT_EQ(client->next_frame(), 10);
        const size_t made = sessions.count();
        session->client()->ping_timeout();
        ASSERT_TRUE(wait_until([&] {
            FakeClock::advance_ms(50);
            return sessions.count() == made + 1;
        }));
        EXPECT_FLOAT_EQ(sessions.last()->resume_position(), c.resume);
        session = sessions.last();
    }
    client.reset();
    FakeClock::disable();
}

// A reader in read_frame and get_frame while another thread queries and
// configures, and the connection is dropped and made again under both: no
// frame is copied while another thread releases it, and none is lost to the
// pool (checked as every case ends).
TEST_F(ClientFrames, ReadingQueriesAndDroppedSessionsRunTogether) {
    std::atomic<bool> stop{false};
    std::atomic<long> bytes_read{0};
    std::thread reader([&] {
        std::vector<char> buffer(2000);
        bool flag = false;
        while (!stop) {
            const int streamed = client->read_frame(buffer.data(), 700, &flag);
            const int framed = client->get_frame(buffer.data(), unsigned(buffer.size()), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
            bytes_read += std::max(streamed, 0) + std::max(framed, 0);
            client->prepare_frame();
            client->peek_buffer(buffer.data(), 100, 10);
            client->peek_frame_description(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    });
    std::thread querier([&] {
        while (!stop) {
            arqStats arq;
            qosStats qos;
            demuxStats demux;
            client->getStatistics(&arq, &qos, &demux);
            unsigned long latency, jitter, rtt;
            client->query_qos(latency, jitter, rtt);
            unsigned ms = 0;
            client->get_buffer_fullness(ms, nullptr, nullptr);
            client->configure_qos(500, true, 20, 30);
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 5; ++round) {
        for (uint8_t i = 0; i < 20; ++i) {
            push(600, i);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(client->disconnect());
        ASSERT_TRUE(client->connect_udp("127.0.0.1", 5000, 0, false, false, nullptr));
        session = sessions.last();
    }
    stop = true;
    reader.join();
    querier.join();
    EXPECT_GT(bytes_read.load(), 0);
}

}  // namespace
