/*
 * Reads the titles and station name that libavformat holds for the playing input and publishes
 * them to the title slot. Control enters at note_packet_metadata, which checks the library's event
 * flags after a packet and clears those it acts on. ICY blocks then go through icy_stream_title,
 * stream comments through last_joined_value and response headers through icy_name. These parsers
 * keep no state; opens_noted in the reader tells a newly opened input from one already noted.
 */
#include "playback/stream_metadata.h"

#include "common/ascii_text.h"
#include "common/plain_text.h"
#include "common/title_slot.h"
#include "playback/decoder_pipeline.h"

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace {

// Whether `rest` starts with a key and its opening quote (Key='), as the next field does.
bool starts_field(std::string_view rest) {
    size_t at = 0;
    while (at < rest.size() && ascii_letter(rest[at])) {
        at++;
    }
    return at > 0 && rest.substr(at).starts_with("='");
}

// The ICY block that the HTTP layer of `input` last received, empty when there is none.
std::string icy_option(AVFormatContext* input, const char* name) {
    std::string text;
    uint8_t* value = nullptr;
    // The search starts at the I/O context and goes down to the protocol below it. The library
    // allocates the value, so it is copied and then freed here, also when the lookup failed and it
    // is still null.
    if (input->pb && av_opt_get(input->pb, name, AV_OPT_SEARCH_CHILDREN, &value) >= 0 && value) {
        text = reinterpret_cast<const char*>(value);
    }
    av_free(value);
    return text;
}

std::string dictionary_value(const AVDictionary* dictionary, const char* key) {
    const AVDictionaryEntry* entry = av_dict_get(dictionary, key, nullptr, 0);
    return entry ? entry->value : "";
}

// The song of an ICY stream: the block's StreamTitle, or the library's reading of it.
void publish_icy_title(AVFormatContext* input, title_slot& slot) {
    // An empty StreamTitle='' still counts as a title and is published as empty; only a block
    // without a complete StreamTitle falls back to the dictionary.
    std::optional<std::string> title = icy_stream_title(icy_option(input, "icy_metadata_packet"));
    if (!title) {
        title = dictionary_value(input->metadata, "StreamTitle");
    }
    publish_title(slot, plain_text(*title), "");
}

// The song of an Ogg stream's comments.
void publish_comment_title(const AVStream* stream, title_slot& slot) {
    std::string title = dictionary_value(stream->metadata, "TITLE");
    std::string artist = dictionary_value(stream->metadata, "ARTIST");
    publish_title(slot, plain_text(last_joined_value(title)),
                  plain_text(last_joined_value(artist)));
}

} // namespace

std::optional<std::string> icy_stream_title(std::string_view block) {
    block = block.substr(0, block.find('\0'));
    constexpr std::string_view key = "StreamTitle='";
    size_t start = 0;
    while ((start = block.find(key, start)) != std::string_view::npos) {
        if (start == 0 || block[start - 1] == ';') {
            break;
        }
        start++;
    }
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    size_t value = start + key.size();
    size_t end = value;
    std::optional<size_t> last;
    // In StreamTitle='A';B';StreamUrl='' the first "';" is followed by B'; which opens no field,
    // so it is only remembered; the second is followed by StreamUrl=' and ends the value, giving
    // A';B.
    while ((end = block.find("';", end)) != std::string_view::npos) {
        std::string_view rest = block.substr(end + 2);
        if (rest.empty() || starts_field(rest)) {
            return std::string(block.substr(value, end - value));
        }
        last = end;
        end++;
    }
    // No "';" stood before a field or the block's end, as when a space trails the block: the last
    // one found closes the value.
    if (last) {
        return std::string(block.substr(value, *last - value));
    }
    return std::nullopt;
}

std::string_view last_joined_value(std::string_view value) {
    size_t separator = value.rfind(';');
    return separator == std::string_view::npos ? value : value.substr(separator + 1);
}

std::string icy_name(std::string_view headers) {
    for (size_t at = 0; at < headers.size();) {
        size_t end = headers.find('\n', at);
        std::string_view line = headers.substr(at, end == std::string_view::npos ? end : end - at);
        at = end == std::string_view::npos ? headers.size() : end + 1;
        constexpr std::string_view key = "icy-name:";
        // The length is checked first because the comparison reads up to as many characters as the
        // key has, and a view need not end in a NUL.
        if (line.size() < key.size() || av_strncasecmp(line.data(), key.data(), key.size()) != 0) {
            continue;
        }
        line.remove_prefix(key.size());
        // A blank value may still hold the line's CR: it counts as blank too.
        size_t first = line.find_first_not_of(" \t\r");
        size_t last = line.find_last_not_of(" \t\r");
        return first == std::string_view::npos ? ""
                                               : std::string(line.substr(first, last - first + 1));
    }
    return "";
}

void note_packet_metadata(const decoder_pipeline& pipeline, metadata_reader* reader,
                          title_slot& slot) {
    AVFormatContext* input = pipeline.input.context;
    int index = pipeline.decoder.stream_index;
    // Leaving before opens_noted is touched keeps the input fresh for a later call.
    if (!input || index < 0 || index >= static_cast<int>(input->nb_streams)) {
        return;
    }
    AVStream* stream = input->streams[index];
    bool fresh = reader->opens_noted != pipeline.input.opens;
    if (fresh) {
        // A new input (the first, or one opened again) names itself from its start.
        reader->opens_noted = pipeline.input.opens;
        std::string name = icy_name(icy_option(input, "icy_metadata_headers"));
        if (!name.empty()) {
            publish_stream_name(slot, plain_text(name));
        }
    }
    if (input->event_flags & AVFMT_EVENT_FLAG_METADATA_UPDATED) {
        // The library leaves the flag set, so without this the same title would be published after
        // each packet.
        input->event_flags &= ~AVFMT_EVENT_FLAG_METADATA_UPDATED;
        publish_icy_title(input, slot);
    }
    // Comments read while opening may come without the event flag, so a fresh stream with a TITLE
    // is published too.
    if ((stream->event_flags & AVSTREAM_EVENT_FLAG_METADATA_UPDATED) ||
        (fresh && av_dict_get(stream->metadata, "TITLE", nullptr, 0))) {
        stream->event_flags &= ~AVSTREAM_EVENT_FLAG_METADATA_UPDATED;
        publish_comment_title(stream, slot);
    }
}
