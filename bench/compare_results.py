"""The table of bench/compare_libraries.sh: for each row, the median time over the rounds
against each library, and the ratios of this tree's library to the earlier commit's (the
statistics and the probes together) and to itself without probes (the probes alone).

    python3 bench/compare_results.py BASE WORK base now no-probes
"""

import glob
import json
import os
import statistics
import sys


def medians(work, name):
    times = {}
    context = {}
    for path in sorted(glob.glob(os.path.join(work, "run-%s-*.json" % name))):
        with open(path) as f:
            report = json.load(f)
        context = report["context"]
        for row in report["benchmarks"]:
            times.setdefault(row["name"], []).append(row["real_time"])
    return {row: (statistics.median(values), len(values), min(values), max(values))
            for row, values in times.items()}, context


def main():
    base, work, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    results = {}
    context = {}
    for name in names:
        results[name], context = medians(work, name)
    print("Libraries: base = commit %s; now = this tree; no-probes = this tree without trace "
          "probes. Load average at the last start: %s." % (base[:12], ", ".join(
              "%.2f" % x for x in context.get("load_avg", []))))
    print()
    # On a loaded machine a threaded row has two modes (both threads running,
    # or one of them preempted for a time slice), so the fastest run of each
    # library is given beside the median.
    print("| Row | base | now | no-probes | now / base | now / no-probes | runs |")
    print("|---|---|---|---|---|---|---|")
    for row in sorted(results["now"]):
        cells = [results[name].get(row) for name in names]
        if any(cell is None for cell in cells):
            continue
        for label, index in (("median", 0), ("fastest", 2)):
            base_t, now_t, plain_t = (cell[index] for cell in cells)
            print("| %s, %s | %.2f ns | %.2f ns | %.2f ns | %.3f | %.3f | %d |" % (
                row, label, base_t, now_t, plain_t, now_t / base_t, now_t / plain_t,
                cells[1][1]))


if __name__ == "__main__":
    main()
