#!/usr/bin/env bash
# Times moving one large file from a seeding peer to a downloading one on
# 127.0.0.1, with three pairs of programs:
#   engine      two libzarnith3.so engines (tools/zarnith3_host) that find
#               each other through the rendezvous server double
#               (tools/rendezvous_serve), with a peer threshold below the
#               file size. By default (--mode new) as a user's download
#               from a user who seeds a finished game: the seeder holds all
#               but the last 256 KiB piece (partial file and saved block
#               bitmap, as the engine leaves them), fetches that piece over
#               HTTP from nginx on 127.0.0.1, completes and then serves; the
#               downloader starts with nothing (empty save folder, no file,
#               no bitmap) and no HTTP connections. With --mode resume the
#               seeder never completes (no HTTP connections) and the
#               downloader resumes a full-size partial file that holds only
#               the last piece. The engines run with their designed periods
#               (QUILLON_NAT_DURATIONS is cleared), so the time includes
#               logging in and getting the peer list;
#   libtorrent  two libtorrent sessions (Debian python3-libtorrent, through
#               bench/libtorrent_peer.py), the downloader connected directly
#               to the seeder, TCP only (uTP off) as a user sets them on a LAN;
#               the seeder checks its file before the clock starts, as a
#               user's seed of a finished download has;
#   aria2c      two aria2c processes over BitTorrent that find each other
#               through a local tracker (Debian opentracker).
# The seeder of each pair starts first (the engine's has completed and
# serves) and the time runs from the downloader's start (its process) to its
# completion. Before the clock starts the page cache is emptied (as root) and
# the file the seeder serves read back in, so that every run starts alike;
# without root the figures are from a warm cache and say so. Each round also
# times curl writing the same file from nginx into a new file (the reference
# rate), and runs every pair once, in reverse order every other round, so that
# each pair goes first as often as the other. Every download is compared with
# the source afterwards (outside the timing). Each run's line gives the load
# average beside its figures.
#
# Prints each run's time, then per pair the median, lowest and highest time,
# MiB/s, the median CPU seconds and peak RSS of the downloader, with ratios to
# libtorrent's, and the same for the pair (both processes: CPU and peak RSS
# summed); and for the engine, from the downloader's
# exact byte counts (--samples), when the first peer block arrived and the
# rate from then on, also as a share of curl's rate. Installs what it lacks
# with apt-get (python3-libtorrent, opentracker, aria2, time). Not run in CI.
#
# Usage: bench/peer_download.sh [--rounds N] [--size SIZE] [--tools "LIST"] [--mode MODE]
#   --rounds N      rounds (default 3; ROUNDS)
#   --size SIZE     file size like 1G (default), 256M (SIZE)
#   --tools LIST    what to run, of "curl engine libtorrent aria2c" (TOOLS;
#                   default all four)
#   --mode MODE     the engine pair's start: new (default) or resume (MODE)
#   --record        the engine downloader records every callback
#                   (zarnith3_host --record) instead of ignoring them
# Environment: BUILD_DIR (default: build), KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

BUILD_DIR=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-3}
SIZE=${SIZE:-1G}
TOOLS=${TOOLS:-curl engine libtorrent aria2c}
MODE=${MODE:-new}
RECORD=0
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --size) SIZE=$2; shift 2 ;;
    --tools) TOOLS=$2; shift 2 ;;
    --mode) MODE=$2; shift 2 ;;
    --record) RECORD=1; shift ;;
    *) sed -n '/^# Usage/,/^# Environment/p' "$0"; exit 1 ;;
  esac
done
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "--rounds takes a positive number"; exit 1; }
[[ $MODE =~ ^(new|resume)$ ]] || { echo "--mode takes new or resume"; exit 1; }
read -r -a TOOL_LIST <<<"$TOOLS"
for tool in "${TOOL_LIST[@]}"; do
  [[ $tool =~ ^(curl|engine|libtorrent|aria2c)$ ]] || { echo "unknown tool: $tool"; exit 1; }
done
unset QUILLON_NAT_DURATIONS

# What the pairs need, from Debian.
missing=()
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || missing+=(python3-libtorrent)
command -v opentracker >/dev/null || missing+=(opentracker)
command -v aria2c >/dev/null || missing+=(aria2)
[ -x /usr/bin/time ] || missing+=(time)
# shellcheck source=bench/common.sh
. bench/common.sh
bench_install_missing ${missing[@]+"${missing[@]}"}
bench_build_tools peer-download-bench
cmake --build "$BUILD_DIR" --target rendezvous_serve zarnith3 >/dev/null

