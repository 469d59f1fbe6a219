#!/usr/bin/python3
"""The real tray program as a user meets it, on a virtual display with a tray host: the icon in
the tray, Start from its menu, mail through the proxy with a countdown that is cancelled and one
that runs out, a second start, SIGTERM during a countdown, and Exit.

    tray_e2e.py MAILVANE_BINARY [--screenshots DIR]

Needs Xvfb, trayer, xdotool and ImageMagick's import; starts the test peers itself.
"""

import argparse
import json
import imaplib
import os
import poplib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
TESTS_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TESTS_DIR / "peers"))
import harness  # noqa: E402
from harness import free_port, wait_until  # noqa: E402

ALICE = "alice@example.test"
# A Cc outside the sender's domain, which the countdown shows in bold.
MESSAGE = (b"From: alice@example.test\r\nTo: bob@example.test\r\nCc: carol@example.org\r\n"
           b"Subject: Figures for the quarter\r\n\r\nHello\r\n")
SEND_DELAY = 2

options = None  # parsed command line




def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Desktop:
    """Xvfb with trayer: the display and the tray host, ended newest first."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.display = ":" + f.readline().strip()
        self.env = dict(os.environ, DISPLAY=self.display, GSETTINGS_BACKEND="memory")
        self.trayer = subprocess.Popen(["trayer", "--edge", "bottom"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def xdotool(self, *args):
        result = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True)
        return result.stdout.split()

    def windows(self, *criteria):
        return self.xdotool("search", "--onlyvisible", *criteria)

    def geometry(self, window):
        words = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(w.split("=") for w in words if "=" in w)
        # Empty when the window has gone in the meantime.
        return {k: int(v) for k, v in values.items() if k in ("X", "Y", "WIDTH", "HEIGHT")}

    def click(self, x, y, button=1):
        self.xdotool("mousemove", str(x), str(y))
        time.sleep(0.15)
        self.xdotool("click", str(button))

    def keys(self, *keys):
        for key in keys:
            self.xdotool("key", key)
            time.sleep(0.1)

    def screenshot(self, name, crop=None):
        if not options.screenshots:
            return
        path = Path(options.screenshots) / name
        subprocess.run(["import", "-window", "root", *(["-crop", crop] if crop else []), str(path)],
                       env=self.env, check=True)

    def close(self):
        for process in (self.trayer, self.xvfb):
            process.terminate()
            process.wait(timeout=10)


class TrayProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = Path(tempfile.mkdtemp(prefix="vp-", dir="/tmp"))
        started = subprocess.run([harness.PYTHON, str(TESTS_DIR / "peers" / "harness.py"), "start",
                                  "--state", str(cls.state), "--owner", str(os.getpid())],
                                 capture_output=True, text=True)
        if started.returncode != 0:
            shutil.rmtree(cls.state, ignore_errors=True)
            raise RuntimeError("test peers did not start:\n" + started.stderr)
        cls.peers = json.loads(started.stdout)
        cls.home = Path(tempfile.mkdtemp(prefix="mailvane-home-"))
        cls.store = cls.home / ".local" / "share" / "Mailvane"
        cls.smtp_port, cls.pop_port, cls.imap_port = free_port(), free_port(), free_port()
        cls.store.mkdir(parents=True)
        (cls.store / "mailvane_ini.json").write_text(json.dumps({
            "email": "", "built_in": False, "path": cls.peers["client_config"],
            "smtp": True, "smtp_port": cls.smtp_port, "pop": True, "pop_port": cls.pop_port,
            "imap": True, "imap_port": cls.imap_port,
            "start_init": False, "to_cc_max": 10, "to_cc_exclude": "", "send_delay": SEND_DELAY,
            "remove_header": False}))
        token = subprocess.run([harness.PYTHON, str(TESTS_DIR / "peers" / "harness.py"), "token",
                                "--state", str(cls.state), "--user", ALICE],
                               capture_output=True, text=True, check=True).stdout.strip()
        oauth = cls.peers["oauth"]
        (cls.store / f"token-{ALICE}.json").write_text(json.dumps({
            "token": token, "token_uri": oauth["token_uri"], "client_id": "*",
            "client_secret": "*", "scopes": [oauth["scope"]]}))
        cls.desktop = Desktop()
        cls.message_file = cls.home / "message.eml"
        cls.message_file.write_bytes(MESSAGE)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()
        subprocess.run([harness.PYTHON, str(TESTS_DIR / "peers" / "harness.py"), "stop",
                        "--state", str(cls.state)])
        shutil.rmtree(cls.home, ignore_errors=True)

    # -- helpers ---------------------------------------------------------------------------

    def start_program(self):
        env = dict(self.desktop.env, HOME=str(self.home), LANGUAGE="en")
        return subprocess.Popen([options.binary, "--ca_file", self.peers["ca_file"]], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def tray_icon(self):
        def find():
            for window in self.desktop.windows("--class", "mailvane"):
                g = self.desktop.geometry(window)
                if g and 0 < g["WIDTH"] <= 48 and 0 < g["HEIGHT"] <= 48 and g["X"] + g["Y"] > 0:
                    return g
            return None
        # A program under the sanitizers on a busy machine may take a while to dock.
        return wait_until("the tray icon", find, timeout=60)

    def open_menu(self):
        icon = self.tray_icon()
        self.desktop.click(icon["X"] + icon["WIDTH"] // 2, icon["Y"] + icon["HEIGHT"] // 2, 3)
        time.sleep(0.4)

    def send(self):
        return subprocess.Popen([sys.executable, str(TESTS_DIR / "clients" / "smtp_send.py"),
                                 str(self.smtp_port), "plain", ALICE, ALICE, "bob@example.test",
                                 str(self.message_file)],
                                stdout=subprocess.PIPE, text=True)

    def countdown(self):
        window = wait_until("the countdown", lambda: self.desktop.windows("--name", "Delay Sending"))
        return self.desktop.geometry(window[0])

    def sink_count(self):
        return len(list(Path(self.peers["sink_dir"]).glob("*.json")))

    def expect_gone(self, program, status=0):
        self.assertEqual(program.wait(timeout=15), status)

    # -- the user's way through the program ----------------------------------------------------

    def test_tray_menu_countdown_second_instance_and_ways_out(self):
        program = self.start_program()
        try:
            self.tray_icon()
            self.assertFalse(listening(self.pop_port))
            delivered = self.sink_count()  # the other tests share the sink

            # Start from the right-click menu: Settings, Monitor, Start are the usable items.
            self.open_menu()
            self.desktop.screenshot("tray-menu.png", "360x300+0+724")
            self.desktop.keys("Down", "Down", "Down", "Return")
            wait_until("the proxy to serve", lambda: all(map(listening, (self.smtp_port, self.pop_port,
                                                                          self.imap_port))))
            # Mail is read over IMAP too.
            imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30)
            imap.login(ALICE, "any password")
            self.assertEqual(imap.select("INBOX", readonly=True)[0], "OK")
            imap.logout()

            # Cancel in the countdown refuses the message.
            client = self.send()
            g = self.countdown()
            self.desktop.screenshot("countdown.png",
                                    f"{g['WIDTH'] + 20}x{g['HEIGHT'] + 20}+{g['X'] - 10}+{g['Y'] - 10}")
            self.desktop.click(g["X"] + g["WIDTH"] - 35, g["Y"] + g["HEIGHT"] - 25)
            seen = json.loads(client.communicate(timeout=30)[0])
            self.assertEqual(seen["replies"][-1], ["data", 451, "Requested action aborted"], seen)
            self.assertEqual(self.sink_count(), delivered)

            # A countdown that runs out lets the message go.
            before = time.monotonic()
            client = self.send()
            self.countdown()
            seen = json.loads(client.communicate(timeout=30)[0])
            self.assertNotIn("error", seen)
            self.assertEqual(seen["replies"][-2][:2], ["data", 250])
            self.assertGreaterEqual(time.monotonic() - before, SEND_DELAY)
            wait_until("the sink", lambda: self.sink_count() == delivered + 1)

            # Stop from the tray during a countdown refuses the message and closes its window.
            client = self.send()
            self.countdown()
            self.open_menu()
            self.desktop.keys("Down", "Return")  # running: Stop is the first usable item
            seen = json.loads(client.communicate(timeout=30)[0])
            self.assertEqual(seen["replies"][-1], ["data", 451, "Requested action aborted"], seen)
            wait_until("the countdown to close", lambda: not self.desktop.windows("--name", "Delay Sending"))
            self.assertEqual(self.sink_count(), delivered + 1)
            self.open_menu()
            self.desktop.keys("Down", "Down", "Down", "Return")  # Start again
            wait_until("the proxy to serve", lambda: listening(self.pop_port))

            # A second start says so and ends with status 0; the first goes on serving.
            second = self.start_program()
            box = wait_until("the is-running box", lambda: self.desktop.windows("--name", "^Error$"))
            box_geometry = self.desktop.geometry(box[0])
            self.desktop.xdotool("mousemove", str(box_geometry["X"] + 20), str(box_geometry["Y"] + 20))
            time.sleep(0.15)
            self.desktop.keys("Return")
            self.expect_gone(second)
            second.stdout.close()
            self.assertTrue(listening(self.pop_port))

            # SIGTERM with a countdown open ends the program cleanly; the message does not leave.
            client = self.send()
            self.countdown()
            program.send_signal(signal.SIGTERM)
            self.expect_gone(program)
            seen = json.loads(client.communicate(timeout=30)[0])
            self.assertNotEqual(seen["replies"][-1][:2], ["data", 250], seen)
            self.assertEqual(self.sink_count(), delivered + 1)
            self.assertFalse(listening(self.smtp_port))
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()

        # Exit from the menu while the proxy runs: status 0 and nothing left behind.
        program = self.start_program()
        try:
            self.open_menu()
            self.desktop.keys("Down", "Down", "Down", "Return")
            wait_until("the proxy to serve", lambda: listening(self.pop_port))
            self.open_menu()
            # Running: Stop, About... and Exit are the usable items; Up reaches the last.
            self.desktop.keys("Up", "Return")
            self.expect_gone(program)
            self.assertFalse(listening(self.pop_port))
            leftovers = subprocess.run(["pgrep", "-f", f"^{options.binary}"], capture_output=True)
            self.assertEqual(leftovers.stdout, b"")
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()

    def test_settings_from_the_menu_are_saved_and_applied(self):
        settings_file = self.store / "mailvane_ini.json"
        saved = settings_file.read_text()
        program = self.start_program()
        try:
            self.open_menu()
            self.desktop.keys("Down", "Return")  # Settings... is the first usable item
            dialog = self.desktop.geometry(wait_until(
                "the Settings dialog", lambda: self.desktop.windows("--name", "^Settings$"))[0])
            self.desktop.screenshot("settings.png", f"{dialog['WIDTH']}x{dialog['HEIGHT']}+{dialog['X']}+{dialog['Y']}")
            x, y = dialog["X"], dialog["Y"]
            # The "Block SMTP" page, then "-" of the send delay twice: 2 becomes 0.
            self.desktop.click(x + 218, y + 26)
            time.sleep(0.5)
            for _ in range(SEND_DELAY):
                self.desktop.click(x + 161, y + 117)
            self.desktop.click(x + dialog["WIDTH"] - 56, y + dialog["HEIGHT"] - 26)  # OK
            wait_until("the dialog to close", lambda: not self.desktop.windows("--name", "^Settings$"))
            self.assertEqual(json.loads(settings_file.read_text())["send_delay"], 0)
            self.assertEqual(os.stat(settings_file).st_mode & 0o777, 0o600)

            # Applied at once: with no delay the message leaves without a countdown.
            self.open_menu()
            self.desktop.keys("Down", "Down", "Down", "Return")
            wait_until("the proxy to serve", lambda: listening(self.smtp_port))
            before = self.sink_count()
            seen = json.loads(self.send().communicate(timeout=30)[0])
            self.assertEqual(seen["replies"][-2][:2], ["data", 250], seen)
            self.assertEqual(self.desktop.windows("--name", "Delay Sending"), [])
            wait_until("the sink", lambda: self.sink_count() == before + 1)

            # SIGTERM while a modal dialog is open ends the program as Exit does.
            self.open_menu()
            self.desktop.keys("Down", "Return")  # running: Stop is the first usable item
            wait_until("the proxy to stop", lambda: not listening(self.smtp_port))
            self.open_menu()
            self.desktop.keys("Down", "Return")
            wait_until("the Settings dialog", lambda: self.desktop.windows("--name", "^Settings$"))
            program.send_signal(signal.SIGTERM)
            self.expect_gone(program)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            settings_file.write_text(saved)

    def test_monitor_from_the_menu_shows_a_real_login_in_two_colours(self):
        program = self.start_program()
        try:
            self.open_menu()
            self.desktop.keys("Down", "Down", "Return")  # Monitor... is the second usable item
            window = self.desktop.geometry(wait_until(
                "the Monitor window", lambda: self.desktop.windows("--name", "^Monitor$"))[0])
            x, y, w, h = window["X"], window["Y"], window["WIDTH"], window["HEIGHT"]
            self.desktop.click(x + w - 238, y + h - 28)  # Start

            def connect():
                # No probe connection first: it would show in the log as a client that left.
                try:
                    return poplib.POP3("127.0.0.1", self.pop_port, timeout=30)
                except ConnectionRefusedError:
                    return None
            mailbox = wait_until("the proxy to serve", connect)
            mailbox.user(ALICE)
            mailbox.pass_("any password")
            count, _ = mailbox.stat()
            self.assertGreater(count, 0)
            mailbox.quit()
            time.sleep(0.5)  # a few flushes of the log

            shot = Path(options.screenshots or self.home) / "monitor.png"
            subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", str(shot)],
                           env=self.desktop.env, check=True)
            colours = subprocess.run(["convert", str(shot), "-format", "%c", "histogram:info:-"],
                                     capture_output=True, text=True, check=True).stdout
            # Lines to the mail client in magenta, the others in the normal text colour.
            self.assertIn("#CC00CC", colours.upper())
            self.assertRegex(colours.upper(), r"#(000000|2E3436|1A1A1A|3C3C3C)")

            self.desktop.click(x + w - 58, y + h - 28)  # Close stops the proxy
            wait_until("the proxy to stop", lambda: not listening(self.pop_port))
            wait_until("the window to close", lambda: not self.desktop.windows("--name", "^Monitor$"))
            self.open_menu()
            self.desktop.keys("Up", "Return")  # Exit
            self.expect_gone(program)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()

    def test_tray_items_work_while_a_window_is_open(self):
        # (window, keys that open it from the stopped menu, keys to Start with it open)
        cases = [("Settings", ("Down", "Return"), ("Down", "Down", "Down", "Return")),
                 # With the Monitor open, "Settings..." and "Monitor..." are disabled.
                 ("Monitor", ("Down", "Down", "Return"), ("Down", "Return"))]
        for title, open_keys, start_keys in cases:
            with self.subTest(window=title):
                program = self.start_program()
                try:
                    self.open_menu()
                    self.desktop.keys(*open_keys)
                    wait_until(f"the {title} window", lambda: self.desktop.windows("--name", f"^{title}$"))

                    self.open_menu()
                    self.desktop.keys(*start_keys)
                    wait_until("the proxy to serve", lambda: listening(self.pop_port))
                    self.open_menu()
                    self.desktop.keys("Down", "Return")  # running: Stop is the first usable item
                    wait_until("the proxy to stop", lambda: not listening(self.pop_port))
                    if title == "Settings":
                        # A second "Settings..." brings the open one up instead of another.
                        self.open_menu()
                        self.desktop.keys("Down", "Return")
                        time.sleep(0.5)
                        self.assertEqual(len(self.desktop.windows("--name", "^Settings$")), 1)

                    # Exit ends the open window as Cancel would, and the program with status 0.
                    self.open_menu()
                    self.desktop.keys("Up", "Return")
                    self.expect_gone(program)
                finally:
                    if program.poll() is None:
                        program.kill()
                        program.wait()
                    program.stdout.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--screenshots")
    options, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
