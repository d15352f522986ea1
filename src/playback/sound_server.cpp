#include "playback/sound_server.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

namespace {

// The PipeWire daemon's clock settings are read from its "settings" metadata through a
// libpipewire loaded at run time, so that the player runs without it.

// The library's functions that are not inline in its headers.
struct pipewire_library {
    decltype(&pw_init) init;
    decltype(&pw_deinit) deinit;
    decltype(&pw_main_loop_new) main_loop_new;
    decltype(&pw_main_loop_get_loop) main_loop_get_loop;
    decltype(&pw_main_loop_run) main_loop_run;
    decltype(&pw_main_loop_quit) main_loop_quit;
    decltype(&pw_main_loop_destroy) main_loop_destroy;
    decltype(&pw_context_new) context_new;
    decltype(&pw_context_connect) context_connect;
    decltype(&pw_context_destroy) context_destroy;
    decltype(&pw_core_disconnect) core_disconnect;
    decltype(&pw_proxy_destroy) proxy_destroy;
};

template <typename F> bool find(void* handle, const char* name, F* function) {
    *function = reinterpret_cast<F>(dlsym(handle, name));
    return *function != nullptr;
}

bool load(void* handle, pipewire_library* pw) {
    return find(handle, "pw_init", &pw->init) && find(handle, "pw_deinit", &pw->deinit) &&
           find(handle, "pw_main_loop_new", &pw->main_loop_new) &&
           find(handle, "pw_main_loop_get_loop", &pw->main_loop_get_loop) &&
           find(handle, "pw_main_loop_run", &pw->main_loop_run) &&
           find(handle, "pw_main_loop_quit", &pw->main_loop_quit) &&
           find(handle, "pw_main_loop_destroy", &pw->main_loop_destroy) &&
           find(handle, "pw_context_new", &pw->context_new) &&
           find(handle, "pw_context_connect", &pw->context_connect) &&
           find(handle, "pw_context_destroy", &pw->context_destroy) &&
           find(handle, "pw_core_disconnect", &pw->core_disconnect) &&
           find(handle, "pw_proxy_destroy", &pw->proxy_destroy);
}

struct library_closer {
    void operator()(void* handle) const { dlclose(handle); }
};

// One conversation with the daemon: list its objects, bind the settings, read them.
struct settings_reader {
    const pipewire_library* pw = nullptr;
    pw_main_loop* loop = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_metadata* settings = nullptr;
    spa_hook core_listener{};
    spa_hook registry_listener{};
    spa_hook settings_listener{};
    int listed_seq = -1;   // answered once every object has been announced
    int settings_seq = -1; // answered once the bound settings have sent their properties
    pipewire_clock clock;
};

unsigned parse_count(const char* value) {
    return static_cast<unsigned>(strtoul(value, nullptr, 10));
}

int on_setting(void* data, uint32_t subject, const char* key, const char*, const char* value) {
    auto* reader = static_cast<settings_reader*>(data);
    if (subject != PW_ID_CORE || !key || !value) {
        return 0;
    }
    if (strcmp(key, "clock.rate") == 0) {
        reader->clock.rate = parse_count(value);
    } else if (strcmp(key, "clock.force-rate") == 0) {
        reader->clock.force_rate = parse_count(value);
    } else if (strcmp(key, "clock.min-quantum") == 0) {
        reader->clock.min_quantum = parse_count(value);
    } else if (strcmp(key, "clock.force-quantum") == 0) {
        reader->clock.force_quantum = parse_count(value);
    }
    return 0;
}

const pw_metadata_events settings_events = {PW_VERSION_METADATA_EVENTS, on_setting};

void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
               const spa_dict* props) {
    auto* reader = static_cast<settings_reader*>(data);
    const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
    if (reader->settings || strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0 || !name ||
        strcmp(name, "settings") != 0) {
        return;
    }
    reader->settings = static_cast<pw_metadata*>(
        pw_registry_bind(reader->registry, id, type, PW_VERSION_METADATA, 0));
    if (reader->settings) {
        pw_metadata_add_listener(reader->settings, &reader->settings_listener, &settings_events,
                                 reader);
    }
}

const pw_registry_events registry_events = {
    .version = PW_VERSION_REGISTRY_EVENTS, .global = on_global, .global_remove = nullptr};

void on_done(void* data, uint32_t id, int seq) {
    auto* reader = static_cast<settings_reader*>(data);
    if (id != PW_ID_CORE) {
        return;
    }
    if (seq == reader->listed_seq && reader->settings) {
        reader->settings_seq = pw_core_sync(reader->core, PW_ID_CORE, 0);
        return;
    }
    if (seq == reader->settings_seq) {
        reader->clock.read = true;
    }
    if (seq == reader->listed_seq || seq == reader->settings_seq) {
        reader->pw->main_loop_quit(reader->loop);
    }
}

void on_error(void* data, uint32_t id, int, int, const char*) {
    auto* reader = static_cast<settings_reader*>(data);
    if (id == PW_ID_CORE) {
        reader->pw->main_loop_quit(reader->loop);
    }
}

pw_core_events make_core_events() {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = on_done;
    events.error = on_error;
    return events;
}
const pw_core_events core_events = make_core_events();

