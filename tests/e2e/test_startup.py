"""A real start of the program: its start-up log, the second start's hand-over, portable
copies and quitting."""
import json
import os
import shutil
import subprocess
import sys
import unittest

from harness import Shell, main, program, wait_until

LINK = "klstudio://join/7KQ3M9ZA#" + "k" * 22
REFUSED = "a second start from another user was refused"
# A second start's hand-over, made by hand: connect, send one line, read the answer.
SECOND_START = """
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
answer = b""
try:
    s.sendall(sys.argv[2].encode())
    while chunk := s.recv(64):
        answer += chunk
except (BrokenPipeError, ConnectionResetError):
    pass
print("reached; answer: %r" % answer, end="")
"""


def stages(path):
    if not os.path.exists(path):  # not written yet
        return []
    with open(path) as f:
        lines = f.read().splitlines()
    # "+   123 ms [thread] stage"
    return [line.split("] ", 1)[1] for line in lines[1:] if "] " in line]


class Startup(unittest.TestCase):
    def test_log_marks_come_in_order(self):
        with Shell(pages="startup", shell_json={"suite": True}) as shell:
            shell.wait_for(lambda r: r.get("ready"))
            wait_until(lambda: "main page finished loading" in stages(shell.data_file("startup.log")),
                       "the main page's load", shell=shell)
            got = stages(shell.data_file("startup.log"))
            want = ["run: begin", "installed copy (no portable data folder)",
                    "builder: plugins next (single-instance first on desktop: a second start hands over and exits)",
                    "setup: begin (the app-data folder is known)",
                    "setup: config read, windows, protocol and engine state managed",
                    "setup: update check scheduled, launch arguments handed over",
                    "setup: building the main window",
                    "setup: main window built, waiting for its page",
                    "event loop ready", "main page started loading", "main page finished loading"]
            self.assertEqual([s for s in got if s in want], want)
            self.assertEqual([s for s in got if "not used" in s or "not found:" in s], [])
            with open(shell.data_file("startup.log")) as f:
                self.assertTrue(f.readline().startswith("Korvelin Studio start-up log."))

    def test_a_start_that_cannot_use_its_site_or_settings_says_so_in_its_log(self):
        # Each start still comes up as it would without the line: the defaults, or the
        # window's "Not found"; only the log says why. The log names no path.
        usual = ["run: begin", "setup: begin (the app-data folder is known)",
                 "setup: config read, windows, protocol and engine state managed",
                 "setup: main window built, waiting for its page", "main page finished loading"]
        cases = [
            ("a truncated shell.json", "startup", '{"suite": tr', {},
             ["shell.json beside the site root is not used (not JSON within the settings bounds, "
              "a key twice or a mistyped value); its defaults stand"], True),
            ("an empty site folder", None, None, {},
             ['site root not used: the folder KORVELIN_DESKTOP_ROOT names has no index.html; '
              'pages answer "Not found"'], False),
            ("no site folder named", None, None, {"KORVELIN_DESKTOP_ROOT": ""},
             ["site root not found: the installed app folder has no index.html and KORVELIN_DESKTOP_ROOT "
              '(the site folder to serve) is not set; pages answer "Not found"'], False),
        ]
        for name, pages, shell_text, env, lines, reports in cases:
            shell = Shell(pages=pages, env=env)
            if shell_text is not None:
                with open(os.path.join(shell.site_parent, "shell.json"), "w") as f:
                    f.write(shell_text)
            with self.subTest(name), shell:
                if reports:
                    shell.wait_for(lambda r: r.get("ready"))
                wait_until(lambda: "main page finished loading" in stages(shell.data_file("startup.log")),
                           "the main page's load", shell=shell)
                got = stages(shell.data_file("startup.log"))
                self.assertEqual([s for s in got if s in usual], usual)
                self.assertEqual([s for s in got if "not used" in s or "not found:" in s], lines)
                self.assertNotIn(shell.tmp, "\n".join(got))

    def test_second_start_hands_over_and_exits_without_a_window(self):
        with Shell(pages="startup", shell_json={"suite": True}) as shell:
            shell.wait_for(lambda r: r.get("ready"))
            doc = os.path.join(shell.tmp, "second", "a drawing.kld")
            os.makedirs(os.path.dirname(doc))
            with open(doc, "w") as f:
                f.write("x")
            second = subprocess.run([program(), "a drawing.kld", LINK, "--app=halvoric"], env=shell.environment(),
                                    cwd=os.path.dirname(doc), timeout=60, capture_output=True)
            self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace"))
            report = shell.wait_for(lambda r: r.get("callback") and r["seen"]["files"] and r["seen"]["links"]
                                    and r["seen"]["apps"])
            self.assertEqual(report["seen"], {"files": [doc], "links": [LINK], "apps": ["halvoric"]})
            self.assertEqual(stages(shell.data_file("startup.log")).count("run: begin"), 1)
            with open(shell.data_file("grants.json")) as f:
                self.assertIn(doc, json.load(f)["files"])

    def test_launch_arguments_wait_in_the_queues(self):
        with Shell(pages="startup", shell_json={"suite": True}, args=["--app=orrisel", LINK]) as shell:
            report = shell.wait_for(lambda r: r.get("ready"))
            self.assertEqual(report["seen"], {"files": [], "links": [LINK], "apps": ["orrisel"]})

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
    def test_second_start_from_another_user_is_refused(self):
        with Shell(pages="startup", shell_json={"suite": True}) as shell:
            shell.wait_for(lambda r: r.get("ready"))
            # Open the way to the socket: only the check of the peer's user stands in it.
            runtime = os.path.join(shell.tmp, "runtime")
            socket = os.path.join(runtime, "app.korvelin.studio", "instance")
            for path in (shell.tmp, runtime, os.path.dirname(socket)):
                os.chmod(path, 0o711)
            os.chmod(socket, 0o666)
            hand_over = json.dumps({"argv": [program(), LINK], "cwd": "/"}) + "\n"
            other = subprocess.run([sys.executable, "-c", SECOND_START, socket, hand_over], user=65534, group=65534,
                                   extra_groups=[], cwd="/", capture_output=True, timeout=60)
            self.assertEqual(other.returncode, 0, other.stderr.decode(errors="replace"))
            self.assertEqual(other.stdout, b"reached; answer: b''")
            wait_until(lambda: REFUSED in stages(shell.data_file("startup.log")), "the refusal's mark", shell=shell)
            self.assertFalse(any(r.get("callback") for _, r in shell.reports()))

    def test_quitting_logs_exit_requested(self):
        with Shell(pages="startup") as shell:
            shell.wait_for(lambda r: r.get("ready"))
            shell.proc.terminate()
            self.assertEqual(shell.wait_for_exit(30), 0)
            self.assertEqual(stages(shell.data_file("startup.log"))[-1], "exit requested")


