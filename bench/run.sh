#!/usr/bin/env bash
# Measures vorlan against cat on protocol 15 marathon recordings of 100 and
# 400 MiB (levels of 2 to 6 MiB) and one of about 120 levels of 50 to 150
# KiB, held in the page cache, writing into a RAM file system (/dev/shm), so
# that only the programs' own work counts; the 100 MiB one also with both
# pinned to one processor. Prints wall and CPU seconds, the peak memory and
# whether each target is met.
#
#   bench/run.sh [--runs N] [--sizes "100 400"] [--build-dir DIR] [--out-dir DIR] [--check]
#
# Builds vorlan and marathon_gen with the default preset (or in DIR, with its
# build type and without the tests) and makes the recordings once, in
# build/bench/ (about 510 MiB); later runs reuse them (delete them to make
# new ones). --out-dir writes the archives and copies elsewhere than a new
# folder in /dev/shm. --check makes a missed target end with exit status 1.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

runs=7
sizes="100 400"
build_dir=build/default
out_dir=
check=()

fail() {
    echo "run.sh: error: $*" >&2
    exit 1
}

while [ $# -gt 0 ]; do
    case "$1" in
    --runs) [ $# -ge 2 ] || fail "--runs needs a number"; runs=$2; shift 2 ;;
    --sizes) [ $# -ge 2 ] || fail "--sizes needs a list of MiB sizes"; sizes=$2; shift 2 ;;
    --build-dir) [ $# -ge 2 ] || fail "--build-dir needs a folder"; build_dir=$2; shift 2 ;;
    --out-dir) [ $# -ge 2 ] || fail "--out-dir needs a folder"; out_dir=$2; shift 2 ;;
    --check) check=(--check); shift ;;
    -h | --help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) fail "unknown option $1" ;;
    esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || fail "--runs needs a whole number above 0"
for size in $sizes; do
    [[ "$size" =~ ^[1-9][0-9]*$ ]] || fail "sizes are whole numbers of MiB, not '$size'"
done
command -v python3 >/dev/null || fail "python3 is needed for the timing"

bench_dir=build/bench
mkdir -p "$bench_dir"
build_log="$bench_dir/build.log"
{
    # Configured every time, so that a changed build setup takes effect.
    if [ "$build_dir" = build/default ]; then
        cmake --preset default
    elif [ -f "$build_dir/CMakeCache.txt" ]; then
        cmake -S . -B "$build_dir"
    else
        cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAN_TESTS=OFF
    fi
    cmake --build "$build_dir" --target vorlan marathon_gen
} >"$build_log" 2>&1 || { cat "$build_log" >&2; fail "the build failed (log in $build_log)"; }

vorlan="$build_dir/vorlan"
generator="$build_dir/tools/marathon_gen"

# Made under a temporary name first, so that an interrupted run leaves no
# half recording to be reused.
make_recording() {
    local recording=$1
    shift
    if [ ! -f "$recording" ]; then
        echo "making $recording"
        rm -f "$recording.part"
        "$generator" --protocol 15 --seed 1 "$@" "$recording.part"
        mv "$recording.part" "$recording"
    fi
}
inputs=()
for size in $sizes; do
    make_recording "$bench_dir/marathon-15-${size}M.dem" --size "${size}M"
    inputs+=("$bench_dir/marathon-15-${size}M.dem")
done
small_levels="$bench_dir/marathon-15-small-levels.dem"
make_recording "$small_levels" --size 12M --level-size 100K

made_out_dir=
if [ -z "$out_dir" ]; then
    [ -d /dev/shm ] || fail "no /dev/shm here: give --out-dir, a folder on a RAM file system"
    out_dir=$(mktemp -d /dev/shm/vorlan-bench.XXXXXX)
    made_out_dir=$out_dir
    trap 'rm -rf "$made_out_dir"' EXIT
fi

echo "vorlan $(git rev-parse --short HEAD 2>/dev/null || echo '(no git)')$(git diff --quiet -- src 2>/dev/null || echo ' with local changes in src'), $(nproc) of $(nproc --all) CPUs: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
python3 bench/measure.py --vorlan "$vorlan" --runs "$runs" --out-dir "$out_dir" --small-levels "$small_levels" \
    "${check[@]}" "${inputs[@]}"
