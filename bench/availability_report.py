#!/usr/bin/env python3
"""Turns bench/availability.sh's rows into a Markdown report: every run, then medians over the runs.

Usage: availability_report.py META FAIRNESS_TSV MEMORY_TSV OUT_MD (a TSV that does not exist is left out)
"""
import csv
import os
import statistics
import sys

SCENARIOS = {
    "baseline": "no attacker",
    "crlf": "attacker streams empty lines, connecting again whenever closed",
    "pipe-read": "attacker streams pipelined requests for /files/1k.txt and reads the answers",
    "pipe-hold": "attacker streams pipelined requests and never reads",
}
KINDS = {
    "head": "a head of just over 1 MiB, never ended",
    "chunked": "a whole head of about 1 MiB, then a chunked body that never ends",
}


def read_tsv(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def order(rows, key, known):
    seen = [k for k in known if any(r[key] == k for r in rows)]
    return seen + sorted({r[key] for r in rows} - set(seen))


def mib(kib):
    return f"{float(kib) / 1024:.1f}"


def median_of(rows, key):
    values = [float(r[key]) for r in rows if r[key] != "nan"]
    return statistics.median(values) if values else float("nan")


def fairness(rows, meta):
    out = []
    out.append("## Neighbours beside one attacker\n")
    out.append(f"One attacker connection, then {rows[0]['neighbours']} neighbours, each asking for `/files/1k.txt` "
               f"and waiting for the answer before asking again, for {meta['duration']} s per scenario "
               f"(`bench/attack.py`); a fresh server for every scenario. *Wait* is from sending a request to "
               f"having its whole answer; an answer still awaited when time is up counts in *worst* with what "
               f"it had waited. *Same loop*: the neighbours the server handed to the event loop of the "
               f"attacker's first connection ({rows[0]['loops']} loops, connections handed out in turn). "
               f"*Server CPU*: user + system seconds of the server over those {meta['duration']} s. "
               f"*Ring*: whether the server held an io_uring instance (refused with `ring_filter no-ring`). "
               f"*Load*: the machine's 1-minute load average as the scenario started.\n")
    for name in order(rows, "scenario", SCENARIOS):
        out.append(f"- `{name}`: {SCENARIOS.get(name, name)}")
    out.append("")
    out.append("### Medians over the runs\n")
    out.append("| scenario | ring | runs | answers | median wait ms | p99 wait ms | worst wait ms | same loop: answers "
               "| same loop: median ms | same loop: worst ms | server CPU s | attacker MiB sent | attacker connections |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name in order(rows, "scenario", SCENARIOS):
        for ring in ("yes", "no"):
            group = [r for r in rows if r["scenario"] == name and r["ring"] == ring]
            if not group:
                continue
            out.append(f"| {name} | {ring} | {len(group)} | {median_of(group, 'all_answers'):.0f} "
                       f"| {median_of(group, 'all_median_ms'):.3f} | {median_of(group, 'all_p99_ms'):.3f} "
                       f"| {median_of(group, 'all_worst_ms'):.1f} | {median_of(group, 'same_answers'):.0f} "
                       f"| {median_of(group, 'same_median_ms'):.3f} | {median_of(group, 'same_worst_ms'):.1f} | {median_of(group, 'server_cpu_s'):.2f} "
                       f"| {median_of(group, 'attacker_sent_mib'):.1f} | {median_of(group, 'attacker_connections'):.0f} |")
    out.append("")
    out.append("### Run by run\n")
    out.append("| scenario | ring | run | answers | median wait ms | p99 wait ms | worst wait ms | same loop: answers "
               "| same loop: median ms | same loop: worst ms | other loops: answers | other loops: worst ms "
               "| server CPU s | attacker MiB sent | attacker MiB read | attacker connections | load | notes |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for name in order(rows, "scenario", SCENARIOS):
        for ring in ("yes", "no"):
            for r in sorted((r for r in rows if r["scenario"] == name and r["ring"] == ring), key=lambda r: int(r["run"])):
                notes = []
                if r["neighbour_errors"] != "0":
                    notes.append(f"{r['neighbour_errors']} neighbour connections lost")
                if r["server_alive"] != "yes":
                    notes.append("server died")
                out.append(f"| {name} | {ring} | {r['run']} | {r['all_answers']} | {r['all_median_ms']} "
                           f"| {r['all_p99_ms']} | {r['all_worst_ms']} | {r['same_answers']} | {r['same_median_ms']} "
                           f"| {r['same_worst_ms']} | {r['other_answers']} | {r['other_worst_ms']} "
                           f"| {r['server_cpu_s']} | {r['attacker_sent_mib']} | {r['attacker_received_mib']} "
                           f"| {r['attacker_connections']} | {r.get('load1', '?')} | {'; '.join(notes)} |")
    out.append("")
    return out


def memory(rows, meta):
    out = []
    out.append("## Memory through bursts of unfinished 1 MiB requests\n")
    out.append(f"{meta['bursts']} bursts of {meta['clients']} connections on one server per kind "
               f"(`bench/memory_burst.py`): each connection sends its bytes and holds until the server has "
               f"used no CPU for half a second, then all close, and 2 s later the next burst comes. "
               f"The server's `VmRSS` before the burst, its peak during it (`VmHWM`, reset before each burst), "
               f"`VmRSS` while all are held and 2 s after they closed, in MiB. *Refused*: connections the server "
               f"had answered with a refusal or closed while held.\n")
    for kind in order(rows, "kind", KINDS):
        out.append(f"- `{kind}`: {KINDS.get(kind, kind)}")
    out.append("")
    out.append("### Medians over the runs, burst by burst\n")
    out.append("| kind | ring | burst | runs | before | peak | held | after |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|")
    for kind in order(rows, "kind", KINDS):
        for ring in ("yes", "no"):
            for burst in sorted({int(r["burst"]) for r in rows}):
                group = [r for r in rows if r["kind"] == kind and r["ring"] == ring and int(r["burst"]) == burst]
                if not group:
                    continue
                cells = " | ".join(mib(median_of(group, k)) for k in ("rss_before_kib", "peak_kib", "held_kib",
                                                                       "rss_after_kib"))
                out.append(f"| {kind} | {ring} | {burst} | {len(group)} | {cells} |")
    out.append("")
    out.append("### Run by run\n")
    out.append("| kind | ring | run | burst | before | peak | held | after | refused |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for kind in order(rows, "kind", KINDS):
        for ring in ("yes", "no"):
            for r in sorted((r for r in rows if r["kind"] == kind and r["ring"] == ring),
                            key=lambda r: (int(r["run"]), int(r["burst"]))):
                out.append(f"| {kind} | {ring} | {r['run']} | {r['burst']} | {mib(r['rss_before_kib'])} "
                           f"| {mib(r['peak_kib'])} | {mib(r['held_kib'])} | {mib(r['rss_after_kib'])} | {r['refused']} |")
    out.append("")
    return out


def main():
    meta_path, fairness_path, memory_path, out_path = sys.argv[1:5]
    meta = {}
    with open(meta_path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            meta[key] = value
    out = ["# Availability under hostile clients\n",
           f"Server: {meta['server']}  ",
           f"Date: {meta['date']}; CPU: {meta['cpu']}; kernel {meta['kernel']}; load average "
           f"{meta['load_start']} at the start, {meta.get('load_end', '?')} at the end; "
           f"{'a network namespace of its own' if meta.get('netns') == '1' else 'the host loopback'}. "
           f"Written by `bench/availability.sh`; the server, the attacker and the neighbours share the "
           f"machine's CPUs, nothing pinned.\n"]
    fair = read_tsv(fairness_path)
    if fair:
        out += fairness(fair, meta)
    mem = read_tsv(memory_path)
    if mem:
        out += memory(mem, meta)
    with open(out_path, "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
