#!/usr/bin/env python3
"""A saved report made large in one way or several, from a small one, for measuring what
--from costs as a report grows (bench/grade-reports.sh -g) and for trying each dimension alone.

  bench/big-report.py [--samples N] [--unread N] [--lines N] [--stacks N] [--shares N]
                      [--rounds N] [--label-bytes N] [--size MB] BASE.json OUT.json

--samples: the server's resource samples; --unread: each client's unread rows; --lines: each
client's status lines; --stacks: the profile's stacks, each of its own words; --shares: the
activity's shares, each of its own name; --rounds: rounds of the one server;
--servers: servers in each round (one round when not given); --pairs: pairs of clients more; --label-bytes: the
label's length; --size: resource samples enough for a file of about that many MB (the bulk of a
long run's report).
"""
import argparse
import copy
import json
import sys


def grow_samples(run, n):
    res = run["server"].get("resources")
    if not res or not res.get("samples"):
        return
    base = res["samples"][-1]
    samples = []
    for i in range(n):
        s = dict(base)
        s["t_s"] = base["t_s"] + 0.1 * (i + 1)
        s["cpu_s"] = base["cpu_s"] + 0.05 * (i + 1)
        s["rss_kb"] = base["rss_kb"] + (i % 977)
        s["rss_mib"] = s["rss_kb"] / 1024
        s["cores"] = 0.5
        samples.append(s)
    res["samples"] = res["samples"] + samples


def grow_clients(run, unread, lines):
    for c in run["clients"]:
        if unread:
            t0 = c["unread"][-1][0] if c["unread"] else 0.0
            c["unread"] = c["unread"] + [[t0 + 0.1 * (i + 1), (i * 4099) % 1000000] for i in range(unread)]
        if lines:
            t0 = c["progress_s"][-1] if c["progress_s"] else 0.0
            c["progress_s"] = c["progress_s"] + [t0 + 0.001 * (i + 1) for i in range(lines)]
            c["status_lines"] = c["status_lines"] + ["P %d" % i for i in range(lines)]


def grow_stacks(run, n):
    prof = run["server"].get("profile")
    if not prof or not prof.get("while_waiting"):
        return
    base = prof["while_waiting"][0]
    stacks = []
    for i in range(n):
        s = copy.deepcopy(base)
        for f in s["frames"]:
            if f["own"]:
                f["function"] = "handler_%d" % i
                break
        else:
            s["frames"][0]["function"] = "handler_%d" % i
        s["on_cpu_s"] = s["off_cpu_s"] = 1e-6
        stacks.append(s)
    prof["while_waiting"] = prof["while_waiting"] + stacks


def grow_shares(run, n):
    run["server"]["activity_while_waiting"] = run["server"].get("activity_while_waiting", []) + [
        {"what": "call_%d" % i, "thread_samples": 1} for i in range(n)
    ]


def grow_pairs(run, n):
    base = run["clients"][:2]
    for i in range(n):
        for c in base:
            one = copy.deepcopy(c)
            one["pair"] = i + 2
            run["clients"].append(one)


def main():
    p = argparse.ArgumentParser()
    for name in ("samples", "unread", "lines", "stacks", "shares", "rounds", "servers", "pairs", "label-bytes"):
        p.add_argument("--" + name, type=int, default=0)
    p.add_argument("--size", type=float, default=0)
    p.add_argument("base")
    p.add_argument("out")
    a = p.parse_args()
    report = json.load(open(a.base))
    if "rounds" in report:
        sys.exit("big-report: the base must be a report of one round")
    samples = a.samples
    if a.size:
        # Samples as written, with their derived figures, beside the rest of the report.
        trial = copy.deepcopy(report)
        before = len(json.dumps(trial["server"]["resources"]["samples"], separators=(",", ":")))
        grow_samples(trial, 10000)
        each = (len(json.dumps(trial["server"]["resources"]["samples"], separators=(",", ":"))) - before) / 10000
        rest = len(json.dumps(report, separators=(",", ":")))
        samples = max(0, int((a.size * 1e6 - rest) / each))
    if a.size:
        # Once more with the samples as they came out: their times grow longer as they go.
        trial = copy.deepcopy(report)
        grow_samples(trial, samples)
        made = len(json.dumps(trial, separators=(",", ":")))
        samples = max(0, int(samples * (a.size * 1e6 - rest) / (made - rest)))
    grow_samples(report, samples)
    grow_clients(report, a.unread, a.lines)
    grow_stacks(report, a.stacks)
    grow_shares(report, a.shares)
    grow_pairs(report, a.pairs)
    if a.label_bytes:
        report["label"] = ("é" * a.label_bytes)[: a.label_bytes // 2] + "x" * (a.label_bytes % 2)
    if a.servers:
        a.rounds = max(a.rounds, 1)
    if a.rounds:
        run = {k: v for k, v in report.items() if k not in ("format", "version", "summary", "hints", "checks",
                                                            "grading", "grading_table", "status", "result",
                                                            "hint_rules_version", "loadrun", "runs")}
        rounds = []
        for r in range(a.rounds):
            one = dict(run)
            one["round"] = r + 1
            servers = [one]
            for s in range(1, a.servers):
                other = dict(one)
                other["name"] = "server-%d" % s
                servers.append(other)
            rounds.append({"round": r + 1, "order": [s.get("name", "") for s in servers], "servers": servers})
        report = {k: report[k] for k in ("format", "version", "hint_rules_version", "loadrun") if k in report}
        report["runs"] = a.rounds
        report["rounds"] = rounds
    with open(a.out, "w") as f:
        json.dump(report, f, separators=(",", ":"))


main()
