#!/usr/bin/env python3
"""A whole backup by NimbalEClient against restic on the same folder.

Generates a data set of FILES files and about SIZE MiB (text that compresses,
bytes that do not, empty files, files of already compressed types) in a
temporary folder, starts nimbal-server on loopback, and times:

  * our first backup: command 1 after the lists were built by commands 2 and
    13 (shown alone and with them), against `restic backup` of the same
    folder into a local repository;
  * after 1 % of the files changed: our second backup (commands 2, 13 and 1,
    as the caller runs them) against restic's second backup.

For each it prints wall time, CPU time (user + system of the child, and of
the server for ours) and peak resident memory, and the ratios restic / ours
(above 1: we are faster). The engine's peak memory is also shown per listed
file.

Usage: backup_bench.py [--bin DIR] [--files N] [--size-mib N] [--keep]
       backup_bench.py --memory [--small-files N1,N2] [--large COUNTxMIB]

With --memory it measures instead how the engine's peak memory in a first
backup grows with the files listed: the peak at two list sizes of small
files and the slope between them (bytes per extra listed file), beside the
peak for a few very large files.
The programs are taken from --bin, else $NIMBAL_BIN_DIR, else
build/release/bin of this checkout (the release preset).
"""
import argparse
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

USER = "bench"
PASSWORD = "bench-password"


def shift(text):
    return "".join(chr(ord(c) + 3) for c in text)


