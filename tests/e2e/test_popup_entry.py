"""A pop-up that a page opens shows the shell's own page but gets no command entry."""
import unittest

from harness import Shell, main


class PopupEntry(unittest.TestCase):
    def test_popup_gets_nothing(self):
        with Shell(pages="popup_entry") as shell:
            report = shell.wait_for(lambda r: r.get("done"))
        if not report["opened"]:
            self.skipTest("this program opens no pop-ups")
        self.assertEqual(report["seen"], {"popup": True, "take": "undefined", "test": "undefined",
                                          "bridge": "undefined"})


if __name__ == "__main__":
    main()
