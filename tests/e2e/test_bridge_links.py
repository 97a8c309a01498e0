"""Links out of the site, opened by window.open or clicked, go to the person's default
programs (here a stand-in that writes down what it was given); the app's window stays,
and window.open without an address opens an empty pop-up of the shell."""
import unittest

from harness import Shell, main, wait_until

OUT = ["https://example.com/docs?a=1&b=%C3%BC", "https://example.com/help#top",
       "mailto:ann@example.com?subject=Plan%201"]


class BridgeLinks(unittest.TestCase):
    def test_links_out_go_to_the_default_programs(self):
        with Shell(pages="bridge_links").default_programs() as shell:
            report = shell.wait_for(lambda r: r.get("done"))
            # Nothing else is handed out: the own page would make the list differ for good.
            wait_until(lambda: sorted(shell.opened_links()) == sorted(OUT),
                       lambda: "the links out; handed out: %s" % shell.opened_links(), shell=shell)
        self.assertNotIn("failure", report)
        self.assertIsNone(report["opened"])
        self.assertEqual(report["ownPopup"], "about:blank")
        self.assertEqual(report["clicks"], {"inner": True, "mail": True})
        self.assertEqual(report["stayed"], "korvelin://localhost/index.html")


if __name__ == "__main__":
    main()
