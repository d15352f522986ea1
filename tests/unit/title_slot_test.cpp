// The title slot: what it keeps, which name wins, and the wake descriptor.
#include "common/title_slot.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace {

bool woken(title_slot& slot) {
    pollfd fd = {slot.wake_fd.load(), POLLIN, 0};
    return poll(&fd, 1, 0) == 1;
}

TEST(title_slot, a_change_wakes_the_reader_once_and_the_chosen_name_wins) {
    title_slot slot;
    open_title_wake(slot);
    ASSERT_GE(slot.wake_fd.load(), 0);
    EXPECT_FALSE(woken(slot));
    publish_title(slot, "Song", "Artist");
    EXPECT_TRUE(woken(slot));
    clear_title_wake(slot);
    EXPECT_FALSE(woken(slot));
    uint64_t generation = read_title_slot(slot).generation;
    publish_title(slot, "Song", "Artist"); // the same again: no change, no wake
    EXPECT_FALSE(woken(slot));
    EXPECT_EQ(read_title_slot(slot).generation, generation);

    publish_stream_name(slot, "Stream's own");
    EXPECT_EQ(read_title_slot(slot).station_name, "Stream's own");
    publish_station_name(slot, "From the list");
    publish_stream_name(slot, "Stream's own");
    title_snapshot texts = read_title_slot(slot);
    EXPECT_EQ(texts.station_name, "From the list");
    EXPECT_EQ(texts.title, "Song");
    EXPECT_EQ(texts.artist, "Artist");
    close_title_wake(slot);
    EXPECT_EQ(slot.wake_fd.load(), -1);
    publish_title(slot, "After", ""); // no descriptor any more: nothing to wake
    EXPECT_EQ(read_title_slot(slot).title, "After");
}

} // namespace
