/*
 * Feeds hand-made payloads straight into a progressive demultiplexer and checks its cache, the
 * packets it hands out, its seeks, the speeds it asks for and the continuity counters it rewrites.
 * The base fixture supplies a fake clock, a payload pool, a recording handler and a job list, so a
 * test decides when time passes and when posted jobs run. Payloads enter through feed under an
 * index and leave through read, while status shows which indices the cache covers. Two derived
 * fixtures add a cache filled for seeking and a record of all bytes fed and read. Several tests
 * end by counting free buffers, which shows that none was kept.
 */
#include "media/demux_progressive.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "media/mpegts.h"
#include "support/log_capture.h"
#include "support/media_payloads.h"
#include "support/pool_probe.h"
#include "support/progressive_payloads.h"

namespace {

constexpr uint32_t kSlot = 1452;
// Seeks are given in percent of this duration: one percent is 6000 ms, so 50 % is 300000 ms.
constexpr unsigned kDurationS = 600;

// Also keeps the speeds it is told.
class SpeedRecordingHandler : public RecordingDemuxHandler {
public:
    // Kept twice: the values on their own, and a mark in the event list that shows their order
    // among the other events.
    void on_rate_adjust(double speed) override {
        speeds.push_back(speed);
        events.push_back("rate");
    }
    std::vector<double> speeds;
};

// The initial values differ from what the tests expect of a first packet, for instance 9 for a
// seek sequence of 0 and -1 for a level of 0, so an output GetFrame leaves unset is noticed.
struct Read {
    Bytes data;
    bool audio = true;
    long long pts = -1;
    bool key = false;
    unsigned seek_sequence = 9;
    int frame_sequence = -1;
    bool flag = false;
    int level = -1;
};

class DemuxProgressiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeClock::enable();
        // The tests that count this pool's free buffers compare with 64, so the two numbers must
        // change together.
        m_pool->set_size(64);
    }
    void TearDown() override { FakeClock::disable(); }

    std::shared_ptr<demux_progressive> make(uint32_t slots, bool file_transfer = false, bool parse_pts = false,
                                            demux_handler* handler = nullptr) {
        // A null handler here means the fixture's own, so a test without any handler has to call
        // create directly. Posted jobs are collected and wait for run_jobs.
        return demux_progressive::create(kDurationS, handler ? handler : &m_handler, nullptr, slots * kSlot, {}, {},
                                         file_transfer, parse_pts, nullptr,
                                         [this](const std::function<void()>& job) { m_jobs.push_back(job); });
    }

    void feed(demux& d, int index, const Bytes& payload) { d.queueBuffer(buffer_with(*m_pool, payload), index); }

    // The next packet's data and what GetFrame says of it; false for none.
    static bool read(demux& d, Read& out) {
        // The null argument is the count of remaining frames, which these tests do not use.
        CBuffer* buf = d.GetFrame(&out.audio, &out.pts, &out.key, &out.seek_sequence, nullptr, &out.frame_sequence,
                                  &out.flag, &out.level);
        if (!buf) return false;
        // Copied before the release, after which the buffer may be filled again.
        out.data = payload_bytes(buf);
        buf->release();
        return true;
    }
    // Reports a failure when there is no packet and then returns empty data, so the caller's own
    // comparison still runs.
    static Bytes read_data(demux& d) {
        Read r;
        EXPECT_TRUE(read(d, r));
        return r.data;
    }

    struct Status {
        long first, last, max;
    };
    // The tests read -1 in max as a cache that has accepted nothing, and -1 in last as one that a
    // seek has cleared.
    static Status status(demux_progressive& d) {
        Status s{};
        d.buffer_status(s.first, s.last, s.max);
        return s;
    }

    void run_jobs() {
        // The list is swapped out first, so a job that posts another does not change the vector
        // being walked; the new one waits for the next call.
        std::vector<std::function<void()>> jobs;
        jobs.swap(m_jobs);
        for (auto& job : jobs) job();
    }

    std::shared_ptr<CBufferPool> m_pool = std::make_shared<CBufferPool>(kSlot, uint16_t(0));
    SpeedRecordingHandler m_handler;
    std::vector<std::function<void()>> m_jobs;
};