def make_data(root, files, size_mib, seed=1):
    """files files of about size_mib MiB in all, in folders of 200."""
    rng = random.Random(seed)
    average = size_mib * 1024 * 1024 // files
    words = [b"backup", b"restore", b"block", b"server", b"account", b"delta",
             b"checksum", b"version", b"folder", b"session"]
    text_chunk = b" ".join(rng.choice(words) for _ in range(20000))
    sizes = [min(int(rng.expovariate(1.0 / average)), 64 * average) if i % 10 else 0
             for i in range(files)]
    # Scaled so that the set holds the size asked for.
    scale = size_mib * 1024 * 1024 / max(1, sum(sizes))
    paths = []
    for i in range(files):
        folder = os.path.join(root, "d%03d" % (i // 200))
        os.makedirs(folder, exist_ok=True)
        kind = i % 10
        size = int(sizes[i] * scale)
        ext = ".zip" if kind == 1 else (".bin" if kind in (2, 3, 4) else ".txt")
        path = os.path.join(folder, "f%06d%s" % (i, ext))
        with open(path, "wb") as f:
            if kind in (1, 2, 3, 4):
                f.write(os.urandom(size))
            else:
                left = size
                while left > 0:
                    part = text_chunk[:left]
                    f.write(part)
                    left -= len(part)
        paths.append(path)
    return paths


def change_some(paths, share, seed=2):
    """Rewrites a part of share of the files, moving their times on."""
    rng = random.Random(seed)
    changed = rng.sample(paths, max(1, int(len(paths) * share)))
    for path in changed:
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            f.seek(size // 2)
            f.write(os.urandom(min(4096, max(1, size // 10))))
        later = time.time() + 3600
        os.utime(path, (later, later))
    return len(changed)


def timed(argv, env=None, cwd=None):
    """Wall seconds, CPU seconds and peak RSS (KiB) of one child."""
    # What was written before (the data set, the other program's repository)
    # reaches the disk first, so that no run pays for another's writes.
    os.sync()
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed: %s" % (" ".join(argv), err))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


class Ours:
    def __init__(self, bindir, work, data):
        self.bin = bindir
        self.server_dir = os.path.join(work, "server")
        self.program = os.path.join(work, "program")
        self.exchange = os.path.join(work, "exchange")
        os.makedirs(self.program)
        os.makedirs(self.exchange)
        pw = os.path.join(work, "password.txt")
        with open(pw, "w") as f:
            f.write(PASSWORD + "\n")
        self.admin(["init", self.server_dir])
        self.admin(["account", "add", self.server_dir, USER, "--quota", "1T",
                    "--password-file", pw])
        self.server_log = open(os.path.join(work, "server.log"), "w+")
        self.server = subprocess.Popen(
            [os.path.join(bindir, "nimbal-server"), "run", self.server_dir,
             "--listen", "127.0.0.1:0"], stderr=self.server_log)
        self.port = None
        for _ in range(400):
            time.sleep(0.05)
            self.server_log.seek(0)
            text = self.server_log.read()
            at = text.find("listening on 127.0.0.1:")
            if at >= 0:
                self.port = int(text[at + 23:].split()[0])
                break
        if self.port is None:
            sys.exit("nimbal-server did not start")
        with open(os.path.join(self.program, "UserName.txt"), "w") as f:
            f.write(USER)
        shutil.copy(os.path.join(self.server_dir, "rootcert.pem"), self.program)
        self.env = dict(os.environ, NIMBAL_PROGRAM_DIR=self.program,
                        NIMBAL_DRIVES="C=" + data)
        self.account = os.path.join(self.program, "NimbalE" + USER)

    def admin(self, args):
        subprocess.run([os.path.join(self.bin, "nimbal-server")] + args, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def server_cpu(self):
        with open("/proc/%d/stat" % self.server.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def input(self, numbers=False):
        lines = ["127.0.0.1", str(self.port), shift(USER), shift(PASSWORD), shift("DEF"),
                 "12345"]
        if numbers:
            lines += ["2", "0", "0"]
        lines += ["0", "0", "", "", "", ""]
        with open(os.path.join(self.exchange, "DLLInput.txt"), "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")

    def engine(self, command):
        return timed([os.path.join(self.bin, "NimbalEClient"), command], env=self.env,
                     cwd=self.server_dir)

    def lists(self):
        """Commands 2 and 13, and the lists handed to the exchange folder."""
        self.input(numbers=True)
        a = self.engine("2<" + self.exchange + ">")
        os.makedirs(self.account, exist_ok=True)
        with open(os.path.join(self.account, "DLLInput.txt"), "w", newline="") as f:
            f.write("C:\\\r\n1\r\n")
        b = self.engine("13")
        for name in ("ToBackup.txt", "notToBackup.txt"):
            shutil.copy(os.path.join(self.account, name), self.exchange)
        with open(os.path.join(self.exchange, "ToBackup.txt")) as f:
            listed = sum(1 for line in f if line.strip())
        self.last_lists = (a, b)
        return (a[0] + b[0], a[1] + b[1], max(a[2], b[2])), listed

    def backup(self):
        self.input()
        cpu_before = self.server_cpu()
        result = self.engine("1<" + self.exchange + ">")
        server_cpu = self.server_cpu() - cpu_before
        with open(os.path.join(self.exchange, "DLLOutput.txt")) as f:
            code = f.read().strip()
        if code != "0":
            sys.exit("command 1 ended with %s" % code)
        return result, server_cpu

    def close(self):
        self.server.terminate()
        self.server.wait()
        self.server_log.close()


def restic(work, data, repo_exists):
    repo = os.path.join(work, "restic-repo")
    env = dict(os.environ, RESTIC_PASSWORD=PASSWORD, RESTIC_CACHE_DIR=os.path.join(work, "rc"))
    if not repo_exists:
        subprocess.run(["restic", "init", "--repo", repo], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    return timed(["restic", "backup", "--repo", repo, "--quiet", data], env=env)


def show(name, ours, theirs, ours_server_cpu):
    print("%-22s ours: %7.2f s wall, %7.2f s CPU (+%.2f s server), %7.1f MiB peak"
          % (name, ours[0], ours[1], ours_server_cpu, ours[2] / 1024.0))
    print("%-22s restic: %7.2f s wall, %7.2f s CPU, %7.1f MiB peak"
          % ("", theirs[0], theirs[1], theirs[2] / 1024.0))
    print("%-22s ratio restic/ours: wall %.2f, CPU %.2f (with server %.2f)"
          % ("", theirs[0] / ours[0], theirs[1] / ours[1],
             theirs[1] / (ours[1] + ours_server_cpu)))


def make_small(root, files, size=200, seed=3):
    """files files of size bytes each, in folders of 1000."""
    rng = random.Random(seed)
    chunk = bytes(rng.getrandbits(8) for _ in range(size))
    for i in range(files):
        folder = os.path.join(root, "s%04d" % (i // 1000))
        if i % 1000 == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%07d.txt" % i), "wb") as f:
            f.write(chunk)


def make_large(root, count, mib):
    """count files of mib MiB each (text that compresses)."""
    os.makedirs(root, exist_ok=True)
    line = b"backup restore block server account delta checksum version\n" * 1024
    for i in range(count):
        with open(os.path.join(root, "large%d.bin" % i), "wb") as f:
            left = mib * 1024 * 1024
            while left > 0:
                part = line[:left]
                f.write(part)
                left -= len(part)


def engine_peak(bindir, work, data):
    """The engine's peak resident memory (KiB) in a first backup of data
    (command 1, with its lists built by commands 2 and 13 beforehand), and
    the number of files listed."""
    ours = Ours(bindir, work, data)
    try:
        _, listed = ours.lists()
        (_, _, peak), _ = ours.backup()
        return peak, listed
    finally:
        ours.close()


def memory(bindir, small_counts, large_count, large_mib):
    """Peak per listed file: the slope between two list sizes of small files,
    and the peak for a few very large files."""
    work = tempfile.mkdtemp(prefix="nimbal-backup-memory-")
    try:
        points = []
        for n in small_counts:
            data = os.path.join(work, "small%d" % n)
            print("generating %d files of 200 bytes" % n)
            make_small(data, n)
            peak, listed = engine_peak(bindir, os.path.join(work, "run%d" % n), data)
            print("  %7d files listed: engine peak %8.1f MiB" % (listed, peak / 1024.0))
            points.append((listed, peak))
            shutil.rmtree(data, ignore_errors=True)
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        (n1, p1), (n2, p2) = points[0], points[-1]
        slope = (p2 - p1) * 1024.0 / max(1, n2 - n1)
        print("engine peak per extra listed file: %.0f bytes (goal: at most 300)" % slope)
        data = os.path.join(work, "large")
        print("generating %d files of %d MiB" % (large_count, large_mib))
        make_large(data, large_count, large_mib)
        peak, listed = engine_peak(bindir, os.path.join(work, "runlarge"), data)
        print("  %7d files of %d MiB: engine peak %8.1f MiB" % (listed, large_mib, peak / 1024.0))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", default=os.environ.get(
        "NIMBAL_BIN_DIR", os.path.join(here, "..", "..", "build", "release", "bin")))
    parser.add_argument("--files", type=int, default=12000)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--memory", action="store_true",
                        help="measure the engine's peak memory per listed file instead")
    parser.add_argument("--small-files", default="10000,200000",
                        help="the two list sizes of the memory measurement")
    parser.add_argument("--large", default="3x512",
                        help="COUNTxMIB: the very large files of the memory measurement")
    args = parser.parse_args()
    if args.memory:
        counts = [int(n) for n in args.small_files.split(",")]
        large_count, large_mib = (int(n) for n in args.large.split("x"))
        memory(os.path.abspath(args.bin), counts, large_count, large_mib)
        return
    if shutil.which("restic") is None:
        sys.exit("restic is not installed (apt-get install restic)")

    work = tempfile.mkdtemp(prefix="nimbal-backup-bench-")
    try:
        data = os.path.join(work, "data")
        print("generating %d files, about %d MiB, in %s" % (args.files, args.size_mib, data))
        paths = make_data(data, args.files, args.size_mib)
        total = sum(os.path.getsize(p) for p in paths)
        print("data set: %d files, %.1f MiB" % (len(paths), total / 1048576.0))
        print("load average before: %.2f %.2f %.2f" % os.getloadavg())
        ours = Ours(os.path.abspath(args.bin), work, data)
        try:
            lists, listed = ours.lists()
            first, first_server = ours.backup()
            theirs = restic(work, data, False)
            print("\nfirst backup (%d files listed)" % listed)
            show("command 1", first, theirs, first_server)
            whole = (first[0] + lists[0], first[1] + lists[1], max(first[2], lists[2]))
            show("commands 2, 13 and 1", whole, theirs, first_server)
            print("%-22s engine peak per listed file: %.0f bytes"
                  % ("", first[2] * 1024.0 / max(1, listed)))

            changed = change_some(paths, 0.01)
            lists2, listed2 = ours.lists()
            second, second_server = ours.backup()
            theirs2 = restic(work, data, True)
            whole2 = (second[0] + lists2[0], second[1] + lists2[1], max(second[2], lists2[2]))
            print("\nsecond backup after %d files changed (%d listed)" % (changed, listed2))
            show("commands 2, 13 and 1", whole2, theirs2, second_server)
            for name, (wall, cpu, _) in zip(("command 2", "command 13", "command 1"),
                                             ours.last_lists + (second,)):
                print("%-22s %7.2f s wall, %7.2f s CPU" % (name, wall, cpu))
            print("load average after: %.2f %.2f %.2f" % os.getloadavg())
        finally:
            ours.close()
    finally:
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
