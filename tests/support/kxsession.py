"""The programs a Python test suite starts beside the one it tests, each
in a process group of its own and stopped however the suite ends: at its
teardown, at exit, on SIGTERM or SIGINT, and (through the parent-death
signal) when the test process is killed outright.

XSession is an X session of the suite's own: Xvfb on a display number it
picks itself (-displayfd), readable only with the session's own cookie
(XAUTHORITY), a runtime folder (XDG_RUNTIME_DIR) and a session bus.
Ready means a client has really connected, not only that the server wrote
its number. A program that does not start is reported with its stderr.
"""
import atexit
import ctypes
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

# How long a suite waits for a program it starts to be ready. A loaded CI
# machine running the sanitizer build can take tens of seconds; a wait ends
# as soon as the state is there.
START_BOUND = 90.0

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)
_started = []  # the process groups still running
_owner = os.getpid()


def _in_child():
    # Killed with the suite's process, however that one ends.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def _kill_all():
    if os.getpid() != _owner:
        return
    while _started:
        proc = _started.pop()
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass


def _on_signal(sig, _frame):
    _kill_all()
    signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)


atexit.register(_kill_all)
for _sig in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_sig, _on_signal)


def spawn(argv, env=None, cwd=None, stderr_path=None, pass_fds=(), stdout=None, server=False):
    """Starts argv in a process group of its own; stderr goes to
    stderr_path (appended) or nowhere. A server's stdout goes there too: one
    left behind must not hold the suite's output open."""
    err = open(stderr_path, "ab") if stderr_path else subprocess.DEVNULL
    if server:
        stdout = err
    try:
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout, stderr=err,
                                pass_fds=pass_fds, start_new_session=True, preexec_fn=_in_child)
    finally:
        if stderr_path:
            err.close()
    proc.stderr_path = stderr_path
    _started.append(proc)
    return proc


def stop(proc, grace=10.0):
    """SIGTERM to its group, SIGKILL after `grace`; reaps it."""
    if proc is None:
        return
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except OSError:
            pass
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    # What it started goes too, while its unreaped id holds the group.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass
    proc.wait()
    if proc in _started:
        _started.remove(proc)


def not_started(what, proc, bound=START_BOUND):
    """Why a program did not start: what was waited for, how it ended, its
    stderr."""
    if proc is None:
        state = "it could not be started"
    elif proc.poll() is None:
        state = "it is still running (pid %d)" % proc.pid
    else:
        state = "it exited with status %d" % proc.returncode
    err = ""
    path = getattr(proc, "stderr_path", None)
    if path:
        try:
            with open(path, errors="replace") as f:
                err = f.read()[-4000:]
        except OSError:
            pass
    return "%s was not ready within %.0f s; %s; its stderr:\n%s" % (what, bound, state, err or "(empty)")


def read_line(fd, proc, bound=START_BOUND):
    """A line the child writes to the pipe `fd`, or None once it ended or
    the bound ran out."""
    end = time.monotonic() + bound
    line = b""
    while time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            c = os.read(fd, 1)
            if not c:
                return None
            if c == b"\n":
                return line.decode()
            line += c
        elif proc.poll() is not None:
            return None
    return None


class _XAuthInfo(ctypes.Structure):
    _fields_ = [("namelen", ctypes.c_int), ("name", ctypes.c_char_p), ("datalen", ctypes.c_int),
                ("data", ctypes.c_char_p)]


_COOKIE_NAME = b"MIT-MAGIC-COOKIE-1"
_xcb = None


