"""The update check of the real program against a feed stand-in on 127.0.0.1, with packages
signed here: the question box answered on screen; an install that replaces the $APPIMAGE
stand-in (a script) and restarts into it once the shell has ended; failures that leave the
program whole and no new file beside it; the check refused while a box is open; and a copy
that is not an AppImage only opens the download page."""
import base64
import hashlib
import json
import os
import platform
import stat
import time
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from harness import HarnessError, Shell, Standin, main, need_tools, wait_until

ARCH = platform.machine()
OWN_KEY = "linux-%s-appimage" % ARCH
OLD = "#!/bin/sh\necho old\n"
# The restarted program: it leaves a marker beside itself saying how many arguments it was
# given and whether the shell's single-instance socket was still there.
NEW = ("#!/bin/sh\n"
       "if [ -e \"$XDG_RUNTIME_DIR/app.korvelin.studio/instance\" ]; then s=held; else s=released; fi\n"
       "printf '%s %s\\n' \"$#\" \"$s\" > \"$0.ran\"\n")


def b64(data):
    return base64.b64encode(data).decode()


class Signer:
    def __init__(self):
        self.key = Ed25519PrivateKey.generate()

    def public(self):
        return b64(self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))

    def sign(self, package, version, named, platform_key=OWN_KEY):
        statement = "korvelin-update\nversion %s\nplatform %s\nsha512 %s\n" % (
            version, platform_key, hashlib.sha512(package.encode()).hexdigest())
        text = ("version %s\n" % named if named else "") + "signature %s\n" % b64(self.key.sign(statement.encode()))
        return b64(text.encode())


def box(shell):
    """The question box on screen, or none."""
    try:
        found = shell.on_display("xdotool", "search", "--onlyvisible", "--name", "^Update available$").split()
    except HarnessError:  # xdotool answers 1 when nothing matches
        return None
    return found[0] if found else None


def press(shell, wid, keys):
    shell.on_display("xdotool", "windowactivate", "--sync", wid)
    shell.on_display("xdotool", "key", *keys)


# "Not now" is the default button: consent takes moving to "Install now" first.
INSTALL = ("shift+Tab", "space")
DECLINE = ("Escape",)


class UpdateWorld:
    def __init__(self, test, endpoint="/feed/{edition}/{edition}", appimage=True, mode="once", count=1):
        self.signer = Signer()
        self.shell = Shell(pages="updates", files={"mode.js": "window.MODE = %s; window.COUNT = %d;"
                                                   % (json.dumps(mode), count)}, window_manager=True)
        self.feed = Standin(self.shell.tmp)
        test.addCleanup(self.feed.stop)
        self.bin = os.path.join(self.shell.tmp, "bin")
        os.makedirs(self.bin)
        self.program = os.path.join(self.bin, "Korvelin.AppImage")
        with open(self.program, "w") as f:
            f.write(OLD)
        os.chmod(self.program, 0o700)
        url = endpoint if not endpoint.startswith("/") else self.feed.url + endpoint
        with open(os.path.join(self.shell.site_parent, "shell.json"), "w") as f:
            # No automatic check: on a slow machine its box could come before the page's first check,
            # which would then only be told "busy".
            json.dump({"updates": {"endpoint": url, "pubkey": self.signer.public(), "edition": "linux",
                                   "auto": False, "test": True}}, f)
        self.shell.env_extra["KL_TEST_SITE"] = self.feed.url
        if appimage:
            self.shell.env_extra["APPIMAGE"] = self.program

    def release(self, route, size, signature, version="1.5.0", platform_key=OWN_KEY):
        return {"status": 200, "json": {"version": version, "notes": "Faster.", "platforms": {
            platform_key: {"url": self.feed.url + route, "size": size, "signature": signature}}}}

    def in_bin(self):
        return sorted(os.listdir(self.bin))

    def read_program(self):
        with open(self.program) as f:
            return f.read()


def answers(shell, count, keys, timeout=240):
    """Presses `keys` in each question box until `count` first-check answers are reported."""
    deadline = time.monotonic() + timeout
    while True:
        got = [r for _, r in shell.reports() if "n" in r]
        if len(got) >= count:
            return got
        if shell.proc.poll() is not None or time.monotonic() > deadline:
            raise HarnessError("%d of %d answers: %s\n%s" % (len(got), count, got, shell.output()))
        wid = box(shell)
        if wid:
            try:
                press(shell, wid, keys)
            except HarnessError:  # gone meanwhile
                pass
        time.sleep(0.3)


