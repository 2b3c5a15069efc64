#!/usr/bin/env python3
"""The CI examples of docs/ci/ read by a YAML parser as their CI systems read them, and their shell
steps run here as those systems run them: each server's job in a folder of its own, its artifacts
copied into the grading job's folder, then the grading; every JUnit file they keep is read by
junitparser (Debian's python3-junitparser) as a CI system reads it. The install step (the .deb) is left out,
the build's bin/ being on PATH instead; the stand-in clients keep every run to a second.

    ci_examples.py BIN_DIR STANDIN_DIR SOURCE_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import yaml
from junitparser import JUnitXml, TestSuite

BIN, STANDIN, SRC = (os.path.realpath(a) for a in sys.argv[1:4])
CI = os.path.join(SRC, "docs", "ci")

# What each server of the matrix is here, with the status of its job (a run has no rubric: only a
# failed run fails it) and its grade: one that passes, one that holds more memory than the rubric
# allows, one that crashes.
SERVERS = [
    ("--mode read --exit-when-done", 0, 0),
    ("--mode read --hold-mb 600 --exit-when-done", 0, 3),
    ("--mode crash --bytes 200000", 1, 1),
]


def fail(message):
    print("ci_examples: " + message)
    sys.exit(1)


def environment(extra):
    env = dict(os.environ)
    env["PATH"] = BIN + os.pathsep + env.get("PATH", "")
    env["LOADGEN_STANDIN_CYCLES_PER_PERCENT"] = "10"
    env["LOADGEN_STANDIN_PAUSE_US"] = "500"
    env.update(extra)
    return env


def run_shell(script, where, env):
    """A step's shell text as both systems run it: bash, stopping at the first command that fails."""
    done = subprocess.run(["bash", "--noprofile", "--norc", "-eo", "pipefail", "-c", script], cwd=where,
                          env=env, capture_output=True, text=True, timeout=240, check=False)
    return done.returncode, done.stdout, done.stderr


def install_steps(steps):
    """The steps that install the .deb: exactly one, to be replaced by the build's bin/ on PATH."""
    found = [s for s in steps if ".deb" in s]
    if len(found) != 1:
        fail("expected one install step of the .deb, found: %r" % found)
    return found


def make_class(where, names):
    for (args, _, _), name in zip(SERVERS, names):
        folder = os.path.join(where, "servers", name)
        os.makedirs(folder)
        serve = os.path.join(folder, "serve")
        with open(serve, "w") as f:
            f.write("#!/bin/sh\nexec %s %s\n" % (os.path.join(BIN, "fake_server"), args))
        os.chmod(serve, 0o755)


def junit_cases(path):
    """A JUnit file as CI systems read it (by junitparser): its one suite's cases, each as
    (classname, name, the kinds of its results)."""
    try:
        xml = JUnitXml.fromfile(path)
    except Exception as error:  # noqa: BLE001 - any failure to parse is the answer
        fail("%s does not parse: %s" % (path, error))
    suites = [xml] if isinstance(xml, TestSuite) else list(xml)
    if len(suites) != 1:
        fail("%s holds %d suites, not one" % (path, len(suites)))
    return [(c.classname, c.name, sorted(type(r).__name__.lower() for r in c.result)) for c in suites[0]]


def expect_graded(where, status, out, err, names):
    if status != 1:
        fail("the grading's status is %d, not 1 (a crashed run):\n%s%s" % (status, out, err))
    for name in ("grades.md", "grades.csv", "grades.json", "grades.junit.xml"):
        if not os.path.getsize(os.path.join(where, name)):
            fail("the grading wrote no " + name)
    with open(os.path.join(where, "grades.json")) as f:
        got = {s["label"]: s["status"] for s in json.load(f)["summary"]}
    want = {name: expected for (_, _, expected), name in zip(SERVERS, names)}
    if got != want:
        fail("graded %r, not %r:\n%s" % (got, want, out))
    # In the grading's JUnit exactly the servers that did not pass fail: a failed run with an
    # error, a check that did not hold with a failure.
    failing = {}
    for classname, _, kinds in junit_cases(os.path.join(where, "grades.junit.xml")):
        failing.setdefault(classname, set()).update(k for k in kinds if k in ("error", "failure"))
    expected = {name: ({"error"} if grade == 1 else {"failure"} if grade == 3 else set())
                for (_, _, grade), name in zip(SERVERS, names)}
    if failing != expected:
        fail("the grading's JUnit fails %r, not %r" % (failing, expected))


def run_jobs(scratch, names, job_steps, job_env):
    """Every server's job in a folder of its own (a checkout of the class); the results/ each kept."""
    kept = os.path.join(scratch, "artifacts")
    for (_, expected, _), name in zip(SERVERS, names):
        job = os.path.join(scratch, "job-" + name)
        shutil.copytree(os.path.join(scratch, "class"), job)
        status = 0
        for step in job_steps:
            status, out, err = run_shell(step, job, environment(job_env(name)))
            if status:
                break
        if status != expected:
            fail("%s's job ended %d, not %d:\n%s%s" % (name, status, expected, out, err))
        report = os.path.join(job, "results", name + ".json")
        if not os.path.getsize(report):
            fail(name + "'s job kept no report")
        # Its JUnit beside it: its server's run under its name, an error where the run failed.
        runs = [c for c in junit_cases(os.path.join(job, "results", name + ".junit.xml")) if c[1] == "run"]
        if runs != [(name, "run", ["error"] if expected == 1 else [])]:
            fail("%s's JUnit: %r" % (name, runs))
        with open(os.path.join(job, "results", name + ".txt")) as f:
            if not f.readline().startswith("grading:"):
                fail(name + "'s standard output does not start with its table")
        shutil.copytree(os.path.join(job, "results"), os.path.join(kept, "results"), dirs_exist_ok=True)
    return kept


