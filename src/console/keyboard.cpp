#include "console/keyboard.h"

#include "common/player_actions.h"
#include "common/player_controls.h"
#include "console/terminal.h"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr useconds_t pass_pause_us = 10000;

// How often, at the longest, a terminal's mode is looked at: keys work again this soon after
// a job is resumed.
constexpr int mode_check_ms = 50;

constexpr unsigned char escape_byte = 0x1b;

// The rest of a sequence that came with its first byte is read in the same pass, up to this
// many bytes: a sequence costs one pass, and a pass stays short whatever the input holds.
constexpr int sequence_bytes_per_pass = 16;

bool input_waiting() {
    int count = 0;
    return ioctl(STDIN_FILENO, FIONREAD, &count) == 0 && count > 0;
}

void expect_trailing_bytes(key_decoder& decoder, int count) {
    decoder.at = key_decoder::stage::trailing;
    decoder.trailing_left = count;
}

} // namespace

void handle_key(char byte, player_controls& state, FILE* out) {
    // Compared as signed characters, so bytes from 128 up match nothing.
    switch (static_cast<signed char>(byte)) {
    case '+':
    case '=':
        step_volume(state, true, out);
        break;
    case '-':
    case '_':
        step_volume(state, false, out);
        break;
    case 'p':
    case 'P':
        toggle_pause(state, out);
        break;
    case 'q':
    case 'Q':
        request_quit(state);
        break;
    default:
        break;
    }
}

bool take_key_byte(key_decoder& decoder, unsigned char byte) {
    using stage = key_decoder::stage;
    switch (decoder.at) {
    case stage::ground:
        if (byte == escape_byte) {
            decoder.at = stage::escape;
            return false;
        }
        return true;
    case stage::escape:
        if (byte == '[') {
            decoder.at = stage::control;
            decoder.parameters = false;
        } else if (byte == 'O') {
            decoder.at = stage::single_shift;
        } else if (byte != escape_byte) {
            // Alt with a key. A second ESC is Alt with a key that sends a sequence itself.
            decoder.at = stage::ground;
        }
        return false;
    case stage::control:
        // rxvt ends its Shift keys with "$", which stands among the intermediate bytes.
        if (byte >= 0x20 && byte <= 0x3f && byte != '$') {
            decoder.parameters = true;
        } else if (!decoder.parameters && byte == '[') {
            expect_trailing_bytes(decoder, 1);
        } else {
            // The final byte; or a byte that no sequence holds, which ends it (no key is such
            // a byte); ESC starts the next one.
            decoder.at = byte == escape_byte ? stage::escape : stage::ground;
        }
        return false;
    case stage::single_shift:
        if (byte < 0x30 || byte > 0x3f) {
            decoder.at = byte == escape_byte ? stage::escape : stage::ground;
        }
        return false;
    case stage::trailing:
        if (--decoder.trailing_left <= 0) {
            decoder.at = stage::ground;
        }
        return false;
    }
    return false;
}

void end_key_burst(key_decoder& decoder) {
    decoder = key_decoder{};
}

void* keyboard_thread(void* argument) {
    const auto* side = static_cast<const key_side_channel*>(argument);
    if (side) {
        side->start();
    }
    constexpr int side_capacity = 4;
    key_decoder decoder;
    while (controls.running.load(std::memory_order_relaxed)) {
        // A terminal sends a sequence in one piece: once nothing follows, it has ended.
        if (decoder.at != key_decoder::stage::ground && !input_waiting()) {
            end_key_burst(decoder);
        }
        pollfd fds[1 + side_capacity] = {{STDIN_FILENO, POLLIN, 0}};
        int timeout_ms = keep_raw_mode() ? mode_check_ms : -1;
        int side_count = side ? side->wait_on(fds + 1, side_capacity, &timeout_ms) : 0;
        int ready = poll(fds, static_cast<nfds_t>(1 + side_count), timeout_ms);
        if (ready < 0 && errno != EINTR) {
            // Nothing to wait on that works: fall back to the plain read's pace.
            fds[0].revents = POLLIN;
        }
        bool key_due = fds[0].revents != 0;
        if (key_due) {
            char byte;
            // End of input and read errors are ignored: the next pass reads again.
            if (read(STDIN_FILENO, &byte, 1) == 1 &&
                take_key_byte(decoder, static_cast<unsigned char>(byte))) {
                handle_key(byte, controls, stdout);
            }
            // Within a sequence no byte is a key.
            for (int taken = 0;
                 taken < sequence_bytes_per_pass && decoder.at != key_decoder::stage::ground &&
                 input_waiting() && read(STDIN_FILENO, &byte, 1) == 1;
                 taken++) {
                take_key_byte(decoder, static_cast<unsigned char>(byte));
            }
        }
        if (side) {
            side->serve(fds + 1, side_count);
        }
        if (key_due) {
            usleep(pass_pause_us);
        }
    }
    if (side) {
        side->stop();
    }
    return nullptr;
}
