#!/usr/bin/env bash
# Where the player's wake-ups and CPU go in steady state: plays a long local file through
# bench_runner, waits until start-up is long over, then for 10 s counts each thread's voluntary
# context switches (/proc/PID/task/TID/status) and time on a CPU (schedstat, nanoseconds), and
# for 8 s more samples the whole process with perf (call graphs). Called by bench/compare.sh;
# prints Markdown.
#
# Environment: PLAYER, INPUT, RUNNER, WORK (a folder to write in), USER_OPTIONS (runner
# options such as "--user NAME"), PULSE=yes to profile through PulseAudio as well (the
# PULSE_SERVER of the environment, its null sink's monitor out.monitor).
set -euo pipefail

read -r -a user_options <<<"${USER_OPTIONS:-}"

# "TID NAME SWITCHES CPU_NS" for every thread of process $1.
threads_of() {
  local task tid name switches
  for task in /proc/"$1"/task/*; do
    tid=${task##*/}
    name=$(cat "$task/comm" 2>/dev/null) || continue
    switches=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null) || continue
    read -r ns _ <"$task/schedstat" || continue
    [ "$tid" = "$1" ] && name="$name (main thread)"
    echo "$tid ${name// /_} $switches $ns"
  done
}

profile_output() { # disk | pulse
  local output=$1 runner_pid player_pid before after
  local -a options=(--audio "$WORK/out/profile.raw" --log "$WORK/profile-log.txt"
    "${user_options[@]}" --quit-key q --stop-after-sound 30 --timeout 60)
  [ "$output" = pulse ] && options+=(--monitor out.monitor)
  "$RUNNER" "${options[@]}" -- "$PLAYER" "$INPUT" >"$WORK/profile-line.txt" &
  runner_pid=$!
  # The runner starts the recorder first (PulseAudio), then the player.
  local _
  for _ in $(seq 1 100); do
    player_pid=$(pgrep -P "$runner_pid" -f "$PLAYER" | head -n 1) || true
    [ -z "$player_pid" ] || break
    sleep 0.1
  done
  if [ -z "$player_pid" ]; then
    wait "$runner_pid" || true
    echo "(no player process found for the $output profile)"
    return
  fi
  sleep 7
  before=$(threads_of "$player_pid")
  sleep 10
  after=$(threads_of "$player_pid")
  perf record -q -F 1999 -g -p "$player_pid" -o "$WORK/perf-$output.data" -- sleep 8 \
    >/dev/null 2>&1 || true
  wait "$runner_pid" || true

  echo "Per thread, 10 s of steady play of a local MP3, output $output:"
  echo
  echo "| thread | wake-ups per s | CPU ms per s |"
  echo "|---|---|---|"
  join <(sort <<<"$before") <(sort <<<"$after") |
    awk '{ name = $2; gsub(/_/, " ", name); printf "| %s | %.1f | %.2f |\n", name, ($6 - $3) / 10, ($7 - $4) / 1e7 }' | sort
  echo
  if [ -s "$WORK/perf-$output.data" ]; then
    echo "perf, 8 s of the same play, own time by thread, library and function (>= 2 %):"
    echo
    echo '```'
    perf report -i "$WORK/perf-$output.data" --stdio --no-children -g none \
      --sort comm,dso,symbol --percent-limit 2 2>/dev/null | grep -v '^#' | grep -v '^ *$' |
      sed "s/[ -]*$//" | head -n 25
    echo '```'
    echo
  fi
}

profile_output disk
[ "${PULSE:-}" = yes ] && profile_output pulse
exit 0
