#!/usr/bin/env bash
# Times the extraction of about 1 GiB of mixed files (a few large and many
# small ones, half of the bytes incompressible, half text) packed as a stored
# zip, a deflated zip, a solid LZMA2 7z and a tar, by:
#   ours    the desktop program's archive layer (tools/archive_extract);
#   bsdtar  bsdtar -xf, the same library's own extractor (the baseline);
#   7zz     7-Zip's 7zz x;
#   dd      for the stored zip and the tar: a plain copy of the archive
#           (dd bs=1M), the cost of moving the bytes alone.
# Runs ROUNDS rounds per format; each round runs every tool once, in reverse
# order every other round, so that a slow spell of the machine is spread over
# all tools. Before each run the previous output is removed and the page cache
# written back (outside the timing). Every extraction is compared with the
# source once. Prints per format and tool the median, lowest and highest wall
# time, MiB/s of the source bytes, median CPU seconds and peak RSS, and the
# ratios to bsdtar's medians, with the load average of each round. Not run in
# CI.
#
# Usage: bench/archive_extract.sh [--rounds N] [--size-mib N] [--formats LIST]
#   --rounds N        rounds per format (default 3; ROUNDS)
#   --size-mib N      source size in MiB (default 1024; SIZE_MIB)
#   --formats LIST    archives to time, of "stored.zip deflated.zip solid.7z
#                     plain.tar" (default all; FORMATS)
# Environment: BUILD_DIR (default: build), BENCH_DIR (where the work folder
# goes, default $TMPDIR or /tmp), KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
FORMATS=${FORMATS:-stored.zip deflated.zip solid.7z plain.tar}
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --size-mib) SIZE_MIB=$2; shift 2 ;;
    --formats) FORMATS=$2; shift 2 ;;
    *) echo "usage: bench/archive_extract.sh [--rounds N] [--size-mib N] [--formats LIST]" >&2
       exit 2 ;;
  esac
done

# bsdtar and 7zz, the tools compared with.
missing=()
for p in libarchive-tools 7zip; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

source bench/common.sh
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target archive_extract >/dev/null
EXTRACT="$BUILD_DIR/tools/archive_extract"

WORK=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/archive_extract.XXXXXX")
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

echo "== making ${SIZE_MIB} MiB of files in $WORK/src"
python3 - "$WORK/src" "$SIZE_MIB" <<'EOF'
import os, random, sys
root, size_mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261213)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9)))
         for _ in range(4000)]
text = ' '.join(rng.choice(words) for _ in range(300000)).encode()
def text_bytes(n):
    out = bytearray()
    while len(out) < n:
        start = rng.randrange(len(text) // 2)
        out += text[start:start + min(n - len(out), len(text) - start)]
    return bytes(out)
def write(path, n, random_bytes):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        left = n
        while left:
            chunk = min(left, 8 << 20)
            f.write(rng.randbytes(chunk) if random_bytes else text_bytes(chunk))
            left -= chunk
quarter = size_mib << 18  # a quarter of the bytes
write(f'{root}/data/big.pak', quarter, True)
write(f'{root}/data/big.txt', quarter, False)
for i in range(64):
    write(f'{root}/media/m{i:02}.bin', quarter // 64, i % 2 == 0)
small, i = 0, 0
while small < quarter:
    n = min(rng.randint(1, 127) << 10, quarter - small)
    write(f'{root}/files/d{i % 64:02}/f{i:05}.{"dat" if i % 2 else "txt"}', n, i % 2 == 1)
    small += n
    i += 1
print(f'{i} small files')
EOF
SOURCE_BYTES=$(du -sb --apparent-size "$WORK/src" | cut -f1)
FILES=$(find "$WORK/src" -type f | wc -l)
echo "   $FILES files, $SOURCE_BYTES bytes"

echo "== packing (not timed)"
for archive in $FORMATS; do
  case $archive in
    stored.zip) (cd "$WORK/src" && bsdtar --format zip --options zip:compression=store -cf "$WORK/$archive" .) ;;
    deflated.zip) (cd "$WORK/src" && bsdtar --format zip --options zip:compression=deflate -cf "$WORK/$archive" .) ;;
    solid.7z) (cd "$WORK/src" && 7zz a -bd -t7z -m0=lzma2 -mx=1 -ms=on -mmt=4 "$WORK/$archive" . >/dev/null) ;;
    plain.tar) (cd "$WORK/src" && bsdtar --format pax -cf "$WORK/$archive" .) ;;
    *) echo "unknown archive $archive" >&2; exit 2 ;;
  esac
  printf '   %s %d MiB\n' "$archive" $(($(stat -c %s "$WORK/$archive") / 1048576))
done

OUT="$WORK/out"
RESULTS="$WORK/results"
ARCHIVE=""
prepare() {
  rm -rf "$OUT"
  mkdir -p "$OUT"
  sync
}
record() {
  local tool=$1 status=$2
  if [ "$status" -ne 0 ]; then
    echo "   $tool failed ($status):"
    tail -n 5 "$WORK/log"
    exit 1
  fi
  echo "$tool $WALL $(bench_resources "$WORK/time")" >>"$RESULTS"
  printf '   %-7s %7.3f s\n' "$tool" "$WALL"
}
run_ours() {
  local status=0
  prepare
  bench_timed "$WORK/log" "$WORK/time" "$EXTRACT" "$ARCHIVE" "$OUT/x" || status=$?
  record ours $status
}
run_bsdtar() {
  local status=0
  prepare
  mkdir "$OUT/x"
  bench_timed "$WORK/log" "$WORK/time" bsdtar -xf "$ARCHIVE" -C "$OUT/x" || status=$?
  record bsdtar $status
}
run_7zz() {
  local status=0
  prepare
  bench_timed "$WORK/log" "$WORK/time" 7zz x -bd -y "-o$OUT/x" "$ARCHIVE" || status=$?
  record 7zz $status
}
run_dd() {
  local status=0
  prepare
  bench_timed "$WORK/log" "$WORK/time" dd if="$ARCHIVE" of="$OUT/copy" bs=1M || status=$?
  record dd $status
}

for archive in $FORMATS; do
  ARCHIVE="$WORK/$archive"
  : >"$RESULTS"
  tools=(ours bsdtar 7zz)
  case $archive in stored.zip | plain.tar) tools+=(dd) ;; esac
  echo "== $archive"
  # Once, untimed: what the archive layer writes is the source.
  prepare
  "$EXTRACT" "$ARCHIVE" "$OUT/x" >"$WORK/log" || { cat "$WORK/log"; exit 1; }
  diff -r "$WORK/src" "$OUT/x" >/dev/null || { echo "   extracted tree differs"; exit 1; }
  bench_rounds "$ROUNDS" "${tools[@]}"
  bench_summary "$RESULTS" "$SOURCE_BYTES" "${tools[*]}" bsdtar
done
rm -rf "$OUT"
