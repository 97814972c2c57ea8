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
#                            KEEP=1) when the script exits
# NAME names the temporary files.

TOOLS="$BUILD_DIR/tools"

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
  "$TOOLS/nginx_serve" --root "$WORK/www" --port-file "$WORK/port" "$@" \
    >"$WORK/nginx.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
  [ -s "$WORK/port" ] || { echo "nginx did not start:"; cat "$WORK/nginx.log"; exit 2; }
  BASE="http://127.0.0.1:$(cat "$WORK/port")"
}
