#!/usr/bin/env python3
"""What the engine and the server must keep safe, checked on real runs.

- The engine refuses a server whose certificate is for another name, has
  expired or comes from no trusted root, and a server that offers TLS below
  1.2; the servers are real `openssl s_server` processes with certificates
  made here, and the same engine completes the handshake with a correct one.
- Passwords, keys and key check data appear in no file the engine or the
  server writes, in no process's command line or environment, and the
  processes cannot be read or dumped by other processes of their user while
  they hold them.
- Every file the engine and the server create that holds account data is
  owner-only.

The programs are taken from NIMBAL_BIN_DIR.
"""

import base64
import os
import pwd
import secrets
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "chaos"))
from chaos import Engine, Failure, Server, USER, shift  # noqa: E402

BIN = os.environ.get("NIMBAL_BIN_DIR", "")


def program(name):
    path = os.path.abspath(os.path.join(BIN, name))
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest(f"{path} is not built")
    return path


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TlsRefusalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl is not installed")
        cls.engine_binary = program("NimbalEClient")
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.certs = cls.tmp.name
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
                "-subj", "/CN=Test root", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        # Certificates signed by the trusted root: for the address the
        # engine connects to, for another name, and one whose time is over.
        for name, san in (("good", "IP:127.0.0.1"), ("other", "DNS:backup.example"),
                          ("expired", "IP:127.0.0.1")):
            openssl("req", "-new", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr",
                    "-subj", f"/CN={name}", cwd=d)
            with open(os.path.join(d, f"{name}.ext"), "w") as f:
                f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                        "extendedKeyUsage=serverAuth\n")
        for name in ("good", "other"):
            openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-days", "30", "-extfile", f"{name}.ext",
                    "-out", f"{name}.pem", cwd=d)
        with open(os.path.join(d, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca=local\n[local]\ndir=.\ndatabase=index.txt\n"
                    "new_certs_dir=.\nserial=ca.serial\ndefault_md=sha256\n"
                    "policy=any\n[any]\ncommonName=supplied\n")
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "ca.serial"), "w") as f:
            f.write("1000\n")
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
                "-in", "expired.csr", "-out", "expired.pem", "-startdate", "20200101000000Z",
                "-enddate", "20200201000000Z", "-extfile", "expired.ext", cwd=d)
        # A certificate for the right address from a root nobody trusts.
        openssl("req", "-x509", *ec, "-keyout", "untrusted.key", "-out", "untrusted.pem",
                "-days", "30", "-subj", "/CN=127.0.0.1", "-addext",
                "subjectAltName=IP:127.0.0.1", cwd=d)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def handshake(self, cert, extra=()):
        """The engine's listing command against s_server with the given
        certificate. Answers (whether the TLS handshake completed, the
        engine's result code, s_server's output)."""
        work = tempfile.mkdtemp(dir=self.tmp.name)
        port = free_port()
        server = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-naccept", "1",
             "-cert", os.path.join(self.certs, f"{cert}.pem"),
             "-key", os.path.join(self.certs, f"{cert}.key"), *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = []
        completed = threading.Event()
        accepting = threading.Event()

        def read():
            for line in server.stdout:
                text = line.decode("utf-8", "replace")
                output.append(text)
                if text.startswith("ACCEPT"):
                    accepting.set()
                if "CIPHER is" in text:
                    completed.set()
                    # Nothing answers the engine's log-in: end it.
                    server.kill()
            accepting.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.assertTrue(accepting.wait(30), "s_server did not start")
        engine = Engine(self.engine_binary, work, work, port, "not-a-password", 120)
        shutil.copy(os.path.join(self.certs, "ca.pem"), os.path.join(engine.program, "rootcert.pem"))
        try:
            code = engine.account_command(11)
        finally:
            server.kill()
            server.wait()
            reader.join()
            server.stdin.close()
            server.stdout.close()
        return completed.is_set(), code, "".join(output)

    def test_correct_certificate_completes_the_handshake(self):
        completed, code, output = self.handshake("good")
        self.assertTrue(completed, output)
        self.assertNotEqual(code, 402)

    def test_refused_servers(self):
        # The reason s_server reports is the engine's alert (or, for the old
        # protocols, the hello it could not take).
        old = ("-cipher", "DEFAULT@SECLEVEL=0")
        cases = [
            ("certificate for another name", "other", (), "alert bad certificate"),
            ("expired certificate", "expired", (), "alert certificate expired"),
            ("certificate from an untrusted root", "untrusted", (), "alert unknown ca"),
            ("TLS 1.1", "good", ("-tls1_1", *old), "unsupported protocol"),
            ("TLS 1.0", "good", ("-tls1", *old), "unsupported protocol"),
        ]
        for name, cert, extra, reason in cases:
            with self.subTest(name):
                completed, code, output = self.handshake(cert, extra)
                self.assertFalse(completed, output)
                self.assertIn(reason, output)
                self.assertIsNotNone(code)
                self.assertNotEqual(code, 402)