class Portable(unittest.TestCase):
    def test_portable_copy_keeps_its_files_beside_the_program(self):
        folder = os.path.join(os.environ.get("TMPDIR", "/tmp"), "kl-portable-%d" % os.getpid())
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        try:
            built = program()
            shutil.copy2(built, os.path.join(folder, "korvelin-studio"))
            shutil.copytree(os.path.join(os.path.dirname(built), "webext"), os.path.join(folder, "webext"))
            with open(os.path.join(folder, "shell.json"), "w") as f:
                json.dump({"portable": True}, f)
            os.environ["KL_PROGRAM"], saved = os.path.join(folder, "korvelin-studio"), built
            try:
                with Shell(pages="startup", shell_json={"portable": False}) as shell:
                    report = shell.wait_for(lambda r: r.get("ready"))
                    self.assertTrue(report["info"]["portable"])
                    shell.proc.terminate()
                    shell.wait_for_exit(30)
                    self.assertTrue(os.path.exists(os.path.join(folder, "data", "startup.log")))
                    self.assertEqual(stages(os.path.join(folder, "data", "startup.log"))[1], "portable copy found")
                    self.assertFalse(os.path.exists(shell.data_file("startup.log")))
                    for root, _, files in os.walk(shell.home):
                        self.assertNotIn(".window-state.json", files)
            finally:
                os.environ["KL_PROGRAM"] = saved
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
