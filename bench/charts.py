#!/usr/bin/env python3
"""SVG charts of one benchmark run, from the numbers the suite wrote beside
its table (results/NAME.json):

  NAME-rps.svg       req/s of the SOAP echo against connections, the
                     servers side by side
  NAME-p99.svg       the same points' 99th percentile
  NAME-connect.svg   new connections per second (every request with
                     Connection: close)
  NAME-scaling.svg   req/s against the server's cores

A chart whose points the run did not measure is not written. Standard
library only. Usage: bench/charts.py results/latest.json (writes the charts
beside it); bench/suite.py calls write_charts after each run.
"""

import json
import os
import sys
from xml.sax.saxutils import escape

# One colour per server, the same in every chart; servers not named here
# take the spare ones in turn.
SERVER_COLOURS = {"prjTarvel": "#1f77b4", "null-ext": "#ff7f0e", "gsoap": "#2ca02c", "nginx": "#d62728",
                  "httpd-ext": "#9467bd", "httpd": "#8c564b", "prjTarvel-tls": "#17becf", "nginx-tls": "#e377c2"}
SPARE_COLOURS = ["#7f7f7f", "#bcbd22", "#393b79", "#637939"]
WIDTH, HEIGHT = 720, 400
LEFT, RIGHT, TOP, BOTTOM = 80, 150, 50, 60


def nice_max(value):
    """The top of the axis: 1, 2 or 5 times a power of ten, at or above value."""
    if value <= 0:
        return 1.0
    step = 10 ** len(str(int(value))) / 10
    for f in (1, 2, 5, 10):
        if f * step >= value:
            return f * step
    return 10 * step


def number(v):
    if v >= 1e6:
        return f"{v / 1e6:g}M"
    if v >= 1e3:
        return f"{v / 1e3:g}k"
    return f"{v:g}"


class Svg:
    def __init__(self, title, y_label, x_label):
        self.parts = [
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
            f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif" font-size="12">',
            f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
            f'<text x="{WIDTH / 2}" y="24" text-anchor="middle" font-size="15">{escape(title)}</text>',
            f'<text x="{(LEFT + WIDTH - RIGHT) / 2}" y="{HEIGHT - 15}" text-anchor="middle">{escape(x_label)}</text>',
            f'<text transform="translate(18,{(TOP + HEIGHT - BOTTOM) / 2}) rotate(-90)" '
            f'text-anchor="middle">{escape(y_label)}</text>',
        ]
        self.plot_w = WIDTH - LEFT - RIGHT
        self.plot_h = HEIGHT - TOP - BOTTOM

    def y_axis(self, top):
        self.top = top
        for i in range(6):
            v = top * i / 5
            y = self.y(v)
            self.parts.append(f'<line x1="{LEFT}" x2="{WIDTH - RIGHT}" y1="{y:.1f}" y2="{y:.1f}" '
                              f'stroke="#ddd"/>')
            self.parts.append(f'<text x="{LEFT - 6}" y="{y + 4:.1f}" text-anchor="end">{number(v)}</text>')
        self.parts.append(f'<line x1="{LEFT}" x2="{LEFT}" y1="{TOP}" y2="{TOP + self.plot_h}" stroke="black"/>')
        self.parts.append(f'<line x1="{LEFT}" x2="{WIDTH - RIGHT}" y1="{TOP + self.plot_h}" '
                          f'y2="{TOP + self.plot_h}" stroke="black"/>')

    def y(self, v):
        return TOP + self.plot_h * (1 - v / self.top)

    def legend(self, names):
        for i, name in enumerate(names):
            y = TOP + 10 + 20 * i
            self.parts.append(f'<rect x="{WIDTH - RIGHT + 15}" y="{y - 9}" width="12" height="12" '
                              f'fill="{colour(names, name)}"/>')
            self.parts.append(f'<text x="{WIDTH - RIGHT + 33}" y="{y + 1}">{escape(name)}</text>')

    def text(self):
        return "\n".join(self.parts + ["</svg>"]) + "\n"


def colour(names, name):
    if name in SERVER_COLOURS:
        return SERVER_COLOURS[name]
    others = [n for n in names if n not in SERVER_COLOURS]
    return SPARE_COLOURS[others.index(name) % len(SPARE_COLOURS)]


def grouped_bars(title, y_label, x_label, groups, names, value):
    """Bars of value(group, name) for each name, side by side in each group;
    None leaves a gap."""
    svg = Svg(title, y_label, x_label)
    values = [value(g, n) for g in groups for n in names]
    svg.y_axis(nice_max(max(v for v in values if v is not None)))
    group_w = svg.plot_w / len(groups)
    bar_w = group_w * 0.8 / len(names)
    for gi, g in enumerate(groups):
        x0 = LEFT + gi * group_w + group_w * 0.1
        svg.parts.append(f'<text x="{LEFT + (gi + 0.5) * group_w:.1f}" y="{TOP + svg.plot_h + 18}" '
                         f'text-anchor="middle">{escape(str(g))}</text>')
        for ni, n in enumerate(names):
            v = value(g, n)
            if v is None:
                continue
            y = svg.y(v)
            svg.parts.append(f'<rect x="{x0 + ni * bar_w:.1f}" y="{y:.1f}" width="{bar_w * 0.92:.1f}" '
                             f'height="{TOP + svg.plot_h - y:.1f}" fill="{colour(names, n)}">'
                             f'<title>{escape(n)}, {escape(str(g))}: {v:.0f}</title></rect>')
    svg.legend(names)
    return svg.text()


