#!/usr/bin/python3
"""Draws the tables of a benchmark results file (bench/RESULTS.md, as
report.sh writes it) as SVG charts:

  ratios.svg   our server against the best peer of each workload (1.0: level)
  workers.svg  throughput by worker count, ours alone and httpd against nginx
  memory.svg   user-space memory per idle connection, per server

usage: charts.py RESULTS.md OUT_DIR

The figures are read from the Markdown tables, so the charts always show the
figures of the file beside them. Needs Debian's python3-matplotlib
(scripts/deps.sh --bench).
"""

import os
import re
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

# A fixed salt: the same figures make the same file (ids in the SVG).
plt.rcParams.update({"font.size": 9, "svg.fonttype": "none", "figure.dpi": 100,
                     "svg.hashsalt": "asynchat"})
OURS, PEER, LEVEL = "#1f77b4", "#bbbbbb", "#444444"


def tables(text):
    """Each Markdown table as a list of rows, each a dict by column heading."""
    found = []
    for block in re.findall(r"((?:^\|.*\|\n)+)", text, re.M):
        lines = [l.strip().strip("|").split("|") for l in block.strip().splitlines()]
        heads = [h.strip() for h in lines[0]]
        found.append([dict(zip(heads, (c.strip() for c in row))) for row in lines[2:]])
    return found


def table_with(all_tables, heading):
    for t in all_tables:
        if t and heading in t[0]:
            return t
    return []


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def short(label):
    """A workload's label, cut to what fits beside a bar."""
    label = re.sub(r", (\d+) conns?, 1 in flight each", r", \1 conns", label)
    label = label.replace("ours with --in-place", "--in-place")
    return label if len(label) <= 48 else label[:46] + "..."


def ratio_rows(all_tables):
    """(label, ratio, peer) for every workload that names a best peer."""
    rows = []
    best = "ours/best(libevent,asio,asio_drain)"
    for r in table_with(all_tables, best):
        rows.append((short(r["workload"]), number(r[best]), "libevent/asio"))
    for r in table_with(all_tables, "ours/redis"):
        rows.append((f"W6 PING, {r['conns']} conns", number(r["ours/redis"]), "redis"))
    for r in table_with(all_tables, "httpd/nginx"):
        if "file" in r:
            rows.append((f"H1 GET {r['file']}, {r['workers']} worker(s)", number(r["httpd/nginx"]),
                         "nginx"))
        else:
            what = "H2 HTTPS GET" if "GET" in r["workload"] else "H2 handshakes"
            rows.append((f"{what}, {r['workers']} worker(s)", number(r["httpd/nginx"]), "nginx"))
    return [row for row in rows if row[1] is not None]


def draw_ratios(all_tables, out):
    rows = ratio_rows(all_tables)
    if not rows:
        return False
    fig, ax = plt.subplots(figsize=(7.5, 0.28 * len(rows) + 1.2))
    labels = [f"{label}  (vs {peer})" for label, _, peer in rows]
    values = [v for _, v, _ in rows]
    y = range(len(rows))[::-1]
    ax.barh(list(y), values, color=[OURS if v >= 1 else "#d62728" for v in values], height=0.6)
    ax.axvline(1.0, color=LEVEL, linewidth=1)
    ax.set_yticks(list(y), labels)
    for yy, v in zip(y, values):
        ax.text(v + 0.02, yy, f"{v:.2f}", va="center", fontsize=8)
    ax.set_xlim(0, max(values) * 1.15)
    ax.set_xlabel("ours / best peer (higher is better; 1.0 = level)")
    fig.suptitle("Throughput against the best peer, per workload", fontsize=10)
    fig.tight_layout()
    fig.savefig(out, metadata={"Date": None})
    plt.close(fig)
    return True


