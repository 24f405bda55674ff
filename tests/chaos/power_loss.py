#!/usr/bin/env python3
"""The server's data folder after a power loss.

The server runs with a recorder loaded (libnimbal_powerloss_recorder.so,
LD_PRELOAD) that writes down, in the order they took effect, the files and
folders it opens below its data folder, every write with its offset and
bytes, size changes, syncs of files and of folders, renames, removals and
new folders. Backups go to it with the engine (a full round, then a round
of changed files that go as deltas); each finished backup is marked in the
record.

From the record this script builds the states a power loss could leave at
chosen moments (by default just before a sync, when the most is unsynced):

  - "drop": every write, size change or new name not yet made durable is
    lost: a file's data only as far as its last fsync/fdatasync, a
    folder's entries (new files, removals, renames, new folders) only as
    far as the folder's last fsync; everything earlier is kept.
  - "subset": the same, but each unsynced write or size change of a file
    survives or not at random (a disk may write back any of its cache in
    any order), and a random prefix of the folder changes not synced
    survives (a journalled file system keeps them in order).

Each state is then checked as a restart after the loss would meet it:
`nimbal-server check --read-data` passes, a server started on it answers,
and the latest version of every file it lists, and every version of a
sample of the files with older ones, is restored by the engine byte-equal
to what the file held when that version was backed up. A backup that had ended
(the engine told it was stored) before the moment must be there whole.

Not modelled: a write torn inside itself (each write survives whole or not
at all); data written through memory maps (the server maps only SQLite's
shared-memory index, which SQLite rebuilds from its log after a crash); a
file's name made durable by the sync of the file alone (the model asks for
the folder's sync, as POSIX does).
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chaos import (Engine, Failure, Server, USER, all_files, change_tree,  # noqa: E402
                   log, make_tree)

OPEN, WRITE, TRUNCATE, SYNC, CLOSE, RENAME, UNLINK, MKDIR, RMDIR, MARK = range(1, 11)
HEADER = struct.Struct("<IiiiqqII")
O_CREAT, O_TRUNC = os.O_CREAT, os.O_TRUNC


# --------------------------------------------------------------------------
# The record


def read_record(path):
    """[(type, pid, fd, flags, offset, path, path2, data)] in order."""
    out = []
    with open(path, "rb") as f:
        blob = f.read()
    at = 0
    while at < len(blob):
        if at + HEADER.size > len(blob):
            raise Failure(f"the record {path} ends inside a header at {at}")
        typ, pid, fd, flags, offset, length, plen, p2len = HEADER.unpack_from(blob, at)
        at += HEADER.size
        p = blob[at:at + plen].decode("utf-8", "surrogateescape")
        at += plen
        p2 = blob[at:at + p2len].decode("utf-8", "surrogateescape")
        at += p2len
        data = blob[at:at + length] if typ == WRITE else b""
        if typ == WRITE:
            at += length
        out.append((typ, pid, fd, flags, offset, p, p2, data))
    return out


def append_mark(path, text):
    """A mark in the record: whatever the server did before it is before."""
    name = text.encode()
    with open(path, "ab") as f:
        f.write(HEADER.pack(MARK, os.getpid(), -1, 0, 0, 0, len(name), 0) + name)


# --------------------------------------------------------------------------
# The model


class Inode:
    """A file's bytes as the process sees them, and the changes since its
    last sync, each with what it replaced, so that any of them can be taken
    back."""

    def __init__(self, data=b""):
        self.data = bytearray(data)
        self.pending = []  # ("w", offset, new, old, old_size) | ("t", size, old_tail, old_size)

    def write(self, offset, new):
        old_size = len(self.data)
        old = bytes(self.data[offset:offset + len(new)])
        if offset > old_size:
            self.data.extend(b"\0" * (offset - old_size))
        self.data[offset:offset + len(new)] = new
        self.pending.append(("w", offset, bytes(new), old, old_size))

    def truncate(self, size):
        old_size = len(self.data)
        tail = bytes(self.data[size:])
        if size < old_size:
            del self.data[size:]
        else:
            self.data.extend(b"\0" * (size - old_size))
        self.pending.append(("t", size, tail, old_size))

    def sync(self):
        self.pending.clear()

    def durable(self, keep):
        """The bytes after a loss: the synced state, then the pending changes
        `keep` keeps, in their order."""
        data = bytearray(self.data)
        for op in reversed(self.pending):
            if op[0] == "w":
                _, offset, new, old, old_size = op
                data[offset:offset + len(old)] = old
                del data[old_size:]
            else:
                _, size, tail, old_size = op
                if size < old_size:
                    data.extend(tail)
                else:
                    del data[old_size:]
        for op in self.pending:
            if not keep():
                continue
            if op[0] == "w":
                _, offset, new, _, _ = op
                if offset > len(data):
                    data.extend(b"\0" * (offset - len(data)))
                data[offset:offset + len(new)] = new
            else:
                size = op[1]
                if size < len(data):
                    del data[size:]
                else:
                    data.extend(b"\0" * (size - len(data)))
        return bytes(data)


def parent(path):
    return os.path.dirname(path) or "."


class Model:
    def __init__(self, base):
        # Names as the process sees them and as they are durable: path ->
        # Inode, or None for a folder.
        self.names = {".": None}
        for dirpath, dirs, files in os.walk(base):
            rel = os.path.relpath(dirpath, base)
            for d in dirs:
                self.names[os.path.normpath(os.path.join(rel, d))] = None
            for n in files:
                with open(os.path.join(dirpath, n), "rb") as f:
                    self.names[os.path.normpath(os.path.join(rel, n))] = Inode(f.read())
        self.durable_names = dict(self.names)
        self.pending_names = []  # (folder whose sync makes it durable, op)
        self.fds = {}  # (pid, fd) -> Inode, or the folder's path

    def _name_op(self, folder, op):
        self.pending_names.append((folder, op))
        self._apply(self.names, op)

    @staticmethod
    def _apply(names, op):
        kind = op[0]
        if kind == "link":
            names[op[1]] = op[2]
        elif kind == "remove":
            names.pop(op[1], None)
        elif kind == "rename":
            if op[1] in names:
                names[op[2]] = names.pop(op[1])

    def apply(self, rec):
        typ, pid, fd, flags, offset, path, path2, data = rec
        if typ == OPEN:
            if offset == 1:  # a folder
                self.fds[(pid, fd)] = path
                return
            node = self.names.get(path)
            if node is None:
                if not flags & O_CREAT:
                    raise Failure(f"the record opens {path}, which the model does not hold")
                node = Inode()
                self._name_op(parent(path), ("link", path, node))
            elif flags & O_TRUNC:
                node.truncate(0)
            self.fds[(pid, fd)] = node
        elif typ in (WRITE, TRUNCATE, SYNC, CLOSE):
            node = self.fds.get((pid, fd))
            if typ == CLOSE:
                self.fds.pop((pid, fd), None)
                return
            if node is None:
                raise Failure(f"the record uses fd {fd} of process {pid}, never opened")
            if typ == WRITE:
                node.write(offset, data)
            elif typ == TRUNCATE:
                node.truncate(offset)
            elif isinstance(node, Inode):
                node.sync()
            else:
                self._sync_folder(node)
        elif typ == RENAME:
            self._name_op(parent(path2), ("rename", path, path2))
        elif typ in (UNLINK, RMDIR):
            self._name_op(parent(path), ("remove", path))
        elif typ == MKDIR:
            self._name_op(parent(path), ("link", path, None))

    def _sync_folder(self, folder):
        left = []
        for owner, op in self.pending_names:
            if owner == folder:
                self._apply(self.durable_names, op)
            else:
                left.append((owner, op))
        self.pending_names = left

    def build(self, out, rng=None):
        """Writes the state a loss now leaves into out: with rng, the
        "subset" model, else "drop". Answers (files, bytes) written."""
        names = dict(self.durable_names)
        if rng is not None:
            for _, op in self.pending_names[:rng.randrange(len(self.pending_names) + 1)]:
                self._apply(names, op)
            keep = lambda: rng.random() < 0.5  # noqa: E731
        else:
            keep = lambda: False  # noqa: E731
        os.makedirs(out)
        files = size = 0
        for path in sorted(names, key=lambda p: (p.count("/"), p)):
            node = names[path]
            target = os.path.join(out, path)
            if node is None:
                os.makedirs(target, mode=0o700, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            data = node.durable(keep)
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            files += 1
            size += len(data)
        # Certificates and settings were made before the record began.
        return files, size


def choose_moments(record, count, rng):
    """Indices (state after that many records) just before syncs, spread
    over the record, and the record's end."""
    syncs = [i for i, r in enumerate(record) if r[0] == SYNC]
    if len(syncs) <= count:
        chosen = syncs
    else:
        step = len(syncs) / count
        chosen = sorted({syncs[min(len(syncs) - 1, int(k * step + rng.random() * step))]
                         for k in range(count)})
    return chosen + [len(record)]


