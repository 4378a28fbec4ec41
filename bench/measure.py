#!/usr/bin/env python3
"""Times vorlan against cat and a durable copy on recordings held in the page cache.

For every input, the runs alternate: vorlan converting the recording into a
new archive, then cat copying the same recording into a new file, then dd
copying it and flushing the copy to the disk (conv=fsync), as vorlan flushes
its archive, so that all see the same machine state. Each run's wall time and its peak resident
memory (from the kernel's account of the finished child) are taken from the
same run. The archive and the copy are removed between runs, outside the
timed part; the first archive's directory gives the largest level (its
largest entry), against which the peak memory is judged.
"""
import argparse
import os
import statistics
import struct
import subprocess
import sys
import time

WALL_RATIO_TARGET = 1.5  # against the durable copy, at the size nearest 100 MiB
WALL_RATIO_SIZE_MIB = 100
PER_BYTE_TARGET = 0.15  # time per byte, smallest to largest recording
PEAK_SPREAD_TARGET = 0.10  # peak memory, smallest to largest recording
PEAK_BASE_MIB = 64  # peak memory at most this plus
PEAK_LEVEL_FACTOR = 5  # this many times the largest level
PEAK_LIMIT_MIB = 64  # and at most this
MIB = 1024 * 1024


def run_timed(command, stdout_path):
    """Runs `command` with its output into a new file at `stdout_path`;
    returns (exit status, wall seconds, peak RSS bytes)."""
    with open(stdout_path, "wb") as stdout:
        start = time.perf_counter()
        child = subprocess.Popen(command, stdout=stdout, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, wall, usage.ru_maxrss * 1024


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def largest_entry(archive):
    """The size of the largest stored file of a pack archive."""
    with open(archive, "rb") as pak:
        header = pak.read(12)
        dir_offset, dir_length = struct.unpack("<ii", header[4:12])
        pak.seek(dir_offset)
        directory = pak.read(dir_length)
    sizes = [struct.unpack("<i", directory[at + 60:at + 64])[0] for at in range(0, dir_length, 64)]
    return max(sizes, default=0)


def warm_page_cache(path):
    with open(path, "rb") as source:
        while source.read(8 * MIB):
            pass


def measure(vorlan, recording, work_dir, runs):
    archive = os.path.join(work_dir, "bench-out.pak")
    copy = os.path.join(work_dir, "bench-copy.dem")
    log = os.path.join(work_dir, "bench-run.log")
    warm_page_cache(recording)
    vorlan_walls, cat_walls, durable_walls, peaks = [], [], [], []
    largest_level = 0
    # One unrecorded round first, so that the program files and the output
    # directory are warm too.
    for round_number in range(runs + 1):
        remove(archive)
        status, wall, peak = run_timed([vorlan, recording, archive], log)
        if status != 0:
            with open(log, "rb") as output:
                sys.stderr.write(output.read().decode(errors="replace"))
            sys.exit(f"measure: vorlan failed on {recording} with status {status}")
        if round_number == 0:
            largest_level = largest_entry(archive)
        remove(archive)
        remove(copy)
        cat_status, cat_wall, _ = run_timed(["cat", recording], copy)
        if cat_status != 0:
            sys.exit(f"measure: cat failed on {recording} with status {cat_status}")
        remove(copy)
        dd_status, durable_wall, _ = run_timed(
            ["dd", f"if={recording}", f"of={copy}", "bs=1M", "conv=fsync", "status=none"], log)
        if dd_status != 0:
            sys.exit(f"measure: dd failed on {recording} with status {dd_status}")
        remove(copy)
        if round_number > 0:
            vorlan_walls.append(wall)
            cat_walls.append(cat_wall)
            durable_walls.append(durable_wall)
            peaks.append(peak)
    remove(log)
    return (statistics.median(vorlan_walls), statistics.median(cat_walls), statistics.median(durable_walls),
            max(peaks), largest_level)


def verdict(met):
    return "met" if met else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vorlan", required=True, help="the vorlan program to time")
    parser.add_argument("--runs", type=int, default=7, help="timed runs of each program per input")
    parser.add_argument("--work-dir", required=True, help="folder for the archives and copies")
    parser.add_argument("--check", action="store_true", help="exit with status 1 when a target is missed")
    parser.add_argument("recordings", nargs="+", help="recordings, smallest first")
    options = parser.parse_args()

    rows = []
    print(f"{options.runs} alternating runs per program and size; wall times are medians, memory the peak")
    print(f"{'input MiB':>9}  {'vorlan s':>9}  {'cat s':>7}  {'vorlan/cat':>10}  {'durable s':>9}  "
          f"{'vorlan/durable':>14}  {'vorlan s/100MiB':>15}  {'peak RSS MiB':>12}  {'RSS/input':>9}")
    for recording in options.recordings:
        size = os.path.getsize(recording)
        vorlan_wall, cat_wall, durable_wall, peak, largest_level = measure(
            options.vorlan, recording, options.work_dir, options.runs)
        row = {
            "size": size,
            "vorlan": vorlan_wall,
            "cat": cat_wall,
            "ratio": vorlan_wall / cat_wall,
            "durable": durable_wall,
            "durable_ratio": vorlan_wall / durable_wall,
            "per_100": vorlan_wall / size * 100 * MIB,
            "peak": peak,
            "memory_ratio": peak / size,
            "level": largest_level,
            "peak_limit": min(PEAK_BASE_MIB * MIB + PEAK_LEVEL_FACTOR * largest_level, PEAK_LIMIT_MIB * MIB),
        }
        rows.append(row)
        print(f"{size / MIB:9.1f}  {row['vorlan']:9.3f}  {row['cat']:7.3f}  {row['ratio']:10.2f}  "
              f"{row['durable']:9.3f}  {row['durable_ratio']:14.2f}  {row['per_100']:15.3f}  {peak / MIB:12.1f}  {row['memory_ratio']:9.2f}", flush=True)

    print()
    print("peak memory against the largest level (its entry in the archive)")
    print(f"{'input MiB':>9}  {'largest level MiB':>17}  {'peak RSS MiB':>12}  {'RSS/level':>9}  "
          f"{f'min({PEAK_LIMIT_MIB}, {PEAK_BASE_MIB} + {PEAK_LEVEL_FACTOR} x level) MiB':>28}")
    for row in rows:
        print(f"{row['size'] / MIB:9.1f}  {row['level'] / MIB:17.2f}  {row['peak'] / MIB:12.1f}  "
              f"{row['peak'] / max(row['level'], 1):9.2f}  {row['peak_limit'] / MIB:28.1f}")

    at_100 = min(rows, key=lambda row: abs(row["size"] - WALL_RATIO_SIZE_MIB * MIB))
    per_byte = rows[-1]["per_100"] / rows[0]["per_100"] - 1
    peaks = [row["peak"] for row in rows]
    peak_spread = max(peaks) / min(peaks) - 1
    worst_peak = max(rows, key=lambda row: row["peak"] / row["peak_limit"])
    span = f"{rows[0]['size'] / MIB:.0f} to {rows[-1]['size'] / MIB:.0f} MiB"
    results = [
        (f"wall time vorlan/durable copy <= {WALL_RATIO_TARGET:g} at {at_100['size'] / MIB:.0f} MiB: "
         f"{at_100['durable_ratio']:.2f} (vorlan/cat {at_100['ratio']:.2f})",
         at_100["durable_ratio"] <= WALL_RATIO_TARGET),
        # Fixed costs weigh on the smallest recording, so only growth misses.
        (f"vorlan time per byte, {span}, grows at most {PER_BYTE_TARGET:.0%}: {per_byte:+.1%}",
         per_byte <= PER_BYTE_TARGET),
        (f"peak memory, {span}, within {PEAK_SPREAD_TARGET:.0%} of each other: {peak_spread:+.1%}",
         peak_spread <= PEAK_SPREAD_TARGET),
        (f"peak memory <= {PEAK_LIMIT_MIB} MiB and {PEAK_BASE_MIB} MiB + {PEAK_LEVEL_FACTOR} x the largest level: worst "
         f"{worst_peak['peak'] / MIB:.1f} of {worst_peak['peak_limit'] / MIB:.1f} MiB",
         all(row["peak"] <= row["peak_limit"] for row in rows)),
    ]
    print()
    for text, met in results:
        print(f"{verdict(met):>6}  {text}")
    if options.check and not all(met for _, met in results):
        sys.exit(1)


if __name__ == "__main__":
    main()