# Processes of the current run that go when it ends (or the script does),
# and the servers that go when the script does. A process that runs under
# /usr/bin/time is stopped through its child, so that time reports it.
PIDS=()
SERVERS=()
stop_all() {
  local pid child
  for pid in ${PIDS[@]+"${PIDS[@]}"}; do
    child=$(pgrep -P "$pid" || true)
    kill -TERM "${child:-$pid}" 2>/dev/null || true
  done
  for pid in ${PIDS[@]+"${PIDS[@]}"}; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}
cleanup() {
  stop_all
  PIDS=(${SERVERS[@]+"${SERVERS[@]}"})
  stop_all
  bench_cleanup
}
# nginx serves the sample (to curl and to the engine seeder) from $WORK/www.
bench_start_nginx peer-download-bench --no-access-log
trap cleanup EXIT
mkdir -p "$WORK/tracker"

# A port nothing listens on now, for the programs that cannot pick their own.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

SOURCE="$WORK/www"
SAMPLE="$SOURCE/sample.bin"
echo "generating a $SIZE sample, its seed and its torrent..."
KEY=$("$TOOLS/make_sample" --out "$SAMPLE" --size "$SIZE" \
  --url "$BASE/sample.bin" --seed-out "$WORK/sample.seed.xml")
BYTES=$(stat -c %s "$SAMPLE")
# The engine downloader holds the last piece when it resumes.
HELD=0
[ "$MODE" = new ] || HELD=$((BYTES - ((BYTES + 262143) / 262144 - 1) * 262144))
TRACKER_PORT=$(free_port)
INFO_HASH=$(/usr/bin/python3 bench/libtorrent_peer.py torrent "$SAMPLE" "$WORK/sample.torrent" \
  "http://127.0.0.1:$TRACKER_PORT/announce")
echo "sample: $BYTES bytes, MD5 $KEY; $ROUNDS rounds of: ${TOOL_LIST[*]}; engine pair: $MODE" \
  "download$([ "$RECORD" = 1 ] && echo ", recording host")"
echo "$BENCH_CACHE"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors)"

# The rendezvous server and the tracker serve every round.
"$TOOLS/rendezvous_serve" --port-file "$WORK/rendezvous.port" >"$WORK/rendezvous.log" 2>&1 &
SERVERS+=($!)
echo "$INFO_HASH" >"$WORK/tracker/whitelist.txt"
echo "access.whitelist whitelist.txt" >"$WORK/tracker/opentracker.conf"
(cd "$WORK/tracker" && exec opentracker -i 127.0.0.1 -p "$TRACKER_PORT" -P "$TRACKER_PORT" \
  -d . -f opentracker.conf >opentracker.log 2>&1) &
SERVERS+=($!)
bench_wait_for "the rendezvous server's start" test -s "$WORK/rendezvous.port"
RENDEZVOUS="127.0.0.1:$(cat "$WORK/rendezvous.port")"
# shellcheck disable=SC2001
SCRAPE="http://127.0.0.1:$TRACKER_PORT/scrape?info_hash=$(sed 's/../%&/g' <<<"$INFO_HASH")"
# The number of complete peers the tracker knows (stopped ones linger).
tracker_seeds() {
  curl -s "$SCRAPE" | sed -n 's/.*8:completei\([0-9]*\)e.*/\1/p' | grep . || echo 0
}
bench_wait_for "the tracker's start" curl -s -o /dev/null "$SCRAPE"

RESULTS="$WORK/results.txt"
CONNECTED="$WORK/connected.txt"
CURL_WALLS="$WORK/curl-walls.txt"
: >"$RESULTS"
: >"$CONNECTED"
: >"$CURL_WALLS"

# start_seeder LOG COMMAND...: starts the seeder under /usr/bin/time.
start_seeder() {
  local log=$1
  shift
  if [ -n "$TIME" ]; then
    "$TIME" -v -o "$WORK/time-seeder.txt" "$@" >"$log" 2>&1 &
  else
    "$@" >"$log" 2>&1 &
  fi
  PIDS+=($!)
}

