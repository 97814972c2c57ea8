#!/usr/bin/env bash
# Measures how closely the engine's download limit holds: serves a sample from
# a local nginx (127.0.0.1 only), downloads it through libzarnith3.so
# (tools/zarnith3_host) with the limit set, and counts the bytes the
# engine read over HTTP during a window of exactly SECONDS.
#
# The host writes the task's exact HTTP byte count at every engine tick
# (--samples; read on the engine's thread, stamped with the monotonic clock,
# before the tick hands out the new second's budget). The window starts at the
# first tick after WARMUP seconds (the first budget only comes with the
# engine's second tick) and ends SECONDS later. The budget of a tick arrives
# in a short burst right after it (the script prints how long the bursts
# last), so the count at the window's end is the one the next tick reports.
#
# Prints the limit, the average rate over the window and its deviation from
# the limit, the lowest and highest rate between two ticks, and PASS or FAIL
# against TOLERANCE percent. Exit status 0 on PASS, 1 on FAIL, 2 when the
# measurement could not be made. Not run in CI.
#
# Usage: bench/throttle_accuracy.sh [LIMIT_BYTES_PER_S] [SECONDS]
#        (defaults 1048576 and 30)
# Environment: BUILD_DIR (default: build), CONNECTIONS (engine HTTP
# connections, default 5), WARMUP (seconds, default 2), TOLERANCE (percent,
# default 5), KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

LIMIT=${1:-1048576}
WINDOW=${2:-30}
BUILD_DIR=${BUILD_DIR:-build}
CONNECTIONS=${CONNECTIONS:-5}
WARMUP=${WARMUP:-2}
TOLERANCE=${TOLERANCE:-5}

for value in "$LIMIT" "$WINDOW" "$CONNECTIONS" "$WARMUP"; do
  if ! [[ "$value" =~ ^[1-9][0-9]{0,9}$ ]]; then
    echo "usage: $0 [LIMIT_BYTES_PER_S] [SECONDS] (positive whole numbers)"
    exit 2
  fi
done
[[ "$TOLERANCE" =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "TOLERANCE must be a number"; exit 2; }

# shellcheck source=bench/common.sh
. bench/common.sh
bench_build_tools throttle-accuracy
bench_start_nginx throttle-accuracy --no-access-log

# Large enough that the download never ends inside the window.
SIZE=$((LIMIT * (WINDOW + 20)))
"$TOOLS/make_sample" --out "$WORK/www/sample.bin" --size "$SIZE" \
  --url "$BASE/sample.bin" --seed-out "$WORK/sample.seed.xml" >/dev/null

# The window starts at most one tick after WARMUP and needs the tick after it.
STOP_AFTER=$((WARMUP + WINDOW + 3))
echo "downloading a $SIZE byte sample at $LIMIT bytes/s for $STOP_AFTER s" \
  "($CONNECTIONS connections)..."
status=0
"$TOOLS/zarnith3_host" --seed "$WORK/sample.seed.xml" --save "$WORK/out" \
  --download-limit "$LIMIT" --connections "$CONNECTIONS" \
  --stop-after "$STOP_AFTER" --timeout $((STOP_AFTER + 60)) \
  --samples "$WORK/samples.txt" >"$WORK/host.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "the engine run failed (exit $status):"
  tail -n 20 "$WORK/host.log"
  exit 2
fi
tail -n 1 "$WORK/host.log"

status=0
awk -v limit="$LIMIT" -v window="$WINDOW" -v warmup="$WARMUP" -v tolerance="$TOLERANCE" '
  /^#/ { next }
  {
    n++; t[n] = $1 + 0; kind[n] = $2; bytes[n] = $3 + 0
    if ($2 == "tick") { ticks++; tick[ticks] = n }
  }
  END {
    for (i = 1; i <= ticks && t[tick[i]] < warmup; i++) {}
    first = i
    if (first > ticks) { print "no engine tick after the warm-up"; exit 2 }
    t0 = t[tick[first]]
    t1 = t0 + window
    for (i = first; i <= ticks && t[tick[i]] < t1; i++) {}
    last = i
    if (last > ticks) { print "the run ended before the window did"; exit 2 }

    total = bytes[tick[last]] - bytes[tick[first]]
    rate = total / window
    deviation = 100 * (rate - limit) / limit

    # Rates between consecutive ticks, and how long after its tick each
    # second'"'"'s last block arrived.
    min_rate = -1; max_rate = 0; burst = 0
    for (i = first; i < last; i++) {
      a = tick[i]; b = tick[i + 1]
      r = (bytes[b] - bytes[a]) / (t[b] - t[a])
      if (min_rate < 0 || r < min_rate) min_rate = r
      if (r > max_rate) max_rate = r
      for (j = a + 1; j < b; j++) {
        if (kind[j] == "progress" && t[j] - t[a] > burst) burst = t[j] - t[a]
      }
    }
    # Blocks reported between the window end and the tick that closes it
    # mean that the end fell inside a burst.
    late = 0
    for (j = tick[last - 1] + 1; j < tick[last]; j++) {
      if (kind[j] == "progress" && t[j] > t1) late++
    }
    span = t[tick[last]] - t[tick[first]]

    printf "limit:          %.0f bytes/s (%.4f MiB/s)\n", limit, limit / 1048576
    printf "window:         %.6f s to %.6f s (%d s, %d engine ticks)\n", t0, t1, window, last - first
    printf "bytes:          %.0f read over HTTP in the window\n", total
    printf "average rate:   %.1f bytes/s (%.4f MiB/s)\n", rate, rate / 1048576
    printf "deviation:      %+.3f%%\n", deviation
    printf "per second:     min %.1f bytes/s (%+.3f%%), max %.1f bytes/s (%+.3f%%)\n",
      min_rate, 100 * (min_rate - limit) / limit, max_rate, 100 * (max_rate - limit) / limit
    printf "tick to tick:   %.1f bytes/s over %.6f s (%+.3f%%)\n", total / span, span,
      100 * (total / span - limit) / limit
    printf "bursts:         each second'"'"'s last block arrived at most %.1f ms after its tick\n",
      1000 * burst
    if (late > 0)
      printf "note:           %d block(s) arrived after the window end, before its closing tick\n", late
    pass = (deviation <= tolerance && deviation >= -tolerance)
    printf "result:         %s (within %s%%: %s)\n", pass ? "PASS" : "FAIL", tolerance,
      pass ? "yes" : "no"
    exit pass ? 0 : 1
  }' "$WORK/samples.txt" || status=$?
exit "$status"
