#!/usr/bin/env bash
# Builds the player (optimised) and measures it side by side with ffplay and mpv, through SDL's
# disk audio driver and through a PulseAudio null sink, the players run as an unprivileged
# user: wake-ups and CPU per second of audio in steady state, peak memory, time to the first
# sound on a local file and on loopback Icecast mounts, silent gaps in a steady tone beside
# busy processes, the return of the sound after the Icecast source restarts, and (through
# bench/key_latency.sh) key-to-ear latency. The players take turns run by run, so each ratio
# compares runs from the same minutes. Prints Markdown tables of medians and ranges.
#
#   bash bench/compare.sh
#
# Environment:
#   RUNS      runs per player and measure (default 5); RUNS_<measure> overrides it for one
#             measure, e.g. RUNS_steady=3
#   ONLY      a comma list of measures (default: all of them):
#               start         time to first sound (local file, Icecast mounts), start-up cost
#               steady        disk driver: wake-ups/s and CPU/s of audio in steady state (a 10 s
#                             and a 30 s run of the same input), local MP3 and Icecast MP3; the
#                             30 s local run also gives peak RSS and the whole run's CPU
#               steady_pulse  the same through PulseAudio (local MP3), with a build whose device
#                             buffer is 2048 frames and SDL alone with 1024 and 2048 frames
#               gaps          disk driver: silent gaps in a steady tone, 8 busy processes beside
#               gaps_pulse    the same through PulseAudio, with the 2048-frame build too
#               paced         disk driver: a live server without a burst that sends MP3 in 0.3 s
#                             pieces at the real-time rate with +-50 ms of jitter: time to first
#                             sound, and gaps (>= 2 ms) in 30 s of tone, alone and with 8 busy
#                             processes beside
#               keys          disk driver: key-to-ear latency of "-" and "p" (file and stream),
#                             and of mpv's "9" and "p"
#               keys_pulse    the same through PulseAudio, with the 2048-frame build too
#               stack_pulse   the whole sound stack through PulseAudio: wake-ups/s and CPU/s of
#                             audio of the player plus every server process, steady state (a
#                             5 s and a 20 s run), local MP3 and Icecast MP3, against ffplay and
#                             mpv --ao=pulse, and SDL alone (its default, and with the player's
#                             PULSE_LATENCY_MSEC=100)
#               stack_pipewire the same through PipeWire (pipewire, wireplumber, pipewire-pulse),
#                             SDL alone through pipewire-pulse and through its pipewire backend,
#                             and the graph's quantum while each one plays (pw-profiler)
#               gaps_stack    silent gaps in a steady tone, 8 busy processes beside the
#                             player, through PulseAudio and through PipeWire (RUNS_gaps_stack
#                             runs each, default 5)
#               keys_stack    key-to-ear latency of "-" and "p" through PulseAudio and through
#                             PipeWire, as the stack measures run them (SDL_AUDIODRIVER unset;
#                             PipeWire's graph at 44100 Hz meanwhile, for frame-exact output)
#               recovery      Icecast source stops ~4 s and starts again on the same mount:
#                             seconds from its return to the first sound again
#               rss           peak RSS, 30 s of a 600 s MP3 (also taken from steady)
#               cpu           CPU per second of audio heard over a whole 60 s run
#               profile       where the player's wake-ups and CPU go (per thread; perf)
#               micro         the Google Benchmark micro-benchmarks
#   BEFORE    a commit (e.g. main) whose player the stack measures add as "veltramonde-before",
#             built from `git archive` in BENCH_BUILD_DIR plus -before
#   BENCH_USER  the unprivileged user that runs the players (default veltramonde-bench,
#             created when missing)
#   BENCH_BUILD_DIR (default build-bench; the 2048-frame build goes to the same name plus
#             -2048), JOBS (default 2), KEEP=1 keeps the work folder (fixtures, logs, raw
#             figures).
set -euo pipefail
# The whole script is one block, read before it runs: editing the file meanwhile cannot change
# a run in progress.
{
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
runs=${RUNS:-5}
only=${ONLY:-start,steady,steady_pulse,gaps,gaps_pulse,paced,keys,keys_pulse,stack_pulse,stack_pipewire,gaps_stack,keys_stack,recovery,rss,cpu,profile,micro}
build=${BENCH_BUILD_DIR:-$root/build-bench}
build_2048=$build-2048
jobs=${JOBS:-2}
bench_user=${BENCH_USER:-veltramonde-bench}

wants() { [[ ",$only," == *",$1,"* ]]; }
wants_any() {
  local m
  for m in "$@"; do
    wants "$m" && return 0
  done
  return 1
}
runs_for() { # the runs of measure $1
  local name="RUNS_$1"
  echo "${!name:-$runs}"
}
say() { printf '%s\n' "$*" >&2; }

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# --- Packages: the build's, then the other players, the radio and the sound server. -----------
bash "$root/scripts/setup.sh"
bench_packages=(ffmpeg mpv icecast2 libbenchmark-dev libgtest-dev util-linux procps pulseaudio
  pulseaudio-utils linux-perf pipewire pipewire-pulse wireplumber pipewire-bin)
missing=()
for package in "${bench_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# --- The players' user: not root, whose audio thread SDL would give a raised priority. ---------
if [ "$(id -u)" -eq 0 ]; then
  if ! id "$bench_user" >/dev/null 2>&1; then
    say "creating user $bench_user"
    useradd --system --create-home --home-dir "/var/lib/$bench_user" \
      --shell /usr/sbin/nologin "$bench_user"
  fi
  user_options=(--user "$bench_user")
  as_user=(setpriv --reuid="$bench_user" --regid="$bench_user" --init-groups)
  raise_server=1
else
  raise_server=0
  bench_user=$(id -un) # already unprivileged
  user_options=()
  as_user=()
fi

# --- Builds: optimised with debug information (for profiles), each in its own folder. ---------
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRAMONDE_TESTS=OFF \
  -DVELTRAMONDE_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" --target veltramonde bench_runner first_byte sdl_floor \
  key_latency micro_benchmark paced_server >/dev/null
player=$build/veltramonde
runner=$build/bench/bench_runner
first_byte=$build/bench/first_byte
paced_server=$build/bench/paced_server
sdl_floor=$build/bench/sdl_floor
player_2048=$build_2048/veltramonde
if wants_any steady_pulse keys_pulse gaps_pulse; then
  # The same player with a 2048-frame device buffer, for comparison only.
  cmake -S "$root" -B "$build_2048" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRAMONDE_TESTS=OFF \
    -DVELTRAMONDE_BENCH=OFF -DCMAKE_CXX_FLAGS=-DVELTRAMONDE_DEVICE_FRAMES=2048 >/dev/null
  cmake --build "$build_2048" -j"$jobs" --target veltramonde >/dev/null
fi

player_before=""
if [ -n "${BEFORE:-}" ] && wants_any stack_pulse stack_pipewire; then
  # The player as it was at that commit, for the before and after of the stack rows.
  rm -rf "$build-before"
  mkdir -p "$build-before/src"
  git -C "$root" archive "$BEFORE" | tar -x -C "$build-before/src"
  cmake -S "$build-before/src" -B "$build-before" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELTRAMONDE_TESTS=OFF -DVELTRAMONDE_BENCH=OFF >/dev/null
  cmake --build "$build-before" -j"$jobs" --target veltramonde >/dev/null
  player_before=$build-before/veltramonde
fi

# --- Work folder and clean-up of exactly what this script started. -----------------------------
work=$(mktemp -d /tmp/veltramonde-bench.XXXXXX)
chmod 711 "$work"
mkdir "$work/out"
chown "$bench_user" "$work/out" 2>/dev/null || true
started_pids=()
restart_feed_pid=""
cleanup() {
  local pid
  for pid in "${started_pids[@]}" $restart_feed_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${started_pids[@]}" $restart_feed_pid; do
    wait "$pid" 2>/dev/null || true
  done
  if [ "${KEEP:-0}" = 1 ]; then
    say "work folder kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
results=$work/results.txt
: >"$results"

# --- Fixtures: a tone pair with pink noise, the same in every file; a steady pure tone. --------
signal_graph() {
  local seconds=$1
  printf '%s' "aevalsrc=0.35*sin(2*PI*440*t)+0.1*sin(2*PI*1250*t)|0.35*sin(2*PI*554*t)+0.1*sin(2*PI*3020*t):s=44100:d=${seconds}[t];" \
    "anoisesrc=d=$seconds:c=pink:r=44100:a=0.04,aformat=channel_layouts=stereo[n];" \
    "[t][n]amix=inputs=2:normalize=0"
}
make_audio() { # seconds, output, codec options...
  local seconds=$1 output=$2
  shift 2
  ffmpeg -nostdin -hide_banner -loglevel error -y -filter_complex "$(signal_graph "$seconds")" \
    -ac 2 -ar 44100 "$@" "$output"
}
say "making fixtures in $work"
wants cpu && make_audio 60 "$work/play60.mp3" -c:a libmp3lame -b:a 128k
wants_any start && make_audio 20 "$work/play20.mp3" -c:a libmp3lame -b:a 128k
wants_any rss steady steady_pulse stack_pulse stack_pipewire profile && make_audio 600 "$work/play600.mp3" -c:a libmp3lame -b:a 128k
if wants_any start steady recovery stack_pulse stack_pipewire; then
  make_audio 120 "$work/source.mp3" -c:a libmp3lame -b:a 128k
fi
if wants start; then
  make_audio 120 "$work/source.ogg" -c:a libvorbis -q:a 4
  make_audio 120 "$work/source.aac" -c:a aac -b:a 128k -f adts
fi
if wants_any gaps gaps_pulse gaps_stack; then
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -filter_complex "aevalsrc=0.35*sin(2*PI*440*t)|0.35*sin(2*PI*554*t):s=44100:d=120" \
    -ac 2 -ar 44100 -c:a libmp3lame -b:a 192k "$work/tone.mp3"
fi
if wants paced; then
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -filter_complex "aevalsrc=0.35*sin(2*PI*440*t)|0.35*sin(2*PI*554*t):s=44100:d=120" \
    -ac 2 -ar 44100 -c:a libmp3lame -b:a 128k "$work/paced.mp3"
fi

# --- PulseAudio: a server of its own, as the players' user, with a null sink. -----------------
# Without a session bus or logind, at a desktop server's priority; PULSE_SERVER names its socket so that libpulse never starts
# a daemon of its own, and the bus address leads nowhere so that it cannot meet a desktop's.
output=disk
start_pulse() {
  local dir=$work/pulse
  mkdir -p "$dir/home" "$dir/run"
  chown -R "$bench_user" "$dir"
  chmod 700 "$dir/run"
  export PULSE_SERVER="unix:$dir/run/native" XDG_RUNTIME_DIR="$dir/run"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus"
  HOME=$dir/home "${as_user[@]}" pulseaudio --daemonize=no -n --use-pid-file=no \
    --exit-idle-time=-1 --realtime=no --high-priority=no --log-target=stderr \
    -L "module-null-sink sink_name=out rate=44100 channels=2 format=s16le" \
    -L "module-native-protocol-unix socket=$dir/run/native auth-anonymous=1" \
    >"$dir/log.txt" 2>&1 &
  local pid=$!
  started_pids+=("$pid")
  server_pids=("$pid")
  local deadline=$((SECONDS + 15))
  until pactl info >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || { say "pulseaudio did not start"; cat "$dir/log.txt" >&2; exit 1; }
    sleep 0.1
  done
  # A desktop's sound server runs at a raised priority (PulseAudio's own default, nice -11,
  # granted there by rtkit; started at a lower nice value it resets itself to 0); the players
  # do not. Niceness belongs to each thread: every thread of the server is raised.
  if [ "$raise_server" = 1 ]; then
    local task
    for task in /proc/"$pid"/task/*; do
      renice -n -11 -p "${task##*/}" >/dev/null
    done
  fi
}

# --- PipeWire: a desktop's stack of its own, as the players' user, with a null sink. -----------
# pipewire, then WirePlumber without the parts that need D-Bus (device monitors, reservation,
# flatpak portal, Bluetooth), then pipewire-pulse; a null sink "out" at 48 kHz that WirePlumber
# makes the default. The environment then leads every client here.
start_pipewire() {
  local dir=$work/pipewire
  mkdir -p "$dir/home" "$dir/run" "$dir/config/pipewire/pipewire.conf.d" \
    "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/bluetooth.lua.d"
  cat >"$dir/config/pipewire/pipewire.conf.d/out.conf" <<'EOF_CONF'
context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = out
      node.description = out
      media.class = Audio/Sink
      audio.position = [ FL FR ]
      audio.rate = 48000
    }
  }
]
EOF_CONF
  printf '%s\n' 'alsa_monitor.enabled = false' 'v4l2_monitor.enabled = false' \
    'libcamera_monitor.enabled = false' \
    'default_access.properties["enable-flatpak-portal"] = false' \
    >"$dir/config/wireplumber/main.lua.d/60-headless.lua"
  echo 'bluez_monitor.enabled = false' >"$dir/config/wireplumber/bluetooth.lua.d/60-headless.lua"
  chown -R "$bench_user" "$dir"
  chmod 700 "$dir/run"
  export XDG_RUNTIME_DIR="$dir/run" PULSE_SERVER="unix:$dir/run/pulse/native"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus"
  local program pid
  server_pids=()
  for program in pipewire wireplumber pipewire-pulse; do
    HOME=$dir/home XDG_CONFIG_HOME=$dir/config "${as_user[@]}" "$program" \
      >"$dir/$program.txt" 2>&1 &
    pid=$!
    started_pids+=("$pid")
    server_pids+=("$pid")
    [ "$program" != pipewire ] || sleep 0.5
  done
  local deadline=$((SECONDS + 20))
  until pw-metadata -n default 0 default.audio.sink 2>/dev/null | grep -q '"out"' &&
    pactl info >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || { say "PipeWire did not start"; cat "$dir"/*.txt >&2; exit 1; }
    sleep 0.1
  done
  if [ "$raise_server" = 1 ]; then
    local task
    for pid in "${server_pids[@]}"; do
      for task in /proc/"$pid"/task/*; do
        renice -n -11 -p "${task##*/}" >/dev/null
      done
    done
  fi
}