def _connects(display, cookie):
    """Whether a client with the cookie gets the server's setup reply."""
    global _xcb
    if _xcb is None:
        _xcb = ctypes.CDLL("libxcb.so.1")
        _xcb.xcb_connect_to_display_with_auth_info.restype = ctypes.c_void_p
        _xcb.xcb_connect_to_display_with_auth_info.argtypes = [ctypes.c_char_p, ctypes.POINTER(_XAuthInfo),
                                                               ctypes.c_void_p]
        _xcb.xcb_connection_has_error.argtypes = [ctypes.c_void_p]
        _xcb.xcb_get_setup.argtypes = [ctypes.c_void_p]
        _xcb.xcb_get_setup.restype = ctypes.c_void_p
        _xcb.xcb_disconnect.argtypes = [ctypes.c_void_p]
    auth = _XAuthInfo(len(_COOKIE_NAME), _COOKIE_NAME, len(cookie), cookie)
    c = _xcb.xcb_connect_to_display_with_auth_info(display.encode(), ctypes.byref(auth), None)
    ok = bool(c) and _xcb.xcb_connection_has_error(c) == 0 and bool(_xcb.xcb_get_setup(c))
    if c:
        _xcb.xcb_disconnect(c)
    return ok


def _write_authority(path, cookie):
    """One cookie for any display (family "wild", no number)."""
    def field(b):
        return len(b).to_bytes(2, "big") + b
    with open(path, "wb") as f:
        f.write((0xFFFF).to_bytes(2, "big") + field(b"") + field(b"") + field(_COOKIE_NAME) + field(cookie))
    os.chmod(path, 0o600)


class XSession:
    """Xvfb, its cookie, a runtime folder and a session bus of their own.
    start() returns None when ready, else why not; env is the environment
    for programs in the session."""

    def __init__(self, xvfb="Xvfb", dbus_daemon="dbus-daemon", width=1280, height=1024, session_bus=True):
        self.xvfb_path, self.dbus_path = xvfb, dbus_daemon
        self.width, self.height, self.session_bus = width, height, session_bus
        self.dir = self.display = self.bus = None
        self.xvfb = self.dbus = None
        self.env = dict(os.environ)

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="kx-x-")
        runtime = os.path.join(self.dir, "run")
        os.mkdir(runtime, 0o700)
        xauthority = os.path.join(self.dir, "Xauthority")
        cookie = os.urandom(16)
        _write_authority(xauthority, cookie)
        read_fd, write_fd = os.pipe()
        # -noreset: the server would otherwise reset when its last client
        # goes, and a client that connects during the reset is refused.
        self.xvfb = spawn([self.xvfb_path, "-displayfd", str(write_fd), "-auth", xauthority, "-screen", "0",
                           "%dx%dx24" % (self.width, self.height), "-nolisten", "tcp", "-noreset"],
                          stderr_path=os.path.join(self.dir, "xvfb.err"), pass_fds=[write_fd], server=True)
        os.close(write_fd)
        number = read_line(read_fd, self.xvfb)
        os.close(read_fd)
        if not number:
            return self._fail(not_started("Xvfb (its display number on -displayfd)", self.xvfb))
        self.display = ":" + number
        end = time.monotonic() + START_BOUND
        while not _connects(self.display, cookie):
            if self.xvfb.poll() is not None or time.monotonic() > end:
                return self._fail(not_started("Xvfb on %s (a client connecting)" % self.display, self.xvfb))
            time.sleep(0.05)
        self.env.update(DISPLAY=self.display, XAUTHORITY=xauthority, XDG_RUNTIME_DIR=runtime)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if self.session_bus:
            read_fd, write_fd = os.pipe()
            # Services it starts on demand (the accessibility bus) are in
            # the session.
            self.dbus = spawn([self.dbus_path, "--session", "--nofork", "--print-address=%d" % write_fd],
                              env=self.env, cwd=self.dir, stderr_path=os.path.join(self.dir, "bus.err"),
                              pass_fds=[write_fd], server=True)
            os.close(write_fd)
            self.bus = read_line(read_fd, self.dbus)
            os.close(read_fd)
            if not self.bus:
                return self._fail(not_started("dbus-daemon (the session bus's address)", self.dbus))
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        return None

    def export(self):
        """Puts this process in the session (libraries that read the
        environment, such as the AT-SPI client, then use its bus)."""
        for k in ("DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"):
            if k in self.env:
                os.environ[k] = self.env[k]

    def _fail(self, why):
        self.stop()
        return why

    def stop(self):
        stop(self.dbus)
        stop(self.xvfb)
        self.dbus = self.xvfb = None
        if self.dir and not os.environ.get("KX_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = None