# finish NAME FILE: stops the seeder, checks the downloaded FILE and records
# the run.
finish() {
  local name=$1 file=$2 user sys rss seed_user seed_sys seed_rss
  stop_all
  local got
  got=$(md5sum "$file" | cut -d' ' -f1)
  if [ "$got" != "$KEY" ]; then
    echo "$name: downloaded file has MD5 $got, not $KEY"
    return 1
  fi
  read -r user sys rss < <(bench_resources "$WORK/time-$name.txt")
  read -r seed_user seed_sys seed_rss < <(bench_resources "$WORK/time-seeder.txt")
  echo "$name $WALL $user $sys $rss" >>"$RESULTS"
  if [ "$name" = curl ]; then
    printf '  %-10s %8.3f s  cpu %6.2f s  peak %7.1f MiB  load %s\n' "$name" "$WALL" \
      "$(echo "$user $sys" | awk '{ print $1 + $2 }')" "$(echo "$rss" | awk '{ print $1 / 1024 }')" \
      "$(bench_load)"
    return 0
  fi
  echo "$name+seeder $WALL $(echo "$user $seed_user $sys $seed_sys $rss $seed_rss" |
    awk '{ print $1 + $2, $3 + $4, $5 + $6 }')" >>"$RESULTS"
  printf '  %-10s %8.3f s  cpu %6.2f s (seeder %6.2f s)  peak %7.1f MiB (seeder %7.1f MiB)  load %s\n' \
    "$name" "$WALL" "$(echo "$user $sys" | awk '{ print $1 + $2 }')" \
    "$(echo "$seed_user $seed_sys" | awk '{ print $1 + $2 }')" \
    "$(echo "$rss" | awk '{ print $1 / 1024 }')" "$(echo "$seed_rss" | awk '{ print $1 / 1024 }')" \
    "$(bench_load)"
}

failed() {
  echo "$1 failed:"
  tail -n 20 "$2"
  stop_all
  return 1
}

# curl writes the file from nginx into a new file: the reference rate.
run_curl() {
  local dir="$WORK/curl"
  rm -rf "$dir" "$WORK/time-seeder.txt" && mkdir -p "$dir"
  bench_served_in_cache "$SAMPLE"
  bench_timed "$dir/curl.log" "$WORK/time-curl.txt" curl --silent --show-error --fail \
    --output "$dir/sample.bin" "$BASE/sample.bin" || failed curl "$dir/curl.log"
  finish curl "$dir/sample.bin"
  echo "$WALL" >>"$CURL_WALLS"
}

run_engine() {
  local dir="$WORK/engine"
  rm -rf "$dir" && mkdir -p "$dir/seeder" "$dir/downloader"
  "$TOOLS/make_sample" --size "$SIZE" --hold 0:-1 \
    --partial-out "$dir/seeder/sample.bin.ql" --bbm-out "$dir/seeder.bbm"
  local seeder=(--connections 0) downloader=(--connections 0)
  if [ "$MODE" = new ]; then
    # The seeder fetches its last piece from nginx and completes.
    seeder=(--connections 1)
  else
    "$TOOLS/make_sample" --size "$SIZE" --hold -1: \
      --partial-out "$dir/downloader/sample.bin.ql" --bbm-out "$dir/downloader.bbm"
    downloader+=(--bbm "$dir/downloader.bbm")
  fi
  [ "$RECORD" = 0 ] || downloader+=(--record "$dir/callbacks.txt")
  local common=(--seed "$WORK/sample.seed.xml" --rendezvous "$RENDEZVOUS" --peer-threshold 1
    --quiet)
  local logins
  logins=$(grep -c '^login client=[0-9]*710002 ' "$WORK/rendezvous.log" || true)
  start_seeder "$dir/seeder.log" "$TOOLS/zarnith3_host" "${common[@]}" "${seeder[@]}" \
    --save "$dir/seeder" --bbm "$dir/seeder.bbm" --client-id 710002 --serve-seconds 100000 \
    --timeout 0
  # Ready once it has logged in with its task (and, for a new download, has
  # completed it and serves).
  # shellcheck disable=SC2317  # called through bench_wait_for
  seeder_ready() {
    [ "$(grep -c '^login client=[0-9]*710002 ' "$WORK/rendezvous.log")" -gt "$logins" ] &&
      { [ "$MODE" = resume ] || grep -q '^serving$' "$dir/seeder.log"; }
  }
  bench_wait_for "the engine seeder's start" seeder_ready || failed engine "$dir/seeder.log"
  bench_served_in_cache "$dir/seeder"/sample.bin*
  bench_timed "$dir/downloader.log" "$WORK/time-engine.txt" "$TOOLS/zarnith3_host" \
    "${common[@]}" "${downloader[@]}" --save "$dir/downloader" --client-id 710001 \
    --timeout 1200 --samples "$dir/samples.txt" || failed engine "$dir/downloader.log"
  finish engine "$dir/downloader/sample.bin"
  # From the first verified bytes beyond the held piece to the last ones.
  awk -v held="$HELD" -v bytes="$BYTES" '
    /^#/ { next }
    !start && $4 > held { start = $1; from = $4 }
    !end && $4 == bytes { end = $1 }
    END { if (start && end > start) printf "%.3f %.3f %.1f\n", start, end, (bytes - from) / 1e6 / (end - start) }
  ' "$dir/samples.txt" >>"$CONNECTED"
  tail -n 1 "$CONNECTED" | awk '{ printf "             first peer block at %.3f s, complete at %.3f s: %.1f MB/s connected\n", $1, $2, $3 }'
}

