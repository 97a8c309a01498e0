"""The Debian package installed into this machine (CI runs as root on a throwaway machine):
apt installs it, `korvelin-studio` from PATH opens the sample site under Xvfb, the desktop
entry handles klstudio: links, and removing or purging the package leaves nothing behind.
The package is purged at the end whatever happened, and at the start when a failed run
left it installed. Needs KL_DEB (the built package) and KL_SOURCE_DIR."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Shell, main, need_tools, wait_until  # noqa: E402

PACKAGE = "korvelin-studio"
# Where a package's files can land; apt's and dpkg's own records of it are theirs to keep.
WATCHED = ("/usr", "/etc", "/opt", "/var/lib/korvelin-studio")
# Caches the desktop's file triggers rebuild: they may change, but must not name the package.
TRIGGER_CACHES = ("/usr/share/applications/mimeinfo.cache", "/usr/share/icons/hicolor/icon-theme.cache")
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")

# Added to the sample hub: puts kl_info's answer into a link the stand-in default browser
# records, the one way a release build lets a page be seen from outside.
PROBE = """
window.korvelinDesktop.info().then((info) =>
  window.open('https://probe.invalid/info?' + encodeURIComponent(JSON.stringify(info)), '_blank'));
"""


def installed():
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True, text=True)
    return done.returncode == 0 and done.stdout.split()[-1:] != ["not-installed"]


def apt(*args):
    done = subprocess.run(["apt-get", "-y", "-q", "--no-install-recommends", *args], env=APT_ENV,
                          capture_output=True, text=True)
    if done.returncode:
        raise AssertionError("apt-get %s failed:\n%s%s" % (" ".join(args), done.stdout, done.stderr))


def purge():
    if installed():
        apt("purge", PACKAGE)


def files():
    """Every path (with its kind) under the watched folders, the trigger caches left out."""
    found = set()
    for top in WATCHED:
        for folder, dirs, names in os.walk(top):
            # Python programs of other tests running beside this one may cache bytecode in /usr.
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            found.add(folder)
            found.update(os.path.join(folder, n) for n in names)
    return found - set(TRIGGER_CACHES)


def sample_site(source_dir):
    site = os.path.join(source_dir, "sample-site")
    content = {}
    for name in os.listdir(os.path.join(site, "app")):
        with open(os.path.join(site, "app", name), "rb") as f:
            content[name] = f.read()
    content["index.html"] = content["index.html"].replace(b"</body>", b'<script src="probe.js"></script>\n</body>')
    content["probe.js"] = PROBE
    with open(os.path.join(site, "shell.json")) as f:
        return content, json.load(f)


class InstalledPackage(unittest.TestCase):
    def setUp(self):
        need_tools("Xvfb", "xdg-mime")
        self.deb = os.path.abspath(os.environ["KL_DEB"])
        purge()
        self.addCleanup(purge)
        self.before = files()

    def assert_nothing_left(self, step):
        self.assertFalse(installed(), step)
        self.assertEqual(files() ^ self.before, set(), "after %s these differ from before the install" % step)
        for cache in TRIGGER_CACHES:
            if os.path.exists(cache):
                with open(cache, "rb") as f:
                    self.assertNotIn(b"korvelin", f.read(), "%s after %s" % (cache, step))

    def test_install_run_and_remove(self):
        apt("install", self.deb)
        program = shutil.which(PACKAGE)
        self.assertEqual(program, "/usr/bin/korvelin-studio")

        with tempfile.TemporaryDirectory(prefix="kl-xdg-") as home:
            query = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/klstudio"],
                                   env=dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "c"),
                                            XDG_DATA_HOME=os.path.join(home, "d")),
                                   capture_output=True, text=True)
        self.assertEqual(query.stdout.strip(), "korvelin-studio.desktop", query.stderr)

        site, shell_json = sample_site(os.environ["KL_SOURCE_DIR"])
        os.environ["KL_PROGRAM"] = program
        shell = Shell(files=site, shell_json=shell_json, prelude=False).default_programs(("https",))
        with shell:
            log = shell.data_file("startup.log")

            def loaded():
                if not os.path.exists(log):
                    return False
                with open(log) as f:
                    return "main page finished loading" in f.read()

            wait_until(loaded, "the start-up log to record the hub's load", timeout=60, shell=shell)
            wait_until(lambda: shell.opened_links(), "the hub's probe link", timeout=60, shell=shell)
            link = urllib.parse.urlsplit(shell.opened_links()[0])
            info = json.loads(urllib.parse.unquote(link.query))
            self.assertEqual(info["platform"], "linux", info)

        apt("remove", PACKAGE)
        self.assert_nothing_left("apt-get remove")
        apt("install", self.deb)
        apt("purge", PACKAGE)
        self.assert_nothing_left("apt-get purge")


if __name__ == "__main__":
    main()
