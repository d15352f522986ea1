#include "app/run_sequence.h"

#include "app/run_teardown.h"
#include "common/monotonic_clock.h"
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
#include "playback/standard_input_address.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Playlists may name playlists down to this many levels, the address itself the first.
constexpr int playlist_levels = 3;
// Resolving one address tries at most this many playlist entries, at every level together, and
// gives up after this long, whatever its servers do: the run, its own start and end included, is
// over within 30 s.
constexpr int resolve_entry_limit = 10;
constexpr int64_t resolve_time_budget_ms = 28000;

// The resolving of one address under way.
struct address_resolve {
    int entries_left = resolve_entry_limit; // playlist entries it may still try
    int64_t deadline_ms = 0;                // when it gives up, on the monotonic clock
};

// Whether resolving may go on with a step that takes up to `step_ms`: not after a quit typed
// during the set-up (the step under way ends first), nor past the deadline.
bool may_go_on(const address_resolve& resolve, int64_t step_ms) {
    return controls.running.load(std::memory_order_relaxed) &&
           now_ms() + step_ms <= resolve.deadline_ms;
}

constexpr const char* unopenable_input = "Erro ao abrir stream\n";

// The player cannot be controlled without its keyboard thread.
constexpr const char* keys_not_started = "Erro ao iniciar a leitura do teclado\n";

// Sets the pipeline up for `address` at playlist level `level`; when the media library cannot
// and it is a PLS or M3U playlist, for the first of its entries that works, silently, within
// the bounds of `resolve`. Each entry is tried from `entry`, which keeps the one that plays,
// since the pipeline borrows it. On failure `failure` holds the last address's message: the
// library's own for no playlist, that of an unopenable input for a playlist past the bounds,
// too deep or without entries.
bool open_station(const char* address, bool from_network, int level, std::string* entry,
                  decoder_pipeline* pipeline, pipeline_failure* failure, address_resolve* resolve) {
    if (open_decoder_pipeline(address, from_network, pipeline, failure, resolve->deadline_ms)) {
        return true;
    }
    // A server that could not be reached or refused the address has no playlist to give either:
    // asking it again would only double the wait. A fetch starts only when it has its whole
    // time left.
    if (failure->unreachable || !may_go_on(*resolve, playlist_fetch_timeout_ms)) {
        return false;
    }
    playlist_load playlist = load_playlist(address, from_network);
    if (playlist.result == playlist_load::kind::not_a_playlist) {
        return false;
    }
    *failure = pipeline_failure{unopenable_input, true, false, {}};
    if (playlist.result == playlist_load::kind::unopenable || level > playlist_levels) {
        return false;
    }
    for (std::string& candidate : playlist.entries) {
        // A local playlist may name standard input, which the keys read.
        if (names_standard_input(candidate.c_str())) {
            continue;
        }
        if (resolve->entries_left == 0 || !may_go_on(*resolve, 0)) {
            return false;
        }
        resolve->entries_left--;
        *entry = std::move(candidate);
        if (open_station(entry->c_str(), playlist.entries_from_network, level + 1, entry, pipeline,
                         failure, resolve)) {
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
    run_resources run;
    station_url& url = run.url;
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
    run.title = &playing;

    print_banner();
    enable_raw_mode();
    // Standard input is the keys': refused before the keyboard thread reads a byte of it.
    if (names_standard_input(url.text)) {
        fputs(unopenable_input, stderr);
        tear_down(run, run_end::failure);
        return 1;
    }
    run.keys_started = pthread_create(&run.keys, nullptr, keyboard_thread,
                                      const_cast<key_side_channel*>(&desktop_bus)) == 0;
    // Without the thread nothing could pause or quit it but a signal.
    if (!run.keys_started) {
        fputs(keys_not_started, stderr);
        tear_down(run, run_end::failure);
        return 1;
    }
    avformat_network_init();

    pipeline_failure failure;
    address_resolve resolve;
    resolve.deadline_ms = now_ms() + resolve_time_budget_ms;
    if (!open_station(url.text, url.from_network, 1, &url.entry, &run.pipeline, &failure,
                      &resolve)) {
        if (failure.input_unopened) {
            controls.running.store(false, std::memory_order_relaxed);
        }
        if (!failure.certificate_refusal.empty()) {
            fputs(certificate_refusal_line(failure.certificate_refusal).c_str(), stderr);
        }
        if (failure.message) {
            fputs(failure.message, stderr);
        }
        tear_down(run, run_end::failure);
        return 1;
    }
    run.pipeline_open = true;
    if (!url.entry.empty()) {
        publish_address(playing, url.entry);
    }
    run.device = open_audio_output();
    if (run.device == 0) {
        tear_down(run, run_end::failure);
        return 1;
    }
    run.frame = allocate_frame_holder();
    if (!run.frame) {
        tear_down(run, run_end::failure);
        return 1;
    }
    run.sample_buffer = allocate_sample_buffer();
    if (!run.sample_buffer) {
        tear_down(run, run_end::failure);
        return 1;
    }

    playback_loop(&run.pipeline, run.device, run.frame, run.sample_buffer);

    tear_down(run, run_end::orderly);
    fputs("\nPlayer encerrado.\n", stdout);
    return 0;
}
