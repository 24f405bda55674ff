#!/usr/bin/env python3
"""Command 13 on a large tree, measured against `find` on the same tree.

Builds a folder tree of FILES files in a temporary folder, a server list of
the same size (half of it matching the tree, half with another size, so both
output lists fill), runs `NimbalEClient 13` on it and reports:

  * the command's wall time as a ratio to
    `find DIR -type f -printf '%s %T@\\n' > /dev/null` (best of RUNS each,
    warm cache), the goal being at most 2x;
  * the command's peak resident memory, and bytes per entry.

Usage: selection_bench.py [--bin DIR] [--files N] [--runs N] [--keep]
The engine is taken from --bin, else $NIMBAL_BIN_DIR, else
build/release/bin of this checkout (the release preset).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

FILES_PER_FOLDER = 250
FOLDERS_PER_LEVEL = 20


def build_tree(root, count):
    """count files spread over a three-level tree of folders."""
    made = 0
    folder = 0
    while made < count:
        a, b = divmod(folder, FOLDERS_PER_LEVEL)
        path = os.path.join(root, "top%03d" % a, "mid%03d" % b)
        os.makedirs(path, exist_ok=True)
        for i in range(min(FILES_PER_FOLDER, count - made)):
            name = os.path.join(path, "file%05d_%d.dat" % (i, made))
            with open(name, "wb") as f:
                f.write(b"x" * (made % 4096))
            made += 1
        folder += 1


def run_timed(argv, env=None, stdout=subprocess.DEVNULL):
    """Wall seconds and peak RSS (KiB) of one child."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        sys.exit("%s failed (%d): %s" % (argv[0], proc.returncode, err))
    return elapsed, usage.ru_maxrss


def write_lines(path, lines):
    with open(path, "w", newline="") as f:
        for line in lines:
            f.write(line + "\r\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_bin = os.environ.get("NIMBAL_BIN_DIR") or os.path.join(
        here, "..", "..", "build", "release", "bin")
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=default_bin)
    ap.add_argument("--files", type=int, default=200000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = ap.parse_args()
    engine = os.path.join(args.bin, "NimbalEClient")
    if not os.access(engine, os.X_OK):
        sys.exit("no engine at " + engine)

    work = tempfile.mkdtemp(prefix="nimbal-selection-bench-")
    try:
        drive = os.path.join(work, "drive")
        tree = os.path.join(drive, "bench")
        program = os.path.join(work, "program")
        runtime = os.path.join(work, "runtime")
        account = os.path.join(program, "NimbalEbench")
        for d in (tree, account, runtime):
            os.makedirs(d)
        with open(os.path.join(program, "UserName.txt"), "w") as f:
            f.write("bench")
        env = dict(os.environ, NIMBAL_PROGRAM_DIR=program, XDG_RUNTIME_DIR=runtime,
                   NIMBAL_DRIVES="C=" + drive)

        t0 = time.perf_counter()
        build_tree(tree, args.files)
        print("tree: %d files built in %.1f s" % (args.files, time.perf_counter() - t0))

        # A first run with an empty server list gives the lines the tree
        # produces; the server list is made from them.
        write_lines(os.path.join(account, "DLLInput.txt"), ["C:\\bench", "1"])
        run_timed([engine, "13"], env)
        with open(os.path.join(account, "ToBackup.txt"), newline="") as f:
            lines = [l.rstrip("\r\n") for l in f]
        if len(lines) != args.files:
            sys.exit("the engine listed %d files, expected %d" % (len(lines), args.files))
        server = []
        for i, line in enumerate(lines):
            path, size, stamp = line.split("/")
            if i % 2:
                size = str(int(size) + 1)  # changed since the last backup
            server.append("%s/7/%s/%s|" % (path.lower() if i % 3 == 0 else path, size, stamp))
        server.sort()
        write_lines(os.path.join(account, "Backupfile.txt"), server)

        find_times = []
        engine_times = []
        peak = 0
        for _ in range(args.runs):
            t, _ = run_timed(["find", tree, "-type", "f", "-printf", "%s %T@\n"])
            find_times.append(t)
            t, rss = run_timed([engine, "13"], env)
            engine_times.append(t)
            peak = max(peak, rss)

        with open(os.path.join(account, "DLLOutput.txt")) as f:
            result = f.read().strip()
        counts = []
        for name in ("ToBackup.txt", "notToBackup.txt"):
            with open(os.path.join(account, name), newline="") as f:
                counts.append(sum(1 for _ in f))
        if result != "1" or sum(counts) != args.files:
            sys.exit("unexpected result %s with lists of %s lines" % (result, counts))

        best_find = min(find_times)
        best_engine = min(engine_times)
        print("lists: ToBackup.txt %d lines, notToBackup.txt %d lines" % tuple(counts))
        print("find -type f -printf '%%s %%T@': best %.3f s of %s" %
              (best_find, ", ".join("%.3f" % t for t in find_times)))
        print("NimbalEClient 13:              best %.3f s of %s" %
              (best_engine, ", ".join("%.3f" % t for t in engine_times)))
        print("ratio to find: %.2fx (goal: at most 2x)" % (best_engine / best_find))
        print("peak memory: %.1f MiB (%.0f bytes per entry)" %
              (peak / 1024.0, peak * 1024.0 / args.files))
    finally:
        if args.keep:
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
