// The song title and station name that a stream carries, read after each packet and handed
// as plain text to the title slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct decoder_pipeline;
struct AVPacket;

// The value of `StreamTitle` in the ICY metadata block `block` (StreamTitle='...';...), or
// nothing when it has none. The value ends at the "';" after which the block ends or the next
// key starts, so quotes and "';" inside a title survive.
std::optional<std::string> icy_stream_title(std::string_view block);

// The last of the values that the media library joined with ";" in `value`.
std::string_view last_joined_value(std::string_view value);

// The value of the line "icy-name:" in the ICY response headers `headers`, without the spaces
// around it; empty when there is none.
std::string icy_name(std::string_view headers);

// What the metadata reader keeps between packets; the playback loop owns it.
struct metadata_reader {
    uint64_t opens_noted = 0; // the input's open whose start has been read
    int64_t read_us = 0;      // audio read so far, in microseconds
};

// After every packet read from `pipeline`'s input: publishes the metadata that the read
// updated (and, for a new input, what it carried from its start), takes the flags back, and
// counts the audio `packet` towards the position played, less the `waiting_bytes` of output
// audio decoded but not heard yet (in the device's queue and the reserve in front of it).
void note_packet_metadata(const decoder_pipeline& pipeline, metadata_reader* reader,
                          const AVPacket& packet, uint64_t waiting_bytes);
