"""The line-driven live_peer helper as seen from a Python check, and the checks' tally."""
import subprocess


class Peer:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line, lines=1):
        """Sends one request; gives the answer's lines."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return [self.proc.stdout.readline().rstrip("\n") for _ in range(lines)]

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait()


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def __call__(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAIL:", str(what)[:400])

    def finish(self, peer):
        code = peer.close()
        self(code == 0, "peer exit code %d" % code)
        print("%d passed, %d failed" % (self.passed, self.failed))
        return 1 if self.failed else 0
