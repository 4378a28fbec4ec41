#!/usr/bin/env bash
# Measures vorlan against cat and a durable copy (dd conv=fsync) on 25, 100
# and 400 MiB marathon recordings held in the page cache, and prints one
# table row per size, the peak memory against each recording's largest
# level, and the targets.
#
#   bench/run.sh [--runs N] [--sizes "25 100 400"] [--build-dir DIR] [--check]
#
# Builds vorlan and marathon_gen with the default preset (or in DIR, with its
# build type and without the tests) and makes the recordings once, in
# build/bench/ (about 525 MiB for the three); later runs reuse them (delete
# them to make new ones). --check makes a missed target end with exit
# status 1.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

runs=7
sizes="25 100 400"
build_dir=build/default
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
    --check) check=(--check); shift ;;
    -h | --help) sed -n '2,12s/^# \{0,1\}//p' "$0"; exit 0 ;;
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
inputs=()
for size in $sizes; do
    recording="$bench_dir/marathon-${size}M.dem"
    if [ ! -f "$recording" ]; then
        echo "making $recording"
        rm -f "$recording.part"
        "$generator" --protocol 666 --seed 1 --size "${size}M" "$recording.part"
        mv "$recording.part" "$recording"
    fi
    inputs+=("$recording")
done

echo "vorlan $(git rev-parse --short HEAD 2>/dev/null || echo '(no git)')$(git diff --quiet -- src 2>/dev/null || echo ' with local changes in src'), $(nproc) CPUs: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
python3 bench/measure.py --vorlan "$vorlan" --runs "$runs" --work-dir "$bench_dir" "${check[@]}" "${inputs[@]}"
