#!/usr/bin/python3
"""What a blind sysop hears from Orca while running the board with Kestrix/2.

The real screen reader (Orca 43) on a private desktop (orca_session.py),
the monitor over a five-node board that this test writes itself, and real
keys (xdotool). Each check presses what a user presses and waits for what
Orca says; a wait that runs out says what was heard instead. The AT-SPI bus
is asked only to learn that the list has shown a change (to be sure that
something was not said), never for what is said.

  orca_test.py --monitor PATH --host PATH --watch PATH --xdotool PATH --xvfb PATH --dbus-daemon PATH --openbox PATH
               --orca PATH --script PATH
"""
import argparse
import json
import math
import os
import re
import struct
import subprocess
import sys
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orca_session import Desktop, kxsession, wait_until  # noqa: E402

ARGS = None
NODES = 5
RECORD = 189
OPERATION = (55, 49)  # offset and width of the operation text in a record
LAST_UPDATE = 185  # offset of the seconds since midnight of the last update


def record_offset(node):
    return 6 + 2 * math.ceil(NODES / 8) + (node - 1) * RECORD


def set_operation(path, node, text):
    """Writes one node's operation text as the host does: its bytes alone."""
    at, width = OPERATION
    data = text.encode("ascii")[: width - 1].ljust(width, b"\0")
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, data, record_offset(node) + at)
    finally:
        os.close(fd)


