// The media and the servers the measures play from: fixtures made once in the work folder, and
// the loopback Icecast, PulseAudio and PipeWire started on first use and kept for the run.
#pragma once

#include "bench.h"
#include "players.h"

#include <optional>
#include <string>

namespace compare {

// A tone pair with pink noise of `seconds`, the same in every file, or with `pure_tone` a
// steady pure tone, encoded with the ffmpeg options `codec` as `name` in the work folder.
std::string fixture(const bench& b, const std::string& name, int seconds, const std::string& codec,
                    bool pure_tone = false);

// The shared loopback Icecast, its mounts fed in real time. Ends the program when it cannot
// start: no measure of it could run.
icecast_server* icecast(bench& b);

// What the server alone takes: seconds from the connect to the first audio byte of `mount` on
// the loopback `port` after a 200 answer's head, or nothing within `timeout`.
std::optional<double> first_audio_byte(int port, const std::string& mount, double timeout);

// The shared PulseAudio (a null sink), run as the bench user at a desktop server's priority.
sound_server* pulse_server(bench& b);

// The shared PipeWire with WirePlumber and pipewire-pulse, likewise.
pipewire_server* pipewire(bench& b);

// The output through `server`, its monitor recorded in fragments of `fragment_ms`.
output pulse_output(const sound_server& server, int fragment_ms);

// Stops the shared servers that were started.
void stop_servers(bench& b);

} // namespace compare