// Seven packets of one payload, the key packet (a video PES start with a
// sequence parameter set) at key_at, or none for -1.
Bytes seven_packets(int key_at, uint8_t first_counter = 0) {
    // The rising counter makes the seven packets differ from each other, so a test can tell which
    // of them it got back.
    Bytes all;
    for (int i = 0; i < 7; ++i) {
        const uint8_t cc = uint8_t(first_counter + i);
        const Bytes p = i == key_at ? pes_start_packet(0x100, cc, 0xE0, 90000, true) : ts_packet_bytes(0x100, false, cc, {});
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

TEST_F(DemuxProgressiveTest, CacheSizes) {
    {
        // The 100 bytes beyond ten slots are too few for another slot. One payload in ten slots is
        // 10 % full, which is how the test sees the slot count.
        auto d = demux_progressive::create(kDurationS, &m_handler, nullptr, 10 * kSlot + 100, {}, {}, false, false,
                                           nullptr, nullptr);
        ASSERT_NE(d, nullptr);
        feed(*d, 0, media_payload(ts_header_of(0, 0), seven_packets(-1)));
        unsigned ms = 0;
        EXPECT_DOUBLE_EQ(d->buffer_fullness(ms, nullptr, nullptr), 10.0) << "ten slots";
    }
    // One byte less than a slot leaves no slot at all: create must log the size and return null.
    LogCapture log(LOG_ERROR);
    EXPECT_EQ(demux_progressive::create(kDurationS, &m_handler, nullptr, kSlot - 1, {}, {}, false, false, nullptr,
                                        nullptr),
              nullptr);
    EXPECT_EQ(log.count("[E] demux_progressive::create - no cache of 1451 bytes"), 1u);
    // The host's buffer, and a cache file.
    std::vector<uint8_t> host(3 * kSlot);
    // The temporary file is removed when it is closed, so it stays open until the demultiplexer
    // that uses it is gone.
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    for (bool in_file : {false, true}) {
        auto d = demux_progressive::create(kDurationS, &m_handler, in_file ? file : nullptr, 3 * kSlot, {}, {},
                                           false, false, in_file ? nullptr : host.data(), nullptr);
        ASSERT_NE(d, nullptr);
        const Bytes payload = media_payload(ts_header_of(0, 0), seven_packets(2));
        // Starting at index 4 with three slots shows both that a cache need not start at 0 and
        // that the slot is the index modulo the slot count: 4 % 3 = 1.
        feed(*d, 4, payload);
        // The first 18 bytes are the two leading bytes and the 16-byte media header; the reader
        // gets what follows.
        EXPECT_EQ(read_data(*d), Bytes(payload.begin() + 18, payload.end())) << in_file;
    }
    EXPECT_EQ(host[kSlot + 16], 0x47) << "index 4 in slot 1 of the host's buffer, behind its 16 header bytes";
    std::fclose(file);
}

TEST_F(DemuxProgressiveTest, MediaPacketsAreHandedOutBehindTheirHeader) {
    auto d = make(8);
    // The time needs more than 32 bits, so a value cut short on its way through the cache would
    // show.
    MediaHeader h = ts_header_of(0, 123456789012LL);
    h.key = true;
    h.frame_sequence = 77;
    h.frame_flag = true;
    const Bytes data = seven_packets(-1);
    feed(*d, 3, media_payload(h, data));
    // A whole frame passes too.
    MediaHeader whole;
    whole.pts = 5;
    feed(*d, 4, media_payload(whole, Bytes(100, 0xAB)));
    Read r;
    ASSERT_TRUE(read(*d, r));
    EXPECT_EQ(r.data, data);
    EXPECT_FALSE(r.audio);
    EXPECT_EQ(r.pts, 123456789012LL);
    EXPECT_TRUE(r.key);
    EXPECT_EQ(r.seek_sequence, 0u);
    EXPECT_EQ(r.frame_sequence, 77);
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.level, 0);
    ASSERT_TRUE(read(*d, r));
    EXPECT_EQ(r.data, Bytes(100, 0xAB));
    EXPECT_EQ(r.pts, 5);
    EXPECT_FALSE(read(*d, r));
    DemuxStats stats;
    d->getStats(&stats);
    EXPECT_EQ(stats.video_frames_read, 2u);
    // Each start is announced once although two payloads were read, and audio is announced along
    // with video.
    EXPECT_EQ(m_handler.count("video started"), 1u);
    EXPECT_EQ(m_handler.count("audio started"), 1u);
    // All eight read buffers are free again, because read releases each one after copying it.
    EXPECT_EQ(free_buffers(*d->read_pool()), 8u);
}

TEST_F(DemuxProgressiveTest, PayloadsTooSmallOrOfOtherMediaAreDropped) {
    auto d = make(8);
    LogCapture log(LOG_WARNING);
    // Shorter than the two leading bytes and a header: dropped before the
    // cache, without a line.
    feed(*d, 0, Bytes(17, 0x30));
    // Given straight to frame_ready without its header.
    CBuffer* small = buffer_with(*m_pool, Bytes(15, 0));
    // One byte less than the 16-byte header. The count of free pool buffers at the end shows that
    // the refused buffer was released.
    d->frame_ready(small, 0);
    EXPECT_EQ(log.count("[W] demux_progressive::frame_ready payload too small. file_transfer=0 size=15"), 1u);
    EXPECT_EQ(status(*d).max, -1);
    // An audio payload stored by index is not handed out.
    MediaHeader audio = audio_header(1, 0);
    CBuffer* buf = buffer_with(*m_pool, queued_frame(audio, Bytes(50, 1)));
    // Index 0 can be used again, as the two refused payloads left nothing in the cache.
    d->frame_ready(buf, 0);
    EXPECT_EQ(d->GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    // The read returned nothing but still moved past the audio payload, so it cannot block the
    // packets behind it.
    EXPECT_EQ(status(*d).first, 1);
    EXPECT_EQ(free_buffers(*m_pool), 64u);
    EXPECT_EQ(free_buffers(*d->read_pool()), 8u);
}

TEST_F(DemuxProgressiveTest, FileTransferPayloads) {
    auto d = make(8, true);
    LogCapture log(LOG_WARNING);
    // The three 0xEE bytes are an extra header that must not reach the reader: the data read below
    // is the 500 bytes of 0x11 alone.
    feed(*d, 0, file_transfer_payload(0, Bytes(3, 0xEE), Bytes(500, 0x11), true));
    EXPECT_EQ(m_handler.count("video started"), 1u);
    feed(*d, 1, file_transfer_payload(0, {}, Bytes(20, 0x22)));
    feed(*d, 2, {});
    // Announces 31 extra bytes but holds 4.
    Bytes cut = file_transfer_payload(0, Bytes(31, 0), {});
    // Five bytes are the leading byte and four of the 31 it announces.
    cut.resize(5);
    feed(*d, 2, cut);
    EXPECT_EQ(log.count("demux_progressive::frame_ready payload too small. file_transfer=1 size=5"), 1u);
    // Neither the empty payload nor the cut one was stored at index 2.
    EXPECT_EQ(status(*d).max, 1);
    Read r;
    ASSERT_TRUE(read(*d, r));
    EXPECT_EQ(r.data, Bytes(500, 0x11));
    // This transfer's payloads carry no media header, so key, time, kind and level are the fixed
    // values checked here.
    EXPECT_TRUE(r.key);
    EXPECT_EQ(r.pts, 0);
    EXPECT_FALSE(r.audio);
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.level, 0);
    EXPECT_EQ(r.frame_sequence, 0);
    ASSERT_TRUE(read(*d, r));
    EXPECT_EQ(r.data, Bytes(20, 0x22));
    EXPECT_FALSE(r.flag);
    EXPECT_EQ(m_handler.count("video started"), 1u);
    EXPECT_EQ(free_buffers(*m_pool), 64u);
}

// Runs one demultiplexer through a chain of seeks, so each case builds on the numbers the earlier
// ones left behind.
TEST_F(DemuxProgressiveTest, SeekSequences) {
    // What a payload carrying server sequence s does after each step.
    enum Step { NONE, SERVED_SEEK, CLEARING_SEEK, SEEK_BY_BYTES };
    struct Case {
        Step step;
        uint8_t accepted, refused;
    };
    // A payload passes when its sequence plus the fake count, modulo 4, equals the expected one. A
    // served seek raises both numbers, a seek that clears raises the expected one alone. In the
    // last row 3 + 2 = 5 gives 1 and passes, while 0 + 2 = 2 is refused.
    const Case cases[] = {
        {NONE, 0, 1},
        {SERVED_SEEK, 0, 1},    // expected 1, fake 1: the server's 0 counts as 1
        {CLEARING_SEEK, 1, 0},  // expected 2, fake 1
        {SEEK_BY_BYTES, 2, 1},  // expected 3
        {SEEK_BY_BYTES, 3, 2},  // expected 0: both wrap
        {SERVED_SEEK, 3, 0},    // expected 1, fake 2
    };
    auto d = make(20);
    int index = 5;
    // Every accepted payload is at 300 s, 50 % of 600 s, with a key packet:
    // a seek to 50 % is served whenever the cache holds one.
    for (const Case& c : cases) {
        switch (c.step) {
            case NONE:
                break;
            case SERVED_SEEK:
                EXPECT_TRUE(d->seek(50.0f)) << int(c.accepted);
                break;
            case CLEARING_SEEK:
                // 99 % is 594000 ms, later than everything cached, so this seek must clear the
                // cache.
                EXPECT_FALSE(d->seek(99.0f));
                break;
            case SEEK_BY_BYTES:
                EXPECT_FALSE(d->seek_by_bytes(12345));
                break;
        }
        LogCapture log(LOG_WARNING);
        // Taken after the step, because a seek that clears also resets max.
        const long max_before = status(*d).max;
        // The refused payload goes first, under the index the accepted one then uses, which shows
        // that a refusal leaves the index open.
        feed(*d, index, media_payload(ts_header_of(0, 300000, c.refused), seven_packets(0)));
        EXPECT_EQ(log.count("demux_progressive::frame_ready - invalid seek sequence"), 1u) << int(c.refused);
        EXPECT_EQ(status(*d).max, max_before);
        feed(*d, index, media_payload(ts_header_of(0, 300000, c.accepted), seven_packets(0)));
        EXPECT_EQ(status(*d).max, index) << int(c.accepted);
        index += 6;
    }
}

// The same rule without served seeks: the fake count stays 0, and the server's own sequence has to
// reach the expected one.
TEST_F(DemuxProgressiveTest, SeekSequencesOfAFileTransfer) {
    auto d = make(20, true);
    LogCapture log(LOG_WARNING);
    feed(*d, 0, file_transfer_payload(0, {}, Bytes(10, 1)));
    // A file transfer is never searched: the seek clears and waits for the
    // server's next sequence, as a seek by bytes does.
    EXPECT_FALSE(d->seek(10.0f));
    EXPECT_EQ(status(*d).max, -1);
    feed(*d, 1, file_transfer_payload(0, {}, Bytes(10, 1)));
    EXPECT_EQ(log.count("m_expected_seek_seq=1 seekseq=0 m_fake_seq=0"), 1u);
    feed(*d, 1, file_transfer_payload(1, {}, Bytes(10, 1)));
    EXPECT_EQ(status(*d).max, 1);
    EXPECT_FALSE(d->seek_by_bytes(0));
    feed(*d, 2, file_transfer_payload(2, {}, Bytes(10, 1)));
    // After the seek the cache begins at the first index accepted, and not at 0.
    EXPECT_EQ(status(*d).first, 2);
}

// The cache of the seek tests: indices 40 to 44 at 298 s to 302 s, in ms.
// Only 301 s has a key packet, the fourth of its seven.
class SeekTest : public DemuxProgressiveTest {
protected:
    void SetUp() override {
        DemuxProgressiveTest::SetUp();
        fill();
    }
    void fill() {
        d = make(20);
        m_packets.clear();
        for (int i = 0; i < 5; ++i) {
            // The counters run on over the payloads: the fourth starts at 21. The packets are kept
            // so that a seek into the middle of a payload can be compared byte for byte.
            m_packets.push_back(seven_packets(i == 3 ? 3 : -1, uint8_t(i * 7)));
            feed(*d, 40 + i, media_payload(ts_header_of(0, 298000 + i * 1000), m_packets.back()));
        }
    }
    // Checks both views: the cache reports no last index, and the reader gets nothing.
    void expect_cleared() {
        EXPECT_EQ(status(*d).last, -1);
        EXPECT_EQ(d->GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    }

    std::shared_ptr<demux_progressive> d;
    std::vector<Bytes> m_packets;
};

TEST_F(SeekTest, ServedFromTheKeyPacketAtOrAfterTheTarget) {
    // 50 % of 600 s: 300000 ms, the payload at index 42, which has no key;
    // the key is the fourth packet of 43.
    ASSERT_TRUE(d->seek(50.0f));
    Read r;
    ASSERT_TRUE(read(*d, r));
    EXPECT_EQ(r.pts, 301000);
    // Four of the seven packets are left from the key on: 4 x 188 = 752 bytes, and 768 with the
    // 16-byte header.
    EXPECT_EQ(r.data.size() + 16, 768u);
    EXPECT_EQ(r.data, Bytes(m_packets[3].begin() + 3 * 188, m_packets[3].end()));
    ASSERT_TRUE(read(*d, r));
    // The payload after the key comes out whole; the shortening applies to the one the seek landed
    // in.
    EXPECT_EQ(r.pts, 302000);
    EXPECT_FALSE(read(*d, r));
    EXPECT_EQ(free_buffers(*d->read_pool()), 8u);
}

TEST_F(SeekTest, OutsideTheCacheClearsIt) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        float percent;
    };
    // The last four must be caught as numbers out of range: converting a float that does not fit
    // an integer type, or is not a number, is undefined in C++.
    const Case cases[] = {
        {"before the first time", 49.0f},  // 294000 ms
        {"after the last time", 50.4f},    // 302400 ms
        {"negative", -1.0f},
        {"not a number", nan},
        {"beyond 64 bits", 1e30f},
        {"infinite", std::numeric_limits<float>::infinity()},
    };
    for (const Case& c : cases) {
        // Each case needs a new cache, because the seek before it has emptied the old one.
        fill();
        EXPECT_FALSE(d->seek(c.percent)) << c.what;
        expect_cleared();
    }
}

