#!/usr/bin/python3
"""The Statistics window as a screen reader meets it, asked through a real
AT-SPI bus: opened from the View menu with real keys, its figures are a
table whose cells the bus hands out, the same figures kestrix2-watch
--stats --csv prints for the same history. The history is the real
watcher's, recorded beside the host's board before the monitor starts.

  stats_atspi_test.py --monitor PATH --host PATH --watch PATH --xvfb PATH --dbus-daemon PATH --xdotool PATH
"""
import argparse
import csv
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import gi

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import kxsession  # noqa: E402
from atspi_test import children, walk, wait_for  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

ARGS = None


class StatisticsWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kx-stats-atspi-")
        board = os.path.join(cls.dir, "board.dat")
        subprocess.run([ARGS.host, "--create", "--once", "--quiet", "--nodes", "5", "--seed", "22",
                        "--write-ini", cls.dir, board], check=True)
        cls.monitor = None
        cls.session = kxsession.XSession(ARGS.xvfb, ARGS.dbus_daemon)
        cls.addClassCleanup(cls._stop_all)
        state = os.path.join(cls.dir, "state")
        cls.db = os.path.join(state, "kestrix2", "history.db")
        # The watcher's first round records the callers on the board; it is
        # stopped once that round is in the history.
        watcher = kxsession.spawn([ARGS.watch, "--file", board], env=dict(os.environ, XDG_STATE_HOME=state),
                                  cwd=cls.dir, stderr_path=os.path.join(cls.dir, "watch.err"))
        wait_for("the watcher's first round", lambda: os.path.exists(cls.db) and cls._cli_total() is not None,
                 bound=kxsession.START_BOUND)
        kxsession.stop(watcher)
        why = cls.session.start()
        if why:
            raise AssertionError(why)
        cls.session.export()
        cls.env = dict(cls.session.env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                       XDG_STATE_HOME=state)
        cls.monitor = kxsession.spawn([ARGS.monitor], env=cls.env, cwd=cls.dir,
                                      stderr_path=os.path.join(cls.dir, "monitor.err"))
        desktop = Atspi.get_desktop(0)

        def find_app():
            for app in children(desktop):
                try:
                    if app.get_process_id() == cls.monitor.pid and app.get_child_count() > 0:
                        return app
                except GLib.Error:
                    pass
            return None

        try:
            cls.app = wait_for("the monitor on the accessibility bus", find_app, bound=kxsession.START_BOUND)
        except AssertionError:
            raise AssertionError(kxsession.not_started("kestrix2 (on the accessibility bus)", cls.monitor))

    @classmethod
    def _cli(cls):
        out = subprocess.run([ARGS.watch, "--stats", "--csv", "--db", cls.db], capture_output=True, text=True)
        if out.returncode != 0:
            return None
        return {(r["table"], r["key"], r["field"]): r["value"] for r in csv.DictReader(io.StringIO(out.stdout))}

    @classmethod
    def _cli_total(cls):
        figures = cls._cli()
        return figures and figures[("total", "", "calls")] != "0" and figures or None

    @classmethod
    def _stop_all(cls):
        kxsession.stop(cls.monitor)
        cls.session.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def key(self, *keys):
        subprocess.run([ARGS.xdotool, "key", "--delay", "80", *keys], env=self.env, check=True)

    def test_table_tells_the_cli_figures(self):
        wait_for("the main window", lambda: any(c.get_role_name() == "frame" for c in children(self.app)))
        self.key("alt+v", "s")
        window = wait_for("the Statistics window", lambda: next(
            (c for c in children(self.app) if c.get_role_name() == "frame" and c.get_name() == "Statistics"), None))
        # Told figure by figure, as a screen reader reads it: a list whose
        # items are the rows, each number after its heading.
        table = wait_for("its table", lambda: next(
            (a for a in walk(window) if a.get_role_name() == "list"), None))
        wait_for("rows in the table", lambda: table.get_child_count() > 0)
        headings = ["Figure", "Calls", "Minutes", "Used %", "Peak", "First-time"]

        def cells(name):
            """A row's cells by heading; a cell that shows nothing is not read."""
            out = {}
            for part in name.split(", "):
                heading = next((h for h in headings if part.startswith(h + ": ")), None)
                if heading is None:  # a figure's own text that holds ", "
                    out[last] += ", " + part
                    continue
                out[heading] = part[len(heading) + 2:]
                last = heading
            return out

        rows = [cells(table.get_child_at_index(i).get_name()) for i in range(table.get_child_count())]
        self.assertEqual(list(rows[0]), headings, "the totals have every column, each under its heading")

        def row(figure):
            found = next((r for r in rows if r.get("Figure") == figure), None)
            return found and [found.get(h, "") for h in headings[1:]]

        cli = self._cli()
        fields = ["calls", "minutes", "percent", "peak", "first_time"]
        self.assertEqual(row("Total"), [cli[("total", "", f)] for f in fields])
        days = sorted(k for (t, k, f) in cli if t == "day" and f == "calls")
        self.assertEqual(len(days), 30)
        today = days[-1]
        self.assertEqual(row(today), [cli[("day", today, f)] for f in fields])
        self.assertEqual(row("Node 5")[:3], [cli[("node", "5", f)] for f in fields[:3]])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("monitor", "host", "watch", "xvfb", "dbus-daemon", "xdotool"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
