#!/usr/bin/env python3
"""writeFile/readFile of a large file from a page in a real window, next to a plain
write + fsync + rename and a plain read of the same size in the same folder.

    KL_PROGRAM=build/korvelin-studio python3 bench/files/window_bench.py [MiB] [rounds]

Uses the end-to-end harness (Xvfb, a test build of the program). The page times each
call with performance.now(); this script then times the raw rounds in the same folder,
right after the page's (the two cannot be interleaved from here).
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from harness import Shell  # noqa: E402


def raw_rounds(folder, size, rounds):
    data = bytes(((i * 2654435761) >> 24) & 255 for i in range(1 << 16)) * (size >> 16)
    target = os.path.join(folder, "raw.bin")
    out = []
    for _ in range(rounds):
        fresh = bytearray(data)  # a buffer made just before, as the page's body is
        t0 = time.perf_counter()
        temp = target + ".tmp"
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        view = memoryview(fresh)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
        os.close(fd)
        os.rename(temp, target)
        t1 = time.perf_counter()
        with open(target, "rb", buffering=0) as f:
            got = f.readall()
        t2 = time.perf_counter()
        assert len(got) == size
        out.append({"write": t1 - t0, "read": t2 - t1})
    return out


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 64
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    size = mib << 20
    world = tempfile.mkdtemp(prefix="kl-bench-window-")
    folder = os.path.join(world, "files")
    os.makedirs(folder)
    data_home = os.path.join(world, "data")
    grants = os.path.join(data_home, "app.korvelin.studio")
    os.makedirs(grants)
    with open(os.path.join(grants, "grants.json"), "w") as f:
        json.dump({"files": [], "dirs": [folder], "docs": []}, f, separators=(",", ":"))
    config = json.dumps({"path": os.path.join(folder, "page.bin"), "size": size, "rounds": rounds})
    here_pages = os.path.join(HERE, "window_page")
    with Shell(files={"index.html": open(os.path.join(here_pages, "index.html")).read(), "config.json": config},
               env={"XDG_DATA_HOME": data_home}) as shell:
        report = shell.wait_for(lambda r: r.get("done"), timeout=600)
    if "failure" in report:
        sys.exit("page failed: " + report["failure"])
    page = report["rounds"]
    raw = raw_rounds(folder, size, rounds)
    mb = size / 1e6

    def med(rows, key):
        return statistics.median(r[key] for r in rows)

    pw, pr, rw, rr = med(page, "write"), med(page, "read"), med(raw, "write"), med(raw, "read")
    print("%d MiB, median of %d rounds, folder %s" % (mib, rounds, folder))
    print("%-36s %9s %9s" % ("", "seconds", "MB/s"))
    for name, t in (("raw write + fsync + rename", rw), ("page writeFile (bridge + command)", pw),
                    ("raw read", rr), ("page readFile (bridge + command)", pr)):
        print("%-36s %9.3f %9.0f" % (name, t, mb / t))
    print("write: writeFile from a page runs at %.2f of the raw speed" % (rw / pw))
    print("read:  readFile from a page runs at %.2f of the raw speed" % (rr / pr))
    print("rounds, page writeFile / readFile (s): %s" %
          ", ".join("%.3f/%.3f" % (r["write"], r["read"]) for r in page))
    if "page" in report:
        fresh, reused = med(report["page"], "fresh"), med(report["page"], "reused")
        print("page copy of the size into a fresh buffer %.3f s (%.0f MB/s), into a reused one %.3f s (%.0f MB/s)"
              % (fresh, mb / fresh, reused, mb / reused))
    shutil.rmtree(world, ignore_errors=True)


if __name__ == "__main__":
    main()
