#!/usr/bin/env python3
"""The CPU time of whole processes, several commands alternating on one core
for many rounds, each fed the same standard input: the median of each and
its median paired ratio to the last command. Paired rounds cancel most of
this machine's drift, which moves every command alike within a round.

    bench/cpu_rounds.py <core> <rounds> <stdin file> "<command>" ... "<last command>"

A command is split on spaces; its standard output is thrown away and its
exit status must be 0.
"""

import os
import statistics
import subprocess
import sys


def cpu_milliseconds(core, command, stdin_path):
    with open(stdin_path, "rb") as stdin:
        child = subprocess.Popen(["taskset", "-c", core] + command.split(), stdin=stdin,
                                 stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"{command} failed with status {status}")
    return (usage.ru_utime + usage.ru_stime) * 1e3


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    core, rounds, stdin_path, *commands = sys.argv[1:]
    times = {command: [] for command in commands}
    for _ in range(int(rounds)):
        for command in commands:
            times[command].append(cpu_milliseconds(core, command, stdin_path))
    last = times[commands[-1]]
    for command in commands:
        ratio = statistics.median(a / b for a, b in zip(times[command], last))
        print(f"{statistics.median(times[command]):8.1f} ms of CPU (median), "
              f"{ratio:.3f} of the last (paired median): {command}")


if __name__ == "__main__":
    main()
