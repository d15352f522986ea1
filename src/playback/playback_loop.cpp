#include "playback/playback_loop.h"

#include "common/monotonic_clock.h"
#include "common/player_controls.h"
#include "common/title_slot.h"
#include "playback/audio_reserve.h"
#include "playback/decoder_pipeline.h"
#include "playback/reconnect_schedule.h"
#include "playback/stream_metadata.h"
#include "playback/tempo_stretch.h"
#include "playback/volume.h"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace {

constexpr uint32_t idle_wait_ms = 10;

// While a read waits for data, the device is fed from the reserve at most this often.
constexpr int64_t read_wait_feed_interval_ms = 5;

// Decoded audio on its way to the device.
struct audio_path {
    audio_device device = 0;
    audio_reserve reserve;                // converted audio not yet queued
    input_kind kind = input_kind::stream; // what the reserve's bounds are chosen for
    // Between the reserve and the gain while the reserve of a stream that arrives in real time
    // grows.
    tempo_stretch stretch;
    std::vector<int16_t> stretched; // the stretch's output block, two values a frame
    int64_t last_feed_ms = 0;       // when the device was last fed, by either path
};

// A live input that ended or broke, and when it is tried again.
struct reconnection {
    read_failure_action pending = read_failure_action::wait; // wait: none pending
    reconnect_schedule schedule;
};

// What the loop carries from one pass to the next.
struct playback_loop_state {
    decoder_pipeline* pipeline = nullptr;
    AVFrame* frame = nullptr;   // the frame holder, reused for every decoded frame
    int16_t* samples = nullptr; // the sample buffer: the conversion's block
    audio_path path;
    reconnection reconnect;
    metadata_reader metadata; // what the stream says of itself, read after each packet
    int64_t read_us = 0;      // audio read so far, in microseconds
    AVPacket packet{};        // the packet in hand, unreferenced once decoded
    // The last read gave nothing, so what the reserve holds plays without waiting for it to fill.
    bool input_idle = false;
};

// Scales `frames` frames of `samples` by the gain, read once for them, and queues them.
void scale_and_queue_run(audio_device device, int16_t* samples, size_t frames) {
    float gain = controls.volume.load(std::memory_order_relaxed);
    apply_volume(samples, frames * output_channels, gain);
    queue_audio(device, samples, static_cast<uint32_t>(frames * output_frame_bytes));
}

// Queues `frames` on the plain path: what the end of a stretch left pending, then the reserve.
void queue_plain(audio_path* path, size_t frames) {
    int16_t* samples = nullptr;
    while (size_t run = pending_front(&path->stretch, &samples, frames)) {
        scale_and_queue_run(path->device, samples, run);
        pending_pop(&path->stretch, run);
        frames -= run;
    }
    while (size_t run = reserve_front(&path->reserve, &samples, frames)) {
        scale_and_queue_run(path->device, samples, run);
        reserve_pop(&path->reserve, run);
        frames -= run;
    }
}

// Frames of input on their way to the device but not in it: the reserve and what the stretch
// holds.
size_t held_frames(const audio_path& path) {
    return path.reserve.frames + stretch_held_frames(path.stretch);
}

// Queues `frames` frames of output, stretched while the reserve grows to its target and plain
// otherwise, the change of path spliced in the first frames.
void queue_output(audio_path* path, size_t frames) {
    tempo_stretch& stretch = path->stretch;
    tempo_view view;
    view.eligible = arrives_in_real_time(path->reserve, path->kind) && !path->reserve.junction;
    view.stretching = stretch.stretching;
    view.held_frames = held_frames(*path);
    view.target_frames = reserve_target_frames;
    bool wanted = stretch_wanted(view);
    if (wanted && !stretch.stretching) {
        start_stretch(&stretch);
        path->stretched.resize(queue_bound_bytes / output_frame_bytes * output_channels);
    }
    size_t room = path->stretched.size() / output_channels;
    if (!wanted && stretch.stretching) {
        size_t spliced =
            end_stretch(&stretch, &path->reserve, path->stretched.data(), std::min(frames, room));
        scale_and_queue_run(path->device, path->stretched.data(), spliced);
        frames -= spliced;
    }
    if (stretch.stretching) {
        size_t made = stretch_output(&stretch, &path->reserve, path->stretched.data(),
                                     std::min(frames, room));
        scale_and_queue_run(path->device, path->stretched.data(), made);
    } else {
        queue_plain(path, frames);
    }
}

