# Shared by the bench scripts; sourced, not run. Call from the repository's
# root with `set -euo pipefail`.
#
#   bench_build_tools NAME   builds the programs the benchmarks drive
#                            (zarnith3_host, nginx_serve, make_sample) in
#                            $BUILD_DIR, configuring it first when needed
#   bench_start_nginx NAME [nginx_serve options...]
#                            makes the work folder $WORK (with www/ served
#                            and out/), starts nginx on 127.0.0.1 and sets
#                            $BASE; the server stops and $WORK goes (unless
#                            KEEP=1) when the script exits. NGINX_PREFIX (an
#                            array, e.g. taskset -c 2,3) runs before the
#                            server when set
#   bench_timed LOG TIME_FILE COMMAND...
#                            runs COMMAND (output to LOG) under /usr/bin/time
#                            -v when there is one (its report to TIME_FILE),
#                            sets WALL (seconds) and returns its status
#   bench_resources TIME_FILE
#                            prints "USER SYS RSS_KB" from such a report
#                            ("0 0 0" without one)
#   bench_rounds ROUNDS TOOL...
#                            runs run_TOOL for every TOOL, ROUNDS times, in
#                            the order given and in reverse every other
#                            round, so that of any two tools each goes first
#                            in half the rounds and a slow spell of the
#                            machine is spread over all tools
#   bench_summary RESULTS BYTES "TOOL..." BASELINE
#                            prints, from RESULTS lines "TOOL WALL USER SYS
#                            RSS_KB" (one per run), a table per TOOL (in
#                            that order): median, lowest and highest wall
#                            time, MiB/s of BYTES at the median, median CPU
#                            seconds (also per GiB), median peak RSS, and
#                            the medians' ratios to BASELINE's
#   bench_install_missing PACKAGE...
#                            installs the Debian packages named (those the
#                            caller found missing) with apt-get, through sudo
#                            when not root; nothing when none is named
#   bench_wait_for WHAT COMMAND...
#                            polls COMMAND every 0.1 s for up to
#                            BENCH_WAIT_SECONDS (default 60) s; says that
#                            WHAT did not happen and fails after that
#   bench_served_in_cache FILE...
#                            empties the page cache (as root: sync, then
#                            drop_caches 1) and reads FILE... back in, so
#                            that every run starts alike: the data a seeder
#                            serves in memory, as right after a user's
#                            download, and nothing else; without root only
#                            reads them. BENCH_CACHE names which ("page cache
#                            emptied" or "warm cache") for the figures
#   bench_load               the load average over the last minute
#   BENCH_AWK_MEDIAN         an awk function, median(LIST, N), of LIST[1..N]
#                            (LIST is left as it is); put before a program
# NAME names the temporary files.

TOOLS="$BUILD_DIR/tools"

bench_wait_for() {
  local what=$1
  shift
  local seconds=${BENCH_WAIT_SECONDS:-60}
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  echo "$what did not happen within $seconds s"
  return 1
}

bench_install_missing() {
  [ $# -gt 0 ] || return 0
  echo "installing $*..."
  local sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" >/dev/null
}

bench_build_tools() {
  local log="${TMPDIR:-/tmp}/$1-build.$$.log"
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  if ! cmake --build "$BUILD_DIR" --target zarnith3_host nginx_serve make_sample \
       >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    exit 2
  fi
  rm -f "$log"
}

SERVER_PID=""
WORK=""
bench_cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  [ -n "$WORK" ] || return 0
  if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}

bench_start_nginx() {
  local name=$1
  shift
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  mkdir -p "$WORK/www" "$WORK/out"
  ${NGINX_PREFIX[@]+"${NGINX_PREFIX[@]}"} "$TOOLS/nginx_serve" --root "$WORK/www" --port-file "$WORK/port" "$@" \
    >"$WORK/nginx.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
  [ -s "$WORK/port" ] || { echo "nginx did not start:"; cat "$WORK/nginx.log"; exit 2; }
  BASE="http://127.0.0.1:$(cat "$WORK/port")"
}

TIME=/usr/bin/time
[ -x "$TIME" ] || { echo "note: $TIME is missing; CPU and peak RSS are not measured"; TIME=""; }

