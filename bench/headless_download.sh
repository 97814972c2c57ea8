#!/usr/bin/env bash
# Times the headless client of the delegate layer (tools/headless_client:
# catalogue, index refresh, seed, file preparation, engine add and start,
# completion, for each package of game 3) against curl fetching the same
# package files from the same local nginx (127.0.0.1 only), and prints the
# ratio. Game 3 has a package of SIZE and a patch of an eighth of that. Both
# results are compared with the catalogue's files. Not run in CI.
#
# Usage: bench/headless_download.sh [SIZE]      SIZE like 1G (default), 256M
# Environment: BUILD_DIR (default: build), KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."

SIZE=${1:-1G}
BUILD_DIR=${BUILD_DIR:-build}
command -v curl >/dev/null || { echo "missing: curl (scripts/install-deps)"; exit 1; }

# shellcheck source=bench/common.sh
. bench/common.sh
bench_build_tools headless-download-bench
cmake --build "$BUILD_DIR" --target zarnith3 headless_client make_catalogue >/dev/null
bench_start_nginx headless-download-bench --workers 4 --no-access-log

echo "generating a catalogue: game 3 of a $SIZE package and a patch..."
CONFIG_URL=$("$TOOLS/make_catalogue" --out "$WORK/www" --base-url "$BASE" \
  --download-size "$(numfmt --from=iec "$SIZE")")
cat "$WORK"/www/files/3/* >/dev/null  # both runs read from the page cache
BYTES=$(cat "$WORK"/www/files/3/* | wc -c)

seconds() { echo "$1 $2" | awk '{ printf "%.3f", $2 - $1 }'; }
check() {
  for f in "$WORK"/www/files/3/*; do cmp "$f" "$1/$(basename "$f")"; done
}

mkdir -p "$WORK/curl"
start=$(date +%s.%N)
for f in "$WORK"/www/files/3/*; do
  curl --silent --show-error --fail --output "$WORK/curl/$(basename "$f")" \
    "$BASE/files/3/$(basename "$f")"
done
CURL_S=$(seconds "$start" "$(date +%s.%N)")
check "$WORK/curl"

mkdir -p "$WORK/client"
start=$(date +%s.%N)
XDG_DATA_HOME="$WORK/data" XDG_CONFIG_HOME="$WORK/config" \
  "$TOOLS/headless_client" --config-url "$CONFIG_URL" --game 3 --save "$WORK/client" \
  --engine "$(realpath "$BUILD_DIR/vudoz2iderovuv/src/libzarnith3.so")" --timeout 1200 \
  >"$WORK/client.log" 2>&1 || { tail -n 20 "$WORK/client.log"; exit 1; }
CLIENT_S=$(seconds "$start" "$(date +%s.%N)")
check "$WORK/client"

echo "$BYTES $CURL_S $CLIENT_S" | awk '{
  printf "curl            %8.3f s %8.1f MiB/s\n", $2, $1 / 1048576 / $2
  printf "headless_client %8.3f s %8.1f MiB/s  (%.2fx curl)\n", $3, $1 / 1048576 / $3, $3 / $2
}'