class Updates(unittest.TestCase):
    def setUp(self):
        need_tools("xdotool", "openbox")

    def test_install_replaces_the_program_and_restarts_into_it(self):
        w = UpdateWorld(self)
        w.feed.routes({"GET /feed/appimage/appimage": [w.release("/pkg", len(NEW), w.signer.sign(NEW, "1.5.0",
                                                                                             "1.5.0"))],
                       "GET /pkg": [{"status": 200, "body": NEW}]})
        with w.shell as shell:
            wait_until(lambda: box(shell), "the question box", timeout=180, shell=shell)
            marker = w.program + ".ran"
            deadline = time.monotonic() + 180
            while not os.path.exists(marker):
                if shell.proc.poll() is not None and not os.path.exists(marker):
                    break
                self.assertLess(time.monotonic(), deadline, shell.output())
                wid = box(shell)
                if wid:
                    try:
                        press(shell, wid, INSTALL)
                    except HarnessError:
                        pass
                time.sleep(0.3)
            # The same process ran the new program once the shell had ended, and it ended.
            self.assertEqual(shell.wait_for_exit(180), 0, shell.output())
            with open(marker) as f:
                # Without this run's launch arguments, once the socket was released.
                self.assertEqual(f.read(), "0 released\n")
            self.assertEqual(w.read_program(), NEW)
            self.assertEqual(stat.S_IMODE(os.stat(w.program).st_mode), 0o755)
            self.assertEqual(w.in_bin(), ["Korvelin.AppImage", "Korvelin.AppImage.ran"])
            with open(shell.data_file("updates.json")) as f:
                self.assertEqual(json.load(f)["last"]["outcome"], "installing")

    def test_failures_leave_the_program_whole(self):
        w = UpdateWorld(self, mode="series", count=7)
        s = w.signer
        other = Signer()
        n = len(NEW)
        cases = [
            ("a bad signature", w.release("/p1", n, s.sign("other bytes", "1.5.0", "1.5.0")),
             {"status": 200, "body": NEW}, "signature", "the signature does not verify with the update key"),
            ("another version named", w.release("/p2", n, s.sign(NEW, "1.5.0", "1.4.9")),
             {"status": 200, "body": NEW}, "signature", "the update was signed for version 1.4.9, the feed "
             "announces 1.5.0"),
            ("no version named", w.release("/p3", n, s.sign(NEW, "1.5.0", None)),
             {"status": 200, "body": NEW}, "signature", "the signature does not name its version"),
            ("another key", w.release("/p4", n, other.sign(NEW, "1.5.0", "1.5.0")),
             {"status": 200, "body": NEW}, "signature", "the signature does not verify with the update key"),
            ("no package for this platform", w.release("/p5", n, s.sign(NEW, "1.5.0", "1.5.0"),
                                                       platform_key="linux-riscv64"),
             {"status": 200, "body": NEW}, "no_build", "the feed names no package for " + OWN_KEY),
            ("a 404 package", w.release("/p6", n, s.sign(NEW, "1.5.0", "1.5.0")),
             {"status": 404, "body": "gone"}, "network", "the download answered 404 Not Found"),
            ("a truncated download", w.release("/p7", 4096, s.sign(NEW, "1.5.0", "1.5.0")),
             {"status": 200, "size": 4096, "cut": 1000}, "network", None),
        ]
        routes = {"GET /feed/appimage/appimage": [c[1] for c in cases]}
        for i, c in enumerate(cases):
            routes["GET /p%d" % (i + 1)] = [c[2]]
        w.feed.routes(routes)
        with w.shell as shell:
            got = answers(shell, len(cases), INSTALL)
            for (why, _, _, code, detail), report in zip(cases, got):
                self.assertIn("error", report, why)
                self.assertTrue(report["error"].startswith(code + ": "), (why, report))
                if detail:
                    self.assertEqual(report["error"], code + ": " + detail, why)
            self.assertEqual(w.read_program(), OLD)
            self.assertEqual(w.in_bin(), ["Korvelin.AppImage"])
            # Each package that was offered was asked for: the new file existed, and went.
            fetched = [r["path"] for r in w.feed.requests() if r.get("path", "").startswith("/p")]
            self.assertEqual(fetched, ["/p1", "/p2", "/p3", "/p4", "/p6", "/p7"])
            with open(shell.data_file("updates.log")) as f:
                log = f.read()
            for why, _, _, code, detail in cases:
                self.assertIn("check (asked) failed: %s: " % code, log, why)

    def test_busy_while_the_box_is_open_then_declined(self):
        w = UpdateWorld(self, mode="busy")
        w.feed.routes({"GET /feed/appimage/appimage": [w.release("/pkg", 1, "x")]})
        with w.shell as shell:
            wid = wait_until(lambda: box(shell), "the question box", timeout=180, shell=shell)
            seen = len(shell.reports())
            # A check asked for while the box is on screen is refused at once.
            busy = wait_until(lambda: [r for _, r in shell.reports()[seen:] if "again" in r], "a check while the box "
                              "is open", timeout=180, shell=shell)
            self.assertEqual(busy[0], {"answer": "busy", "again": busy[0]["again"]})
            self.assertTrue(box(shell))
            press(shell, wid, DECLINE)
            first = shell.wait_for(lambda r: r.get("first"))
            self.assertEqual(first["answer"], "declined")
            self.assertEqual(w.read_program(), OLD)
            self.assertEqual(w.in_bin(), ["Korvelin.AppImage"])

    def test_a_copy_that_is_not_an_appimage_opens_the_download_page(self):
        w = UpdateWorld(self, appimage=False)
        w.feed.routes({"GET /feed/deb/deb": [w.release("/pkg", 1, "x", platform_key="linux-%s-deb" % ARCH)]})
        w.shell.default_programs(("http", "https"))
        with w.shell as shell:
            got = answers(shell, 1, INSTALL)
            self.assertEqual(got[0]["answer"], "download", got)
            wait_until(lambda: shell.opened_links(), "the download page", shell=shell)
            self.assertEqual(shell.opened_links(), [w.feed.url + "/download#studio"])
            self.assertEqual(w.read_program(), OLD)

    def test_nothing_offered_is_current(self):
        w = UpdateWorld(self)
        w.feed.routes({"GET /feed/appimage/appimage": [{"status": 204}]})
        with w.shell as shell:
            got = shell.wait_for(lambda r: "n" in r)
            self.assertEqual(got["answer"], "current")
            self.assertEqual(w.read_program(), OLD)

    def test_a_bad_endpoint_gives_its_code(self):
        w = UpdateWorld(self, endpoint="https://[::1/feed")
        with w.shell as shell:
            got = shell.wait_for(lambda r: "n" in r)
            self.assertEqual(got["error"], "feed: bad endpoint address")
            self.assertEqual(w.read_program(), OLD)


if __name__ == "__main__":
    main()
