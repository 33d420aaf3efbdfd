#!/usr/bin/env python3
"""Memory figures of the tests that read hostile or huge inputs, held to their targets.

The tests check what each case answers and record its memory as a property of the test
(RecordProperty); the figures are judged here, never in a test, since a machine busy with other
work may move them:

  pdf_hostile_test    "peak_kib <case>"  the peak resident memory of the child that read the case:
                      300 MiB at most, 500 MiB for the strings of tens of megabytes
  internal_tools_heal_test
                      "grown_kib"        how much heal of a 256 MiB sparse file raised the peak
                      of the test program: 96 MiB at most (the file is streamed, never read whole)

Each program runs once, on its own, with its JSON report in a temporary folder; every figure is
printed with its target, and the exit status is 1 when one is past it (or a test failed).

Usage: bench/test_memory.py [build folder]   (default: build)
"""
import json
import os
import subprocess
import sys
import tempfile

MiB = 1024

# Program (under the build folder), the tests to run, and the target of each figure by the test
# and property name it is recorded under (the first that matches).
PROGRAMS = [
    ("pdf/pdf_hostile_test", "Hostile*", [
        ("HostilePages.LongStringsCostASmallMultipleOfTheirBytes", "peak_kib ", 500 * MiB),
        ("", "peak_kib ", 300 * MiB),
    ]),
    ("internal/tools/internal_tools_heal_test", "HealTest.HugeBinaryIsStreamedWithBoundedMemory", [
        ("", "grown_kib", 96 * MiB),
    ]),
]


def target_of(targets, test, key):
    for name, prefix, limit in targets:
        if (not name or name == test) and key.startswith(prefix):
            return limit
    return None


def run(build, program, pattern, targets):
    """The figures of one program: (test, property, KiB, target), and whether every test passed."""
    path = os.path.join(build, program)
    with tempfile.TemporaryDirectory(prefix="test-memory-") as tmp:
        report = os.path.join(tmp, "report.json")
        done = subprocess.run([path, f"--gtest_filter={pattern}", f"--gtest_output=json:{report}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(report) as f:
            data = json.load(f)
    figures = []
    for suite in data.get("testsuites", []):
        for test in suite.get("testsuite", []):
            full = f"{suite['name']}.{test['name']}"
            for key, value in test.items():
                limit = target_of(targets, full, key)
                if limit is not None:
                    figures.append((full, key, int(value), limit))
    return figures, done.returncode == 0


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    over = failed = 0
    for program, pattern, targets in PROGRAMS:
        figures, passed = run(build, program, pattern, targets)
        failed += not passed
        print(f"{program}: {len(figures)} figures{'' if passed else ' (a test failed)'}")
        for test, key, kib, limit in figures:
            mark = "over" if kib >= limit else "ok"
            over += kib >= limit
            print(f"  {mark:4} {kib / 1024:8.1f} MiB of {limit / 1024:.0f}  {test}  {key}")
    print(f"{over} past their target" + (f", {failed} program(s) with a failed test" if failed else ""))
    return 1 if over or failed else 0


if __name__ == "__main__":
    sys.exit(main())
