#!/usr/bin/env python3
"""Reads a JUnit XML file with junitparser (Debian's python3-junitparser), as CI systems read
one, and prints what it found as JSON: each suite's counts and attributes, and each case's
classname, name, results (kind and message) and system-out. Exits 2 when the file does not
parse, 3 when junitparser is missing."""
import json
import sys

try:
    from junitparser import JUnitXml, TestSuite
except ImportError:
    print("junitparser is missing (Debian's python3-junitparser)", file=sys.stderr)
    sys.exit(3)

try:
    xml = JUnitXml.fromfile(sys.argv[1])
except Exception as error:  # noqa: BLE001 - any failure to parse is the answer
    print(f"{sys.argv[1]}: {error}", file=sys.stderr)
    sys.exit(2)

suites = [xml] if isinstance(xml, TestSuite) else list(xml)
out = {"suites": []}
for suite in suites:
    cases = []
    for case in suite:
        cases.append({
            "classname": case.classname,
            "name": case.name,
            "results": [{"kind": type(r).__name__.lower(), "message": r.message} for r in case.result],
            "system_out": case.system_out,
        })
    out["suites"].append({
        "name": suite.name,
        "tests": suite.tests,
        "failures": suite.failures,
        "errors": suite.errors,
        "skipped": suite.skipped,
        "time": suite.time,
        "timestamp": suite.timestamp,
        "hostname": suite.hostname,
        "cases": cases,
    })
print(json.dumps(out))
