#!/usr/bin/env python3
"""Cloud benchmark: a page in a real window under Xvfb measures a 64 MiB GET through
cloud.request from the website stand-in on 127.0.0.1 (signed with a token planted in a
real keyring on a private bus), next to the bridge's own 64 MiB raw answer (kl_test_bytes)
in the same run. Prints the figures and their ratio; asserts nothing.

    bench/cloud/run.py [path/to/korvelin-studio]

The program must come from a build configured with -DKL_TEST_BUILD=ON (the website is taken
from KL_TEST_SITE); a build without sanitizers gives the figures that matter.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import Shell  # noqa: E402
from test_account_window import Keyring, Standin  # noqa: E402

SIZE = 64 * 1024 * 1024


def main():
    if len(sys.argv) > 1:
        os.environ["KL_PROGRAM"] = os.path.abspath(sys.argv[1])
    os.environ.setdefault("KL_PROGRAM", os.path.join(ROOT, "build-rel", "korvelin-studio"))
    shell = Shell()
    for name in os.listdir(os.path.join(HERE, "page")):
        with open(os.path.join(HERE, "page", name), "rb") as f:
            shell.write_site_file(name, f.read())
    standin = Standin(shell.tmp)
    keyring = Keyring(shell.home, shell._dir("keyring-runtime"))
    try:
        standin.routes({"GET /api/v1/sync/big": [{"status": 200, "size": SIZE,
                                                  "headers": {"Content-Type": "application/octet-stream"}}]})
        subprocess.run(["secret-tool", "store", "--label=bench", "service", "app.korvelin.studio", "account",
                        "127.0.0.1"], input=b"kvl_bench_token", check=True,
                       env=dict(keyring.env, DBUS_SESSION_BUS_ADDRESS=keyring.address))
        shell.env_extra.update({"KL_TEST_SITE": standin.url, "DBUS_SESSION_BUS_ADDRESS": keyring.address})
        with shell:
            report = shell.wait_for(lambda r: "bench" in r, timeout=600)["bench"]
    finally:
        standin.stop()
        keyring.stop()
    if "error" in report:
        print("benchmark failed:", report["error"])
        return 1
    print("program: %s" % os.environ["KL_PROGRAM"])
    print("bridge, 64 MiB raw answer (kl_test_bytes): %8.1f MiB/s" % report["bridgeAnswerMiBps"])
    print("cloud.request, 64 MiB GET from the stand-in: %6.1f MiB/s" % report["cloudGetMiBps"])
    print("cloud / bridge: %.2fx (target at least 0.7x)" % (report["cloudGetMiBps"] / report["bridgeAnswerMiBps"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
