// The keyboard thread: single key presses on standard input become control changes.
#pragma once

#include <cstdio>

struct player_controls;
struct pollfd;

// Acts on one key `byte` with the action it stands for, on `state`, printing on `out`.
void handle_key(char byte, player_controls& state, FILE* out);

// Where the input stands in the escape sequences that function keys, arrows and Alt with a key
// send. A sequence is taken whole and does nothing: a CSI (ESC "[", parameter bytes 0x30-0x3F,
// intermediate bytes 0x20-0x2F, one final byte 0x40-0x7E, or rxvt's "$"), an SS3 (ESC "O",
// parameter bytes, one final byte), ESC with the one key that came with it (Alt with a key) and the
// Linux console's F1-F5 (ESC "[" "[" and one byte). The player asks for no mouse reports, so an
// X10 report's raw bytes are not looked for: ESC "[" "M" is a CSI like any other.
struct key_decoder {
    enum class stage {
        ground,       // outside any sequence: a byte is a key
        escape,       // after ESC
        control,      // within a CSI, before its final byte
        single_shift, // within an SS3, before its final byte
        trailing,     // the raw bytes that end a sequence, `trailing_left` of them
    } at = stage::ground;
    bool parameters = false; // the CSI has parameter or intermediate bytes
    int trailing_left = 0;
};

// Takes the next input `byte`; true when it is a key of its own, outside any sequence.
bool take_key_byte(key_decoder& decoder, unsigned char byte);

// Nothing more waits in the input: the sequence under way, if any, ends here. So a lone ESC
// does nothing on its own and the key after it acts.
void end_key_burst(key_decoder& decoder);

// A second source of commands that the keyboard thread serves beside the keys, such as a
// desktop bus. Every function runs on the keyboard thread.
struct key_side_channel {
    // When the thread starts.
    void (*start)();
    // Puts at most `capacity` descriptors to wait on, besides standard input, into `fds` and
    // returns their number (0 while the channel is off); lowers `timeout_ms` (-1: none) to
    // when it has something due.
    int (*wait_on)(pollfd* fds, int capacity, int* timeout_ms);
    // After every wait and every key: the `count` descriptors as the wait returned them. It
    // takes a bounded share of the work that waits, so that the next key is read soon; what
    // is left makes the next wait return at once.
    void (*serve)(const pollfd* fds, int count);
    // Once `running` is false, before the thread returns.
    void (*stop)();
};

// Thread body: waits for a key on standard input (and for the side channel `argument`, a
// `key_side_channel*` or null), reads a byte, acts on it unless it belongs to an escape
// sequence and sleeps 10 ms, while `running` is true. On a terminal it also wakes every 50 ms
// to put the key mode back when the shell changed it (a job resumed after Ctrl-Z).
void* keyboard_thread(void* argument);