def lines(title, y_label, x_label, xs, names, value, ideal=None):
    """A line of value(x, name) over xs for each name; ideal(name, x), when
    given, draws the linear extrapolation from the first x dashed."""
    svg = Svg(title, y_label, x_label)
    values = [value(x, n) for x in xs for n in names] + [ideal(n, x) for x in xs for n in names] if ideal else \
        [value(x, n) for x in xs for n in names]
    svg.y_axis(nice_max(max(v for v in values if v is not None)))
    step = svg.plot_w / len(xs)

    def px(i):
        return LEFT + (i + 0.5) * step
    for i, x in enumerate(xs):
        svg.parts.append(f'<text x="{px(i):.1f}" y="{TOP + svg.plot_h + 18}" text-anchor="middle">{x}</text>')
    for n in names:
        pts = [(px(i), svg.y(value(x, n))) for i, x in enumerate(xs) if value(x, n) is not None]
        if not pts:
            continue
        c = colour(names, n)
        svg.parts.append(f'<polyline fill="none" stroke="{c}" stroke-width="2" points="' +
                         " ".join(f"{a:.1f},{b:.1f}" for a, b in pts) + '"/>')
        for (a, b), x in zip(pts, [x for x in xs if value(x, n) is not None]):
            svg.parts.append(f'<circle cx="{a:.1f}" cy="{b:.1f}" r="3.5" fill="{c}">'
                             f'<title>{escape(n)}, {x}: {value(x, n):.0f}</title></circle>')
        if ideal:
            ipts = [(px(i), svg.y(ideal(n, x))) for i, x in enumerate(xs) if ideal(n, x) is not None]
            svg.parts.append(f'<polyline fill="none" stroke="{c}" stroke-width="1" stroke-dasharray="4 4" '
                             f'opacity="0.6" points="' + " ".join(f"{a:.1f},{b:.1f}" for a, b in ipts) + '"/>')
    svg.legend(names)
    return svg.text()


def ordered(names):
    """The run's order of the servers, each once."""
    out = []
    for n in names:
        if n not in out:
            out.append(n)
    return out


def finder(points, field, key):
    """value(x, server): field of the point of that server whose key is x."""
    def value(x, n):
        hit = next((p for p in points if p["server"] == n and p[key] == x), None)
        return hit[field] if hit else None
    return value


def write_charts(data, prefix):
    """Writes the charts of one run's data to prefix-NAME.svg; returns
    [(file name, title)] of those written."""
    written = []

    def write(name, title, text):
        path = f"{prefix}-{name}.svg"
        with open(path, "w") as f:
            f.write(text)
        written.append((os.path.basename(path), title))

    points = data.get("points", [])
    echo = [p for p in points if p["route"] == "echo"]
    if echo:
        names = ordered(p["server"] for p in echo)
        conns = sorted({p["conns"] for p in echo})
        title = "SOAP echo: requests per second against connections"
        write("rps", title, grouped_bars(title, "requests per second", "connections (keep-alive)",
                                         conns, names, finder(echo, "rps", "conns")))
        title = "SOAP echo: 99th percentile of the reply time"
        write("p99", title, grouped_bars(title, "p99 (µs)", "connections (keep-alive)", conns, names,
                                         finder(echo, "p99_us", "conns")))
    close = [p for p in points if p["route"] == "echo-close"]
    if close:
        names = ordered(p["server"] for p in close)
        conns = sorted({p["conns"] for p in close})
        title = "New connections per second (SOAP echo, Connection: close)"
        write("connect", title, grouped_bars(title, "connections per second", "concurrent clients",
                                             conns, names, finder(close, "rps", "conns")))
    scaling = data.get("scaling", [])
    if scaling:
        names = ordered(p["server"] for p in scaling)
        cores = sorted({p["cores"] for p in scaling})
        rps = finder(scaling, "rps", "cores")

        def ideal(n, k):
            first = rps(cores[0], n)
            return first * k / cores[0] if first else None
        title = "SOAP echo at 32 connections against the server's cores"
        write("scaling", title, lines(title, "requests per second (dashed: linear from the first)",
                                      "server cores", cores, names, rps, ideal))
    return written


def main():
    if len(sys.argv) != 2 or not sys.argv[1].endswith(".json"):
        sys.exit("usage: bench/charts.py results/NAME.json")
    with open(sys.argv[1]) as f:
        data = json.load(f)
    for name, title in write_charts(data, sys.argv[1][:-len(".json")]):
        print(f"charts: {name}: {title}")


if __name__ == "__main__":
    main()
