"""The single-instance socket of a real running copy: a slow or stuck client holds up no
real second start, and a second start that cannot reach a copy holding the socket ends
instead of opening a second copy."""
import os
import signal
import socket
import subprocess
import time
import unittest

from harness import Shell, main, program

SUITE = {"suite": True}


def instance_socket(shell):
    return os.path.join(shell.tmp, "runtime", "app.korvelin.studio", "instance")


def stages(path):
    with open(path) as f:
        return [line.split("] ", 1)[1] for line in f.read().splitlines()[1:] if "] " in line]


class SingleInstance(unittest.TestCase):
    def test_a_slow_client_holds_up_no_real_second_start(self):
        with Shell(pages="startup", shell_json=SUITE) as shell:
            shell.wait_for(lambda r: r.get("ready"))
            # A same-user client that sends a byte every 4 s, as long as it is let.
            slow = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            slow.connect(instance_socket(shell))
            slow.sendall(b'{"argv":')
            second = subprocess.Popen([program(), "--app=quillane"], env=shell.environment(), cwd=shell.tmp,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 60
                last_byte = time.monotonic()
                while second.poll() is None and time.monotonic() < deadline:
                    if time.monotonic() - last_byte >= 4:
                        last_byte = time.monotonic()
                        try:
                            slow.send(b" ")
                        except OSError:
                            pass  # cut off: the running copy's deadline for its message
                    time.sleep(0.2)
                out, err = second.communicate(timeout=5)
            finally:
                if second.poll() is None:
                    second.kill()
                    second.wait()
                slow.close()
            self.assertEqual(second.returncode, 0, err.decode(errors="replace"))
            report = shell.wait_for(lambda r: r.get("callback") == "apps")
            self.assertEqual(report["seen"]["apps"], ["quillane"])

    def test_a_second_start_never_opens_a_second_copy_beside_a_stuck_one(self):
        with Shell(pages="startup", shell_json=SUITE) as shell:
            shell.wait_for(lambda r: r.get("ready"))
            # The running copy holds its socket but answers nobody while it is stopped.
            os.killpg(shell.proc.pid, signal.SIGSTOP)
            try:
                second = subprocess.run([program(), "--app=tallowen"], env=shell.environment(), cwd=shell.tmp,
                                        capture_output=True, timeout=120)
            finally:
                os.killpg(shell.proc.pid, signal.SIGCONT)
            self.assertEqual(second.returncode, 1)
            self.assertIn(b"the running copy did not take this start's arguments", second.stderr)
            # It opened no log of its own: the running copy's log has its one start.
            self.assertEqual(stages(shell.data_file("startup.log")).count("run: begin"), 1)
            # The running copy is well, and a later start reaches it.
            done = subprocess.run([program(), "--app=vendrill"], env=shell.environment(), cwd=shell.tmp,
                                  capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
            report = shell.wait_for(lambda r: r.get("callback") == "apps")
            self.assertEqual(report["seen"]["apps"], ["vendrill"])


if __name__ == "__main__":
    main()
