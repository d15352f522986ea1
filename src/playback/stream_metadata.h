// The song title and station name that a stream carries, read after each packet and handed
// as plain text to the title slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct decoder_pipeline;
struct title_slot;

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
};

// After every packet read from `pipeline`'s input: publishes to `slot` the metadata that the
// read updated (and, for a new input, what it carried from its start) and takes the flags back.
void note_packet_metadata(const decoder_pipeline& pipeline, metadata_reader* reader,
                          title_slot& slot);