def last_update(path, node):
    with open(path, "rb") as f:
        f.seek(record_offset(node) + LAST_UPDATE)
        (seconds,) = struct.unpack("<i", f.read(4))
    return "%02d:%02d:%02d" % (seconds // 3600, seconds % 3600 // 60, seconds % 60)


class Orca(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desk = Desktop(ARGS.xvfb, ARGS.dbus_daemon, ARGS.openbox, ARGS.orca, ARGS.script)
        try:
            cls.dir = os.path.join(cls.desk.dir, "board")
            os.mkdir(cls.dir)
            cls.board = os.path.join(cls.dir, "board.dat")
            subprocess.run([ARGS.host, "--create", "--once", "--quiet", "--nodes", str(NODES), "--seed", "22",
                            "--write-ini", cls.dir, "--interval", "100", cls.board], check=True)
            env = dict(cls.desk.env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                       QT_ACCESSIBILITY="1")
            cls.desk.start_listening()
            cls.monitor = kxsession.spawn([ARGS.monitor], env=env, cwd=cls.dir,
                                          stderr_path=os.path.join(cls.desk.dir, "kestrix2.err"))
        except BaseException:
            cls.desk.close()
            raise

    @classmethod
    def tearDownClass(cls):
        kxsession.stop(cls.monitor)
        cls.desk.close()

    def setUp(self):
        # A check that failed with a menu, box or window open leaves it to
        # the next: Escape closes a menu and each box, Alt+F4 a window.
        if self.menu_open():
            self.key("Escape", "Escape")
            wait_until("the menu left open to close", lambda: not self.menu_open(), bound=20)
        for _ in range(3):
            extra = self.open_windows()
            if not extra:
                return
            self.key("Escape" if extra[0] in ("alert", "dialog") else "alt+F4")
            wait_until("the windows left open to close", lambda: len(self.open_windows()) < len(extra), bound=20)

    # ---- helpers ----------------------------------------------------------------

    def app(self):
        """The monitor on the AT-SPI bus, its accounts read afresh."""
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_process_id() == self.monitor.pid:
                    app.clear_cache()
                    return app
            except GLib.Error:
                pass
        return None

    def open_windows(self):
        """The roles of the monitor's windows showing beside the main one."""
        app = self.app()
        out = []
        try:
            for i in range(app.get_child_count() if app else 0):
                w = app.get_child_at_index(i)
                if w and w.get_name() != "Kestrix/2 v1.12" and w.get_state_set().contains(Atspi.StateType.SHOWING):
                    out.append(w.get_role_name())
        except GLib.Error:
            pass
        return out

    def find_on_bus(self, match, root=None, descend=lambda acc: True):
        """The first account under `root` (the monitor's) that `match`es,
        looked for depth first, 50 children at most of each; or None."""
        try:
            stack = [root or self.app()]
            while stack:
                acc = stack.pop()
                if acc is None:
                    continue
                if match(acc):
                    return acc
                if descend(acc):
                    stack.extend(acc.get_child_at_index(j) for j in range(min(acc.get_child_count(), 50)))
        except GLib.Error:
            return None
        return None

    def menu_open(self):
        """Whether one of the monitor's menus is showing, asked of the bus."""
        return self.find_on_bus(lambda acc: acc.get_role_name() == "popup menu" and acc.get_state_set().contains(
            Atspi.StateType.SHOWING), descend=lambda acc: acc.get_role_name() not in ("list", "table")) is not None

    def key(self, *keys):
        subprocess.run([ARGS.xdotool, "key", "--delay", "80", *keys], env=self.desk.env, check=True)

    def press(self, *keys):
        """Presses keys; what Orca says from then on is `heard()`."""
        self.desk.start_listening()
        self.key(*keys)

    def heard(self):
        return self.desk.heard()

    def wait_heard(self, what, pattern):
        """Waits until Orca says something matching `pattern`; returns it."""
        rx = re.compile(pattern)

        def said():
            if self.monitor.poll() is not None:
                raise AssertionError("the monitor ended (%d)" % self.monitor.returncode)
            return next((u for u in self.heard() if rx.search(u)), None)

        return wait_until(what, said, describe=self.what_happened)

    def what_happened(self):
        return "Orca said: %r\nOrca's events since:\n%s" % (self.heard(), self.desk.events())

    def wait_line(self, node, what):
        """Waits until Orca reads node `node`'s line; returns it."""
        return self.wait_heard(what, r"^Node %d: " % node)

    def select(self, node):
        """Puts the cursor on node `node`'s line from another, so that Orca reads it."""
        self.press("End", "Home", *(["Down"] * (node - 1)))
        wait_until("the cursor on node %d's line" % node, lambda: (lambda lines: lines and lines[-1].startswith(
            "Node %d: " % node))([u for u in self.heard() if u.startswith("Node ")]),
            describe=self.what_happened)

    def shown_line(self, node):
        """Node `node`'s line as the list shows it, asked of the AT-SPI bus."""
        nodes = self.find_on_bus(lambda acc: acc.get_role_name() == "list")
        try:
            row = nodes.get_child_at_index(node - 1) if nodes else None
            return row.get_name() if row else None
        except GLib.Error:
            return None

    def back_on_line(self, node, what):
        """After a box or window: the selected line is read, and the arrows
        move on from it (a dead keyboard says nothing)."""
        self.wait_line(node, "node %d's line read again %s" % (node, what))
        self.press("Down")
        self.wait_line(node + 1, "Down to move on from node %d %s" % (node, what))
        self.press("Up")
        self.wait_line(node, "Up to come back to node %d %s" % (node, what))

    # ---- the checks, in the order a user meets them ------------------------------

    def test_1_start_up_reads_the_line_with_the_cursor(self):
        # The window, the list and then the line the cursor is on: node 1.
        self.wait_line(1, "node 1's line read at start-up")
        said = self.heard()
        self.assertIn("Kestrix/2 v1.12 frame.", said)
        self.assertIn("List with %d items." % NODES, said)

    def test_2_arrows_read_each_line(self):
        self.select(1)
        for key, node in (("Down", 2), ("Down", 3), ("Up", 2), ("End", NODES), ("Home", 1)):
            with self.subTest(key=key):
                self.press(key)
                self.wait_line(node, "%s to read node %d" % (key, node))

    def test_3_a_change_is_read_on_the_selected_line_only(self):
        self.select(2)
        self.desk.start_listening()
        set_operation(self.board, 3, "UNSELECTED NODE CHANGED")
        set_operation(self.board, 2, "READING THE BULLETINS")
        said = self.wait_heard("node 2's new text read out", r"^Node 2: .*READING THE BULLETINS")
        self.assertNotIn("UNSELECTED", " ".join(self.heard()))
        # A later change of node 4 shown means every line was read again
        # since: node 3's change stayed quiet, node 2's was read once.
        set_operation(self.board, 4, "ANOTHER QUIET CHANGE")
        wait_until("node 3's and node 4's lines to show their changes", lambda: all(
            t in (self.shown_line(n) or "") for n, t in ((3, "UNSELECTED"), (4, "ANOTHER QUIET"))))
        heard = self.heard()
        self.assertEqual([u for u in heard if u.startswith("Node ")], [said], heard)
        # The new text is what the cursor reads afterwards too.
        self.press("Down")
        self.wait_heard("node 3's new text read when the cursor comes to it", r"^Node 3: .*UNSELECTED NODE CHANGED")
        self.press("Up")
        self.wait_heard("node 2 read with its new text", r"^Node 2: .*READING THE BULLETINS")

    def test_4_help_and_about_give_the_line_back(self):
        self.select(2)
        for keys, said in (("alt+h", r"^alert Kestrix/2 v1\.12"),
                           # The revision under its heading, read with it.
                           ("alt+a", r"^Product Information dialog .*Current Revision: v1\.12 ")):
            with self.subTest(keys=keys):
                self.press(keys)
                self.wait_heard("the box of %s" % keys, said)
                if keys == "alt+h":
                    text = ("Online help is not currently available.\n\n"
                            "Please read the printed documentation for further assistance.")
                    self.wait_heard("the help box's message", "^" + re.escape(text))
                    self.wait_heard("the help box's button", r"^OK push button")
                    self.assertEqual(self.heard().count(text), 1, self.heard())
                self.press("Return")
                self.back_on_line(2, "after the box of %s" % keys)

    def test_5_a_menu_left_with_escape_then_a_box(self):
        self.select(2)
        self.press("alt+o")
        self.wait_heard("the Options menu", r"^Settings")
        self.press("Escape")
        self.wait_heard("the menu bar", r"^Options")
        self.press("alt+o")
        self.wait_heard("the Options menu again", r"^Settings")
        self.press("Up", "Up")
        self.wait_heard("the Help item", r"^Help")
        self.press("Return")
        self.wait_heard("the Help box", r"^alert Kestrix/2 v1.12")
        self.press("Return")
        self.back_on_line(2, "after the Help box chosen from the menu")
        # Escape twice leaves the menu bar without a box.
        self.press("alt+o")
        self.wait_heard("the Options menu", r"^Settings")
        self.press("Escape", "Escape")
        self.back_on_line(2, "after Escape twice")

    def walk_menu(self, steps):
        """Presses each step's keys in turn and waits for what Orca says of
        the item reached (with the mnemonics on: its name, its letter, its
        key); then checks that Orca said just that, item after item, apart
        from its echo of the keys pressed."""
        self.desk.start_listening()
        spoken = lambda: [u for u in self.heard() if not u.endswith(" ")]  # noqa: E731 (echoes end so)
        expected, at = [], 0
        for keys, said in steps:
            self.key(*keys)
            expected += said

            def reached():
                now = spoken()
                try:
                    return now.index(said[-1], now.index(said[0], at)) + 1
                except ValueError:
                    return None

            at = wait_until("%s read after %s" % (said, keys), reached, describe=self.what_happened)
        self.assertEqual(spoken()[:at], expected)

    def test_5b_menu_items_say_their_keys(self):
        # Each item is read with its mnemonic and the key that chooses it
        # from the window; the View items have none (Alerts said About's
        # Alt+A).
        self.select(2)
        self.walk_menu([(["alt+o"], ["Settings.", "S", "Alt+S."]),
                        (["Down"], ["Quit.", "Q", "Alt+X."]),
                        (["Down"], ["Help.", "H", "Alt+H."]),
                        (["Down"], ["About.", "A", "Alt+A."]),
                        (["Up"], ["Help.", "H", "Alt+H."])])
        self.press("Escape", "Escape")
        self.back_on_line(2, "after the Options menu")
        self.walk_menu([(["alt+v"], ["Alerts checked.", "A"]),
                        (["Down"], ["Last Callers.", "L"]),
                        (["Down"], ["Statistics.", "S"]),
                        (["Up"], ["Last Callers.", "L"])])
        self.press("Escape", "Escape")
        self.back_on_line(2, "after the View menu")

    def callers(self):
        """The sessions the history holds, as the watcher's --last gives them."""
        r = subprocess.run([ARGS.watch, "--last", "--json", "--db", self.history], env=self.desk.env,
                           capture_output=True, text=True)
        try:
            return json.loads(r.stdout) if r.returncode == 0 else []
        except ValueError:
            return []

    def focused_row(self):
        """The name of the Last Callers row with the focus, asked of the bus."""
        row = self.find_on_bus(lambda acc: acc.get_role_name() == "list item" and acc.get_state_set().contains(
            Atspi.StateType.FOCUSED))
        try:
            return row.get_name() if row else None
        except GLib.Error:
            return None

    def test_6_last_callers(self):
        self.history = os.path.join(self.desk.env["HOME"], ".local", "state", "kestrix2", "history.db")
        watch = kxsession.spawn([ARGS.watch, "--file", self.board, "--interval", "100"], env=self.desk.env,
                                cwd=self.dir, stderr_path=os.path.join(self.desk.dir, "watch.err"))
        try:
            wait_until("the watcher to record two callers on now", lambda: len(self.callers()) >= 2)
            self.select(2)
            row = r"^Node: [0-9]+, Caller: [^,]+, .*From: .*, To: on now, Duration: "
            self.press("alt+v")
            self.wait_heard("the View menu", r"^Alerts")
            self.press("l")
            self.wait_heard("the Last Callers window", r"^Last Callers frame")
            # The first row, each cell with its heading, without a key.
            first = self.wait_heard("the first row read with its headings", row)
            self.press("Down")
            second = self.wait_heard("Down to read the second row", row)
            self.assertNotEqual(first.split(", From")[0], second.split(", From")[0])
            # A refresh (the durations count up every second) keeps the place.
            shown = self.focused_row()
            wait_until("a refresh of the rows", lambda: (self.focused_row() or shown) != shown)
            self.press("Up")
            again = self.wait_heard("Up to go back to the first row after a refresh", row)
            self.assertEqual(again.split(", From")[0], first.split(", From")[0])
            self.press("Escape")
            self.back_on_line(2, "after Last Callers closed with Escape")
            self.press("alt+v")
            self.wait_heard("the View menu", r"^Alerts")
            self.press("l")
            self.wait_heard("the first row again", row)
            self.press("alt+F4")
            self.back_on_line(2, "after Last Callers closed with Alt+F4")
        finally:
            kxsession.stop(watch)

    def figures_shown(self):
        """How many rows the Statistics window's table has, asked of the bus."""
        window = self.find_on_bus(lambda acc: acc.get_role_name() == "frame" and acc.get_name() == "Statistics",
                                  descend=lambda acc: acc.get_role_name() == "application")
        table = window and self.find_on_bus(lambda acc: acc.get_role_name() == "list", root=window)
        try:
            return table.get_child_count() if table else None
        except GLib.Error:
            return None

    def test_6b_statistics(self):
        self.history = os.path.join(self.desk.env["HOME"], ".local", "state", "kestrix2", "history.db")
        watch = kxsession.spawn([ARGS.watch, "--file", self.board, "--interval", "100"], env=self.desk.env,
                                cwd=self.dir, stderr_path=os.path.join(self.desk.dir, "watch.err"))
        try:
            on_now = wait_until("the watcher to record two callers on now", lambda: [
                c["node"] for c in self.callers() if c.get("to") is None and c["node"] != 2][:1] if len(
                    self.callers()) >= 2 else None)
            self.select(2)
            self.press("alt+v")
            self.wait_heard("the View menu", r"^Alerts")
            self.press("s")
            self.wait_heard("the Statistics window", r"^Statistics frame")
            # The first figure, each number after its heading, without a key.
            self.wait_heard("the totals read with their headings",
                            r"^Figure: Total, Calls: [0-9]+, Minutes: [0-9]+, Used %: [0-9.]+, Peak: [0-9]+")
            self.press("Down")
            callers = int(self.wait_heard("Down to the number of callers", r"^Figure: Callers: [0-9]+\.?$")
                          .split(": ")[2].rstrip("."))
            self.press("Down")
            self.wait_heard("Down to the average session", r"^Figure: Average session: ")
            # A new caller: the figures are read again, with a row more for
            # the top callers, and the cursor stays where it was.
            rows = wait_until("the figures on the bus", self.figures_shown)
            self.desk.start_listening()
            fd = os.open(self.board, os.O_WRONLY)
            try:
                os.pwrite(fd, b"ORCA NEW CALLER".ljust(26, b"\0"), record_offset(on_now[0]) + 4)
            finally:
                os.close(fd)
            wait_until("a refresh with the new caller's row", lambda: (self.figures_shown() or 0) > rows,
                       describe=lambda: "rows: %r, before %d" % (self.figures_shown(), rows))
            self.press("Up")
            self.wait_heard("Up to the number of callers, one more", r"^Figure: Callers: %d\.?$" % (callers + 1))
            self.press("Escape")
            self.back_on_line(2, "after Statistics closed with Escape")
        finally:
            kxsession.stop(watch)

    def test_7_edit_dialog_reads_whole_fields_and_the_checked_flag(self):
        self.select(2)
        self.desk.start_listening()
        set_operation(self.board, 2, "EDITING THE RECORD")
        self.wait_heard("node 2's new text", r"^Node 2: .*EDITING THE RECORD")
        self.press("Return")
        # With the time of the record's last update beside its label.
        self.wait_heard("the edit dialog and its last update",
                        r"^Kestrix/2 Node Edit dialog Last Update: %s\.$" % last_update(self.board, 2))
        self.press("Tab", "Tab")
        # Every character of the field, the last one too.
        self.wait_heard("the whole operation field", r"^EDITING THE RECORD( selected)?\.?$")
        self.press("Tab", "Tab")
        said = self.wait_heard("the flag group's checked button", r"radio button")
        self.assertIn("Flag panel.", self.heard())
        self.assertEqual(said, "selected radio button", "Tab lands on the checked flag: %r" % self.heard())
        self.press("Down")
        self.wait_heard("the next flag, checked by the arrow", r"^selected radio button$")
        self.press("Escape")
        self.back_on_line(2, "after the edit dialog was cancelled")

    def test_8_settings_fields_read_whole(self):
        self.select(2)
        self.press("alt+s")
        self.wait_heard("the settings dialog", r"^Kestrix/2 Settings dialog")
        self.wait_heard("the whole path of the board", r"^%s( selected)?\.?$" % re.escape(self.board))
        self.press("Tab")
        self.wait_heard("the whole update interval", r"^100( selected)?\.?$")
        self.press("Tab")
        self.wait_heard("the priority's value", r"^[+-]?[0-9]+( selected)?\.?$")
        self.press("Escape")
        self.back_on_line(2, "after the settings dialog was cancelled")

    def test_9_a_page_is_announced(self):
        self.select(2)
        self.desk.start_listening()
        fd = os.open(self.board, os.O_WRONLY)
        try:
            os.pwrite(fd, b"P", record_offset(3))  # node 3's caller pages the sysop
        finally:
            os.close(fd)
        said = self.wait_heard("the page told", r"^notification ")
        self.assertIn("Node 3", said)
        self.press("Down")
        self.wait_line(3, "the arrows still on the list after the page")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("monitor", "host", "watch", "xdotool", "xvfb", "dbus-daemon", "openbox", "orca", "script"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
