#!/usr/bin/env bash
# Idle CPU of the desktop program Quillon and of the resident updater
# cvgame_update: Quillon runs from a fresh copy of the program folder on a
# catalogue of GAMES games (event and details pages included) served by nginx
# on 127.0.0.1, with the account server and rendezvous server doubles, its
# own HOME and XDG_* folders (the user's settings and registry store are never
# touched) and the updater started with its launch identifier beside it. After
# SETTLE seconds (the all-games pane's view button blinks for the first 60 s)
# both processes are sampled over SECONDS: CPU time and wake-ups (voluntary
# context switches) of every thread, from /proc/PID/task/*/{schedstat,status}.
# Then, unless --trace 0, strace watches the waits (poll, epoll, futex,
# select, nanosleep families) of every thread for TRACE seconds to tell which
# time-outs wake it, and one gdb snapshot names each thread by its stack.
# Quillon ends through its quit-request event, which also ends the updater.
#
# Usage: bench/cvgame30/idle_cpu.sh [--runs N] [--settle S] [--seconds S]
#            [--trace S] [--platform xcb|offscreen] [--games N]
# Defaults: 3 runs, 65 s settle, 60 s measured, 20 s traced (last run only),
# xcb on a private Xvfb when Xvfb is installed (offscreen otherwise), 70
# games. Prints each run's CPU and wake-ups per program, the medians, and the
# thread table of the last run. Environment: BUILD_DIR (default: build),
# KEEP=1 keeps the work folder with every log.
set -euo pipefail
cd "$(dirname "$0")/../.."

RUNS=3
SETTLE=65
SECONDS_MEASURED=60
TRACE=20
GAMES=70
PLATFORM=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS=$2 ;;
    --settle) SETTLE=$2 ;;
    --seconds) SECONDS_MEASURED=$2 ;;
    --trace) TRACE=$2 ;;
    --platform) PLATFORM=$2 ;;
    --games) GAMES=$2 ;;
    *)
      echo "usage: $0 [--runs N] [--settle S] [--seconds S] [--trace S]" \
        "[--platform xcb|offscreen] [--games N]" >&2
      exit 2
      ;;
  esac
  shift 2
done
if [ -z "$PLATFORM" ]; then
  if command -v Xvfb >/dev/null; then PLATFORM=xcb; else PLATFORM=offscreen; fi
fi

BUILD_DIR=${BUILD_DIR:-build}
# shellcheck source=bench/common.sh
. bench/common.sh
bench_build_tools quillon-idle
cmake --build "$BUILD_DIR" --target program_folder set_named_event make_catalogue \
  account_serve rendezvous_serve quillon_store >/dev/null
PROGRAM=$(realpath "$BUILD_DIR/program")
TOOLS=$(realpath "$TOOLS")
bench_start_nginx quillon-idle --no-access-log

QUIT_EVENT=062781A9-01E3-836E-0C42-B585B9DA06FC
LAUNCH_IDENTIFIER=0F3A9C2E-71B4-4D8F-9E06-B25C4A17D0E9
HELPERS=()  # the doubles and the X server, ended by the exit trap
QUILLON_PID=""
UPDATER_PID=""
end_helpers() {
  local pid
  for pid in $QUILLON_PID $UPDATER_PID; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in ${HELPERS[@]+"${HELPERS[@]}"}; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  bench_cleanup
}
trap end_helpers EXIT

wait_for_file() {
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.1; done
  echo "$2 did not start:"
  cat "$WORK/$2.log"
  exit 1
}

"$TOOLS/rendezvous_serve" --port-file "$WORK/rendezvous_port" --quiet \
  >"$WORK/rendezvous.log" 2>&1 &
HELPERS+=($!)
wait_for_file "$WORK/rendezvous_port" rendezvous
"$TOOLS/account_serve" --port-file "$WORK/account_port" >"$WORK/account.log" 2>&1 &
HELPERS+=($!)
wait_for_file "$WORK/account_port" account
CONFIG_URL=$("$TOOLS/make_catalogue" --out "$WORK/www" --base-url "$BASE" \
  --games "$GAMES" --rendezvous "127.0.0.1:$(cat "$WORK/rendezvous_port")" --web-pages)

