"""End-to-end harness: the real program in a real WebKitGTK window under Xvfb.

Each test gets its own world in a fresh temporary folder: a home, XDG folders, a site
root filled from tests/e2e/pages/<name>/, a shell.json beside it, a virtual display (and
a window manager when asked). Pages report what they saw with
`klTest.report({...})` (the test-only command kl_test_report), and the test reads those
reports back. Everything waits with a deadline, so nothing hangs.

    from harness import Shell
    with Shell(pages="command_entry") as shell:
        shell.wait_for(lambda r: r.get("done"))
        reports = shell.reports()

Needs: KL_PROGRAM (the program, set by CMake), Xvfb; openbox for `window_manager=True`;
gnome-keyring, dbus and secret-tool for `keyring=True`.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "pages")
PRELUDE = os.path.join(HERE, "prelude.js")
STANDIN = os.path.join(HERE, "..", "standin", "site.py")
SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


class HarnessError(AssertionError):
    pass


def need_tools(*tools):
    """Skips (77) when a display tool the test drives the desktop with is missing."""
    for tool in tools:
        if not shutil.which(tool):
            raise unittest.SkipTest(tool + " is not installed")


def wait_until(check, what, timeout=30, shell=None):
    """check()'s first true answer, asked every 0.1 s; fails after `timeout` s, with `what`
    (a text, or a function giving one then) and the program's output when `shell` is given."""
    deadline = time.monotonic() + timeout
    while True:
        found = check()
        if found:
            return found
        if time.monotonic() > deadline:
            what = what() if callable(what) else what
            raise HarnessError("waited %s s in vain for %s\n%s" % (timeout, what, shell.output() if shell else ""))
        time.sleep(0.1)


def gsettings(config_home, groups):
    """GSettings kept in a key file below `config_home` ({group path: {key: GVariant text}});
    answers the environment that points GTK at it (panels read their start folder there)."""
    folder = os.path.join(config_home, "glib-2.0", "settings")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "keyfile"), "w") as f:
        for group, keys in groups.items():
            f.write("[%s]\n" % group + "".join("%s=%s\n" % item for item in keys.items()))
    return {"XDG_CONFIG_HOME": config_home, "GSETTINGS_BACKEND": "keyfile"}




def program():
    path = os.environ.get("KL_PROGRAM")
    if not path or not os.access(path, os.X_OK):
        raise HarnessError("KL_PROGRAM does not name the built program")
    return path


