"""Scenes and plates handed to the desktop's programs through GIO, for real: a recording
script made the default program for GLB scenes (model/gltf-binary) and, in the second run,
for bambu-connect: links. Without a handler for those links the page hears GIO's refusal."""
import os
import unittest
import urllib.parse

from harness import Shell, main, wait_until


def record_scenes(shell):
    """Makes a recording script the default program for GLB scenes; gives its log's path."""
    log = os.path.join(shell.tmp, "opened-scenes.txt")
    script = os.path.join(shell.tmp, "record-scene")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> \"%s\"\n" % log)
    os.chmod(script, 0o755)
    apps = os.path.join(shell.home, ".local", "share", "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "kl-scene-recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Scene recorder\nExec=%s %%f\nNoDisplay=true\n"
                "MimeType=model/gltf-binary;\n" % script)
    config = os.path.join(shell.home, ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "a") as f:
        f.write("[Default Applications]\nmodel/gltf-binary=kl-scene-recorder.desktop\n")
    return log


def saved_plate(shell, name):
    return shell.data_file(os.path.join("korvelin-print", name))


class HandOff(unittest.TestCase):
    def test_scene_to_the_default_program_and_no_bambu_connect(self):
        shell = Shell(pages=["job_package", "engines_handoff"])
        log = record_scenes(shell)
        with shell:
            report = shell.wait_for(lambda r: r.get("done"))
            folder = os.path.join(shell.home, "Documents", "Korvelin hand-off", "Bench")
            self.assertEqual(report["opened"], {"answer": folder})
            wait_until(lambda: os.path.exists(log), "the scene handed to its program", 60, shell)
            with open(log) as f:
                self.assertEqual(f.read(), os.path.join(folder, "scene.glb") + "\n")
            self.assertEqual(report["bambu"], {"error": "no_bambu_connect: Operation not supported"})
            self.assertTrue(os.path.exists(saved_plate(shell, "Cube 1.gcode.3mf")))

    def test_plate_link_to_bambu_connect(self):
        shell = Shell(pages=["job_package", "engines_handoff"]).default_programs(schemes=("bambu-connect",))
        with shell:
            report = shell.wait_for(lambda r: r.get("done"))
            self.assertEqual(report["bambu"], {"answer": None})
            wait_until(lambda: shell.opened_links(), "the link handed to its program", 60, shell)
            path = saved_plate(shell, "Cube 1.gcode.3mf")
            self.assertEqual(shell.opened_links(), [
                "bambu-connect://import-file?path=%s&name=Cube%%201.gcode.3mf&version=1.0.0"
                % urllib.parse.quote(path, safe="")])
            self.assertIn("%2F", shell.opened_links()[0])
            self.assertEqual(os.stat(os.path.dirname(path)).st_mode & 0o777, 0o700)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), bytes([0x50, 0x4B, 3, 4, 0, 0]))


if __name__ == "__main__":
    main()
