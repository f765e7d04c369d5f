#!/usr/bin/env python3
"""Turns a benchmark run's raw numbers into a Markdown report and an SVG plot of the ratios."""
import csv
import os
import statistics
import sys
from collections import defaultdict

# "before" is our server built from an earlier revision (compare.sh with BEFORE=), when it was measured.
SERVERS = ["ours", "before", "nginx", "lighttpd", "h2o"]
PEERS = SERVERS[1:]
# The other servers, and the name under which ours is compared with the best of them in each run.
OTHERS = [p for p in PEERS if p != "before"]
BEST = "best of the others"
SCENARIOS = {
    "a": "1 KiB file, 64 connections",
    "b": "1 KiB file, 1000 connections",
    "c": "64 KiB file, 64 connections",
    "d": "10 MiB file, 8 connections",
    "D": "10 MiB file, 8 connections, client reading 1 MiB at a time",
    "e": "If-Modified-Since → 304, 64 connections",
    "f": "Range of the 64 KiB file → 206, 64 connections",
    "g": "listing of 100 entries, 64 connections",
}
MIB = 1024 * 1024


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def derive(row, tick):
    seconds = int(row["duration_us"]) / 1e6
    cpu = int(row["cpu_ticks"]) / tick
    requests = int(row["requests"])
    return {
        "rps": requests / seconds,
        "mibs": int(row["bytes"]) / seconds / MIB,
        "cpu_pct": 100 * cpu / seconds,
        "per_cpu": requests / cpu if cpu > 0 else float("nan"),
        "rss_mib": int(row["peak_rss_kb"]) / 1024,
        "other_pct": float(row["cpu0_other_pct"]),
        "errors": sum(int(row[k]) for k in ("connect", "read", "write", "status", "timeout")),
    }


def summarise(rows, tick):
    runs = defaultdict(list)
    for row in rows:
        runs[(row["scenario"], row["server"])].append(derive(row, tick))
    # Run by run: each run measures every server once, close together in time, so the ratio of
    # two servers within a run is spared the machine's slower drift; the median of those ratios.
    by_run = defaultdict(dict)
    for row in rows:
        by_run[(row["scenario"], row["run"])][row["server"]] = derive(row, tick)["per_cpu"]
    paired = defaultdict(list)
    for (scenario, _), servers in by_run.items():
        for peer in PEERS:
            if "ours" in servers and peer in servers and servers[peer] > 0:
                paired[(scenario, peer)].append(servers["ours"] / servers[peer])
        # The best of the other servers in that run ("before" is ours, not a peer).
        best = max((servers[p] for p in OTHERS if p in servers), default=0)
        if "ours" in servers and best > 0:
            paired[(scenario, BEST)].append(servers["ours"] / best)
    result = {}
    for key, values in runs.items():
        # Rates are medians over the runs; memory is the highest peak and errors add up.
        result[key] = {m: statistics.median(v[m] for v in values)
                       for m in ("rps", "mibs", "cpu_pct", "per_cpu", "other_pct")}
        result[key]["rss_mib"] = max(v["rss_mib"] for v in values)
        result[key]["errors"] = sum(v["errors"] for v in values)
        result[key]["runs"] = len(values)
    for (scenario, peer), ratios in paired.items():
        result[(scenario, "ours")].setdefault("paired", {})[peer] = statistics.median(ratios)
    return result


def shown_peers(summary):
    """The peers with a column and a bar: the usual three always, "before" when it was measured."""
    measured = {srv for _, srv in summary}
    return [p for p in PEERS if p != "before" or p in measured]


def fmt(x, digits=0):
    if x != x:
        return "–"
    return f"{x:,.{digits}f}"


def paired_ratio(summary, scenario, peer):
    return summary.get((scenario, "ours"), {}).get("paired", {}).get(peer, float("nan"))


def ratio(summary, scenario, peer, metric):
    ours, theirs = summary.get((scenario, "ours")), summary.get((scenario, peer))
    if not ours or not theirs or not theirs[metric] or theirs[metric] != theirs[metric]:
        return float("nan")
    return ours[metric] / theirs[metric]