def in_own_network_namespace(*addresses):
    """Runs the calling test file again in a network namespace of its own (once): only a
    loopback device, up, with `addresses` (CIDR texts) added to it, and no way out. True
    there; the outer run exits with the inner one's status."""
    if os.environ.get("KL_E2E_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        for address in addresses:
            subprocess.run(["ip", "addr", "add", address, "dev", "lo"], check=True)
        return True
    done = subprocess.run(["unshare", "--net", "--", sys.executable] + sys.argv,
                          env=dict(os.environ, KL_E2E_NETNS="1"))
    sys.exit(done.returncode)


def _netns_prefix(netns):
    """The command prefix that runs a program in the network namespace `netns` (a path such as
    /proc/<pid>/ns/net), or nothing for the caller's own."""
    return ["nsenter", "--net=" + netns, "--"] if netns else []


class LinkedNamespaces:
    """Two network namespaces of their own, as two computers on one network: joined by a veth
    pair with multicast on, `addresses[i]` (CIDR texts) on the end in namespace i, both ends and
    both loopbacks up. `paths[i]` is what `Shell(netns=...)` takes. Each namespace lives as long
    as a holder process in it; nothing is added to the caller's own namespace. Skips (77), with
    the reason, where namespaces cannot be made."""

    def __init__(self, addresses=("10.77.0.1/24", "10.77.0.2/24")):
        need_tools("unshare", "nsenter", "ip")
        tried = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
        if tried.returncode != 0:
            raise unittest.SkipTest("network namespaces cannot be made here: " + tried.stderr.strip())
        self.addresses = list(addresses)
        self.holders = []
        try:
            own = os.readlink("/proc/self/ns/net")
            for _ in self.addresses:
                holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "3600"], stdin=subprocess.DEVNULL,
                                          start_new_session=True)
                self.holders.append(holder)
                path = "/proc/%d/ns/net" % holder.pid
                wait_until(lambda: holder.poll() is not None or os.readlink(path) != own, "a namespace of its own", 10)
                if holder.poll() is not None:
                    raise HarnessError("the namespace holder ended (status %s)" % holder.returncode)
            self.paths = ["/proc/%d/ns/net" % h.pid for h in self.holders]
            # Made inside the first namespace, its other end put straight into the second.
            self._in(0, "ip", "link", "add", "kl0", "type", "veth", "peer", "name", "kl1", "netns",
                     str(self.holders[1].pid))
            for i, address in enumerate(self.addresses):
                device = "kl%d" % i
                self._in(i, "ip", "link", "set", "lo", "up")
                self._in(i, "ip", "addr", "add", address, "dev", device)
                self._in(i, "ip", "link", "set", device, "multicast", "on", "up")
            for i in range(len(self.addresses)):
                device = "kl%d" % i
                wait_until(lambda: "LOWER_UP" in self._in(i, "ip", "-o", "link", "show", device), device + " up", 10)
        except BaseException:
            self.stop()
            raise

    def address(self, i):
        """The bare address of namespace i's end of the link ("10.77.0.1")."""
        return self.addresses[i].split("/")[0]

    def _in(self, i, *command):
        done = subprocess.run(_netns_prefix("/proc/%d/ns/net" % self.holders[i].pid) + list(command),
                              capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise HarnessError("%s failed: %s" % (" ".join(command), done.stderr.strip()))
        return done.stdout

    def stop(self):
        for holder in self.holders:
            if holder.poll() is None:
                holder.kill()
            holder.wait()
        self.holders = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


class Standin:
    """The website stand-in (tests/standin/site.py) on 127.0.0.1: `routes` scripts its
    answers, `requests` gives what it heard, `url` is its base address."""

    def __init__(self, folder):
        self.script_path = os.path.join(folder, "standin-script.json")
        self.log_path = os.path.join(folder, "standin-log.jsonl")
        self.routes({})
        self.proc = subprocess.Popen([sys.executable, STANDIN, self.script_path, self.log_path],
                                     stdout=subprocess.PIPE, text=True)
        self.url = "http://127.0.0.1:%s" % self.proc.stdout.readline().strip()

    def routes(self, routes):
        tmp = self.script_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"routes": routes}, f)
        os.replace(tmp, self.script_path)

    def requests(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class Keyring:
    """gnome-keyring's Secret Service, unlocked, on a private session bus; its keyrings
    live below `home`. `address` is the bus; `lookup` reads an entry as another program would."""

    def __init__(self, home, runtime):
        need_tools("dbus-run-session", "gnome-keyring-daemon", "secret-tool")
        self.address_file = os.path.join(runtime, "bus-address")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_RUNTIME_DIR=runtime)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("DISPLAY", None)
        self.env = env
        self.proc = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c",
             'printf kl-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && '
             'echo "$DBUS_SESSION_BUS_ADDRESS" > "$0.tmp" && mv "$0.tmp" "$0" && exec sleep 600',
             self.address_file], env=env, start_new_session=True)
        try:
            wait_until(lambda: os.path.exists(self.address_file) or self.proc.poll() is not None,
                       "the private bus", 60)
            if not os.path.exists(self.address_file):
                raise HarnessError("the keyring's bus ended (status %s)" % self.proc.returncode)
        except BaseException:
            self.stop()
            raise
        with open(self.address_file) as f:
            self.address = f.read().strip()

    def lookup(self, service, account):
        done = subprocess.run(["secret-tool", "lookup", "service", service, "account", account],
                              env=dict(self.env, DBUS_SESSION_BUS_ADDRESS=self.address), capture_output=True,
                              text=True, timeout=30)
        return done.stdout

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()


