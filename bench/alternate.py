#!/usr/bin/python3
"""Times commands taken in turn, so that a change of load touches them all alike.

    bench/alternate.py ROUNDS COMMAND...

Each round runs every command once (standard output to /dev/null), in an order rotated by
one each round; at the end it prints each command's median wall time and its ratio to the
first command's. The commands are split at spaces and run without a shell.
"""
import statistics
import subprocess
import sys
import time


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    rounds = int(sys.argv[1])
    commands = [command.split() for command in sys.argv[2:]]
    times: list[list[float]] = [[] for _ in commands]
    for round_number in range(rounds):
        for step in range(len(commands)):
            which = (round_number + step) % len(commands)
            start = time.perf_counter()
            subprocess.run(commands[which], stdout=subprocess.DEVNULL, check=False)
            times[which].append(time.perf_counter() - start)
    first = statistics.median(times[0])
    for command, taken in zip(sys.argv[2:], times):
        median = statistics.median(taken)
        print(f"median {median * 1e3:8.2f} ms  ÷ first {median / first:5.2f}  {command[:80]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
