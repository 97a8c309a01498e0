"""Connect your AI from the hub page: the environment names this computer's platform and
the test's folders, and a settings file is written, renamed into place and read back in
the test's home."""
import os
import unittest

from harness import Shell, main


class ConnectAi(unittest.TestCase):
    def test_hub_writes_renames_and_reads_a_settings_file(self):
        with Shell(pages="connect_ai", shell_json={"suite": True}) as shell:
            report = shell.wait_for(lambda r: r.get("done"))
            self.assertNotIn("failure", report)
            home = shell.home
            self.assertEqual(report["env"], {"appdata": home + "\\AppData\\Roaming", "home": home,
                                             "platform": "linux", "xdgConfig": os.path.join(home, ".config")})
            self.assertEqual(report["read"], '{"mcpServers":{}}')
            self.assertTrue(report["exists"])
            self.assertIn("not_allowed: that file is not one of the AI apps' settings", report["refused"])
            with open(os.path.join(home, ".cursor", "mcp.json")) as f:
                self.assertEqual(f.read(), '{"mcpServers":{}}')
            self.assertFalse(os.path.exists(os.path.join(home, ".cursor", "mcp.json.korvelin-tmp")))


if __name__ == "__main__":
    main()
