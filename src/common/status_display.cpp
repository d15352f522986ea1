/*
 * Builds each text in a function without side effects and leaves writing and flushing to another.
 */
#include "common/status_display.h"

#include "common/player_controls.h"

namespace {

constexpr int volume_bar_width = 20;

} // namespace

// The cast drops the fraction: 1.0 fills 1.0 / 2.0 * 20 = 10 cells, 2.0 fills all 20.
int volume_bar_cells(float volume) {
    // From the stored single-precision value: just below a tenth fills one cell fewer.
    return static_cast<int>(static_cast<double>(volume) / static_cast<double>(volume_max) *
                            volume_bar_width);
}

std::string format_volume_bar(float volume) {
    std::string bar = "\rVolume: [";
    int filled = volume_bar_cells(volume);
    for (int i = 0; i < volume_bar_width; i++) {
        bar += i < filled ? '#' : ' ';
    }
    char number[32];
    snprintf(number, sizeof number, "] %.1f  ", static_cast<double>(volume));
    return bar + number;
}

std::string format_player_state(bool paused) {
    return std::string("\nPlayer: ") + (paused ? "PAUSADO" : "TOCANDO") + "\n";
}

void draw_volume_bar(float volume, FILE* out) {
    fputs(format_volume_bar(volume).c_str(), out);
    // The bar ends without a line feed, so line-buffered output would hold it back without this
    // flush.
    fflush(out);
}

void print_player_state(bool paused, FILE* out) {
    fputs(format_player_state(paused).c_str(), out);
    fflush(out);
}
