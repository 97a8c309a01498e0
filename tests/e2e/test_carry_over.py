"""The first suite start carries an older app's web storage and grants into the hub.

The older app's profile is made by a real run: a portable copy (its webview keeps its data
in <portable folder>/webview2) whose page writes local storage and IndexedDB on
korvelin://localhost, moved into place as $XDG_DATA_HOME/app.korvelin.halvoric. A run
outside suite mode gives the hub values of its own first. The first suite start then
carries, and the next carries nothing."""
import json
import os
import shutil
import tempfile
import unittest

from harness import Shell, main, wait_until

OLD_ID = "app.korvelin.halvoric"
OLD_GRANTS = {"files": ["/home/p/Plan.dwg", "/home/p/bad/../x.dwg", "/home/p/own.dwg"],
              "dirs": ["/home/p/Projects", "/home/p/trailing/"], "docs": []}
HUB_GRANTS = {"files": ["/home/p/own.dwg"], "dirs": [], "docs": []}


def holds(folder, text, besides=None):
    """Whether any file below `folder` (outside `besides`) holds `text` (UTF-8 or UTF-16, as
    WebKit's stores keep it), so a value is known to be on the disk before its program is
    stopped."""
    wanted = [text.encode(), text.encode("utf-16-le")]
    for root, _, files in os.walk(folder):
        if besides and (root + "/").startswith(besides + "/"):
            continue
        for name in files:
            try:
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(w in data for w in wanted):
                return True
    return False


def stages(path):
    with open(path) as f:
        return [line.split("] ", 1)[1] for line in f.read().splitlines()[1:] if "] " in line]


class CarryOver(unittest.TestCase):
    def setUp(self):
        self.world = tempfile.mkdtemp(prefix="kl-carry-")
        home = os.path.join(self.world, "home")
        self.data_home = os.path.join(home, ".local", "share")
        self.env = {"HOME": home, "XDG_DATA_HOME": self.data_home,
                    "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                    "XDG_CACHE_HOME": os.path.join(home, ".cache")}
        for folder in self.env.values():
            os.makedirs(folder, exist_ok=True)
        self.own = os.path.join(self.data_home, "app.korvelin.studio")

    def tearDown(self):
        shutil.rmtree(self.world, ignore_errors=True)

    def make_old_profile(self):
        portable = os.path.join(self.world, "portable")
        os.makedirs(portable)
        with open(os.path.join(portable, "shell.json"), "w") as f:
            json.dump({"portable": True}, f)
        # $APPIMAGE names the program's folder: this run is a portable copy.
        env = dict(self.env, APPIMAGE=os.path.join(portable, "Korvelin_Studio.AppImage"))
        webview = os.path.join(portable, "data", "webview2")
        with Shell(pages=["carry_over_idb", "carry_over_old"], shell_json={"suite": True}, env=env) as shell:
            report = shell.wait_for(lambda r: "written" in r)
            self.assertTrue(report["written"], report)
            wait_until(lambda: holds(webview, "carried-theme") and holds(webview, "hello, carry"),
                       "the old values on the disk", shell=shell)
        profile = os.path.join(self.data_home, OLD_ID)
        shutil.move(webview, profile)
        with open(os.path.join(profile, "grants.json"), "w") as f:
            json.dump(OLD_GRANTS, f)
        return profile

    def seed_hub(self):
        with Shell(pages=["carry_over_idb", "carry_over_seed"], shell_json={"suite": False}, env=self.env) as shell:
            report = shell.wait_for(lambda r: "seeded" in r)
            self.assertTrue(report["seeded"], report)
            wait_until(lambda: holds(os.path.join(self.world, "home"), "hub-own"), "the hub's values on the disk",
                       shell=shell)
        with open(os.path.join(self.own, "grants.json"), "w") as f:
            json.dump(HUB_GRANTS, f)

    def test_first_suite_start_carries_once(self):
        self.old_profile = self.make_old_profile()
        self.seed_hub()

        with Shell(pages=["carry_over_idb", "carry_over_hub"], shell_json={"suite": True}, env=self.env) as shell:
            got = shell.wait_for(lambda r: r.get("hub"), timeout=120)
            log = stages(os.path.join(self.own, "startup.log"))
            # The next start reads what this one wrote: it is on the disk before the stop.
            wait_until(lambda: holds(self.data_home, "carried-theme", besides=self.old_profile),
                       "the carried values in the hub's storage on the disk", shell=shell)
        self.assertNotIn("error", got, got)
        self.assertEqual(got["theme"], "carried-theme")
        self.assertEqual(got["shared"], "hub-own")
        self.assertEqual(got["databases"], ["notes@2", "studio-data@5"])
        self.assertEqual(got["studioStores"], ["files"])
        self.assertEqual(got["recent"], [[1700000000000, "a"], [1600000000000, "b"]])
        self.assertEqual(got["doc"], {"name": "plan.txt", "type": "text/plain", "lastModified": 1650000000000,
                                      "text": "hello, carry"})
        self.assertEqual(got["samples"], [1.5, -2.25, 3])
        self.assertEqual(got["meta"], {"$name": "dollar", "plain": 1, "nested": {"$$x": 2}})
        self.assertEqual(got["clash"], "hub")
        self.assertEqual(got["notes"], {"version": 2, "keyPath": "id", "autoIncrement": True,
                                        "indexes": [{"name": "by_title", "keyPath": "title", "unique": True,
                                                     "multiEntry": False}],
                                        "titles": ["first", "second"]})
        # The hub opened on the carry-over page, then on its own.
        self.assertEqual(log.count("main page started loading"), 2)

        with open(os.path.join(self.own, "carried.json")) as f:
            carried_text = f.read()
        record = json.loads(carried_text)["halvoric"]
        self.assertEqual(list(record), ["done", "tries", "result"])
        self.assertTrue(record["done"])
        self.assertEqual(record["tries"], 1)
        self.assertEqual(record["result"]["grants"], 2)
        page = record["result"]["page"]
        self.assertEqual((page["ls"], page["lsKept"]), (1, 1))
        self.assertEqual(sorted(page["dbs"], key=lambda d: d["name"]), [
            {"name": "notes", "added": 2, "kept": 0, "skippedStores": []},
            {"name": "studio-data", "added": 4, "kept": 1, "skippedStores": ["extra"]},
        ])
        with open(os.path.join(self.own, "grants.json")) as f:
            grants = json.load(f)
        self.assertEqual(grants["files"], ["/home/p/own.dwg", "/home/p/Plan.dwg"])
        self.assertEqual(grants["dirs"], ["/home/p/Projects"])
        self.assertEqual(os.listdir(os.path.join(self.own, "carry")), [])

        # The next start carries nothing: straight to the hub, the record untouched.
        with Shell(pages=["carry_over_idb", "carry_over_hub"], shell_json={"suite": True}, env=self.env) as shell:
            again = shell.wait_for(lambda r: r.get("hub"), timeout=120)
            log = stages(os.path.join(self.own, "startup.log"))
        self.assertEqual(again["theme"], "carried-theme")
        self.assertEqual(log.count("main page started loading"), 1)
        with open(os.path.join(self.own, "carried.json")) as f:
            self.assertEqual(f.read(), carried_text)


if __name__ == "__main__":
    main()
