"""The kinds of goal a workload can carry.

A goal is about one row of the report (a workload id). It is stated once, with its limit:
the Goals section reads "subject: criterion" with what was measured, the row's goal column
reads the short form, and both wordings are made from the same limit.
"""
from __future__ import annotations

import math
from dataclasses import dataclass

from figures import fmt_ratio, fmt_time, median, peak_mb, ratio, size_text
from engines import IMPLS


@dataclass
class Outcome:
    text: str                       # the goal, as the Goals section states it
    shown: str                      # what was measured
    met: bool | None                # None: not measured in this run
    met_bytes: bool | None = None   # the same, with quorvel given `bytes` (where measured)


class Goal:
    def __init__(self, row, subject, limit):
        self.row = row            # the workload id whose goal column shows it
        self.subject = subject    # what is measured, in words
        self.limit = limit        # the measured value meets the goal when at most this

    @property
    def group(self):
        return self.row.rsplit("/", 1)[0]

    @property
    def other(self):
        """The short name of the row's implementation."""
        return IMPLS[self.row.rsplit("/", 1)[1]].short

    @property
    def text(self):
        return f"{self.subject}: {self.criterion}"

    @property
    def named_rows(self):
        """The workload ids this goal was stated with."""
        return [self.row]

    def met(self, value):
        return value <= self.limit

    def measure(self, results):
        """(value, what to show, value with quorvel's `bytes` input or None)."""
        raise NotImplementedError

    def evaluate(self, results):
        value, shown, bytes_value = self.measure(results)
        if value is None:
            return Outcome(self.text, "—", None)
        if bytes_value is not None:
            # The same call with quorvel's own input, bytes, which skips CPython's str -> UTF-8.
            return Outcome(self.text, f"{shown}; with `bytes` input {fmt_ratio(bytes_value)}",
                           self.met(value), self.met(bytes_value))
        return Outcome(self.text, shown, self.met(value))


class WithinFloor(Goal):
    """On a floor row: quorvel's time is at most `limit` times the floor's."""

    @property
    def criterion(self):
        return f"within {self.limit:g}x of the floor"

    @property
    def short(self):
        return f"quorvel ≤ {self.limit:g}x floor"

    def measure(self, results):
        r = ratio(results, f"{self.group}/quorvel", self.row)
        rb = ratio(results, f"{self.group}/quorvel-bytes", self.row)
        return r, f"quorvel / floor = {fmt_ratio(r)}", rb


class Faster(Goal):
    """quorvel is at least `factor` times as fast as the row's implementation (factor 1:
    faster). With `same`, the name of a figure both rows report about what they made
    (a digest of the vocabulary file), the shown text says whether the two made the same."""

    def __init__(self, row, subject, factor, against, same=None):
        super().__init__(row, subject, 1 / factor)
        self.factor = factor
        self.against = against  # the row's implementation, as the Goals section names it
        self.same = same

    @property
    def criterion(self):
        if self.factor == 1:
            return f"faster than {self.against}"
        return f"≥ {self.factor:g}x faster than {self.against}"

    @property
    def short(self):
        if self.factor == 1:
            return "quorvel faster (ratio < 1)"
        return f"quorvel ≥ {self.factor:g}x faster (ratio ≤ {self.limit:.2f})"

    def met(self, value):
        return value < 1 if self.factor == 1 else value <= self.limit

    def measure(self, results):
        r = ratio(results, f"{self.group}/quorvel", self.row)
        if r is None:
            return None, "", None
        shown = f"quorvel / {self.other} time = {fmt_ratio(r)} ({self.other} {1 / r:.1f}x slower)"
        if self.same:
            mine = results[f"{self.group}/quorvel"].get("extra", {}).get(self.same)
            theirs = results[self.row].get("extra", {}).get(self.same)
            shown += "; same result" if mine and mine == theirs else "; results DIFFER"
        return r, shown, None


class FastestPeer(Goal):
    """quorvel (its row `impl` of the group, "quorvel" unless told) is at least `factor`
    times as fast as the fastest of the `peers` measured in the same group; the goal
    column shows it on that row."""

    def __init__(self, group, subject, factor, peers, impl="quorvel"):
        super().__init__(f"{group}/{impl}", subject, 1 / factor)
        self.factor = factor
        self.peers = peers

    @property
    def named_rows(self):
        return [self.row] + [f"{self.group}/{peer}" for peer in self.peers]

    @property
    def criterion(self):
        if self.factor == 1:
            return "faster than the fastest peer measured"
        return f"≥ {self.factor:g}x faster than the fastest peer measured"

    @property
    def short(self):
        if self.factor == 1:
            return "faster than the fastest peer"
        return f"≥ {self.factor:g}x faster than the fastest peer"

    def measure(self, results):
        timed = [(median(results, f"{self.group}/{peer}"), peer) for peer in self.peers]
        timed = [(t, peer) for t, peer in timed if t]
        mine = median(results, self.row)
        if not timed or mine is None:
            return None, "", None
        fastest, peer = min(timed)
        r = mine / fastest
        short = IMPLS[peer].short
        return r, f"quorvel / {short} time = {fmt_ratio(r)} (fastest of {len(timed)} peers: {short})", None