def goals(summary, idle):
    """The team's targets, each with what this run measured."""
    out = []
    # Every scenario but (d), where wrk's own reads set the pace (see bench/README.md).
    for s in "abcDefg":
        if (s, "ours") not in summary:
            continue
        r = paired_ratio(summary, s, BEST)
        out.append((f"({s}) requests per CPU-second ≥ 1.1 × the best of nginx, lighttpd and h2o, run by run",
                    f"{fmt(r, 2)} ×", r >= 1.1))
    for s in "abef":
        r = ratio(summary, s, "nginx", "per_cpu")
        out.append((f"({s}) requests per CPU-second ≥ 1.35 × nginx", f"{fmt(r, 2)} ×", r >= 1.35))
        r = paired_ratio(summary, s, "nginx")
        out.append((f"({s}) the same, run by run", f"{fmt(r, 2)} ×", r >= 1.35))
    for metric, label in (("per_cpu", "requests per CPU-second"), ("rps", "requests/s")):
        r = ratio(summary, "c", "lighttpd", metric)
        out.append((f"(c) {label} ≥ lighttpd", f"{fmt(r, 2)} ×", r >= 1.0))
    d = summary.get(("d", "ours"))
    gbs = d["mibs"] * MIB / 1e9 if d else float("nan")
    out.append(("(d) ≥ 4.5 GB/s", f"{fmt(gbs, 2)} GB/s", gbs >= 4.5))
    d = summary.get(("D", "ours"))
    gbs = d["mibs"] * MIB / 1e9 if d else float("nan")
    out.append(("(d) the same with a client reading 1 MiB at a time", f"{fmt(gbs, 2)} GB/s", gbs >= 4.5))
    for metric, label in (("per_cpu", "requests per CPU-second"), ("rps", "requests/s")):
        r = ratio(summary, "g", "h2o", metric)
        out.append((f"(g) {label} ≥ h2o", f"{fmt(r, 2)} ×", r >= 1.0))
    per_conn = idle.get("ours", {}).get("per_conn_kib", float("nan"))
    out.append(("RSS per idle connection ≤ 0.25 KiB", f"{fmt(per_conn, 2)} KiB", per_conn <= 0.25))
    peak = max((v["rss_mib"] for (s, srv), v in summary.items() if srv == "ours"), default=float("nan"))
    out.append(("peak RSS under load ≤ 10 MiB", f"{fmt(peak, 1)} MiB", peak <= 10))
    errors = sum(v["errors"] for (s, srv), v in summary.items() if srv == "ours")
    out.append(("no wrk errors", str(errors), errors == 0))
    return out


