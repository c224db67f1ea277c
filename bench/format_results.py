#!/usr/bin/env python3
"""Turns the JSON output of kzmem32_bench into the table of docs/performance.md.

Usage: format_results.py RESULTS.json [MORE.json ...] > table.md

Each row pairs a library benchmark with its baseline and prints the ratio
library/baseline of their times (for the copies: of their throughputs; for the
rows that must not grow: large/small). When a run has repetitions, the median
of each benchmark is used, and the spread column shows the coefficient of
variation of those runs (library / baseline). Standard library only.
"""

import json
import sys

KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30

# (row, library benchmark, baseline benchmark, how the ratio is read, target)
# "time": library time / baseline time, at most the target.
# "throughput": library bytes per second / baseline's, at least the target.
# "scaling": the larger case's time / the smaller case's, at most the target.
# "worst": the worst single call (the worst_ns counter) / the baseline's, at most the target.
# "count": the library's instruction count / the baseline's (counter
#          instructions, from bench/instructions/count_instructions.sh).
# "p99": the library's 99th percentile (counter p99_ns) / the baseline's; the
#        target is the library's own figure in nanoseconds, at most.
ROWS = [
    ("Attribute read (kzDmGetValidSamples, handle check included) / std::mutex lock+unlock (B1)",
     "BM_lib_get_valid_samples", "BM_base_mutex", "time", 0.5),
    ("Attribute read / std::recursive_mutex lock+unlock (B1, for reference)",
     "BM_lib_get_valid_samples", "BM_base_recursive_mutex", "time", None),
    ("A take from an empty list, counted for its statistics / std::mutex lock+unlock (reference)",
     "BM_lib_empty_take", "BM_base_mutex", "time", None),
    ("kzDmGetListStats / std::mutex lock+unlock (reference)",
     "BM_lib_list_stats", "BM_base_mutex", "time", None),
    ("kzDmGetMemoryStats / std::mutex lock+unlock (reference)",
     "BM_lib_memory_stats", "BM_base_mutex", "time", None),
    ("kzDmPutBufferToList + kzDmGetBufferFromList, one thread / mutex FIFO push+pop (B2)",
     "BM_lib_put_take", "BM_base_fifo_push_pop", "time", 1.0),
    ("The same pair in instructions, under callgrind (N and 2N pairs, the difference over N) "
     "/ mutex FIFO push+pop",
     "BM_instructions_put_take_library", "BM_instructions_put_take_baseline", "count", 1.0),
    ("The same with one buffer already queued / mutex FIFO with one item queued (reference)",
     "BM_lib_put_take_queued/1", "BM_base_fifo_push_pop_queued", "time", None),
    ("Driver thread puts, application thread takes (1 + 1 threads) / mutex FIFO (B2)",
     "BM_lib_handoff/real_time/threads:2", "BM_base_fifo_handoff/real_time/threads:2", "time", 1.2),
    ("4 driver + 4 application threads / mutex FIFO, 4 + 4 threads (B2)",
     "BM_lib_handoff/real_time/threads:8", "BM_base_fifo_handoff/real_time/threads:8", "time", 1.2),
    ("Hand-off, 1 + 1 threads / std::mutex + std::deque (B5)",
     "BM_lib_handoff/real_time/threads:2", "BM_base_deque_handoff/real_time/threads:2", "time",
     1.0),
    ("Hand-off, 1 + 1 threads / boost::lockfree::queue (B5)",
     "BM_lib_handoff/real_time/threads:2", "BM_base_lockfree_handoff/real_time/threads:2", "time",
     1.0),
    ("Hand-off, 1 + 1 threads / moodycamel::ConcurrentQueue (B5)",
     "BM_lib_handoff/real_time/threads:2", "BM_base_moodycamel_handoff/real_time/threads:2", "time",
     None),
    ("Hand-off, 4 + 4 threads / std::mutex + std::deque (B5)",
     "BM_lib_handoff/real_time/threads:8", "BM_base_deque_handoff/real_time/threads:8", "time",
     1.0),
    ("Hand-off, 4 + 4 threads / boost::lockfree::queue (B5)",
     "BM_lib_handoff/real_time/threads:8", "BM_base_lockfree_handoff/real_time/threads:8", "time",
     1.0),
    ("Hand-off, 4 + 4 threads / moodycamel::ConcurrentQueue (B5)",
     "BM_lib_handoff/real_time/threads:8", "BM_base_moodycamel_handoff/real_time/threads:8", "time",
     None),
    ("Hand-off, 32 + 32 threads on 1 processor / std::mutex + std::deque (B5)",
     "BM_lib_handoff_64/1/real_time/threads:64", "BM_base_deque_handoff_64/1/real_time/threads:64", "time",
     None),
    ("Hand-off, 32 + 32 threads on 2 processors / std::mutex + std::deque (B5)",
     "BM_lib_handoff_64/2/real_time/threads:64", "BM_base_deque_handoff_64/2/real_time/threads:64", "time",
     None),
    ("SCHED_FIFO driver's allocation + put beside a normal thread on one processor, 99.99th percentile "
     "/ pthread mutexes (B6)",
     "BM_lib_rt_alloc_put/iterations:1/manual_time", "BM_base_rt_alloc_put/iterations:1/manual_time",
     "time", 1.0),
    ("The same, worst call / pthread mutexes (B6)",
     "BM_lib_rt_alloc_put/iterations:1/manual_time", "BM_base_rt_alloc_put/iterations:1/manual_time",
     "worst", 1.0),
    ("kzDmMallocBuffer + kzDmFreeBuffer, 4 KiB block / malloc+free of 96 B and of 4 KiB (B3)",
     "BM_lib_alloc_free_4k/real_time/threads:1",
     "BM_base_malloc_free_record_and_4k/real_time/threads:1", "time", 1.5),
    ("The same on 8 threads at once, time per iteration of a thread (B3; 1 / 0.7 = 1.43)",
     "BM_lib_alloc_free_4k/real_time/threads:8",
     "BM_base_malloc_free_record_and_4k/real_time/threads:8", "time", 1.43),
    ("Zero-filled 64 MiB buffer, allocate + release / calloc+free of 64 MiB (B3)",
     "BM_lib_zeroed_alloc_free_64m", "BM_base_calloc_free_64m", "time", 1.1),
]
for size, label in ((64 * KIB, "64 KiB"), (MIB, "1 MiB"), (16 * MIB, "16 MiB"),
                    (256 * MIB, "256 MiB"), (GIB, "1 GiB")):
    suffix = "" if size < 256 * MIB else ("/iterations:24" if size < GIB else "/iterations:8")
    for function, baseline in (("copy_buffer", "memcpy_out"), ("copy_from_buffer", "memcpy_out"),
                               ("copy_to_buffer", "memcpy_in")):
        name = "kzDm" + "".join(part.capitalize() for part in function.split("_"))
        ROWS.append((f"{name}, {label} / one memcpy of {label} (B4), throughput",
                     f"BM_lib_{function}/{size}{suffix}", f"BM_base_{baseline}/{size}{suffix}",
                     "throughput", 0.95))
