"""A hub page lists this computer's printers and prints a PDF through printers.print to a
real CUPS scheduler the test starts in a network namespace of its own."""
import os
import unittest

from cups_scheduler import Scheduler, in_own_network, small_pdf
from harness import Shell, main, wait_until


class Printing(unittest.TestCase):
    def test_hub_page_lists_and_prints(self):
        with Scheduler() as cups:
            with Shell(pages="printing", files={"plot.pdf": small_pdf()}, env=cups.env()) as shell:
                report = shell.wait_for(lambda r: r.get("done"), timeout=120)
                wait_until(lambda: os.path.exists(cups.output) and os.path.getsize(cups.output) > 4,
                           lambda: "the printed file\n" + cups.log(), timeout=120, shell=shell)
            with open(cups.output, "rb") as f:
                self.assertEqual(f.read(4), b"%PDF")
        self.assertNotIn("failure", report)
        self.assertEqual(report["list"], {"accepts": "pdf", "printers": [
            {"name": "kltest", "default": True, "papers": ["A4", "Letter"]}]})
        self.assertTrue(report["printed"].startswith("request id is kltest-"), report["printed"])
        self.assertEqual(report["refused"], "invalid invalid: this system prints a PDF")
        self.assertEqual(report["absent"], "no_printer no_printer: that printer is not on this computer's list")


if __name__ == "__main__":
    in_own_network()
    main()
