// The resampler's input side read from a decoded frame: which frames fit the set-up as it is
// and which need a new one; and what a refit and a conversion leave in the reserve.
#include "playback/resampler.h"

#include "playback/audio_reserve.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <memory>
#include <vector>

namespace {

struct frame_deleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// A layout that names only its channel count, as PCM containers give it.
AVChannelLayout count_only(int channels) {
    AVChannelLayout layout{};
    layout.order = AV_CHANNEL_ORDER_UNSPEC;
    layout.nb_channels = channels;
    return layout;
}

// Native order without any channel bit.
AVChannelLayout no_channel_bits(int channels) {
    AVChannelLayout layout{};
    layout.order = AV_CHANNEL_ORDER_NATIVE;
    layout.nb_channels = channels;
    return layout;
}

AVChannelLayout default_for(int channels) {
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    return layout;
}

struct frame_case {
    const char* name;
    int set_up_channels; // the set-up took the default layout for this count
    AVChannelLayout frame_layout;
    AVSampleFormat frame_format;
    int frame_rate;
    bool fits;
};

TEST(frame_resampler_input, frames_that_name_their_layout_differently_fit_the_same_set_up) {
    const AVChannelLayout none{};
    const frame_case cases[] = {
        {"mono by count only", 1, count_only(1), AV_SAMPLE_FMT_S16, 48000, true},
        {"stereo by count only", 2, count_only(2), AV_SAMPLE_FMT_S16, 48000, true},
        {"six channels by count only", 6, count_only(6), AV_SAMPLE_FMT_S16, 48000, true},
        {"mono without channel bits", 1, no_channel_bits(1), AV_SAMPLE_FMT_S16, 48000, true},
        {"mono named as mono", 1, default_for(1), AV_SAMPLE_FMT_S16, 48000, true},
        {"no channels: those of the set-up", 2, none, AV_SAMPLE_FMT_S16, 48000, true},
        {"rate 0: that of the set-up", 1, count_only(1), AV_SAMPLE_FMT_S16, 0, true},
        {"stereo after mono", 1, count_only(2), AV_SAMPLE_FMT_S16, 48000, false},
        {"named stereo after mono", 1, default_for(2), AV_SAMPLE_FMT_S16, 48000, false},
        {"another rate", 1, count_only(1), AV_SAMPLE_FMT_S16, 22050, false},
        {"another sample format", 1, count_only(1), AV_SAMPLE_FMT_FLTP, 48000, false},
    };
    for (const frame_case& c : cases) {
        SCOPED_TRACE(c.name);
        resampler_input set_up;
        av_channel_layout_default(&set_up.layout, c.set_up_channels);
        set_up.format = AV_SAMPLE_FMT_S16;
        set_up.rate = 48000;
        std::unique_ptr<AVFrame, frame_deleter> frame(av_frame_alloc());
        ASSERT_TRUE(frame);
        frame->ch_layout = c.frame_layout;
        frame->format = c.frame_format;
        frame->sample_rate = c.frame_rate;

        resampler_input wanted = frame_resampler_input(frame.get(), set_up);
        EXPECT_EQ(same_resampler_input(wanted, set_up), c.fits);
        if (c.fits) {
            // What a new set-up would be given is what the present one took.
            EXPECT_EQ(av_channel_layout_compare(&wanted.layout, &set_up.layout), 0);
            EXPECT_EQ(wanted.rate, 48000);
        }
        av_channel_layout_uninit(&wanted.layout);
        av_channel_layout_uninit(&set_up.layout);
    }
}

// `samples` frames of a tone at `rate` in `format` (s16 or fltp), stereo.
std::unique_ptr<AVFrame, frame_deleter> tone(AVSampleFormat format, int rate, int samples) {
    std::unique_ptr<AVFrame, frame_deleter> frame(av_frame_alloc());
    frame->format = format;
    frame->sample_rate = rate;
    frame->nb_samples = samples;
    frame->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    for (int i = 0; i < samples; i++) {
        float value = (i % 100) / 100.0f - 0.5f;
        if (format == AV_SAMPLE_FMT_S16) {
            auto* data = reinterpret_cast<int16_t*>(frame->data[0]);
            data[i * 2] = data[i * 2 + 1] = static_cast<int16_t>(value * 20000);
        } else {
            reinterpret_cast<float*>(frame->data[0])[i] = value;
            reinterpret_cast<float*>(frame->data[1])[i] = value;
        }
    }
    return frame;
}

// A chained stream that changes its rate and format: the frames that the first resampler still
// held when the second frame came are kept, so every input frame comes out, at the output rate.
TEST(refit_resampler, keeps_what_the_old_resampler_held_and_fits_the_new_frames) {
    audio_resampler resampler;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    ASSERT_TRUE(setup_resampler(&resampler, &stereo, AV_SAMPLE_FMT_S16, 48000));
    audio_reserve reserve;
    reset_reserve(&reserve, sample_buffer_frames);
    std::vector<int16_t> samples(sample_buffer_frames * 2);

    auto first = tone(AV_SAMPLE_FMT_S16, 48000, 4800);
    SwrContext* context = resampler.context;
    ASSERT_TRUE(refit_resampler(&resampler, first.get(), &reserve, samples.data()));
    EXPECT_EQ(resampler.context, context) << "a fitting frame needs no new resampler";
    convert_frame_into_reserve(&resampler, first.get(), &reserve, samples.data());
    size_t converted = reserve.frames;
    EXPECT_LT(converted, 4410u) << "a rate conversion holds some frames back";

    auto second = tone(AV_SAMPLE_FMT_FLTP, 44100, 4410);
    ASSERT_TRUE(refit_resampler(&resampler, second.get(), &reserve, samples.data()));
    size_t refitted = reserve.frames;
    EXPECT_NEAR(static_cast<double>(refitted), 4410, 2) << "0.1 s in, 0.1 s out";
    EXPECT_EQ(resampler.in.format, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(resampler.in.rate, 44100);
    convert_frame_into_reserve(&resampler, second.get(), &reserve, samples.data());
    EXPECT_EQ(reserve.frames, refitted + 4410) << "same rate: nothing held back";
    close_resampler(&resampler);
    close_resampler(&resampler); // safe twice, as the orderly end does
}

} // namespace
