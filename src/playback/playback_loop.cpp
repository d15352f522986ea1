// The loop that reads, decodes, converts, scales and queues audio until `running` is false.
#include "playback/playback_loop.h"

#include "common/player_controls.h"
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

// Scales one converted block of `frames` sample frames by the current gain and queues it.
void queue_block(audio_device device, int16_t* samples, int frames) {
    float gain = controls.volume.load(std::memory_order_relaxed);
    apply_volume(samples, static_cast<size_t>(frames) * 2, gain);
    queue_audio(device, samples, static_cast<uint32_t>(frames) * 4);
}

// Converts `input_frames` of `input` and queues the result; when the buffer fills up, the
// resampler is drained by converting again without new input until it gives nothing. The
// input pointer stays non-null there: a null one would flush the resampler's delay.
void convert_and_queue(SwrContext* resampler, const uint8_t** input, int input_frames,
                       audio_device device, int16_t* samples) {
    uint8_t* output = reinterpret_cast<uint8_t*>(samples);
    int frames = swr_convert(resampler, &output, sample_buffer_frames, input, input_frames);
    while (frames > 0) {
        queue_block(device, samples, frames);
        frames = swr_convert(resampler, &output, sample_buffer_frames, input, 0);
    }
}

// Plays what a resampler about to be replaced still holds.
void flush_resampler(SwrContext* resampler, audio_device device, int16_t* samples) {
    uint8_t* output = reinterpret_cast<uint8_t*>(samples);
    int frames;
    while ((frames = swr_convert(resampler, &output, sample_buffer_frames, nullptr, 0)) > 0) {
        queue_block(device, samples, frames);
    }
}

// Chained streams change layout, format or rate at a song boundary: the resampler is set up
// again for the frame's values. Returns whether the frame can be converted.
bool fit_resampler(decoder_pipeline* pipeline, const AVFrame* frame, audio_device device,
                   int16_t* samples) {
    resampler_input wanted = frame_resampler_input(frame, pipeline->resampler_in);
    if (!same_resampler_input(wanted, pipeline->resampler_in)) {
        if (pipeline->resampler) {
            flush_resampler(pipeline->resampler, device, samples);
        }
        setup_resampler(pipeline, &wanted.layout, wanted.format, wanted.rate);
    }
    av_channel_layout_uninit(&wanted.layout);
    return pipeline->resampler != nullptr;
}

void play_frame(decoder_pipeline* pipeline, const AVFrame* frame, audio_device device,
                int16_t* samples) {
    if (!fit_resampler(pipeline, frame, device, samples)) {
        return;
    }
    convert_and_queue(pipeline->resampler, const_cast<const uint8_t**>(frame->extended_data),
                      frame->nb_samples, device, samples);
}

// A live input that ended or broke, and when it is tried again.
struct reconnection {
    read_failure_action pending = read_failure_action::wait;
    reconnect_schedule schedule;
};

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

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
    AVPacket packet{};
    while (controls.running.load(std::memory_order_relaxed)) {
        if (controls.paused.load(std::memory_order_relaxed)) {
            wait_milliseconds(idle_wait_ms);
            continue;
        }
        uint32_t queued = queued_audio_bytes(device);
        if (queued >= queue_bound_bytes) {
            wait_milliseconds(drain_wait_milliseconds(queued));
            continue;
        }
        if (reconnect.pending != read_failure_action::wait &&
            !try_reconnection(pipeline, &reconnect)) {
            wait_milliseconds(idle_wait_ms);
            continue;
        }
        // End of input and read errors are retried without limit; only a quit ends the loop.
        if (av_read_frame(pipeline->input, &packet) < 0) {
            note_failed_read(pipeline, &reconnect);
            if (reconnect.pending == read_failure_action::wait) {
                wait_milliseconds(idle_wait_ms);
            }
            continue;
        }
        note_packet_metadata(pipeline, packet, device);
        AVCodecContext* decoder = pipeline->decoder_context;
        if (packet.stream_index == pipeline->audio_stream_index &&
            avcodec_send_packet(decoder, &packet) == 0) {
            while (avcodec_receive_frame(decoder, frame) == 0) {
                note_decoded_audio(&reconnect.schedule, frame->nb_samples, frame->sample_rate);
                play_frame(pipeline, frame, device, sample_buffer);
            }
        }
        av_packet_unref(&packet);
    }
}
