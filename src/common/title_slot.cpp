/*
 * Passes texts from the writers to the keyboard thread. A writer compares under the lock, stores
 * and counts `generation` up only on a real change, and wakes the reader once the new text is in
 * place. The position takes neither the lock nor the wake-up: it is a lone atomic.
 */
#include "common/title_slot.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

void wake(title_slot& slot) {
    int fd = slot.wake_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        uint64_t one = 1;
        // The counter only says that something changed; a full counter already says so.
        [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
    }
}

// Stores `value` into `field` under the lock; wakes the reader only when the text changed.
void store(title_slot& slot, std::string title_snapshot::*field, const std::string& value) {
    {
        std::lock_guard<std::mutex> held(slot.lock);
        if (slot.texts.*field == value) {
            return;
        }
        slot.texts.*field = value;
        // Counted under the same lock as the text, so a snapshot's number belongs to its texts.
        slot.texts.generation++;
    }
    // Done after the lock is released, so the woken reader does not run straight into it.
    wake(slot);
}

} // namespace

title_slot& now_playing() {
    static title_slot* slot = new title_slot;
    return *slot;
}

void open_title_wake(title_slot& slot) {
    // Non-blocking, so a full counter cannot stall a writer and an empty one cannot stall
    // `clear_title_wake`. When eventfd fails, its -1 is stored, which the other functions take as
    // no descriptor.
    slot.wake_fd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), std::memory_order_relaxed);
}

void close_title_wake(title_slot& slot) {
    // The exchange takes the number out before closing it, so a second call finds -1 and closes
    // nothing.
    int fd = slot.wake_fd.exchange(-1, std::memory_order_relaxed);
    if (fd >= 0) {
        close(fd);
    }
}

void clear_title_wake(title_slot& slot) {
    int fd = slot.wake_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t got = read(fd, &count, sizeof count);
    }
}

void publish_address(title_slot& slot, const std::string& address) {
    store(slot, &title_snapshot::address, address);
}

void publish_station_name(title_slot& slot, const std::string& name) {
    {
        std::lock_guard<std::mutex> held(slot.lock);
        // An empty name lifts the mark, and the stream's own name counts again.
        slot.name_chosen = !name.empty();
    }
    store(slot, &title_snapshot::station_name, name);
}

void publish_stream_name(title_slot& slot, const std::string& name) {
    {
        std::lock_guard<std::mutex> held(slot.lock);
        if (slot.name_chosen) {
            return;
        }
    }
    store(slot, &title_snapshot::station_name, name);
}

void publish_title(title_slot& slot, const std::string& title, const std::string& artist) {
    bool changed = false;
    {
        // Both fields change under one lock and count as one generation; two calls of `store`
        // would let a reader see the new title beside the old artist.
        std::lock_guard<std::mutex> held(slot.lock);
        if (slot.texts.title != title || slot.texts.artist != artist) {
            slot.texts.title = title;
            slot.texts.artist = artist;
            slot.texts.generation++;
            changed = true;
        }
    }
    if (changed) {
        wake(slot);
    }
}

void publish_position(title_slot& slot, int64_t played_us) {
    // Load and store are separate steps, which is enough only while a single thread writes the
    // position.
    if (played_us > slot.position_us.load(std::memory_order_relaxed)) {
        slot.position_us.store(played_us, std::memory_order_relaxed);
    }
}

title_snapshot read_title_slot(title_slot& slot) {
    std::lock_guard<std::mutex> held(slot.lock);
    return slot.texts;
}
