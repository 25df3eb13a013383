#!/bin/sh
# What the idle desktop program costs: starts the model build of ostrel on a
# data folder of its own, leaves it alone for SECONDS (default 20), and
# prints the share of a core it used and, per thread, how often it went to
# sleep (each wake-up ends in one voluntary switch).
#   bench/idle_cpu.sh [BUILD_DIR] [SECONDS]
set -eu
export LC_ALL=C
build=${1:-build/native}
seconds=${2:-20}
data=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$data"' EXIT
APPDATA="$data" "$build/app/ostrel" >"$data/startup" 2>&1 &
pid=$!
# Ready once the start-up line is out; then let the start settle.
i=0
while [ ! -s "$data/startup" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
sleep 3

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
switches() {
  for t in /proc/$pid/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(tr ' ' '_' <"$t/comm")" \
      "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")"
  done
}
hz=$(getconf CLK_TCK)
t0=$(ticks); switches >"$data/before"
sleep "$seconds"
t1=$(ticks); switches >"$data/after"
awk -v t0="$t0" -v t1="$t1" -v hz="$hz" -v s="$seconds" \
  'BEGIN { printf "idle CPU: %.3f%% of a core over %d s\n", 100 * (t1 - t0) / hz / s, s }'
echo "wake-ups per second, by thread:"
join "$data/before" "$data/after" | awk -v s="$seconds" \
  '{ printf "  %-28s %7.2f\n", $2, ($5 - $3) / s }'