run_libtorrent() {
  local dir="$WORK/libtorrent"
  rm -rf "$dir" && mkdir -p "$dir/downloader"
  start_seeder "$dir/seeder.log" /usr/bin/python3 bench/libtorrent_peer.py seed \
    "$WORK/sample.torrent" "$SOURCE" "$dir/seeder.port"
  # It writes its port once it has checked the file, which takes a while on
  # a busy machine.
  BENCH_WAIT_SECONDS=600 bench_wait_for "the libtorrent seeder's start" test -s "$dir/seeder.port" ||
    failed libtorrent "$dir/seeder.log"
  bench_served_in_cache "$SAMPLE"
  bench_timed "$dir/downloader.log" "$WORK/time-libtorrent.txt" /usr/bin/python3 \
    bench/libtorrent_peer.py download "$WORK/sample.torrent" "$dir/downloader" \
    "$(cat "$dir/seeder.port")" || failed libtorrent "$dir/downloader.log"
  finish libtorrent "$dir/downloader/sample.bin"
}

ARIA2C=(aria2c --no-conf=true --interface=127.0.0.1 --enable-dht=false --enable-dht6=false --bt-enable-lpd=false
  --enable-peer-exchange=false --console-log-level=warn --summary-interval=0
  --download-result=hide --show-console-readout=false --file-allocation=none)
run_aria2c() {
  local dir="$WORK/aria2c"
  rm -rf "$dir" && mkdir -p "$dir/downloader"
  local seeds
  seeds=$(tracker_seeds)
  start_seeder "$dir/seeder.log" "${ARIA2C[@]}" --dir="$SOURCE" \
    --listen-port="$(free_port)" --seed-ratio=0.0 --bt-seed-unverified=true \
    --check-integrity=false "$WORK/sample.torrent"
  # shellcheck disable=SC2317  # called through bench_wait_for
  seeder_announced() { [ "$(tracker_seeds)" -gt "$seeds" ]; }
  bench_wait_for "the aria2c seeder's announce" seeder_announced || failed aria2c "$dir/seeder.log"
  bench_served_in_cache "$SAMPLE"
  bench_timed "$dir/downloader.log" "$WORK/time-aria2c.txt" "${ARIA2C[@]}" \
    --dir="$dir/downloader" --listen-port="$(free_port)" --seed-time=0 --bt-stop-timeout=120 \
    "$WORK/sample.torrent" || failed aria2c "$dir/downloader.log"
  finish aria2c "$dir/downloader/sample.bin"
}

bench_rounds "$ROUNDS" "${TOOL_LIST[@]}"

echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
BASELINE=libtorrent
[[ " ${TOOL_LIST[*]} " == *" libtorrent "* ]] || BASELINE=${TOOL_LIST[0]}
PAIRS=()
for tool in "${TOOL_LIST[@]}"; do
  [ "$tool" = curl ] || PAIRS+=("$tool+seeder")
done
echo "downloaders:"
bench_summary "$RESULTS" "$BYTES" "${TOOL_LIST[*]}" "$BASELINE"
if [ ${#PAIRS[@]} -gt 0 ]; then
  echo "pairs (CPU and peak RSS of both processes summed):"
  PAIR_BASELINE=$BASELINE+seeder
  [ "$BASELINE" != curl ] || PAIR_BASELINE=${PAIRS[0]}
  bench_summary "$RESULTS" "$BYTES" "${PAIRS[*]}" "$PAIR_BASELINE"
fi
if [ -s "$CONNECTED" ]; then
  awk -v bytes="$BYTES" -v curl_walls="$CURL_WALLS" "$BENCH_AWK_MEDIAN"'
    { n++; first[n] = $1; rate[n] = $3; lo = (n == 1 || $3 < lo) ? $3 : lo; hi = $3 > hi ? $3 : hi }
    END {
      connected = median(rate, n)
      printf "engine once connected: first peer block at %.3f s (median), then %.1f MB/s (median; %.1f to %.1f)\n",
        median(first, n), connected, lo, hi
      while ((getline wall < curl_walls) > 0) walls[++m] = wall
      if (m) {
        curl = bytes / 1e6 / median(walls, m)
        printf "curl into a new file: %.1f MB/s (median); engine once connected / curl: %.2f\n",
          curl, connected / curl
      }
    }' "$CONNECTED"
fi
