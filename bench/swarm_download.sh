#!/usr/bin/env bash
# Times a swarm on 127.0.0.1: one seeder and N new downloaders started at
# once, with two sets of programs:
#   engine      libzarnith3.so engines (tools/zarnith3_host) that find each
#               other through the rendezvous server double
#               (tools/rendezvous_serve), which lists every downloader to
#               every other. The seeder is a task that completes in its
#               session: it holds all but the last 256 KiB piece (partial
#               file and saved block bitmap), fetches that piece over HTTP
#               from nginx on 127.0.0.1 and then serves. The downloaders start
#               with nothing (empty save folder, no bitmap) and take blocks
#               from peers only. The engines run with their designed periods
#               (QUILLON_NAT_DURATIONS is cleared), so the time includes
#               logging in and getting the peer lists;
#   libtorrent  libtorrent sessions (Debian python3-libtorrent, through
#               bench/libtorrent_peer.py): a seed of the complete file, which
#               it checks before the clock starts as a user's seed of a
#               finished download has, and N downloaders, each connected to
#               the seed and to every other downloader, TCP only.
# The seeder of each run starts first (and, for the engine, completes); the
# time runs from the downloaders' start to the last one's completion. Before
# the clock starts the page cache is emptied (as root) and the file the
# seeder serves read back in, so that every run starts alike; without root
# the figures are from a warm cache and say so. Each
# round runs every tool once for every N, the first tool rotating. Every
# download is compared with the source afterwards (outside the timing). Each
# round also times curl fetching the sample from nginx into /dev/null (one
# stream), the rate the seeder's upload is measured against.
#
# Prints per run the time of the last downloader done (and the first), the
# seeder's CPU seconds while the downloaders ran, the bytes it sent (from the
# kernel's per-socket counts, sampled every 0.1 s: a lower bound) and its
# upload rate while it sent; then per tool and N the medians, with the ratio
# to libtorrent's time and the seeder's upload rate against curl's. Installs
# what it lacks with apt-get (python3-libtorrent, time). Not run in CI.
#
# Usage: bench/swarm_download.sh [--rounds N] [--size SIZE] [--downloaders LIST] [--tools "LIST"]
#   --rounds N          rounds (default 10; ROUNDS)
#   --size SIZE         file size like 512M (default), 1G (SIZE)
#   --downloaders LIST  downloader counts, comma-separated (default 4,8; DOWNLOADERS)
#   --tools LIST        of "engine libtorrent" (TOOLS)
# Environment: BUILD_DIR (default: build), KEEP=1 keeps the work folder,
# BASE_LIBRARY=PATH adds the tool "engine-base": the engine runs with that
# build of libzarnith3.so (to compare two builds in the same rounds),
# PERF_DIR=DIR records the seeder of every run with perf (call graphs) into
# DIR/TOOL-N-ROUND.data.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

BUILD_DIR=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-10}
SIZE=${SIZE:-512M}
DOWNLOADERS=${DOWNLOADERS:-4,8}
TOOLS=${TOOLS:-engine libtorrent}
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --size) SIZE=$2; shift 2 ;;
    --downloaders) DOWNLOADERS=$2; shift 2 ;;
    --tools) TOOLS=$2; shift 2 ;;
    *) sed -n '/^# Usage/,/^# Environment/p' "$0"; exit 1 ;;
  esac
done
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "--rounds takes a positive number"; exit 1; }
[[ $DOWNLOADERS =~ ^[1-9][0-9]?(,[1-9][0-9]?)*$ ]] ||
  { echo "--downloaders takes counts like 4,8"; exit 1; }
IFS=, read -r -a COUNTS <<<"$DOWNLOADERS"
read -r -a TOOL_LIST <<<"$TOOLS"
for tool in "${TOOL_LIST[@]}"; do
  [[ $tool =~ ^(engine|engine-base|libtorrent)$ ]] || { echo "unknown tool: $tool"; exit 1; }
  [[ $tool != engine-base || -f ${BASE_LIBRARY:-} ]] ||
    { echo "engine-base needs BASE_LIBRARY, a libzarnith3.so"; exit 1; }
done
unset QUILLON_NAT_DURATIONS