# Voluntary context switches (every thread) and CPU seconds (every thread's run time) of the
# sound server's processes, now.
server_pids=()
server_counts() {
  local pid task wake=0 ns=0 v rest
  for pid in "${server_pids[@]}"; do
    for task in /proc/"$pid"/task/*; do
      v=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null) || v=0
      wake=$((wake + ${v:-0}))
      read -r v rest <"$task/schedstat" 2>/dev/null || v=0
      ns=$((ns + v))
    done
  done
  echo "$wake $ns"
}

# --- One player run. ---------------------------------------------------------------------------
# Prints the runner's key=value line. $1 player name, $2 input, then runner options. The
# output (disk or pulse) is the one of `output`.
run_one() {
  local name=$1 input=$2
  shift 2
  local out=$work/out/out-$name.raw log=$work/log-$name.txt
  local -a common=(--audio "$out" --log "$log" "${user_options[@]}")
  [ "$output" = pulse ] && common+=(--monitor out.monitor)
  case $name in
  veltramonde) "$runner" "${common[@]}" --quit-key q "$@" -- "$player" "$input" ;;
  veltramonde-2048) "$runner" "${common[@]}" --quit-key q "$@" -- "$player_2048" "$input" ;;
  veltramonde-before) "$runner" "${common[@]}" --quit-key q "$@" -- "$player_before" "$input" ;;
  floor-1024) "$runner" "${common[@]}" "$@" -- "$sdl_floor" 1024 45 ;;
  floor-2048) "$runner" "${common[@]}" "$@" -- "$sdl_floor" 2048 45 ;;
  floor-native) "$runner" "${common[@]}" "$@" -- env SDL_AUDIODRIVER=pipewire "$sdl_floor" 1024 45 ;;
  floor-pulse100) "$runner" "${common[@]}" "$@" -- env PULSE_LATENCY_MSEC=100 "$sdl_floor" 1024 45 ;;
  server) # the server alone: connect to the first audio byte, as first_sound_s
    "$first_byte" "$port" "/${input#http://*/}" 10 | sed 's/first_audio_s=/first_sound_s=/'
    ;;
  # Process start to exit without playing: loading the libraries and starting up.
  bare-veltramonde) "$runner" "${common[@]}" -- "$player" ;;
  bare-ffplay) "$runner" "${common[@]}" -- ffplay -version ;;
  bare-mpv) "$runner" "${common[@]}" -- mpv --no-config --version ;;
  ffplay)
    "$runner" "${common[@]}" "$@" -- ffplay -nodisp -autoexit -loglevel error "$input"
    ;;
  mpv)
    "$runner" "${common[@]}" "$@" -- mpv --no-config --no-video --ao=sdl --audio-format=s16 \
      "$input"
    ;;
  mpv-pulse) "$runner" "${common[@]}" "$@" -- mpv --no-config --no-video --ao=pulse "$input" ;;
  esac
  rm -f "$out"
}
field() { # key, runner line
  local pair
  for pair in $2; do
    if [ "${pair%%=*}" = "$1" ]; then
      printf '%s' "${pair#*=}"
      return
    fi
  done
}
# Whether a run that was to be stopped ended the way it should and sounded: "ok" or the reason.
# $1 player name, $2 runner line, $3 "stopped" (the runner stops it), "self" (it may end by
# itself) or "bare" (no sound expected).
judge() {
  local name=$1 line=$2 how=$3 status stop sound
  status=$(field status "$line") stop=$(field stop "$line") sound=$(field first_sound_s "$line")
  if [ "$name" = server ]; then
    [[ -n $sound && $sound != -* ]] && echo ok || echo "no-audio-byte"
    return
  fi
  [ -n "$status" ] || { echo "no-runner-line"; return; }
  [ "$stop" != kill ] || { echo "killed"; return; }
  if [ "$how" = bare ]; then
    [ "$stop" = self ] && echo ok || echo "stop:$stop"
    return
  fi
  [[ -n $sound && $sound != -* ]] || { echo "no-sound($status,stop:$stop)"; return; }
  if [ "$how" = stopped ] && [ "$stop" = self ]; then
    echo "ended-early($status)"
    return
  fi
  local expected
  case $name in
  ffplay) expected="exit:123 exit:0" ;; # 123 is ffplay's exit on SIGTERM
  mpv | mpv-pulse) expected="exit:4 exit:0" ;; # 4 is mpv's exit on a quit signal
  *) expected="exit:0" ;;
  esac
  [[ " $expected " == *" $status "* ]] && echo ok || echo "status($status)"
}