export FONTCONFIG_FILE="$PWD/fonts/fonts.conf"
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quillon-idle-bus
export QUILLON_ACCOUNT_PORT
QUILLON_ACCOUNT_PORT=$(cat "$WORK/account_port")
if [ "$PLATFORM" = xcb ]; then
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$WORK/xvfb.display" \
    >"$WORK/xvfb.log" 2>&1 &
  HELPERS+=($!)
  wait_for_file "$WORK/xvfb.display" xvfb
  export DISPLAY=":$(cat "$WORK/xvfb.display")" QT_QPA_PLATFORM=xcb
else
  unset DISPLAY
  export QT_QPA_PLATFORM=offscreen
fi

# sample PID: one line per thread, "TID CPU_NS WAKEUPS NAME".
sample() {
  local task tid name run wakeups
  for task in /proc/"$1"/task/*; do
    tid=${task##*/}
    name=$(cat "$task/comm" 2>/dev/null) || continue
    run=$(cut -d' ' -f1 "$task/schedstat" 2>/dev/null) || continue
    wakeups=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null) ||
      continue
    echo "$tid $run $wakeups ${name// /_}"
  done
}

# delta BEFORE AFTER SECONDS: "TID CPU_MS_PER_S WAKEUPS_PER_S NAME" per thread
# alive at both ends, busiest first.
delta() {
  awk -v seconds="$3" '
    NR == FNR { run[$1] = $2; wake[$1] = $3; next }
    ($1 in run) {
      printf "%s %.3f %.2f %s\n", $1, ($2 - run[$1]) / 1e6 / seconds,
        ($3 - wake[$1]) / seconds, $4
    }' "$1" "$2" | sort -k3,3nr -k2,2nr
}

# The waits of every thread of PID for TRACE seconds (strace), then its stacks
# (gdb), into FILE.strace and FILE.gdb.
trace_waits() {
  local pid=$1 file=$2
  timeout -s INT "$TRACE" strace -f -qq -tt -p "$pid" -o "$file.strace" \
    -e trace=poll,ppoll,epoll_wait,epoll_pwait,select,pselect6,futex,nanosleep,clock_nanosleep,read \
    2>/dev/null || true
  if command -v gdb >/dev/null; then
    timeout 60 gdb -p "$pid" -batch -ex "set pagination off" -ex "thread apply all bt 30" \
      >"$file.gdb" 2>/dev/null || true
  fi
}