missing=()
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || missing+=(python3-libtorrent)
[ -x /usr/bin/time ] || missing+=(time)
command -v ss >/dev/null || missing+=(iproute2)
# shellcheck source=bench/common.sh
. bench/common.sh
bench_install_missing ${missing[@]+"${missing[@]}"}
bench_build_tools swarm-download-bench
cmake --build "$BUILD_DIR" --target rendezvous_serve zarnith3 >/dev/null

# Processes of the current run that go when it ends (or the script does).
PIDS=()
stop_all() {
  local pid
  for pid in ${PIDS[@]+"${PIDS[@]}"}; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in ${PIDS[@]+"${PIDS[@]}"}; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}
cleanup() {
  stop_all
  bench_cleanup
}
bench_start_nginx swarm-download-bench --workers 2 --no-access-log
trap cleanup EXIT

now() { date +%s.%N; }

SAMPLE="$WORK/www/sample.bin"
echo "generating a $SIZE sample, its seed and its torrent..."
KEY=$("$TOOLS/make_sample" --out "$SAMPLE" --size "$SIZE" --url "$BASE/sample.bin" \
  --seed-out "$WORK/sample.seed.xml")
BYTES=$(stat -c %s "$SAMPLE")
/usr/bin/python3 bench/libtorrent_peer.py torrent "$SAMPLE" "$WORK/sample.torrent" \
  "http://127.0.0.1:9/announce" >/dev/null
echo "sample: $BYTES bytes, MD5 $KEY; $ROUNDS rounds of: ${TOOL_LIST[*]} with ${COUNTS[*]} downloaders"
echo "$BENCH_CACHE"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors)"

RESULTS="$WORK/results.txt"
: >"$RESULTS"

# cpu_seconds PID: user + system CPU seconds of PID so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

# Samples the bytes every TCP socket of a process has had acknowledged, into
# FILE as "SECONDS SOCKET BYTES" lines, every 0.1 s until STOP_FILE exists.
sample_sent() {
  local pid=$1 file=$2 stop=$3
  while [ ! -e "$stop" ]; do
    ss -tinpH state established 2>/dev/null | awk -v pid="$pid" -v t="$(now)" '
      /users:/ { mine = index($0, "pid=" pid ",") > 0; socket = $4 "-" $5; next }
      mine && match($0, /bytes_acked:[0-9]+/) {
        print t, socket, substr($0, RSTART + 12, RLENGTH - 12)
      }'
    sleep 0.1
  done >"$file"
}

# seeder_figures SAMPLES: "BYTES RATE_MB_S", the bytes sent (the last count
# of every socket) and the rate from the first to the last sample that grew.
seeder_figures() {
  awk '
    { if (!($2 in last) || $3 > last[$2]) {
        if ($3 > 0) { if (!first) first = $1; end = $1 }
        last[$2] = $3
      } }
    END {
      for (s in last) total += last[s]
      printf "%d %.1f\n", total, (end > first ? total / 1e6 / (end - first) : 0)
    }' "$1"
}

