#!/usr/bin/env python3
"""Backup and restore under faults.

Backs up a tree of files of mixed sizes with the engine (commands 2 and 13
build the lists, command 1 sends the files) to nimbal-server on loopback
through nimbal-fault-relay, while connections are cut at random moments
(reset, orderly close, stall) and the server is killed with SIGKILL and
started again after a random pause. Each backup is repeated, as the
scheduler repeats it, until it ends with 0. Then everything is restored
(command 3) into a fresh folder, again under faults, and compared byte for
byte. A second round changes files (deltas), backs up and restores again,
and restores every version that command 4 lists.

Checked throughout:
  - a file the session log reports as backed up is in the server's listing
    afterwards (for attempts in which the server was not killed: a kill may
    take the files of the server's documented commit window with it);
  - no file in a restore's destination ever differs from the version asked
    for, and no temporary file of the restore is left behind;
  - the server's store is consistent after every phase: every version has
    all its blocks, every block's blob is indexed, every blob lies inside an
    existing pack file, and the database passes its integrity check;
  - a copy of the server's data folder taken at a random moment while it
    receives (the server frozen for the copy, as a crash freezes it) is
    consistent, and a server started on the copy serves a whole restore of
    what it lists.

Randomness comes from one seed, printed first; --seed replays a run.
"""

import argparse
import filecmp
import hashlib
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

CRLF = "\r\n"
USER = "ann"
MACHINE = "24681357"


def shift(text):
    return "".join(chr(ord(c) + 3) for c in text)


class Failure(Exception):
    pass


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


# --------------------------------------------------------------------------
# Processes


