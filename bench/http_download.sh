#!/usr/bin/env bash
# Times one large HTTP download from a local nginx (127.0.0.1 only) into a new
# file (the output folder is emptied before every run) with:
#   curl        one stream, no checks (the baseline);
#   engine      libzarnith3.so through tools/zarnith3_host with the seed
#               document: CONNECTIONS range connections, every 256 KiB piece
#               checked against its MD5; a host that ignores the callbacks;
#   engine-rec  the same with a host that records every callback
#               (zarnith3_host --record: each callback formatted as a line on
#               the engine's thread and queued for a writer thread);
#   aria2c      (only with --tools) 16 connections, every 256 KiB piece
#               checked against the MD5 of a Metalink document.
# For each nginx worker count in turn, runs ROUNDS rounds; each round runs
# every tool once, in reverse order every other round, so that a slow spell
# of the machine is spread over all tools. Prints each run's wall time, CPU and
# peak RSS with the load average, then per worker count and tool the median,
# lowest and highest wall time, the median CPU seconds (also per GiB) and
# peak RSS, and the medians' ratios to curl's; for engine-rec also the
# callbacks recorded per GiB. nginx logs every request, and each run is
# printed with the body bytes nginx sent for it over the file's size (1.00:
# each byte once), each tool's summary with the median of that ratio. Every download is compared with the source
# afterwards (outside the timing). The engine takes part only once a small
# probe download succeeds. Not run in CI.
#
# Usage: bench/http_download.sh [options] [SIZE]   SIZE like 1G (default), 256M
#   --rounds N         rounds per worker count (default 7; ROUNDS)
#   --workers LIST     nginx worker counts, e.g. 1,2,4 (default; NGINX_WORKERS)
#   --tools LIST       tools, e.g. curl,engine (default curl,engine,engine-rec)
#   --limit N          download limit in bytes per second for every tool
#                      (engine --download-limit, curl --limit-rate, aria2c
#                      --max-overall-download-limit; default 0, none; LIMIT)
#   --no-access-log    nginx logs nothing, and no byte ratio is printed
#                      (ACCESS_LOG=0; --access-log: on, the default)
#   --pin CPUS         runs the downloads under taskset -c CPUS (PIN)
#   --nginx-pin CPUS   runs nginx under taskset -c CPUS (NGINX_PIN)
# Environment: BUILD_DIR (default: build), CONNECTIONS (engine HTTP
# connections, default 5), KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
CONNECTIONS=${CONNECTIONS:-5}
NGINX_WORKERS=${NGINX_WORKERS:-1,2,4}
ROUNDS=${ROUNDS:-7}
ACCESS_LOG=${ACCESS_LOG:-1}
LIMIT=${LIMIT:-0}
PIN=${PIN:-}
NGINX_PIN=${NGINX_PIN:-}
TOOLS_ARG=curl,engine,engine-rec
SIZE=1G
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --workers) NGINX_WORKERS=$2; shift 2 ;;
    --tools) TOOLS_ARG=$2; shift 2 ;;
    --access-log) ACCESS_LOG=1; shift ;;
    --no-access-log) ACCESS_LOG=0; shift ;;
    --limit) LIMIT=$2; shift 2 ;;
    --pin) PIN=$2; shift 2 ;;
    --nginx-pin) NGINX_PIN=$2; shift 2 ;;
    -*) sed -n '/^# Usage/,/^# connections/p' "$0"; exit 1 ;;
    *) SIZE=$1; shift ;;
  esac
done
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "--rounds takes a positive number"; exit 1; }
[[ $LIMIT =~ ^[0-9]+$ ]] || { echo "--limit takes bytes per second"; exit 1; }
[[ $NGINX_WORKERS =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] ||
  { echo "--workers takes positive numbers separated by commas"; exit 1; }
IFS=, read -r -a WORKER_LIST <<<"$NGINX_WORKERS"
IFS=, read -r -a WANTED_TOOLS <<<"$TOOLS_ARG"
for tool in "${WANTED_TOOLS[@]}"; do
  case $tool in
    curl | engine | engine-rec | aria2c) ;;
    *) echo "unknown tool: $tool (curl, engine, engine-rec, aria2c)"; exit 1 ;;
  esac
done

for program in curl md5sum; do
  command -v "$program" >/dev/null || { echo "missing: $program (scripts/install-deps)"; exit 1; }
done
[[ ",$TOOLS_ARG," != *,aria2c,* ]] || command -v aria2c >/dev/null ||
  { echo "missing: aria2c (scripts/install-deps)"; exit 1; }
CLIENT_PREFIX=()
[ -z "$PIN" ] || CLIENT_PREFIX=(taskset -c "$PIN")
NGINX_OPTIONS=()
# The access log goes into the work folder, made below.
ACCESS_LOG_FILE=""

