/*
 * Tests the adapter that turns stream descriptions and connection statuses into a C host's
 * structures and callbacks. Descriptions and statuses are reported to it directly, and the results
 * are read back through a recording host or by asking the adapter. The cases cover the exact bytes
 * of the conversion, which statuses call back or end a connect's wait, the mark for an unread
 * description, calls back into the adapter from its own callbacks, and copies taken while another
 * thread reports.
 */
#include "client/callback_adapter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/stream_record.h"
#include "sources/source_info.h"
#include "support/hex.h"
#include "support/source_blocks.h"
#include "support/watchdog.h"

namespace {

// Compares through raw bytes, so the padding fields and the unused ends of the data arrays count
// as well.
std::vector<uint8_t> bytes_of(const KEST_STREAM_INFO& info) {
    std::vector<uint8_t> bytes(sizeof info);
    std::memcpy(bytes.data(), &info, sizeof info);
    return bytes;
}

// A C host: records what reaches its callbacks, from any thread, and runs a
// hook inside each callback.
struct Host {
    // Guards the two recorded lists only. The hooks are read without it, so they must be set
    // before other threads start reporting.
    std::mutex mutex;
    std::vector<KEST_STREAM_INFO> infos;
    std::vector<int> statuses;
    std::function<void(const KEST_STREAM_INFO&)> inside_info;
    std::function<void(KEST_STATUS)> inside_status;

    static void info_callback(KEST_STREAM_INFO info, void* user) {
        Host& host = *static_cast<Host*>(user);
        {
            std::lock_guard<std::mutex> lock(host.mutex);
            host.infos.push_back(info);
        }
        // Called after the lock is released. A hook may make the adapter deliver again, which
        // enters these callbacks on the same thread, and locking a std::mutex twice there would
        // hang.
        if (host.inside_info) host.inside_info(info);
    }
    static void status_callback(KEST_STATUS status, void* user) {
        Host& host = *static_cast<Host*>(user);
        {
            std::lock_guard<std::mutex> lock(host.mutex);
            host.statuses.push_back(status);
        }
        if (host.inside_status) host.inside_status(status);
    }
    void install(kest_pseudo_client& adapter) {
        // The host passes itself as the user pointer; that is how the static callbacks find the
        // object to record into.
        adapter.set_callbacks(this, info_callback, status_callback, nullptr);
    }
    size_t info_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return infos.size();
    }
};

// Both data fields are filled to their full 64 bytes whatever the lengths say, so a conversion
// that copies too much becomes visible. The remaining fields are zero.
sourceInfo record_with_lengths(int32_t first, uint16_t second, uint8_t fill) {
    sourceInfo record = sourceInfo();
    record.data1_length = first;
    record.data2_length = second;
    std::memset(record.data1, fill, sizeof record.data1);
    std::memset(record.data2, fill, sizeof record.data2);
    return record;
}

