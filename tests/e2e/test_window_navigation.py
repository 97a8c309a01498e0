"""A shell window's page that navigates its main frame to an outside address stays where
it is, and the address goes to the person's default browser; a navigation within the
site goes ahead."""
import http.server
import json
import threading
import unittest

from harness import Shell, main, wait_until


class Recorder(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.paths.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<title>outside</title>")

    def log_message(self, *args):
        pass


class WindowNavigation(unittest.TestCase):
    def test_outside_goes_to_the_browser_and_inside_goes_ahead(self):
        # A real outside site on loopback: were the window let through, this would see it.
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        server.paths = []
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        outside = "http://127.0.0.1:%d/away?a=1" % server.server_address[1]
        shell = Shell(pages="window_navigation", files={"config.json": json.dumps({"outside": outside})})
        with shell.default_programs(("http",)):
            wait_until(lambda: outside in shell.opened_links(), "the browser to get %s" % outside, shell=shell)
            shell.write_site_file("next.json", "{}")
            stayed = shell.wait_for(lambda r: "stayed" in r or "failure" in r)
            self.assertEqual(stayed, {"stayed": "korvelin://localhost/index.html"})
            arrived = shell.wait_for(lambda r: "arrived" in r)
            self.assertEqual(shell.opened_links(), [outside])  # the page of its own site stayed in
        self.assertEqual(arrived["arrived"], "korvelin://localhost/second.html")
        self.assertEqual(server.paths, [])


if __name__ == "__main__":
    main()
