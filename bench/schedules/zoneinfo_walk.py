"""The same daily walk as schedules_bench.cc with Python's zoneinfo: 10^5 next-occurrence
steps over 2000 daily schedules in 50 zones, then a 1000-step fold of each. Prints the
nanoseconds per step."""
import sys
import time
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

ZONES = sys.argv[1].split(",")
START = datetime(2025, 3, 5, 7, 59, 59, tzinfo=timezone.utc)


def next_daily_after(r, h, m, z):
    local = r.astimezone(z)
    cand = datetime(local.year, local.month, local.day, h, m, tzinfo=z)
    if h * 60 + m > local.hour * 60 + local.minute and cand > r:
        return cand
    d = local.date() + timedelta(days=1)
    return datetime(d.year, d.month, d.day, h, m, tzinfo=z)


def next_on_days(r, h, m, z, days):
    cand = next_daily_after(r, h, m, z)
    i = 0
    while days and i < 8 and cand.astimezone(z).isoweekday() not in days:
        cand = next_daily_after(cand, h, m, z)
        i += 1
    return cand


def schedules():
    out = []
    for i in range(2000):
        z = ZoneInfo(ZONES[i % len(ZONES)])
        days = [] if i % 3 else [1 + i % 7, 1 + (i + 2) % 7]
        out.append((z, (i * 7) % 24, (i * 13) % 60, days))
    return out


def main():
    scheds = schedules()
    steps = 0
    t0 = time.perf_counter_ns()
    for k in range(100000):
        z, h, m, days = scheds[k % len(scheds)]
        next_on_days(START + timedelta(minutes=k), h, m, z, days)
        steps += 1
    for z, h, m, days in scheds:
        due = next_on_days(START, h, m, z, days)
        for _ in range(1000):
            due = next_on_days(due, h, m, z, days)
            steps += 1
    t1 = time.perf_counter_ns()
    print((t1 - t0) / steps)


main()
