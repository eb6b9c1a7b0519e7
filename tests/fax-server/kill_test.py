#!/usr/bin/env python3
"""A busy TelquinSrv killed again and again must lose nothing and send nothing twice.

A feeder drives jobs through Save -> Send -> Check as a business program
would, while the server (short tick, software line) is killed with SIGKILL at
random moments and, under strace, right at its writes: the job file's rename,
fsync and the store's writes. After the last kill the server runs until every
job is done. Then: every job file whole and "Done", no fax queued or received
twice, the fax store's integrity check ok, no temporary files left.

Usage: kill_test.py BIN_DIR [--random N] [--at-writes N] [--jobs N] [--seed N]
The environment variable TELQUIN_KILL_ROUNDS sets both kill counts (CI runs a
few; run it with 100 locally).
"""

import argparse
import os
import random
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

REG_KEY = r"HKLM\SOFTWARE\Orbiston\Telquin"


def parse_ini(data):
    """Keys of section Info, names folded to lower case; None when the file is not whole."""
    text = data.decode("latin-1")
    if not text.endswith("\n"):
        return None
    keys, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1].strip().lower()
        elif "=" in line and section == "info":
            name, value = line.split("=", 1)
            keys.setdefault(name.strip().lower(), value.strip())
    return keys if section is not None else None


def write_atomic(path, keys):
    temp = path + ".feeder"
    with open(temp, "w", newline="") as out:
        out.write("[Info]\r\n")
        for name, value in keys:
            out.write(f"{name}={value}\r\n")
        out.flush()
        os.fsync(out.fileno())
    os.rename(temp, path)