ROWS += [
    ("kzDmReAllocBuffer 64 MiB to 128 MiB and back / realloc of the same (B4)",
     "BM_lib_realloc_64m_to_128m", "BM_base_realloc_64m_to_128m", "time", 1.1),
    ("Put + take on a list with a wait state and no waiter / mutex FIFO push+pop (B2)",
     "BM_lib_put_take_wait_state", "BM_base_fifo_push_pop", "time", 1.3),
    ("Put + take on a list whose event descriptor was asked for, one buffer standing in it "
     "/ the same without a descriptor",
     "BM_lib_put_take_event_fd_queued", "BM_lib_put_take_queued/1", "time", 2.0),
    ("Put + take on a list whose event descriptor was asked for, each pair filling and emptying it "
     "/ on a plain list (reference: two system calls a pair, the row below)",
     "BM_lib_put_take_event_fd", "BM_lib_put_take", "time", None),
    ("The two system calls that row makes, an eventfd set and cleared / a plain put + take (reference)",
     "BM_base_eventfd_set_clear", "BM_lib_put_take", "time", None),
    ("Wake-up, put to the waiter's return, 99th percentile / std::condition_variable (B5)",
     "BM_lib_wake_latency/iterations:10000/manual_time",
     "BM_base_cv_wake_latency/iterations:10000/manual_time", "p99", 50000),
    ("Put + take with 100,000 buffers queued / with 1 queued",
     "BM_lib_put_take_queued/100000", "BM_lib_put_take_queued/1", "scaling", 1.2),
    ("Handle check with 1,000,000 live buffers / with 10",
     "BM_lib_handle_check_live/1000000", "BM_lib_handle_check_live/10", "scaling", 1.2),
    ("kzDmFreeList of the oldest list (and one kzDmCreateList) with 100,000 lists / with 10",
     "BM_lib_free_oldest_list/100000", "BM_lib_free_oldest_list/10", "scaling", 1.2),
    ("kzDmGetErrorString, its write probe included / snprintf of the same text (reference)",
     "BM_lib_error_string", "BM_base_snprintf_error_text", "time", None),
]

