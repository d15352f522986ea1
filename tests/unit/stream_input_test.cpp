// The interrupt record of an input as the media library's callbacks see it: the loop's feeding
// while a read blocks, the quit and the deadline, and the checked opener of nested addresses.
#include "playback/stream_input.h"

#include "common/monotonic_clock.h"
#include "common/player_controls.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// 0.1 s of silence as a WAV file of 8 kHz mono s16.
std::string silent_wav() {
    auto le = [](uint32_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; i++) {
            out += static_cast<char>((value >> (8 * i)) & 0xff);
        }
        return out;
    };
    const uint32_t data_bytes = 1600;
    return "RIFF" + le(36 + data_bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
           le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(data_bytes, 4) +
           std::string(data_bytes, '\0');
}

struct opened_file {
    std::string dir, path;
    stream_input input;
    AVFormatContext* context = nullptr;

    opened_file() {
        char pattern[] = "/tmp/stream_input_XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/silence.wav";
        std::ofstream(path, std::ios::binary) << silent_wav();
        reset_stream_input(&input, path.c_str(), false);
        setup_deadline deadline(&input);
        context = open_input(&input, nullptr);
        EXPECT_NE(context, nullptr);
    }
    ~opened_file() {
        close_input_context(&context);
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
    int interrupt() const {
        return context->interrupt_callback.callback(context->interrupt_callback.opaque);
    }
};

void count_feed(void* context) {
    ++*static_cast<int*>(context);
}

TEST(input_interrupt, the_interrupt_check_feeds_the_reading_thread_of_its_own_input_only) {
    opened_file first, second;
    ASSERT_TRUE(first.context && second.context);
    int first_fed = 0, second_fed = 0;
    set_read_wait_feed(&first.input, count_feed, &first_fed);
    set_read_wait_feed(&second.input, count_feed, &second_fed);

    EXPECT_EQ(first.interrupt(), 0);
    EXPECT_EQ(first_fed, 1);
    EXPECT_EQ(second_fed, 0) << "each input has its own record";
    // The library's own threads (UDP's receiver) check for an interrupt too: never fed there.
    std::thread([&] { EXPECT_EQ(first.interrupt(), 0); }).join();
    EXPECT_EQ(first_fed, 1);

    set_read_wait_feed(&first.input, nullptr, nullptr);
    EXPECT_EQ(first.interrupt(), 0);
    EXPECT_EQ(first_fed, 1);
}

TEST(input_interrupt, a_quit_interrupts_only_once_armed_and_a_passed_deadline_always) {
    opened_file file;
    ASSERT_TRUE(file.context);
    controls.running.store(false);
    EXPECT_EQ(file.interrupt(), 0) << "a quit during set-up lets set-up complete";
    arm_read_interrupt(&file.input);
    EXPECT_EQ(file.interrupt(), 1);
    controls.running.store(true);
    EXPECT_EQ(file.interrupt(), 0);

    file.input.interrupt.deadline_ms.store(now_ms() - 1);
    EXPECT_EQ(file.interrupt(), 1);
    file.input.interrupt.deadline_ms.store(now_ms() + setup_time_budget_ms);
    EXPECT_EQ(file.interrupt(), 0);
}

// A local file is not bounded in time; another address is, while its set-up lasts.
TEST(setup_deadline, bounds_all_but_local_files_while_it_lives) {
    stream_input input;
    for (const char* address : {"http://127.0.0.1:9/", "/tmp/a.wav"}) {
        SCOPED_TRACE(address);
        reset_stream_input(&input, address, false);
        {
            setup_deadline bound(&input);
            int64_t deadline = input.interrupt.deadline_ms.load();
            if (address[0] == '/') {
                EXPECT_EQ(deadline, 0);
            } else {
                EXPECT_GE(deadline, now_ms() + setup_time_budget_ms - 1000);
            }
        }
        EXPECT_EQ(input.interrupt.deadline_ms.load(), 0);
    }
}

// The nested opener goes through the library's own, taken from the input's record, and opens
// nothing for a context that is not one of an input's.
TEST(input_interrupt, nested_addresses_open_through_the_record_of_their_input) {
    opened_file file;
    ASSERT_TRUE(file.context);
    AVIOContext* bytes = nullptr;
    ASSERT_EQ(
        file.context->io_open(file.context, &bytes, file.path.c_str(), AVIO_FLAG_READ, nullptr), 0);
    EXPECT_EQ(avio_size(bytes), static_cast<int64_t>(silent_wav().size()));
    avio_closep(&bytes);

    AVFormatContext* stranger = avformat_alloc_context();
    ASSERT_NE(stranger, nullptr);
    EXPECT_EQ(file.context->io_open(stranger, &bytes, file.path.c_str(), AVIO_FLAG_READ, nullptr),
              AVERROR(EPERM));
    avformat_free_context(stranger);
}

} // namespace
