#!/usr/bin/env python3
"""Prints the hottest functions of a callgrind profile as Markdown rows, in instructions per request."""
import re
import subprocess
import sys
from collections import defaultdict


def short_name(function):
    """Drops parameter lists, template arguments and a leading return type."""
    function = function.replace("(anonymous namespace)", "{anon}")
    out, parens, angles = [], 0, 0
    for ch in function:
        if ch == "(":
            parens += 1
        elif ch == ")":
            parens -= 1
        elif ch == "<" and parens == 0:
            if angles == 0:
                out.append("<>")
            angles += 1
        elif ch == ">" and parens == 0 and angles > 0:
            angles -= 1
        elif parens == 0 and angles == 0:
            out.append(ch)
    name = "".join(out).replace("{anon}", "(anon)").strip()
    return name.split(" ", 1)[1] if name.startswith("void ") else name


def costs(dump, inclusive):
    text = subprocess.run(["callgrind_annotate", "--auto=no", f"--inclusive={inclusive}", "--threshold=100", dump],
                          capture_output=True, text=True, check=True).stdout
    total, per_function = 0, defaultdict(int)
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)$", line)
        if not m:
            continue
        ir, what = int(m.group(1).replace(",", "")), m.group(2)
        if what == "PROGRAM TOTALS":
            total = ir
            continue
        what = re.sub(r" \[[^\]]*\]$", "", what)
        function = short_name(what.split(":", 1)[1] if ":" in what.split("(")[0] else what)
        # "file:function": inlined code is listed under its header file. Self costs of the parts add
        # up; inclusive ones overlap, and the largest, the function's own file, stands for it.
        if inclusive == "no":
            per_function[function] += ir
        else:
            per_function[function] = max(per_function[function], ir)
    return total, per_function


def main():
    dump, requests, top = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    total, self_cost = costs(dump, "no")
    _, inclusive_cost = costs(dump, "yes")
    print(f"All user-space instructions: {total / requests:,.0f} per request.")
    print()
    print("| self Ir/request | % | function |")
    print("|---:|---:|---|")
    # Frames that were running when counting restarted show their inclusive cost as their own;
    # no real function has nearly all of it, so those are left out.
    rows = [(ir, f) for f, ir in self_cost.items() if ir < 0.9 * total]
    for ir, f in sorted(rows, reverse=True)[:top]:
        print(f"| {ir / requests:,.0f} | {100 * ir / total:.1f} | `{f}` |")
    print()
    print("| inclusive Ir/request | % | function |")
    print("|---:|---:|---|")
    # Recursive calls ("'2") repeat their caller's cost.
    rows = [(ir, f) for f, ir in inclusive_cost.items() if ir < 0.99 * total and not f.endswith("'2")]
    for ir, f in sorted(rows, reverse=True)[:top]:
        print(f"| {ir / requests:,.0f} | {100 * ir / total:.1f} | `{f}` |")


if __name__ == "__main__":
    main()