def draw_workers(all_tables, out):
    scale = [r for r in table_with(all_tables, "vs 1 worker") if number(r["req/s"])]
    http = [r for r in table_with(all_tables, "httpd req/s")
            if number(r["httpd req/s"]) and number(r["nginx req/s"])]
    if not scale and not http:
        return False
    fig, axes = plt.subplots(1, 2, figsize=(8, 3.2))
    if scale:
        ax = axes[0]
        workers = [int(r["workers"]) for r in scale]
        rates = [number(r["req/s"]) / 1000 for r in scale]
        ax.plot(workers, rates, marker="o", color=OURS, label="ours")
        ax.plot(workers, [rates[0] * w for w in workers], linestyle="--", color=PEER,
                label="linear from 1 worker")
        ax.set_xticks(workers)
        ax.set_xlabel("workers (one core each)")
        ax.set_ylabel("thousand requests/s")
        ax.set_title("W1S line ping-pong, 50 conns")
        ax.legend(frameon=False)
    files = sorted({r["file"] for r in http}, key=lambda f: number(f.split()[0]) *
                   (1024 if "MiB" in f else 1))
    ax = axes[1]
    width = 0.8 / (2 * max(1, len(files)))
    for i, f in enumerate(files):
        rows = [r for r in http if r["file"] == f]
        workers = [int(r["workers"]) for r in rows]
        xs = range(len(workers))
        ours = [number(r["httpd req/s"]) / 1000 for r in rows]
        theirs = [number(r["nginx req/s"]) / 1000 for r in rows]
        offset = (2 * i - len(files)) * width + width / 2
        ax.bar([x + offset for x in xs], ours, width, color=OURS, alpha=1 - 0.25 * i,
               label=f"httpd, {f}")
        ax.bar([x + offset + width for x in xs], theirs, width, color=PEER, alpha=1 - 0.25 * i,
               label=f"nginx, {f}")
        ax.set_xticks(list(xs), [f"{w} worker(s)" for w in workers])
    ax.set_yscale("log")
    ax.set_ylabel("thousand requests/s (log)")
    ax.set_title("H1 static files, wrk -c100")
    ax.legend(frameon=False, fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(out, metadata={"Date": None})
    plt.close(fig)
    return True


def draw_memory(all_tables, out):
    rows = [r for r in table_with(all_tables, "bytes per idle conn, once they answered")
            if number(r["bytes per idle conn, once they answered"])]
    if not rows:
        return False
    fig, ax = plt.subplots(figsize=(7, 3))
    names = [re.sub(r" \(.*\)", "", r["server"]) for r in rows]
    first = [number(r["bytes per idle conn, once they answered"]) for r in rows]
    held = [number(r.get("after 15 s held")) or 0 for r in rows]
    xs = range(len(rows))
    ax.bar([x - 0.2 for x in xs], first, 0.4, color=[OURS if n == "ours" else PEER for n in names],
           label="once they answered")
    ax.bar([x + 0.2 for x in xs], held, 0.4, color=[OURS if n == "ours" else PEER for n in names],
           alpha=0.5, label="after 15 s held")
    for x, a, b in zip(xs, first, held):
        ax.text(x - 0.2, a, f"{a:.0f}", ha="center", va="bottom", fontsize=7)
        ax.text(x + 0.2, b, f"{b:.0f}", ha="center", va="bottom", fontsize=7)
    ax.set_xticks(list(xs), names)
    ax.set_ylabel("bytes of user-space memory")
    ax.set_title("Memory per idle connection, 10000 held (lower is better)")
    ax.legend(frameon=False)
    fig.tight_layout()
    fig.savefig(out, metadata={"Date": None})
    plt.close(fig)
    return True


def main():
    results, out_dir = sys.argv[1:3]
    with open(results, encoding="utf-8") as f:
        all_tables = tables(f.read())
    os.makedirs(out_dir, exist_ok=True)
    drawn = []
    for name, draw in (("ratios.svg", draw_ratios), ("workers.svg", draw_workers),
                       ("memory.svg", draw_memory)):
        if draw(all_tables, os.path.join(out_dir, name)):
            drawn.append(name)
    print(f"charts in {out_dir}: {' '.join(drawn) or 'none (no tables)'}")


if __name__ == "__main__":
    main()
