#!/usr/bin/env python3
"""Turns bench/availability.sh's rows into a Markdown report: every run, then medians over the runs.

Usage: availability_report.py META FAIRNESS_TSV MEMORY_TSV OUT_MD (a TSV that does not exist is left out)
"""
import csv
import math
import os
import statistics
import sys

SCENARIOS = {
    "baseline": "no attacker",
    "crlf": "attacker streams empty lines, connecting again whenever closed",
    "pipe-read": "attacker streams pipelined requests for /files/1k.txt and reads the answers",
    "pipe-hold": "attacker streams pipelined requests and never reads",
    "body-flood": "attacker connections (see above) on one loop stream requests for /files/1k.txt with "
                  "250,000-byte bodies and read the answers: more connections with input waiting than "
                  "the loop has shared buffers",
    "half-close": "attacker asks for /files/10m.bin, half-closes at once and reads about 80 kB/s through "
                  "a small receive buffer: its answer waits for room after the peer's end",
}
MODES = {
    "ring": "io_uring as the kernel offers it (input as completions, where the server takes it so)",
    "no-completions": "a ring, but no ring of provided buffers (`ring_filter no-completions`, as before "
                      "Linux 5.19): input waited for as readiness",
    "no-ring": "io_uring refused (`ring_filter no-ring`): readiness only",
}
KINDS = {
    "head": "a head of just over 1 MiB, never ended",
    "chunked": "a whole head of about 1 MiB, then a chunked body that never ends",
}