def markdown(meta, summary, idle, checks):
    lines = ["<!-- Generated by bench/compare.sh: the benchmark's latest results. -->", "# Benchmark results", ""]
    lines.append(f"Run {meta.get('date', '?')} on {meta.get('cpu', '?')}, kernel {meta.get('kernel', '?')}; "
                 f"{meta.get('runs')} runs of {meta.get('duration')} s per scenario and server, medians shown. "
                 f"Load average (1, 5, 15 min) at start {meta.get('load_start', '?')}, at end "
                 f"{meta.get('load_end', '?')}. Peers: nginx {meta.get('nginx', '?')}, lighttpd "
                 f"{meta.get('lighttpd', '?')}, h2o {meta.get('h2o', '?')}; client wrk {meta.get('wrk', '?')}."
                 + (f" *before* is our server built from revision {meta['before']}." if "before" in meta else ""))
    lines.append("")
    lines.append("Every server runs on CPU 0 alone, wrk (one thread) on CPU 1. *CPU* is the server's user + "
                 "system time over the run's wall time (100 % = the one core); *req/CPU-s* is requests per "
                 "second of that time. *Peak RSS* is the serving process's VmHWM during the run (highest of "
                 "the runs). *Other* is how busy CPU 0 was with anything but the server (median), a sign of "
                 "noise. *Errors* add up connect, read, write and timeout errors and non-2xx/3xx answers over "
                 "all runs.")
    lines.append("")
    bad = [c for c in checks if c["result"] != "ok"]
    lines.append(f"Checks with curl before measuring: {len(checks) - len(bad)} of {len(checks)} passed."
                 + "".join(f" **{c['server']} failed {c['scenario']}: {c['result']}.**" for c in bad))
    lines.append("")
    lines.append("| scenario | server | req/s | MiB/s | CPU | req/CPU-s | peak RSS MiB | other | errors |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for s, title in SCENARIOS.items():
        for srv in SERVERS:
            v = summary.get((s, srv))
            if not v:
                continue
            name = "**ours**" if srv == "ours" else srv
            lines.append(f"| ({s}) {title} | {name} | {fmt(v['rps'])} | {fmt(v['mibs'], 1)} | "
                         f"{fmt(v['cpu_pct'])} % | {fmt(v['per_cpu'])} | {fmt(v['rss_mib'], 1)} | "
                         f"{fmt(v['other_pct'])} % | {v['errors']} |")
    lines.append("")
    lines.append("## Ratios: ours ÷ peer")
    lines.append("")
    lines.append("Above 1 is better for ours in every column but peak RSS, where below 1 is better. Each row "
                 "divides the medians, except *run by run*: the median over the runs of ours ÷ peer within "
                 "the same run, which the machine's drift between runs affects less.")
    lines.append("")
    peers = shown_peers(summary)
    header = "| scenario | metric | " + " | ".join(f"÷ {p}" for p in peers) + " |"
    lines.append(header)
    lines.append("|---|---|" + "---:|" * len(peers))
    for s in SCENARIOS:
        if (s, "ours") not in summary:
            continue
        for metric, label in (("rps", "req/s"), ("mibs", "MiB/s"), ("per_cpu", "req/CPU-s"),
                              ("rss_mib", "peak RSS")):
            cells = " | ".join(fmt(ratio(summary, s, p, metric), 2) for p in peers)
            lines.append(f"| ({s}) | {label} | {cells} |")
        cells = " | ".join(fmt(paired_ratio(summary, s, p), 2) for p in peers)
        lines.append(f"| ({s}) | req/CPU-s, run by run | {cells} |")
    lines.append("")
    if idle:
        lines.append(f"## Idle keep-alive connections")
        lines.append("")
        lines.append(f"{meta.get('idle_connections')} connections, each after one request for the 1 KiB file, held "
                     "open; VmRSS of the serving process before they were opened and 2 s after the last answer.")
        lines.append("")
        lines.append("| server | held | failed | VmRSS before KiB | VmRSS after KiB | KiB per connection |")
        lines.append("|---|---:|---:|---:|---:|---:|")
        for srv in SERVERS:
            v = idle.get(srv)
            if v:
                lines.append(f"| {srv} | {v['held']} | {v['failed']} | {v['rss_before_kb']} | {v['rss_after_kb']} | "
                             f"{fmt(v['per_conn_kib'], 2)} |")
        lines.append("")
    lines.append("## Goals")
    lines.append("")
    lines.append("| goal | measured | met |")
    lines.append("|---|---:|:---:|")
    for goal, value, met in goals(summary, idle):
        verdict = "not measured" if "–" in value else "yes" if met else "**no**"
        lines.append(f"| {goal} | {value} | {verdict} |")
    lines.append("")
    lines.append("![ratios](ratios.svg)")
    lines.append("")
    return "\n".join(lines)


def svg(summary):
    """Two panels of grouped bars, ours ÷ each peer per scenario, with a line at 1."""
    colours = {"before": "#7048e8", "nginx": "#2b8a3e", "lighttpd": "#e67700", "h2o": "#1c7ed6"}
    peers = shown_peers(summary)
    panels = [("per_cpu", "requests per server CPU-second, ours ÷ peer"), ("rps", "requests/s, ours ÷ peer")]
    scenarios = [s for s in SCENARIOS if (s, "ours") in summary]
    width, panel_h, left, top, gap = 760, 260, 60, 40, 70
    height = top + len(panels) * (panel_h + gap)
    out = ["<!-- Generated by bench/compare.sh: ratios of our server's results to each peer's. -->",
           f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>']
    x = left
    for p in peers:
        out.append(f'<rect x="{x}" y="12" width="12" height="12" fill="{colours[p]}"/>'
                   f'<text x="{x + 16}" y="22">÷ {p}</text>')
        x += 110
    plot_w = width - left - 20
    for i, (metric, title) in enumerate(panels):
        y0 = top + i * (panel_h + gap) + 20
        values = [ratio(summary, s, p, metric) for s in scenarios for p in peers]
        finite = [v for v in values if v == v]
        top_value = max(finite + [1.0]) * 1.15
        scale = panel_h / top_value
        base = y0 + panel_h
        out.append(f'<text x="{left}" y="{y0 - 6}" font-weight="bold">{title}</text>')
        step = 0.5 if top_value <= 4 else 1.0 if top_value <= 8 else 2.0
        tick = 0.0
        while tick <= top_value:
            y = base - tick * scale
            out.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{y:.1f}" y2="{y:.1f}" stroke="#ddd"/>'
                       f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{tick:g}</text>')
            tick += step
        one = base - scale
        out.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{one:.1f}" y2="{one:.1f}" stroke="black" '
                   f'stroke-dasharray="4 3"/>')
        group_w = plot_w / max(len(scenarios), 1)
        bar_w = group_w * 0.8 / len(peers)
        for j, s in enumerate(scenarios):
            gx = left + j * group_w + group_w * 0.1
            for k, p in enumerate(peers):
                v = ratio(summary, s, p, metric)
                if v != v:
                    continue
                h = v * scale
                bx = gx + k * bar_w
                out.append(f'<rect x="{bx:.1f}" y="{base - h:.1f}" width="{bar_w - 2:.1f}" height="{h:.1f}" '
                           f'fill="{colours[p]}"><title>({s}) ÷ {p}: {v:.2f}</title></rect>')
                out.append(f'<text x="{bx + bar_w / 2 - 1:.1f}" y="{base - h - 3:.1f}" text-anchor="middle" '
                           f'font-size="9">{v:.2f}</text>')
            out.append(f'<text x="{left + (j + 0.5) * group_w:.1f}" y="{base + 16}" text-anchor="middle">'
                       f'({s})</text>')
        out.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{base}" y2="{base}" stroke="black"/>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    work, md_path, svg_path = sys.argv[1:4]
    tick = os.sysconf("SC_CLK_TCK")
    meta = {}
    with open(os.path.join(work, "meta.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            meta[key] = value
    summary = summarise(read_tsv(os.path.join(work, "raw.tsv")), tick)
    idle = {}
    for row in read_tsv(os.path.join(work, "idle.tsv")):
        held = int(row["held"] or 0)
        delta = int(row["rss_after_kb"]) - int(row["rss_before_kb"])
        row["per_conn_kib"] = delta / held if held else float("nan")
        idle[row["server"]] = row
    checks = read_tsv(os.path.join(work, "checks.tsv"))
    with open(md_path, "w") as f:
        f.write(markdown(meta, summary, idle, checks))
    with open(svg_path, "w") as f:
        f.write(svg(summary))


if __name__ == "__main__":
    main()
