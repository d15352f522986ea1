// The run sequence: settles the address, brings the player up in order and tears it down.
#include "app/run_sequence.h"

#include "common/player_controls.h"
#include "common/title_slot.h"
#include "console/keyboard.h"
#include "console/terminal.h"
#include "desktop/mpris.h"
#include "directory/playlist_download.h"
#include "directory/station_selection.h"
#include "playback/audio_output.h"
#include "playback/decoder_pipeline.h"
#include "playback/playback_loop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace {

// The address to play: borrowed from the command line, or owned when directory mode chose it.
struct station_url {
    const char* text = nullptr;
    owned_text owned;
    bool from_network = false; // came from the station list, not from the user
    std::string entry;         // the playlist entry that plays, when the address is a playlist
};

// Playlists may name playlists down to this many levels, the address itself the first.
constexpr int playlist_levels = 3;

// Sets the pipeline up for `address` at playlist level `level`. When the media library cannot,
// and the address is a PLS or M3U playlist, sets it up for the first of its entries that
// works, in order, silently passing over the others; each entry is tried from `entry`, which
// keeps the one that plays for the rest of the run, as the pipeline may keep its address. On
// failure `failure` holds the message of the last address tried: the library's own when the
// address is no playlist, and that of an input that cannot be opened for a playlist past the
// bounds, too deep or without entries.
bool open_station(const char* address, bool from_network, int level, std::string* entry,
                  decoder_pipeline* pipeline, pipeline_failure* failure) {
    if (open_decoder_pipeline(address, from_network, pipeline, failure)) {
        return true;
    }
    // A server that could not be reached or refused the address has no playlist to give either:
    // asking it again would only double the wait.
    if (failure->unreachable) {
        return false;
    }
    playlist_load playlist = load_playlist(address, from_network);
    if (playlist.result == playlist_load::kind::not_a_playlist) {
        return false;
    }
    *failure = pipeline_failure{"Erro ao abrir stream\n", true, false, {}};
    if (playlist.result == playlist_load::kind::unopenable || level > playlist_levels) {
        return false;
    }
    for (std::string& candidate : playlist.entries) {
        *entry = std::move(candidate);
        if (open_station(entry->c_str(), playlist.entries_from_network, level + 1, entry, pipeline,
                         failure)) {
            return true;
        }
    }
    return false;
}

// With descriptor 0 closed, the media library would open the input as descriptor 0 and the
// keyboard thread would take its bytes for keys.
void ensure_standard_input_open() {
    if (fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd > STDIN_FILENO) {
            dup2(fd, STDIN_FILENO);
            close(fd);
        }
    }
}

// The desktop bus, served by the keyboard thread beside the keys.
const key_side_channel desktop_bus = {start_mpris, mpris_wait_on, serve_mpris, stop_mpris};

// Every way out after the terminal switch.
int fail_after_console(station_url& url) {
    restore_terminal();
    url.owned.reset();
    return 1;
}

} // namespace

int run_player(int argc, char** argv) {
    // Before any other thread exists: the environment is not safe to change beside readers.
    prepare_sound_server_buffer();
    ensure_standard_input_open();
    if (argc <= 1) {
        // Linux turns an empty argument vector into one empty zeroth argument (count 1).
        bool named = argc > 0 && argv[0][0] != '\0';
        fprintf(stderr, "Uso: %s <URL da rádio> ou -a\n", named ? argv[0] : "veltramonde");
        return 1;
    }
    station_url url;
    title_slot& playing = now_playing();
    if (strcmp(argv[1], "-a") == 0) {
        std::string station_name;
        url.owned = choose_station(&station_name);
        if (!url.owned) {
            return 1;
        }
        url.text = url.owned.get();
        url.from_network = true;
        publish_station_name(playing, station_name);
    } else {
        url.text = argv[1];
    }

    // The library's own log lines would mix with the player's messages; only the reason for a
    // refused certificate is kept from them.
    capture_library_log();

    publish_address(playing, url.text);
    open_title_wake(playing);

    print_banner();
    enable_raw_mode();
    pthread_t keys;
    // Without the thread nothing can quit but a signal; it is never waited for then.
    bool keys_started = pthread_create(&keys, nullptr, keyboard_thread,
                                       const_cast<key_side_channel*>(&desktop_bus)) == 0;
    avformat_network_init();

    decoder_pipeline pipeline;
    pipeline_failure failure;
    if (!open_station(url.text, url.from_network, 1, &url.entry, &pipeline, &failure)) {
        if (failure.input_unopened) {
            controls.running.store(false, std::memory_order_relaxed);
        }
        if (!failure.certificate_refusal.empty()) {
            fputs(certificate_refusal_line(failure.certificate_refusal).c_str(), stderr);
        }
        if (failure.message) {
            fputs(failure.message, stderr);
        }
        return fail_after_console(url);
    }
    if (!url.entry.empty()) {
        publish_address(playing, url.entry);
    }
    audio_device device = open_audio_output();
    if (device == 0) {
        close_decoder_pipeline(&pipeline);
        return fail_after_console(url);
    }
    AVFrame* frame = allocate_frame_holder();
    if (!frame) {
        close_audio_output(device);
        close_decoder_pipeline(&pipeline);
        return fail_after_console(url);
    }
    int16_t* sample_buffer = allocate_sample_buffer();
    if (!sample_buffer) {
        av_frame_free(&frame);
        close_audio_output(device);
        close_decoder_pipeline(&pipeline);
        return fail_after_console(url);
    }

    playback_loop(&pipeline, device, frame, sample_buffer);

    if (keys_started) {
        pthread_join(keys, nullptr);
        close_title_wake(playing);
    }
    restore_terminal();
    close_audio_output(device);
    free_resampler(&pipeline);
    av_frame_free(&frame);
    close_decoder_pipeline(&pipeline);
    avformat_network_deinit();
    av_free(sample_buffer);
    url.owned.reset();
    fputs("\nPlayer encerrado.\n", stdout);
    return 0;
}
