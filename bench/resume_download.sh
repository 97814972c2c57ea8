#!/usr/bin/env bash
# Times what a resume of a large, mostly downloaded file costs before it
# completes, next to fetching only what it lacks, from a local nginx
# (127.0.0.1 only):
#   engine-resume  libzarnith3.so through tools/zarnith3_host resuming a
#                  partial file of SIZE whose first PERCENT % of pieces its
#                  saved block bitmap holds as verified (as the engine leaves
#                  them at a stop): it checks those pieces against their
#                  digests again, reading them from the file, while its
#                  CONNECTIONS range connections fetch the rest; the time
#                  runs to its completion;
#   engine-rest    the engine downloading a new file as large as that rest
#                  (a sample of its own, served beside): the download alone;
#   curl-rest      curl fetching the rest of the file (one range, from the
#                  first byte not held to the end) into a new file, what a
#                  user would run instead.
# Before every run the partial file and bitmap are written anew (outside the
# timing) and, as root, the page cache is emptied and the served files read
# back in: the resumed file is read from the disk, as after a restart of the
# machine; without root the figures are from a warm cache and say so. Each
# round runs every tool once, in reverse order every other round. Prints
# each run's wall time, CPU and peak RSS with the load average, then per tool
# the median, lowest and highest time, the rest's MiB/s at that time, the
# median CPU and peak RSS, and the ratios to curl-rest's; for engine-resume
# also the rate at which the held part was checked (held bytes over its
# time). Every download is compared with its source afterwards (outside the
# timing). The work folder (about 2 x SIZE + the rest) goes when the script
# ends. Not run in CI.
#
# Usage: bench/resume_download.sh [options] [SIZE]   SIZE like 4G (default), 1G
#   --rounds N         rounds (default 3; ROUNDS)
#   --percent P        the share of the pieces held, 1 to 99 (default 95; PERCENT)
#   --tools LIST       tools, e.g. engine-resume,curl-rest (default all three)
# Environment: BUILD_DIR (default: build), CONNECTIONS (engine HTTP
# connections, default 5), KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

BUILD_DIR=${BUILD_DIR:-build}
CONNECTIONS=${CONNECTIONS:-5}
ROUNDS=${ROUNDS:-3}
PERCENT=${PERCENT:-95}
TOOLS_ARG=engine-resume,engine-rest,curl-rest
SIZE=4G
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --percent) PERCENT=$2; shift 2 ;;
    --tools) TOOLS_ARG=$2; shift 2 ;;
    -*) sed -n '/^# Usage/,/^# connections/p' "$0"; exit 1 ;;
    *) SIZE=$1; shift ;;
  esac
done
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "--rounds takes a positive number"; exit 1; }
[[ $PERCENT =~ ^[1-9][0-9]?$ ]] || { echo "--percent takes 1 to 99"; exit 1; }
IFS=, read -r -a TOOL_LIST <<<"$TOOLS_ARG"
for tool in "${TOOL_LIST[@]}"; do
  case $tool in
    engine-resume | engine-rest | curl-rest) ;;
    *) echo "unknown tool: $tool (engine-resume, engine-rest, curl-rest)"; exit 1 ;;
  esac
done
for program in curl md5sum; do
  command -v "$program" >/dev/null || { echo "missing: $program (scripts/install-deps)"; exit 1; }
done

# shellcheck source=bench/common.sh
. bench/common.sh
bench_build_tools resume-download-bench
bench_start_nginx resume-download-bench --no-access-log

echo "generating a $SIZE sample and its seed..."
KEY=$("$TOOLS/make_sample" --out "$WORK/www/sample.bin" --size "$SIZE" \
  --url "$BASE/sample.bin" --seed-out "$WORK/sample.seed.xml")
BYTES=$(stat -c %s "$WORK/www/sample.bin")
PIECE=262144
PIECES=$(((BYTES + PIECE - 1) / PIECE))
HELD_PIECES=$((PIECES * PERCENT / 100))
HELD=$((HELD_PIECES * PIECE))
REST=$((BYTES - HELD))
[ "$HELD_PIECES" -gt 0 ] && [ "$REST" -gt 0 ] || { echo "$SIZE is too small to hold $PERCENT %"; exit 1; }
REST_KEY=$(tail -c "$REST" "$WORK/www/sample.bin" | md5sum | cut -d' ' -f1)
REST_SAMPLE_KEY=$("$TOOLS/make_sample" --out "$WORK/www/rest.bin" --size "$REST" \
  --content-seed 3 --url "$BASE/rest.bin" --seed-out "$WORK/rest.seed.xml")