class Server:
    def __init__(self, binary, folder, log_path, preexec=None):
        self.binary = binary
        self.preexec = preexec
        self.folder = folder
        self.log_path = log_path
        self.proc = None
        self.port = 0
        self.kills = 0
        # Held while the process is killed and started again, or frozen.
        self.lock = threading.RLock()

    def start(self):
        listen = f"127.0.0.1:{self.port}"
        for attempt in range(100):
            with open(self.log_path, "ab") as logf:
                start_at = logf.tell()
                self.proc = subprocess.Popen(
                    [self.binary, "run", self.folder, "--listen", listen],
                    stdout=subprocess.DEVNULL, stderr=logf, preexec_fn=self.preexec)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                with open(self.log_path, "rb") as f:
                    f.seek(start_at)
                    text = f.read().decode("utf-8", "replace")
                at = text.find("listening on 127.0.0.1:")
                if at >= 0:
                    self.port = int(text[at + 23:].split()[0].rstrip(",;"))
                    return
                if self.proc.poll() is not None:
                    break
                time.sleep(0.02)
            if self.proc.poll() is None:
                raise Failure("the server did not start listening in 60 s")
            # The port may still be held for a moment after a kill.
            time.sleep(0.1)
        raise Failure(f"the server cannot listen on {listen} (see {self.log_path})")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            self.kills += 1

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Relay:
    def __init__(self, binary, target_port):
        self.proc = subprocess.Popen(
            [binary, "127.0.0.1", str(target_port), "--control"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on 127.0.0.1:"):
            raise Failure(f"the relay did not start: {line!r}")
        self.port = int(line.rsplit(":", 1)[1])
        self.lock = threading.Lock()

    def command(self, text):
        with self.lock:
            self.proc.stdin.write(text + "\n")
            self.proc.stdin.flush()
            answer = self.proc.stdout.readline().strip()
        if not answer.startswith("ok") and not answer.startswith("connections"):
            raise Failure(f"relay: {text!r} answered {answer!r}")
        return answer

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# --------------------------------------------------------------------------
# Faults


class Faults:
    """Cuts and kills spent at random moments while an engine command runs."""

    def __init__(self, rng, relay, server, cuts, kills):
        self.rng = rng
        self.relay = relay
        self.server = server
        self.cuts_left = cuts
        self.kills_left = kills
        self.cuts_done = {"reset": 0, "close": 0, "stall": 0}
        self.kills_done = 0
        self.lock = threading.Lock()

    def spent(self):
        return self.cuts_left <= 0 and self.kills_left <= 0

    def cuts_total(self):
        return sum(self.cuts_done.values())

    def during(self, run, expected_seconds, budget):
        """Runs run() while faults from the budget (cuts, kills) hit it.
        Answers (result of run, whether the server was killed)."""
        stop = threading.Event()
        killed = []
        want_cuts, want_kills = budget
        rng = random.Random(self.rng.random())
        errors = []

        def inject():
            try:
                cuts, kills = want_cuts, want_kills
                while (cuts > 0 or kills > 0) and not stop.is_set():
                    if stop.wait(rng.uniform(0.02, expected_seconds)):
                        return
                    if kills > 0 and (cuts == 0 or rng.random() < kills / (cuts + kills)):
                        with self.server.lock:
                            self.server.kill()
                            killed.append(True)
                            with self.lock:
                                self.kills_left -= 1
                                self.kills_done += 1
                            kills -= 1
                            time.sleep(rng.uniform(0.0, 2.0))
                            self.server.start()
                        continue
                    action = rng.choice(["reset", "close", "stall"])
                    direction = rng.choice(["to-server", "to-client"])
                    at = rng.choice([0, rng.randrange(1, 4096), rng.randrange(4096, 1 << 20)])
                    answer = self.relay.command(f"live {direction} {at} {action}")
                    if answer == "ok 0":
                        continue  # no connection open at this moment: try later
                    with self.lock:
                        self.cuts_left -= 1
                        self.cuts_done[action] += 1
                    cuts -= 1
                    if action == "stall":
                        if stop.wait(rng.uniform(0.5, 4.0)):
                            self.relay.command("release")
                            return
                        if rng.random() < 0.5:
                            self.relay.command("release")
                        else:
                            self.relay.command("live to-server 0 reset")
                            self.relay.command("live to-client 0 reset")
                            self.relay.command("release")
            except Exception as e:  # reported by the caller
                errors.append(e)

        thread = threading.Thread(target=inject, daemon=True)
        thread.start()
        try:
            result = run()
        finally:
            stop.set()
            thread.join()
            self.relay.command("release")
        if errors:
            raise errors[0]
        if self.server.proc.poll() is not None:
            self.server.start()
        return result, bool(killed)


# --------------------------------------------------------------------------
# The engine as its caller runs it


class Engine:
    def __init__(self, binary, work, drive_c, relay_port, password, timeout):
        self.binary = binary
        self.program = os.path.join(work, "program")
        self.exchange = os.path.join(work, "exchange")
        self.account = os.path.join(self.program, "NimbalE" + USER)
        self.drive_c = drive_c
        self.port = relay_port
        self.password = password
        self.key = "DEF"
        self.timeout = timeout
        # Extra steps for the child between fork and exec (a test may run
        # the engine as another user).
        self.preexec = None
        self.on_start = None
        # The user the files written here are given to (None: as they are).
        self.owner = None
        self.runtime = os.path.join(work, "run")
        for d in (self.program, self.exchange, self.runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update({
            "NIMBAL_PROGRAM_DIR": self.program,
            "XDG_RUNTIME_DIR": self.runtime,
            "NIMBAL_DRIVES": "C=" + drive_c,
            "TZ": "UTC",
        })
        self.runs = 0
        with open(os.path.join(self.program, "UserName.txt"), "w") as f:
            f.write(USER)

    def host(self, engine_path):
        assert engine_path.startswith("C:\\")
        return os.path.join(self.drive_c, engine_path[3:].replace("\\", "/"))

    def engine_path(self, host_path):
        rel = os.path.relpath(host_path, self.drive_c)
        return "C:\\" + rel.replace("/", "\\")

    def input_text(self, mode_numbers=False, extra=None):
        text = ("127.0.0.1" + CRLF + str(self.port) + CRLF + shift(USER) + CRLF +
                shift(self.password) + CRLF + shift(self.key) + CRLF + MACHINE + CRLF)
        if mode_numbers:
            text += "2" + CRLF + "0" + CRLF + "0" + CRLF
        text += "0" + CRLF + "0" + CRLF + CRLF + CRLF + CRLF + CRLF
        if extra is not None:
            text += extra + CRLF
        return text

    def write(self, folder, name, text):
        path = os.path.join(folder, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", newline="") as f:
            f.write(text)
        if self.owner is not None:
            os.chown(path, self.owner, -1)

    def read(self, folder, name):
        try:
            with open(os.path.join(folder, name), "rb") as f:
                return f.read().decode("utf-8", "surrogateescape")
        except FileNotFoundError:
            return None

    def result(self, folder=None):
        text = self.read(folder or self.exchange, "DLLOutput.txt")
        if text is None or not text.strip():
            return None
        try:
            return int(text.split()[0])
        except ValueError:
            return None

    def run(self, command, with_folder=True):
        for name in ("DLLOutput.txt", "DLLOutput1.txt", "cancel.txt"):
            try:
                os.unlink(os.path.join(self.exchange, name))
            except FileNotFoundError:
                pass
        arg = f"{command}<{self.exchange}>" if with_folder else str(command)
        self.runs += 1
        with subprocess.Popen([self.binary, arg], env=self.env, cwd=self.program,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, preexec_fn=self.preexec) as p:
            if self.on_start:
                self.on_start(p.pid)
            try:
                _, err = p.communicate(timeout=self.timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                raise Failure(f"the engine's command {command} did not end in {self.timeout} s")
        if p.returncode != 0:
            raise Failure(f"the engine's command {command} ended with {p.returncode}: "
                          f"{err.decode('utf-8', 'replace')[-2000:]}")

    def account_command(self, command, mode_numbers=False, extra=None):
        self.write(self.exchange, "DLLInput.txt", self.input_text(mode_numbers, extra))
        try:
            self.run(command)
        finally:
            # The input holds the account's secrets: it goes once read.
            os.unlink(os.path.join(self.exchange, "DLLInput.txt"))
        return self.result()

    def event_log_size(self):
        path = self.event_log_path()
        return os.path.getsize(path) if path else 0

    def event_log_path(self):
        for root, _, files in os.walk(self.program):
            if "Backup_Restore_log.log" in files:
                return os.path.join(root, "Backup_Restore_log.log")
        return None

    def event_log_since(self, offset):
        path = self.event_log_path()
        if not path:
            return ""
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read().decode("utf-8", "surrogateescape")

    def backup_attempt(self, selection):
        """One backup as the user interface runs it; the result of command
        1, or None when an earlier step failed."""
        try:
            os.unlink(os.path.join(self.account, "Backupfile.txt"))
        except FileNotFoundError:
            pass
        code = self.account_command(2, mode_numbers=True)
        if code not in (402, -412):
            return None
        if not os.path.isdir(self.account):
            os.makedirs(self.account, mode=0o700)
            if self.owner is not None:
                os.chown(self.account, self.owner, -1)
        pairs = "".join(f"{self.engine_path(p)}{CRLF}1{CRLF}" for p in selection)
        self.write(self.account, "DLLInput.txt", pairs)
        for name in ("atbkupExcludelist.txt", "atbkupExcludeFolder.txt", "atbkupExcludeFile.txt"):
            self.write(self.account, name, "")
        for name in ("ToBackup.txt", "notToBackup.txt", "DLLOutput.txt"):
            try:
                os.unlink(os.path.join(self.account, name))
            except FileNotFoundError:
                pass
        self.run(13, with_folder=False)
        if self.result(self.account) != 1:
            raise Failure(f"the backup lists were not built: {self.read(self.account, 'DLLOutput.txt')!r}")
        for name in ("ToBackup.txt", "notToBackup.txt"):
            self.write(self.exchange, name, self.read(self.account, name) or "")
        return self.account_command(1)

    def listing(self):
        """The server's listing (command 11): {engine path: (version, size, time)};
        None when the command failed."""
        try:
            os.unlink(os.path.join(self.exchange, "Orvanefile.txt"))
        except FileNotFoundError:
            pass
        code = self.account_command(11)
        if code == -412:
            return {}
        if code != 402:
            return None
        files = {}
        for line in (self.read(self.exchange, "Orvanefile.txt") or "").splitlines():
            parts = line.rstrip("\r").split("/")
            if len(parts) >= 4 and parts[0]:
                files[parts[0]] = (parts[1], int(parts[2]), parts[3])
        return files

    def versions(self, engine_path):
        """Command 4: [(version, size, time)], None when it failed."""
        try:
            os.unlink(os.path.join(self.exchange, "BackupVersion.txt"))
        except FileNotFoundError:
            pass
        code = self.account_command(4, extra=engine_path)
        if code == -412:
            return []
        if code != 402:
            return None
        out = []
        for line in (self.read(self.exchange, "BackupVersion.txt") or "").splitlines():
            line = line.rstrip("\r\0")
            parts = line.split("/", 2)
            if len(parts) == 3:
                out.append((parts[0], int(parts[1]), parts[2]))
        return out

    def restore_attempt(self, entries, dest, base):
        """Command 3 for entries [(engine path, version, size, time)] into
        dest (host folder), each file at its path relative to base."""
        text = "".join(f"{p}/{v}/{s}/{t}/{CRLF}" for p, v, s, t in entries)
        try:
            os.unlink(os.path.join(self.exchange, "Orvanefile.txt"))
        except FileNotFoundError:
            pass
        self.write(self.exchange, "restore.txt", text)
        self.write(self.exchange, "restdestdir.txt",
                   "0" + CRLF + "4" + CRLF + self.engine_path(dest) + CRLF + base + CRLF)
        return self.account_command(3)


# --------------------------------------------------------------------------
# The tree


def make_tree(rng, root, count, big_mib):
    """count files in nested folders: mostly small, some medium, a few large
    (the largest big_mib MiB); text and random bytes mixed, so compression
    saves on some and not on others. Answers {host path: bytes}."""
    sizes = {}
    words = [b"alpha ", b"beta ", b"gamma ", b"delta\n", b"epsilon ", b"zeta\r\n"]
    larges = max(1, count // 125)
    for i in range(count):
        folder = os.path.join(root, f"d{i % 7}", f"e{i % 13}")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"f{i:05d}" + rng.choice([".txt", ".bin", ".dat", ""]))
        if i < larges:
            size = big_mib << 20 if i == 0 else rng.randrange(1 << 20, max(2 << 20, (big_mib << 20) // 4))
        elif i < larges + count // 10:
            size = rng.randrange(64 << 10, 2 << 20)
        else:
            size = rng.choice([0, rng.randrange(1, 100), rng.randrange(100, 64 << 10)])
        write_content(rng, path, size, words)
        sizes[path] = size
    return sizes


def write_content(rng, path, size, words):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            if rng.random() < 0.5:
                chunk = os.urandom(n) if n > 256 else bytes(rng.randrange(256) for _ in range(n))
            else:
                pieces = []
                total = 0
                while total < n:
                    w = rng.choice(words)
                    pieces.append(w)
                    total += len(w)
                chunk = b"".join(pieces)[:n]
            f.write(chunk)
            left -= n


def change_tree(rng, files, snapshots, root, count, round_no):
    """Changes count files (bytes inside, bytes appended, cut short) and adds
    new ones; the old content of each changed file is kept in snapshots.
    Answers {host path: its kept old content, or None for a new file}."""
    changed = {}
    paths = sorted(files)
    for path in rng.sample(paths, min(count, len(paths))):
        keep = os.path.join(snapshots, os.path.relpath(path, root))
        os.makedirs(os.path.dirname(keep), exist_ok=True)
        shutil.copy2(path, keep)
        size = os.path.getsize(path)
        how = rng.choice(["inside", "append", "shorten"]) if size > 0 else "append"
        with open(path, "r+b") as f:
            if how == "inside":
                for _ in range(rng.randrange(1, 4)):
                    f.seek(rng.randrange(size))
                    f.write(os.urandom(rng.randrange(1, 200)))
            elif how == "append":
                f.seek(0, 2)
                f.write(os.urandom(rng.randrange(1, 70000)))
            else:
                f.truncate(rng.randrange(size))
        # A later modification time than the backed-up one, whatever the
        # clock's resolution.
        st = os.stat(path)
        os.utime(path, (st.st_atime, st.st_mtime + 120))
        changed[path] = keep
    for i in range(max(1, count // 5)):
        path = os.path.join(root, f"new{round_no}", f"n{i:04d}.txt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_content(rng, path, rng.randrange(0, 200000), [b"new ", b"file\n"])
        changed[path] = None
    return changed


def all_files(root):
    out = []
    for dirpath, _, names in os.walk(root):
        for n in names:
            out.append(os.path.join(dirpath, n))
    return sorted(out)


# --------------------------------------------------------------------------
# The server's store


def check_store(server_binary, folder, read_data=False):
    """The store's own check when the server has one; else a read-only look
    at a copy of its database and at its pack files."""
    usage = subprocess.run([server_binary], capture_output=True, text=True)
    if "check DIR" in usage.stdout + usage.stderr:
        args = [server_binary, "check", folder] + (["--read-data"] if read_data else [])
        p = subprocess.run(args, capture_output=True, text=True)
        if p.returncode != 0:
            raise Failure(f"the store's check failed: {p.stdout}{p.stderr}")
        return "store check: " + " ".join((p.stdout + p.stderr).split())[-300:]
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("server.db", "server.db-wal"):
            src = os.path.join(folder, name)
            if os.path.exists(src):
                shutil.copy2(src, os.path.join(tmp, name))
        db = sqlite3.connect(os.path.join(tmp, "server.db"))
        try:
            problems = []
            ok = db.execute("PRAGMA integrity_check").fetchone()[0]
            if ok != "ok":
                problems.append(f"integrity check: {ok}")
            for vid, size, count, total, top in db.execute(
                    "SELECT v.id, v.size, COUNT(b.seq), COALESCE(SUM(b.raw_length), 0), "
                    "COALESCE(MAX(b.seq) + 1, 0) FROM versions v LEFT JOIN blocks b "
                    "ON b.content_id = v.content_id GROUP BY v.id"):
                if total != size or top != count:
                    problems.append(f"version {vid}: {count} blocks (numbered to {top}) of "
                                    f"{total} bytes for a file of {size}")
            missing = db.execute("SELECT COUNT(*) FROM blocks b LEFT JOIN blobs o "
                                 "ON o.hash = b.blob WHERE o.hash IS NULL AND b.content_id IN "
                                 "(SELECT content_id FROM versions)").fetchone()[0]
            if missing:
                problems.append(f"{missing} blocks of versions name no blob")
            packs = {}
            for pack, end in db.execute("SELECT pack, MAX(offset + length) FROM blobs GROUP BY pack"):
                path = os.path.join(folder, "blobs", f"pack-{pack}.dat")
                if not os.path.exists(path):
                    problems.append(f"pack {pack} is missing")
                elif os.path.getsize(path) < end:
                    problems.append(f"pack {pack} ends at {os.path.getsize(path)}, blobs reach {end}")
                packs[pack] = end
            versions = db.execute("SELECT COUNT(*) FROM versions").fetchone()[0]
            blobs = db.execute("SELECT COUNT(*) FROM blobs").fetchone()[0]
            pending = db.execute("SELECT COUNT(*) FROM uploads").fetchone()[0]
        finally:
            db.close()
    if problems:
        raise Failure("the store is not consistent: " + "; ".join(problems[:20]))
    return f"store consistent: {versions} versions, {blobs} blobs in {len(packs)} packs, {pending} pending transfers"


# --------------------------------------------------------------------------
# The run


class Chaos:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.bin = os.path.abspath(args.bin)
        self.work = args.work or tempfile.mkdtemp(prefix="nimbal-chaos-")
        os.makedirs(self.work, exist_ok=True)
        self.drive_c = os.path.join(self.work, "c")
        self.data = os.path.join(self.drive_c, "data")
        self.snapshots = os.path.join(self.work, "snapshots")
        self.server_dir = os.path.join(self.work, "server")
        self.figures = {"backup attempts": 0, "restore attempts": 0}
        self.lost_to_kills = 0

    def prog(self, name):
        path = os.path.join(self.bin, name)
        if not os.access(path, os.X_OK):
            raise Failure(f"{path} is not built")
        return path

    def setup(self):
        server = self.prog("nimbal-server")
        subprocess.run([server, "init", self.server_dir], check=True, stdout=subprocess.DEVNULL)
        if self.args.password_iterations:
            # Every log-in verifies the password hash: fewer rounds make the
            # many log-ins of a short run cheaper.
            with open(os.path.join(self.server_dir, "server.conf"), "a") as f:
                f.write(f"password_iterations = {self.args.password_iterations}\n")
        self.password = "pw-" + "".join(self.rng.choice("abcdefghjkmnpqrstuvwxyz23456789") for _ in range(16))
        pwfile = os.path.join(self.work, "password.txt")
        with open(pwfile, "w") as f:
            f.write(self.password + "\n")
        subprocess.run([server, "account", "add", self.server_dir, USER, "--quota", "1T",
                        "--password-file", pwfile], check=True, stdout=subprocess.DEVNULL)
        os.unlink(pwfile)
        self.server = Server(server, self.server_dir, os.path.join(self.work, "server.log"))
        self.server.start()
        self.relay = Relay(self.prog("nimbal-fault-relay"), self.server.port)
        self.engine = Engine(self.prog("NimbalEClient"), self.work, self.drive_c, self.relay.port,
                             self.password, self.args.engine_timeout)
        shutil.copy2(os.path.join(self.server_dir, "rootcert.pem"),
                     os.path.join(self.engine.program, "rootcert.pem"))
        self.faults = Faults(self.rng, self.relay, self.server, self.args.cuts, self.args.kills)

    def teardown(self):
        if hasattr(self, "relay"):
            self.relay.stop()
        if hasattr(self, "server"):
            self.server.stop()

    def clean_listing(self):
        for _ in range(5):
            files = self.engine.listing()
            if files is not None:
                return files
        raise Failure("the listing (command 11) fails without faults")

    def attempt_budget(self, share):
        """Cuts and kills for one attempt: a few, while the phase's share of
        the budget lasts."""
        cuts_share, kills_share = share
        cuts = min(self.faults.cuts_left, cuts_share[0])
        kills = min(self.faults.kills_left, kills_share[0])
        return max(0, cuts), max(0, kills)

    def backup_until_done(self, name, share):
        """Repeats the backup until it ends with 0, under faults; checks after
        each attempt that what the log reports as backed up is listed."""
        cuts_share, kills_share = [share[0]], [share[1]]
        for attempt in range(1, self.args.max_attempts + 1):
            self.figures["backup attempts"] += 1
            before = self.engine.event_log_size()
            budget = self.attempt_budget((cuts_share, kills_share))
            cuts_before, kills_before = self.faults.cuts_total(), self.faults.kills_done
            started = time.monotonic()
            code, killed = self.faults.during(lambda: self.engine.backup_attempt([self.data]),
                                              self.args.fault_gap, budget)
            took = time.monotonic() - started
            cuts_share[0] -= self.faults.cuts_total() - cuts_before
            kills_share[0] -= self.faults.kills_done - kills_before
            reported, summary = self.reported_backed_up(self.engine.event_log_since(before))
            listing = self.clean_listing()
            missing = [p for p in reported if p not in listing]
            if missing:
                if killed:
                    self.lost_to_kills += len(missing)
                else:
                    raise Failure(f"{name}: {len(missing)} files reported as backed up are not on "
                                  f"the server, e.g. {missing[:3]}")
            log(f"{name} attempt {attempt}: result {code}, {len(reported)} files reported, "
                f"summary {summary}, faults {budget}, {took:.1f} s")
            # Files the run could not confirm are counted as not backed up:
            # the scheduler runs the backup again.
            whole = summary is None or summary[0] == summary[1]
            if code in (0, -418) and not killed and whole:
                local = {self.engine.engine_path(p): os.path.getsize(p) for p in all_files(self.data)}
                wrong = [p for p, size in local.items()
                         if p not in listing or listing[p][1] != size]
                if wrong:
                    raise Failure(f"{name}: the backup ended with {code} but {len(wrong)} files "
                                  f"are not on the server as they are, e.g. {wrong[:3]}")
                return listing
        raise Failure(f"{name}: no clean end in {self.args.max_attempts} attempts")

    @staticmethod
    def reported_backed_up(text):
        """The files a backup's log reports as backed up (and does not take
        back later with a failure line), and its summary (B, T) or None."""
        reported = {}
        summary = None
        for line in text.splitlines():
            line = line.rstrip()
            if line.startswith("NOT SUCCESS:"):
                for path in [p for p in reported if line.endswith(" " + p)]:
                    del reported[path]
                continue
            at = line.find("[Backed up Files : ")
            if at >= 0:
                b, t = line[at + 19:].split("]")[0].split("/")
                summary = (int(b), int(t))
            for tag in ("[Full Backup]Backed up file ", "[Incremental Backup]Backed up file "):
                at = line.find(tag)
                if at < 0:
                    continue
                rest = line[at + len(tag):].strip()
                comma = rest.rfind(", ")
                reported[rest[:comma] if comma >= 0 else rest] = True
        return list(reported), summary

    def restore_until_done(self, name, entries, dest, expected, share):
        """Restores entries [(path, version, size, time)] into dest under
        faults until every file is there; expected maps a target (host path)
        to the file whose bytes it must have. After each attempt nothing in
        dest may differ from what it must be."""
        cuts_share, kills_share = [share[0]], [share[1]]
        os.makedirs(dest, exist_ok=True)
        base = self.engine.engine_path(self.data)
        remaining = list(entries)
        for attempt in range(1, self.args.max_attempts + 1):
            self.figures["restore attempts"] += 1
            budget = self.attempt_budget((cuts_share, kills_share))
            cuts_before, kills_before = self.faults.cuts_total(), self.faults.kills_done
            started = time.monotonic()
            code, _ = self.faults.during(
                lambda: self.engine.restore_attempt(remaining, dest, base), self.args.fault_gap,
                budget)
            took = time.monotonic() - started
            cuts_share[0] -= self.faults.cuts_total() - cuts_before
            kills_share[0] -= self.faults.kills_done - kills_before
            self.check_destination(name, dest, expected)
            remaining = [e for e in remaining
                         if not os.path.exists(self.target(dest, e[0]))]
            log(f"{name} attempt {attempt}: result {code}, {len(remaining)} files left, "
                f"faults {budget}, {took:.1f} s")
            if not remaining:
                if code != 402:
                    # Every file arrived: the command must not have said otherwise
                    # unless a fault hit it.
                    log(f"{name}: every file is in place after a run that answered {code}")
                return
        raise Failure(f"{name}: files still missing after {self.args.max_attempts} attempts")

    def target(self, dest, engine_path):
        base = self.engine.engine_path(self.data)
        rel = engine_path[len(base) + 1:].replace("\\", "/")
        return os.path.join(dest, rel)

    def check_destination(self, name, dest, expected):
        for path in all_files(dest):
            if os.path.basename(path).startswith(".~restore-"):
                raise Failure(f"{name}: a restore's temporary file was left behind: {path}")
            if path not in expected:
                raise Failure(f"{name}: {path} was restored but not asked for")
            if not filecmp.cmp(path, expected[path], shallow=False):
                raise Failure(f"{name}: {path} differs from {expected[path]} (a partial or wrong file)")

    def power_loss_copy(self, total_bytes, done):
        """Freezes the server once a random share of the tree's bytes has
        gone to it, copies its data folder as it stands, and lets it go on:
        the copy is what a crash at that moment leaves. Answers the copy's
        folder, an event set once it is taken, and the thread's function."""
        copy = os.path.join(self.work, "server-copy")
        taken = threading.Event()
        # Text compresses well, so less than the tree's size goes over the
        # wire: the moment is drawn from the first half of it.
        at_bytes = int(self.rng.uniform(0.05, 0.45) * total_bytes)

        def snapshot():
            while not done.wait(0.02):
                stats = self.relay.command("stats").split()
                if int(stats[stats.index("to-server") + 1]) < at_bytes:
                    continue
                with self.server.lock:
                    proc = self.server.proc
                    if proc is None or proc.poll() is not None:
                        continue
                    os.kill(proc.pid, signal.SIGSTOP)
                    try:
                        shutil.copytree(self.server_dir, copy, symlinks=True)
                    finally:
                        os.kill(proc.pid, signal.SIGCONT)
                log(f"power-loss copy taken after {at_bytes} bytes to the server")
                taken.set()
                return

        return copy, taken, snapshot

    def check_copy(self, copy, originals):
        """A server on the copied folder: its store consistent and every file
        it lists restorable with bytes that were once the file's."""
        report = check_store(self.server.binary, copy, read_data=True)
        log(f"power-loss copy: {report}")
        server = Server(self.server.binary, copy, os.path.join(self.work, "server-copy.log"))
        server.start()
        old_port = self.engine.port
        self.engine.port = server.port
        try:
            listing = self.clean_listing()
            entries = [(p, v, s, t) for p, (v, s, t) in sorted(listing.items())]
            dest = os.path.join(self.drive_c, "restore-copy")
            os.makedirs(dest, exist_ok=True)
            if entries:
                code = self.engine.restore_attempt(entries, dest, self.engine.engine_path(self.data))
                if code != 402:
                    raise Failure(f"restore from the power-loss copy answered {code}")
            for p, v, s, t in entries:
                target = self.target(dest, p)
                if not os.path.exists(target):
                    raise Failure(f"power-loss copy lists {p} but does not restore it")
                if not any(os.path.exists(o) and filecmp.cmp(target, o, shallow=False)
                           for o in originals(p)):
                    raise Failure(f"power-loss copy restores {p} with bytes it never had")
            log(f"power-loss copy: {len(entries)} listed files restored and compared")
        finally:
            self.engine.port = old_port
            server.stop()

    def round_trip(self, round_no, backup_share, restore_share):
        """One backup under faults until it ends clean, the store checked,
        and a restore of everything into a fresh folder under faults."""
        listing = self.backup_until_done(f"backup {round_no}", backup_share)
        log(self.check_and_say())
        dest = os.path.join(self.drive_c, f"restore-{round_no}")
        entries = [(p, v, s, t) for p, (v, s, t) in sorted(listing.items())]
        expected = {self.target(dest, p): self.engine.host(p) for p, _, _, _ in entries}
        self.restore_until_done(f"restore {round_no}", entries, dest, expected, restore_share)
        self.compare_trees(self.data, dest)
        log(self.check_and_say())
        return listing

    def run(self):
        a = self.args
        t0 = time.monotonic()
        log(f"seed {a.seed}; work folder {self.work}")
        os.makedirs(self.data, exist_ok=True)
        sizes = make_tree(self.rng, self.data, a.files, a.big_mib)
        total = sum(sizes.values())
        log(f"tree: {len(sizes)} files, {total} bytes")
        self.setup()
        # Older contents of each file, oldest first.
        history = {p: [] for p in sizes}

        # Round 1, with a copy of the data folder taken at a random moment.
        done = threading.Event()
        copy, taken, snapshot = self.power_loss_copy(total, done)
        snapper = threading.Thread(target=snapshot, daemon=True)
        snapper.start()
        try:
            listing = self.backup_until_done(
                "backup 1", (a.cuts * 40 // 100, a.kills * 40 // 100))
        finally:
            done.set()
            snapper.join()
        log(self.check_and_say())
        if taken.is_set():
            self.check_copy(copy, lambda p: [self.engine.host(p)])
        else:
            log("power-loss copy: the backup ended before the copy's moment")
        restore1 = os.path.join(self.drive_c, "restore-1")
        entries = [(p, v, s, t) for p, (v, s, t) in sorted(listing.items())]
        expected = {self.target(restore1, p): self.engine.host(p) for p, _, _, _ in entries}
        self.restore_until_done("restore 1", entries, restore1, expected,
                                (a.cuts * 20 // 100, a.kills * 20 // 100))
        self.compare_trees(self.data, restore1)
        log(self.check_and_say())

        # Further rounds change files (they go as deltas) until the faults
        # are spent: at least one, at most --max-rounds in all.
        round_no = 1
        changed_any = {}
        while round_no < 2 or (not self.faults.spent() and round_no < a.max_rounds):
            round_no += 1
            changed = change_tree(self.rng, history, os.path.join(self.snapshots, str(round_no)),
                                  self.data, max(2, a.files // 10), round_no)
            for path, kept in changed.items():
                history.setdefault(path, [])
                if kept:
                    history[path].append(kept)
                changed_any[path] = True
            # Half of what is left for the backup, the rest for the restore
            # (the restore's attempts take what its share leaves).
            backup_share = (self.faults.cuts_left // 2, self.faults.kills_left // 2)
            restore_share = (self.faults.cuts_left, self.faults.kills_left)
            listing = self.round_trip(round_no, backup_share, restore_share)

        # Every version command 4 lists, of changed files and as many
        # unchanged ones, restored and compared with what the file held.
        changed = sorted(changed_any)
        unchanged = [p for p in sorted(history) if p not in changed_any]
        count = len(changed) if a.versions_sample is None else a.versions_sample
        sample = self.rng.sample(changed, min(len(changed), count)) + \
            self.rng.sample(unchanged, min(len(unchanged), count))
        by_version = {}
        for host_path in sample:
            ep = self.engine.engine_path(host_path)
            versions = None
            for _ in range(5):
                versions = self.engine.versions(ep)
                if versions is not None:
                    break
            contents = history[host_path] + [host_path]
            if versions is None or len(versions) != len(contents):
                raise Failure(f"command 4 lists {versions} for {ep}, which had "
                              f"{len(contents)} contents")
            for (v, s, t), content in zip(sorted(versions, key=lambda x: int(x[0])), contents):
                if os.path.getsize(content) != s:
                    raise Failure(f"version {v} of {ep} is listed with {s} bytes, "
                                  f"its content had {os.path.getsize(content)}")
                by_version.setdefault(v, []).append((ep, v, s, t, content))
        restored_versions = 0
        for v, items in sorted(by_version.items(), key=lambda x: int(x[0])):
            dest = os.path.join(self.drive_c, f"versions-{v}")
            entries = [(ep, v, s, t) for ep, v, s, t, _ in items]
            expected = {self.target(dest, ep): content for ep, _, _, _, content in items}
            self.restore_until_done(f"versions {v}", entries, dest, expected,
                                    (self.faults.cuts_left, self.faults.kills_left))
            restored_versions += len(entries)
        log(f"{restored_versions} versions of {len(sample)} files restored and compared")
        log(self.check_and_say())
        files = all_files(self.data)
        self.figures.update({
            "files": len(files),
            "bytes": sum(os.path.getsize(p) for p in files),
            "rounds": round_no,
            "changed files": len(changed),
            "versions restored": restored_versions,
            "cuts": f"{self.faults.cuts_total()} of {a.cuts} {dict(self.faults.cuts_done)}",
            "kills": f"{self.faults.kills_done} of {a.kills}",
            "engine runs": self.engine.runs,
            "files reported then lost to a kill": self.lost_to_kills,
            "seconds": round(time.monotonic() - t0, 1),
        })
        if not self.faults.spent():
            # Cuts land only on open connections, so a quick run may end
            # before its faults: said, not failed.
            log(f"{self.faults.cuts_left} cuts and {self.faults.kills_left} kills were not "
                f"spent in {round_no} rounds")

    def check_and_say(self):
        return check_store(self.server.binary, self.server_dir)

    def compare_trees(self, original, restored):
        files = all_files(original)
        for path in files:
            target = os.path.join(restored, os.path.relpath(path, original))
            if not os.path.exists(target):
                raise Failure(f"{target} was not restored")
            if not filecmp.cmp(path, target, shallow=False):
                raise Failure(f"{target} differs from {path}")
        extra = set(os.path.relpath(p, restored) for p in all_files(restored)) - \
            set(os.path.relpath(p, original) for p in files)
        if extra:
            raise Failure(f"restored but never backed up: {sorted(extra)[:3]}")
        log(f"compared {len(files)} files byte for byte: identical")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="folder of NimbalEClient, nimbal-server, "
                        "nimbal-fault-relay")
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--big-mib", type=int, default=300, help="size of the largest file")
    parser.add_argument("--cuts", type=int, default=100)
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--versions-sample", type=int, default=None,
                        help="changed and unchanged files whose versions are restored "
                        "(default: every changed file and as many unchanged ones)")
    parser.add_argument("--work", help="work folder (default: a new one in /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder after a pass")
    parser.add_argument("--max-attempts", type=int, default=400)
    parser.add_argument("--password-iterations", type=int, default=0,
                        help="rounds of the account's password hash (default: the server's)")
    parser.add_argument("--fault-gap", type=float, default=1.5,
                        help="longest pause in seconds between two faults of a run")
    parser.add_argument("--max-rounds", type=int, default=6,
                        help="rounds of changes, backup and restore at most")
    parser.add_argument("--engine-timeout", type=int, default=900)
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 32)
    chaos = Chaos(args)
    # A stop from outside still stops the server and the relay.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    ok = False
    try:
        chaos.run()
        ok = True
    except Failure as e:
        log(f"FAILED: {e}")
    finally:
        chaos.teardown()
    for key, value in chaos.figures.items():
        print(f"  {key}: {value}")
    print(f"seed {args.seed}: {'PASS' if ok else 'FAIL'} (work folder {chaos.work})", flush=True)
    if ok and not args.keep:
        shutil.rmtree(chaos.work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
