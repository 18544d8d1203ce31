#!/usr/bin/env python3
# What the station service costs while it serves: the CPU of `k2term --headless --listen` over
# a run on the paced simulated radio, with one client polling as WSJT-X does once a second
# (v, s, f, m, t, l STRENGTH), and how often the state check (AI;) went to the radio.
#
#   python3 bench/k2bench_headless.py BUILD_DIR [SECONDS]     (60 s by default)
import os
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port, within):
    # k2term listens before it opens the radio; a port that was free may have been taken
    # meanwhile, and then k2term ends, which the caller sees.
    until = time.monotonic() + within
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port))
        except OSError:
            if time.monotonic() > until:
                raise
            time.sleep(0.05)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    build = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    trace = os.path.join(tempfile.mkdtemp(prefix="k2bench-headless-"), "trace")
    sim = subprocess.Popen([os.path.join(build, "k2sim")], stdout=subprocess.PIPE, text=True)
    device = sim.stdout.readline().strip()
    port = free_port()
    k2 = subprocess.Popen(
        [os.path.join(build, "k2term"), "--headless", f"--listen={port}", f"--trace={trace}",
         device],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        client = connect(port, 10)
        lines = client.makefile("rw")

        def ask(request, answers):
            lines.write(request + "\n")
            lines.flush()
            return [lines.readline() for _ in range(answers)]

        ask("\\chk_vfo", 1)
        start_cpu, start = cpu_seconds(k2.pid), time.monotonic()
        polls = 0
        while time.monotonic() - start < seconds:
            began = time.monotonic()
            for request, answers in (("v", 1), ("s VFOA", 2), ("f VFOA", 1), ("m VFOA", 2),
                                     ("t VFOA", 1), ("l VFOA STRENGTH", 1)):
                ask(request, answers)
            polls += 1
            time.sleep(max(0.0, 1.0 - (time.monotonic() - began)))
        elapsed = time.monotonic() - start
        cpu = cpu_seconds(k2.pid) - start_cpu
        client.close()
    finally:
        k2.terminate()
        k2.wait()
        sim.terminate()
        sim.wait()
    print(f"{polls} polls in {elapsed:.1f} s: k2term used {cpu:.2f} s of CPU, "
          f"{100 * cpu / elapsed:.2f} % of one core")
    with open(trace, errors="replace") as records:
        checks = sum(1 for r in records if r.split(" ", 3)[1:3] == ["to", "radio"]
                     and r.rstrip().endswith(" AI;"))
    print(f"state checks (AI;) sent: {checks} in {elapsed:.0f} s")


if __name__ == "__main__":
    main()