echo "sample: $BYTES bytes ($PIECES pieces), MD5 $KEY; held: the first $HELD_PIECES pieces" \
  "($HELD bytes, $PERCENT %); the rest: $REST bytes"
echo "engine with $CONNECTIONS connections; $ROUNDS rounds; $BENCH_CACHE"

# One line per run: tool wall user sys rss_kb.
RESULTS="$WORK/results.txt"
: >"$RESULTS"

# run NAME FILE KEY COMMAND...: times one run (its output in $WORK/out) and
# compares FILE with KEY.
run() {
  local name=$1 file=$2 key=$3 status=0
  shift 3
  bench_served_in_cache "$WORK/www/sample.bin" "$WORK/www/rest.bin"
  bench_timed "$WORK/$name.log" "$WORK/time-$name.txt" "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$name failed (exit $status):"
    tail -n 20 "$WORK/$name.log"
    return 1
  fi
  local got
  got=$(md5sum "$file" | cut -d' ' -f1)
  if [ "$got" != "$key" ]; then
    echo "$name: $file has MD5 $got, not $key"
    return 1
  fi
  local user sys rss
  read -r user sys rss < <(bench_resources "$WORK/time-$name.txt")
  echo "$name $WALL $user $sys $rss" >>"$RESULTS"
  printf '  %-14s %8.3f s  cpu %6.2f s  peak %7.1f MiB  load %s\n' "$name" "$WALL" \
    "$(echo "$user $sys" | awk '{ print $1 + $2 }')" "$(echo "$rss" | awk '{ print $1 / 1024 }')" \
    "$(bench_load)"
  rm -rf "${WORK:?}/out"
}

run_engine-resume() {
  rm -rf "${WORK:?}/out" && mkdir -p "$WORK/out"
  "$TOOLS/make_sample" --size "$SIZE" --hold "0:$HELD_PIECES" \
    --partial-out "$WORK/out/sample.bin.ql" --bbm-out "$WORK/held.bbm"
  run engine-resume "$WORK/out/sample.bin" "$KEY" "$TOOLS/zarnith3_host" \
    --seed "$WORK/sample.seed.xml" --save "$WORK/out" --bbm "$WORK/held.bbm" \
    --connections "$CONNECTIONS" --timeout 1200 --quiet
}
run_engine-rest() {
  rm -rf "${WORK:?}/out" && mkdir -p "$WORK/out"
  run engine-rest "$WORK/out/rest.bin" "$REST_SAMPLE_KEY" "$TOOLS/zarnith3_host" \
    --seed "$WORK/rest.seed.xml" --save "$WORK/out" --connections "$CONNECTIONS" \
    --timeout 1200 --quiet
}
run_curl-rest() {
  rm -rf "${WORK:?}/out" && mkdir -p "$WORK/out"
  run curl-rest "$WORK/out/rest.bin" "$REST_KEY" curl --silent --show-error --fail \
    --range "$HELD-" --output "$WORK/out/rest.bin" "$BASE/sample.bin"
}

bench_rounds "$ROUNDS" "${TOOL_LIST[@]}"

echo
echo "== $ROUNDS rounds, $SIZE with $PERCENT % held, $(uptime | sed 's/.*load/load/')"
BASELINE=curl-rest
[[ ",$TOOLS_ARG," == *,curl-rest,* ]] || BASELINE=${TOOL_LIST[0]}
bench_summary "$RESULTS" "$REST" "${TOOL_LIST[*]}" "$BASELINE"
echo "(MiB/s: the rest, $REST bytes, over the median time)"
awk -v held="$HELD" "$BENCH_AWK_MEDIAN"'
  $1 == "engine-resume" { v[++n] = $2 }
  END { if (n) printf "engine-resume: the held %.0f bytes checked again at %.0f MiB/s or more\n",
                      held, held / 1048576 / median(v, n) }' "$RESULTS"
