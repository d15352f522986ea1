// The resampler's input side read from a decoded frame: which frames fit the set-up as it is
// and which need a new one.
#include "playback/resampler.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <memory>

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

} // namespace
