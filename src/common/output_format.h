// The one format the device is opened with and every decoded stream is converted to.
#pragma once

#include <cstdint>

constexpr int output_rate = 44100;    // frames a second
constexpr int output_channels = 2;    // interleaved stereo
constexpr int output_frame_bytes = 4; // two signed 16-bit values
constexpr uint64_t output_bytes_per_second = uint64_t{output_rate} * output_frame_bytes;
