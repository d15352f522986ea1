// The song title in an ICY block, the values the media library joins, the icy-name header.
#include "playback/stream_metadata.h"

#include "common/title_slot.h"
#include "playback/decoder_pipeline.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <optional>
#include <string>

namespace {

TEST(icy_stream_title, reads_the_value_up_to_the_quote_that_ends_the_field) {
    struct block_case {
        const char* name;
        std::string block;
        std::optional<std::string> title;
    } cases[] = {
        {"title and URL", "StreamTitle='Artist - Song';StreamUrl='http://x/';", "Artist - Song"},
        {"title alone", "StreamTitle='Song';", "Song"},
        {"NUL padding", std::string("StreamTitle='Song';\0\0\0\0", 23), "Song"},
        {"empty title", "StreamTitle='';StreamUrl='';", ""},
        {"quotes inside", "StreamTitle='It's \"x\"';StreamUrl='';", "It's \"x\""},
        {"the separator inside", "StreamTitle='a';b';StreamUrl='';", "a';b"},
        {"the separator inside, at the end", "StreamTitle='Rock';n'Roll';", "Rock';n'Roll"},
        {"the URL first", "StreamUrl='u';StreamTitle='Song';", "Song"},
        {"a key that only ends like it", "XStreamTitle='no';", std::nullopt},
        {"no title", "StreamUrl='u';", std::nullopt},
        {"no end", "StreamTitle='Song", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const block_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(icy_stream_title(c.block), c.title);
    }
}

TEST(last_joined_value, takes_what_follows_the_last_separator) {
    EXPECT_EQ(last_joined_value("Song A;Song B"), "Song B");
    EXPECT_EQ(last_joined_value("A;B;C"), "C");
    EXPECT_EQ(last_joined_value("Song"), "Song");
    EXPECT_EQ(last_joined_value(""), "");
}

TEST(icy_name, finds_the_header_in_any_case_without_its_spaces) {
    EXPECT_EQ(icy_name("icy-br: 128\nicy-name: Onda Azul\nicy-pub: 0\n"), "Onda Azul");
    EXPECT_EQ(icy_name("ICY-NAME:Onda\r\n"), "Onda");
    EXPECT_EQ(icy_name("icy-name:   \n"), "");
    EXPECT_EQ(icy_name("icy-name: \r\nicy-pub: 0\r\n"), "");
    EXPECT_EQ(icy_name("icy-genre: pop\n"), "");
    EXPECT_EQ(icy_name(""), "");
}

// An input opened again may live where the one before it lived: what it carried from its start
// is read again because the pipeline counts its opens, whatever the address.
TEST(note_packet_metadata, an_input_opened_again_at_the_same_address_is_read_from_its_start) {
    AVFormatContext* input = avformat_alloc_context();
    ASSERT_NE(input, nullptr);
    AVStream* stream = avformat_new_stream(input, nullptr);
    ASSERT_NE(stream, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    decoder_pipeline pipeline;
    metadata_reader reader;
    pipeline.input.context = input;
    pipeline.decoder.stream_index = 0;
    title_slot slot; // what the reader is handed, not the process-wide slot

    av_dict_set(&stream->metadata, "TITLE", "Primeira", 0);
    pipeline.input.opens = 1;
    note_packet_metadata(pipeline, &reader, slot);
    EXPECT_EQ(read_title_slot(slot).title, "Primeira");

    // The same context, its comments changed without the library's flag: not a new input.
    av_dict_set(&stream->metadata, "TITLE", "Segunda", 0);
    note_packet_metadata(pipeline, &reader, slot);
    EXPECT_EQ(read_title_slot(slot).title, "Primeira");

    // Opened again, at the very same address.
    pipeline.input.opens = 2;
    note_packet_metadata(pipeline, &reader, slot);
    EXPECT_EQ(read_title_slot(slot).title, "Segunda");
    avformat_free_context(input);
}

} // namespace