// The first payload at or after 301200 ms is index 44 at 302000 ms. The search runs on from there
// and does not go back to the key in 43.
TEST_F(SeekTest, NoKeyPacketUpToTheEndClearsTheCache) {
    // 50.2 %: 301200 ms, past the only key packet's payload.
    EXPECT_FALSE(d->seek(50.2f));
    expect_cleared();
}

// A seek must work without a free read buffer. The twelve payloads lie at 290 s to 301 s, and the
// one key packet starts index 10.
TEST_F(SeekTest, ServedWhileTheReaderHoldsEveryReadBuffer) {
    d = make(20);
    m_packets.clear();
    for (int i = 0; i < 12; ++i) {
        m_packets.push_back(seven_packets(i == 10 ? 0 : -1));
        feed(*d, i, media_payload(ts_header_of(0, 290000 + i * 1000), m_packets.back()));
    }
    std::vector<CBuffer*> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(d->GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    for (CBuffer* b : held) ASSERT_NE(b, nullptr);
    // 300000 ms is index 10.
    EXPECT_TRUE(d->seek(50.0f));
    // With all eight buffers held there is none for the packet. The position found by the seek
    // must survive this failed read, since the next one, after a release, returns that packet.
    EXPECT_EQ(d->GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    held.back()->release();
    held.pop_back();
    Read r;
    ASSERT_TRUE(read(*d, r));
    EXPECT_EQ(r.pts, 300000);
    EXPECT_EQ(r.data, m_packets[10]);
    for (CBuffer* b : held) b->release();
    EXPECT_EQ(free_buffers(*d->read_pool()), 8u);
}

// The check is due when more than 1000 ms have passed since the last one. A payload that finds it
// due tells the handler directly, a read leaves that to a posted job.
TEST_F(DemuxProgressiveTest, SpeedIsToldOnceASecondFromTheJobThread) {
    auto d = make(10);
    LogCapture log(LOG_INFO);
    int index = 0;
    auto feed_one = [&] { feed(*d, index++, media_payload(ts_header_of(0, 0), seven_packets(-1))); };
    // The first payload starts the clock.
    feed_one();
    FakeClock::advance_ms(1000);
    feed_one();
    EXPECT_TRUE(m_handler.speeds.empty()) << "not after exactly one second";
    FakeClock::advance_ms(1);
    feed_one();
    // Three packets of ten, filling: 1.0, no change.
    ASSERT_EQ(m_handler.speeds, std::vector<double>{1.0});
    EXPECT_EQ(log.count("updating speed"), 0u);
    // The clock stands still, so these three raise the fill to six without a check; the seventh
    // payload comes after 1001 ms and triggers it.
    for (int i = 0; i < 3; ++i) feed_one();
    FakeClock::advance_ms(1001);
    feed_one();
    // Seven of ten: 0.5, a change.
    EXPECT_EQ(m_handler.speeds, (std::vector<double>{1.0, 0.5}));
    EXPECT_EQ(log.count("[I] demux_progressive::frame_ready - updating speed; speed=0.5"), 1u);
    // Half a second after the last check: the eighth payload changes the fill but no speed is
    // told.
    FakeClock::advance_ms(500);
    feed_one();
    EXPECT_EQ(m_handler.speeds.size(), 2u);
    // A read that finds the check due only posts it.
    FakeClock::advance_ms(600);
    // Now 1100 ms have passed since the last check. Six reads leave two of the eight payloads, and
    // together a single job.
    for (int i = 0; i < 6; ++i) read_data(*d);
    EXPECT_EQ(m_handler.speeds.size(), 2u);
    ASSERT_EQ(m_jobs.size(), 1u);
    run_jobs();
    // Two of ten left, draining: 1.0.
    EXPECT_EQ(m_handler.speeds, (std::vector<double>{1.0, 0.5, 1.0}));
    EXPECT_EQ(log.count("[I] demux_progressive::GetFrame - updating speed; speed=1"), 1u);
    // The posted check reset the clock: a payload right after has none.
    feed_one();
    EXPECT_EQ(m_handler.speeds.size(), 3u);
    // Nobody to tell after the demultiplexer has gone.
    FakeClock::advance_ms(1001);
    read_data(*d);
    ASSERT_EQ(m_jobs.size(), 1u);
    // The job is still queued when its demultiplexer goes, so running it must neither reach the
    // old object nor call the handler.
    d.reset();
    run_jobs();
    EXPECT_EQ(m_handler.speeds.size(), 3u);
}

// Calls create directly because make would put in the fixture's handler for a null one. The steps
// of 1500 ms make a check due at the reads, which still must post nothing.
TEST_F(DemuxProgressiveTest, NoHandlerNoSpeed) {
    auto d = demux_progressive::create(kDurationS, nullptr, nullptr, 10 * kSlot, {}, {}, false, false, nullptr,
                                       [this](const std::function<void()>& job) { m_jobs.push_back(job); });
    for (int i = 0; i < 5; ++i) {
        feed(*d, i, media_payload(ts_header_of(0, 0), seven_packets(-1)));
        FakeClock::advance_ms(1500);
        read_data(*d);
        FakeClock::advance_ms(1500);
    }
    EXPECT_TRUE(m_jobs.empty());
}

TEST_F(DemuxProgressiveTest, LaddersGivenAtCreationAndRefusedOnesIgnored) {
    // Speed 2.0 up to half full, else 0.25.
    const speed_limits fill = {{0.5, 0.25}, {0.0, 2.0}};
    // Each pair is a fill threshold and a speed. Two payloads of ten are 0.2, below the threshold
    // 0.5, so the pair at 0.0 applies and gives 2.0. The second ladder's threshold of 2.0 lies
    // above a full cache; creation succeeds all the same.
    auto d = demux_progressive::create(kDurationS, &m_handler, nullptr, 10 * kSlot, fill, {{2.0, 1.0}}, false,
                                       false, nullptr, nullptr);
    ASSERT_NE(d, nullptr);
    feed(*d, 0, media_payload(ts_header_of(0, 0), seven_packets(-1)));
    FakeClock::advance_ms(1001);
    feed(*d, 1, media_payload(ts_header_of(0, 0), seven_packets(-1)));
    EXPECT_EQ(m_handler.speeds, std::vector<double>{2.0});
}

// A byte position cannot be looked up in the cache, so this seek clears it and returns false even
// though payloads are there.
TEST_F(SeekTest, SeekByBytesEmptiesTheCache) {
    EXPECT_FALSE(d->seek_by_bytes(1000000));
    expect_cleared();
}

// Continuity counters of what the reader gets, against what was fed.
class ContinuityTest : public DemuxProgressiveTest {
protected:
    static constexpr int kVideoPid = 0x100;

    struct Counter {
        int in, out;
    };

    // Keeps the fed packets without their 18 leading bytes, to compare with what is read. The
    // index runs on over calls, so a second stream joins the first without a gap.
    void feed_all(const std::vector<Bytes>& payloads) {
        for (const Bytes& p : payloads) {
            feed(*d, m_index++, p);
            m_fed.insert(m_fed.end(), p.begin() + 18, p.end());
        }
    }
    void read_some(size_t n) {
        Read r;
        // Stops at the first read that gives nothing, which is why read_all can ask for SIZE_MAX
        // packets.
        for (size_t i = 0; i < n && read(*d, r); ++i) m_out.insert(m_out.end(), r.data.begin(), r.data.end());
    }
    void read_all() { read_some(SIZE_MAX); }

    // The PID has 13 bits, the low five of byte 1 and all of byte 2: bytes 0x41 0x00 give 0x100,
    // whatever the flags above them.
    static int pid_of(const uint8_t* p) { return ((p[1] & 0x1F) << 8) | p[2]; }

    // Matches every packet read to the next packet fed that equals it but
    // for the counter; packets of other PIDs must be unchanged. The video
    // packets' counters, fed and read.
    std::vector<Counter> video_counters() const {
        std::vector<Counter> counters;
        EXPECT_EQ(m_out.size() % 188, 0u);
        // The position in the fed bytes only moves forward, so packets that a seek skipped are
        // passed over, and a packet read out of order is reported as never fed.
        size_t in = 0;
        for (size_t out = 0; out + 188 <= m_out.size(); out += 188) {
            const uint8_t* o = m_out.data() + out;
            for (;; in += 188) {
                if (in + 188 > m_fed.size()) {
                    ADD_FAILURE() << "packet read at " << out << " was never fed";
                    return counters;
                }
                Bytes a(o, o + 188), b(m_fed.begin() + long(in), m_fed.begin() + long(in) + 188);
                // The low four bits of byte 3 are the continuity counter. They are cleared in both
                // copies, so a rewritten counter does not prevent a match.
                a[3] &= 0xF0;
                b[3] &= 0xF0;
                if (a == b) break;
            }
            const int fed_cc = m_fed[in + 3] & 15, read_cc = o[3] & 15;
            // Only the video PID may have its counters changed; a different counter on another PID
            // is a failure.
            if (pid_of(o) == kVideoPid)
                counters.push_back(Counter{fed_cc, read_cc});
            else
                EXPECT_EQ(read_cc, fed_cc) << "PID " << pid_of(o) << " at " << out;
            in += 188;
        }
        return counters;
    }

    std::shared_ptr<demux_progressive> d = make(128);
    int m_index = 0;
    Bytes m_fed, m_out;
};

TEST_F(ContinuityTest, VideoCountersRunOnAcrossALevelSwitch) {
    const Bytes high = read_ts_fixture("av.ts"), low = read_ts_fixture("av_low.ts");
    feed_all(ts_media_payloads(high, 7, ts_header_of(1, 0)));
    feed_all(ts_media_payloads(low, 7, ts_header_of(2, 0)));
    read_all();
    // Equal sizes show that no packet was dropped at the switch; the counters alone would not
    // tell.
    ASSERT_EQ(m_out.size(), high.size() + low.size());
    const std::vector<Counter> cc = video_counters();
    ASSERT_GT(cc.size(), 300u);
    EXPECT_EQ(cc[0].out, 1) << "the first video packet at level 1 follows the 0 before it";
    // Counters have four bits, so 0 must follow 15: (15 + 1) & 15 = 0.
    for (size_t i = 1; i < cc.size(); ++i) ASSERT_EQ(cc[i].out, (cc[i - 1].out + 1) & 15) << i;
    // The fixtures number their video afresh, so the switch is a break in
    // the counters fed.
    EXPECT_EQ(m_handler.events, (std::vector<std::string>{"video started", "audio started", "migrated 1",
                                                          "migrated 2"}));
}

TEST_F(ContinuityTest, SwitchRightAfterASeekInTheCacheFollowsTheLastCounter) {
    const Bytes high = read_ts_fixture("av.ts"), low = read_ts_fixture("av_low.ts");
    feed_all(ts_media_payloads(high, 7, ts_header_of(1, 0), 1000));
    read_some(10);
    ASSERT_TRUE(d->seek(5.0f));
    read_all();
    // The number of video packets read so far is also the index of the first one after the switch.
    const size_t before_switch = video_counters().size();
    // The served seek moved nothing on for the server: its sequence 0 holds.
    feed_all(ts_media_payloads(low, 7, ts_header_of(2, 60000), 1000));
    read_all();
    const std::vector<Counter> cc = video_counters();
    ASSERT_GT(cc.size(), before_switch);
    // The seek left a jump within level 1, so the run of counters is checked from the switch on
    // and not from the start.
    EXPECT_EQ(cc[before_switch].out, (cc[before_switch - 1].out + 1) & 15);
    for (size_t i = before_switch + 1; i < cc.size(); ++i) ASSERT_EQ(cc[i].out, (cc[i - 1].out + 1) & 15) << i;
    EXPECT_EQ(m_handler.count("migrated 2"), 1u);
}

TEST_F(ContinuityTest, SeeksKeepTheOffsetAndTheNextSwitchFollowsTheLastCounter) {
    const Bytes high = read_ts_fixture("av.ts"), low = read_ts_fixture("av_low.ts");
    // One payload a second of media time: 5 % of 600 s is payload 30, whose
    // next key packet starts payload 33's sixth packet.
    std::vector<Bytes> level1 = ts_media_payloads(high, 7, ts_header_of(1, 0), 1000);
    feed_all(level1);
    read_some(10);
    ASSERT_TRUE(d->seek(5.0f));
    read_all();
    // A seek at the server: it sends level 1 again from payload 40 (its
    // next sequence: 1, counted as 2 after the served seek), then level 2.
    EXPECT_FALSE(d->seek_by_bytes(0));
    std::vector<Bytes> resent = ts_media_payloads(high, 7, ts_header_of(1, 40000, 1), 1000);
    // Leaves out the first 40 payloads but feeds the rest under the next free indices, as the
    // cache was emptied and indices still run on.
    feed_all(std::vector<Bytes>(resent.begin() + 40, resent.end()));
    read_all();
    const size_t before_switch = video_counters().size();
    feed_all(ts_media_payloads(low, 7, ts_header_of(2, 60000, 1), 1000));
    read_all();
    const std::vector<Counter> cc = video_counters();
    ASSERT_GT(cc.size(), before_switch);
    // The difference between read and fed counter must be the same for all of level 1, whatever
    // the seeks skipped. Modulo 16, 14 read as 15 and 15 read as 0 both give 1.
    for (size_t i = 0; i < before_switch; ++i)
        ASSERT_EQ((cc[i].out - cc[i].in) & 15, (cc[0].out - cc[0].in) & 15) << "packet " << i << " of level 1";
    // At the switch the rule changes: the new level's counters follow the last one read, so the
    // reader sees no break there.
    EXPECT_EQ(cc[before_switch].out, (cc[before_switch - 1].out + 1) & 15);
    for (size_t i = before_switch + 1; i < cc.size(); ++i) ASSERT_EQ(cc[i].out, (cc[i - 1].out + 1) & 15) << i;
    // Sending level 1 again after the seek is no new migration, so its event appears once.
    EXPECT_EQ(m_handler.count("migrated 1"), 1u);
    EXPECT_EQ(m_handler.count("migrated 2"), 1u);
}

}  // namespace
