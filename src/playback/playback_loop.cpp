// The loop that reads, decodes, converts, scales and queues audio until `running` is false.
#include "playback/playback_loop.h"

#include "common/player_controls.h"
#include "playback/audio_reserve.h"
#include "playback/decoder_pipeline.h"
#include "playback/reconnect_schedule.h"
#include "playback/stream_metadata.h"
#include "playback/volume.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr uint32_t idle_wait_ms = 10;
constexpr uint64_t output_bytes_per_second = 44100 * 4;

// While a read waits for data, the device is fed from the reserve at most this often.
constexpr int64_t read_wait_feed_interval_ms = 5;

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Decoded audio on its way to the device.
struct audio_path {
    audio_device device = 0;
    audio_reserve reserve;
    bool local = false;     // a local file: it never makes the reserve wait for a server
    bool segmented = false; // HLS or DASH: each segment is asked for when the last is used up
    int64_t last_feed_ms = 0;
};

// Moves what the plan says from the reserve to the device, scaling each run by the gain read
// once for it. Returns whether the reserve has room for more reading.
bool feed_device(audio_path* path, bool input_idle) {
    audio_reserve& reserve = path->reserve;
    feed_view view;
    view.queued_bytes = queued_audio_bytes(path->device);
    view.bound_bytes = queue_bound_bytes;
    view.reserve_frames = reserve.frames;
    view.start_frames = reserve_start_frames(reserve, path->local);
    view.read_limit = reserve_read_limit(reserve, path->segmented);
    view.playing = reserve.playing;
    view.input_idle = input_idle;
    feed_plan plan = plan_feed(view);
    reserve.playing = plan.playing;
    size_t left = plan.feed_frames;
    int16_t* samples = nullptr;
    while (size_t run = reserve_front(&reserve, &samples, left)) {
        float gain = controls.volume.load(std::memory_order_relaxed);
        apply_volume(samples, run * 2, gain);
        queue_audio(path->device, samples, static_cast<uint32_t>(run) * 4);
        reserve_pop(&reserve, run);
        left -= run;
    }
    path->last_feed_ms = now_ms();
    return plan.read;
}

// Called while a read waits for the server: the device goes on playing from the reserve.
void feed_while_reading(void* context) {
    auto* path = static_cast<audio_path*>(context);
    if (controls.paused.load(std::memory_order_relaxed) ||
        now_ms() - path->last_feed_ms < read_wait_feed_interval_ms) {
        return;
    }
    feed_device(path, false);
}

// Converts `input_frames` of `input` into the reserve; when the buffer fills up, the resampler
// is drained by converting again without new input until it gives nothing. The input pointer
// stays non-null there: a null one would flush the resampler's delay.
void convert_into_reserve(SwrContext* resampler, const uint8_t** input, int input_frames,
                          audio_reserve* reserve, int16_t* samples) {
    uint8_t* output = reinterpret_cast<uint8_t*>(samples);
    int frames = swr_convert(resampler, &output, sample_buffer_frames, input, input_frames);
    while (frames > 0) {
        reserve_push(reserve, samples, static_cast<size_t>(frames));
        frames = swr_convert(resampler, &output, sample_buffer_frames, input, 0);
    }
}

// Keeps what a resampler about to be replaced still holds.
void flush_resampler(SwrContext* resampler, audio_reserve* reserve, int16_t* samples) {
    uint8_t* output = reinterpret_cast<uint8_t*>(samples);
    int frames;
    while ((frames = swr_convert(resampler, &output, sample_buffer_frames, nullptr, 0)) > 0) {
        reserve_push(reserve, samples, static_cast<size_t>(frames));
    }
}

// Chained streams change layout, format or rate at a song boundary: the resampler is set up
// again for the frame's values. Returns whether the frame can be converted.
bool fit_resampler(decoder_pipeline* pipeline, const AVFrame* frame, audio_reserve* reserve,
                   int16_t* samples) {
    resampler_input wanted = frame_resampler_input(frame, pipeline->resampler_in);
    if (!same_resampler_input(wanted, pipeline->resampler_in)) {
        if (pipeline->resampler) {
            flush_resampler(pipeline->resampler, reserve, samples);
        }
        setup_resampler(pipeline, &wanted.layout, wanted.format, wanted.rate);
    }
    av_channel_layout_uninit(&wanted.layout);
    return pipeline->resampler != nullptr;
}

void decode_frame(decoder_pipeline* pipeline, const AVFrame* frame, audio_reserve* reserve,
                  int16_t* samples) {
    if (!fit_resampler(pipeline, frame, reserve, samples)) {
        return;
    }
    convert_into_reserve(pipeline->resampler, const_cast<const uint8_t**>(frame->extended_data),
                         frame->nb_samples, reserve, samples);
}

// A live input that ended or broke, and when it is tried again.
struct reconnection {
    read_failure_action pending = read_failure_action::wait;
    reconnect_schedule schedule;
};

