#!/usr/bin/env python3
"""Files sent whole just before a connection breaks are not reported as
backed up.

A file sent whole gets no answer of its own: the engine hands its bytes to
the connection and goes on with the next file. Here the relay stops
forwarding while many small files and then a large one are sent, so the
small files' bytes sit in the socket buffers when the connection is reset
inside the large file. The engine resumes the large file on a new
connection; the small files never reached the server. The backup's log must
not report them as backed up, and a second backup must send them.

The programs are taken from NIMBAL_BIN_DIR.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chaos import Chaos, Engine, Relay, Server, USER, all_files  # noqa: E402

BIN = os.environ.get("NIMBAL_BIN_DIR", "")


class UnansweredFilesTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="nimbal-unanswered-")
        server_bin = os.path.abspath(os.path.join(BIN, "nimbal-server"))
        for name in ("nimbal-server", "NimbalEClient", "nimbal-fault-relay"):
            if not os.access(os.path.join(BIN, name), os.X_OK):
                self.skipTest(f"{name} is not built")
        self.server_dir = os.path.join(self.work, "server")
        subprocess.run([server_bin, "init", self.server_dir], check=True, capture_output=True)
        # Fewer rounds of the password hash: every log-in verifies it.
        with open(os.path.join(self.server_dir, "server.conf"), "a") as f:
            f.write("password_iterations = 1000\n")
        pw = os.path.join(self.work, "pw")
        with open(pw, "w") as f:
            f.write("secret\n")
        subprocess.run([server_bin, "account", "add", self.server_dir, USER, "--password-file", pw],
                       check=True, capture_output=True)
        self.server = Server(server_bin, self.server_dir, os.path.join(self.work, "server.log"))
        self.server.start()
        self.relay = Relay(os.path.abspath(os.path.join(BIN, "nimbal-fault-relay")), self.server.port)
        self.drive = os.path.join(self.work, "c")
        self.data = os.path.join(self.drive, "data")
        self.engine = Engine(os.path.abspath(os.path.join(BIN, "NimbalEClient")), self.work,
                             self.drive, self.relay.port, "secret", 240)
        shutil.copy(os.path.join(self.server_dir, "rootcert.pem"),
                    os.path.join(self.engine.program, "rootcert.pem"))

    def tearDown(self):
        self.relay.stop()
        self.server.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def trace(self):
        return self.engine.read(self.engine.account, "ITraceFile.txt") or ""

    def test_files_in_flight_at_a_reset_are_not_reported_and_go_next_time(self):
        rng = random.Random(5)
        os.makedirs(os.path.join(self.data, "a"))
        os.makedirs(os.path.join(self.data, "z"))
        small = []
        for i in range(150):
            path = os.path.join(self.data, "a", f"s{i:03d}.bin")
            with open(path, "wb") as f:
                f.write(rng.randbytes(rng.randrange(500, 3000)))
            small.append(path)
        with open(os.path.join(self.data, "z", "large.bin"), "wb") as f:
            f.write(os.urandom(48 << 20))

        # The stall begins with the file loop; once the large file has
        # started behind the small ones, the connection is reset.
        def fault():
            deadline = time.monotonic() + 200
            try:
                while "Backup file list =  0" not in self.trace():
                    if time.monotonic() > deadline:
                        return
                    time.sleep(0.01)
                self.relay.command("live to-server 0 stall")
                while f"File Size = {48 << 20}" not in self.trace():
                    if time.monotonic() > deadline:
                        return
                    time.sleep(0.05)
                time.sleep(1.0)
                self.relay.command("live to-server 0 reset")
                self.relay.command("live to-client 0 reset")
            finally:
                self.relay.command("release")

        before = self.engine.event_log_size()
        thread = None

        # Commands 2 and 13, then command 1 with the fault running beside it.
        orig_command = self.engine.account_command

        def account_command(command, **kw):
            nonlocal thread
            if command == 1:
                # The caller's list in its own order: the small files first.
                lines = self.engine.read(self.engine.exchange, "ToBackup.txt").split("\r\n")
                lines = [x for x in lines if x]
                lines.sort(key=lambda x: "large.bin" in x)
                self.engine.write(self.engine.exchange, "ToBackup.txt", "\r\n".join(lines) + "\r\n")
                thread = threading.Thread(target=fault, daemon=True)
                thread.start()
            return orig_command(command, **kw)

        self.engine.account_command = account_command
        code = self.engine.backup_attempt([self.data])
        thread.join()
        self.engine.account_command = orig_command
        self.assertIn("Return from S_connect() = 1", self.trace())
        reported, summary = Chaos.reported_backed_up(self.engine.event_log_since(before))
        listing = self.engine.listing()
        self.assertIsNotNone(listing)
        # The reset hit: the large file was resumed on a new connection.
        self.assertIn("Trying Restart", self.trace())
        missing = [p for p in reported if p not in listing]
        self.assertEqual(missing, [], f"reported as backed up, not on the server (result {code})")
        self.assertIsNotNone(summary)
        if summary[0] < summary[1]:
            # The files not confirmed go with the next backup.
            code = self.engine.backup_attempt([self.data])
            self.assertEqual(code, 0)
            listing = self.engine.listing()
        for path in all_files(self.data):
            ep = self.engine.engine_path(path)
            self.assertIn(ep, listing)
            self.assertEqual(listing[ep][1], os.path.getsize(path), ep)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BIN = sys.argv.pop(1)
    unittest.main()
