"""Scenes and plates handed to the desktop's programs through GIO, for real: a recording
script made the default program for GLB scenes (model/gltf-binary) and, in the second run,
for bambu-connect: links. Without a handler for those links the page hears GIO's refusal."""
import os
import shutil
import struct
import unittest
import urllib.parse
import zlib

from harness import Shell, main, wait_until


def default_for_scenes(shell, name, exec_line):
    """Makes `exec_line` (a .desktop Exec value) the default program for GLB scenes."""
    apps = os.path.join(shell.home, ".local", "share", "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "kl-%s.desktop" % name), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=%s\nExec=%s\nNoDisplay=true\n"
                "MimeType=model/gltf-binary;\n" % (name, exec_line))
    config = os.path.join(shell.home, ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "a") as f:
        f.write("[Default Applications]\nmodel/gltf-binary=kl-%s.desktop\n" % name)


def record_scenes(shell):
    """Makes a recording script the default program for GLB scenes; gives its log's path."""
    log = os.path.join(shell.tmp, "opened-scenes.txt")
    script = os.path.join(shell.tmp, "record-scene")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> \"%s\"\n" % log)
    os.chmod(script, 0o755)
    default_for_scenes(shell, "scene-recorder", script + " %f")
    return log


def png_pixels(path):
    """The rows of an 8-bit RGB PNG without interlacing (what f3d writes), as lists of
    (r, g, b); enough of a reader to look at a rendered scene without an imaging library."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 2, 0)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * 3, [], bytearray(width * 3)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            a = row[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(row[x * 3:x * 3 + 3]) for x in range(width)])
        prev = row
    return rows


def saved_plate(shell, name):
    return shell.data_file(os.path.join("korvelin-print", name))


def png_complete(path):
    with open(path, "rb") as f:
        return f.read().endswith(b"IEND\xaeB`\x82")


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

    @unittest.skipUnless(shutil.which("f3d"), "Debian's f3d is not installed (scripts/deps/viewer.txt)")
    def test_scene_rendered_by_the_real_viewer(self):
        shell = Shell(pages=["job_package", "engines_handoff"])
        png = os.path.join(shell.tmp, "scene.png")
        default_for_scenes(shell, "f3d-render", "f3d --output=%s %%f" % png)
        with shell:
            report = shell.wait_for(lambda r: r.get("done"))
            self.assertIn("answer", report["opened"])
            wait_until(lambda: os.path.exists(png) and os.path.getsize(png) > 0,
                       "f3d's picture of the handed-off scene", 120, shell)
            # f3d writes the file whole at the end; give it a moment to close it.
            wait_until(lambda: png_complete(png), "a whole PNG", 30, shell)
            rows = png_pixels(png)
            height, width = len(rows), len(rows[0])
            background = rows[0][0]
            # The triangle's right angle is at the lower left: the lower left quarter's
            # middle is lit, the upper right corner's is background.
            lit = rows[height * 3 // 4 - height // 8][width // 2 - width // 8]
            self.assertNotEqual(lit, background)
            self.assertGreater(sum(lit), 600)
            self.assertEqual(rows[height // 8][width - width // 4], background)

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
