#!/usr/bin/env python3
"""Prints medians of a Google Benchmark JSON file, the ratio of each
benchmark to its baseline (NAME_Baseline* with the same arguments) and the
growth between successive arguments of a benchmark, in time and in each of
its counters (printed beside its time)."""
import json
import re
import sys

UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
STANDARD = {"family_index", "per_family_instance_index", "repetitions", "repetition_index",
            "threads", "iterations", "real_time", "cpu_time", "items_per_second",
            "bytes_per_second"}


def main(path):
    data = json.load(open(path))
    med = {}
    counters = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            if name not in med:
                print(f"  {name:<55} skipped: {b.get('error_message', '')}")
            med.setdefault(name, None)
            continue
        agg = b.get("aggregate_name")
        if agg not in (None, "median"):
            continue
        if agg is None and name in med:
            continue  # keep the median when both exist
        med[name] = b["real_time"] * UNITS[b.get("time_unit", "ns")]
        counters[name] = {k: v for k, v in b.items()
                          if k not in STANDARD and isinstance(v, (int, float))
                          and not isinstance(v, bool)}
    def split(n):
        base, _, args = n.partition("/")
        # Run settings are not arguments: a baseline may repeat differently.
        keep = [a for a in args.split("/")
                if a and not re.match(r"(iterations|repeats|min_time|threads):", a)
                and a not in ("real_time", "process_time")]
        return base, "/".join(keep)
    med = {n: t for n, t in med.items() if t is not None}
    for name, t in med.items():
        base, args = split(name)
        line = f"  {name:<55} median {t*1e3:12.3f} ms"
        m = re.match(r"(.*)_Baseline.*$", base)
        if not m:
            for other, ot in med.items():
                ob, oargs = split(other)
                if oargs == args and re.match(re.escape(base) + r"_Baseline", ob):
                    line += f"   {t/ot:6.2f}x {ob}"
        for k, v in counters[name].items():
            line += f"   {k} {v:.1f}"
        print(line)
    groups = {}
    for name, t in med.items():
        base, args = split(name)
        m = re.match(r"^(\d+)", args)
        if m:
            groups.setdefault(base, []).append((int(m.group(1)), t, counters[name]))
    for base, pts in groups.items():
        pts.sort(key=lambda p: p[0])
        for (n0, t0, c0), (n1, t1, c1) in zip(pts, pts[1:]):
            line = f"  growth {base}: {n0} -> {n1} ({n1/n0:.0f}x size) takes {t1/t0:.2f}x time"
            for k, v in c1.items():
                if c0.get(k):
                    line += f", {v/c0[k]:.2f}x {k}"
            print(line)


if __name__ == "__main__":
    for p in sys.argv[1:]:
        main(p)