# shellcheck source=bench/common.sh
. bench/common.sh
bench_build_tools http-download-bench
[ -z "$NGINX_PIN" ] || NGINX_PREFIX=(taskset -c "$NGINX_PIN")
bench_start_nginx http-download-bench --workers "${WORKER_LIST[0]}" --no-access-log
if [ "$ACCESS_LOG" = 1 ]; then
  ACCESS_LOG_FILE="$WORK/access.log"
  NGINX_OPTIONS+=(--access-log "$ACCESS_LOG_FILE")
else
  NGINX_OPTIONS+=(--no-access-log)
fi
mkdir -p "$WORK/probe"

# restart_nginx WORKERS: the server again, over the same folder, with WORKERS
# worker processes.
restart_nginx() {
  kill -TERM "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  rm -f "$WORK/port"
  ${NGINX_PREFIX[@]+"${NGINX_PREFIX[@]}"} "$TOOLS/nginx_serve" --root "$WORK/www" \
    --port-file "$WORK/port" --workers "$1" ${NGINX_OPTIONS[@]+"${NGINX_OPTIONS[@]}"} \
    >"$WORK/nginx.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
  [ -s "$WORK/port" ] || { echo "nginx did not start:"; cat "$WORK/nginx.log"; exit 2; }
  BASE="http://127.0.0.1:$(cat "$WORK/port")"
}

echo "generating a $SIZE sample, its seed and its Metalink document..."
KEY=$("$TOOLS/make_sample" --out "$WORK/www/sample.bin" --size "$SIZE" \
  --url "http://server.invalid/sample.bin" --seed-out "$WORK/sample.seed.template" \
  --metalink-out "$WORK/sample.meta4.template")
BYTES=$(stat -c %s "$WORK/www/sample.bin")
cat "$WORK/www/sample.bin" >/dev/null  # every run reads from the page cache
echo "sample: $BYTES bytes, MD5 $KEY"
echo "nginx: workers $NGINX_WORKERS, access log $([ "$ACCESS_LOG" = 1 ] && echo on || echo off)${NGINX_PIN:+, pinned to $NGINX_PIN};" \
  "downloads: ${PIN:+pinned to $PIN, }$ROUNDS rounds per worker count, engine with $CONNECTIONS connections," \
  "download limit $([ "$LIMIT" = 0 ] && echo none || echo "$LIMIT bytes/s")"

# The seed and Metalink documents name the server's port: written per server.
write_documents() {
  sed "s|http://server.invalid|$BASE|g" "$WORK/sample.seed.template" >"$WORK/sample.seed.xml"
  sed "s|http://server.invalid|$BASE|g" "$WORK/sample.meta4.template" >"$WORK/sample.meta4"
}

# One line per run: tool wall user sys rss_kb.
RESULTS=""
# One line per engine-rec run: callbacks recorded.
CALLBACKS=""
# One line per run: tool, body bytes nginx sent / file size.
RATIOS=""

# sent_since LINE: the body bytes nginx logged for the sample from line LINE
# of the access log on, once nginx has logged every request of the run (a
# request is logged when nginx has finished it, just after the client went).
sent_since() {
  local lines=-1 now
  for _ in $(seq 20); do
    now=$(wc -l <"$ACCESS_LOG_FILE")
    [ "$now" = "$lines" ] && break
    lines=$now
    sleep 0.1
  done
  tail -n +"$1" "$ACCESS_LOG_FILE" |
    awk '$7 == "/sample.bin" && $9 ~ /^[0-9]+$/ && $10 ~ /^[0-9]+$/ { sum += $10 } END { print sum + 0 }'
}

# run NAME COMMAND...: times one download into $WORK/out and checks it.
run() {
  local name=$1 status=0
  shift
  rm -rf "${WORK:?}/out" "$WORK/callbacks.txt" && mkdir -p "$WORK/out"
  sync
  local log_from=1
  [ -z "$ACCESS_LOG_FILE" ] || log_from=$(($(wc -l <"$ACCESS_LOG_FILE") + 1))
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
  local ratio=""
  if [ -n "$ACCESS_LOG_FILE" ]; then
    ratio=$(sent_since "$log_from" | awk -v bytes="$BYTES" '{ printf "%.3f", $1 / bytes }')
    echo "$name $ratio" >>"$RATIOS"
  fi
  printf '  %-10s %8.3f s  cpu %6.2f s  peak %7.1f MiB%s  load %s\n' "$name" "$WALL" \
    "$(echo "$user $sys" | awk '{ print $1 + $2 }')" "$(echo "$rss" | awk '{ print $1 / 1024 }')" \
    "${ratio:+  sent/size $ratio}" "$(bench_load)"
  if [ -f "$WORK/callbacks.txt" ]; then
    wc -l <"$WORK/callbacks.txt" >>"$CALLBACKS"
  fi
}

CURL_LIMIT=()
ARIA2C_LIMIT=()
ENGINE_LIMIT=()
if [ "$LIMIT" != 0 ]; then
  CURL_LIMIT=(--limit-rate "$LIMIT")
  ARIA2C_LIMIT=(--max-overall-download-limit="$LIMIT")
  ENGINE_LIMIT=(--download-limit "$LIMIT")