// Feeds the device what the plan says. Returns whether the reserve has room for more reading.
bool feed_device(audio_path* path, bool input_idle) {
    audio_reserve& reserve = path->reserve;
    feed_view view;
    view.queued_bytes = queued_audio_bytes(path->device);
    view.bound_bytes = queue_bound_bytes;
    view.reserve_frames = held_frames(*path);
    view.start_frames = reserve_start_frames(reserve, path->kind);
    view.read_limit = reserve_read_limit(reserve, path->kind);
    view.playing = reserve.playing;
    view.input_idle = input_idle;
    feed_plan plan = plan_feed(view);
    reserve.playing = plan.playing;
    reserve.played = reserve.played || plan.playing;
    if (plan.feed_frames > 0) {
        queue_output(path, plan.feed_frames);
    }
    path->last_feed_ms = now_ms();
    return plan.read;
}

// Handed to the input's interrupt record: called while a read blocks, so that the device goes on
// playing from the reserve while the server is waited for.
void feed_while_reading(void* context) {
    auto* path = static_cast<audio_path*>(context);
    if (controls.paused.load(std::memory_order_relaxed) ||
        now_ms() - path->last_feed_ms < read_wait_feed_interval_ms) {
        return;
    }
    feed_device(path, false);
}

// After a failed read: a live input that ended or broke is closed at once and opened again on
// the schedule (or, when it can resume, goes on from where it broke); anything else is read
// again after the usual wait.
void note_failed_read(decoder_pipeline* pipeline, reconnection* state) {
    const stream_input& input = pipeline->input;
    const AVIOContext* bytes = input.context->pb;
    failed_read read;
    read.live = input.live;
    read.length_known = input.length_known;
    read.resumable = input.resumable;
    read.ended = bytes && bytes->eof_reached;
    read.broken = bytes && bytes->error < 0;
    state->pending = action_after_failed_read(read);
    if (state->pending == read_failure_action::reopen) {
        drop_input(pipeline);
    }
}

// Makes the pending attempt once it is due; nothing is printed and `running` is left alone,
// whatever the outcome. Returns whether the input can be read now.
bool try_reconnection(decoder_pipeline* pipeline, reconnection* state, audio_reserve* reserve) {
    int64_t now = now_ms();
    if (!reconnect_due(state->schedule, now)) {
        return false;
    }
    note_reconnect_attempt(&state->schedule, now);
    if (state->pending == read_failure_action::resume) {
        resume_input(&pipeline->input);
    } else if (!reopen_input(pipeline)) {
        return false;
    } else {
        note_input_reopened(reserve);
    }
    state->pending = read_failure_action::wait;
    return true;
}

// Whether the input can be read in this pass: no reconnection pending, or one just made.
bool input_ready(playback_loop_state* loop) {
    return loop->reconnect.pending == read_failure_action::wait ||
           try_reconnection(loop->pipeline, &loop->reconnect, &loop->path.reserve);
}

// Counts the audio `packet` of `pipeline`'s input into `read_us` and publishes to `slot` the
// position played: what was read, less the `waiting_bytes` of output audio decoded but not heard
// yet (in the device's queue and the reserve in front of it).
void count_play_position(const decoder_pipeline& pipeline, const AVPacket& packet,
                         uint64_t waiting_bytes, int64_t* read_us, title_slot& slot) {
    AVFormatContext* input = pipeline.input.context;
    int index = pipeline.decoder.stream_index;
    if (index < 0 || index >= static_cast<int>(input->nb_streams)) {
        return;
    }
    if (packet.stream_index == index && packet.duration > 0) {
        *read_us +=
            av_rescale_q(packet.duration, input->streams[index]->time_base, AVRational{1, 1000000});
    }
    auto queued_us = static_cast<int64_t>(waiting_bytes * 1000000 / output_bytes_per_second);
    publish_position(slot, std::max<int64_t>(*read_us - queued_us, 0));
}

