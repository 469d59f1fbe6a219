#!/usr/bin/env python3
"""The Windows installer, run under Wine in a Wine prefix of its own.

    tests/windows/test_installer.py build-windows/mailvane-<version>-setup.exe

Installs silently, checks the installed files, the Start-menu shortcut, the uninstall entry and
the login start (only when asked for with /AUTOSTART), runs both installed programs, then
uninstalls silently and checks that everything is gone except the user's settings, which go only
with /REMOVEDATA. Needs wine64 and Xvfb; the prefix (under /tmp) is removed at the end.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

WINE_DIR = "/usr/lib/wine"
WINE = os.path.join(WINE_DIR, "wine64")
WINESERVER = os.path.join(WINE_DIR, "wineserver")
SETUP = None  # set from the command line

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Mailvane"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
INSTALLED = ["mailvane.exe", "vaneproxy.exe", "mailvane.ico", "THIRD-PARTY.txt", "guide.txt",
             "Uninstall.exe", os.path.join("locale", "de", "LC_MESSAGES", "mailvane.mo")]


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="mailvane-installer-")
        cls.prefix = os.path.join(cls.root, "prefix")
        cls.xvfb = None
        # HOME too: Wine links the profile's Desktop and Documents to $HOME's, and nothing of this
        # test may land in the real one. No Gecko/Mono prompts, no menu entries on the Linux desktop.
        cls.env = dict(os.environ, WINEPREFIX=cls.prefix, WINEDEBUG="-all", HOME=cls.root,
                       WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", LC_ALL="C.UTF-8")
        cls.env.pop("DISPLAY", None)
        try:
            cls.wine(["wineboot", "--init"], timeout=180)
            cls.wait_wine()
            users = [u for u in os.listdir(os.path.join(cls.prefix, "drive_c", "users")) if u != "Public"]
            if len(users) != 1:
                raise RuntimeError(f"expected one user profile in the prefix, found {users}")
            cls.user = users[0]
            cls.profile = os.path.join(cls.prefix, "drive_c", "users", cls.user)
            cls.instdir = os.path.join(cls.profile, "AppData", "Local", "Programs", "Mailvane")
            cls.instdir_win = rf"C:\users\{cls.user}\AppData\Local\Programs\Mailvane"
            cls.shortcut = os.path.join(cls.profile, "AppData", "Roaming", "Microsoft", "Windows",
                                        "Start Menu", "Programs", "Mailvane.lnk")
            cls.datadir = os.path.join(cls.profile, "AppData", "Roaming", "Mailvane")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        # Newest first: the prefix's Windows processes, then the X server they drew on.
        subprocess.run([WINESERVER, "-k"], env=cls.env, timeout=60, check=False)
        if cls.xvfb is not None:
            cls.xvfb.terminate()
            try:
                cls.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                cls.xvfb.kill()
                cls.xvfb.wait()
        shutil.rmtree(cls.root, ignore_errors=True)

    # --- helpers ----------------------------------------------------------------------------------
    @classmethod
    def wine(cls, args, timeout=120, env=None):
        return subprocess.run([WINE] + args, env=env or cls.env, capture_output=True, timeout=timeout)

    @classmethod
    def wait_wine(cls):
        """Until every process of the prefix has ended (the uninstaller runs on as a copy of itself
        in %TEMP% after Uninstall.exe returns) and the registry is on disk."""
        subprocess.run([WINESERVER, "-w"], env=cls.env, timeout=120, check=True)

    def reg_values(self, key):
        """The values of a registry key as {name: (type, data)}, or None when the key is missing."""
        done = self.wine(["reg", "query", key])
        if done.returncode != 0:
            return None
        values = {}
        for line in done.stdout.decode("utf-8", "replace").splitlines():
            m = re.match(r"^\s+(.*?)\s+(REG_\w+)\s+(.*?)\s*$", line)
            if m:
                values[m.group(1)] = (m.group(2), m.group(3))
        return values

    def install(self, *options):
        done = self.wine([SETUP, "/S", *options], timeout=300)
        self.assertEqual(done.returncode, 0, f"setup {options} failed: {done.stderr.decode(errors='replace')}")
        self.wait_wine()

    def uninstall(self, *options):
        done = self.wine([self.instdir_win + r"\Uninstall.exe", "/S", *options])
        self.assertEqual(done.returncode, 0, f"uninstall {options} failed: {done.stderr.decode(errors='replace')}")
        self.wait_wine()

    def put_settings(self):
        os.makedirs(self.datadir, exist_ok=True)
        settings = os.path.join(self.datadir, "settings.json")
        with open(settings, "w", encoding="utf-8") as f:
            f.write('{"kept": true}\n')
        return settings

    def start_display(self):
        if self.xvfb is None:
            read, write = os.pipe()
            type(self).xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                                                "-nolisten", "tcp"], pass_fds=(write,),
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write)
            with os.fdopen(read) as r:
                number = r.readline().strip()
            if not number:
                raise RuntimeError("Xvfb did not start")
            type(self).display = ":" + number
        return self.display

    def assert_gone(self):
        self.assertFalse(os.path.exists(self.instdir), f"left behind: {os.listdir(self.instdir) if os.path.isdir(self.instdir) else ''}")
        self.assertFalse(os.path.exists(self.shortcut), "Start-menu shortcut left behind")
        self.assertIsNone(self.reg_values(UNINSTALL_KEY), "uninstall key left behind")
        self.assertNotIn("Mailvane", self.reg_values(RUN_KEY) or {}, "Run value left behind")

    # --- tests (in name order: each leaves the prefix as the next expects it) ---------------------
    def test_1_install_run_uninstall_keeps_settings(self):
        self.install()
        for name in INSTALLED:
            self.assertTrue(os.path.isfile(os.path.join(self.instdir, name)), f"{name} not installed")
        # Stripped: the installed programs are far smaller than the build folder's.
        build = os.path.dirname(os.path.abspath(SETUP))
        for exe in ("mailvane.exe", "vaneproxy.exe"):
            built = os.path.join(build, exe)
            if os.path.isfile(built):
                self.assertLess(os.path.getsize(os.path.join(self.instdir, exe)), os.path.getsize(built) // 2,
                                f"{exe} was installed with its symbols")
        self.assertTrue(os.path.isfile(self.shortcut), "no Start-menu shortcut")

        values = self.reg_values(UNINSTALL_KEY)
        self.assertIsNotNone(values, "no uninstall key")
        version = re.search(r"mailvane-([0-9.]+)-setup\.exe$", SETUP).group(1)
        self.assertEqual(values.get("DisplayName"), ("REG_SZ", "Mailvane"))
        self.assertEqual(values.get("DisplayVersion"), ("REG_SZ", version))
        self.assertEqual(values.get("Publisher"), ("REG_SZ", "the Mailvane developers"))
        self.assertEqual(values.get("InstallLocation"), ("REG_SZ", self.instdir_win))
        self.assertEqual(values.get("UninstallString"), ("REG_SZ", f'"{self.instdir_win}\\Uninstall.exe"'))
        self.assertEqual(values.get("QuietUninstallString"), ("REG_SZ", f'"{self.instdir_win}\\Uninstall.exe" /S'))
        self.assertEqual(values.get("DisplayIcon"), ("REG_SZ", self.instdir_win + r"\mailvane.ico"))
        self.assertEqual(values.get("NoModify"), ("REG_DWORD", "0x1"))
        self.assertEqual(values.get("NoRepair"), ("REG_DWORD", "0x1"))
        self.assertEqual(values.get("EstimatedSize", ("",))[0], "REG_DWORD")
        size_kib = int(values["EstimatedSize"][1], 16)
        self.assertGreater(size_kib, 1024, "EstimatedSize is not the installed size in KiB")
        # Login start is off unless asked for.
        self.assertNotIn("Mailvane", self.reg_values(RUN_KEY) or {})

        # The headless proxy runs and explains itself.
        done = self.wine([self.instdir_win + r"\vaneproxy.exe", "--help"], timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        self.assertIn("usage", (done.stdout + done.stderr).decode(errors="replace").lower())

        # The tray program starts, keeps running, and ends when asked to as Windows asks programs to.
        env = dict(self.env, DISPLAY=self.start_display())
        log_path = os.path.join(self.root, "mailvane.log")
        with open(log_path, "wb") as log:
            tray = subprocess.Popen([WINE, self.instdir_win + r"\mailvane.exe"], env=env,
                                    stdout=log, stderr=subprocess.STDOUT)
        try:
            time.sleep(6)
            if tray.poll() is not None:
                with open(log_path, "rb") as log:
                    self.fail(f"mailvane.exe ended at once ({tray.returncode}): {log.read().decode(errors='replace')[-2000:]}")
            done = self.wine(["taskkill", "/IM", "mailvane.exe"], env=env, timeout=60)
            self.assertEqual(done.returncode, 0, (done.stdout + done.stderr).decode(errors="replace"))
            try:
                tray.wait(30)
            except subprocess.TimeoutExpired:
                self.fail("mailvane.exe did not end after taskkill")
        finally:
            if tray.poll() is None:
                self.wine(["taskkill", "/F", "/IM", "mailvane.exe"], env=env, timeout=60)
                try:
                    tray.wait(15)
                except subprocess.TimeoutExpired:
                    tray.kill()
                    tray.wait()
        self.wait_wine()

        settings = self.put_settings()
        self.uninstall()
        self.assert_gone()
        self.assertTrue(os.path.isfile(settings), "a plain uninstall removed the user's settings")

    def test_2_autostart_only_when_chosen(self):
        self.install("/AUTOSTART")
        run = self.reg_values(RUN_KEY) or {}
        self.assertEqual(run.get("Mailvane"), ("REG_SZ", f'"{self.instdir_win}\\mailvane.exe"'))
        # Installing again without it takes the login start back.
        self.install()
        self.assertNotIn("Mailvane", self.reg_values(RUN_KEY) or {})
        self.install("/AUTOSTART")
        self.assertIn("Mailvane", self.reg_values(RUN_KEY) or {})

        settings = self.put_settings()
        self.uninstall("/REMOVEDATA")
        self.assert_gone()
        self.assertFalse(os.path.exists(settings), "/REMOVEDATA kept the settings")
        self.assertFalse(os.path.exists(self.datadir), "/REMOVEDATA kept the settings folder")


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.isfile(sys.argv[1]):
        sys.exit("usage: test_installer.py <mailvane-<version>-setup.exe> [unittest options]")
    SETUP = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
