#!/usr/bin/env python3
"""Times vorlan against cat on recordings held in the page cache, writing into a RAM file system.

For every input, the runs alternate: vorlan converting the recording into a
new archive, then cat copying the same recording into a new file, both in
the output folder (a tmpfs by default, so that no disk stands in the way and
only the programs' own work counts), so that both see the same machine
state. Each run's wall time, its CPU time (user + system, all threads) and
its peak resident memory (from the kernel's account of the finished child)
are taken from the same run. The archive and the copy are removed between
runs, outside the timed part; the first archive's directory gives the level
count and the largest level (its largest entry), against which the peak
memory is judged. The recording of many small levels is timed the same way,
and the one nearest 100 MiB once more with vorlan and cat pinned to one
processor.
"""
import argparse
import os
import statistics
import struct
import subprocess
import sys
import time

WALL_RATIO_TARGET = 1.5  # against cat, at every size from 100 MiB on
WALL_RATIO_FROM_MIB = 100
CPU_RATIO_TARGET = 2.0  # CPU seconds against wall seconds, at the size nearest 100 MiB
REFERENCE_MIB = 100
SMALL_LEVELS_TARGET = 1.3  # time per byte of the small levels against the reference's
PINNED_RATIO_TARGET = 3.0  # against cat, both pinned to one processor
PEAK_SPREAD_TARGET = 0.10  # peak memory across the sizes
PEAK_LIMIT_MIB = 64
MIB = 1024 * 1024


def run_timed(command, stdout_path, processor):
    """Runs `command` with its output into a new file at `stdout_path`, on
    `processor` alone when one is given; returns (exit status, wall seconds,
    CPU seconds, peak RSS bytes)."""
    pin = (lambda: os.sched_setaffinity(0, {processor})) if processor is not None else None
    with open(stdout_path, "wb") as stdout:
        start = time.perf_counter()
        child = subprocess.Popen(command, stdout=stdout, stderr=subprocess.STDOUT, preexec_fn=pin)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    return os.waitstatus_to_exitcode(status), wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def entry_sizes(archive):
    """The sizes of the stored files of a pack archive."""
    with open(archive, "rb") as pak:
        header = pak.read(12)
        dir_offset, dir_length = struct.unpack("<ii", header[4:12])
        pak.seek(dir_offset)
        directory = pak.read(dir_length)
    return [struct.unpack("<i", directory[at + 60:at + 64])[0] for at in range(0, dir_length, 64)]


def warm_page_cache(path):
    with open(path, "rb") as source:
        while source.read(8 * MIB):
            pass


def measure(vorlan, recording, out_dir, runs, processor=None):
    archive = os.path.join(out_dir, "bench-out.pak")
    copy = os.path.join(out_dir, "bench-copy.dem")
    log = os.path.join(out_dir, "bench-run.log")
    warm_page_cache(recording)
    vorlan_runs, cat_runs = [], []
    levels = []
    # One unrecorded round first, so that the program files and the output
    # folder are warm too.
    for round_number in range(runs + 1):
        remove(archive)
        status, wall, cpu, peak = run_timed([vorlan, recording, archive], log, processor)
        if status != 0:
            with open(log, "rb") as output:
                sys.stderr.write(output.read().decode(errors="replace"))
            sys.exit(f"measure: vorlan failed on {recording} with status {status}")
        if round_number == 0:
            levels = entry_sizes(archive)
        remove(archive)
        remove(copy)
        cat_status, cat_wall, cat_cpu, _ = run_timed(["cat", recording], copy, processor)
        if cat_status != 0:
            sys.exit(f"measure: cat failed on {recording} with status {cat_status}")
        remove(copy)
        if round_number > 0:
            vorlan_runs.append((wall, cpu, peak))
            cat_runs.append((cat_wall, cat_cpu))
    remove(log)
    size = os.path.getsize(recording)
    row = {
        "size": size,
        "levels": len(levels),
        "level": max(levels, default=0),
        "vorlan": statistics.median(run[0] for run in vorlan_runs),
        "cpu": statistics.median(run[1] for run in vorlan_runs),
        "peak": max(run[2] for run in vorlan_runs),
        "cat": statistics.median(run[0] for run in cat_runs),
        "cat_cpu": statistics.median(run[1] for run in cat_runs),
    }
    row["ratio"] = row["vorlan"] / row["cat"]
    row["cpu_ratio"] = row["cpu"] / row["vorlan"]
    row["per_100"] = row["vorlan"] / size * 100 * MIB
    return row


