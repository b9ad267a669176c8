#!/usr/bin/python3
"""What a screen reader meets in Kestrix/2, asked through a real AT-SPI bus.

The suite's X session (tests/support/kxsession.py) has a session bus of its
own, which starts the accessibility bus and its registry on demand. The
monitor runs on its private Xvfb with Qt's AT-SPI bridge always on, over a
five-node board that this test writes itself; keys are real X input
(xdotool). Every wait has a bound and ends as soon as what it waits for has
happened.

  atspi_test.py --monitor PATH --host PATH --xvfb PATH --dbus-daemon PATH --xdotool PATH --import PATH
                --convert PATH
"""
import argparse
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import gi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import kxsession  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

ARGS = None
NODES = 5
RECORD = 189
OPERATION = (55, 49)  # offset and width of the operation text in a record
LAST_UPDATE = 185
BOUND = 60.0  # seconds: a ceiling for a loaded machine, never a pause
STAMP = re.compile(r"^Compiled [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}, at [0-2][0-9]:[0-5][0-9]:[0-5][0-9]$")


def record_offset(node):
    return 6 + 2 * math.ceil(NODES / 8) + (node - 1) * RECORD


class Board:
    """The usernet file, written as the host writes it: one record's bytes."""

    def __init__(self, path):
        self.path = path

    def read(self, node):
        with open(self.path, "rb") as f:
            f.seek(record_offset(node))
            return f.read(RECORD)

    def set_operation(self, node, text):
        at, width = OPERATION
        data = text.encode("ascii")[: width - 1].ljust(width, b"\0")
        fd = os.open(self.path, os.O_WRONLY)
        try:
            os.pwrite(fd, data, record_offset(node) + at)
        finally:
            os.close(fd)

    def last_update(self, node):
        (seconds,) = struct.unpack_from("<i", self.read(node), LAST_UPDATE)
        return "%02d:%02d:%02d" % (seconds // 3600, seconds % 3600 // 60, seconds % 60)


class Events:
    """The events the bus delivers, as (type, role, name, detail1), names
    read when the event arrives."""

    TYPES = ["focus:", "object:property-change:accessible-name", "object:children-changed",
             "object:state-changed:focused"]

    def __init__(self):
        self.seen = []
        self.listener = Atspi.EventListener.new(self._on_event)
        for t in self.TYPES:
            self.listener.register(t)

    def _on_event(self, event):
        try:
            self.seen.append((event.type, event.source.get_role_name(), event.source.get_name(), event.detail1))
        except GLib.Error:
            pass  # an object already gone

    def clear(self):
        self.seen = []


def pump(seconds):
    ctx = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while ctx.pending():
            ctx.iteration(False)
        if time.monotonic() >= end:
            return
        time.sleep(0.01)


def wait_for(what, predicate, bound=BOUND):
    """Delivers the bus's events until `predicate` holds; fails after `bound`."""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        pump(0.02)
        result = predicate()
        if result:
            return result
    raise AssertionError("waited %.0f s for %s" % (bound, what))


def children(acc):
    out = []
    for i in range(acc.get_child_count()):
        c = acc.get_child_at_index(i)
        if c is not None:
            out.append(c)
    return out


def walk(acc, depth=0):
    yield acc
    if depth < 8:
        for c in children(acc):
            yield from walk(c, depth + 1)


def extents(acc):
    e = acc.get_extents(Atspi.CoordType.SCREEN)
    return e.x, e.y, e.width, e.height


def inside(inner, outer):
    x, y, w, h = inner
    ox, oy, ow, oh = outer
    return w > 0 and h > 0 and x >= ox and y >= oy and x + w <= ox + ow and y + h <= oy + oh


class Monitor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kx-atspi-")
        board = os.path.join(cls.dir, "board.dat")
        subprocess.run([ARGS.host, "--create", "--once", "--quiet", "--nodes", str(NODES), "--seed", "22",
                        "--write-ini", cls.dir, "--interval", "100", board], check=True)
        cls.board = Board(board)
        cls.monitor = None
        cls.session = kxsession.XSession(ARGS.xvfb, ARGS.dbus_daemon)
        # Runs even when this set-up fails half-way.
        cls.addClassCleanup(cls._stop_all)
        why = cls.session.start()
        if why:
            raise AssertionError(why)
        # The AT-SPI client of this process finds the session's bus.
        cls.session.export()
        cls.display = cls.session.display
        env = dict(cls.session.env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        cls.env = env
        cls.monitor = kxsession.spawn([ARGS.monitor], env=env, cwd=cls.dir,
                                      stderr_path=os.path.join(cls.dir, "monitor.err"))
        cls.desktop = Atspi.get_desktop(0)
        try:
            cls.app = wait_for("the monitor on the accessibility bus", cls._find_app,
                               bound=kxsession.START_BOUND)
        except AssertionError:
            raise AssertionError(kxsession.not_started("kestrix2 (on the accessibility bus)", cls.monitor))
        cls.events = Events()
        cls.frame = wait_for("the main window", lambda: next(
            (c for c in children(cls.app) if c.get_role_name() == "frame"), None))

    @classmethod
    def _find_app(cls):
        for app in children(cls.desktop):
            try:
                if app.get_process_id() == cls.monitor.pid and app.get_child_count() > 0:
                    return app
            except GLib.Error:
                pass
        return None

    @classmethod
    def _stop_all(cls):
        kxsession.stop(cls.monitor)
        cls.session.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        # A check that failed with a box open leaves it to the next: Escape
        # closes every box and dialog of the program.
        for _ in range(3):
            if not self.open_boxes():
                return
            self.key("Escape")
            wait_for("the boxes left open to close", lambda: not self.open_boxes(), bound=10)

    # ---- helpers ----------------------------------------------------------------

    def open_boxes(self):
        return [c for c in children(self.app) if c.get_role_name() in ("alert", "dialog")
                and c.get_state_set().contains(Atspi.StateType.SHOWING)]

    def key(self, *keys):
        subprocess.run([ARGS.xdotool, "key", "--delay", "50", *keys], env=self.env, check=True)

    def node_list(self):
        lists = [a for a in walk(self.frame) if a.get_role_name() == "list"]
        self.assertEqual(len(lists), 1, "one list in the main window")
        return lists[0]

    def row(self, node):
        return self.node_list().get_child_at_index(node - 1)

    def select(self, node):
        self.events.clear()
        self.key("Home", *(["Down"] * (node - 1)))
        self.wait_for_focus_on_row(node)

    def wait_for_focus_on_row(self, node):
        prefix = "Node %d: " % node
        wait_for("focus on node %d's line" % node, lambda: any(
            t == "focus:" and role == "list item" and name.startswith(prefix)
            for t, role, name, _ in self.events.seen))
        # Nothing after it took the focus elsewhere (the list as a whole).
        last = [e for e in self.events.seen if e[0] == "focus:"][-1]
        self.assertEqual(last[1], "list item", last)
        self.assertTrue(last[2].startswith(prefix), last)

    def dialog(self, title):
        return wait_for("the dialog " + title, lambda: next(
            (c for c in children(self.app) if c.get_role_name() == "dialog" and c.get_name() == title
             and c.get_state_set().contains(Atspi.StateType.SHOWING)), None))

    def screen_colours(self, box):
        """The colours the X server shows in a box of the screen."""
        x, y, w, h = box
        shot = subprocess.run([ARGS.imagemagick_import, "-display", self.display, "-window", "root", "png:-"],
                              capture_output=True, check=True).stdout
        out = subprocess.run([ARGS.convert, "png:-", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "txt:-"],
                             input=shot, capture_output=True, check=True).stdout.decode()
        return set(re.findall(r"#([0-9A-F]{6})", out))

    # ---- the checks, in the order a user meets them ------------------------------

    def test_1_application_and_list(self):
        self.assertEqual(self.app.get_name(), "Kestrix/2")
        self.assertEqual(self.frame.get_name(), "Kestrix/2 v1.12")
        nodes = self.node_list()
        self.assertEqual(nodes.get_name(), "Nodes")
        rows = wait_for("every node's line", lambda: (lambda r: r if len(r) == NODES and all(
            not x.get_name().endswith("please standby....") for x in r) else None)(children(nodes)))
        for i, r in enumerate(rows, 1):
            self.assertEqual(r.get_role_name(), "list item")
            self.assertTrue(r.get_name().startswith("Node %d: " % i), r.get_name())
            self.assertTrue(inside(extents(r), extents(nodes)), (extents(r), extents(nodes)))
        roles = {a.get_role_name() for a in walk(self.app)}
        for hidden in ("table column header", "table cell", "tree", "table"):
            self.assertNotIn(hidden, roles)

    def test_2_selected_line_takes_the_focus(self):
        self.select(1)
        self.select(2)
        states = self.row(2).get_state_set()
        self.assertTrue(states.contains(Atspi.StateType.SELECTED))
        self.assertTrue(states.contains(Atspi.StateType.FOCUSED))
        self.assertFalse(self.row(1).get_state_set().contains(Atspi.StateType.SELECTED))

    def test_3_only_the_selected_line_tells_its_change(self):
        self.select(2)
        self.events.clear()
        self.board.set_operation(2, "READING THE BULLETINS")
        self.board.set_operation(3, "UNSELECTED NODE CHANGED")
        names = lambda: [(name, role) for t, role, name, _ in self.events.seen
                         if t == "object:property-change:accessible-name" and role == "list item"]
        wait_for("node 2's line telling its new text",
                 lambda: any("READING THE BULLETINS" in n for n, _ in names()))
        wait_for("node 3's line showing its new text",
                 lambda: "UNSELECTED NODE CHANGED" in self.row(3).get_name())
        # Two more rounds of the five nodes (100 ms each), every line read
        # again unchanged: no more news.
        pump(2.0)
        told = names()
        self.assertEqual(len(told), 1, told)
        self.assertTrue(told[0][0].startswith("Node 2: "), told)

    def test_4_about_box_tells_its_drawn_texts(self):
        self.select(2)
        self.key("alt+a")
        about = self.dialog("Product Information")
        labels = lambda: {c.get_name(): c for c in children(about) if c.get_role_name() == "label"}
        wait_for("the revision and the build stamp",
                 lambda: "v1.12" in labels() and any(STAMP.match(n) for n in labels()))
        found = labels()
        revision = found["v1.12"]
        stamp = next(c for n, c in found.items() if STAMP.match(n))
        heading = found["Current Revision:"]
        box = extents(about)
        for text in (revision, stamp):
            self.assertTrue(inside(extents(text), box), (text.get_name(), extents(text), box))
        rx, ry, rw, rh = extents(revision)
        hx, hy, hw, hh = extents(heading)
        self.assertGreaterEqual(ry, hy + hh - 2, "the revision stands under its heading")
        self.assertTrue(rx < hx + hw and hx < rx + rw, "and overlaps it sideways")
        self.assertGreater(extents(stamp)[1], ry, "the stamp is lower still")
        # Where each is said to be, the screen shows it in its colour.
        self.assertIn("008000", self.screen_colours(extents(revision)))
        self.assertIn("000080", self.screen_colours(extents(stamp)))
        self.events.clear()
        self.key("Return")
        self.wait_for_focus_on_row(2)

    def test_5_node_edit_dialog(self):
        self.select(2)
        self.key("Return")
        edit = self.dialog("Kestrix/2 Node Edit")
        groups = [c for c in children(edit) if c.get_name() == "Flag" and c.get_role_name() in ("panel", "grouping")]
        self.assertEqual(len(groups), 1, [(c.get_role_name(), c.get_name()) for c in children(edit)])
        buttons = children(groups[0])
        self.assertEqual(len(buttons), 21)
        for b in buttons:
            self.assertEqual(b.get_role_name(), "radio button")
            self.assertEqual(b.get_parent().get_name(), "Flag")
        self.assertEqual(sum(b.get_state_set().contains(Atspi.StateType.CHECKED) for b in buttons), 1)
        self.assertFalse(any(c.get_role_name() == "radio button" for c in children(edit)),
                         "no flag button outside the group")
        when = self.board.last_update(2)
        label = wait_for("the last update time " + when, lambda: next(
            (c for c in children(edit) if c.get_role_name() == "label" and c.get_name() == when), None))
        caption = next(c for c in children(edit) if c.get_name() == "Last Update:")
        tx, ty, tw, th = extents(label)
        cx, cy, cw, ch = extents(caption)
        self.assertGreaterEqual(tx, cx + cw - 2, "the time stands right of its label")
        self.assertTrue(ty < cy + ch and cy < ty + th, "on the same line")
        self.assertTrue(inside(extents(label), extents(edit)))
        self.assertIn("000080", self.screen_colours(extents(label)))
        self.events.clear()
        self.key("Escape")
        self.wait_for_focus_on_row(2)

    def test_6_focus_comes_back_after_every_box(self):
        self.select(2)
        for keys, role in (("alt+h", "alert"), ("alt+s", "dialog")):
            with self.subTest(keys=keys):
                self.key(keys)
                wait_for("the box of " + keys, self.open_boxes)
                self.events.clear()
                self.key("Escape")
                self.wait_for_focus_on_row(2)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("monitor", "host", "xvfb", "dbus-daemon", "xdotool", "import", "convert"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.imagemagick_import = getattr(ARGS, "import")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
