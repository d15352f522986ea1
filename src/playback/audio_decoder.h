// The decoder of an input's first audio stream: its choice and opening, and the decoding of a
// packet into frames.
#pragma once

struct AVFormatContext;
struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

struct audio_decoder {
    int stream_index = -1;             // the chosen stream's; -1 until one is chosen
    const AVCodec* codec = nullptr;    // belongs to the library
    AVCodecContext* context = nullptr; // owned
};

// Reads the stream information of `input`, chooses its first audio stream and opens a decoder
// for it into `decoder`, with a channel count and a normalised layout. Returns the message of
// the failed step, or null; on failure nothing is left in `decoder` to free.
const char* open_audio_decoder(AVFormatContext* input, audio_decoder* decoder);

// Sends `packet` to the decoder when it belongs to the decoder's stream; returns whether
// frames may be received for it.
bool decode_packet(audio_decoder* decoder, const AVPacket& packet);

// Receives the next decoded frame into `frame`; false when there is none (or an error).
bool receive_frame(audio_decoder* decoder, AVFrame* frame);

// Frees the decoder context; safe on one already closed.
void close_audio_decoder(audio_decoder* decoder);
