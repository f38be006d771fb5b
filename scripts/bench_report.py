#!/usr/bin/env python3
"""Prints medians of a Google Benchmark JSON file, the ratio of each
benchmark to its baseline (NAME_Baseline* with the same arguments) and the
growth between the smallest and largest argument of a benchmark."""
import json
import re
import sys

UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def main(path):
    data = json.load(open(path))
    med = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        agg = b.get("aggregate_name")
        if agg not in (None, "median"):
            continue
        if agg is None and name in med:
            continue  # keep the median when both exist
        med[name] = b["real_time"] * UNITS[b.get("time_unit", "ns")]
    def split(n):
        base, _, args = n.partition("/")
        # Run settings are not arguments: a baseline may repeat differently.
        keep = [a for a in args.split("/")
                if a and not re.match(r"(iterations|repeats|min_time|threads):", a)
                and a not in ("real_time", "process_time")]
        return base, "/".join(keep)
    for name, t in med.items():
        base, args = split(name)
        line = f"  {name:<55} median {t*1e3:12.3f} ms"
        m = re.match(r"(.*)_Baseline.*$", base)
        if not m:
            for other, ot in med.items():
                ob, oargs = split(other)
                if oargs == args and re.match(re.escape(base) + r"_Baseline", ob):
                    line += f"   {t/ot:6.2f}x {ob}"
        print(line)
    groups = {}
    for name, t in med.items():
        base, args = split(name)
        m = re.match(r"^(\d+)", args)
        if m:
            groups.setdefault(base, []).append((int(m.group(1)), t))
    for base, pts in groups.items():
        if len(pts) >= 2:
            pts.sort()
            (n0, t0), (n1, t1) = pts[0], pts[-1]
            print(f"  growth {base}: {n0} -> {n1} ({n1/n0:.0f}x size) takes {t1/t0:.2f}x time")


if __name__ == "__main__":
    for p in sys.argv[1:]:
        main(p)
