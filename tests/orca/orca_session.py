"""A desktop for a blind user, started for one test run and stopped after it.

On the suite's own X session (tests/support/kxsession.py: Xvfb, its
cookie, a runtime folder and a session bus): a window manager (openbox),
the AT-SPI bus, speech-dispatcher with its generic module writing each
utterance to a file (no audio device here), and Orca 43 with its debug
output on a pseudo-terminal (`script`), since Orca does not flush a debug
file. What Orca says is each `SPEECH OUTPUT` entry of that output.

Every wait has a bound and ends as soon as what it waits for is there.
"""
import fcntl
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import kxsession  # noqa: E402

BOUND = 90.0  # seconds: a ceiling for a loaded machine, never a pause
LOCK_BOUND = 900.0  # seconds: another run's whole Orca suite
ORCA_LOCK = os.path.join(tempfile.gettempdir(), "kestrix2-orca-%d.lock" % os.getuid())

# An utterance starts on a line of its own and may go on over several (a
# message of more than one line); it ends with its quote, then the voice.
SPEECH_START = "SPEECH OUTPUT: '"
SPEECH_END = re.compile(r"'\s*(\{[^{}]*\})?\s*$")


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


def ended(pid):
    """Whether process `pid` has ended (gone, or a zombie its parent has not reaped)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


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


def utterances(lines):
    """The utterances in lines of Orca's debug output, in order."""
    out, current = [], None
    for line in lines:
        if current is None:
            at = line.find(SPEECH_START)
            if at < 0:
                continue
            current, line = [], line[at + len(SPEECH_START):]
        else:
            line = line.lstrip()  # Orca indents the lines after the first
        m = SPEECH_END.search(line)
        if m:
            current.append(line[:m.start()])
            out.append("\n".join(current))
            current = None
        else:
            current.append(line)
    return out


class Desktop:
    """openbox, the AT-SPI bus, speech-dispatcher and Orca on an X session
    of their own; env is the environment for programs on that desktop."""

    def __init__(self, xvfb, dbus_daemon, openbox, orca, script, launcher="/usr/libexec/at-spi-bus-launcher"):
        self.session = kxsession.XSession(xvfb, dbus_daemon)
        self.procs = []
        self.orca = None
        self.lock = None
        self.mark = 0
        why = self.session.start()
        if why:
            raise AssertionError(why)
        try:
            self._start_all(openbox, orca, script, launcher)
        except BaseException:
            self.close()
            raise

    def _start_all(self, openbox, orca, script, launcher):
        self.dir = self.session.dir
        self.display = self.session.display
        self.runtime = self.session.env["XDG_RUNTIME_DIR"]
        home = os.path.join(self.dir, "home")
        os.mkdir(home)
        self.env = dict(self.session.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"), GSETTINGS_BACKEND="memory", GTK_MODULES="")
        # This process's AT-SPI client uses the desktop's bus too.
        self.session.export()
        self._start([openbox, "--sm-disable"], "openbox")
        self._start([launcher, "--launch-immediately"], "at-spi-bus-launcher")
        wait_until("the AT-SPI bus", self._a11y_bus_up)
        self._configure_speech(home)
        self._take_orca_lock()
        self.log = os.path.join(self.dir, "orca.log")
        prefs = os.path.join(self.dir, "orca-prefs")
        os.mkdir(prefs)
        self._configure_orca(prefs)
        # Through the interpreter its script names (Orca names its process
        # itself); the pseudo-terminal passes each line on at once.
        command = " ".join(shlex.quote(a) for a in interpreter(orca) + [orca, "-u", prefs, "--debug-file=/dev/tty"])
        self.orca = self._start([script, "-qfc", command, self.log], "script", stdout=subprocess.DEVNULL)
        wait_until("Orca to start speaking", lambda: self.spoken_since(0) or self._orca_gone(), describe=self.tail)
        wait_until("Orca to listen", lambda: any("ORCA: Starting registry" in l for l in self.lines())
                   or self._orca_gone(), describe=self.tail)

    def _start(self, argv, name, **kw):
        p = kxsession.spawn(argv, env=self.env, cwd=self.dir, stderr_path=os.path.join(self.dir, name + ".err"), **kw)
        self.procs.append(p)
        return p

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
        wait_until("no other Orca of this user", lambda: not other_orcas(),
                   describe=lambda: "Orca processes: %s" % other_orcas())

    def _orca_gone(self):
        if self.orca.poll() is not None:
            raise AssertionError("Orca ended (%d):\n%s" % (self.orca.returncode, self.tail()))
        return False

    def _a11y_bus_up(self):
        return subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                               "org.a11y.Bus.GetAddress"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def _configure_orca(self, prefs):
        # Orca's defaults, but for the mnemonics, which a keyboard user turns
        # on to hear each item's letter as it is reached. (Orca's where-am-I
        # says them too, but a key Orca takes for itself reaches the program
        # all the same when Orca answers Qt later than 100 ms: under load.)
        with open(os.path.join(prefs, "user-settings.conf"), "w") as f:
            json.dump({"general": {"enableMnemonicSpeaking": True},
                       "profiles": {"default": {"profile": ["Default", "default"]}},
                       "pronunciations": {}, "keybindings": {}}, f)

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
        except (FileNotFoundError, AttributeError):
            return []
        return text.replace("\r", "").split("\n")

    def spoken_since(self, mark):
        return utterances(self.lines()[mark:])

    def tail(self, n=60):
        return "\n".join(l for l in self.lines()[-n:])

    def events(self):
        """The events Orca took in since `start_listening` and where it put
        the focus: why it said what it said, or nothing."""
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
            kxsession.stop(p)
        for pid in orcas:
            try:
                if not ended(pid):
                    os.kill(pid, signal.SIGTERM)
                wait_until("Orca to end", lambda: gone(pid), bound=30)
            except AssertionError:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # speech-dispatcher starts itself for Orca, in a session of its own.
        try:
            with open(os.path.join(self.runtime, "speech-dispatcher", "pid", "speech-dispatcher.pid")) as f:
                pid = int(f.read().split()[0])
            os.kill(pid, signal.SIGTERM)
            wait_until("speech-dispatcher to end", lambda: ended(pid), bound=20)
        except (OSError, ValueError, IndexError, AssertionError, AttributeError):
            pass
        if self.lock:
            self.lock.close()
            self.lock = None
        self.session.stop()
