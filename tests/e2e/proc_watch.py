"""Watches a running program through /proc while a test drives it: its threads, its
memory and the shared memory it holds open, sampled on a thread of the test's own."""
import os
import threading
import time


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def status_kib(pid, field):
    """A field of /proc/<pid>/status in KiB (VmRSS, VmHWM ...)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def shared_memory_bytes(pid):
    """The sizes of the memfds the program holds open (bodies and answers in flight)."""
    total = 0
    folder = "/proc/%d/fd" % pid
    for name in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, name)).startswith("/memfd:"):
                total += os.stat(os.path.join(folder, name)).st_size
        except OSError:
            pass  # closed meanwhile
    return total


class Sampler:
    """Samples `measure(pid)` until stopped; keeps the largest value seen."""

    def __init__(self, pid, measure, every=0.01):
        self.pid = pid
        self.measure = measure
        self.every = every
        self.largest = None
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                value = self.measure(self.pid)
            except (OSError, KeyError):
                return  # the program ended
            self.samples += 1
            if self.largest is None or value > self.largest:
                self.largest = value
            time.sleep(self.every)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False


def descendants(pid):
    """Every process below `pid`, as (pid, command name) pairs."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append((int(entry), name))
    found, waiting = [], [pid]
    while waiting:
        for child in children.get(waiting.pop(), []):
            found.append(child)
            waiting.append(child[0])
    return found


def eventfds(pid):
    """How many eventfds the program holds open."""
    count = 0
    folder = "/proc/%d/fd" % pid
    for name in os.listdir(folder):
        try:
            count += os.readlink(os.path.join(folder, name)) == "anon_inode:[eventfd]"
        except OSError:
            pass  # closed meanwhile
    return count