def grade(scratch, kept, steps, env):
    where = os.path.join(scratch, "grade")
    shutil.copytree(os.path.join(scratch, "class"), where)
    shutil.copytree(os.path.join(kept, "results"), os.path.join(where, "results"))
    status, out, err = 0, "", ""
    for step in steps:
        status, out, err = run_shell(step, where, environment(env))
        if status:
            break
    return where, status, out, err


def gitlab(scratch):
    with open(os.path.join(CI, "gitlab-ci.yml")) as f:
        doc = yaml.safe_load(f)
    if doc["stages"] != ["run", "grade"]:
        fail("GitLab stages: %r" % doc["stages"])
    before = doc["default"]["before_script"]
    install_steps(before)
    run, graded = doc["run"], doc["grade"]
    if run["stage"] != "run" or graded["stage"] != "grade":
        fail("GitLab jobs' stages")
    # Every server's report is kept, a failed run's above all; the grading runs whatever they ended with.
    if run["artifacts"]["when"] != "always" or "results/" not in run["artifacts"]["paths"]:
        fail("GitLab run's artifacts: %r" % run["artifacts"])
    if graded["when"] != "always" or graded["needs"] != [{"job": "run", "artifacts": True}]:
        fail("GitLab grade's needs: %r, when: %r" % (graded["needs"], graded.get("when")))
    if set(graded["artifacts"]["paths"]) != {"grades.md", "grades.csv", "grades.json", "grades.junit.xml"}:
        fail("GitLab grade's artifacts: %r" % graded["artifacts"])
    # GitLab's test report is the grading's JUnit, every server's run and checks once.
    if graded["artifacts"].get("reports") != {"junit": "grades.junit.xml"} or "reports" in run["artifacts"]:
        fail("GitLab's JUnit reports: %r, %r" % (graded["artifacts"], run["artifacts"]))
    names = run["parallel"]["matrix"][0]["SERVER"]
    if len(names) != len(SERVERS):
        fail("GitLab's matrix: %r" % names)
    make_class(os.path.join(scratch, "class"), names)
    variables = {k: str(v) for k, v in doc["variables"].items()}
    variables["RUN_OPTIONS"] = "--bin " + STANDIN
    # GitLab runs a job's before_script and script in one shell, line after line.
    setup = [line for line in before if ".deb" not in line]
    kept = run_jobs(scratch, names, ["\n".join(setup + run["script"])], lambda name: dict(variables, SERVER=name))
    where, status, out, err = grade(scratch, kept, ["\n".join(setup + graded["script"])], variables)
    expect_graded(where, status, out, err, names)


def github(scratch):
    with open(os.path.join(CI, "github-actions.yml")) as f:
        doc = yaml.safe_load(f)
    # YAML 1.1 reads the key `on` as true; GitHub reads it as the word.
    if doc.get("on", doc.get(True)) != ["push", "workflow_dispatch"]:
        fail("GitHub's triggers: %r" % doc)
    run, graded = doc["jobs"]["run"], doc["jobs"]["grade"]
    if run["strategy"]["fail-fast"] is not False:
        fail("GitHub's matrix stops at the first failed server")
    if graded["needs"] != "run" or graded["if"] != "always()":
        fail("GitHub grade's needs: %r, if: %r" % (graded["needs"], graded.get("if")))

    def shell_steps(job):
        return [s["run"] for s in job["steps"] if "run" in s]

    def uses(job, action):
        return [s for s in job["steps"] if s.get("uses", "").startswith(action)]

    for job in (run, graded):
        install_steps(shell_steps(job))
    uploads = uses(run, "actions/upload-artifact@")
    if len(uploads) != 1 or uploads[0]["if"] != "always()" or uploads[0]["with"]["path"] != "results/":
        fail("GitHub run's upload: %r" % uploads)
    grades = uses(graded, "actions/upload-artifact@")
    if len(grades) != 1 or set(grades[0]["with"]["path"].split()) != {"grades.md", "grades.csv", "grades.json",
                                                                    "grades.junit.xml"}:
        fail("GitHub grade's upload: %r" % grades)
    downloads = uses(graded, "actions/download-artifact@")
    if len(downloads) != 1 or downloads[0]["with"] != {"pattern": "report-*", "path": "results",
                                                         "merge-multiple": True}:
        fail("GitHub grade's download: %r" % downloads)
    if run["env"]["SERVER"] != "${{ matrix.server }}":
        fail("GitHub run's SERVER: %r" % run["env"])
    names = run["strategy"]["matrix"]["server"]
    if len(names) != len(SERVERS):
        fail("GitHub's matrix: %r" % names)
    make_class(os.path.join(scratch, "class"), names)
    env = {k: str(v) for k, v in doc["env"].items()}
    env["RUN_OPTIONS"] = "--bin " + STANDIN
    # Each run: step is a shell of its own; the install step is the build's bin/ on PATH.
    steps = [s for s in shell_steps(run) if ".deb" not in s]
    kept = run_jobs(scratch, names, steps, lambda name: dict(env, SERVER=name))
    where, status, out, err = grade(scratch, kept, [s for s in shell_steps(graded) if ".deb" not in s], env)
    expect_graded(where, status, out, err, names)


def main():
    base = os.environ.get("TMPDIR", tempfile.gettempdir())
    for name, check in (("gitlab", gitlab), ("github", github)):
        with tempfile.TemporaryDirectory(prefix="ci-" + name + ".", dir=base) as scratch:
            check(scratch)
    print("ci_examples: docs/ci/ read and their steps run: each server's job, then the grading")


if __name__ == "__main__":
    main()
