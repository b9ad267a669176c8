"""A desktop for a blind user, started for one test run and stopped after it.

Inside the caller's own session bus (dbus-run-session): a private Xvfb, a
window manager (openbox), the AT-SPI bus, speech-dispatcher with its
generic module writing each utterance to a file (no audio device here),
and Orca 43 with its debug output on a pseudo-terminal (`script`), since
Orca does not flush a debug file. What Orca says is each `SPEECH OUTPUT`
line of that output.

Every wait has a bound and ends as soon as what it waits for is there.
"""
import fcntl
import os
import re
import signal
import subprocess
import tempfile
import time
import shlex
import shutil
import sys

BOUND = 90.0  # seconds: a ceiling for a loaded machine, never a pause
LOCK_BOUND = 900.0  # seconds: another run's whole Orca suite
ORCA_LOCK = os.path.join(tempfile.gettempdir(), "kestrix2-orca-%d.lock" % os.getuid())

SPEECH = re.compile(r"SPEECH OUTPUT: '(.*?)'(\{[^{}]*\})?\s*$")


def stop(proc, grace=20):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def interpreter(script):
    """The interpreter a script names on its first line, as a command."""
    with open(script, "rb") as f:
        first = f.readline().decode("utf-8", "replace")
    return first[2:].split() if first.startswith("#!") else [sys.executable]


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def gone(pid):
    return not os.path.exists("/proc/%d" % pid)


def other_orcas():
    """Processes of this user named as Orca names itself, zombies too."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                name = f.read().strip()
            if name == "orca" and os.stat("/proc/" + entry).st_uid == os.getuid():
                found.append(int(entry))
        except OSError:
            pass
    return found


def ended(pid):
    """Whether process `pid` has ended (gone, or a zombie its parent has not reaped)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def wait_until(what, predicate, bound=BOUND, describe=None):
    """Polls `predicate` until it holds; fails after `bound` with `describe()`."""
    end = time.monotonic() + bound
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() >= end:
            detail = describe() if describe else ""
            raise AssertionError("waited %.0f s for %s%s" % (bound, what, "\n" + detail if detail else ""))
        time.sleep(0.05)


