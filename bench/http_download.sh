#!/usr/bin/env bash
# Times one large HTTP download from a local nginx (127.0.0.1 only) into the
# same folder with:
#   curl    one stream, no checks (the baseline);
#   aria2c  16 connections, every 256 KiB piece checked against the MD5 of a
#           Metalink document while it downloads;
#   engine  libzarnith3.so through tools/zarnith3_host with the seed
#           document (same 256 KiB MD5 pieces), once the engine downloads
#           (a small probe download must succeed first).
# Prints wall time, CPU seconds and peak RSS of each, and the ratios to curl.
# Every download is compared with the source afterwards (outside the timing).
# Not run in CI.
#
# Usage: bench/http_download.sh [SIZE]      SIZE like 1G (default), 256M
# Environment: BUILD_DIR (default: build), CONNECTIONS (engine HTTP
# connections, default 5), NGINX_WORKERS (default 4), KEEP=1 keeps the work
# folder.
set -euo pipefail
cd "$(dirname "$0")/.."

SIZE=${1:-1G}
BUILD_DIR=${BUILD_DIR:-build}
CONNECTIONS=${CONNECTIONS:-5}
NGINX_WORKERS=${NGINX_WORKERS:-4}

for program in curl aria2c md5sum; do
  command -v "$program" >/dev/null || { echo "missing: $program (scripts/install-deps)"; exit 1; }
done
TIME=/usr/bin/time
[ -x "$TIME" ] || { echo "note: $TIME is missing; CPU and peak RSS are not measured"; TIME=""; }

# shellcheck source=bench/common.sh
. bench/common.sh
bench_build_tools http-download-bench
bench_start_nginx http-download-bench --workers "$NGINX_WORKERS" --no-access-log
mkdir -p "$WORK/probe"

echo "generating a $SIZE sample, its seed and its Metalink document..."
KEY=$("$TOOLS/make_sample" --out "$WORK/www/sample.bin" --size "$SIZE" \
  --url "$BASE/sample.bin" --seed-out "$WORK/sample.seed.xml" \
  --metalink-out "$WORK/sample.meta4")
BYTES=$(stat -c %s "$WORK/www/sample.bin")
cat "$WORK/www/sample.bin" >/dev/null  # every run reads from the page cache
echo "sample: $BYTES bytes, MD5 $KEY, served at $BASE/sample.bin"

# run NAME COMMAND...: times one download into $WORK/out and checks it.
NAMES=()
declare -A WALL USER_S SYS_S RSS_KB
run() {
  local name=$1
  shift
  rm -rf "${WORK:?}/out" && mkdir -p "$WORK/out"
  sync
  local start end status=0
  start=$(date +%s.%N)
  if [ -n "$TIME" ]; then
    "$TIME" -v -o "$WORK/time-$name.txt" "$@" >"$WORK/$name.log" 2>&1 || status=$?
  else
    "$@" >"$WORK/$name.log" 2>&1 || status=$?
  fi
  end=$(date +%s.%N)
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
  NAMES+=("$name")
  WALL[$name]=$(echo "$start $end" | awk '{ printf "%.3f", $2 - $1 }')
  if [ -n "$TIME" ]; then
    USER_S[$name]=$(sed -n 's/^\s*User time (seconds): //p' "$WORK/time-$name.txt")
    SYS_S[$name]=$(sed -n 's/^\s*System time (seconds): //p' "$WORK/time-$name.txt")
    RSS_KB[$name]=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$WORK/time-$name.txt")
  else
    USER_S[$name]=0 SYS_S[$name]=0 RSS_KB[$name]=0
  fi
  echo "$name: ${WALL[$name]} s"
}

run curl curl --silent --show-error --fail --output "$WORK/out/sample.bin" "$BASE/sample.bin"

run aria2c aria2c --no-conf=true --dir="$WORK/out" -x16 -s16 \
  --realtime-chunk-checksum=true --file-allocation=none --allow-overwrite=true \
  --auto-file-renaming=false --console-log-level=warn --summary-interval=0 \
  --download-result=hide --metalink-file="$WORK/sample.meta4"

# The engine takes part once it can download: a 1 MiB + 5 bytes probe.
"$TOOLS/make_sample" --out "$WORK/www/probe.bin" --size 1048581 --content-seed 2 \
  --url "$BASE/probe.bin" --seed-out "$WORK/probe.seed.xml" >/dev/null
if "$TOOLS/zarnith3_host" --seed "$WORK/probe.seed.xml" --save "$WORK/probe" \
     --timeout 20 --quiet --verify >"$WORK/probe.log" 2>&1; then
  run engine "$TOOLS/zarnith3_host" --seed "$WORK/sample.seed.xml" --save "$WORK/out" \
    --connections "$CONNECTIONS" --timeout 1200 --quiet
else
  echo "engine: skipped (the probe download did not complete: $(tail -n 1 "$WORK/probe.log"))"
fi

echo
printf '%-8s %9s %9s %9s %9s %10s %9s %10s %10s\n' tool "wall s" "user s" "sys s" \
  "MiB/s" "peak MiB" "wall/curl" "cpu/curl" "rss/curl"
base_cpu=$(echo "${USER_S[curl]} ${SYS_S[curl]}" | awk '{ print $1 + $2 }')
for name in "${NAMES[@]}"; do
  echo "$name ${WALL[$name]} ${USER_S[$name]} ${SYS_S[$name]} ${RSS_KB[$name]} $BYTES" \
    "${WALL[curl]} $base_cpu ${RSS_KB[curl]}" | awk '{
      cpu = $3 + $4
      printf "%-8s %9.3f %9.2f %9.2f %9.1f %10.1f %9.2fx %9.2fx %9.2fx\n",
        $1, $2, $3, $4, $6 / 1048576 / $2, $5 / 1024, $2 / $7,
        ($8 > 0 ? cpu / $8 : 0), ($9 > 0 ? $5 / $9 : 0)
    }'
done
