#!/usr/bin/env python3
"""Times vorlan against cat on recordings held in the page cache.

For every input, the runs alternate: vorlan converting the recording into a
new archive, then cat copying the same recording into a new file, so that
both see the same machine state. Each run's wall time and its peak resident
memory (from the kernel's account of the finished child) are taken from the
same run. The archive and the copy are removed between runs, outside the
timed part.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

WALL_RATIO_TARGET = 8.0
MEMORY_RATIO_TARGET = 4.0
GROWTH_TARGET = 0.15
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


def warm_page_cache(path):
    with open(path, "rb") as source:
        while source.read(8 * MIB):
            pass


def measure(vorlan, recording, work_dir, runs):
    archive = os.path.join(work_dir, "bench-out.pak")
    copy = os.path.join(work_dir, "bench-copy.dem")
    log = os.path.join(work_dir, "bench-run.log")
    warm_page_cache(recording)
    vorlan_walls, cat_walls, peaks = [], [], []
    # One unrecorded round first, so that the program files and the output
    # directory are warm too.
    for round_number in range(runs + 1):
        remove(archive)
        status, wall, peak = run_timed([vorlan, recording, archive], log)
        if status != 0:
            with open(log, "rb") as output:
                sys.stderr.write(output.read().decode(errors="replace"))
            sys.exit(f"measure: vorlan failed on {recording} with status {status}")
        remove(archive)
        remove(copy)
        cat_status, cat_wall, _ = run_timed(["cat", recording], copy)
        if cat_status != 0:
            sys.exit(f"measure: cat failed on {recording} with status {cat_status}")
        remove(copy)
        if round_number > 0:
            vorlan_walls.append(wall)
            cat_walls.append(cat_wall)
            peaks.append(peak)
    remove(log)
    return statistics.median(vorlan_walls), statistics.median(cat_walls), max(peaks)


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
    print(f"{'input MiB':>9}  {'vorlan s':>9}  {'cat s':>7}  {'vorlan/cat':>10}  "
          f"{'vorlan s/100MiB':>15}  {'peak RSS MiB':>12}  {'RSS/input':>9}")
    for recording in options.recordings:
        size = os.path.getsize(recording)
        vorlan_wall, cat_wall, peak = measure(options.vorlan, recording, options.work_dir, options.runs)
        row = {
            "size": size,
            "vorlan": vorlan_wall,
            "cat": cat_wall,
            "ratio": vorlan_wall / cat_wall,
            "per_100": vorlan_wall / size * 100 * MIB,
            "peak": peak,
            "memory_ratio": peak / size,
        }
        rows.append(row)
        print(f"{size / MIB:9.1f}  {row['vorlan']:9.3f}  {row['cat']:7.3f}  {row['ratio']:10.2f}  "
              f"{row['per_100']:15.3f}  {peak / MIB:12.1f}  {row['memory_ratio']:9.2f}", flush=True)

    worst_ratio = max(row["ratio"] for row in rows)
    worst_memory = max(row["memory_ratio"] for row in rows)
    growth = rows[-1]["per_100"] / rows[0]["per_100"] - 1
    memory_growth = rows[-1]["memory_ratio"] / rows[0]["memory_ratio"] - 1
    results = [
        (f"wall time vorlan/cat <= {WALL_RATIO_TARGET:g}: worst {worst_ratio:.2f}", worst_ratio <= WALL_RATIO_TARGET),
        (f"peak memory/input <= {MEMORY_RATIO_TARGET:g}: worst {worst_memory:.2f}", worst_memory <= MEMORY_RATIO_TARGET),
        (f"vorlan time per byte, {rows[0]['size'] / MIB:.0f} to {rows[-1]['size'] / MIB:.0f} MiB, "
         f"grows <= {GROWTH_TARGET:.0%}: {growth:+.1%}", growth <= GROWTH_TARGET),
        (f"vorlan memory per byte, {rows[0]['size'] / MIB:.0f} to {rows[-1]['size'] / MIB:.0f} MiB, "
         f"grows <= {GROWTH_TARGET:.0%}: {memory_growth:+.1%}", memory_growth <= GROWTH_TARGET),
    ]
    print()
    for text, met in results:
        print(f"{verdict(met):>6}  {text}")
    if options.check and not all(met for _, met in results):
        sys.exit(1)


if __name__ == "__main__":
    main()
