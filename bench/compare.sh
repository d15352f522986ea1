#!/usr/bin/env bash
# Builds the player (optimised) and measures it side by side with ffplay and mpv, every
# player writing through SDL's disk audio driver: CPU per second of audio, peak memory, time to
# the first sound on a local file and on loopback Icecast mounts, and (when bench/key_latency.sh
# is there) key-to-ear latency. The players take turns run by run, so each ratio compares runs
# from the same minutes. Prints a Markdown table of medians and ranges.
#
#   bash bench/compare.sh
#
# Environment: RUNS (runs per player and measure, default 5), ONLY (a comma list out of
# cpu,rss,start,keys,micro; default all; micro runs the Google Benchmark micro-benchmarks), BENCH_BUILD_DIR (default build-bench), JOBS (default 2),
# KEEP=1 keeps the work folder with the fixtures, logs and raw figures.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
runs=${RUNS:-5}
only=${ONLY:-cpu,rss,start,keys,micro}
build=${BENCH_BUILD_DIR:-$root/build-bench}
jobs=${JOBS:-2}

wants() { [[ ",$only," == *",$1,"* ]]; }
say() { printf '%s\n' "$*" >&2; }

# --- Packages: the build's, then the other players and the radio server. ---------------------
bash "$root/scripts/setup.sh"
bench_packages=(ffmpeg mpv icecast2 libbenchmark-dev util-linux procps)
missing=()
for package in "${bench_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  say "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# --- Build: optimised with debug information (for profiles), in its own folder. ---------------
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRAMONDE_TESTS=OFF \
  -DVELTRAMONDE_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" --target veltramonde bench_runner first_byte \
  micro_benchmark >/dev/null
player=$build/veltramonde
runner=$build/bench/bench_runner
first_byte=$build/bench/first_byte

# --- Work folder and clean-up of exactly what this script started. -----------------------------
work=$(mktemp -d /tmp/veltramonde-bench.XXXXXX)
chmod 711 "$work"
started_pids=()
cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${started_pids[@]}"; do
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

# --- Fixtures: a tone pair with pink noise, the same in every file. ----------------------------
signal_graph() {
  local seconds=$1
  printf '%s' "aevalsrc=0.35*sin(2*PI*440*t)+0.1*sin(2*PI*1250*t)|0.35*sin(2*PI*554*t)+0.1*sin(2*PI*3020*t):s=44100:d=$seconds[t];" \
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
make_audio 60 "$work/play60.mp3" -c:a libmp3lame -b:a 128k
make_audio 600 "$work/play600.mp3" -c:a libmp3lame -b:a 128k
make_audio 120 "$work/source.mp3" -c:a libmp3lame -b:a 128k
make_audio 120 "$work/source.ogg" -c:a libvorbis -q:a 4
make_audio 120 "$work/source.aac" -c:a aac -b:a 128k -f adts

# --- One player run. ---------------------------------------------------------------------------
# Prints the runner's key=value line. $1 player name, $2 input, then runner options.
run_one() {
  local name=$1 input=$2
  shift 2
  local out=$work/out-$name.raw log=$work/log-$name.txt
  case $name in
  veltramonde) "$runner" --audio "$out" --log "$log" --quit-key q "$@" -- "$player" "$input" ;;
  server) # the server alone: connect to the first audio byte, as first_sound_s
    "$first_byte" "$port" "/${input#http://*/}" 10 | sed 's/first_audio_s=/first_sound_s=/'
    ;;
  # Process start to exit without playing: loading the libraries and starting up.
  bare-veltramonde) "$runner" --audio "$out" --log "$log" -- "$player" ;;
  bare-ffplay) "$runner" --audio "$out" --log "$log" -- ffplay -version ;;
  bare-mpv) "$runner" --audio "$out" --log "$log" -- mpv --no-config --version ;;
  ffplay)
    "$runner" --audio "$out" --log "$log" "$@" -- \
      ffplay -nodisp -autoexit -loglevel error "$input"
    ;;
  mpv)
    "$runner" --audio "$out" --log "$log" "$@" -- \
      mpv --no-config --no-video --ao=sdl --audio-format=s16 "$input"
    ;;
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

