#!/usr/bin/env python3
"""Restore benchmark: NimbalEClient command 3 against restic restore.

Generates the backup benchmark's data set (bench/backup/backup_bench.py: by
default 12,000 files and 1 GiB of text that compresses, bytes that do not,
empty files and files of already compressed types), backs it up to a
nimbal-server on loopback with the engine's own commands (2, 13, 1), lists it
with command 11 and restores all of it with command 3 into an empty folder.
The same set is backed up to a local restic repository and restored with
`restic restore`. Both restores are checked byte for byte against the data
set; the script prints wall time, CPU time and peak memory of each restore
and the ratios restic / ours (above 1: we are faster).

    python3 bench/restore/restore_bench.py [--mib 1024] [--files 12000]
        [--build build/release] [--work DIR] [--rounds 1]
"""
import argparse
import hashlib
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

SHIFT = 3


def shifted(text):
    return "".join(chr((ord(c) + SHIFT) % 256) for c in text)


def make_data(root, mib, files):
    """The backup benchmark's files under root/Data; {relative path: sha256}."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "backup"))
    import backup_bench  # noqa: E402 (the generator of the backup benchmark)
    data = os.path.join(root, "Data")
    os.makedirs(data, exist_ok=True)
    sums, total = {}, 0
    for path in backup_bench.make_data(data, files, mib):
        with open(path, "rb") as f:
            content = f.read()
        sums[os.path.relpath(path, root)] = hashlib.sha256(content).hexdigest()
        total += len(content)
    return sums, total


def check_tree(root, sums):
    bad = 0
    for rel, digest in sums.items():
        try:
            with open(os.path.join(root, rel), "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != digest:
                    bad += 1
        except OSError:
            bad += 1
    return bad


def measured(argv, **kw):
    """Runs a program; returns (wall seconds, CPU seconds, peak RSS MiB)."""
    # What was written before (the data set, the other program's restore,
    # which does not sync its files) reaches the disk first, so that no run
    # pays for another's writes.
    os.sync()
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("%s failed (%d): %s" % (argv[0], proc.returncode, err[-2000:]))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


class Nimbal:
    def __init__(self, build, work, data_root):
        self.bin = os.path.join(build, "bin")
        self.work = work
        self.server_dir = os.path.join(work, "server")
        self.program = os.path.join(work, "program")
        self.exchange = os.path.join(work, "exchange")
        self.runtime = os.path.join(work, "runtime")
        for d in (self.program, self.exchange, self.runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        with open(os.path.join(self.program, "UserName.txt"), "w") as f:
            f.write("ann")
        self.env = dict(os.environ, NIMBAL_PROGRAM_DIR=self.program,
                        XDG_RUNTIME_DIR=self.runtime, NIMBAL_DRIVES="C=" + data_root)
        server = os.path.join(self.bin, "nimbal-server")
        subprocess.run([server, "init", self.server_dir], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([server, "account", "add", self.server_dir, "ann", "--quota", "1T"],
                       input=b"secret\n", check=True, stdout=subprocess.DEVNULL)
        # The engine trusts the root certificate of its program folder.
        shutil.copy(os.path.join(self.server_dir, "rootcert.pem"), self.program)
        self.log = open(os.path.join(work, "server.log"), "w+")
        self.proc = subprocess.Popen([server, "run", self.server_dir, "--listen", "127.0.0.1:0"],
                                     stderr=self.log)
        self.port = None
        for _ in range(200):
            time.sleep(0.05)
            self.log.seek(0)
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.log.read())
            if m:
                self.port = m.group(1)
                break
        if not self.port:
            sys.exit("nimbal-server did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def write_input(self, numbers=False):
        text = "127.0.0.1\r\n%s\r\n%s\r\n%s\r\n%s\r\n12345\r\n" % (
            self.port, shifted("ann"), shifted("secret"), shifted("DEF"))
        if numbers:
            text += "2\r\n0\r\n0\r\n"
        text += "0\r\n0\r\n\r\n\r\n\r\n\r\n"
        with open(os.path.join(self.exchange, "DLLInput.txt"), "w", newline="") as f:
            f.write(text)

    def engine(self, command, with_folder=True, measure=False):
        arg = "%d<%s>" % (command, self.exchange) if with_folder else str(command)
        argv = [os.path.join(self.bin, "NimbalEClient"), arg]
        if measure:
            return measured(argv, env=self.env, cwd=self.server_dir)
        subprocess.run(argv, env=self.env, cwd=self.server_dir, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return None

    def output(self):
        with open(os.path.join(self.exchange, "DLLOutput.txt")) as f:
            return f.read().strip()

    def backup(self):
        self.write_input(numbers=True)
        self.engine(2)
        account = os.path.join(self.program, "NimbalEann")
        with open(os.path.join(account, "DLLInput.txt"), "w", newline="") as f:
            f.write("C:\\Data\r\n1\r\n")
        self.engine(13, with_folder=False)
        for name in ("ToBackup.txt", "notToBackup.txt"):
            shutil.copy(os.path.join(account, name), os.path.join(self.exchange, name))
        self.write_input()
        self.engine(1)
        if self.output() != "0":
            sys.exit("backup ended with " + self.output())

    def restore(self, target):
        self.write_input()
        self.engine(11)
        shutil.copy(os.path.join(self.exchange, "Orvanefile.txt"),
                    os.path.join(self.exchange, "restore.txt"))
        with open(os.path.join(self.exchange, "restdestdir.txt"), "w", newline="") as f:
            f.write("0\r\n1\r\n%s\r\n\r\n" % target)
        result = self.engine(3, measure=True)
        if self.output() != "402":
            sys.exit("restore ended with " + self.output())
        return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--files", type=int, default=12000)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--work", default=None)
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    if not shutil.which("restic"):
        sys.exit("restic is not installed")
    work = args.work or tempfile.mkdtemp(prefix="nimbal-restore-bench-")
    data_root = os.path.join(work, "data")
    print("data set: %d files, %d MiB in %s" % (args.files, args.mib, work), flush=True)
    sums, total = make_data(data_root, args.mib, args.files)

    nimbal = Nimbal(os.path.abspath(args.build), work, data_root)
    restic_env = dict(os.environ, RESTIC_PASSWORD="bench", RESTIC_REPOSITORY=os.path.join(work, "restic"))
    try:
        nimbal.backup()
        subprocess.run(["restic", "init", "-q"], env=restic_env, check=True)
        subprocess.run(["restic", "backup", "-q", "Data"], env=restic_env, cwd=data_root,
                       check=True, stdout=subprocess.DEVNULL)
        rows = {"nimbal": [], "restic": []}
        for r in range(args.rounds):
            out = os.path.join(work, "out-nimbal-%d" % r)
            os.makedirs(out)
            rows["nimbal"].append(nimbal.restore(out))
            bad = check_tree(os.path.join(out, "C"), sums)
            if bad:
                sys.exit("nimbal restore: %d files differ" % bad)
            shutil.rmtree(out)
            out = os.path.join(work, "out-restic-%d" % r)
            rows["restic"].append(measured(["restic", "restore", "-q", "latest", "--target", out],
                                           env=restic_env))
            bad = check_tree(out, sums)
            if bad:
                sys.exit("restic restore: %d files differ" % bad)
            shutil.rmtree(out)
    finally:
        nimbal.stop()

    def median(values):
        values = sorted(values)
        return values[len(values) // 2]

    print("%-8s %10s %10s %12s %10s" % ("", "wall s", "CPU s", "peak MiB", "MiB/s"))
    figures = {}
    for name, runs in rows.items():
        wall = median([w for w, _, _ in runs])
        cpu = median([c for _, c, _ in runs])
        rss = max(m for _, _, m in runs)
        figures[name] = (wall, cpu, rss)
        print("%-8s %10.2f %10.2f %12.1f %10.1f" % (name, wall, cpu, rss, total / (1 << 20) / wall))
    n, r = figures["nimbal"], figures["restic"]
    print("ratio restic/nimbal: wall %.2f, CPU %.2f, peak memory %.2f" %
          (r[0] / n[0], r[1] / n[1], r[2] / n[2]))
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