void on_timeout(void* data, uint64_t) {
    auto* reader = static_cast<settings_reader*>(data);
    reader->pw->main_loop_quit(reader->loop);
}

// Runs the conversation on a connected `reader`; the clock stays unread on a time-out.
void converse(settings_reader* reader) {
    pw_loop* loop = reader->pw->main_loop_get_loop(reader->loop);
    spa_source* timer = pw_loop_add_timer(loop, on_timeout, reader);
    if (!timer) {
        return;
    }
    timespec limit{1, 0};
    pw_loop_update_timer(loop, timer, &limit, nullptr, false);
    reader->registry = pw_core_get_registry(reader->core, PW_VERSION_REGISTRY, 0);
    if (reader->registry) {
        pw_core_add_listener(reader->core, &reader->core_listener, &core_events, reader);
        pw_registry_add_listener(reader->registry, &reader->registry_listener, &registry_events,
                                 reader);
        reader->listed_seq = pw_core_sync(reader->core, PW_ID_CORE, 0);
        reader->pw->main_loop_run(reader->loop);
    }
    if (reader->settings) {
        spa_hook_remove(&reader->settings_listener);
        reader->pw->proxy_destroy(reinterpret_cast<pw_proxy*>(reader->settings));
    }
    if (reader->registry) {
        spa_hook_remove(&reader->registry_listener);
        spa_hook_remove(&reader->core_listener);
        reader->pw->proxy_destroy(reinterpret_cast<pw_proxy*>(reader->registry));
    }
    pw_loop_destroy_source(loop, timer);
}

} // namespace

pipewire_clock read_pipewire_clock() {
    std::unique_ptr<void, library_closer> handle(
        dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL));
    pipewire_library pw;
    if (!handle || !load(handle.get(), &pw)) {
        return {};
    }
    pw.init(nullptr, nullptr);
    settings_reader reader;
    reader.pw = &pw;
    reader.loop = pw.main_loop_new(nullptr);
    pw_context* context =
        reader.loop ? pw.context_new(pw.main_loop_get_loop(reader.loop), nullptr, 0) : nullptr;
    reader.core = context ? pw.context_connect(context, nullptr, 0) : nullptr;
    if (reader.core) {
        converse(&reader);
        pw.core_disconnect(reader.core);
    }
    if (context) {
        pw.context_destroy(context);
    }
    if (reader.loop) {
        pw.main_loop_destroy(reader.loop);
    }
    pw.deinit();
    return reader.clock;
}

bool device_keeps_up(const pipewire_clock& clock, unsigned frames, unsigned device_rate) {
    unsigned rate = clock.force_rate ? clock.force_rate : clock.rate;
    if (!clock.read || rate == 0 || device_rate == 0) {
        return false;
    }
    // The graph takes the shortest period its nodes ask for, but never fewer frames than the
    // minimum, and exactly the forced number when one is set; the device's own request
    // ends up no longer than its buffer.
    unsigned quantum = clock.force_quantum ? clock.force_quantum : clock.min_quantum;
    // quantum / rate <= frames / device_rate, in integers.
    return static_cast<unsigned long long>(quantum) * device_rate <=
           static_cast<unsigned long long>(frames) * rate;
}

void prepare_sound_server_buffer() {
    // SDL's PulseAudio backend asks the server for a buffer of two device buffers (46 ms), and
    // the server then wakes itself and the player every few milliseconds to keep it filled.
    // The client library reads this variable when the stream is created; other drivers ignore
    // it. A key is then heard about 0.05 s later, still within 0.3 s behind the queue.
    setenv("PULSE_LATENCY_MSEC", "100", 0);
}

// SDL's own choice reaches a PipeWire desktop through its PulseAudio emulation, which turns
// the device buffer into a period a quarter as long and makes the whole graph cycle that fast.
// SDL's pipewire backend asks for the buffer's own length instead, but it hands the graph one
// buffer per cycle, so it is taken only where that keeps up with the graph's period.
bool pipewire_suits(unsigned frames, unsigned rate) {
    // A driver named by the user, even an empty name, is SDL's to follow; the variables of
    // PipeWire's client library change the period the stream asks for.
    return !getenv("SDL_AUDIODRIVER") && !getenv("PIPEWIRE_LATENCY") &&
           !getenv("PIPEWIRE_QUANTUM") && device_keeps_up(read_pipewire_clock(), frames, rate);
}

bool start_audio_on_pipewire() {
    SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
    SDL_SetHint(SDL_HINT_AUDIODRIVER, "pipewire");
    SDL_AudioSpec sink;
    if (SDL_Init(SDL_INIT_AUDIO) == 0 && SDL_GetDefaultAudioInfo(nullptr, &sink, 0) == 0) {
        return true;
    }
    leave_pipewire();
    return false;
}

bool start_audio_on_default() {
    // SDL would otherwise catch SIGINT and SIGTERM and turn them into events that nobody
    // reads; the override also wins over the variable of the same name in the environment.
    SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
    return SDL_Init(SDL_INIT_AUDIO) == 0;
}

void leave_pipewire() {
    SDL_Quit();
    SDL_ClearError();
}
