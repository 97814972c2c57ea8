#!/usr/bin/env bash
# Times one large HTTP download from a local nginx (127.0.0.1 only) into the
# same folder with:
#   curl    one stream, no checks (the baseline);
#   aria2c  16 connections, every 256 KiB piece checked against the MD5 of a
#           Metalink document while it downloads;
#   engine  libzarnith3.so through tools/zarnith3_host with the seed
#           document (same 256 KiB MD5 pieces), once the engine downloads
#           (a small probe download must succeed first).
# Runs ROUNDS rounds; each round runs every tool once, the first tool of a
# round rotating, so that a slow spell of the machine is spread over all
# tools. Prints each run's wall time, then per tool the median, lowest and
# highest wall time, the median CPU seconds (also per GiB) and peak RSS, and
# the medians' ratios to curl's. Every download is compared with the source
# afterwards (outside the timing). Not run in CI.
#
# Usage: bench/http_download.sh [options] [SIZE]   SIZE like 1G (default), 256M
#   --rounds N         rounds (default 1; ROUNDS)
#   --workers N        nginx worker processes (default 4; NGINX_WORKERS)
#   --access-log       nginx writes an access log (default off; ACCESS_LOG=1)
#   --pin CPUS         runs the downloads under taskset -c CPUS (PIN)
#   --nginx-pin CPUS   runs nginx under taskset -c CPUS (NGINX_PIN)
# Environment: BUILD_DIR (default: build), CONNECTIONS (engine HTTP
# connections, default 5), KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
CONNECTIONS=${CONNECTIONS:-5}
NGINX_WORKERS=${NGINX_WORKERS:-4}
ROUNDS=${ROUNDS:-1}
ACCESS_LOG=${ACCESS_LOG:-0}
PIN=${PIN:-}
NGINX_PIN=${NGINX_PIN:-}
SIZE=1G
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --workers) NGINX_WORKERS=$2; shift 2 ;;
    --access-log) ACCESS_LOG=1; shift ;;
    --pin) PIN=$2; shift 2 ;;
    --nginx-pin) NGINX_PIN=$2; shift 2 ;;
    -*) sed -n '/^# Usage/,/^# folder/p' "$0"; exit 1 ;;
    *) SIZE=$1; shift ;;
  esac
done
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "--rounds takes a positive number"; exit 1; }
[[ $NGINX_WORKERS =~ ^[1-9][0-9]*$ ]] || { echo "--workers takes a positive number"; exit 1; }

for program in curl aria2c md5sum; do
  command -v "$program" >/dev/null || { echo "missing: $program (scripts/install-deps)"; exit 1; }
done
CLIENT_PREFIX=()
[ -z "$PIN" ] || CLIENT_PREFIX=(taskset -c "$PIN")
NGINX_OPTIONS=(--workers "$NGINX_WORKERS")
[ "$ACCESS_LOG" = 1 ] || NGINX_OPTIONS+=(--no-access-log)

# shellcheck source=bench/common.sh
. bench/common.sh
bench_build_tools http-download-bench
[ -z "$NGINX_PIN" ] || NGINX_PREFIX=(taskset -c "$NGINX_PIN")
bench_start_nginx http-download-bench "${NGINX_OPTIONS[@]}"
mkdir -p "$WORK/probe"

echo "generating a $SIZE sample, its seed and its Metalink document..."
KEY=$("$TOOLS/make_sample" --out "$WORK/www/sample.bin" --size "$SIZE" \
  --url "$BASE/sample.bin" --seed-out "$WORK/sample.seed.xml" \
  --metalink-out "$WORK/sample.meta4")
BYTES=$(stat -c %s "$WORK/www/sample.bin")
cat "$WORK/www/sample.bin" >/dev/null  # every run reads from the page cache
echo "sample: $BYTES bytes, MD5 $KEY, served at $BASE/sample.bin"
echo "nginx: $NGINX_WORKERS workers, access log $([ "$ACCESS_LOG" = 1 ] && echo on || echo off)${NGINX_PIN:+, pinned to $NGINX_PIN};" \
  "downloads: ${PIN:+pinned to $PIN, }$ROUNDS rounds"

# One line per run: tool wall user sys rss_kb.
RESULTS="$WORK/results.txt"
: >"$RESULTS"

# run NAME COMMAND...: times one download into $WORK/out and checks it.
run() {
  local name=$1 status=0
  shift
  rm -rf "${WORK:?}/out" && mkdir -p "$WORK/out"
  sync
  bench_timed "$WORK/$name.log" "$WORK/time-$name.txt" \
    ${CLIENT_PREFIX[@]+"${CLIENT_PREFIX[@]}"} "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$name failed (exit $status):"
    tail -n 20 "$WORK/$name.log"
    return 1
  fi
  local got
  got=$(md5sum "$WORK/out/sample.bin" | cut -d' ' -f1)
  if [ "$got" != "$KEY" ]; then
    echo "$name: downloaded file has MD5 $got, not $KEY"
    return 1
  fi
  local user sys rss
  read -r user sys rss < <(bench_resources "$WORK/time-$name.txt")
  echo "$name $WALL $user $sys $rss" >>"$RESULTS"
  printf '  %-7s %8.3f s  cpu %6.2f s  peak %7.1f MiB\n' "$name" "$WALL" \
    "$(echo "$user $sys" | awk '{ print $1 + $2 }')" "$(echo "$rss" | awk '{ print $1 / 1024 }')"
}

run_curl() {
  run curl curl --silent --show-error --fail --output "$WORK/out/sample.bin" "$BASE/sample.bin"
}
run_aria2c() {
  run aria2c aria2c --no-conf=true --dir="$WORK/out" -x16 -s16 \
    --realtime-chunk-checksum=true --file-allocation=none --allow-overwrite=true \
    --auto-file-renaming=false --console-log-level=warn --summary-interval=0 \
    --download-result=hide --metalink-file="$WORK/sample.meta4"
}
run_engine() {
  run engine "$TOOLS/zarnith3_host" --seed "$WORK/sample.seed.xml" --save "$WORK/out" \
    --connections "$CONNECTIONS" --timeout 1200 --quiet
}

# The engine takes part once it can download: a 1 MiB + 5 bytes probe.
TOOL_LIST=(curl aria2c)
"$TOOLS/make_sample" --out "$WORK/www/probe.bin" --size 1048581 --content-seed 2 \
  --url "$BASE/probe.bin" --seed-out "$WORK/probe.seed.xml" >/dev/null
if "$TOOLS/zarnith3_host" --seed "$WORK/probe.seed.xml" --save "$WORK/probe" \
     --timeout 20 --quiet --verify >"$WORK/probe.log" 2>&1; then
  TOOL_LIST+=(engine)
else
  echo "engine: skipped (the probe download did not complete: $(tail -n 1 "$WORK/probe.log"))"
fi

bench_rounds "$ROUNDS" "${TOOL_LIST[@]}"

echo
bench_summary "$RESULTS" "$BYTES" "${TOOL_LIST[*]}" curl