// After a failed read: a live input that ended or broke is closed at once and opened again on
// the schedule (or, when it can resume, goes on from where it broke); anything else is read
// again after the usual wait.
void note_failed_read(decoder_pipeline* pipeline, reconnection* state) {
    const AVIOContext* bytes = pipeline->input->pb;
    failed_read read;
    read.live = pipeline->live;
    read.length_known = pipeline->length_known;
    read.resumable = pipeline->resumable;
    read.ended = bytes && bytes->eof_reached;
    read.broken = bytes && bytes->error < 0;
    state->pending = action_after_failed_read(read);
    if (state->pending == read_failure_action::reopen) {
        drop_input(pipeline);
    }
}

// Makes the pending attempt once it is due; nothing is printed and `running` is left alone,
// whatever the outcome. Returns whether the input can be read now.
bool try_reconnection(decoder_pipeline* pipeline, reconnection* state) {
    int64_t now = now_ms();
    if (!reconnect_due(state->schedule, now)) {
        return false;
    }
    note_reconnect_attempt(&state->schedule, now);
    if (state->pending == read_failure_action::resume) {
        resume_input(pipeline);
    } else if (!reopen_input(pipeline)) {
        return false;
    }
    state->pending = read_failure_action::wait;
    return true;
}

} // namespace

AVFrame* allocate_frame_holder() {
    AVFrame* frame = av_frame_alloc();
    if (!frame) {
        fputs("Falha ao alocar frame\n", stderr);
    }
    return frame;
}

int16_t* allocate_sample_buffer() {
    auto* buffer = static_cast<int16_t*>(av_malloc(sample_buffer_bytes));
    if (!buffer) {
        fputs("Falha ao alocar buffer\n", stderr);
    }
    return buffer;
}

uint32_t drain_wait_milliseconds(uint32_t queued_bytes) {
    if (queued_bytes <= queue_low_mark_bytes) {
        return idle_wait_ms;
    }
    uint64_t wait =
        (queued_bytes - queue_low_mark_bytes) * uint64_t{1000} / output_bytes_per_second;
    return static_cast<uint32_t>(std::clamp<uint64_t>(wait, idle_wait_ms, longest_drain_wait_ms));
}

void playback_loop(decoder_pipeline* pipeline, audio_device device, AVFrame* frame,
                   int16_t* sample_buffer) {
    arm_read_interrupt();
    reconnection reconnect;
    audio_path path;
    path.device = device;
    path.local = pipeline->local;
    path.segmented = pipeline->segmented;
    // Room for the most the input may hold ahead and one converted block; it grows if need be.
    size_t most = path.segmented ? segmented_read_ahead_frames
                  : path.local   ? reserve_margin_frames
                                 : reserve_most_frames;
    reset_reserve(&path.reserve, most + sample_buffer_frames);
    set_read_wait_hook(feed_while_reading, &path);
    // Whether the last read gave nothing, so that what the reserve holds plays without waiting
    // for it to fill.
    bool input_idle = false;
    AVPacket packet{};
    while (controls.running.load(std::memory_order_relaxed)) {
        // Nothing is read and nothing more is queued: the device plays what it holds, and the
        // reserve keeps the rest for the resume.
        if (controls.paused.load(std::memory_order_relaxed)) {
            wait_milliseconds(idle_wait_ms);
            continue;
        }
        if (!feed_device(&path, input_idle)) {
            wait_milliseconds(drain_wait_milliseconds(queued_audio_bytes(device)));
            continue;
        }
        if (reconnect.pending != read_failure_action::wait &&
            !try_reconnection(pipeline, &reconnect)) {
            input_idle = true;
            wait_milliseconds(idle_wait_ms);
            continue;
        }
        // End of input and read errors are retried without limit; only a quit ends the loop.
        int64_t read_start = now_ms();
        if (av_read_frame(pipeline->input, &packet) < 0) {
            note_failed_read(pipeline, &reconnect);
            input_idle = true;
            if (reconnect.pending == read_failure_action::wait) {
                wait_milliseconds(idle_wait_ms);
            }
            continue;
        }
        // A local file's slow read is the disk's, not a server's: it never makes the file read
        // ahead.
        if (!path.local) {
            note_data_wait(&path.reserve, now_ms() - read_start);
        }
        input_idle = false;
        note_packet_metadata(pipeline, packet,
                             queued_audio_bytes(device) + uint64_t{path.reserve.frames} * 4);
        AVCodecContext* decoder = pipeline->decoder_context;
        if (packet.stream_index == pipeline->audio_stream_index &&
            avcodec_send_packet(decoder, &packet) == 0) {
            while (avcodec_receive_frame(decoder, frame) == 0) {
                note_decoded_audio(&reconnect.schedule, frame->nb_samples, frame->sample_rate);
                decode_frame(pipeline, frame, &path.reserve, sample_buffer);
            }
        }
        av_packet_unref(&packet);
    }
    set_read_wait_hook(nullptr, nullptr);
}