def children_of(pid):
    """The pids of a process's children (the server that strace runs)."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(child) for child in f.read().split()]
    except OSError:
        pass
    return found


class Feeder(threading.Thread):
    """The business program: sets Send after a conversion, Check after a submission."""

    def __init__(self, run_dir, names):
        super().__init__(daemon=True)
        self.run_dir, self.names = run_dir, names
        self.stop = threading.Event()
        self.problems = []

    def run(self):
        while not self.stop.is_set():
            for name in self.names:
                path = os.path.join(self.run_dir, name + ".FXI")
                try:
                    with open(path, "rb") as f:
                        keys = parse_ini(f.read())
                except FileNotFoundError:
                    self.problems.append(f"{name}.FXI vanished")
                    continue
                if keys is None:
                    continue  # read again at the next turn
                job = keys.get("job", "")
                if job != "":
                    continue
                order = [(k, v) for k, v in keys.items() if k not in ("job",)]
                if keys.get("faxid", ""):
                    write_atomic(path, order + [("Job", "Check")])
                else:
                    write_atomic(path, order + [("Job", "Send")])
            time.sleep(0.02)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    rounds = int(os.environ.get("TELQUIN_KILL_ROUNDS", "0")) or None
    parser.add_argument("--random", type=int, default=rounds or 8)
    parser.add_argument("--at-writes", type=int, default=rounds or 8)
    parser.add_argument("--jobs", type=int, default=24)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    rng = random.Random(args.seed)
    print(f"seed {args.seed}: {args.random} random kills, {args.at_writes} kills at writes, "
          f"{args.jobs} jobs", flush=True)

    top = tempfile.mkdtemp(prefix="telquin-kill-")
    run_dir = os.path.join(top, "run")
    store = os.path.join(top, "store", "fax.db")
    os.makedirs(run_dir)
    os.makedirs(os.path.join(top, "home"))
    env = dict(os.environ, TELQUIN_HOME=os.path.join(top, "home"),
               TELQUIN_REGISTRY=os.path.join(top, "registry.db"), TELQUIN_FAXDB=store,
               TELQUIN_TICK_MS="50", ASAN_OPTIONS="detect_leaks=0:abort_on_error=1")
    server = os.path.join(args.bin_dir, "TelquinSrv")

    def reg(section, name, value):
        subprocess.run([os.path.join(args.bin_dir, "telquin-reg"), "set", REG_KEY + "\\" + section,
                        name, value], env=env, check=True)

    reg("RunInfo", "Run Directory", run_dir)
    reg("Control", "StopTimer", "False")
    subprocess.run([server, "--add-device", "softline"], env=env, check=True,
                   stdout=subprocess.DEVNULL)

    names = [f"JOB{i:03d}" for i in range(args.jobs)]
    for i, name in enumerate(names):
        with open(os.path.join(run_dir, name + ".TXT"), "w") as f:
            f.write(f"Invoice {name}\r\nAmount {i * 10}.00\r\n")
        write_atomic(os.path.join(run_dir, name + ".FXI"),
                     [("ToFaxNo", f"555{i:04d}"), ("ToCompany", f"Company {i}"), ("Job", "Save")])
    feeder = Feeder(run_dir, names)
    feeder.start()

    def damaged_files():
        bad = []
        for name in names:
            with open(os.path.join(run_dir, name + ".FXI"), "rb") as f:
                keys = parse_ini(f.read())
            if keys is None or keys.get("tofaxno") is None or keys.get("tocompany") is None or \
                    "job" not in keys:
                bad.append(name)
        return bad

    damaged = set()
    write_calls = ["rename,renameat,renameat2", "fsync,fdatasync", "pwrite64,write"]
    for round_no in range(args.random + args.at_writes):
        if round_no < args.random:
            process = subprocess.Popen([server], env=env, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.05, 1.5))
            process.send_signal(signal.SIGKILL)
            process.wait()
        else:
            calls = write_calls[round_no % len(write_calls)]
            when = rng.randint(1, 24)
            process = subprocess.Popen(
                ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e",
                 f"inject={calls}:signal=KILL:when={when}", server],
                env=env, stderr=subprocess.DEVNULL)
            try:
                process.wait(timeout=8)
            except subprocess.TimeoutExpired:
                servers = children_of(process.pid)
                process.kill()
                process.wait()
                for pid in servers:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass

        damaged.update(damaged_files())

    # The last run: until every job is done.
    process = subprocess.Popen([server], env=env, stderr=subprocess.DEVNULL)
    deadline = time.time() + 120
    states = {}
    while time.time() < deadline:
        states = {}
        for name in names:
            with open(os.path.join(run_dir, name + ".FXI"), "rb") as f:
                keys = parse_ini(f.read()) or {}
            states[name] = keys.get("job", "")
        if all(state in ("Done", "Error") for state in states.values()):
            break
        time.sleep(0.2)
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=20)
    feeder.stop.set()
    feeder.join()
    damaged.update(damaged_files())

    stuck = sorted(name for name, state in states.items() if state not in ("Done", "Error"))
    errors = sorted(name for name, state in states.items() if state == "Error")
    db = sqlite3.connect(store)
    integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
    queued = dict(db.execute(
        "SELECT user_data, COUNT(*) FROM fax_log WHERE log < 4 GROUP BY user_data").fetchall())
    statuses = {}
    for name, status in db.execute("SELECT user_data, status FROM fax_log WHERE log < 4"):
        statuses[status] = statuses.get(status, 0) + 1
    db.close()
    twice = sorted(name for name, count in queued.items() if count > 1)
    spool = os.path.join(top, "store", "spool")
    received = [f for f in os.listdir(spool)
                if f.startswith("rx-") and os.path.getsize(os.path.join(spool, f)) > 8]
    leftovers = [f for f in os.listdir(run_dir) if re.search(r"\.tmp", f)]

    print(f"jobs {len(names)}: done {len(names) - len(stuck) - len(errors)}, error {len(errors)}, "
          f"stuck {len(stuck)}, damaged job files {len(damaged)}")
    print(f"faxes queued twice: {len(twice)}; received images: {len(received)} "
          f"(jobs: {len(names)}); store integrity: {integrity}; temporary files left: "
          f"{len(leftovers)}")
    print(f"fax outcomes: {statuses}")
    failures = []
    if stuck:
        failures.append(f"stuck jobs: {stuck}")
    if errors:
        failures.append(f"jobs in Error: {errors}")
    if damaged:
        failures.append(f"damaged job files: {sorted(damaged)}")
    if twice:
        failures.append(f"queued twice: {twice}")
    if len(received) > len(names):
        failures.append(f"{len(received)} faxes received for {len(names)} jobs")
    if integrity != "ok":
        failures.append(f"store integrity: {integrity}")
    if leftovers:
        failures.append(f"temporary files left: {leftovers}")
    if feeder.problems:
        failures.append(f"feeder: {feeder.problems[:5]}")
    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        subprocess.run(["rm", "-rf", top])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