# swarm TOOL N SEEDER_PID DIR COMMAND...: starts N downloaders at once
# (COMMAND with "@" replaced by the downloader's number), waits for all of
# them, checks their files and records the run.
swarm() {
  local tool=$1 count=$2 seeder=$3 dir=$4 i
  shift 4
  local command=("$@") pids=() started cpu_before cpu_after
  rm -f "$dir/stop-sampling"
  sample_sent "$seeder" "$dir/sent.txt" "$dir/stop-sampling" &
  local sampler=$!
  local perf=""
  if [ -n "${PERF_DIR:-}" ]; then
    perf record -q -g -p "$seeder" -o "$PERF_DIR/$tool-$count-$round.data" 2>/dev/null &
    perf=$!
  fi
  cpu_before=$(cpu_seconds "$seeder")
  started=$(now)
  for i in $(seq "$count"); do
    (
      status=0
      "${command[@]//@/$i}" >"$dir/downloader$i.log" 2>&1 || status=$?
      echo "$status $(now)" >"$dir/done$i"
    ) &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}"; done
  cpu_after=$(cpu_seconds "$seeder")
  if [ -n "$perf" ]; then kill -INT "$perf"; wait "$perf" || true; fi
  touch "$dir/stop-sampling"
  wait "$sampler"
  local first=0 last=0 status ended
  for i in $(seq "$count"); do
    read -r status ended <"$dir/done$i"
    if [ "$status" != 0 ]; then
      echo "$tool downloader $i failed ($status):"
      tail -n 20 "$dir/downloader$i.log"
      return 1
    fi
    ended=$(echo "$started $ended" | awk '{ printf "%.3f", $2 - $1 }')
    first=$(echo "$first $ended" | awk '{ print (($1 == 0 || $2 < $1) ? $2 : $1) }')
    last=$(echo "$last $ended" | awk '{ print ($2 > $1 ? $2 : $1) }')
  done
  local cpu bytes rate
  cpu=$(echo "$cpu_before $cpu_after" | awk '{ printf "%.2f", $2 - $1 }')
  read -r bytes rate < <(seeder_figures "$dir/sent.txt")
  stop_all
  for i in $(seq "$count"); do
    if ! cmp -s "$SAMPLE" "$dir/downloader$i/sample.bin"; then
      echo "$tool downloader $i: the downloaded file differs from the source"
      return 1
    fi
  done
  echo "$tool $count $last $first $cpu $bytes $rate" >>"$RESULTS"
  printf '  %-10s N=%-2s last %7.3f s  first %7.3f s  seeder cpu %6.2f s, sent %6.0f MB at %6.1f MB/s  load %s\n' \
    "$tool" "$count" "$last" "$first" "$cpu" "$(echo "$bytes" | awk '{ print $1 / 1e6 }')" "$rate" \
    "$(bench_load)"
}

