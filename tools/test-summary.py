#!/usr/bin/env python3
"""Prints 'N passed, N failed' for a meson test run, counting each GoogleTest
case of a gtest-protocol test on its own (after "$TEST_SUMMARY_LABEL: " when
that is set). Exits non-zero when anything failed
or when no test ran.

A test program that meson saw fail while none of its reported cases did (an
exit status after the last case, such as a sanitizer's leak report, or a
time-out) counts as one more failure, named on stderr."""

import json
import os
import sys
import xml.etree.ElementTree as ET

PASSING_RESULTS = {"OK", "SKIP", "EXPECTEDFAIL"}


def is_failed(case):
    return case.find("failure") is not None or case.find("error") is not None


def failed_owners(root):
    """Names of the suites and cases that hold a failed case."""
    names = set()
    for suite in root.iter("testsuite"):
        for case in suite.iter("testcase"):
            if is_failed(case):
                names.add(suite.get("name", ""))
                names.add(case.get("name", ""))
    return names


def owns(owner, test_name):
    # GoogleTest suites are named "<project>.<test name>.<suite>"; a program
    # without its own report is a single case named after the test.
    return owner == test_name or owner.split(".", 1)[-1].startswith(test_name + ".")


def unreported_failures(junit_path, root):
    log_path = os.path.join(os.path.dirname(junit_path), "testlog.json")
    try:
        with open(log_path, encoding="utf-8") as log:
            entries = [json.loads(line) for line in log if line.strip()]
    except (OSError, ValueError):
        return []
    owners = failed_owners(root)
    missed = []
    for entry in entries:
        result = entry.get("result", "")
        name = entry.get("name", "")
        if result in PASSING_RESULTS or any(owns(owner, name) for owner in owners):
            continue
        missed.append(f"{name}: {result} (exit status {entry.get('returncode')}) "
                      "with no failed case")
    return missed


def main():
    path = sys.argv[1]
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as err:
        print(f"cannot read {path}: {err}", file=sys.stderr)
        print("0 passed, 1 failed")
        return 1
    passed = failed = skipped = 0
    for case in root.iter("testcase"):
        if is_failed(case):
            failed += 1
        elif case.find("skipped") is not None:
            skipped += 1
        else:
            passed += 1
    for line in unreported_failures(path, root):
        print(line, file=sys.stderr)
        failed += 1
    line = f"{passed} passed, {failed} failed"
    if skipped:
        line += f", {skipped} skipped"
    # A run that adds other counts after this one (.ci/run) names this part,
    # so that only its own total reads as the closing line.
    label = os.environ.get("TEST_SUMMARY_LABEL")
    print(f"{label}: {line}" if label else line)
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
