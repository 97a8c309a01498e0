"""A pop-up that a page opens shows the shell's own page but gets no command entry."""
import unittest

from harness import Shell, main


class PopupEntry(unittest.TestCase):
    def test_popup_opens_and_gets_nothing(self):
        with Shell(pages="popup_entry") as shell:
            report = shell.wait_for(lambda r: r.get("done"))
        self.assertTrue(report["opened"], "window.open gave no pop-up")
        self.assertEqual(report["seen"], {"popup": True, "take": "undefined", "test": "undefined",
                                          "bridge": "undefined"})


if __name__ == "__main__":
    main()
