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
if [ ! -x "$build/app/ostrel" ]; then
  echo "idle_cpu.sh: no $build/app/ostrel: build it first (scripts/run makes build/run, scripts/test build/native)" >&2
  exit 1
fi
data=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || :; }; rm -rf "$data"' EXIT
APPDATA="$data" "$build/app/ostrel" >"$data/startup" 2>&1 &
pid=$!
# Ready once the start-up line is out; then let the start settle.
i=0
while [ ! -s "$data/startup" ] && [ $i -lt 600 ] && kill -0 "$pid" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
sleep 3
if ! kill -0 "$pid" 2>/dev/null; then
  echo "idle_cpu.sh: $build/app/ostrel ended at start: $(head -c 300 "$data/startup")" >&2
  exit 1
fi

# Per thread: id, name, nanoseconds on a CPU (schedstat), voluntary switches.
threads() {
  for t in /proc/$pid/task/*; do
    printf '%s %s %s %s\n' "${t##*/}" "$(tr ' ' '_' <"$t/comm")" \
      "$(cut -d' ' -f1 "$t/schedstat")" \
      "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")"
  done
}
threads >"$data/before"
sleep "$seconds"
threads >"$data/after"
join "$data/before" "$data/after" | awk -v s="$seconds" '
  { ns += $6 - $3; n[$2] += 1; w[$2] += ($7 - $4) / s; c[$2] += ($6 - $3) }
  END {
    printf "idle CPU: %.3f%% of a core over %d s\n", 100 * ns / 1e9 / s, s
    print "by thread name: threads, wake-ups per second (all of them), CPU share"
    for (k in n) printf "  %-18s %3d %8.2f %8.4f%%\n", k, n[k], w[k], 100 * c[k] / 1e9 / s
  }'
echo "threads that woke: id, name, wake-ups per second"
join "$data/before" "$data/after" | awk -v s="$seconds" \
  '$7 > $4 { printf "  %-8s %-18s %6.2f\n", $1, $2, ($7 - $4) / s }'