players=(veltramonde ffplay mpv)
turn=()
# Runs every player RUNS times (RUNS_<measure>, the measure being `runs_key` if set), the order
# turning each round, and keeps each runner line in raw.txt as "MEASURE PLAYER VERDICT LINE".
# $1 measure, $2 input, $3 how it ends (see judge), then runner options. The players are those
# in `turn` (default: the three players).
runs_key=""
measure() {
  local what=$1 input=$2 how=$3
  shift 3
  local round i name line verdict n
  local -a turn_players=("${turn[@]:-${players[@]}}")
  n=$(runs_for "${runs_key:-$what}")
  for ((round = 0; round < n; round++)); do
    for ((i = 0; i < ${#turn_players[@]}; i++)); do
      name=${turn_players[(round + i) % ${#turn_players[@]}]}
      line=$(run_one "$name" "$input" "$@") || true
      verdict=$(judge "$name" "$line" "$how")
      echo "$what ${name#bare-} $verdict $line" >>"$work/raw.txt"
      say "  $what round $((round + 1)) $name: $verdict $(field cpu_s "$line") cpu_s $(field first_sound_s "$line") first_sound_s"
    done
  done
}
# Turns the raw lines of measure $1 into figures: key $2 times $3, recorded as measure $4
# (default $1). A run judged other than ok counts as missing (NA).
derive() {
  local what=$1 key=$2 scale=$3 as=${4:-$1}
  awk -v w="$what" -v k="$key" -v s="$scale" -v as="$as" '$1 == w {
      value = "NA"
      if ($3 == "ok") for (i = 4; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k && kv[2] !~ /^-/) value = sprintf("%.6f", kv[2] * s) }
      print as, $2, value
    }' "$work/raw.txt" >>"$results"
}
# Steady state: a 10 s and a 30 s run of input $2 for every player in `turn`, back to back;
# the difference drops start-up and stop out. Records $1_wake (voluntary context switches per
# second of the difference in wall time) and $1_cpu (user + sys per second of the difference in
# audio heard). With $3 = with-rss, the 30 s run also gives rss and whole_cpu.
measure_steady() {
  local what=$1 input=$2 extra=${3:-} round i name short long v10 v30 n
  local -a turn_players=("${turn[@]:-${players[@]}}")
  if [ "$output" = pulse ]; then n=$(runs_for steady_pulse); else n=$(runs_for steady); fi
  for ((round = 0; round < n; round++)); do
    for ((i = 0; i < ${#turn_players[@]}; i++)); do
      name=${turn_players[(round + i) % ${#turn_players[@]}]}
      short=$(run_one "$name" "$input" --stop-after-sound 10 --timeout 40) || true
      long=$(run_one "$name" "$input" --stop-after-sound 30 --timeout 60) || true
      v10=$(judge "$name" "$short" stopped) v30=$(judge "$name" "$long" stopped)
      echo "${what}_10 $name $v10 $short" >>"$work/raw.txt"
      echo "${what}_30 $name $v30 $long" >>"$work/raw.txt"
      if [ "$v10" = ok ] && [ "$v30" = ok ]; then
        awk -v a="$short" -v b="$long" -v w="$what" -v p="$name" -v x="$extra" 'BEGIN {
            n = split(a, A, " "); for (i = 1; i <= n; i++) { split(A[i], kv, "="); s[kv[1]] = kv[2] }
            n = split(b, B, " "); for (i = 1; i <= n; i++) { split(B[i], kv, "="); l[kv[1]] = kv[2] }
            heard = l["heard_s"] - s["heard_s"]; wall = l["wall_s"] - s["wall_s"]
            printf "%s_wake %s %s\n", w, p, (wall > 0 ? sprintf("%.6f", (l["nvcsw"] - s["nvcsw"]) / wall) : "NA")
            printf "%s_cpu %s %s\n", w, p, (heard > 0 ? sprintf("%.6f", (l["cpu_s"] - s["cpu_s"]) / heard) : "NA")
            if (x == "with-rss") {
              printf "rss %s %.6f\n", p, l["maxrss_kib"] / 1024
              printf "whole_cpu %s %.6f\n", p, l["cpu_s"] / l["heard_s"]
            }
          }' >>"$results"
      else
        printf '%s_wake %s NA\n%s_cpu %s NA\n' "$what" "$name" "$what" "$name" >>"$results"
        if [ "$extra" = with-rss ]; then
          printf 'rss %s NA\nwhole_cpu %s NA\n' "$name" "$name" >>"$results"
        fi
      fi
      say "  $what round $((round + 1)) $name: 10 s $v10, 30 s $v30: wake-ups/s, CPU/s $(grep -E "^${what}_(wake|cpu) $name " "$results" | tail -n 2 | cut -d' ' -f3 | tr '\n' ' ')"
    done
  done
}

# The whole stack in steady state: like measure_steady (a 5 s and a 20 s run, back to back),
# with the server processes' own counts taken around each run and added to the player's.
# Records $1_wake and $1_cpu (player plus servers), and $1_pwake/$1_swake, $1_pcpu/$1_scpu
# (the player, the servers). The recorder, a client of the same server, takes 100 ms fragments
# here, so that what it costs the server weighs little beside the player's stream.
measure_stack() {
  local what=$1 input=$2 round i name short long v1 v2 a b c d n
  local -a turn_players=("${turn[@]}")
  n=$(runs_for "$what")
  for ((round = 0; round < n; round++)); do
    for ((i = 0; i < ${#turn_players[@]}; i++)); do
      name=${turn_players[(round + i) % ${#turn_players[@]}]}
      a=$(server_counts)
      short=$(run_one "$name" "$input" --stop-after-sound 5 --timeout 30 --fragment-ms 100) || true
      b=$(server_counts)
      c=$(server_counts)
      long=$(run_one "$name" "$input" --stop-after-sound 20 --timeout 50 --fragment-ms 100) || true
      d=$(server_counts)
      v1=$(judge "$name" "$short" stopped) v2=$(judge "$name" "$long" stopped)
      echo "${what}_5 $name $v1 $short" >>"$work/raw.txt"
      echo "${what}_20 $name $v2 $long" >>"$work/raw.txt"
      if [ "$v1" = ok ] && [ "$v2" = ok ]; then
        awk -v a="$short" -v b="$long" -v w="$what" -v p="$name" -v c0="$a" -v c1="$b" \
          -v c2="$c" -v c3="$d" 'BEGIN {
            n = split(a, A, " "); for (i = 1; i <= n; i++) { split(A[i], kv, "="); s[kv[1]] = kv[2] }
            n = split(b, B, " "); for (i = 1; i <= n; i++) { split(B[i], kv, "="); l[kv[1]] = kv[2] }
            split(c0, x0, " "); split(c1, x1, " "); split(c2, x2, " "); split(c3, x3, " ")
            heard = l["heard_s"] - s["heard_s"]; wall = l["wall_s"] - s["wall_s"]
            pw = l["nvcsw"] - s["nvcsw"]; pc = l["cpu_s"] - s["cpu_s"]
            sw = (x3[1] - x2[1]) - (x1[1] - x0[1]); sc = ((x3[2] - x2[2]) - (x1[2] - x0[2])) / 1e9
            if (wall <= 0 || heard <= 0) { printf "%s_wake %s NA\n%s_cpu %s NA\n", w, p, w, p; exit }
            printf "%s_wake %s %.6f\n%s_cpu %s %.6f\n", w, p, (pw + sw) / wall, w, p, (pc + sc) / heard
            printf "%s_pwake %s %.6f\n%s_swake %s %.6f\n", w, p, pw / wall, w, p, sw / wall
            printf "%s_pcpu %s %.6f\n%s_scpu %s %.6f\n", w, p, pc / heard, w, p, sc / heard
          }' >>"$results"
      else
        printf '%s_wake %s NA\n%s_cpu %s NA\n' "$what" "$name" "$what" "$name" >>"$results"
      fi
      say "  $what round $((round + 1)) $name: $v1, $v2: wake-ups/s, CPU/s $(grep -E "^${what}_(wake|cpu) $name " "$results" | tail -n 2 | cut -d' ' -f3 | tr '\n' ' ')"
    done
  done
}
# The graph's quantum while each player in `turn` plays $2: pw-profiler for 1.5 s from 3 s
# after the start; records $1 PLAYER "smallest-largest" in frames at the sink's 48 kHz.
measure_quantum() {
  local what=$1 input=$2 name log q
  for name in "${turn[@]}"; do
    log=$work/profile-$name.txt
    rm -f "$log"
    run_one "$name" "$input" --stop-after-sound 5 --timeout 30 --fragment-ms 100 >/dev/null &
    local run_pid=$!
    sleep 3
    # It also leaves plot scripts in its working folder.
    (cd "$work" && timeout 1.5 pw-profiler -o "$log" >/dev/null 2>&1) || true
    wait "$run_pid" || true
    q=$(awk '$4 > 0 { f = int($4 * 48 / 1000 + 0.5); if (!n++ || f < lo) lo = f; if (f > hi) hi = f }
      END { print n ? (lo == hi ? lo : lo "-" hi) : "NA" }' "$log" 2>/dev/null || echo NA)
    echo "$what $name $q" >>"$work/quanta.txt"
    say "  $what $name: quantum $q"
  done
}

# --- Icecast on loopback, fed in real time by ffmpeg. ------------------------------------------
free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  return 1
}
# Whether the mount $1 answers 200 with at least some audio bytes.
mount_ready() {
  local reply
  reply=$(
    exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
    printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$1" >&3
    timeout 2 head -c 2000 <&3 | tr -d '\0' | head -c 200 || true
  ) 2>/dev/null || true
  [[ $reply == *" 200 "* ]]
}
wait_mount() {
  local deadline=$((SECONDS + 20))
  until mount_ready "$1"; do
    [ $SECONDS -lt $deadline ] || { say "mount $1 did not come up"; exit 1; }
    sleep 0.2
  done
}
# Starts ffmpeg sending $1 in real time, muxer $2, content type $3, to mount $4; sets feed_pid.
feed() {
  ffmpeg -nostdin -hide_banner -loglevel error -re -stream_loop -1 -i "$1" -c copy \
    -content_type "$3" -f "$2" "icecast://source:benchsource@127.0.0.1:$port$4" \
    >>"$work/icecast/feed-${4#/}.txt" 2>&1 &
  feed_pid=$!
}
icecast_up=0
start_icecast() {
  [ "$icecast_up" = 0 ] || return 0
  icecast_up=1
  local dir=$work/icecast
  mkdir -p "$dir/log"
  port=$(free_port)
  cat >"$dir/icecast.xml" <<EOF
<icecast>
  <location>loopback</location>
  <admin>bench@localhost</admin>
  <limits>
    <clients>50</clients>
    <sources>8</sources>
    <queue-size>524288</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect>
    <burst-size>65535</burst-size>
  </limits>
  <authentication>
    <source-password>benchsource</source-password>
    <admin-user>admin</admin-user>
    <admin-password>benchadmin</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket>
    <port>$port</port>
    <bind-address>127.0.0.1</bind-address>
  </listen-socket>
  <mount type="normal">
    <mount-name>/noburst.mp3</mount-name>
    <burst-size>0</burst-size>
  </mount>
  <mount type="normal">
    <mount-name>/restart.mp3</mount-name>
    <burst-size>0</burst-size>
  </mount>
  <fileserve>0</fileserve>
  <paths>
    <basedir>$dir</basedir>
    <logdir>$dir/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging>
    <accesslog>access.log</accesslog>
    <errorlog>error.log</errorlog>
    <loglevel>2</loglevel>
  </logging>
  <security>
    <chroot>0</chroot>
  </security>
</icecast>
EOF
  chown -R nobody:nogroup "$dir"
  # icecast refuses to run as root.
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    icecast2 -c "$dir/icecast.xml" >"$dir/stdout.txt" 2>&1 &
  started_pids+=($!)
  local deadline=$((SECONDS + 15))
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { say "icecast did not start"; cat "$dir/stdout.txt" >&2; exit 1; }
    sleep 0.1
  done
  local mounts=(/radio.mp3)
  feed "$work/source.mp3" mp3 audio/mpeg /radio.mp3
  started_pids+=("$feed_pid")
  if wants start; then
    feed "$work/source.ogg" ogg application/ogg /radio.ogg
    started_pids+=("$feed_pid")
    feed "$work/source.aac" adts audio/aac /radio.aac
    started_pids+=("$feed_pid")
    feed "$work/source.mp3" mp3 audio/mpeg /noburst.mp3
    started_pids+=("$feed_pid")
    mounts+=(/radio.ogg /radio.aac /noburst.mp3)
  fi
  if wants recovery; then
    feed "$work/source.mp3" mp3 audio/mpeg /restart.mp3
    restart_feed_pid=$feed_pid
    mounts+=(/restart.mp3)
  fi
  local mount
  for mount in "${mounts[@]}"; do
    wait_mount "$mount"
  done
  # Let the default burst (64 KiB, 4 s at 128 kbit/s) fill before anyone listens.
  sleep 6
}

# The source of /restart.mp3 stops for about 4 s and starts again; sets `back` to the
# wall-clock time (epoch seconds) of its new start.
restart_source() {
  kill "$restart_feed_pid" 2>/dev/null || true
  wait "$restart_feed_pid" 2>/dev/null || true
  restart_feed_pid=""
  sleep 4
  back=$(date +%s.%N)
  feed "$work/source.mp3" mp3 audio/mpeg /restart.mp3
  restart_feed_pid=$feed_pid
}
# Recovery: for each player, play /restart.mp3; 3 s after its first sound the source restarts.
# The mount sends no burst, so that no player holds seconds of audio that would hide the
# outage (with a burst, a player plays the 4 s it was sent ahead through the whole outage);
# the figure is the time from the source's new start to the first sound after the silence
# (NEVER when it does not come back before the player ends or is stopped 20 s after its first
# sound). "server" is a fresh listener that asks until it gets audio.
measure_recovery() {
  local address="http://127.0.0.1:$port/restart.mp3" round i name line verdict value n
  local -a turn_players=(veltramonde ffplay mpv server)
  n=$(runs_for recovery)
  for ((round = 0; round < n; round++)); do
    for ((i = 0; i < ${#turn_players[@]}; i++)); do
      name=${turn_players[(round + i) % ${#turn_players[@]}]}
      wait_mount /restart.mp3
      if [ "$name" = server ]; then
        restart_source
        value=NA
        local deadline=$((SECONDS + 20)) reply
        while [ $SECONDS -lt $deadline ]; do
          local asked
          asked=$(date +%s.%N)
          reply=$("$first_byte" "$port" /restart.mp3 2)
          local audio=${reply##*first_audio_s=}
          if [[ $audio != -* ]]; then
            value=$(awk -v a="$asked" -v f="$audio" -v b="$back" 'BEGIN { printf "%.6f", a + f - b }')
            break
          fi
          sleep 0.05
        done
        echo "recovery server $value" >>"$results"
        say "  recovery round $((round + 1)) server: $value"
        continue
      fi
      rm -f "$work/sounded"
      run_one "$name" "$address" --sound-file "$work/sounded" --stop-after-sound 20 \
        --timeout 50 --return-after 1 >"$work/recovery-line.txt" &
      local run_pid=$!
      local deadline=$((SECONDS + 20))
      while [ ! -e "$work/sounded" ] && [ $SECONDS -lt $deadline ] && kill -0 "$run_pid" 2>/dev/null; do
        sleep 0.05
      done
      back=""
      if [ -e "$work/sounded" ]; then
        sleep 3
        restart_source
      fi
      wait "$run_pid" || true
      line=$(cat "$work/recovery-line.txt")
      verdict=$(judge "$name" "$line" self)
      echo "recovery $name $verdict $line" >>"$work/raw.txt"
      if [ "$verdict" != ok ] || [ -z "$back" ]; then
        value=NA
      else
        value=$(awk -v e="$(field start_epoch_s "$line")" -v r="$(field return_s "$line")" \
          -v b="$back" 'BEGIN { if (r < 0) print "NEVER"; else printf "%.6f", e + r - b }')
      fi
      echo "recovery $name $value" >>"$results"
      say "  recovery round $((round + 1)) $name: $verdict $value"
    done
  done
}

# Starts 8 busy processes (as the players' user, at the same priority); sets busy_pids.
busy_pids=()
start_busy() {
  local _
  for _ in 1 2 3 4 5 6 7 8; do
    "${as_user[@]}" sh -c 'while :; do :; done' &
    busy_pids+=($!)
    started_pids+=($!)
  done
}
stop_busy() {
  local pid
  for pid in "${busy_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  busy_pids=()
}

# Gaps of the player alone through the sound server now running, SDL_AUDIODRIVER unset; $1 the
# measure.
measure_stack_gaps() {
  start_busy
  runs_key=gaps_stack
  [ -n "${RUNS_gaps_stack:-}" ] || RUNS_gaps_stack=5
  turn=(veltramonde)
  measure "$1" "$work/tone.mp3" stopped --stop-after-sound 12 --timeout 40 --fragment-ms 100
  turn=()
  stop_busy
  runs_key=""
  derive "$1" gaps 1
  derive "$1" longest_gap_s 1 "$1_longest"
}

# Key-to-ear latency through bench/key_latency.sh; $1 the measure (for its RUNS), $2 the
# player, then options of bench/key_latency.
key_table() {
  local what=$1 binary=$2
  shift 2
  VELTRAMONDE_BIN="$binary" RUNS="$(runs_for "$what")" BENCH_BUILD_DIR="$build" \
    KEY_LATENCY_OPTIONS="$*" bash "$here/key_latency.sh" || say "key_latency.sh: the player did not end as it should"
}

# --- The measures. -----------------------------------------------------------------------------
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started_at=$(date -u '+%Y-%m-%d %H:%M UTC')
seconds_at_start=$SECONDS

output=disk
if wants cpu; then
  say "CPU per audio second heard: 60 s MP3 in real time"
  measure cpu "$work/play60.mp3" stopped --stop-after-sound 61 --timeout 90
  derive cpu cpu_s 1 cpu_total
  derive cpu heard_s 1 cpu_heard
fi
if wants rss; then
  say "peak RSS: 30 s of a 600 s MP3"
  measure rss "$work/play600.mp3" stopped --stop-after-sound 30 --timeout 60
  derive rss maxrss_kib "$(awk 'BEGIN { print 1 / 1024 }')"
fi
if wants start; then
  say "process start to exit without playing"
  runs_key=start
  turn=(bare-veltramonde bare-ffplay bare-mpv)
  measure bare - bare --timeout 20
  derive bare wall_s 1
  derive bare maxrss_kib "$(awk 'BEGIN { print 1 / 1024 }')" bare_rss
  turn=()
  say "time to first sound"
  measure start_file "$work/play20.mp3" stopped --stop-after-sound 0.3 --timeout 20
  derive start_file first_sound_s 1
  start_icecast
  turn=(veltramonde ffplay mpv server)
  for mount in mp3:radio.mp3 ogg:radio.ogg aac:radio.aac noburst:noburst.mp3; do
    measure "start_${mount%%:*}" "http://127.0.0.1:$port/${mount#*:}" stopped \
      --stop-after-sound 0.3 --timeout 30
    derive "start_${mount%%:*}" first_sound_s 1
  done
  turn=()
  runs_key=""
fi
if wants steady; then
  say "steady state, disk driver: local MP3 (600 s file), 10 s and 30 s"
  measure_steady steady_file "$work/play600.mp3" with-rss
  start_icecast
  say "steady state, disk driver: Icecast MP3, 10 s and 30 s"
  measure_steady steady_mp3 "http://127.0.0.1:$port/radio.mp3"
fi
if wants recovery; then
  start_icecast
  say "recovery: the Icecast source stops ~4 s and starts again"
  measure_recovery
fi
if wants gaps; then
  say "silent gaps in a steady tone, 8 busy processes, disk driver"
  start_busy
  runs_key=gaps
  measure gaps "$work/tone.mp3" stopped --stop-after-sound 12 --timeout 40
  stop_busy
  runs_key=""
  derive gaps gaps 1
  derive gaps longest_gap_s 1 gaps_longest
fi
if wants paced; then
  "$paced_server" "$work/paced.port" "$work/paced.mp3" audio/mpeg 0.3 50 >"$work/paced.log" 2>&1 &
  started_pids+=($!)
  for _ in $(seq 100); do [ -s "$work/paced.port" ] && break; sleep 0.05; done
  paced_url="http://127.0.0.1:$(cat "$work/paced.port")/live.mp3"
  turn=(veltramonde ffplay mpv)
  say "paced server without a burst: time to first sound"
  measure start_paced "$paced_url" stopped --stop-after-sound 0.3 --timeout 30
  derive start_paced first_sound_s 1
  say "paced server without a burst: gaps (>= 2 ms) in 30 s of tone"
  runs_key=paced
  measure gaps_paced "$paced_url" stopped --stop-after-sound 30 --timeout 60 --gap-ms 2
  derive gaps_paced gaps 1
  start_busy
  measure gaps_paced_busy "$paced_url" stopped --stop-after-sound 30 --timeout 60 --gap-ms 2
  stop_busy
  derive gaps_paced_busy gaps 1
  runs_key=""
  turn=()
fi
key_lines="" key_lines_mpv=""
if wants keys; then
  say "key-to-ear latency, disk driver (bench/key_latency.sh)"
  key_lines=$(key_table keys "$player" "${user_options[@]}")
  key_lines_mpv=$(key_table keys "$player" "${user_options[@]}" --mpv)
fi

if wants_any steady_pulse gaps_pulse keys_pulse profile; then
  start_pulse
  output=pulse
fi
if wants steady_pulse; then
  say "steady state, PulseAudio: local MP3 (600 s file), 10 s and 30 s"
  turn=(veltramonde veltramonde-2048 ffplay mpv floor-1024 floor-2048)
  measure_steady steady_pulse "$work/play600.mp3"
  turn=()
fi
if wants gaps_pulse; then
  say "silent gaps in a steady tone, 8 busy processes, PulseAudio"
  start_busy
  runs_key=gaps_pulse
  turn=(veltramonde veltramonde-2048 ffplay mpv)
  measure gaps_pulse "$work/tone.mp3" stopped --stop-after-sound 12 --timeout 40
  turn=()
  stop_busy
  runs_key=""
  derive gaps_pulse gaps 1
  derive gaps_pulse longest_gap_s 1 gaps_pulse_longest
fi
key_lines_pulse="" key_lines_pulse_2048="" key_lines_pulse_mpv=""
if wants keys_pulse; then
  say "key-to-ear latency, PulseAudio, 1024 and 2048 frames"
  key_lines_pulse=$(key_table keys_pulse "$player" "${user_options[@]}" --monitor out.monitor)
  key_lines_pulse_2048=$(key_table keys_pulse "$player_2048" "${user_options[@]}" \
    --monitor out.monitor)
  key_lines_pulse_mpv=$(key_table keys_pulse "$player" "${user_options[@]}" \
    --monitor out.monitor --mpv)
fi
output=disk

key_lines_stack_pulse=""
if wants_any stack_pulse keys_stack gaps_stack; then
  [ -n "${PULSE_SERVER:-}" ] && [[ $PULSE_SERVER == *"/pulse/run/"* ]] || start_pulse
fi
if wants keys_stack; then
  say "key-to-ear latency, PulseAudio, SDL_AUDIODRIVER unset"
  key_lines_stack_pulse=$(key_table keys_stack "$player" "${user_options[@]}" --monitor out.monitor)
fi
if wants gaps_stack; then
  say "silent gaps in a steady tone, 8 busy processes, PulseAudio, SDL_AUDIODRIVER unset"
  output=pulse
  measure_stack_gaps gaps_stack_pulse
  output=disk
fi
if wants stack_pulse; then
  start_icecast
  output=pulse
  say "whole stack, PulseAudio: local MP3 and Icecast MP3, 5 s and 20 s"
  turn=(veltramonde ${player_before:+veltramonde-before} ffplay mpv-pulse floor-1024 floor-pulse100)
  measure_stack stack_pulse_file "$work/play600.mp3"
  turn=(veltramonde ${player_before:+veltramonde-before} ffplay mpv-pulse)
  measure_stack stack_pulse_mp3 "http://127.0.0.1:$port/radio.mp3"
  turn=()
  output=disk
fi
key_lines_pipewire=""
if wants_any stack_pipewire keys_stack gaps_stack; then
  start_pipewire
  output=pulse
fi
if wants stack_pipewire; then
  start_icecast
  say "whole stack, PipeWire: local MP3 and Icecast MP3, 5 s and 20 s"
  turn=(veltramonde ${player_before:+veltramonde-before} ffplay mpv-pulse floor-1024 floor-native)
  measure_quantum stack_pipewire "$work/play600.mp3"
  measure_stack stack_pipewire_file "$work/play600.mp3"
  turn=(veltramonde ${player_before:+veltramonde-before} ffplay mpv-pulse)
  measure_stack stack_pipewire_mp3 "http://127.0.0.1:$port/radio.mp3"
  turn=()
fi
if wants gaps_stack; then
  say "silent gaps in a steady tone, 8 busy processes, PipeWire"
  measure_stack_gaps gaps_stack_pipewire
fi
if wants keys_stack; then
  say "key-to-ear latency, PipeWire"
  # The key tool compares what it records with what it sent, frame for frame: the graph runs
  # at the player's 44100 Hz meanwhile, so that nothing is resampled on the way.
  pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null
  key_lines_pipewire=$(key_table keys_stack "$player" "${user_options[@]}" --monitor out.monitor \
    --fragment-ms 50)
  pw-metadata -n settings 0 clock.force-rate 0 >/dev/null
fi
output=disk

profile_lines=""
if wants profile; then
  say "profile: per-thread wake-ups and CPU over 10 s of steady play, then perf"
  profile_lines=$(PLAYER="$player" INPUT="$work/play600.mp3" RUNNER="$runner" WORK="$work" \
    USER_OPTIONS="${user_options[*]}" PULSE="${PULSE_SERVER:+yes}" bash "$here/profile.sh") ||
    say "profile.sh failed"
fi
micro_lines=""
if wants micro; then
  say "micro-benchmarks"
  micro_lines=$("$build/bench/micro_benchmark" --benchmark_min_time=0.5 2>/dev/null |
    grep -E '^[a-z_]+(/[0-9]+)? ') || say "micro_benchmark failed"
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
minutes=$(((SECONDS - seconds_at_start + 30) / 60))

# --- Tables. -----------------------------------------------------------------------------------
# "median (min-max)" of measure $1 for player $2 with $3 decimals; runs without a figure are
# shown as missing, and a recovery that never came as never.
summary() {
  awk -v w="$1" -v p="$2" -v d="$3" '$1 == w && $2 == p {
      total++
      if ($3 == "NA") { na++; next }
      if ($3 == "NEVER") { never++; next }
      v[n++] = $3 + 0
    }
    END {
      if (total == 0) { print "-"; exit }
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      f = "%." d "f"
      text = ""
      if (n > 0) {
        m = n % 2 ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
        text = sprintf(f " (" f "-" f ")", m, v[0], v[n - 1])
      }
      notes = ""
      if (never) notes = sprintf("never in %d/%d", never, total)
      if (na) notes = notes (notes ? ", " : "") sprintf("missing %d/%d", na, total)
      if (text == "") print notes
      else print text (notes ? " [" notes "]" : "")
    }' "$results"
}
# Median (or, with $3 = max, largest) of the figures of measure $1 for player $2; NA when a run
# is missing or never came back, so that a verdict cannot pass on the runs that worked.
pick() {
  awk -v w="$1" -v p="$2" -v how="${3:-median}" '$1 == w && $2 == p {
      if ($3 == "NA" || $3 == "NEVER") bad++; else v[n++] = $3 + 0 }
    END {
      if (n == 0 || bad) { print "NA"; exit }
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      if (how == "max") print v[n - 1]
      else print (n % 2 ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2)
    }' "$results"
}
# Verdict for "ours <= limit", with the target text: $1 ours, $2 limit, $3 text.
verdict() {
  awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN {
    if (a == "NA" || b == "NA") { printf "%s: MISSED (runs missing or never)", t; exit }
    printf "%s: %s", t, (a + 0 <= b + 0 ? "met" : "MISSED") }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "NA" || b == "NA" || b + 0 == 0) print "NA"; else printf "%.2f", a / b }'; }
scaled() { awk -v a="$1" -v s="$2" 'BEGIN { print a == "NA" ? "NA" : a * s }'; }
has() { grep -q "^$1 " "$results"; }

# One row: measure, label, decimals, target text, then the players of the columns.
row() {
  local what=$1 label=$2 decimals=$3 target=$4 name
  shift 4
  printf '| %s |' "$label"
  for name in "$@"; do
    printf ' %s |' "$(summary "$what" "$name" "$decimals")"
  done
  printf ' %s |\n' "$target"
}
disk_row() { row "$1" "$2" "$3" "$4" veltramonde ffplay mpv "${5:-server}"; }
pulse_row() {
  row "$1" "$2" "$3" "$4" veltramonde veltramonde-2048 ffplay mpv floor-1024 floor-2048
}
# Verdict on a key table (rows "| input | key | n/asked | median | ..."): every press found and
# the slowest median within $2 seconds.
key_verdict() {
  echo "$1" | awk -F'|' -v limit="$2" '$4 ~ /^ *[0-9]+\/[0-9]+ *$/ {
      split($4, c, "/"); if (c[1] + 0 < c[2] + 0) short++
      if ($5 ~ /^ *[0-9.]+ *$/ && $5 + 0 > worst) worst = $5 + 0
      rows++
    }
    END {
      if (!rows) { print "no key figures: MISSED"; exit }
      printf "slowest median %.3f s (target <= %.2f s)%s: %s\n", worst, limit,
        short ? sprintf(", %d row(s) with fewer presses found than made", short) : "",
        worst <= limit && !short ? "met" : "MISSED"
    }'
}

{
  echo
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), Linux $(uname -r); load average $load_before at the start, $load_after at the end; $started_at, about $minutes min; RUNS=$runs$(env | grep -o '^RUNS_[a-z_]*=[0-9]*' | tr '\n' ' ' | sed 's/^/ /;s/ $//'); players run as $bench_user, alternating."
  if wants_any cpu rss start steady gaps recovery paced; then
    echo
    echo "SDL's disk driver:"
    echo
    echo "| measure | veltramonde | ffplay | mpv | alone | target for veltramonde |"
    echo "|---|---|---|---|---|---|"
  fi
  if has steady_file_wake; then
    disk_row steady_file_wake "wake-ups per s, steady state, local MP3" 1 \
      "$(verdict "$(pick steady_file_wake veltramonde)" 60 "<= 60")"
    disk_row steady_mp3_wake "wake-ups per s, steady state, Icecast MP3" 1 \
      "$(verdict "$(pick steady_mp3_wake veltramonde)" 60 "<= 60")"
    for what in steady_file steady_mp3; do
      ours=$(pick ${what}_cpu veltramonde) ff=$(pick ${what}_cpu ffplay)
      label="CPU s per audio s, steady state, local MP3"
      [ $what = steady_file ] || label="CPU s per audio s, steady state, Icecast MP3"
      disk_row ${what}_cpu "$label" 4 \
        "$(verdict "$ours" "$(scaled "$ff" 0.45)" "<= 0.45 x ffplay, ratio $(ratio "$ours" "$ff")")"
    done
    disk_row whole_cpu "CPU s per audio s, whole 30 s run (start-up included), local MP3" 4 "-"
  fi
  if has cpu_total; then
    # CPU of the whole run over the audio heard in it, run by run.
    paste -d' ' <(grep '^cpu_total ' "$results") <(grep '^cpu_heard ' "$results") |
      awk '{ print "cpu", $2, (($3 == "NA" || $6 == "NA" || $6 + 0 <= 0) ? "NA" : sprintf("%.6f", $3 / $6)) }' >>"$results"
    ours=$(pick cpu veltramonde) ff=$(pick cpu ffplay)
    disk_row cpu "CPU s per audio s heard, whole 60 s MP3" 4 \
      "$(verdict "$ours" "$(scaled "$ff" 0.6)" "<= 0.6 x ffplay, ratio $(ratio "$ours" "$ff")")"
  fi
  if has rss; then
    ours=$(pick rss veltramonde) ff=$(pick rss ffplay)
    disk_row rss "peak RSS MiB, 30 s of a 600 s MP3" 1 \
      "$(verdict "$ours" "$(scaled "$ff" 0.6)" "<= 0.6 x ffplay, ratio $(ratio "$ours" "$ff")")"
  fi
  if has bare; then
    disk_row bare_rss "peak RSS MiB, start to exit, no input (libraries)" 1 "-"
    disk_row bare "s from start to exit, no input (loading)" 3 "-"
    disk_row start_file "s to sound, local MP3 file" 3 \
      "$(verdict "$(pick start_file veltramonde)" 0.15 "< 0.15 s")"
    ours=$(pick start_mp3 veltramonde) mp=$(pick start_mp3 mpv)
    limit=$(awk -v m="$mp" 'BEGIN { h = m == "NA" ? 0.3 : m / 2; print (h < 0.3 ? h : 0.3) }')
    disk_row start_mp3 "s to sound, Icecast MP3, 64 KiB burst" 3 \
      "$(verdict "$ours" "$limit" "< 0.3 s and <= 0.5 x mpv, ratio $(ratio "$ours" "$mp")")"
    disk_row start_ogg "s to sound, Icecast Ogg Vorbis, 64 KiB burst" 3 "-"
    disk_row start_aac "s to sound, Icecast AAC (ADTS), 64 KiB burst" 3 "-"
    disk_row start_noburst "s to sound, Icecast MP3, burst-size 0" 3 \
      "$(verdict "$(pick start_noburst veltramonde)" 0.6 "< 0.6 s")"
  fi
  if has gaps; then
    disk_row gaps "silent gaps (>= 10 ms) in 12 s of a steady tone, 8 busy processes" 0 \
      "$(verdict "$(pick gaps veltramonde max)" 0 "none")"
    disk_row gaps_longest "longest such gap, s" 3 "-"
  fi
  if has start_paced; then
    disk_row start_paced "s to sound, paced server without a burst (MP3 in 0.3 s pieces, +-50 ms)" 3 "-" "-"
  fi
  if has gaps_paced; then
    disk_row gaps_paced "gaps (>= 2 ms) in 30 s of tone from the paced server" 0 \
      "$(verdict "$(pick gaps_paced veltramonde max)" 0 "none")" "-"
    disk_row gaps_paced_busy "the same, 8 busy processes beside" 0 \
      "$(verdict "$(pick gaps_paced_busy veltramonde max)" 0 "none")" "-"
  fi
  if has recovery; then
    disk_row recovery "recovery: s from the Icecast source's return to sound again" 3 \
      "$(verdict "$(pick recovery veltramonde max)" 5.5 "<= 5.5 s (the reconnection schedule's gap then, 4 s, plus 1.5 s)")"
  fi
  if wants_any cpu rss start steady gaps recovery paced; then
    echo
    echo "\"alone\": the server alone (connect to the first audio byte; for recovery, from the source's new start). Missing: runs that were killed, ended by themselves before the stop, exited with another status or never sounded; never: no sound again before the player ended or was stopped 20 s after its first sound."
  fi
  if has steady_pulse_wake || has gaps_pulse; then
    echo
    echo "PulseAudio (null sink, its monitor recorded by parec in 10 ms fragments):"
    echo
    echo "| measure | veltramonde | veltramonde, 2048-frame build | ffplay | mpv | SDL alone, 1024 frames | SDL alone, 2048 frames | target for veltramonde |"
    echo "|---|---|---|---|---|---|---|---|"
  fi
  if has steady_pulse_wake; then
    pulse_row steady_pulse_wake "wake-ups per s, steady state, local MP3" 1 "report"
    ours=$(pick steady_pulse_cpu veltramonde) ff=$(pick steady_pulse_cpu ffplay)
    pulse_row steady_pulse_cpu "CPU s per audio s, steady state, local MP3" 4 \
      "report; ratio to ffplay $(ratio "$ours" "$ff"), to SDL alone $(ratio "$ours" "$(pick steady_pulse_cpu floor-1024)")"
  fi
  if has gaps_pulse; then
    pulse_row gaps_pulse "silent gaps (>= 10 ms) in 12 s of a steady tone, 8 busy processes" 0 \
      "$(verdict "$(pick gaps_pulse veltramonde max)" 0 "none")"
    pulse_row gaps_pulse_longest "longest such gap, s" 3 "-"
  fi
  print_keys() { # title, lines, limit
    [ -n "$2" ] || return 0
    echo
    echo "$1"
    echo
    echo "$2"
    echo
    [ -z "$3" ] || key_verdict "$2" "$3"
  }
  print_keys "Key-to-ear latency, disk driver (target <= 0.25 s):" "$key_lines" 0.25
  print_keys "The same for mpv (its keys \"9\" and \"p\"; ffplay without a window takes no keys):" \
    "$key_lines_mpv" ""
  print_keys "Key-to-ear latency, PulseAudio, 1024 frames (target <= 0.30 s):" \
    "$key_lines_pulse" 0.30
  print_keys "Key-to-ear latency, PulseAudio, 2048-frame build (for comparison):" \
    "$key_lines_pulse_2048" ""
  print_keys "Key-to-ear latency, PulseAudio, mpv:" "$key_lines_pulse_mpv" ""
  stack_table() { # title, measure prefix, then the players of the columns
    local title=$1 what=$2 kind label name
    shift 2
    has "${what}_file_wake" || return 0
    echo
    echo "$title"
    echo
    printf '| measure |'
    for name in "$@"; do printf ' %s |' "$(column_name "$name")"; done
    printf '\n|---|'
    for name in "$@"; do printf -- '---|'; done
    printf '\n'
    for kind in file mp3; do
      has "${what}_${kind}_wake" || continue
      label="local MP3"
      [ $kind = file ] || label="Icecast MP3"
      row "${what}_${kind}_wake" "whole stack, wake-ups per s, $label" 1 "" "$@" | sed 's/ |  |$/ |/'
      row "${what}_${kind}_swake" "of which the servers, $label" 1 "" "$@" | sed 's/ |  |$/ |/'
      row "${what}_${kind}_cpu" "whole stack, CPU s per audio s, $label" 4 "" "$@" | sed 's/ |  |$/ |/'
      row "${what}_${kind}_scpu" "of which the servers, $label" 4 "" "$@" | sed 's/ |  |$/ |/'
    done
    if [ -s "$work/quanta.txt" ] && grep -q "^$what " "$work/quanta.txt"; then
      printf '| graph quantum while playing, frames at 48 kHz |'
      for name in "$@"; do
        printf ' %s |' "$(awk -v w="$what" -v p="$name" '$1 == w && $2 == p { print $3 }' "$work/quanta.txt")"
      done
      printf '\n'
    fi
    local ours peer worst=""
    for kind in file mp3; do
      has "${what}_${kind}_wake" || continue
      ours=$(pick "${what}_${kind}_wake" veltramonde)
      for peer in ffplay mpv-pulse; do
        echo "$(verdict "$ours" "$(pick "${what}_${kind}_wake" "$peer")" "whole-stack wake-ups, $kind, veltramonde <= $peer") (ratio $(ratio "$ours" "$(pick "${what}_${kind}_wake" "$peer")"))"
      done
    done | sed 's/^/- /'
  }
  column_name() {
    case $1 in
    mpv-pulse) echo "mpv --ao=pulse" ;;
    veltramonde-before) echo "veltramonde at $BEFORE" ;;
    floor-1024) echo "SDL alone, its default driver, 1024 frames" ;;
    floor-native) echo "SDL alone, pipewire backend, 1024 frames" ;;
    floor-pulse100) echo "SDL alone, 1024 frames, PULSE_LATENCY_MSEC=100" ;;
    *) echo "$1" ;;
    esac
  }
  stack_table "Whole sound stack, PulseAudio (player plus the pulseaudio process; steady state, 20 s minus 5 s runs):" \
    stack_pulse veltramonde ${player_before:+veltramonde-before} ffplay mpv-pulse floor-1024 floor-pulse100
  stack_table "Whole sound stack, PipeWire (player plus pipewire, wireplumber and pipewire-pulse; steady state, 20 s minus 5 s runs):" \
    stack_pipewire veltramonde ${player_before:+veltramonde-before} ffplay mpv-pulse floor-1024 floor-native
  if has gaps_stack_pulse || has gaps_stack_pipewire; then
    echo
    echo "The player through each server, SDL_AUDIODRIVER unset, 8 busy processes beside it:"
    echo
    echo "| measure | PulseAudio | PipeWire | target |"
    echo "|---|---|---|---|"
    echo "| silent gaps (>= 10 ms) in 12 s of a steady tone | $(summary gaps_stack_pulse veltramonde 0) | $(summary gaps_stack_pipewire veltramonde 0) | none: PulseAudio $(verdict "$(pick gaps_stack_pulse veltramonde max)" 0 "") PipeWire $(verdict "$(pick gaps_stack_pipewire veltramonde max)" 0 "") |"
    echo "| longest such gap, s | $(summary gaps_stack_pulse_longest veltramonde 3) | $(summary gaps_stack_pipewire_longest veltramonde 3) | - |"
  fi
  print_keys "Key-to-ear latency, PulseAudio, SDL_AUDIODRIVER unset (target <= 0.30 s):" \
    "$key_lines_stack_pulse" 0.30
  print_keys "Key-to-ear latency, PipeWire, SDL_AUDIODRIVER unset (target <= 0.30 s):" \
    "$key_lines_pipewire" 0.30
  if [ -n "$profile_lines" ]; then
    echo
    echo "$profile_lines"
  fi
  if [ -n "$micro_lines" ]; then
    echo
    echo "Micro-benchmarks (Google Benchmark; time and CPU per iteration):"
    echo
    echo '```'
    echo "$micro_lines"
    echo '```'
  fi
}
exit 0
}