class Desktop:
    """Xvfb, openbox, the AT-SPI bus, speech-dispatcher and Orca."""

    def __init__(self, xvfb="Xvfb", openbox="openbox", orca="/usr/bin/orca", script="script",
                 launcher="/usr/libexec/at-spi-bus-launcher", keep=False):
        self.dir = tempfile.mkdtemp(prefix="kx-orca-")
        self.keep = keep
        self.procs = []
        self.runtime = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime, 0o700)
        home = os.path.join(self.dir, "home")
        os.mkdir(home)
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=self.runtime,
                        XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="0", GTK_MODULES="")
        self.env.pop("XAUTHORITY", None)
        self.orca = None
        self.lock = None
        try:
            self._start_all(xvfb, openbox, orca, script, launcher)
        except BaseException:
            self.close()
            raise

    def _start_all(self, xvfb, openbox, orca, script, launcher):
        self._start_xvfb(xvfb)
        self._start([openbox, "--sm-disable"])
        self._start([launcher, "--launch-immediately"])
        wait_until("the AT-SPI bus", self._a11y_bus_up)
        self._configure_speech(self.env["HOME"])
        self._take_orca_lock()
        self.log = os.path.join(self.dir, "orca.log")
        prefs = os.path.join(self.dir, "orca-prefs")
        os.mkdir(prefs)
        # Started through the interpreter, Orca's process is not named
        # "orca", so that Orca runs of other test runs of this user (Orca
        # refuses to start beside one) neither stop this one nor see it.
        command = " ".join(shlex.quote(a) for a in interpreter(orca) + [orca, "-u", prefs, "--debug-file=/dev/tty"])
        self.orca = self._start([script, "-qfc", command, self.log])
        self.mark = 0
        wait_until("Orca to start speaking", lambda: self.spoken_since(0) or self._orca_gone(), describe=self.tail)
        wait_until("Orca to listen", lambda: any("ORCA: Starting registry" in l for l in self.lines())
                   or self._orca_gone(), describe=self.tail)
        self._orca_gone()

    def _take_orca_lock(self):
        # Orca refuses to start while another Orca of the same user runs,
        # whatever its display or bus: test runs side by side take turns.
        self.lock = open(ORCA_LOCK, "a")

        def taken():
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                return False

        wait_until("the other test run's Orca to end (%s)" % ORCA_LOCK, taken, bound=LOCK_BOUND)
        # The last run's Orca may still be on its way out (a zombie counts).
        wait_until("no other Orca of this user", lambda: not other_orcas(), bound=BOUND,
                   describe=lambda: "Orca processes: %s" % other_orcas())

    def _orca_gone(self):
        if self.orca.poll() is not None:
            raise AssertionError("Orca ended (%d):\n%s" % (self.orca.returncode, self.tail()))
        return False

    def _a11y_bus_up(self):
        return subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                               "org.a11y.Bus.GetAddress"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def _start(self, argv, **kw):
        p = subprocess.Popen(argv, env=self.env, cwd=self.dir, start_new_session=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
        self.procs.append(p)
        return p

    def _start_xvfb(self, xvfb):
        read_fd, write_fd = os.pipe()
        self._start([xvfb, "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                    pass_fds=[write_fd])
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            self.display = ":" + f.readline().strip()
        self.env["DISPLAY"] = self.display

    def _configure_speech(self, home):
        conf = os.path.join(self.env["XDG_CONFIG_HOME"], "speech-dispatcher")
        os.makedirs(os.path.join(conf, "modules"))
        self.speech_file = os.path.join(self.dir, "spoken.txt")
        with open(os.path.join(conf, "speechd.conf"), "w") as f:
            f.write('AudioOutputMethod "libao"\n'
                    'AddModule "generic" "sd_generic" "generic.conf"\n'
                    'DefaultModule generic\n'
                    'LogLevel 1\n')
        with open(os.path.join(conf, "modules", "generic.conf"), "w") as f:
            f.write('GenericExecuteSynth "printf \'%%s\\\\n\' \\\'$DATA\\\' >> %s"\n' % self.speech_file)
            f.write('AddVoice "en" "MALE1" "en"\n')
        with open(os.path.join(home, ".libao"), "w") as f:
            f.write("default_driver=null\n")

    # ---- what Orca says ---------------------------------------------------------

    def lines(self):
        try:
            with open(self.log, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return []
        return text.replace("\r", "").split("\n")

    def spoken_since(self, mark):
        out = []
        for line in self.lines()[mark:]:
            m = SPEECH.search(line)
            if m:
                out.append(m.group(1))
        return out

    def tail(self, n=60):
        return "\n".join(l for l in self.lines()[-n:])

    def events(self, n=25):
        """The last events Orca took in and where it put the focus: why it
        said what it said, or nothing."""
        keys = ("EVENT MANAGER: object:state-changed:focused", "EVENT MANAGER: focus:", "EVENT MANAGER: window:",
                "Changing locusOfFocus", "SPEECH OUTPUT")
        return "\n".join(l[:300] for l in self.lines()[self.mark:] if any(k in l for k in keys))[-8000:]

    def start_listening(self):
        """What is said from now on is what `heard` returns."""
        self.mark = max(0, len(self.lines()) - 1)

    def heard(self):
        return self.spoken_since(self.mark)

    def close(self):
        # Orca runs under `script`, on its pseudo-terminal, in a session of
        # its own: it is waited for by its id.
        orcas = children(self.orca.pid) if self.orca else []
        for p in reversed(self.procs):
            stop(p)
        for pid in orcas:
            if not ended(pid):
                os.kill(pid, signal.SIGTERM)
            try:
                wait_until("Orca to end", lambda: gone(pid), bound=30)
            except AssertionError:
                os.kill(pid, signal.SIGKILL)
        # speech-dispatcher starts itself for Orca, in a session of its own.
        try:
            with open(os.path.join(self.runtime, "speech-dispatcher", "pid", "speech-dispatcher.pid")) as f:
                pid = int(f.read().split()[0])
            os.kill(pid, signal.SIGTERM)
            wait_until("speech-dispatcher to end", lambda: ended(pid), bound=20)
        except (OSError, ValueError, IndexError, AssertionError):
            pass
        if self.lock:
            self.lock.close()
            self.lock = None
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)