def print_row(name, row):
    print(f"{name:>16}  {row['size'] / MIB:9.1f}  {row['levels']:6d}  {row['vorlan']:8.3f}  {row['cpu']:8.3f}  "
          f"{row['cat']:7.3f}  {row['ratio']:10.2f}  {row['cpu_ratio']:8.2f}  {row['per_100']:15.3f}  "
          f"{row['peak'] / MIB:12.1f}", flush=True)


def verdict(met):
    return "met" if met else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vorlan", required=True, help="the vorlan program to time")
    parser.add_argument("--runs", type=int, default=7, help="timed runs of each program per input")
    parser.add_argument("--out-dir", required=True, help="folder for the archives and copies (a tmpfs)")
    parser.add_argument("--small-levels", help="a recording of many small levels")
    parser.add_argument("--check", action="store_true", help="exit with status 1 when a target is missed")
    parser.add_argument("recordings", nargs="+", help="recordings, smallest first")
    options = parser.parse_args()

    load = os.getloadavg()
    print(f"{options.runs} alternating runs per program and input, output in {options.out_dir}; "
          f"times are medians, memory the peak; load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print(f"{'input':>16}  {'input MiB':>9}  {'levels':>6}  {'vorlan s':>8}  {'CPU s':>8}  {'cat s':>7}  "
          f"{'vorlan/cat':>10}  {'CPU/wall':>8}  {'vorlan s/100MiB':>15}  {'peak RSS MiB':>12}")
    rows = []
    for recording in options.recordings:
        row = measure(options.vorlan, recording, options.out_dir, options.runs)
        rows.append(row)
        print_row(f"{row['size'] / MIB:.0f} MiB", row)
    reference = min(rows, key=lambda row: abs(row["size"] - REFERENCE_MIB * MIB))
    small = None
    if options.small_levels:
        small = measure(options.vorlan, options.small_levels, options.out_dir, options.runs)
        print_row("small levels", small)
    processor = min(os.sched_getaffinity(0))
    reference_recording = options.recordings[rows.index(reference)]
    pinned = measure(options.vorlan, reference_recording, options.out_dir, options.runs, processor)
    print_row(f"pinned to CPU {processor}", pinned)
    load = os.getloadavg()
    print(f"load average at the end {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")

    peaks = [row["peak"] for row in rows]
    peak_spread = max(peaks) / min(peaks) - 1
    span = f"{rows[0]['size'] / MIB:.0f} to {rows[-1]['size'] / MIB:.0f} MiB"
    reference_name = f"{reference['size'] / MIB:.0f} MiB"
    results = [
        (f"vorlan/cat <= {WALL_RATIO_TARGET:g} at {row['size'] / MIB:.0f} MiB: {row['ratio']:.2f}",
         row["ratio"] <= WALL_RATIO_TARGET)
        for row in rows if row["size"] >= WALL_RATIO_FROM_MIB * MIB * 0.99
    ]
    results.append((f"CPU seconds <= {CPU_RATIO_TARGET:g} x wall seconds at {reference_name}: "
                    f"{reference['cpu_ratio']:.2f}", reference["cpu_ratio"] <= CPU_RATIO_TARGET))
    if small:
        per_byte = small["per_100"] / reference["per_100"]
        results.append((f"time per byte of {small['levels']} small levels <= {SMALL_LEVELS_TARGET:g} x "
                        f"that of {reference_name}: {per_byte:.2f}", per_byte <= SMALL_LEVELS_TARGET))
    results.append((f"pinned to one processor, vorlan/cat <= {PINNED_RATIO_TARGET:g} at {reference_name}: "
                    f"{pinned['ratio']:.2f}", pinned["ratio"] <= PINNED_RATIO_TARGET))
    results.append((f"peak memory, {span}, within {PEAK_SPREAD_TARGET:.0%} of each other: {peak_spread:+.1%}",
                    peak_spread <= PEAK_SPREAD_TARGET))
    worst = max(rows + [pinned] + ([small] if small else []), key=lambda row: row["peak"])
    results.append((f"peak memory <= {PEAK_LIMIT_MIB} MiB: worst {worst['peak'] / MIB:.1f} MiB "
                    f"(largest level {worst['level'] / MIB:.2f} MiB)", worst["peak"] <= PEAK_LIMIT_MIB * MIB))
    print()
    for text, met in results:
        print(f"{verdict(met):>6}  {text}")
    if options.check and not all(met for _, met in results):
        sys.exit(1)


if __name__ == "__main__":
    main()