# run_engine N [NAME LIBRARY]
run_engine() {
  local count=$1 name=${2:-engine} library=()
  [ $# -lt 3 ] || library=(--library "$3")
  local dir="$WORK/$name" i
  rm -rf "$dir" && mkdir -p "$dir/seeder"
  for i in $(seq "$count"); do mkdir -p "$dir/downloader$i"; done
  "$TOOLS/make_sample" --size "$SIZE" --hold 0:-1 \
    --partial-out "$dir/seeder/sample.bin.ql" --bbm-out "$dir/seeder.bbm"
  "$TOOLS/rendezvous_serve" --port-file "$dir/rendezvous.port" >"$dir/rendezvous.log" 2>&1 &
  PIDS+=($!)
  bench_wait_for "the rendezvous server's start" test -s "$dir/rendezvous.port"
  local common=(--seed "$WORK/sample.seed.xml" --rendezvous "127.0.0.1:$(cat "$dir/rendezvous.port")"
    --peer-threshold 1 --quiet ${library[@]+"${library[@]}"})
  "$TOOLS/zarnith3_host" "${common[@]}" --save "$dir/seeder" --bbm "$dir/seeder.bbm" \
    --client-id 720000 --serve-seconds 100000 --timeout 0 >"$dir/seeder.log" 2>&1 &
  local seeder=$!
  PIDS+=("$seeder")
  # Serving once its last piece came over HTTP and the task completed.
  bench_wait_for "the engine seeder's completion" grep -q '^serving' "$dir/seeder.log" ||
    { tail -n 20 "$dir/seeder.log"; return 1; }
  bench_served_in_cache "$dir/seeder"/sample.bin*
  swarm "$name" "$count" "$seeder" "$dir" "$TOOLS/zarnith3_host" "${common[@]}" \
    --save "$dir/downloader@" --client-id 72000@ --connections 0 --timeout 1200
}

run_engine-base() {
  run_engine "$1" engine-base "$BASE_LIBRARY"
}

run_libtorrent() {
  local count=$1 dir="$WORK/libtorrent" i
  rm -rf "$dir" && mkdir -p "$dir/peers"
  for i in $(seq "$count"); do mkdir -p "$dir/downloader$i"; done
  /usr/bin/python3 bench/libtorrent_peer.py seed "$WORK/sample.torrent" "$WORK/www" \
    "$dir/seeder.port" swarm >"$dir/seeder.log" 2>&1 &
  local seeder=$!
  PIDS+=("$seeder")
  # It writes its port once it has checked the file, which takes a while on
  # a busy machine.
  BENCH_WAIT_SECONDS=600 bench_wait_for "the libtorrent seeder's start" test -s "$dir/seeder.port" ||
    { tail -n 20 "$dir/seeder.log"; return 1; }
  bench_served_in_cache "$SAMPLE"
  swarm libtorrent "$count" "$seeder" "$dir" /usr/bin/python3 bench/libtorrent_peer.py swarm \
    "$WORK/sample.torrent" "$dir/downloader@" "$(cat "$dir/seeder.port")" "$dir/peers" "@"
}

run_curl() {
  local started ended
  bench_served_in_cache "$SAMPLE"
  started=$(now)
  curl -s -o /dev/null "$BASE/sample.bin"
  ended=$(now)
  echo "curl 1 $(echo "$started $ended" | awk '{ printf "%.3f", $2 - $1 }') 0 0 $BYTES 0" \
    >>"$RESULTS"
  echo "$started $ended $BYTES $(bench_load)" | awk '{ printf "  curl       %.3f s, %.1f MB/s from nginx (one stream)  load %s\n", $2 - $1, $3 / 1e6 / ($2 - $1), $4 }'
}

for round in $(seq "$ROUNDS"); do
  echo "round $round (load $(cut -d' ' -f1 /proc/loadavg)):"
  run_curl
  for count in "${COUNTS[@]}"; do
    for i in $(seq 0 $((${#TOOL_LIST[@]} - 1))); do
      "run_${TOOL_LIST[$(((i + round - 1) % ${#TOOL_LIST[@]}))]}" "$count"
    done
  done
done

echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v bytes="$BYTES" "$BENCH_AWK_MEDIAN"'
  $1 == "curl" { curl[++curls] = bytes / 1e6 / $3; next }
  {
    key = $1 " " $2; n = ++runs[key]
    if (!(key in seen)) { seen[key] = 1; order[++keys] = key }
    last[key, n] = $3; first[key, n] = $4; cpu[key, n] = $5; sent[key, n] = $6; rate[key, n] = $7
    worst[key] = (n == 1 || $3 > worst[key]) ? $3 : worst[key]
  }
  END {
    curl_rate = median(curl, curls)
    printf "curl from nginx, one stream: %.1f MB/s (median of %d)\n", curl_rate, curls
    printf "%-10s %3s %8s %8s %8s %8s %10s %10s %8s %9s\n", "tool", "N", "last s", "max s",
      "first s", "cpu s", "sent MB", "up MB/s", "up/curl", "last/libt"
    for (k = 1; k <= keys; ++k) {
      key = order[k]; n = runs[key]
      for (i = 1; i <= n; ++i) {
        l[i] = last[key, i]; f[i] = first[key, i]; c[i] = cpu[key, i]; s[i] = sent[key, i]; r[i] = rate[key, i]
      }
      ml[key] = median(l, n); mf[key] = median(f, n); mc[key] = median(c, n)
      ms[key] = median(s, n); mr[key] = median(r, n)
    }
    for (k = 1; k <= keys; ++k) {
      key = order[k]; split(key, part, " ")
      base = "libtorrent " part[2]
      printf "%-10s %3s %8.3f %8.3f %8.3f %8.2f %10.0f %10.1f %7.2fx %8.2fx\n", part[1], part[2],
        ml[key], worst[key], mf[key], mc[key], ms[key] / 1e6, mr[key],
        (curl_rate > 0 ? mr[key] / curl_rate : 0), ((base in ml) && ml[base] > 0 ? ml[key] / ml[base] : 0)
    }
  }' "$RESULTS"
# Rounds where an engine run was not done before the libtorrent run of the
# same N and round.
awk '
  $1 == "curl" { ++round; next }
  { t[round, $1, $2] = $3; ns[$2] = 1 }
  END {
    for (n in ns) {
      won = lost = 0
      for (r = 1; r <= round; ++r) {
        if (!((r, "engine", n) in t) || !((r, "libtorrent", n) in t)) continue
        if (t[r, "engine", n] < t[r, "libtorrent", n]) ++won; else ++lost
      }
      if (won + lost) printf "N=%s: engine done first in %d of %d rounds\n", n, won, won + lost
    }
  }' "$RESULTS"
