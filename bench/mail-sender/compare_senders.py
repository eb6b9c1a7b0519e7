#!/usr/bin/python3
"""Mails per process, as a business program runs them: N mails, each with a
20 KB attachment, to one local SMTP server (aiosmtpd), sent by Postvane, msmtp
and swaks. Prints wall time per mail and peak memory (max RSS) of each sender.

  compare_senders.py --postvane <build>/bin/Postvane [--mails 200]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
server_script = os.path.join(here, "..", "..", "tests", "mail-sender", "smtp_server.py")

parser = argparse.ArgumentParser()
parser.add_argument("--postvane", required=True)
parser.add_argument("--mails", type=int, default=200)
args = parser.parse_args()

work = tempfile.mkdtemp(prefix="postvane-bench-")
maildir = os.path.join(work, "received")
os.makedirs(maildir)
ready = os.path.join(work, "ready")
server = subprocess.Popen(["/usr/bin/python3", server_script, "--ready", ready,
                           "--maildir", maildir], stdin=subprocess.PIPE)
for _ in range(200):
    if os.path.exists(ready):
        break
    time.sleep(0.05)
port = int(open(ready).read())

attachment = os.path.join(work, "report.pdf")
with open(attachment, "wb") as f:
    f.write(b"%PDF-1.4\n" + os.urandom(20 * 1024 - 9))
body = "Dear customer,\r\nplease find your report attached.\r\n"
env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"))
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    env.pop(name, None)


def run(argv, stdin_bytes=None):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin_bytes else subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    if stdin_bytes:
        proc.stdin.write(stdin_bytes)
        proc.stdin.close()
    _, status, usage = os.wait4(proc.pid, 0)
    cpu_times.append(usage.ru_utime + usage.ru_stime)
    return time.perf_counter() - start, usage.ru_maxrss, status


def postvane(i):
    job = os.path.join(work, "job%d.ini" % i)
    with open(job, "w", newline="") as f:
        f.write("SMTPHost=127.0.0.1\r\nSMTPPort=%d\r\nRecipient=customer%d@example.test\r\n"
                "Subject=Report %d\r\nFrom=billing@example.test\r\nAttachment=%s\r\n"
                "MessageFile=%s\r\n" % (port, i, i, attachment, body_file))
    elapsed, rss, status = run([args.postvane, job])
    if os.path.exists(job):
        sys.exit("Postvane failed: " + open(job).read())
    return elapsed, rss


def mime_message(i):
    import base64
    data = base64.encodebytes(open(attachment, "rb").read()).replace(b"\n", b"\r\n")
    return (b"From: billing@example.test\r\nTo: customer%d@example.test\r\n"
            b"Subject: Report %d\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
            b"Content-Type: text/plain; charset=utf-8\r\n\r\n" % (i, i) + body.encode() +
            b"\r\n--b\r\nContent-Type: application/pdf; name=report.pdf\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + data + b"--b--\r\n")


def msmtp(i):
    elapsed, rss, status = run(["msmtp", "--host=127.0.0.1", "--port=%d" % port, "--auth=off",
                                "--tls=off", "--from=billing@example.test",
                                "customer%d@example.test" % i], mime_message(i))
    if status != 0:
        sys.exit("msmtp failed")
    return elapsed, rss


def swaks(i):
    elapsed, rss, status = run(["swaks", "--server", "127.0.0.1", "--port", str(port),
                                "--from", "billing@example.test",
                                "--to", "customer%d@example.test" % i,
                                "--header", "Subject: Report %d" % i, "--body", body,
                                "--attach", "@" + attachment, "--silent", "2"])
    if status != 0:
        sys.exit("swaks failed")
    return elapsed, rss


body_file = os.path.join(work, "body.txt")
with open(body_file, "w", newline="") as f:
    f.write(body)

results = {}
cpu_times = []
senders = [("Postvane", postvane)]
if shutil.which("msmtp"):
    senders.append(("msmtp", msmtp))
if shutil.which("swaks"):
    senders.append(("swaks", swaks))
for name, send in senders:
    times, peaks = [], []
    del cpu_times[:]
    for i in range(args.mails):
        elapsed, rss = send(i)
        times.append(elapsed)
        peaks.append(rss)
    times.sort()
    cpu = sum(cpu_times) / len(cpu_times)
    results[name] = (sum(times) / len(times), times[len(times) // 2], max(peaks), cpu)
    print("%-9s %4d mails: mean %6.1f ms/mail, median %6.1f ms, CPU %5.1f ms/mail, "
          "peak RSS %6.1f MiB" % (name, args.mails, results[name][0] * 1000,
                                  results[name][1] * 1000, cpu * 1000, results[name][2] / 1024))

for name in results:
    if name != "Postvane":
        print("Postvane / %-6s wall %.2f, CPU %.2f, memory %.2f" % (
            name, results["Postvane"][0] / results[name][0], results["Postvane"][3] / results[name][3],
            results["Postvane"][2] / results[name][2]))
received = len([n for n in os.listdir(maildir) if n.endswith(".eml")])
print("received %d mails (expected %d)" % (received, args.mails * len(senders)))
server.stdin.close()
server.wait()
shutil.rmtree(work)
