"""A real CUPS scheduler for a test: cupsd with a configuration in a temporary folder,
on a Unix socket and on 127.0.0.1:631 of the network namespace the test runs in (see
`in_own_network`), with one file printer "kltest" whose small PPD offers A4 and Letter
and passes PDFs through pdftopdf. It is stopped by its process id."""
import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

PPD = """*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "KLTEST.PPD"
*Manufacturer: "Test"
*Product: "(Test)"
*ModelName: "Test PDF"
*ShortNickName: "Test PDF"
*NickName: "Test PDF"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*TTRasterizer: Type42
*cupsVersion: 2.4
*cupsFilter2: "application/pdf application/vnd.cups-pdf 0 pdftopdf"
*OpenUI *PageSize/Page Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*PageSize Letter/Letter: "<</PageSize[612 792]>>setpagedevice"
*CloseUI: *PageSize
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*ImageableArea Letter/Letter: "0 0 612 792"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
*PaperDimension Letter/Letter: "612 792"
"""


def small_pdf():
    """A one-page PDF with a correct cross-reference table (the PDF filter insists)."""
    objects = [b"<</Type/Catalog/Pages 2 0 R>>", b"<</Type/Pages/Kids[3 0 R]/Count 1>>",
               b"<</Type/Page/MediaBox[0 0 595 842]/Parent 2 0 R/Resources<<>>>>"]
    pdf = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(pdf))
        pdf += b"%d 0 obj\n%s\nendobj\n" % (i + 1, body)
    xref = len(pdf)
    pdf += b"xref\n0 4\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % at for at in offsets)
    return pdf + b"trailer\n<</Size 4/Root 1 0 R>>\nstartxref\n%d\n%%%%EOF\n" % xref


def in_own_network():
    """Runs this script again in a network namespace of its own with loopback up (once)."""
    if os.environ.get("KL_OWN_NETWORK") != "1":
        env = dict(os.environ, KL_OWN_NETWORK="1")
        os.execvpe("unshare", ["unshare", "--net", "--", sys.executable] + sys.argv, env)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 1
    flags = struct.unpack("16sH14x", fcntl.ioctl(s, siocgifflags, struct.pack("16sH14x", b"lo", 0)))[1]
    fcntl.ioctl(s, siocsifflags, struct.pack("16sH14x", b"lo", flags | iff_up))
    s.close()


class Scheduler:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kl-cups-")
        self.socket = os.path.join(self.root, "cups.sock")
        self.output = os.path.join(self.root, "out", "job.pdf")
        self.proc = None

    def env(self):
        return {"CUPS_SERVER": self.socket}

    def run(self, *command):
        env = dict(os.environ, CUPS_SERVER=self.socket, HOME=self.root, LC_ALL="C")
        return subprocess.run(list(command), env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)

    def __enter__(self):
        r = self.root
        for d in ("etc/ppd", "spool/tmp", "cache", "state", "log", "out"):
            os.makedirs(os.path.join(r, d), exist_ok=True)
        # The filters run as lp: they must reach the folders and write the output.
        os.chmod(r, 0o755)
        os.chmod(os.path.join(r, "out"), 0o777)
        os.chmod(os.path.join(r, "spool", "tmp"), 0o1777)
        with open(os.path.join(r, "etc", "cupsd.conf"), "w") as f:
            f.write("Listen 127.0.0.1:631\nListen %s\nLogLevel info\nBrowsing Off\nWebInterface No\n"
                    "DefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                    "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n  </Limit>\n"
                    "</Policy>\n" % self.socket)
        with open(os.path.join(r, "etc", "cups-files.conf"), "w") as f:
            f.write("ServerRoot {0}/etc\nRequestRoot {0}/spool\nTempDir {0}/spool/tmp\nCacheDir {0}/cache\n"
                    "StateDir {0}/state\nErrorLog {0}/log/error_log\nAccessLog {0}/log/access_log\n"
                    "PageLog {0}/log/page_log\nPrintcap {0}/printcap\nFileDevice Yes\nUser lp\nGroup lp\nSystemGroup root\n".format(r))
        with open(os.path.join(r, "small.ppd"), "w") as f:
            f.write(PPD)
        self.proc = subprocess.Popen(["/usr/sbin/cupsd", "-f", "-c", os.path.join(r, "etc", "cupsd.conf"),
                                      "-s", os.path.join(r, "etc", "cups-files.conf")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while self.run("lpstat", "-r").stdout != "scheduler is running\n":
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the scheduler did not come up\n" + self.log())
            time.sleep(0.1)
        for command in (["/usr/sbin/lpadmin", "-p", "kltest", "-E", "-v", "file://" + self.output,
                         "-P", os.path.join(r, "small.ppd")], ["/usr/sbin/lpadmin", "-d", "kltest"]):
            done = self.run(*command)
            if done.returncode != 0:
                raise RuntimeError("%s failed: %s%s" % (command, done.stdout, done.stderr))
        return self

    def log(self):
        path = os.path.join(self.root, "log", "error_log")
        return open(path, errors="replace").read()[-4000:] if os.path.exists(path) else ""

    def __exit__(self, *exc):
        if self.proc:
            os.kill(self.proc.pid, 15)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, 9)
                self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)
