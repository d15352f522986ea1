// The player through a real PulseAudio server, as on a desktop: what its null sink plays.
#include "sound_server.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

TEST(sound_server, a_tone_is_heard_paused_resumed_and_quit_through_pulseaudio) {
    sound_server* server = shared_sound_server();
    ASSERT_NE(server, nullptr);
    temp_dir dir;
    monitor_recording recording;
    ASSERT_TRUE(start_recording(*server, dir.file("monitor.raw"), recording));
    play_pause_resume_quit(server->client_env(), recording, server->log());
}

} // namespace
