#!/usr/bin/env python3
"""Lists the skipped tests in the gtest XML reports of one test run.

    skipped_tests.py STAGE RESULTS_DIR

Prints one line per skipped test, "STAGE  Suite.Test  reason", the reason
being the skip's message without the file and line that gtest puts first.
"""
import glob
import os
import sys
import xml.etree.ElementTree as ElementTree


def skips(path):
    try:
        root = ElementTree.parse(path).getroot()
    except ElementTree.ParseError as error:
        yield os.path.basename(path), f"unreadable report ({error})"
        return
    for case in root.iter("testcase"):
        skipped = case.find("skipped")
        if skipped is None and case.get("result") != "skipped":
            continue
        message = skipped.get("message", "") if skipped is not None else ""
        lines = [line for line in message.splitlines() if line.strip()]
        # gtest writes "file:line" on the first line, the reason after it.
        if lines and lines[0].rsplit(":", 1)[-1].isdigit():
            lines = lines[1:]
        reason = " ".join(lines) or "no reason given"
        yield f"{case.get('classname')}.{case.get('name')}", reason


def main():
    stage, results = sys.argv[1], sys.argv[2]
    for path in sorted(glob.glob(os.path.join(results, "*.xml"))):
        for test, reason in skips(path):
            print(f"{stage}  {test}  {reason}")


if __name__ == "__main__":
    main()