# (row, benchmark, counter, limit, unit): a measured amount against its limit.
MEMORY_ROWS = [
    ("Library memory per 64-byte buffer beyond its sample bytes (1,000,000 buffers, resident set growth)",
     "BM_memory_per_buffer/64/1000000/iterations:1", "overhead_bytes_per_buffer", 256, "B"),
    ("Library memory per 4 KiB buffer beyond its sample bytes (100,000 buffers, resident set growth)",
     "BM_memory_per_buffer/4096/100000/iterations:1", "overhead_bytes_per_buffer", 256, "B"),
    ("Sample blocks not aligned to 64 bytes, over both rows above",
     "BM_memory_per_buffer/*", "misaligned_blocks", 0, ""),
    ("Resident set above its start after 4,000,000 64-byte buffers are released (and malloc_trim)",
     "BM_memory_given_back/iterations:1", "growth_after_release_mib", 64, "MiB"),
    ("Resident set above its start with those 4,000,000 buffers alive (reference)",
     "BM_memory_given_back/iterations:1", "peak_growth_mib", None, "MiB"),
    ("Address space taken by the first buffer (4 KiB) and the first list of a process",
     "BM_memory_first_buffer_and_list/iterations:1", "address_space_mib", 64, "MiB"),
]

NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(paths):
    """The context of the first file and every benchmark by name; medians win."""
    context, runs = None, {}
    for path in paths:
        with open(path, encoding="utf-8") as file:
            data = json.load(file)
        context = context or data.get("context", {})
        for bench in data.get("benchmarks", []):
            if bench.get("error_occurred"):
                continue
            name = bench.get("run_name", bench["name"])
            if bench.get("run_type") == "aggregate":
                if bench.get("aggregate_name") == "median":
                    runs[name] = dict(bench, cv=runs.get(name, {}).get("cv"))
                elif bench.get("aggregate_name") == "cv":
                    runs.setdefault(name, {"run_type": "aggregate"})["cv"] = bench["real_time"]
            elif runs.get(name, {}).get("run_type") != "aggregate":
                runs[name] = bench
    return context, runs


def nanoseconds(bench, kind="time"):
    if kind == "worst":
        return bench["worst_ns"]
    return bench["real_time"] * NS_PER_UNIT[bench.get("time_unit", "ns")]