class PeakBelowPeers(Goal):
    """quorvel's peak RSS is no higher than the lowest of the `peers` measured in the same
    group; the goal column shows it on quorvel's row."""

    def __init__(self, group, subject, peers):
        super().__init__(f"{group}/quorvel", subject, 1)
        self.peers = peers

    @property
    def named_rows(self):
        return [self.row] + [f"{self.group}/{peer}" for peer in self.peers]

    @property
    def criterion(self):
        return "peak RSS no higher than any peer's"

    @property
    def short(self):
        return "peak RSS ≤ every peer's"

    def measure(self, results):
        peaks = [(peak_mb(results, f"{self.group}/{peer}"), peer) for peer in self.peers]
        peaks = [(m, peer) for m, peer in peaks if m and median(results, f"{self.group}/{peer}")]
        mine = peak_mb(results, self.row)
        if not peaks or not mine:
            return None, "", None
        lowest, peer = min(peaks)
        return mine / lowest, f"{mine:.0f} MB vs {lowest:.0f} MB ({IMPLS[peer].short}, the lowest of {len(peaks)} peers)", None


class PeakNoHigher(Goal):
    """quorvel's peak RSS is no higher than the row's implementation's."""

    def __init__(self, row, subject):
        super().__init__(row, subject, 1)

    @property
    def criterion(self):
        return f"peak RSS no higher than {self.other}'s"

    @property
    def short(self):
        return f"peak RSS ≤ {self.other}'s"

    def measure(self, results):
        a, b = peak_mb(results, f"{self.group}/quorvel"), peak_mb(results, self.row)
        if not (a and b):
            return None, "", None
        return a / b, f"{a:.0f} MB vs {b:.0f} MB (ratio {a / b:.2f})", None


class Scaling(Goal):
    """The row's time over that of `base`, the same operation on an input `longer` times
    shorter, is at most `limit`; the floor's own ratio at the same sizes is shown beside."""

    def __init__(self, row, subject, base, longer, limit):
        super().__init__(row, subject, limit)
        self.base = base
        self.longer = longer

    @property
    def named_rows(self):
        return [self.row, self.base]

    @property
    def criterion(self):
        return f"a text {self.longer}x longer takes ≤ {self.limit:g}x the time"

    @property
    def short(self):
        return f"≤ {self.limit:g}x the 1x time"

    def measure(self, results):
        r = ratio(results, self.row, self.base)
        if r is None:
            return None, "", None
        shown = f"time({self.longer}x) / time(1x) = {r:.2f}"
        base_group = self.base.rsplit("/", 1)[0]
        rf = ratio(results, f"{self.group}/floor", f"{base_group}/floor")
        if rf:
            shown += f" (the floor's own: {rf:.2f})"
        return r, shown, None


class TimeLimit(Goal):
    """The row's median time is under `limit` seconds."""

    @property
    def criterion(self):
        return f"in under {self.limit:g} s"

    @property
    def short(self):
        return f"< {self.limit:g} s"

    def met(self, value):
        return value < self.limit

    def measure(self, results):
        t = median(results, self.row)
        if t is None:
            return None, "", None
        entries = results[self.row].get("extra", {}).get("entries")
        return t, fmt_time(t) + (f" ({entries} entries)" if entries is not None else ""), None


class PeakLimit(Goal):
    """The row's peak RSS is at most `limit` MB."""

    @property
    def criterion(self):
        return f"peak RSS at most {self.limit:g} MB"

    @property
    def short(self):
        return f"peak RSS ≤ {self.limit:g} MB"

    def measure(self, results):
        peak = peak_mb(results, self.row)
        if not peak:
            return None, "", None
        return peak, f"{peak:.0f} MB", None


class WithinRow(Goal):
    """The row's time and/or peak RSS are at most `limit` times those of the row `base`
    (its well-behaved companion, or the same operation on a smaller input); with both, the
    larger of the two ratios decides."""

    def __init__(self, row, subject, base, limit, against, time=True, peak=True):
        super().__init__(row, subject, limit)
        self.base = base
        self.against = against  # the base row, as the Goals section names it
        self.measures = [name for name, wanted in (("time", time), ("peak RSS", peak)) if wanted]

    @property
    def named_rows(self):
        return [self.row, self.base]

    @property
    def criterion(self):
        return f"{' and '.join(self.measures)} within {self.limit:g}x of {self.against}"

    @property
    def short(self):
        return f"≤ {self.limit:g}x {IMPLS[self.base.rsplit('/', 1)[1]].short} ({', '.join(self.measures)})"

    def measure(self, results):
        values, shown = [], []
        if "time" in self.measures:
            r = ratio(results, self.row, self.base)
            if r is None:
                return None, "", None
            values.append(r)
            shown.append(f"time {fmt_ratio(r)}x ({fmt_time(median(results, self.row))} vs "
                         f"{fmt_time(median(results, self.base))})")
        if "peak RSS" in self.measures:
            a, b = peak_mb(results, self.row), peak_mb(results, self.base)
            if not (a and b):
                return None, "", None
            values.append(a / b)
            shown.append(f"peak RSS {a / b:.2f}x ({a:.0f} MB vs {b:.0f} MB)")
        return max(values), "; ".join(shown), None