fi
run_curl() {
  run curl curl --silent --show-error --fail ${CURL_LIMIT[@]+"${CURL_LIMIT[@]}"} \
    --output "$WORK/out/sample.bin" "$BASE/sample.bin"
}
run_aria2c() {
  run aria2c aria2c --no-conf=true --dir="$WORK/out" -x16 -s16 \
    --realtime-chunk-checksum=true --file-allocation=none --allow-overwrite=true \
    --auto-file-renaming=false --console-log-level=warn --summary-interval=0 \
    --download-result=hide ${ARIA2C_LIMIT[@]+"${ARIA2C_LIMIT[@]}"} \
    --metalink-file="$WORK/sample.meta4"
}
run_engine() {
  run engine "$TOOLS/zarnith3_host" --seed "$WORK/sample.seed.xml" --save "$WORK/out" \
    --connections "$CONNECTIONS" ${ENGINE_LIMIT[@]+"${ENGINE_LIMIT[@]}"} --timeout 1200 --quiet
}
run_engine-rec() {
  run engine-rec "$TOOLS/zarnith3_host" --seed "$WORK/sample.seed.xml" --save "$WORK/out" \
    --connections "$CONNECTIONS" ${ENGINE_LIMIT[@]+"${ENGINE_LIMIT[@]}"} --timeout 1200 --quiet \
    --record "$WORK/callbacks.txt"
}

SUMMARIES=""
for workers in "${WORKER_LIST[@]}"; do
  restart_nginx "$workers"
  write_documents
  # The engine takes part once it can download: a 1 MiB + 5 bytes probe.
  TOOL_LIST=()
  for tool in "${WANTED_TOOLS[@]}"; do
    [[ $tool == engine* ]] || TOOL_LIST+=("$tool")
  done
  if [[ ",$TOOLS_ARG," == *,engine* ]]; then
    "$TOOLS/make_sample" --out "$WORK/www/probe.bin" --size 1048581 --content-seed 2 \
      --url "$BASE/probe.bin" --seed-out "$WORK/probe.seed.xml" >/dev/null
    rm -rf "$WORK/probe"
    if "$TOOLS/zarnith3_host" --seed "$WORK/probe.seed.xml" --save "$WORK/probe" \
         --timeout 20 --quiet --verify >"$WORK/probe.log" 2>&1; then
      for tool in "${WANTED_TOOLS[@]}"; do
        [[ $tool != engine* ]] || TOOL_LIST+=("$tool")
      done
    else
      echo "engine: skipped (the probe download did not complete: $(tail -n 1 "$WORK/probe.log"))"
    fi
  fi

  echo
  echo "== nginx with $workers worker(s), $(uptime | sed 's/.*load/load/')"
  RESULTS="$WORK/results-$workers.txt"
  CALLBACKS="$WORK/callbacks-$workers.txt"
  RATIOS="$WORK/ratios-$workers.txt"
  : >"$RESULTS"
  : >"$CALLBACKS"
  : >"$RATIOS"
  bench_rounds "$ROUNDS" "${TOOL_LIST[@]}"
  {
    echo
    echo "== nginx with $workers worker(s), $ROUNDS rounds, $(uptime | sed 's/.*load/load/')"
    bench_summary "$RESULTS" "$BYTES" "${TOOL_LIST[*]}" curl
    for tool in "${TOOL_LIST[@]}"; do
      awk -v tool="$tool" "$BENCH_AWK_MEDIAN"'
        $1 == tool { v[++n] = $2 }
        END { if (n) printf "%s: bytes sent by nginx / file size, median %.3f (lowest %.3f, highest %.3f)\n",
                           tool, median(v, n), lo(v, n), hi(v, n) }
        function lo(a, n,   i, m) { m = a[1]; for (i = 2; i <= n; i++) if (a[i] < m) m = a[i]; return m }
        function hi(a, n,   i, m) { m = a[1]; for (i = 2; i <= n; i++) if (a[i] > m) m = a[i]; return m }' "$RATIOS"
    done
    if [ -s "$CALLBACKS" ]; then
      sort -n "$CALLBACKS" | awk -v bytes="$BYTES" '{ v[NR] = $1 }
        END { printf "engine-rec callbacks recorded: median %d (%.0f per GiB)\n",
              v[int((NR + 1) / 2)], v[int((NR + 1) / 2)] / (bytes / 1073741824) }'
    fi
  } >"$WORK/summary-$workers.txt"
  cat "$WORK/summary-$workers.txt"
  SUMMARIES="$SUMMARIES $WORK/summary-$workers.txt"
done

if [ "${#WORKER_LIST[@]}" -gt 1 ]; then
  echo
  echo "==== all worker counts"
  # shellcheck disable=SC2086
  cat $SUMMARIES
fi
