#!/usr/bin/python3
"""Prints one line per skipped test of a ctest run, with the reason the test gave.

    skipped_tests.py JUNIT_FILE    (written by ctest --output-junit)

A GoogleTest skip prints "FILE:LINE: Skipped" and then its message; a binary that skips
itself whole (no PID namespace) prints "[  SKIPPED ] reason"; a test script prints
"SKIP: reason". Prints nothing when no test was skipped; exits 2 when the file cannot be read.
"""
import re
import sys
import xml.etree.ElementTree as ET

MAX_REASON = 300


def reason_of(output: str, name: str) -> str:
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if re.search(r":\d+: Skipped$", line):
            reason = []
            for follow in lines[i + 1:]:
                if follow.startswith("[  SKIPPED ]"):
                    break
                reason.append(follow.strip())
            text = " ".join(r for r in reason if r)
            return text or "(no reason given)"
    for line in lines:
        m = re.match(r"\[  SKIPPED \] (.*)", line)
        if m and not m.group(1).startswith(name) and not re.match(r"\d+ tests?,", m.group(1)):
            return m.group(1).strip()
        m = re.match(r"SKIP: (.*)", line)
        if m:
            return m.group(1).strip()
    return ""


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"cannot read the test results {sys.argv[1]}: {e}", file=sys.stderr)
        return 2
    for case in root.iter("testcase"):
        skipped = case.find("skipped")
        if skipped is None and case.get("status") not in ("notrun", "disabled"):
            continue
        name = case.get("name", "?")
        reason = reason_of(case.findtext("system-out") or "", name)
        if not reason:
            reason = skipped.get("message", "") if skipped is not None else case.get("status")
        reason = " ".join(reason.split())
        if len(reason) > MAX_REASON:
            reason = reason[:MAX_REASON] + "..."
        print(f"  skipped {name}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