// Reads the next packet. End of input and read errors are retried without limit; only a quit
// ends the loop.
bool read_packet(playback_loop_state* loop) {
    decoder_pipeline* pipeline = loop->pipeline;
    audio_path& path = loop->path;
    int64_t read_start = now_ms();
    if (av_read_frame(pipeline->input.context, &loop->packet) < 0) {
        note_failed_read(pipeline, &loop->reconnect);
        loop->input_idle = true;
        return false;
    }
    // A local file's slow read is the disk's, not a server's: it never makes the file read ahead.
    if (path.kind != input_kind::local) {
        note_data_wait(&path.reserve, now_ms() - read_start);
    }
    loop->input_idle = false;
    uint64_t waiting_bytes =
        queued_audio_bytes(path.device) + uint64_t{path.reserve.frames} * output_frame_bytes;
    title_slot& slot = now_playing();
    note_packet_metadata(*pipeline, &loop->metadata, slot);
    count_play_position(*pipeline, loop->packet, waiting_bytes, &loop->read_us, slot);
    return true;
}

// Decodes the packet in hand and converts every frame it gives into the reserve, refitting the
// resampler for a frame that does not fit it.
void decode_and_convert(playback_loop_state* loop) {
    decoder_pipeline* pipeline = loop->pipeline;
    if (!decode_packet(&pipeline->decoder, loop->packet)) {
        return;
    }
    AVFrame* frame = loop->frame;
    while (receive_frame(&pipeline->decoder, frame)) {
        note_decoded_audio(&loop->reconnect.schedule, frame->nb_samples, frame->sample_rate);
        if (refit_resampler(&pipeline->resampler, frame, &loop->path.reserve, loop->samples)) {
            convert_frame_into_reserve(&pipeline->resampler, frame, &loop->path.reserve,
                                       loop->samples);
        }
    }
}

// One pass: feed the device, read a packet, decode and convert it into the reserve. Returns
// the milliseconds to wait before the next pass, 0 for none.
uint32_t run_pass(playback_loop_state* loop) {
    // While paused nothing is read and nothing more is queued: the device plays what it holds,
    // and the reserve keeps the rest for the resume.
    if (controls.paused.load(std::memory_order_relaxed)) {
        return idle_wait_ms;
    }
    if (!feed_device(&loop->path, loop->input_idle)) {
        return drain_wait_milliseconds(queued_audio_bytes(loop->path.device));
    }
    if (!input_ready(loop)) {
        loop->input_idle = true;
        return idle_wait_ms;
    }
    if (!read_packet(loop)) {
        // A reconnection due at once is tried in the next pass without a wait.
        return loop->reconnect.pending == read_failure_action::wait ? idle_wait_ms : 0;
    }
    decode_and_convert(loop);
    av_packet_unref(&loop->packet);
    return 0;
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
    arm_read_interrupt(&pipeline->input);
    playback_loop_state loop;
    loop.pipeline = pipeline;
    loop.frame = frame;
    loop.samples = sample_buffer;
    loop.path.device = device;
    loop.path.kind = pipeline->input.local       ? input_kind::local
                     : pipeline->input.segmented ? input_kind::segmented
                                                 : input_kind::stream;
    // Room for the most the input may hold ahead and one converted block; it grows if need be.
    size_t most = loop.path.kind == input_kind::segmented ? segmented_read_ahead_frames
                  : loop.path.kind == input_kind::local   ? reserve_margin_frames
                                                          : reserve_most_frames;
    reset_reserve(&loop.path.reserve, most + sample_buffer_frames);
    // The input's interrupt checks feed the device while a read blocks.
    set_read_wait_feed(&pipeline->input, feed_while_reading, &loop.path);
    while (controls.running.load(std::memory_order_relaxed)) {
        if (uint32_t wait = run_pass(&loop)) {
            wait_milliseconds(wait);
        }
    }
    set_read_wait_feed(&pipeline->input, nullptr, nullptr);
}