// Takes a plain int so that the tables below can list statuses as numbers.
void report(kest_pseudo_client& adapter, int status) {
    adapter.on_connection_status(eConnectionStatus(status));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(KestPseudoClient, HostReceivesTheBlockAsHandWritten) {
    SourceInfo block;
    const std::vector<uint8_t> wire = offset_patterned_block();
    ASSERT_TRUE(block.read(wire.data(), wire.size()));
    sourceInfo record = to_stream_record(block);

    kest_pseudo_client adapter;
    Host host;
    host.install(adapter);
    adapter.on_stream_info(record, false);

    // Byte i of the block is i mod 251; each line is one field.
    const std::vector<uint8_t> expected = hex_bytes(
        "00 01 02 03 | 04 05 06 07 | 08 09 0a 0b |"
        "40 00 00 00 |"  // length 0x13121110, limited
        "14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23"
        "24 25 26 27 28 29 2a 2b 2c 2d 2e 2f 30 31 32 33"
        "34 35 36 37 38 39 3a 3b 3c 3d 3e 3f 40 41 42 43"
        "44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 51 52 53 |"
        "58 59 5a 5b |"  // from 88
        "5c 5d | 00 00 |"
        "5e 5f 60 61 |"  // from 94
        "62 00 00 00 |"  // byte at 98
        "30 3b 43 4b |"  // 0x69686766 * 8 mod 2^32
        "64 65 00 00 |"  // u16 at 100
        "63 00 00 00 |"  // byte at 99
        "40 00 00 00 |"  // length 0x6f6e, limited
        "70 71 72 73 74 75 76 77 78 79 7a 7b 7c 7d 7e 7f"
        "80 81 82 83 84 85 86 87 88 89 8a 8b 8c 8d 8e 8f"
        "90 91 92 93 94 95 96 97 98 99 9a 9b 9c 9d 9e 9f"
        "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af |"
        "f4 f5 f6 f7 |"  // from 746
        "f8 f9 fa 00 |"  // from 750
        "e7 e8 e9 ea |"  // from 1235
        "01 00 | 00 00");  // streamType 0xeb: bit 1 set, bit 2 clear
    // Guards the hand-written table itself: a byte dropped or doubled there is reported as a wrong
    // count before any field is compared.
    ASSERT_EQ(expected.size(), 192u);
    ASSERT_EQ(host.infos.size(), 1u);
    EXPECT_EQ(bytes_of(host.infos[0]), expected);

    KEST_STREAM_INFO fetched;
    // Filled with a value other than zero first, so a byte that get_header left unwritten, padding
    // included, would differ from the expected block.
    std::memset(&fetched, 0xA5, sizeof fetched);
    ASSERT_TRUE(adapter.get_header(fetched));
    EXPECT_EQ(bytes_of(fetched), expected);
}

// One row holds the inputs of a single description, then the values that the host's structure must
// show for it.
struct ConversionCase {
    const char* name;
    bool after_full_description;  // an earlier description filled both data fields with 0x11
    int32_t first_length;
    uint16_t second_length;
    uint32_t byte_rate;
    uint8_t stream_type;
    uint32_t data1_length;
    uint32_t data2_length;
    uint32_t rate_bits;
    uint8_t pass_through;
    uint8_t position_tracked;
};

// Lengths above 64 and negative ones are limited to 64. The rate is multiplied by 8 in 32 bits:
// 0x1fffffff gives 0xfffffff8, while 0x20000000 gives 2^32, which wraps to 0. Of the stream type
// only bits 1 and 2 show: 0x0e sets both flags, and 0xf9 sets neither although its other bits are
// set.
TEST(KestPseudoClient, ConversionTable) {
    const ConversionCase cases[] = {
        {"first length 200", false, 200, 0, 0, 0, 64, 0, 0, 0, 0},
        {"first length 0x80000000", false, INT32_MIN, 0, 0, 0, 64, 0, 0, 0, 0},
        {"first length -1", false, -1, 0, 0, 0, 64, 0, 0, 0, 0},
        {"first length 5 after 64", true, 5, 64, 0, 0, 5, 64, 0, 0, 0},
        {"second length 65", false, 0, 65, 0, 0, 0, 64, 0, 0, 0},
        {"second length 5 after 64", true, 64, 5, 0, 0, 64, 5, 0, 0, 0},
        {"lengths 0 after 64", true, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"rate 0x20000000 wraps to 0", false, 0, 0, 0x20000000, 0, 0, 0, 0, 0, 0},
        {"rate 0x1fffffff", false, 0, 0, 0x1fffffff, 0, 0, 0, 0xfffffff8, 0, 0},
        {"rate 1000", false, 0, 0, 1000, 0, 0, 0, 8000, 0, 0},
        {"streamType 0x02", false, 0, 0, 0, 0x02, 0, 0, 0, 1, 0},
        {"streamType 0x04", false, 0, 0, 0, 0x04, 0, 0, 0, 0, 1},
        {"streamType 0x08", false, 0, 0, 0, 0x08, 0, 0, 0, 0, 0},
        {"streamType 0x0e", false, 0, 0, 0, 0x0e, 0, 0, 0, 1, 1},
        {"streamType 0xf9", false, 0, 0, 0, 0xf9, 0, 0, 0, 0, 0},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        kest_pseudo_client adapter;
        if (c.after_full_description) {
            // Leaves 0x11 in both data fields, so that the loop below can tell old bytes from new
            // ones.
            sourceInfo earlier = record_with_lengths(64, 64, 0x11);
            adapter.on_stream_info(earlier, false);
        }
        sourceInfo record = record_with_lengths(c.first_length, c.second_length, 0x22);
        record.byte_rate = c.byte_rate;
        record.streamType = c.stream_type;
        adapter.on_stream_info(record, false);

        KEST_STREAM_INFO out;
        ASSERT_TRUE(adapter.get_header(out));
        EXPECT_EQ(out.data1_length, c.data1_length);
        EXPECT_EQ(out.data2_length, c.data2_length);
        EXPECT_EQ(out.rate_bits, c.rate_bits);
        EXPECT_EQ(out.pass_through, c.pass_through);
        EXPECT_EQ(out.position_tracked, c.position_tracked);
        // Bytes past the new length keep what the previous description left there. With length 5
        // after 64, bytes 0 to 4 become 0x22 and bytes 5 to 63 stay 0x11; in a new adapter they
        // stay zero.
        const uint8_t kept = c.after_full_description ? 0x11 : 0x00;
        for (uint32_t i = 0; i < 64; ++i) {
            EXPECT_EQ(out.data1[i], i < c.data1_length ? 0x22 : kept) << "data1 byte " << i;
            EXPECT_EQ(out.data2[i], i < c.data2_length ? 0x22 : kept) << "data2 byte " << i;
        }
    }
}

struct StatusCase {
    const char* name;
    std::vector<int> reports;
    std::vector<int> calls;
    uint32_t signals;
};

// A status equal to the stored one is dropped, and a new adapter starts as disconnected. Only 0, 2
// and 4 signal a waiting connect: in the sequence 1, 2, 3, 0, 1, 4, 1, 2 the signals come from 2,
// 0, 4 and the last 2, which makes four.
TEST(KestPseudoClient, StatusTable) {
    const StatusCase cases[] = {
        {"repeat is ignored", {1, 1, 2}, {1, 2}, 1},
        {"connecting and disconnecting do not signal", {1, 3, 1, 3}, {1, 3, 1, 3}, 0},
        {"initial disconnected is a repeat", {0}, {}, 0},
        {"every outcome signals", {1, 2, 3, 0, 1, 4, 1, 2}, {1, 2, 3, 0, 1, 4, 1, 2}, 4},
        {"reconnecting twice signals once", {4, 4}, {4}, 1},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        kest_pseudo_client adapter;
        Host host;
        host.install(adapter);
        // Only the difference is checked, so the counter's starting value does not matter.
        const uint32_t before = adapter.signals();
        for (int status : c.reports) report(adapter, status);
        EXPECT_EQ(host.statuses, c.calls);
        EXPECT_EQ(adapter.signals() - before, c.signals);
        EXPECT_EQ(adapter.get_status(), c.reports.back());
    }
}

TEST(KestPseudoClient, StatusIsStoredAndEndsTheWaitWithoutACallback) {
    kest_pseudo_client adapter;
    // Taken before the thread starts. Even if the reports came before the waiter ran, the count
    // would have moved past this value and the wait would still end.
    const uint32_t since = adapter.signals();
    bool woken = false;
    double waited = 0;
    std::thread waiter([&] {
        const auto start = std::chrono::steady_clock::now();
        woken = adapter.wait4connect(since);
        waited = seconds_since(start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    report(adapter, 1);
    report(adapter, 2);
    waiter.join();
    EXPECT_TRUE(woken);
    // Well below the full timeout of about 5.5 seconds, so the signal ended the wait and not the
    // clock.
    EXPECT_LT(waited, 2.0);
    EXPECT_EQ(adapter.get_status(), KEST_STATUS_CONNECTED);
}

TEST(KestPseudoClient, SignalBeforeTheWaitIsSeenAtOnce) {
    for (int outcome : {0, 2, 4}) {
        SCOPED_TRACE(outcome);
        kest_pseudo_client adapter;
        // Needed for outcome 0: disconnected is the initial status, so reporting it first would be
        // dropped as a repeat and would not signal.
        report(adapter, 1);
        const uint32_t since = adapter.signals();
        report(adapter, outcome);
        const auto start = std::chrono::steady_clock::now();
        // The count already differs from the one taken before the report, so the wait returns
        // without blocking. This is why a connect must read the count before it starts anything
        // that can report.
        EXPECT_TRUE(adapter.wait4connect(since));
        EXPECT_LT(seconds_since(start), 0.5);
        // An outcome from before the connect asked does not end a later wait.
        EXPECT_EQ(adapter.signals(), since + 1);
    }
}

TEST(KestPseudoClient, WaitTimesOutAfterFiveAndAHalfSecondsThroughConnectingAndDisconnecting) {
    kest_pseudo_client adapter;
    Host host;
    host.install(adapter);
    const uint32_t since = adapter.signals();
    std::thread reporter([&] {
        // None of these statuses is an outcome. Each reaches the host's callback, but the wait has
        // to run to its end regardless.
        for (int status : {1, 3, 1, 3, 1}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            report(adapter, status);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(adapter.wait4connect(since));
    const double waited = seconds_since(start);
    // Joined before the recorded statuses are read, since that read does not take the host's lock.
    reporter.join();
    EXPECT_GE(waited, 5.4);
    EXPECT_LE(waited, 6.5);
    EXPECT_EQ(host.statuses, (std::vector<int>{1, 3, 1, 3, 1}));
}

TEST(KestPseudoClient, PendingUntilFetched) {
    kest_pseudo_client adapter;
    KEST_STREAM_INFO out;
    EXPECT_FALSE(adapter.get_header(out));
    // No description yet: nothing to announce.
    adapter.header_changed();
    EXPECT_FALSE(adapter.pending());

    sourceInfo record = record_with_lengths(3, 4, 0x33);
    record.value1 = 7;
    // No info callback is installed, so the description stays pending until get_header fetches it.
    // The second argument is what progressive_stream reports back.
    adapter.on_stream_info(record, true);
    EXPECT_TRUE(adapter.pending());
    EXPECT_TRUE(adapter.progressive_stream());
    ASSERT_TRUE(adapter.get_header(out));
    EXPECT_EQ(out.value1, 7u);
    EXPECT_FALSE(adapter.pending());

    // A disconnect forgets the description but not that one is unread.
    adapter.on_stream_info(record, false);
    EXPECT_TRUE(adapter.pending());
    // The fetch after this fails and must leave the caller's structure as it was, which the 0xA5
    // fill makes visible. The pending mark stays set until the next successful fetch.
    adapter.clear();
    std::memset(&out, 0xA5, sizeof out);
    const std::vector<uint8_t> untouched = bytes_of(out);
    EXPECT_FALSE(adapter.get_header(out));
    EXPECT_EQ(bytes_of(out), untouched);
    EXPECT_TRUE(adapter.pending());

    record.value1 = 8;
    adapter.on_stream_info(record, false);
    ASSERT_TRUE(adapter.get_header(out));
    EXPECT_EQ(out.value1, 8u);
    EXPECT_FALSE(adapter.pending());

    // With a callback the host is told at once and nothing is pending.
    Host host;
    host.install(adapter);
    adapter.on_stream_info(record, false);
    adapter.header_changed();
    EXPECT_FALSE(adapter.pending());
    // One delivery comes from on_stream_info and one from header_changed, which sends the stored
    // description again.
    ASSERT_EQ(host.infos.size(), 2u);
    EXPECT_EQ(bytes_of(host.infos[1]), bytes_of(out));
}

// Drives the adapter from inside its own callbacks: fetching, reinstalling, clearing, delivering
// again and hanging up. An adapter that held its lock during a callback would block itself here.
TEST(KestPseudoClient, CallbacksMayCallTheAdapterBack) {
    kest_pseudo_client adapter;
    Host host;
    std::vector<std::string> seen;
    bool clear_inside_info = false;
    host.inside_info = [&](const KEST_STREAM_INFO& info) {
        KEST_STREAM_INFO copy;
        EXPECT_TRUE(adapter.get_header(copy));
        EXPECT_EQ(bytes_of(copy), bytes_of(info));
        seen.push_back("info at " + std::to_string(adapter.get_status()));
        // Replaces the callbacks while one of them is running.
        adapter.set_callbacks(&host, Host::info_callback, Host::status_callback, nullptr);
        if (clear_inside_info) {
            adapter.clear();
            EXPECT_FALSE(adapter.get_header(copy));
        }
    };
    host.inside_status = [&](KEST_STATUS status) {
        EXPECT_EQ(adapter.get_status(), status);
        KEST_STREAM_INFO copy;
        seen.push_back(std::string("header ") + (adapter.get_header(copy) ? "yes" : "no"));
        // Delivers again, into the info callback, from inside this one.
        adapter.header_changed();
        // Drops the description just delivered. The status report that follows later depends on
        // this kind of clearing being allowed during a delivery.
        adapter.clear();
        // The host hangs up from inside: no callbacks for what follows.
        if (status == KEST_STATUS_CONNECTED) adapter.set_callbacks(nullptr, nullptr, nullptr, nullptr);
    };
    host.install(adapter);

    // A deadlock is the expected way for this test to fail, so the calls run under a watchdog.
    run_with_watchdog([&] {
        report(adapter, 1);
        sourceInfo record = record_with_lengths(64, 64, 0x44);
        clear_inside_info = true;
        adapter.on_stream_info(record, false);
        clear_inside_info = false;
        adapter.on_stream_info(record, false);
        report(adapter, 2);
        report(adapter, 3);
        // One below the current count stands for a connect that asked before the latest outcome,
        // so the wait must return at once.
        EXPECT_TRUE(adapter.wait4connect(adapter.signals() - 1));
    });
    // Status 1 finds no description. The first description is cleared by its own callback, the
    // second stays, so status 2 finds it and delivers it again from inside. Status 3 comes after
    // the hang-up and leaves no entry.
    EXPECT_EQ(seen, (std::vector<std::string>{"header no", "info at 1", "info at 1", "header yes",
                                              "info at 2"}));
    EXPECT_EQ(host.statuses, (std::vector<int>{1, 2}));
    EXPECT_EQ(host.info_count(), 3u);
    EXPECT_EQ(adapter.get_status(), KEST_STATUS_DISCONNECTING);
    EXPECT_FALSE(adapter.pending());
}

// Every byte of generation g's record is g; a description copied whole is
// uniform in g across both halves.
void expect_one_generation(const KEST_STREAM_INFO& info) {
    const uint8_t g = info.data1[0];
    // Repeats the byte four times: generation 5 gives 0x05050505, which is what a 32-bit field of
    // a uniformly filled record holds.
    const uint32_t word = g * 0x01010101u;
    EXPECT_EQ(info.value1, word);
    EXPECT_EQ(info.duration, word);
    EXPECT_EQ(info.value4, word);
    EXPECT_EQ(info.value7, g);
    EXPECT_EQ(info.rate_bits, word * 8u);
    EXPECT_EQ(info.value11, word);
    for (int i = 0; i < 64; ++i) {
        // ASSERT leaves this helper at the first wrong byte, so one torn copy does not print up to
        // 128 failures.
        ASSERT_EQ(info.data1[i], g);
        ASSERT_EQ(info.data2[i], g);
    }
}

TEST(KestPseudoClient, HostThreadsSeeWholeDescriptions) {
    kest_pseudo_client adapter;
    Host host;
    // Also checks the copy handed to the callback, on the reporting thread, while the other
    // threads fetch and switch callbacks.
    host.inside_info = expect_one_generation;
    std::atomic<bool> done{false};
    std::atomic<int> copies{0};

    // The job thread goes on until the host threads have copied enough, so
    // that they overlap however slowly threads start (qemu).
    std::thread job([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Runs at least 3000 rounds, then continues until 2000 copies were made or 20 seconds have
        // passed, so a stuck reader cannot keep it going forever.
        for (int n = 0; n < 3000 || (copies < 2000 && std::chrono::steady_clock::now() < give_up);
             ++n) {
            // Generations run from 1 to 255 and skip 0, so both lengths in the filled record are
            // above 64 and the full data fields are copied. With 0 the lengths would be zero and
            // old bytes would remain.
            const uint8_t g = uint8_t(1 + n % 255);
            sourceInfo record;
            std::memset(&record, g, sizeof record);
            adapter.on_stream_info(record, n % 2);
            report(adapter, n % 5);
        }
        // Set only after the last report; the readers loop until they see it, so the joins below
        // can finish.
        done = true;
    });
    auto reader = [&](bool installs) {
        int turn = 0;
        while (!done) {
            KEST_STREAM_INFO copy;
            if (adapter.get_header(copy)) {
                expect_one_generation(copy);
                ++copies;
            }
            const int status = adapter.get_status();
            EXPECT_TRUE(status >= 0 && status <= 4);
            if (installs) {
                // Only one reader installs and removes the callbacks, on alternate turns, so
                // deliveries meet a changing set while the other reader just fetches.
                if (++turn % 2) {
                    host.install(adapter);
                } else {
                    adapter.set_callbacks(nullptr, nullptr, nullptr, nullptr);
                }
            }
        }
    };
    std::thread first(reader, true);
    std::thread second(reader, false);
    job.join();
    first.join();
    second.join();
    // Fails if the time limit ended the loop with too little overlap for the check to mean
    // anything.
    EXPECT_GE(copies.load(), 2000);
}

// The C interface refuses waiting calls from inside a callback by this mark.
TEST(KestPseudoClient, OnlyTheThreadInsideACallbackIsMarked) {
    kest_pseudo_client adapter;
    Host host;
    std::vector<bool> inside;
    // Starts as true, so the final check passes only if the other thread really ran and stored
    // false.
    std::atomic<bool> other_thread_marked{true};
    host.inside_status = [&](KEST_STATUS) {
        inside.push_back(kest_pseudo_client::in_callback());
        // Joined inside the callback, so the other thread asks while this one is still marked. A
        // mark shared by the whole process would read true there.
        std::thread([&] { other_thread_marked = kest_pseudo_client::in_callback(); }).join();
    };
    host.inside_info = [&](const KEST_STREAM_INFO&) { inside.push_back(kest_pseudo_client::in_callback()); };
    host.install(adapter);
    EXPECT_FALSE(kest_pseudo_client::in_callback());
    report(adapter, 1);
    sourceInfo record = record_with_lengths(0, 0, 0);
    adapter.on_stream_info(record, false);
    EXPECT_EQ(inside, (std::vector<bool>{true, true}));
    EXPECT_FALSE(other_thread_marked.load());
    // The mark must be gone once the callbacks have returned, or this thread's later waiting calls
    // would be refused.
    EXPECT_FALSE(kest_pseudo_client::in_callback());
}

}  // namespace
