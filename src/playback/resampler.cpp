/*
 * Turns decoded frames of varying layout, format and rate into 16-bit stereo at the output rate
 * and pushes them into the reserve. The recorded input side decides when the converter is
 * replaced: a frame's needs are compared with it, and a mismatch flushes the old converter before
 * a new one is set up. The refit must therefore come before each conversion, which uses the
 * context without checking it. Both write through the same sample block, which the caller owns.
 */
#include "playback/resampler.h"

#include "common/output_format.h"
#include "playback/audio_reserve.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace {

// Frees the context alone; the recorded input side stays.
void free_context(audio_resampler* resampler) {
    swr_free(&resampler->context);
}

// Keeps what a resampler about to be replaced still holds.
void flush_into_reserve(SwrContext* context, audio_reserve* reserve, int16_t* samples) {
    uint8_t* output = reinterpret_cast<uint8_t*>(samples);
    int frames;
    // A null input with a count of 0 makes libswresample give up its delayed samples; each round
    // takes at most one block, until nothing is left or an error comes back.
    while ((frames = swr_convert(context, &output, sample_buffer_frames, nullptr, 0)) > 0) {
        reserve_push(reserve, samples, static_cast<size_t>(frames));
    }
}

} // namespace

void normalize_layout(const AVChannelLayout* in, AVChannelLayout* out) {
    // A native order with an empty mask names no speakers either, so 2 such channels become plain
    // stereo, just as 2 of unspecified order do.
    bool unordered = in->order == AV_CHANNEL_ORDER_UNSPEC ||
                     (in->order == AV_CHANNEL_ORDER_NATIVE && in->u.mask == 0);
    if (in->nb_channels >= 1 && unordered) {
        av_channel_layout_default(out, in->nb_channels);
    } else if (av_channel_layout_copy(out, in) < 0) {
        *out = AVChannelLayout{};
    }
}

resampler_input frame_resampler_input(const AVFrame* frame, const resampler_input& current) {
    resampler_input in;
    if (frame->ch_layout.nb_channels < 1) {
        if (av_channel_layout_copy(&in.layout, &current.layout) < 0) {
            in.layout = AVChannelLayout{};
        }
    } else {
        normalize_layout(&frame->ch_layout, &in.layout);
    }
    in.format = static_cast<AVSampleFormat>(frame->format);
    in.rate = frame->sample_rate > 0 ? frame->sample_rate : current.rate;
    return in;
}

bool same_resampler_input(const resampler_input& a, const resampler_input& b) {
    return av_channel_layout_compare(&a.layout, &b.layout) == 0 && a.format == b.format &&
           a.rate == b.rate;
}

bool setup_resampler(audio_resampler* resampler, const AVChannelLayout* layout,
                     AVSampleFormat format, int rate) {
    free_context(resampler);
    resampler_input& in = resampler->in;
    // The old layout is freed before `layout` is read, so `layout` must not point into
    // `resampler->in`.
    av_channel_layout_uninit(&in.layout);
    if (av_channel_layout_copy(&in.layout, layout) < 0) {
        in.layout = AVChannelLayout{};
    }
    in.format = format;
    in.rate = rate;

    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* context = nullptr;
    if (swr_alloc_set_opts2(&context, &stereo, AV_SAMPLE_FMT_S16, output_rate, &in.layout, format,
                            rate, 0, nullptr) < 0 ||
        !context) {
        swr_free(&context);
        return false;
    }
    resampler->context = context;
    if (swr_init(context) < 0) {
        free_context(resampler);
        return false;
    }
    return true;
}

bool refit_resampler(audio_resampler* resampler, const AVFrame* frame, audio_reserve* reserve,
                     int16_t* samples) {
    resampler_input wanted = frame_resampler_input(frame, resampler->in);
    if (!same_resampler_input(wanted, resampler->in)) {
        if (resampler->context) {
            flush_into_reserve(resampler->context, reserve, samples);
        }
        // The context tells the outcome below. A failed set-up is recorded too, so later frames of
        // the same kind are refused without another try until a different one comes.
        setup_resampler(resampler, &wanted.layout, wanted.format, wanted.rate);
    }
    av_channel_layout_uninit(&wanted.layout);
    return resampler->context != nullptr;
}

void convert_frame_into_reserve(audio_resampler* resampler, const AVFrame* frame,
                                audio_reserve* reserve, int16_t* samples) {
    // The input pointer stays non-null while draining: a null one would flush the delay.
    auto input = const_cast<const uint8_t**>(frame->extended_data);
    uint8_t* output = reinterpret_cast<uint8_t*>(samples);
    int frames =
        swr_convert(resampler->context, &output, sample_buffer_frames, input, frame->nb_samples);
    // If a frame yields 100000 output frames, the rounds give 48000, 48000 and 4000, and a fourth
    // gives 0 and ends the loop.
    while (frames > 0) {
        reserve_push(reserve, samples, static_cast<size_t>(frames));
        frames = swr_convert(resampler->context, &output, sample_buffer_frames, input, 0);
    }
}

void close_resampler(audio_resampler* resampler) {
    free_context(resampler);
    av_channel_layout_uninit(&resampler->in.layout);
}