class Display:
    """A private Xvfb server on a display number it picks itself."""

    def __init__(self, window_manager=False, size="1280x1024x24", home=None, netns=None):
        need_tools("Xvfb")
        read_end, write_end = os.pipe()
        # In the program's network namespace, X's abstract socket is where the program looks first.
        self.server = subprocess.Popen(
            _netns_prefix(netns) + ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        os.set_blocking(read_end, False)
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or self.server.poll() is not None:
                os.close(read_end)
                self.close()
                raise HarnessError("Xvfb did not start")
            try:
                chunk = os.read(read_end, 16)
                number += chunk
            except BlockingIOError:
                time.sleep(0.05)
        os.close(read_end)
        self.name = ":" + number.decode().strip()
        self.wm = None
        if window_manager:
            try:
                need_tools("openbox")
            except unittest.SkipTest:
                self.close()
                raise
            env = dict(os.environ, DISPLAY=self.name)
            if home:
                env["HOME"] = home
            self.wm = subprocess.Popen(_netns_prefix(netns) + ["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
            time.sleep(0.5)

    def close(self):
        for proc in (self.wm, self.server):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


class Shell:
    """One run of the program in its own world.

    pages: folder names under tests/e2e/pages copied into the site root, in order (later
      ones overwrite); or None for an empty site.
    shell_json: the object written to shell.json beside the site root (None: no file).
    files: {relative path: bytes or str} written into the site root after the pages.
    env: extra environment variables; args: launch arguments.
    screen: this run's display as Xvfb's "WIDTHxHEIGHTxDEPTH" (None: the display's default).
    keyring: the program's session bus is a private one with an unlocked gnome-keyring
      (`self.keyring`, a Keyring); otherwise the harness names no session bus.
    netns: a network namespace (a path, e.g. LinkedNamespaces' `paths[i]`) the program and its
      display run in; None: the caller's own.
    """

    def __init__(self, pages=None, shell_json=None, files=None, env=None, args=(), window_manager=False,
                 prelude=True, keep=False, screen=None, keyring=False, netns=None):
        self.tmp = tempfile.mkdtemp(prefix="kl-e2e-")
        self.keep = keep or os.environ.get("KL_E2E_KEEP") == "1"
        self.home = self._dir("home")
        self.site_parent = self._dir("site")
        self.site = self._dir("site", "app")
        self.report_path = os.path.join(self.tmp, "reports.jsonl")
        self.stdout_path = os.path.join(self.tmp, "stdout.txt")
        self.stderr_path = os.path.join(self.tmp, "stderr.txt")
        self.links_log = os.path.join(self.tmp, "opened-links.txt")
        for name in [pages] if isinstance(pages, str) else (pages or []):
            shutil.copytree(os.path.join(PAGES, name), self.site, dirs_exist_ok=True)
        for rel, content in (files or {}).items():
            self.write_site_file(rel, content)
        if shell_json is not None:
            with open(os.path.join(self.site_parent, "shell.json"), "w") as f:
                json.dump(shell_json, f)
        self.env_extra = dict(env or {})
        self.args = list(args)
        self.window_manager = window_manager
        self.screen = screen
        self.prelude = prelude
        self.use_keyring = keyring
        self.keyring = None
        self.netns = netns
        self.display = None
        self.proc = None

    def _dir(self, *parts):
        path = os.path.join(self.tmp, *parts)
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def write_site_file(self, rel, content):
        path = os.path.join(self.site, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def default_programs(self, schemes=("http", "https", "mailto")):
        """Makes a stand-in the person's default program for these URL schemes (GIO finds it
        through mimeapps.list and a .desktop file in the test's home); call before start.
        What it is handed, `opened_links()` gives."""
        script = os.path.join(self.tmp, "record-link")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> \"%s\"\n" % self.links_log)
        os.chmod(script, 0o755)
        data_home = self.env_extra.get("XDG_DATA_HOME", os.path.join(self.home, ".local", "share"))
        config_home = self.env_extra.get("XDG_CONFIG_HOME", os.path.join(self.home, ".config"))
        os.makedirs(os.path.join(data_home, "applications"), exist_ok=True)
        os.makedirs(config_home, exist_ok=True)
        with open(os.path.join(data_home, "applications", "kl-link-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Link recorder\nExec=%s %%u\nNoDisplay=true\n"
                    "MimeType=%s\n" % (script, "".join("x-scheme-handler/%s;" % s for s in schemes)))
        with open(os.path.join(config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            f.write("".join("x-scheme-handler/%s=kl-link-recorder.desktop\n" % s for s in schemes))
        return self

    def opened_links(self):
        """The URLs the stand-in default program was handed so far (see `default_programs`)."""
        if not os.path.exists(self.links_log):
            return []
        with open(self.links_log) as f:
            return f.read().splitlines()

    def environment(self):
        runtime = self._dir("runtime")
        os.chmod(runtime, 0o700)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": self._dir("home", ".local", "share"),
            "XDG_CONFIG_HOME": self._dir("home", ".config"),
            "XDG_CACHE_HOME": self._dir("home", ".cache"),
            "XDG_STATE_HOME": self._dir("home", ".local", "state"),
            "XDG_RUNTIME_DIR": runtime,
            "DISPLAY": self.display.name,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "KORVELIN_DESKTOP_ROOT": self.site,
            "KL_TEST_REPORT": self.report_path,
            # Root in a container: WebKit's sandbox cannot start, and there is no GPU.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            # GTK and WebKit keep process-long caches that leak checkers count.
            "ASAN_OPTIONS": "detect_leaks=0",
            "UBSAN_OPTIONS": "print_stacktrace=1",
            "LANG": os.environ.get("LANG", "C.UTF-8"),
        }
        if self.prelude:
            env["KL_TEST_PRELUDE"] = PRELUDE
        # The page-to-shell road the tests run on (ctest runs the bridge's tests on both).
        if "KL_BRIDGE_PATH" in os.environ:
            env["KL_BRIDGE_PATH"] = os.environ["KL_BRIDGE_PATH"]
        if self.keyring:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.keyring.address
        env.update(self.env_extra)
        return env

    def start(self):
        if self.use_keyring and not self.keyring:
            self.keyring = Keyring(self.home, self._dir("keyring-runtime"))
        sized = {"size": self.screen} if self.screen else {}
        self.display = Display(window_manager=self.window_manager, home=self.home, netns=self.netns, **sized)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            # nsenter enters the namespace and execs the program: the process is the program's.
            self.proc = subprocess.Popen(_netns_prefix(self.netns) + [program()] + self.args, env=self.environment(), cwd=self.tmp,
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                         start_new_session=True)
        return self

    def reports(self):
        """Every report so far, as (window label, report object) pairs, in order."""
        if not os.path.exists(self.report_path):
            return []
        out = []
        with open(self.report_path) as f:
            for line in f:
                if line.endswith("\n"):
                    item = json.loads(line)
                    out.append((item["window"], item["report"]))
        return out

    def wait_for(self, predicate, timeout=60):
        """The first report for which predicate(report) is true; fails after `timeout` s."""
        deadline = time.monotonic() + timeout
        while True:
            for _, report in self.reports():
                if predicate(report):
                    return report
            if self.proc.poll() is not None:
                raise HarnessError("the program ended early (status %s)\n%s" % (self.proc.returncode, self.output()))
            if time.monotonic() > deadline:
                raise HarnessError("no matching report within %s s; reports: %s\n%s"
                                   % (timeout, self.reports(), self.output()))
            time.sleep(0.1)

    def wait_for_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError("the program did not end within %s s\n%s" % (timeout, self.output()))

    def on_display(self, *command, timeout=30):
        """Runs a tool (xdotool, xwininfo, xprop ...) on this test's display; its output."""
        done = subprocess.run(list(command), env=dict(os.environ, DISPLAY=self.display.name, HOME=self.home),
                              capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0:
            raise HarnessError("%s failed: %s" % (command[0], done.stderr.strip()))
        return done.stdout

    def console(self):
        """What pages logged (test builds write console messages to standard output)."""
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def output(self, limit=6000):
        text = ""
        for path in (self.stdout_path, self.stderr_path):
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += "--- %s\n%s\n" % (os.path.basename(path), f.read()[-limit:])
        return text

    def data_file(self, name):
        """A file in the shell's data folder ($XDG_DATA_HOME/<bundle id>)."""
        return os.path.join(self.home, ".local", "share", "app.korvelin.studio", name)

    def grant_folders(self, *folders):
        """Grants the pages these folders, as the person's earlier choice leaves them in
        grants.json; before the program starts."""
        path = self.data_file("grants.json")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump({"files": [], "dirs": list(folders), "docs": []}, f)

    def traces(self):
        """Everything of this run that anyone could read afterwards: the pages' reports, the
        program's whole output and its start-up log (which must exist). Ends the program
        first, as a quit, so that what it held in its buffers is written too."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.wait_for_exit()
        with open(self.data_file("startup.log"), errors="replace") as f:
            log = f.read()
        if not log:
            raise HarnessError("the start-up log is empty")
        text = json.dumps(self.reports())
        for path in (self.stdout_path, self.stderr_path):
            with open(path, errors="replace") as f:
                text += f.read()
        return text + log

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.display:
            self.display.close()
            self.display = None
        if self.keyring:
            self.keyring.stop()
            self.keyring = None
        if self.keep:
            print("kept:", self.tmp, file=sys.stderr)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()
        return False


# The pages' live client, the npm packages it imports and the joining guest the live pages share,
# put into a shell's site.
LIVE_VENDOR = {
    "msgpack": "@msgpack/msgpack",
    "noble-curves": "@noble/curves",
    "noble-hashes": "@noble/hashes",
    "noble-ciphers": "@noble/ciphers",
}


def with_live_client(shell):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for folder, package in LIVE_VENDOR.items():
        shutil.copytree(os.path.join(root, "node_modules", package), os.path.join(shell.site, "vendor", folder))
    os.makedirs(os.path.join(shell.site, "live"), exist_ok=True)
    shutil.copy(os.path.join(root, "tests", "live", "live_client.mjs"), os.path.join(shell.site, "live"))
    shutil.copy(os.path.join(root, "tests", "e2e", "live_guest.mjs"), os.path.join(shell.site, "live"))
    return shell


def guest_edit_seen_by_both(test, host, joiner):
    """The joining guest is welcomed as an editor, and its first edit is committed at q 1 with it as
    the author, seen by both pages."""
    welcome = joiner.wait_for(lambda r: "welcome" in r or "failed" in r or "joinClosed" in r)
    test.assertEqual(welcome.get("welcome"), "editor", welcome)
    seen_by_joiner = joiner.wait_for(lambda r: "joinCommit" in r)
    seen_by_host = host.wait_for(lambda r: "hostCommit" in r)
    test.assertEqual((seen_by_joiner["joinCommit"], seen_by_joiner["q"]), ("first line", 1))
    test.assertEqual((seen_by_host["hostCommit"], seen_by_host["q"]), ("first line", 1))
    test.assertEqual(seen_by_host["author"], welcome["client"])


def go(shell, step, value):
    # What a page waits for: written whole, then put in place, so it never reads half of it.
    path = shell.write_site_file("go-%s.json.tmp" % step, json.dumps(value))
    os.replace(path, path[:-len(".tmp")])


def main():
    """Runs the calling script's unittest cases; a missing display tool skips (77)."""
    result = unittest.main(exit=False, verbosity=2).result
    if result.wasSuccessful() and result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIP)
    sys.exit(0 if result.wasSuccessful() else 1)