def show_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def show_value(bench, kind):
    if kind == "count":
        return f"{bench['instructions']:.0f} instructions"
    if kind == "p99":
        return show_time(bench["p99_ns"])
    if kind == "throughput":
        return f"{bench['bytes_per_second'] / 1e9:.3g} GB/s"
    return show_time(nanoseconds(bench, kind))


def show_spread(a, b):
    if a.get("cv") is None or b.get("cv") is None:
        return ""
    return f"{100 * a['cv']:.0f} % / {100 * b['cv']:.0f} %"


def row_line(label, lib, base, kind, target, runs):
    field = {"worst": "worst_ns", "count": "instructions"}.get(kind, "real_time")
    if field not in runs.get(lib, {}) or field not in runs.get(base, {}):
        return f"| {label} | not run | not run | | | {show_target(kind, target)} | |"
    a, b = runs[lib], runs[base]
    note = a.get("label", "")
    if "not permitted" in note:
        label = f"{label} ({note})"
    if kind == "p99":
        ratio = a["p99_ns"] / b["p99_ns"]
        met = a["p99_ns"] <= target
    elif kind == "count":
        ratio = a["instructions"] / b["instructions"]
        met = target is None or ratio <= target
    elif kind == "throughput":
        ratio = a["bytes_per_second"] / b["bytes_per_second"]
        met = target is None or ratio >= target
    else:
        ratio = nanoseconds(a, kind) / nanoseconds(b, kind)
        met = target is None or ratio <= target
    verdict = "" if target is None else ("yes" if met else "**no**")
    return (f"| {label} | {show_value(a, kind)} | {show_value(b, kind)} | {ratio:.3f} | "
            f"{show_spread(a, b)} | {show_target(kind, target)} | {verdict} |")


def show_target(kind, target):
    if target is None:
        return "(reference)"
    if kind == "p99":
        return f"p99 ≤ {show_time(target)}"
    return f"≥ {target}" if kind == "throughput" else f"≤ {target}"


def memory_lines(runs):
    for label, name, counter, limit, unit in MEMORY_ROWS:
        if name.endswith("/*"):
            matches = [b for n, b in runs.items() if n.startswith(name[:-1]) and counter in b]
            value = sum(b[counter] for b in matches) if matches else None
        else:
            value = runs.get(name, {}).get(counter)
        if value is None:
            yield f"| {label} | not run | | | | | |"
            continue
        shown = f"{value:.0f} {unit}".strip() if unit != "MiB" else f"{value:.1f} MiB"
        if limit is None:
            yield f"| {label} | {shown} | | | | (reference) | |"
            continue
        verdict = "yes" if value <= limit else "**no**"
        yield f"| {label} | {shown} | | | | ≤ {limit} {unit}".rstrip() + f" | {verdict} |"


def machine(context):
    caches = ", ".join(f"L{c['level']} {c['type'].lower()} {c['size'] // KIB} KiB"
                       for c in context.get("caches", []))
    lines = [
        f"- CPU: {context.get('cpu_model', 'unknown')}, {context.get('num_cpus', '?')} logical "
        f"processors at {context.get('mhz_per_cpu', '?')} MHz",
        f"- Caches (as reported to the program): {caches}" if caches else "",
        f"- Memory: {context.get('memory', 'unknown')}",
        f"- Compiler: {context.get('compiler', 'unknown')}; C library: {context.get('c_library', '')}; "
        f"benchmark library built as {context.get('library_build_type', 'unknown')}",
        f"- Date: {context.get('date', 'unknown')}; load average at start: "
        f"{', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}",
    ]
    return "\n".join(line for line in lines if line)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    context, runs = load(argv[1:])
    print(machine(context))
    print()
    print("| Row | Library | Baseline | Ratio | Spread (cv) | Target | Met |")
    print("|---|---|---|---|---|---|---|")
    for label, lib, base, kind, target in ROWS:
        print(row_line(label, lib, base, kind, target, runs))
    for line in memory_lines(runs):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
