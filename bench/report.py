#!/usr/bin/env python3
"""Runs every benchmark of the project side by side with its peer in one run and prints one
table: each case named by what it does, our figure, the peer's figure beside it, and their ratio
(our time over the peer's: below 1 is faster).

    python3 bench/report.py [BUILD_DIR]        (default build/bench, built with the bench preset)
    QUICK=1 python3 bench/report.py            (fewer rounds of the copy comparisons)

The copy comparisons need about 4.5 GiB under $BENCH_DIR (default: the temporary directory).
"""
import json
import os
import re
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
bench = os.path.join(build, "bench")
quick = os.environ.get("QUICK") == "1"
rows = []  # (case, ours, peer, ratio)


def run_google_benchmark(program, extra=()):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([os.path.join(bench, program), f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json", *extra],
                       check=True, capture_output=True, text=True)
        data = json.load(open(out.name))
    results = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        results[name] = b
    return results


def ms(b):
    unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    return b["real_time"] * unit


def add(case, ours, peer, ratio, ours_text=None, peer_text=None):
    rows.append((case, ours_text or f"{ours:.3f} ms", peer_text or f"{peer:.3f} ms",
                 f"{ratio:.2f}"))


# Paths: ioPath against bare boost::filesystem::path.
paths = run_google_benchmark("IoPathBench", ["--benchmark_repetitions=3"])
for case in ("Decompose", "Join", "Compare", "Sort"):
    ours = next(v for k, v in paths.items() if k.startswith(f"BM_{case}<Nolvar::ioPath>"))
    peer = next(v for k, v in paths.items()
                if k.startswith(f"BM_{case}<boost::filesystem::path>"))
    add(f"path: {case.lower()} 100,000 paths (vs Boost path)", ms(ours), ms(peer),
        ms(ours) / ms(peer))

# File utilities.
utils = run_google_benchmark("FileUtilsBench", ["--benchmark_filter=Sort|MakeDir|UpdateFile"])
grouping, sorting = utils["BM_MakeDirectoryToFileListMap"], utils["BM_SortPaths"]
add("utils: group 100,000 paths by directory (vs sorting them)", ms(grouping), ms(sorting),
    ms(grouping) / ms(sorting))
update = utils["BM_UpdateFilePathIfExist"]
queries = update.get("existence_queries", float("nan"))
add("utils: free path past 1,000 siblings (queries per candidate)", 0, 0, queries / 1001.0,
    f"{queries:.0f} queries", "1001 candidates")

copydir = subprocess.run(["bash", "bench/copydir_vs_cp.sh", build, "3" if quick else "7"],
                         check=True, capture_output=True, text=True).stdout
throughput = float(re.search(r"ratio CopyDir/cp throughput: ([0-9.]+)", copydir).group(1))
lib_rate = re.search(r"CopyDir:.*?([0-9.]+) MiB/s", copydir).group(1)
cp_rate = re.search(r"cp -r:.*?([0-9.]+) MiB/s", copydir).group(1)
add("utils: CopyDir 10,000 x 4 KiB (vs cp -r)", 0, 0, 1.0 / throughput,
    f"{lib_rate} MiB/s", f"{cp_rate} MiB/s")

# Caches against a hand-written floor of the fewest system calls their protocol needs.
caches = run_google_benchmark("FileCacheBench")
for case, label in (("Lookup", "warm lookup hit and release"), ("PutNew", "store of a new key"),
                    ("Trim", "trim 100,000 files")):
    ours = next(v for k, v in caches.items() if k.startswith(f"{case}_Library"))
    peer = next(v for k, v in caches.items() if k.startswith(f"{case}_Floor"))
    add(f"cache: {label} (vs minimal system-call floor)", ms(ours), ms(peer), ms(ours) / ms(peer))

# The copier against cp -a.
env = dict(os.environ, ROUNDS=os.environ.get("ROUNDS", "3" if quick else "7"))
copies = subprocess.run(["bash", "bench/copy_vs_cp.sh", build], check=True,
                        capture_output=True, text=True, env=env).stdout
for line in copies.splitlines():
    # "<label> <ours> <unit> <cp's> <unit> <ratio>x ...": the case is named by what it copies.
    m = re.match(r"(.*?)\s+([0-9.]+) MiB/s\s+([0-9.]+) MiB/s\s+([0-9.]+)x", line)
    if m:
        ratio = 1.0 / float(m.group(4))  # the script prints our throughput over cp's
        add(f"copy: {m.group(1)} (vs cp -a)", 0, 0, ratio, f"{m.group(2)} MiB/s",
            f"{m.group(3)} MiB/s")
    m = re.match(r"(sparse .*?)\s+([0-9.]+) ms\s+([0-9.]+) ms time\s+([0-9.]+)x\s+"
                 r"blocks (\d+) vs (\d+): ([0-9.]+)x", line)
    if m:
        add(f"copy: {m.group(1)}, time (vs cp -a)", 0, 0, float(m.group(4)),
            f"{m.group(2)} ms", f"{m.group(3)} ms")
        add(f"copy: {m.group(1)}, allocated (vs the source)", 0, 0, float(m.group(7)),
            f"{int(m.group(5)) // 2} KiB", f"{int(m.group(6)) // 2} KiB")

width = max(len(r[0]) for r in rows)
print(f"{'case':<{width}}  {'ours':>16}  {'peer':>16}  {'ratio':>6}")
for case, ours, peer, ratio in rows:
    print(f"{case:<{width}}  {ours:>16}  {peer:>16}  {ratio:>6}")
print("ratio: our time over the peer's (below 1 is faster); for throughputs, the peer's over ours")
