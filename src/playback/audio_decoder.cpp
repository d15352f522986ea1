/*
 * Opens a decoder for an input's first audio stream, then feeds it packets and hands out frames.
 * After a successful open, each packet goes through decode_packet, and receive_frame is called
 * until it returns false. The audio_decoder carries the codec context between these calls until
 * close_audio_decoder frees it.
 */
#include "playback/audio_decoder.h"

#include "playback/resampler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

int first_audio_stream(const AVFormatContext* input) {
    for (unsigned i = 0; i < input->nb_streams; i++) {
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// After the decoder opened: a layout without channels counts as channel count 0, and then
// takes the stream's count. Returns the message when there are still none.
const char* settle_channels(AVCodecContext* context, const AVCodecParameters* parameters) {
    if (context->ch_layout.nb_channels < 1) {
        int channels = parameters->ch_layout.nb_channels;
        // Uninit releases any channel map before the fields are rewritten. With 0 channels in the
        // context and 2 in the stream, the result is an unspecified order with 2 channels.
        av_channel_layout_uninit(&context->ch_layout);
        context->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        context->ch_layout.nb_channels = channels > 0 ? channels : 0;
    }
    if (context->ch_layout.nb_channels < 1) {
        return "Número de canais inválido\n";
    }
    AVChannelLayout layout{};
    normalize_layout(&context->ch_layout, &layout);
    av_channel_layout_uninit(&context->ch_layout);
    // The plain struct copy hands whatever the layout holds to the context, so the local one must
    // not be uninitialised as well.
    context->ch_layout = layout;
    return nullptr;
}

} // namespace

const char* open_audio_decoder(AVFormatContext* input, audio_decoder* decoder) {
    *decoder = audio_decoder{};
    // This fills in the codec parameters that the stream choice below relies on.
    if (avformat_find_stream_info(input, nullptr) < 0) {
        return "Erro ao obter info do stream\n";
    }
    int stream_index = first_audio_stream(input);
    if (stream_index < 0) {
        return "Stream de áudio não encontrado\n";
    }
    AVCodecParameters* parameters = input->streams[stream_index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec) {
        return "Decoder não encontrado\n";
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) {
        return "Falha ao alocar contexto do codec\n";
    }
    // From here on, failures share one release of the context; the decoder receives it only after
    // every step has succeeded.
    const char* failure = nullptr;
    if (avcodec_parameters_to_context(context, parameters) < 0) {
        failure = "Erro ao copiar parâmetros\n";
    } else if (avcodec_open2(context, codec, nullptr) < 0) {
        failure = "Erro ao abrir codec\n";
    } else {
        failure = settle_channels(context, parameters);
    }
    if (failure) {
        avcodec_free_context(&context);
        return failure;
    }
    decoder->stream_index = stream_index;
    decoder->codec = codec;
    decoder->context = context;
    return nullptr;
}

bool decode_packet(audio_decoder* decoder, const AVPacket& packet) {
    // Packets of other streams never reach the codec. A send refused because frames are still
    // waiting also gives false, so drain them before the next packet.
    return packet.stream_index == decoder->stream_index &&
           avcodec_send_packet(decoder->context, &packet) == 0;
}

bool receive_frame(audio_decoder* decoder, AVFrame* frame) {
    return avcodec_receive_frame(decoder->context, frame) == 0;
}

void close_audio_decoder(audio_decoder* decoder) {
    // The call also nulls the pointer, which makes a second close harmless.
    avcodec_free_context(&decoder->context);
}