def _extra(results, key, name):
    """A figure a row reports about what it made; None when the row has none."""
    r = results.get(key)
    return r.get("extra", {}).get(name) if r and r.get("median") is not None else None


class FewestTokens(Goal):
    """The row's held-out tokens are at most `factor` times the fewest of the `peers`
    measured in the same group."""

    def __init__(self, row, subject, factor, peers):
        super().__init__(row, subject, factor)
        self.peers = peers

    @property
    def named_rows(self):
        return [self.row] + [f"{self.group}/{peer}" for peer in self.peers]

    @property
    def criterion(self):
        times = "" if self.limit == 1 else f"{self.limit:g}x "
        return f"held-out tokens ≤ {times}the fewest of any peer measured"

    @property
    def short(self):
        return f"tokens ≤ {self.limit:g}x the fewest peer's"

    def measure(self, results):
        counted = [(_extra(results, f"{self.group}/{peer}", "tokens"), peer) for peer in self.peers]
        counted = [(n, peer) for n, peer in counted if n]
        mine = _extra(results, self.row, "tokens")
        if not counted or mine is None:
            return None, "", None
        fewest, peer = min(counted)
        r = mine / fewest
        return r, f"{mine:,} / {fewest:,} ({IMPLS[peer].short}) = {r:.3f}", None


class Lossless(Goal):
    """No checked line of the `rows` fails to decode back to itself (their `failing`
    figures add up to zero)."""

    def __init__(self, rows, subject):
        super().__init__(rows[0], subject, 0)
        self.rows = rows

    @property
    def named_rows(self):
        return list(self.rows)

    @property
    def criterion(self):
        return "every held-out line whose bytes occur in the training part decodes back byte for byte"

    @property
    def short(self):
        return "lossless"

    def measure(self, results):
        found = [(_extra(results, row, "failing"), _extra(results, row, "checked")) for row in self.rows]
        found = [(f, c) for f, c in found if f is not None]
        if not found:
            return None, "", None
        failing, checked = sum(f for f, _ in found), sum(c for _, c in found)
        return failing, f"{failing:,} of {checked:,} lines fail ({len(found)} of {len(self.rows)} rows measured)", None


def fitted_slope(points):
    """The least-squares slope of log y against log x over (x, y) points; None with
    fewer than two."""
    if len(points) < 2:
        return None
    xs = [math.log(x) for x, _ in points]
    ys = [math.log(y) for _, y in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    spread = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / spread if spread else None


class GrowthExponent(Goal):
    """The slope of log time against log input size over the `rows` measured is at most
    `limit`; size_of(row) gives a row's input size in bytes (read when measured, as the
    input is made by the run)."""

    def __init__(self, rows, size_of, subject, limit):
        super().__init__(rows[0], subject, limit)
        self.rows = rows
        self.size_of = size_of

    @property
    def named_rows(self):
        return list(self.rows)

    @property
    def criterion(self):
        return f"time grows at most as size^{self.limit:g} (slope of log time against log size)"

    @property
    def short(self):
        return f"growth exponent ≤ {self.limit:g}"

    def measure(self, results):
        sizes = [self.size_of(row) for row in self.rows]
        points = [(size, median(results, row)) for row, size in zip(self.rows, sizes)]
        points = [(s, t) for s, t in points if t]
        slope = fitted_slope(points)
        if slope is None:
            return None, "", None
        shown = f"{slope:.2f} over {len(points)} sizes, {size_text(points[0][0])} to {size_text(points[-1][0])}"
        cpu = [(size, results[row].get("cpu_median")) for row, size in zip(self.rows, sizes) if median(results, row)]
        if all(t for _, t in cpu):
            shown += f" (of CPU time: {fitted_slope(cpu):.2f})"
        return slope, shown, None


class NoRefusal(Goal):
    """None of the `rows` refused its input (a `refused` figure) or failed."""

    def __init__(self, rows, subject):
        super().__init__(rows[0], subject, 0)
        self.rows = rows

    @property
    def named_rows(self):
        return list(self.rows)

    @property
    def criterion(self):
        return "no refusal at any size measured"

    @property
    def short(self):
        return "no refusal"

    def measure(self, results):
        ran = [results[row] for row in self.rows if row in results and
               (results[row].get("median") is not None or results[row].get("error"))]
        if not ran:
            return None, "", None
        refused = [r for r in ran if r.get("error") or r.get("extra", {}).get("refused")]
        return len(refused), f"{len(refused)} refused or failed of {len(ran)} sizes run", None
