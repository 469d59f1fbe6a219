#!/usr/bin/python3
"""The Windows tray program (mailvane.exe) under Wine, as a user meets it on an X desktop: its icon
docks into the X tray, a right click opens the menu, Exit from the menu ends the program with
status 0.

    tray_wine.py WINDOWS_BUILD_DIR [--screenshots DIR] [unittest options]

Needs /usr/lib/wine/wine64, Xvfb, trayer, xdotool, xwininfo and (for --screenshots) ImageMagick's
import. The test makes a Wine prefix, a display and a tray host of its own and removes them.

Under Wine the tray icon is not a window of the program: Wine's explorer.exe owns the notification
area and docks one XEmbed window per icon into the X tray. The menu, though, is the program's own
popup window. The exit status of the Windows program is that of the wine64 process.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "peers"))
from harness import free_port, wait_until  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
WINE_START_TIMEOUT = 60.0  # from the start of wine64 to the icon in the tray, first start of a prefix
MENU_TIMEOUT = 10.0
EXIT_TIMEOUT = 30.0
CLICK_TRIES = 3  # a click in the moment the icon docks can be lost; the menu never opens twice
ICON_MAX = 48    # tray icons are small; explorer.exe's desktop and helper windows are not

options = None  # parsed command line




def end_process(process, timeout=10):
    """Ends a process this test started: politely first, then for good."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


# One line of `xwininfo -tree`: id, name, optional (instance class), then WxH+x+y and absolute +X+Y.
TREE_LINE = re.compile(r'^\s*(0x[0-9a-f]+) (?:"[^"]*"|\(has no name\)):\s*(?:\("([^"]*)" "([^"]*)"\))?'
                       r'\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+)\s*$')


