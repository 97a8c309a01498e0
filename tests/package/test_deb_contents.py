"""The Debian package as built: what it holds, and what lintian, desktop-file-validate and
appstreamcli say of it. Needs KL_DEB (the built package) and KL_VERSION."""
import os
import subprocess
import sys
import tempfile
import unittest

# Every file the package holds, with its mode; directories are not listed.
EXPECTED_FILES = {
    "usr/bin/korvelin-studio": "-rwxr-xr-x",
    "usr/lib/korvelin-studio/korvelin-reaper": "-rwxr-xr-x",
    "usr/lib/korvelin-studio/webext/libklwebext.so": "-rw-r--r--",
    "usr/share/applications/korvelin-studio.desktop": "-rw-r--r--",
    "usr/share/doc/korvelin-studio/changelog.gz": "-rw-r--r--",
    "usr/share/doc/korvelin-studio/copyright": "-rw-r--r--",
    "usr/share/icons/hicolor/256x256/apps/korvelin-studio.png": "-rw-r--r--",
    "usr/share/icons/hicolor/scalable/apps/korvelin-studio.svg": "-rw-r--r--",
    "usr/share/man/man1/korvelin-studio.1.gz": "-rw-r--r--",
    "usr/share/metainfo/app.korvelin.studio.metainfo.xml": "-rw-r--r--",
}


def run(*command):
    return subprocess.run(list(command), capture_output=True, text=True)


class DebPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = os.environ["KL_DEB"]
        cls.tmp = tempfile.TemporaryDirectory(prefix="kl-deb-")
        cls.tree = os.path.join(cls.tmp.name, "tree")
        done = run("dpkg-deb", "-x", cls.deb, cls.tree)
        if done.returncode:
            raise AssertionError(done.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_holds_exactly_the_expected_files(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout.splitlines()
        files, owners = {}, set()
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            owners.add(owner)
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = mode
        self.assertEqual(files, EXPECTED_FILES)
        self.assertEqual(owners, {"root/root"})

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "korvelin-studio")
        self.assertEqual(self.field("Version"), os.environ["KL_VERSION"])
        self.assertEqual(self.field("Architecture"), run("dpkg", "--print-architecture").stdout.strip())
        # Computed by dpkg-shlibdeps from what the program and the extension link against.
        depends = self.field("Depends")
        for library in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libc6"):
            self.assertIn(library, depends)

    def test_lintian_finds_no_error(self):
        done = run("lintian", "--no-tag-display-limit", self.deb)
        sys.stdout.write(done.stdout)
        errors = [line for line in done.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], done.stdout + done.stderr)
        self.assertIn(done.returncode, (0, 1), done.stderr)

    def test_desktop_entry(self):
        entry = os.path.join(self.tree, "usr/share/applications/korvelin-studio.desktop")
        done = run("desktop-file-validate", entry)
        self.assertEqual((done.returncode, done.stdout.strip()), (0, ""), done.stderr)
        with open(entry) as f:
            lines = f.read().splitlines()
        self.assertIn("Exec=korvelin-studio %U", lines)
        self.assertIn("Icon=korvelin-studio", lines)
        self.assertIn("MimeType=x-scheme-handler/klstudio;", lines)

    def test_appstream_metadata(self):
        done = run("appstreamcli", "validate", "--no-net",
                   os.path.join(self.tree, "usr/share/metainfo/app.korvelin.studio.metainfo.xml"))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_icon_is_a_256_pixel_png(self):
        with open(os.path.join(self.tree, "usr/share/icons/hicolor/256x256/apps/korvelin-studio.png"), "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")), (256, 256))


if __name__ == "__main__":
    unittest.main(verbosity=2)