# The waits of each thread in FILE.strace: "TID CALL(TIME-OUT) xN/s..."
# (each wait the thread began, by its time-out argument: milliseconds for
# poll and epoll, "timed" or "inf" for futex, most frequent first).
summarize_waits() {
  awk -v seconds="$TRACE" '
    $3 ~ /^<\.\.\./ { next }
    {
      tid = $1
      call = $3
      sub(/\(.*/, "", call)
      if (call !~ /^(poll|ppoll|epoll_wait|epoll_pwait|select|pselect6|futex|nanosleep|clock_nanosleep)$/)
        next
      args = $0
      sub(/^[0-9]+ [0-9:.]+ [a-z_0-9]+\(/, "", args)
      sub(/ <unfinished \.\.\.>$/, "", args)
      sub(/\) += .*$/, "", args)
      arg = ""
      if (call == "poll" || call == "epoll_wait" || call == "epoll_pwait") {
        n = split(args, part, ", ")
        arg = (call == "epoll_pwait" ? part[n - 1] : part[n])
        # Timers due at slightly different times: rounded to 100 ms.
        arg = (arg == "-1" ? "inf" : arg + 0 < 50 ? arg "ms" : "~" int((arg + 50) / 100) * 100 "ms")
      } else if (call == "futex") {
        if (args !~ /FUTEX_WAIT/) next
        arg = (args ~ /tv_sec=/) ? "timed" : "inf"
      } else if (match(args, /tv_sec=[0-9]+, tv_nsec=[0-9]+/)) {
        t = substr(args, RSTART, RLENGTH)
        gsub(/tv_sec=|tv_nsec=/, "", t)
        split(t, p, ", ")
        arg = sprintf("%dms", p[1] * 1000 + p[2] / 1e6)
      } else {
        arg = "inf"
      }
      count[tid, call "(" arg ")"]++
      tids[tid] = 1
    }
    END {
      for (key in count) {
        split(key, k, SUBSEP)
        if (count[key] / seconds >= 0.05)
          text[k[1]] = text[k[1]] sprintf(" %s x%.2f/s", k[2], count[key] / seconds)
      }
      for (tid in tids) print tid, text[tid]
    }' "$1.strace"
}

# Each thread's role in FILE.gdb, "TID FUNCTION": its first frame in the
# project's code, else its first frame outside the C library.
thread_roles() {
  awk '
    function record(tid) { if (tid != "") print tid, (ours != "" ? ours : other != "" ? other : "-") }
    /^Thread [0-9]+ \(Thread / {
      record(tid)
      match($0, /LWP [0-9]+/)
      tid = substr($0, RSTART + 4, RLENGTH - 4)
      ours = other = ""
      next
    }
    /^#[0-9]+ / && tid != "" && ours == "" {
      frame = $0
      sub(/^#[0-9]+ +(0x[0-9a-f]+ in )?/, "", frame)
      sub(/ (\(|at |from ).*/, "", frame)
      if (frame ~ /^(\?\?|_|clone|start_thread|epoll|poll|ppoll|select|pselect|read|syscall|futex)/ ||
          frame ~ /^(___?pthread|__GI|__futex)/)
        next
      if (frame ~ /^(boost::|std::|Q[A-Z]|q_|g_|xcb_)/) {
        if (other == "") other = frame
        next
      }
      ours = frame
    }
    END { record(tid) }' "$1.gdb"
}

# The run's own HOME and XDG_* folders (registry store, named events,
# settings), as env arguments; in_run COMMAND... runs COMMAND with them.
RUN_ENV=()
in_run() {
  env "${RUN_ENV[@]}" "$@"
}

RESULTS="$WORK/results"
: >"$RESULTS"
for run in $(seq "$RUNS"); do
  RUN="$WORK/run$run"
  RUN_ENV=(HOME="$RUN/home" XDG_CONFIG_HOME="$RUN/config" XDG_DATA_HOME="$RUN/data"
    XDG_CACHE_HOME="$RUN/cache" XDG_RUNTIME_DIR="$RUN/runtime")
  mkdir -p "$RUN"/{home,config,data,cache,downloads}
  mkdir -m 700 "$RUN/runtime"
  cp -a "$PROGRAM" "$RUN/program"
  mkdir -p "$RUN/program/config"
  printf '[settings]\npath=%s\nmax_download=0\nauto_start=false\n' "$RUN/downloads" \
    >"$RUN/program/config/cvgame.ini"
  (
    PAGE="$BASE/pages/event.html"
    DETAILS=()
    for gid in $(sed -n 's/.*<game id="\([0-9]*\)".*/\1/p' "$WORK/www/p2sp_n/p2sp_game_list.xml"); do
      DETAILS+=(--p2sp "$gid/31" "$BASE/pages/details/$gid.html")
    done
    in_run "$TOOLS/quillon_store" --p2sp 22 "$CONFIG_URL" \
      --p2sp 55 "$BASE/p2sp_file/update_p2spclient/update_client/cvgame_update" \
      --p2sp 56 "$BASE/p2sp_file/update_p2spclient/update_client/cvgame_update.xml" \
      --p2sp 46 "$BASE/__qls.gif" --p2sp 14 "$RUN/program/libzarnith3.so" \
      --p2sp 39 "$RUN/downloads" "${DETAILS[@]}" \
      --value AccountServer 127.0.0.1 --value EventPage "$PAGE" --value PayPage "$PAGE" \
      --value ServicePage "$PAGE" --value RegisterPage "$PAGE" --value RecoverPage "$PAGE" \
      --value AboutSite "$PAGE" --value ToolkitSite "$PAGE" --value LicensePage "$PAGE" \
      --value DetailsPage "$BASE/pages/details/$(sed -n 's/.*<game id="\([0-9]*\)".*/\1/p' \
        "$WORK/www/p2sp_n/p2sp_game_list.xml" | head -1).html"
  )
  env "${RUN_ENV[@]}" "$RUN/program/Quillon" >"$RUN/quillon.log" 2>&1 &
  QUILLON_PID=$!
  for _ in $(seq 600); do
    grep -qs "main window shown" "$RUN/quillon.log" && break
    kill -0 "$QUILLON_PID" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "main window shown" "$RUN/quillon.log" ||
    { echo "Quillon did not show its main window:"; tail -n 30 "$RUN/quillon.log"; exit 1; }
  env "${RUN_ENV[@]}" "$RUN/program/cvgame_update" "$LAUNCH_IDENTIFIER" \
    >"$RUN/updater.log" 2>&1 &
  UPDATER_PID=$!

  sleep "$SETTLE"
  sample "$QUILLON_PID" >"$RUN/quillon.before"
  sample "$UPDATER_PID" >"$RUN/updater.before"
  load_before=$(cut -d' ' -f1 /proc/loadavg)
  sleep "$SECONDS_MEASURED"
  sample "$QUILLON_PID" >"$RUN/quillon.after"
  sample "$UPDATER_PID" >"$RUN/updater.after"
  delta "$RUN/quillon.before" "$RUN/quillon.after" "$SECONDS_MEASURED" >"$RUN/quillon.threads"
  delta "$RUN/updater.before" "$RUN/updater.after" "$SECONDS_MEASURED" >"$RUN/updater.threads"
  for program in quillon updater; do
    awk -v program="$program" -v run="$run" -v load="$load_before" '
      { cpu += $2; wake += $3; threads++ }
      END {
        printf "%s %d %.3f %.2f %d %s\n", program, run, cpu, wake, threads, load
      }' "$RUN/$program.threads" >>"$RESULTS"
  done
  printf 'run %d (load %s): Quillon %s ms CPU/s, %s wake-ups/s (%s threads); ' "$run" \
    "$load_before" $(awk '$1 == "quillon" && $2 == '"$run"' { print $3, $4, $5 }' "$RESULTS")
  printf 'cvgame_update %s ms CPU/s, %s wake-ups/s (%s threads)\n' \
    $(awk '$1 == "updater" && $2 == '"$run"' { print $3, $4, $5 }' "$RESULTS")

  if [ "$run" = "$RUNS" ] && [ "$TRACE" != 0 ] && command -v strace >/dev/null; then
    trace_waits "$QUILLON_PID" "$RUN/quillon"
    trace_waits "$UPDATER_PID" "$RUN/updater"
  fi

  # The quit request ends Quillon, whose end sets the updater's event.
  in_run "$TOOLS/set_named_event" "$QUIT_EVENT" ||
    { echo "Quillon does not listen for its quit request"; exit 1; }
  status=0
  wait "$QUILLON_PID" || status=$?
  QUILLON_PID=""
  [ "$status" = 0 ] || { echo "Quillon ended with $status:"; tail -n 20 "$RUN/quillon.log"; exit 1; }
  status=0
  timeout 10 tail --pid="$UPDATER_PID" -f /dev/null || status=$?
  [ "$status" = 0 ] || { echo "cvgame_update did not end after Quillon"; exit 1; }
  wait "$UPDATER_PID" 2>/dev/null || true
  UPDATER_PID=""
done

echo
echo "Idle over ${SECONDS_MEASURED} s from ${SETTLE} s after the main window" \
  "($GAMES games, $PLATFORM), median of $RUNS runs:"
for program in quillon updater; do
  awk -v program="$program" "$BENCH_AWK_MEDIAN"'
    $1 == program { ++n; cpu[n] = $3; wake[n] = $4 }
    END {
      name = program == "quillon" ? "Quillon" : "cvgame_update"
      printf "  %-14s %8.3f ms CPU per s (%.3f%% of a core), %7.2f wake-ups per s\n",
        name, median(cpu, n), median(cpu, n) / 10, median(wake, n)
    }' "$RESULTS"
done

LAST="$WORK/run$RUNS"
for program in quillon updater; do
  echo
  name=Quillon
  [ "$program" = updater ] && name=cvgame_update
  echo "Threads of $name (last run): tid, CPU ms/s, wake-ups/s, name, role (its stack)," \
    "waits begun by time-out"
  roles=/dev/null waits=/dev/null
  [ -s "$LAST/$program.gdb" ] && { thread_roles "$LAST/$program" >"$LAST/$program.roles"; roles="$LAST/$program.roles"; }
  [ -s "$LAST/$program.strace" ] && { summarize_waits "$LAST/$program" >"$LAST/$program.waits"; waits="$LAST/$program.waits"; }
  awk '
    FILENAME == ARGV[1] { tid = $1; $1 = ""; role[tid] = substr($0, 2); next }
    FILENAME == ARGV[2] { tid = $1; $1 = ""; wait[tid] = substr($0, 2); next }
    {
      printf "  %7s %8.3f %7.2f  %-16s %-40s %s\n", $1, $2, $3, $4,
        ($1 in role ? role[$1] : "-"), ($1 in wait ? wait[$1] : "")
    }' "$roles" "$waits" "$LAST/$program.threads"
done