WALL=0
bench_timed() {
  local log=$1 report=$2 start status=0
  shift 2
  rm -f "$report"
  start=$(date +%s.%N)
  if [ -n "$TIME" ]; then
    "$TIME" -v -o "$report" "$@" >"$log" 2>&1 || status=$?
  else
    "$@" >"$log" 2>&1 || status=$?
  fi
  WALL=$(echo "$start $(date +%s.%N)" | awk '{ printf "%.3f", $2 - $1 }')
  return "$status"
}

bench_resources() {
  if [ -s "$1" ]; then
    awk -F': ' '
      /User time \(seconds\)/ { user = $2 }
      /System time \(seconds\)/ { sys = $2 }
      /Maximum resident set size/ { rss = $2 }
      END { print user + 0, sys + 0, rss + 0 }' "$1"
  else
    echo 0 0 0
  fi
}

if [ -w /proc/sys/vm/drop_caches ]; then
  BENCH_CACHE="page cache emptied, the served file read back before each run"
else
  BENCH_CACHE="warm cache (not root: the page cache is not emptied)"
fi
bench_served_in_cache() {
  sync
  if [ -w /proc/sys/vm/drop_caches ]; then
    echo 1 >/proc/sys/vm/drop_caches
  fi
  cat "$@" >/dev/null
}

bench_load() {
  cut -d' ' -f1 /proc/loadavg
}

bench_rounds() {
  local rounds=$1 round i
  shift
  local tools=("$@")
  for round in $(seq "$rounds"); do
    echo "round $round (load $(cut -d' ' -f1 /proc/loadavg)):"
    for i in $(seq 0 $((${#tools[@]} - 1))); do
      if ((round % 2)); then
        "run_${tools[$i]}"
      else
        "run_${tools[$((${#tools[@]} - 1 - i))]}"
      fi
    done
  done
}

BENCH_AWK_MEDIAN='
  function median(list, n,   sorted, i, j, t) {
    for (i = 1; i <= n; ++i) sorted[i] = list[i]
    for (i = 2; i <= n; ++i)
      for (j = i; j > 1 && sorted[j - 1] > sorted[j]; --j) {
        t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t
      }
    return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
  }'

bench_summary() {
  local results=$1 bytes=$2 order=$3 baseline=$4 short=${4:0:4}
  printf '%-17s %8s %8s %8s %8s %8s %8s %9s %9s %9s %9s\n' tool "wall s" "min s" "max s" \
    "MiB/s" "cpu s" "cpu/GiB" "peak MiB" "wall/$short" "cpu/$short" "rss/$short"
  awk -v bytes="$bytes" -v order="$order" -v base="$baseline" "$BENCH_AWK_MEDIAN"'
    {
      n = ++runs[$1]
      wall[$1, n] = $2; cpu[$1, n] = $3 + $4; rss[$1, n] = $5
    }
    END {
      split(order, tools, " ")
      for (t = 1; t in tools; ++t) {
        name = tools[t]; n = runs[name]
        if (!n) continue
        lo = hi = wall[name, 1]
        for (i = 1; i <= n; ++i) {
          w[i] = wall[name, i]; c[i] = cpu[name, i]; r[i] = rss[name, i]
          if (w[i] < lo) lo = w[i]
          if (w[i] > hi) hi = w[i]
        }
        mw[name] = median(w, n); mc[name] = median(c, n); mr[name] = median(r, n)
        low[name] = lo; high[name] = hi
      }
      for (t = 1; t in tools; ++t) {
        name = tools[t]
        if (!runs[name]) continue
        printf "%-17s %8.3f %8.3f %8.3f %8.1f %8.2f %8.2f %9.1f %8.2fx %8.2fx %8.2fx\n",
          name, mw[name], low[name], high[name], bytes / 1048576 / mw[name], mc[name],
          mc[name] / (bytes / 1073741824), mr[name] / 1024,
          (mw[base] > 0 ? mw[name] / mw[base] : 0),
          (mc[base] > 0 ? mc[name] / mc[base] : 0),
          (mr[base] > 0 ? mr[name] / mr[base] : 0)
      }
    }' "$results"
}