# --------------------------------------------------------------------------
# The run


class PowerLoss:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.bin = os.path.abspath(args.bin)
        self.work = os.path.realpath(args.work or tempfile.mkdtemp(prefix="nimbal-powerloss-"))
        os.makedirs(self.work, exist_ok=True)
        self.drive_c = os.path.join(self.work, "c")
        self.data = os.path.join(self.drive_c, "data")
        self.server_dir = os.path.join(self.work, "server")
        self.base = os.path.join(self.work, "server-base")
        self.record = os.path.join(self.work, "record.bin")
        self.figures = {}
        self.server = None

    def prog(self, name):
        path = os.path.join(self.bin, name)
        if not os.access(path, os.X_OK):
            raise Failure(f"{path} is not built")
        return path

    def setup(self):
        server = self.prog("nimbal-server")
        recorder = self.args.recorder or os.path.join(self.bin, "libnimbal_powerloss_recorder.so")
        if not os.path.exists(recorder):
            raise Failure(f"{recorder} is not built")
        subprocess.run([server, "init", self.server_dir], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.server_dir, "server.conf"), "a") as f:
            f.write(f"password_iterations = {self.args.password_iterations}\n")
        self.password = "pw-" + "".join(self.rng.choice("abcdefghjkmnpqrstuvwxyz") for _ in range(12))
        pwfile = os.path.join(self.work, "password.txt")
        with open(pwfile, "w") as f:
            f.write(self.password + "\n")
        subprocess.run([server, "account", "add", self.server_dir, USER, "--quota", "1T",
                        "--password-file", pwfile], check=True, stdout=subprocess.DEVNULL)
        os.unlink(pwfile)
        # What the record starts from: the folder as it stands, all durable.
        shutil.copytree(self.server_dir, self.base, symlinks=True)
        env_before = dict(os.environ)
        # A sanitizer build's runtime wants to be loaded first; the
        # recorder only passes calls on, so that order does not matter here.
        asan = os.environ.get("ASAN_OPTIONS", "")
        os.environ.update({"LD_PRELOAD": os.path.abspath(recorder),
                           "NIMBAL_POWERLOSS_ROOT": self.server_dir,
                           "NIMBAL_POWERLOSS_LOG": self.record,
                           "ASAN_OPTIONS": (asan + ":" if asan else "") +
                           "verify_asan_link_order=0"})
        try:
            self.server = Server(server, self.server_dir, os.path.join(self.work, "server.log"))
            self.server.start()
        finally:
            os.environ.clear()
            os.environ.update(env_before)
        self.engine = Engine(self.prog("NimbalEClient"), self.work, self.drive_c, self.server.port,
                             self.password, self.args.engine_timeout)
        shutil.copy2(os.path.join(self.server_dir, "rootcert.pem"),
                     os.path.join(self.engine.program, "rootcert.pem"))

    def backup(self, name):
        for attempt in range(5):
            code = self.engine.backup_attempt([self.data])
            if code in (0, -418):
                append_mark(self.record, name)
                log(f"{name}: ended with {code}")
                return
            log(f"{name}: attempt {attempt + 1} answered {code}")
        raise Failure(f"{name} did not end with 0")

    def drive(self):
        """Two rounds of backups through the recording server: {engine path:
        [content of version 1, of version 2, ...]} and, per mark, the number
        of versions each file has once that backup ended."""
        os.makedirs(self.data)
        make_tree(self.rng, self.data, self.args.files, self.args.big_mib)
        contents = {}
        keep = os.path.join(self.work, "contents")

        def remember(round_no):
            counts = {}
            for p in all_files(self.data):
                ep = self.engine.engine_path(p)
                history = contents.setdefault(ep, [])
                copy = os.path.join(keep, str(round_no), os.path.relpath(p, self.data))
                if not history or not same_bytes(history[-1], p):
                    os.makedirs(os.path.dirname(copy), exist_ok=True)
                    shutil.copy2(p, copy)
                    history.append(copy)
                counts[ep] = len(history)
            return counts

        self.backup("backup 1")
        told = {"backup 1": remember(1)}
        change_tree(self.rng, {p: [] for p in all_files(self.data)},
                    os.path.join(self.work, "old"), self.data, max(2, self.args.files // 5), 2)
        self.backup("backup 2")
        told["backup 2"] = remember(2)
        self.server.stop()
        return contents, told

    def check_state(self, folder, contents, must):
        """check --read-data, a server on the folder, every listed version
        restored and compared; `must` gives versions that must be there."""
        p = subprocess.run([self.server.binary, "check", folder, "--read-data"],
                           capture_output=True, text=True)
        if p.returncode != 0:
            raise Failure(f"check of {folder} failed: {p.stdout}{p.stderr}")
        server = Server(self.server.binary, folder, folder + ".log")
        server.start()
        self.engine.port = server.port
        try:
            listing = None
            for _ in range(3):
                listing = self.engine.listing()
                if listing is not None:
                    break
            if listing is None:
                raise Failure(f"the listing fails on {folder}")
            for ep, count in must.items():
                if ep not in listing or int(listing[ep][0]) < count:
                    raise Failure(f"{folder}: {ep} was reported stored with {count} versions, "
                                  f"the state lists {listing.get(ep)}")
            entries = []
            # Every file's latest version; the older ones of a sample of the
            # files that have them (command 4 is one engine run per file).
            older = sorted(ep for ep, (v, _, _) in listing.items() if int(v) > 1)
            older = set(self.rng.sample(older, min(len(older), self.args.versions_sample)))
            for ep, (v, s, t) in sorted(listing.items()):
                if ep not in contents:
                    raise Failure(f"{folder} lists {ep}, which was never backed up")
                if ep in older:
                    versions = self.engine.versions(ep)
                    if versions is None or len(versions) != int(v):
                        raise Failure(f"{folder}: command 4 lists {versions} for {ep} "
                                      f"(latest version {v})")
                    entries += [(ep, vv, ss, tt) for vv, ss, tt in versions]
                else:
                    entries.append((ep, v, s, t))
            restored = 0
            for version in sorted({int(e[1]) for e in entries}):
                batch = [e for e in entries if int(e[1]) == version]
                dest = os.path.join(folder + ".restore", str(version))
                os.makedirs(dest)
                code = self.engine.restore_attempt(batch, dest, self.engine.engine_path(self.data))
                if code != 402:
                    raise Failure(f"{folder}: the restore of version {version} answered {code}")
                for ep, v, _, _ in batch:
                    rel = ep[len(self.engine.engine_path(self.data)) + 1:].replace("\\", "/")
                    got = os.path.join(dest, rel)
                    history = contents[ep]
                    if int(v) > len(history):
                        raise Failure(f"{folder}: {ep} has version {v}, more than were sent")
                    if not os.path.exists(got) or not same_bytes(got, history[int(v) - 1]):
                        raise Failure(f"{folder}: version {v} of {ep} is not restored as it "
                                      "was backed up")
                    restored += 1
            return len(listing), restored
        finally:
            server.stop()

    def run(self):
        t0 = time.monotonic()
        log(f"seed {self.args.seed}; work folder {self.work}")
        self.setup()
        contents, told = self.drive()
        record = read_record(self.record)
        moments = choose_moments(record, self.args.states, self.rng)
        marks = [(i, r[5]) for i, r in enumerate(record) if r[0] == MARK]
        syncs = sum(1 for r in record if r[0] == SYNC)
        log(f"record: {len(record)} entries, {syncs} syncs, "
            f"{sum(len(r[7]) for r in record)} bytes written; {len(moments)} moments")
        model = Model(self.base)
        states = checked_versions = 0
        at = 0
        for n, moment in enumerate(moments):
            while at < moment:
                if record[at][0] != MARK:
                    model.apply(record[at])
                at += 1
            must = {}
            for i, name in marks:
                if i < moment:
                    must = told[name]
            for kind in ("drop", "subset"):
                folder = os.path.join(self.work, f"state-{n:03d}-{kind}")
                rng = random.Random(self.rng.random()) if kind == "subset" else None
                files, size = model.build(folder, rng)
                listed, restored = self.check_state(folder, contents, must)
                states += 1
                checked_versions += restored
                log(f"state {n} ({kind}) after {moment} of {len(record)} entries: {files} files, "
                    f"{size} bytes; {listed} files listed, {restored} versions restored equal"
                    f"{'; must hold ' + str(len(must)) + ' files' if must else ''}")
                if not self.args.keep:
                    shutil.rmtree(folder, ignore_errors=True)
                    shutil.rmtree(folder + ".restore", ignore_errors=True)
        self.figures.update({
            "record entries": len(record),
            "syncs": syncs,
            "states built and checked": states,
            "versions restored and compared": checked_versions,
            "seconds": round(time.monotonic() - t0, 1),
        })

    def teardown(self):
        if self.server:
            self.server.stop()


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="folder of NimbalEClient and nimbal-server")
    parser.add_argument("--recorder", help="the recorder library (default: in --bin)")
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--big-mib", type=int, default=16)
    parser.add_argument("--states", type=int, default=40,
                        help="moments to build states at (each in both models)")
    parser.add_argument("--versions-sample", type=int, default=4,
                        help="files per state whose older versions are restored too")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--work", help="work folder (default: a new one in /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder after a pass")
    parser.add_argument("--password-iterations", type=int, default=1000)
    parser.add_argument("--engine-timeout", type=int, default=600)
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 32)
    run = PowerLoss(args)
    ok = False
    try:
        run.run()
        ok = True
    except Failure as e:
        log(f"FAILED: {e}")
    finally:
        run.teardown()
    for key, value in run.figures.items():
        print(f"  {key}: {value}")
    print(f"seed {args.seed}: {'PASS' if ok else 'FAIL'} (work folder {run.work})", flush=True)
    if ok and not args.keep:
        shutil.rmtree(run.work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