players=(veltramonde ffplay mpv)
turn=()
# Runs every player $runs times, the order turning each round. $1 measure, $2 input, $3 the
# runner key whose value is recorded (times $4), then runner options. The players are those
# in `turn` (default: the three players); a name "bare-X" is recorded as X.
measure() {
  local what=$1 input=$2 key=$3 scale=$4
  shift 4
  local round i name line value
  local -a turn_players=("${turn[@]:-${players[@]}}")
  for ((round = 0; round < runs; round++)); do
    for ((i = 0; i < ${#turn_players[@]}; i++)); do
      name=${turn_players[(round + i) % ${#turn_players[@]}]}
      line=$(run_one "$name" "$input" "$@")
      name=${name#bare-}
      echo "$what $name $line" >>"$work/raw.txt"
      value=$(field "$key" "$line")
      if [ -z "$value" ] || [[ $value == -* ]]; then
        value=NA
      else
        value=$(awk -v v="$value" -v s="$scale" 'BEGIN { printf "%.6f", v * s }')
      fi
      echo "$what $name $value" >>"$results"
      say "  $what round $((round + 1)) $name: $value"
    done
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
start_icecast() {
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
  feed() { # file, muxer, content type, mount
    ffmpeg -nostdin -hide_banner -loglevel error -re -stream_loop -1 -i "$1" -c copy \
      -content_type "$3" -f "$2" "icecast://source:benchsource@127.0.0.1:$port$4" \
      >"$dir/feed-${4#/}.txt" 2>&1 &
    started_pids+=($!)
  }
  feed "$work/source.mp3" mp3 audio/mpeg /radio.mp3
  feed "$work/source.ogg" ogg application/ogg /radio.ogg
  feed "$work/source.aac" adts audio/aac /radio.aac
  feed "$work/source.mp3" mp3 audio/mpeg /noburst.mp3
  local mount
  for mount in /radio.mp3 /radio.ogg /radio.aac /noburst.mp3; do
    deadline=$((SECONDS + 20))
    until mount_ready "$mount"; do
      [ $SECONDS -lt $deadline ] || { say "mount $mount did not come up"; exit 1; }
      sleep 0.2
    done
  done
  # Let the default burst (64 KiB, 4 s at 128 kbit/s) fill before anyone listens.
  sleep 6
}

# --- The measures. -----------------------------------------------------------------------------
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started_at=$(date -u '+%Y-%m-%d %H:%M UTC')

if wants cpu; then
  say "CPU per audio second: 60 s MP3 in real time"
  measure cpu "$work/play60.mp3" cpu_s "$(awk 'BEGIN { print 1 / 60 }')" \
    --stop-after-sound 61 --timeout 90
fi
if wants rss; then
  say "peak RSS: 30 s of a 600 s MP3"
  measure rss "$work/play600.mp3" maxrss_kib "$(awk 'BEGIN { print 1 / 1024 }')" \
    --stop-after-sound 30 --timeout 60
fi
if wants start; then
  say "process start to exit without playing"
  turn=(bare-veltramonde bare-ffplay bare-mpv)
  measure bare - wall_s 1 --timeout 20
  measure bare_rss - maxrss_kib "$(awk 'BEGIN { print 1 / 1024 }')" --timeout 20
  turn=()
  say "time to first sound"
  measure start_file "$work/play60.mp3" first_sound_s 1 --stop-after-sound 0.3 --timeout 20
  start_icecast
  turn=(veltramonde ffplay mpv server)
  measure start_mp3 "http://127.0.0.1:$port/radio.mp3" first_sound_s 1 \
    --stop-after-sound 0.3 --timeout 30
  measure start_ogg "http://127.0.0.1:$port/radio.ogg" first_sound_s 1 \
    --stop-after-sound 0.3 --timeout 30
  measure start_aac "http://127.0.0.1:$port/radio.aac" first_sound_s 1 \
    --stop-after-sound 0.3 --timeout 30
  measure start_noburst "http://127.0.0.1:$port/noburst.mp3" first_sound_s 1 \
    --stop-after-sound 0.3 --timeout 30
  turn=()
fi

key_lines=""
if wants keys; then
  if [ -f "$here/key_latency.sh" ]; then
    say "key-to-ear latency (bench/key_latency.sh)"
    key_lines=$(VELTRAMONDE_BIN="$player" RUNS="$runs" BENCH_BUILD_DIR="$build" \
      bash "$here/key_latency.sh") || say "key_latency.sh failed"
  else
    key_lines="(bench/key_latency.sh is not there: key-to-ear latency not measured)"
  fi
fi
micro_lines=""
if wants micro; then
  say "micro-benchmarks"
  micro_lines=$("$build/bench/micro_benchmark" --benchmark_min_time=0.5 2>/dev/null |
    grep -E '^[a-z_]+(/[0-9]+)? ') || say "micro_benchmark failed"
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# --- Table. ------------------------------------------------------------------------------------
# "median (min-max)" of measure $1 for player $2, or "-" without figures.
summary() {
  awk -v w="$1" -v p="$2" -v d="$3" '$1 == w && $2 == p && $3 != "NA" { v[n++] = $3 + 0 }
    END {
      if (n == 0) { print "-"; exit }
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      m = n % 2 ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
      f = "%." d "f"
      printf(f " (" f "-" f ")", m, v[0], v[n - 1])
    }' "$results"
}
median() {
  awk -v w="$1" -v p="$2" '$1 == w && $2 == p && $3 != "NA" { v[n++] = $3 + 0 }
    END {
      if (n == 0) { print "NA"; exit }
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      print (n % 2 ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2)
    }' "$results"
}
missed() { # count of runs without a figure
  awk -v w="$1" -v p="$2" '$1 == w && $2 == p && $3 == "NA" { n++ } END { print n + 0 }' "$results"
}
# Verdict for "ours <= limit", with the ratio text: $1 ours, $2 limit, $3 text.
verdict() {
  awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN {
    if (a == "NA" || b == "NA") { printf "%s: no figure", t; exit }
    printf "%s: %s", t, (a + 0 <= b + 0 ? "met" : "MISSED") }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "NA" || b == "NA" || b + 0 == 0) print "NA"; else printf "%.2f", a / b }'; }

row() { # measure, label, decimals, target text
  local what=$1 label=$2 decimals=$3 target=$4 notes="" name count
  for name in "${players[@]}"; do
    count=$(missed "$what" "$name")
    [ "$count" = 0 ] || notes+=" $name: $count run(s) without sound;"
  done
  printf '| %s | %s | %s | %s | %s | %s |\n' "$label" "$(summary "$what" veltramonde "$decimals")" \
    "$(summary "$what" ffplay "$decimals")" "$(summary "$what" mpv "$decimals")" \
    "$(summary "$what" server "$decimals")" "$target${notes:+ ($notes)}"
}

{
  echo
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), load average $load_before at the start, $load_after at the end; $started_at; $runs runs per player and measure, players alternating."
  echo
  if wants cpu || wants rss || wants start; then
    echo "| measure | veltramonde | ffplay | mpv | server alone | target for veltramonde |"
    echo "|---|---|---|---|---|---|"
  fi
  if wants cpu; then
    ours=$(median cpu veltramonde) ff=$(median cpu ffplay)
    row cpu "CPU s per audio s, 60 s MP3" 4 \
      "$(verdict "$ours" "$(awk -v f="$ff" 'BEGIN { print f == "NA" ? "NA" : 0.6 * f }')" "<= 0.6 x ffplay, ratio $(ratio "$ours" "$ff")")"
  fi
  if wants rss; then
    ours=$(median rss veltramonde) ff=$(median rss ffplay)
    row rss "peak RSS MiB, 30 s of a 600 s MP3" 1 \
      "$(verdict "$ours" "$(awk -v f="$ff" 'BEGIN { print f == "NA" ? "NA" : 0.6 * f }')" "<= 0.6 x ffplay, ratio $(ratio "$ours" "$ff")")"
  fi
  if wants start; then
    row bare_rss "peak RSS MiB, start to exit, no input (libraries)" 1 "-"
  fi
  if wants start; then
    row bare "s from start to exit, no input (loading)" 3 "-"
    ours=$(median start_file veltramonde)
    row start_file "s to sound, local MP3 file" 3 "$(verdict "$ours" 0.15 "< 0.15 s")"
    ours=$(median start_mp3 veltramonde) mp=$(median start_mp3 mpv)
    limit=$(awk -v m="$mp" 'BEGIN { h = m == "NA" ? 0.3 : m / 2; print (h < 0.3 ? h : 0.3) }')
    row start_mp3 "s to sound, Icecast MP3, 64 KiB burst" 3 \
      "$(verdict "$ours" "$limit" "< 0.3 s and <= 0.5 x mpv, ratio $(ratio "$ours" "$mp")")"
    row start_ogg "s to sound, Icecast Ogg Vorbis, 64 KiB burst" 3 "-"
    row start_aac "s to sound, Icecast AAC (ADTS), 64 KiB burst" 3 "-"
    ours=$(median start_noburst veltramonde)
    row start_noburst "s to sound, Icecast MP3, burst-size 0" 3 "$(verdict "$ours" 0.6 "< 0.6 s")"
  fi
  echo
  if [ -n "$key_lines" ]; then
    echo "Key-to-ear latency (target < 0.35 s):"
    echo
    echo "$key_lines"
    echo
    # The slowest median over both keys and inputs decides the target.
    echo "$key_lines" | awk -F'|' '$5 ~ /^ *[0-9.]+ *$/ { if ($5 + 0 > worst) worst = $5 + 0; n++ }
      END { if (n) printf "Slowest median: %.3f s: %s\n", worst, worst < 0.35 ? "met" : "MISSED" }'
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