class TrayUnderWineTest(unittest.TestCase):
    def setUp(self):
        self.exe = options.build_dir / "mailvane.exe"
        for needed in (self.exe, Path(WINE), Path(WINESERVER)):
            if not needed.exists():
                raise RuntimeError(f"{needed} is missing")
        for tool in ("Xvfb", "trayer", "xdotool", "xwininfo"):
            if shutil.which(tool) is None:
                raise RuntimeError(f"{tool} is not installed")

        # Cleanups run newest first: the program, the prefix's other Windows processes, the tray
        # host, then the display they all draw on (without it first, Wine would die of an X error
        # instead of ending), and last the folder.
        self.root = Path(tempfile.mkdtemp(prefix="mailvane-tray-wine-", dir="/tmp"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.prefix = self.root / "prefix"
        # HOME too: Wine links the profile's folders to $HOME's. No Mono or Gecko installers, no
        # menu entries on the Linux side.
        self.env = dict(os.environ, WINEPREFIX=str(self.prefix), WINEDEBUG="-all", HOME=str(self.root),
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", LANGUAGE="en",
                        LC_ALL="C.UTF-8")
        self.env.pop("DISPLAY", None)
        self.xvfb = self.trayer = self.program = self.log = None
        self.addCleanup(self.end_all)

        subprocess.run([WINE, "wineboot", "--init"], env=self.env, check=True, timeout=180,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The prefix's first wineserver has no display; the program's must start with one.
        subprocess.run([WINESERVER, "-w"], env=self.env, check=True, timeout=120)
        users = [d for d in (self.prefix / "drive_c" / "users").iterdir() if d.name != "Public"]
        if len(users) != 1:
            raise RuntimeError(f"expected one user in the new prefix, found {users}")
        # %APPDATA%\Mailvane. Ports of nobody's, so that a Start by mistake would not meet another
        # program; not started at launch, so the menu is the stopped one.
        store = users[0] / "AppData" / "Roaming" / "Mailvane"
        store.mkdir(parents=True)
        (store / "mailvane_ini.json").write_text(json.dumps({
            "email": "", "built_in": False, "path": "",
            "smtp": True, "smtp_port": free_port(), "pop": True, "pop_port": free_port(),
            "imap": True, "imap_port": free_port(), "start_init": False, "to_cc_max": 10,
            "to_cc_exclude": "", "send_delay": 0, "remove_header": False}))

        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number
        self.trayer = subprocess.Popen(["trayer", "--edge", "bottom"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.panel = wait_until("trayer's panel", self.find_panel, 15)

    def end_all(self):
        if self.program is not None:
            end_process(self.program)
        # Only this prefix's wineserver, and with it whatever Windows processes it still has.
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end_process(self.trayer)
        end_process(self.xvfb)
        if self.log is not None:
            self.log.close()

    # -- the display -----------------------------------------------------------------------------

    def run_x(self, *command):
        return subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=30).stdout

    def find_panel(self):
        """trayer's panel window (instance "panel", class "trayer"), which the icons dock into."""
        for line in self.run_x("xwininfo", "-root", "-children").splitlines():
            if '("panel" "trayer")' in line:
                return line.split()[0]
        return None

    def docked(self):
        """The windows docked in the tray as (id, instance, x, y, width, height), screen positions."""
        found = []
        for line in self.run_x("xwininfo", "-id", self.panel, "-tree").splitlines():
            m = TREE_LINE.match(line)
            if m and m.group(2):
                found.append((m.group(1), m.group(2), int(m.group(6)), int(m.group(7)),
                              int(m.group(4)), int(m.group(5))))
        return found

    def tray_icon(self):
        def find():
            for window, instance, x, y, width, height in self.docked():
                if instance == "explorer.exe" and 0 < width <= ICON_MAX and 0 < height <= ICON_MAX:
                    return {"id": window, "x": x, "y": y, "width": width, "height": height}
            self.assertIsNone(self.program.poll(), f"mailvane.exe ended before its icon came:\n{self.output()}")
            return None
        return wait_until("the tray icon of mailvane.exe", find, WINE_START_TIMEOUT,
                          lambda: "the tray holds:\n" + self.run_x("xwininfo", "-id", self.panel, "-tree")
                          + "\nprogram output:\n" + self.output())

    def program_windows(self):
        """The visible windows of the program itself (Wine names their class after the .exe)."""
        return set(self.run_x("xdotool", "search", "--onlyvisible", "--class", r"^mailvane\.exe$").split())

    def geometry(self, window):
        values = dict(w.split("=") for w in self.run_x("xdotool", "getwindowgeometry", "--shell", window).split()
                      if "=" in w)
        return {k: int(v) for k, v in values.items() if k in ("X", "Y", "WIDTH", "HEIGHT")}

    def xdotool(self, *args):
        self.run_x("xdotool", *args)

    def screenshot(self, name):
        if options.screenshots:
            self.run_x("import", "-window", "root", str(Path(options.screenshots) / name))

    def output(self):
        self.log.flush()
        return (self.root / "mailvane.log").read_text(errors="replace")[-4000:]

    # -- the user's way ----------------------------------------------------------------------------

    def test_icon_in_the_tray_menu_by_right_click_and_exit_ends_with_status_0(self):
        # Nothing of Wine's runs yet: whatever docks from now on is the program's.
        self.assertEqual(self.docked(), [], "the tray is not empty before the program starts")
        self.log = open(self.root / "mailvane.log", "wb")
        self.program = subprocess.Popen([WINE, str(self.exe)], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        icon = self.tray_icon()
        self.screenshot("wine-tray-icon.png")

        # A right click on the icon opens the menu: a new visible popup of the program's.
        menu = None
        for _ in range(CLICK_TRIES):
            before = self.program_windows()
            self.xdotool("mousemove", str(icon["x"] + icon["width"] // 2), str(icon["y"] + icon["height"] // 2))
            time.sleep(0.15)
            self.xdotool("click", "3")
            try:
                menu = wait_until("the tray menu", lambda: self.program_windows() - before, MENU_TIMEOUT / CLICK_TRIES)
                break
            except AssertionError:
                self.assertIsNone(self.program.poll(), f"mailvane.exe ended after the click:\n{self.output()}")
                icon = self.tray_icon()  # the icon may have been docked anew
        self.assertIsNotNone(menu, f"no menu opened after {CLICK_TRIES} right clicks on the icon at {icon}\n"
                                   f"program output:\n{self.output()}")
        self.assertEqual(len(menu), 1, f"more than one new window after the click: {menu}")
        menu = menu.pop()
        g = self.geometry(menu)
        # Six items and four separators stacked: taller than wide, and beside the icon.
        self.assertGreater(g["HEIGHT"], g["WIDTH"], f"the new window is not the tray menu: {g}")
        self.assertLess(abs(g["X"] - icon["x"]), 200, f"the menu opened away from the icon: {g}, icon {icon}")
        self.screenshot("wine-tray-menu.png")

        # Keys go to the window under the pointer (no window manager): the pointer goes onto the
        # menu's frame, where it selects no item. End selects the last item, Exit, wherever the
        # selection was.
        self.xdotool("mousemove", str(g["X"] + 2), str(g["Y"] + 2))
        time.sleep(0.15)
        self.xdotool("key", "End")
        time.sleep(0.2)
        self.screenshot("wine-tray-exit-chosen.png")
        self.xdotool("key", "Return")

        try:
            status = self.program.wait(timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            status = None
        self.assertIsNotNone(status, f"mailvane.exe still runs {EXIT_TIMEOUT:.0f} s after Exit was chosen; "
                                     f"its visible windows: {sorted(self.program_windows())}\n"
                                     f"program output:\n{self.output()}")
        self.assertEqual(status, 0, f"mailvane.exe ended with status {status}:\n{self.output()}")
        # The icon goes with the program, not only at the tray host's next look.
        wait_until("the icon to leave the tray", lambda: not any(d[1] == "explorer.exe" for d in self.docked()),
                   15, lambda: self.run_x("xwininfo", "-id", self.panel, "-tree"))
        # Nothing of the program's keeps the prefix alive: its wineserver ends by itself.
        try:
            subprocess.run([WINESERVER, "-w"], env=self.env, check=True, timeout=60)
            lingering = False
        except subprocess.TimeoutExpired:
            lingering = True
        self.assertFalse(lingering, "the prefix's Windows processes still run a minute after mailvane.exe ended")


def main():
    global options
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build_dir", type=Path, help="the Windows build folder (holds mailvane.exe)")
    parser.add_argument("--screenshots", help="a folder for screenshots of the icon and the menu")
    options, rest = parser.parse_known_args()
    options.build_dir = options.build_dir.resolve()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