class SecretsTest(unittest.TestCase):
    """Backups, listings, versions and restores with a private key, and a
    log-in with a wrong password, with every secret known here."""

    @classmethod
    def setUpClass(cls):
        cls.engine_binary = program("NimbalEClient")
        cls.server_binary = program("nimbal-server")
        cls.tmp = tempfile.TemporaryDirectory()
        os.chmod(cls.tmp.name, 0o755)
        work = cls.work = os.path.join(cls.tmp.name, "work")
        os.makedirs(work)
        # The processes run as a user of their own where this test may
        # choose one, so that what other processes of that user can see of
        # them is what this test sees.
        cls.uid = os.getuid()
        cls.preexec = None
        if cls.uid == 0:
            nobody = pwd.getpwnam("nobody")
            cls.uid, gid = nobody.pw_uid, nobody.pw_gid

            def drop():
                os.setgroups([])
                os.setgid(gid)
                os.setuid(nobody.pw_uid)
            cls.preexec = drop
        cls.password = "Pw" + secrets.token_hex(10)
        cls.wrong_password = "Wr" + secrets.token_hex(10)
        cls.key = "Key" + secrets.token_hex(12)
        cls.server_dir = os.path.join(work, "server")
        drive = os.path.join(work, "c")
        data = os.path.join(drive, "data")
        os.makedirs(data)
        for i in range(5):
            with open(os.path.join(data, f"file{i}.txt"), "wb") as f:
                f.write(os.urandom(1000 * (i + 1)) + b"some text " * (i * 500))
        subprocess.run([cls.server_binary, "init", cls.server_dir], check=True, capture_output=True)
        # Fewer rounds of the password hash: every log-in verifies it.
        conf = os.open(os.path.join(cls.server_dir, "server.conf"),
                       os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        with os.fdopen(conf, "w") as f:
            f.write("password_iterations = 1000\n")
        pwfile = os.path.join(work, "pw")
        with open(pwfile, "w") as f:
            f.write(cls.password + "\n")
        subprocess.run([cls.server_binary, "account", "add", cls.server_dir, USER,
                        "--password-file", pwfile], check=True, capture_output=True)
        os.unlink(pwfile)
        cls.created_here = set()
        if cls.preexec:
            for root, dirs, files in os.walk(work):
                for n in [root] + [os.path.join(root, x) for x in files]:
                    os.chown(n, cls.uid, -1)

        cls.seen = {}  # what the watcher found, by where
        cls.dumpable = []  # processes whose /proc files their user could read
        cls.watched = 0
        cls.watchers = []
        cls.server = Server(cls.server_binary, cls.server_dir, os.path.join(work, "server.log"),
                            cls.preexec)
        cls.server.start()
        cls.engine = Engine(cls.engine_binary, work, drive, cls.server.port, cls.password, 240)
        cls.engine.preexec = cls.preexec
        cls.engine.owner = cls.uid if cls.preexec else None
        cls.engine.key = cls.key
        cls.engine.on_start = cls.watch
        # The leak check of a sanitizer build makes the process dumpable as
        # it ends, for as long as it scans its memory: a short run could
        # then be looked at only in that phase and seem dumpable throughout.
        # Leaks are the other tests' concern; here the engine runs without
        # the check.
        asan = cls.engine.env.get("ASAN_OPTIONS", "")
        cls.engine.env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
        shutil.copy(os.path.join(cls.server_dir, "rootcert.pem"),
                    os.path.join(cls.engine.program, "rootcert.pem"))
        if cls.preexec:
            for root, dirs, files in os.walk(work):
                for n in [root] + [os.path.join(root, x) for x in dirs + files]:
                    os.chown(n, cls.uid, -1)
        cls.stop = threading.Event()
        cls.watch(cls.server.proc.pid)
        try:
            cls.run_commands(data)
        finally:
            cls.server.stop()
            cls.stop.set()
            for thread in cls.watchers:
                thread.join()
        cls.secrets = cls.secret_forms()

    @classmethod
    def watch(cls, pid):
        """Reads the process's command line and environment until it ends,
        and whether its user could read its /proc files (a process that is
        not dumpable has them owned by root, out of its user's reach, and
        leaves no core file). A process is dumpable for a moment after its
        start, before it reads anything, and the leak check of a sanitizer
        build makes it dumpable again as it ends, to inspect itself: in
        between it must not be."""
        def look():
            owners = []
            comm = ""
            try:
                while not cls.stop.is_set():
                    texts = {}
                    for name in ("cmdline", "environ"):
                        with open(f"/proc/{pid}/{name}", "rb") as f:
                            texts[name] = f.read()
                        cls.seen.setdefault(f"{pid}/{name}", set()).add(texts[name])
                    with open(f"/proc/{pid}/comm") as f:
                        comm = f.read().strip()
                    # An ended process (no memory left, empty environment)
                    # shows its user as owner whatever it was.
                    if comm in ("NimbalEClient", "nimbal-server") and texts["environ"]:
                        owners.append(os.stat(f"/proc/{pid}/environ").st_uid)
                    time.sleep(0.005)
            except (FileNotFoundError, ProcessLookupError):
                pass
            if owners:
                cls.watched += 1
                runs = [o for i, o in enumerate(owners) if i == 0 or owners[i - 1] != o]
                # Not dumpable, after the start's moment and apart from one
                # moment of the leak check.
                u = cls.uid
                if runs not in ([0], [u, 0], [0, u], [u, 0, u], [0, u, 0], [u, 0, u, 0]):
                    cls.dumpable.append(f"{comm} ({owners.count(cls.uid)} of "
                                        f"{len(owners)} looks; in turn "
                                        f"{[(o, owners.count(o)) for o in runs][:12]})")
        thread = threading.Thread(target=look, daemon=True)
        cls.watchers.append(thread)
        thread.start()

    @classmethod
    def run_commands(cls, data):
        e = cls.engine
        code = None
        for _ in range(3):
            code = e.backup_attempt([data])
            if code == 0:
                break
        if code != 0:
            trace = e.read(e.account, "ITraceFile.txt") or ""
            raise Failure(f"the backup answered {code}: {trace[-3000:]}")
        listing = e.listing()
        if not listing:
            raise Failure("the listing is empty")
        path = sorted(listing)[0]
        if e.versions(path) is None:
            raise Failure("command 4 failed")
        dest = os.path.join(e.drive_c, "restored")
        os.makedirs(dest)
        if cls.preexec:
            os.chown(dest, cls.uid, -1)
        entries = [(p, v, s, t) for p, (v, s, t) in sorted(listing.items())]
        if e.restore_attempt(entries, dest, e.engine_path(data)) != 402:
            raise Failure("the restore failed")
        e.password = cls.wrong_password
        if e.listing() is not None:
            raise Failure("a wrong password was taken")
        e.password = cls.password

    @classmethod
    def secret_forms(cls):
        forms = {}
        for name, value in (("password", cls.password), ("wrong password", cls.wrong_password),
                            ("key", cls.key)):
            raw = value.encode()
            forms[name] = raw
            forms[name + " shifted"] = shift(value).encode()
            forms[name + " in Base64"] = base64.b64encode(raw).rstrip(b"=")
            forms[name + " in hex"] = raw.hex().encode()
            forms[name + " in UTF-16"] = value.encode("utf-16-le")
        # The key check data the server keeps for the account (it holds it
        # by design; nobody else may write it down).
        with tempfile.TemporaryDirectory() as tmp:
            for n in ("server.db", "server.db-wal"):
                if os.path.exists(os.path.join(cls.server_dir, n)):
                    shutil.copy(os.path.join(cls.server_dir, n), tmp)
            db = sqlite3.connect(os.path.join(tmp, "server.db"))
            check = db.execute("SELECT key_check FROM accounts WHERE name=?", (USER,)).fetchone()[0]
            db.close()
        if isinstance(check, str):
            check = check.encode()
        if not check or check == b"DEFAULT":
            raise Failure(f"no key check data was stored for the private key: {check!r}")
        forms["key check data"] = check
        forms["key check data in hex"] = check.hex().encode()
        forms["key check data in Base64"] = base64.b64encode(check).rstrip(b"=")
        return forms

    def files(self, folder, skip=()):
        for root, dirs, names in os.walk(folder):
            dirs[:] = [d for d in dirs if os.path.join(root, d) not in skip]
            for n in names:
                path = os.path.join(root, n)
                if path not in skip:
                    yield path

    def test_no_secret_in_any_file_written(self):
        e = self.engine
        folders = [self.work]
        skip = {os.path.join(self.server_dir, "server.db"), os.path.join(self.server_dir, "server.db-wal"),
                e.drive_c}
        scanned = 0
        for folder in folders:
            for path in self.files(folder, skip):
                with open(path, "rb") as f:
                    content = f.read()
                scanned += 1
                for name, form in self.secrets.items():
                    self.assertNotIn(form, content, f"{name} in {path}")
        self.assertGreater(scanned, 10)
        # The database holds the key check data, and no password or key.
        for n in ("server.db", "server.db-wal"):
            path = os.path.join(self.server_dir, n)
            if os.path.exists(path):
                content = open(path, "rb").read()
                for name, form in self.secrets.items():
                    if not name.startswith("key check"):
                        self.assertNotIn(form, content, f"{name} in {path}")

    def test_no_secret_in_command_lines_or_environments(self):
        self.assertGreater(self.watched, 5)
        for where, texts in self.seen.items():
            for text in texts:
                for name, form in self.secrets.items():
                    self.assertNotIn(form, text, f"{name} in /proc/{where}")

    def test_processes_holding_secrets_are_not_dumpable(self):
        if self.uid == 0:
            self.skipTest("needs another user than root")
        self.assertGreater(self.watched, 5)
        self.assertEqual(self.dumpable, [])

    def test_account_files_are_owner_only(self):
        e = self.engine
        # What this test wrote itself (the caller's input files, the copied
        # root certificate) is the caller's business; the restored files take
        # the backed-up files' permissions; certificates are public.
        own = {"DLLInput.txt", "UserName.txt", "rootcert.pem", "ToBackup.txt",
               "notToBackup.txt", "restore.txt", "restdestdir.txt", "atbkupExcludelist.txt",
               "atbkupExcludeFolder.txt", "atbkupExcludeFile.txt"}
        checked = 0
        for folder in (e.program, e.exchange, self.server_dir):
            for root, dirs, names in os.walk(folder):
                for n in dirs + names:
                    path = os.path.join(root, n)
                    if n in own and os.path.dirname(path) in (e.program, e.exchange, e.account) or \
                            path in (os.path.join(self.server_dir, "rootcert.pem"),
                                     os.path.join(self.server_dir, "server.pem")):
                        continue
                    mode = stat.S_IMODE(os.lstat(path).st_mode)
                    checked += 1
                    self.assertEqual(mode & 0o077, 0, f"{path} has mode {oct(mode)}")
        self.assertGreater(checked, 10)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BIN = sys.argv.pop(1)
    unittest.main()