def read_tsv(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    # Rows written before the no-completions mode know only whether the server held a ring.
    for r in rows:
        r.setdefault("mode", "ring" if r["ring"] == "yes" else "no-ring")
    return rows


def order(rows, key, known):
    seen = [k for k in known if any(r[key] == k for r in rows)]
    return seen + sorted({r[key] for r in rows} - set(seen))


def mib(kib):
    return f"{float(kib) / 1024:.1f}"


def median_of(rows, key):
    values = [float(r[key]) for r in rows if r.get(key, "nan") != "nan"]
    return statistics.median(values) if values else float("nan")


def cell(value, form):
    """A median for a table: a dash where nothing was measured."""
    return "–" if math.isnan(value) else format(value, form)


def shown(row, key):
    """A row's value for a table: a dash where nothing was measured (or the row predates the column)."""
    value = row.get(key, "nan")
    return "–" if value == "nan" else value


def fairness(rows, meta):
    out = []
    out.append("## Neighbours beside an attacker\n")
    flooders = f"{meta['flooders']} connections" if "flooders" in meta else "its connections"
    out.append(f"An attacker, running alone for {meta.get('alone', '0.5')} s, then {rows[0]['neighbours']} neighbours "
               f"joining it, each asking for `/files/1k.txt` and waiting for the answer before asking again, for "
               f"{meta['duration']} s per scenario (`bench/attack.py`); a fresh server for every scenario. *Wait* is "
               f"from sending a request to having its whole answer; an answer still awaited when time is up counts "
               f"in *worst* with what it had waited. *Same loop*: the neighbours the server handed to the event loop "
               f"of the attacker's first connection ({rows[0]['loops']} loops, connections handed out in turn; the "
               f"body flood puts all {flooders} there). *Fresh*: every half second a new connection sends one "
               f"request and its end (shutdown of its writing side), at once or 0.1 s after connecting, and waits "
               f"for the answer; its worst wait, split by loop where the attacker kept its connections (not for "
               f"`crlf`, which connects again). *CPU alone*: the server's user + system time while the attacker "
               f"ran alone, in % of one CPU; *server CPU*: its seconds over the neighbours' {meta['duration']} s. "
               f"*Load*: the machine's 1-minute load average as the scenario started.\n")
    for name in order(rows, "scenario", SCENARIOS):
        out.append(f"- `{name}`: {SCENARIOS.get(name, name)}")
    out.append("")
    out.append("Modes:\n")
    for mode in order(rows, "mode", MODES):
        out.append(f"- `{mode}`: {MODES.get(mode, mode)}")
    out.append("")
    out.append("### Medians over the runs\n")
    out.append("| scenario | mode | runs | answers | median wait ms | p99 wait ms | worst wait ms | same loop: answers "
               "| same loop: median ms | same loop: worst ms | other loops: worst ms | fresh, same loop: worst ms "
               "| fresh, other loops: worst ms | CPU alone % | server CPU s | attacker MiB sent | attacker connections |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name in order(rows, "scenario", SCENARIOS):
        for mode in order(rows, "mode", MODES):
            group = [r for r in rows if r["scenario"] == name and r["mode"] == mode]
            if not group:
                continue
            out.append(f"| {name} | {mode} | {len(group)} | {cell(median_of(group, 'all_answers'), '.0f')} "
                       f"| {cell(median_of(group, 'all_median_ms'), '.3f')} | {cell(median_of(group, 'all_p99_ms'), '.3f')} "
                       f"| {cell(median_of(group, 'all_worst_ms'), '.1f')} | {cell(median_of(group, 'same_answers'), '.0f')} "
                       f"| {cell(median_of(group, 'same_median_ms'), '.3f')} | {cell(median_of(group, 'same_worst_ms'), '.1f')} "
                       f"| {cell(median_of(group, 'other_worst_ms'), '.1f')} | {cell(median_of(group, 'fresh_same_worst_ms'), '.1f')} "
                       f"| {cell(median_of(group, 'fresh_other_worst_ms'), '.1f')} | {cell(median_of(group, 'alone_cpu_pct'), '.0f')} "
                       f"| {cell(median_of(group, 'server_cpu_s'), '.2f')} | {cell(median_of(group, 'attacker_sent_mib'), '.1f')} "
                       f"| {cell(median_of(group, 'attacker_connections'), '.0f')} |")
    out.append("")
    out.append("### Run by run\n")
    out.append("| scenario | mode | run | answers | median wait ms | p99 wait ms | worst wait ms | same loop: answers "
               "| same loop: median ms | same loop: worst ms | other loops: answers | other loops: worst ms "
               "| fresh: answered | fresh, same loop: worst ms | fresh, other loops: worst ms | CPU alone % "
               "| server CPU s | attacker MiB sent | attacker MiB read | attacker connections | load | notes |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for name in order(rows, "scenario", SCENARIOS):
        for mode in order(rows, "mode", MODES):
            for r in sorted((r for r in rows if r["scenario"] == name and r["mode"] == mode), key=lambda r: int(r["run"])):
                notes = []
                if r["neighbour_errors"] != "0":
                    notes.append(f"{r['neighbour_errors']} neighbour connections lost")
                if r.get("attacker_closed", "0") != "0":
                    notes.append(f"{r['attacker_closed']} attacker connections closed by the server")
                if r["server_alive"] != "yes":
                    notes.append("server died")
                if (mode == "no-ring") != (r["ring"] == "no"):
                    notes.append(f"io_uring held: {r['ring']}")
                fresh = f"{r['fresh_answered']} of {r['fresh']}" if "fresh" in r else "–"
                out.append(f"| {name} | {mode} | {r['run']} | {r['all_answers']} | {r['all_median_ms']} "
                           f"| {r['all_p99_ms']} | {r['all_worst_ms']} | {r['same_answers']} | {r['same_median_ms']} "
                           f"| {r['same_worst_ms']} | {r['other_answers']} | {r['other_worst_ms']} | {fresh} "
                           f"| {shown(r, 'fresh_same_worst_ms')} | {shown(r, 'fresh_other_worst_ms')} "
                           f"| {shown(r, 'alone_cpu_pct')} | {r['server_cpu_s']} | {r['attacker_sent_mib']} "
                           f"| {r['attacker_received_mib']} | {r['attacker_connections']} | {r.get('load1', '?')} "
                           f"| {'; '.join(notes)} |")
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
    out.append("| kind | mode | burst | runs | before | peak | held | after |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|")
    for kind in order(rows, "kind", KINDS):
        for mode in order(rows, "mode", MODES):
            for burst in sorted({int(r["burst"]) for r in rows}):
                group = [r for r in rows if r["kind"] == kind and r["mode"] == mode and int(r["burst"]) == burst]
                if not group:
                    continue
                cells = " | ".join(mib(median_of(group, k)) for k in ("rss_before_kib", "peak_kib", "held_kib",
                                                                       "rss_after_kib"))
                out.append(f"| {kind} | {mode} | {burst} | {len(group)} | {cells} |")
    out.append("")
    out.append("### Run by run\n")
    out.append("| kind | mode | run | burst | before | peak | held | after | refused |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for kind in order(rows, "kind", KINDS):
        for mode in order(rows, "mode", MODES):
            for r in sorted((r for r in rows if r["kind"] == kind and r["mode"] == mode),
                            key=lambda r: (int(r["run"]), int(r["burst"]))):
                out.append(f"| {kind} | {mode} | {r['run']} | {r['burst']} | {mib(r['rss_before_kib'])} "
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
