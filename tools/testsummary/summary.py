#!/usr/bin/env python3
"""The test command's last lines: per phase and label, how many tests passed, were skipped or
failed, and the time they took; then each phase's wall time and what was left out by name.

    summary.py --phase NAME BUILD_DIR JUNIT_XML [--phase ...] [--wall NAME SECONDS ...]
               [--left-out PART ...] [--line TEXT ...]

A test with several labels is counted under its first label in LABEL_ORDER, so that each test
is counted once. Exits 1 when a test failed or was skipped, or a phase has no results at all,
so that nothing passes by not running."""
import argparse
import json
import subprocess
import sys
import xml.etree.ElementTree as ET

# The label a test is counted under: the first of these it carries, else its first label.
LABEL_ORDER = ["windows", "ansible", "x11", "faults", "e2e", "threads"]


def labels_of(build_dir):
    out = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"],
                         capture_output=True, text=True, check=True).stdout
    labels = {}
    for test in json.loads(out).get("tests", []):
        found = []
        for prop in test.get("properties", []):
            if prop.get("name") == "LABELS":
                found = list(prop.get("value", []))
        labels[test["name"]] = found
    return labels


def label_for(names):
    for label in LABEL_ORDER:
        if label in names:
            return label
    return names[0] if names else "unit"


def read_phase(name, build_dir, junit):
    try:
        root = ET.parse(junit).getroot()
    except (OSError, ET.ParseError) as error:
        return None, f"{name}: no results ({error})"
    labels = labels_of(build_dir)
    rows = {}
    problems = []
    for case in root.iter("testcase"):
        test = case.get("name")
        status = case.get("status", "")
        if status == "disabled":
            continue  # a test program's helper, started by another test only
        label = label_for(labels.get(test, []))
        row = rows.setdefault(label, {"passed": 0, "skipped": 0, "failed": 0, "time": 0.0})
        row["time"] += float(case.get("time") or 0)
        if status == "run":
            row["passed"] += 1
        elif status in ("notrun", "disabled") or case.find("skipped") is not None:
            row["skipped"] += 1
            problems.append(f"{name}: {test} skipped")
        else:
            row["failed"] += 1
            problems.append(f"{name}: {test} failed")
    return rows, problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--phase", nargs=3, action="append", default=[],
                        metavar=("NAME", "BUILD_DIR", "JUNIT"))
    parser.add_argument("--wall", nargs=2, action="append", default=[],
                        metavar=("NAME", "SECONDS"))
    parser.add_argument("--left-out", action="append", default=[])
    parser.add_argument("--line", action="append", default=[])
    args = parser.parse_args()

    problems = []
    print(f"{'phase':<8} {'label':<10} {'passed':>6} {'skipped':>7} {'failed':>6} {'test s':>8}")
    for name, build_dir, junit in args.phase:
        rows, found = read_phase(name, build_dir, junit)
        if rows is None:
            problems.append(found)
            print(f"{name:<8} {'-':<10} {'-':>6} {'-':>7} {'-':>6} {'-':>8}")
            continue
        problems += found
        for label in sorted(rows):
            r = rows[label]
            print(f"{name:<8} {label:<10} {r['passed']:>6} {r['skipped']:>7} {r['failed']:>6} "
                  f"{r['time']:>8.1f}")
    for line in args.line:
        print(line)
    print("wall: " + ", ".join(f"{n} {float(s):.0f} s" for n, s in args.wall))
    for part in args.left_out:
        print(f"LEFT OUT by ATUALIZA_SKIP: {part} (not tested in this run)")
    for problem in problems:
        print("NOT PASSED: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
