"""Writes next_after.json: NextAfter cases across daylight-saving changes,
computed with Python's zoneinfo (the reference) by the rules of the
schedule package: truncate to the minute, add one minute, then step whole
minutes, hours and days of elapsed time while reading the zone's wall clock.

    python3 make_next_after.py > next_after.json
"""
import json
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

WEEKDAYS = ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"]


def next_after(s, t):
    tz = ZoneInfo(s.get("timezone") or "UTC")
    dom, wd, hours, minutes = (s.get(k, []) for k in ("days_of_month", "weekdays", "hours", "minutes"))
    if dom or wd:
        hours = hours or [1]
        minutes = minutes or [0]
    elif hours and not minutes:
        minutes = [0]
    cur = t.replace(second=0, microsecond=0) + timedelta(minutes=1)
    wall = lambda: cur.astimezone(tz)
    if minutes:
        while wall().minute not in minutes:
            cur += timedelta(minutes=1)
    if hours:
        while wall().hour not in hours:
            cur += timedelta(hours=1)
    while True:
        w = wall()
        if dom and w.day not in dom:
            cur += timedelta(hours=24)
        elif wd and WEEKDAYS[w.weekday()] not in wd:
            cur += timedelta(hours=24)
        else:
            return cur


SCHEDULES = [
    {"hours": [2], "minutes": [30]},
    {"hours": [1], "minutes": [30]},
    {"hours": [9]},
    {"minutes": [15, 45]},
    {"weekdays": ["sunday"]},
    {"weekdays": ["monday"], "hours": [1]},
    {"days_of_month": [31]},
    {"days_of_month": [1, 15], "hours": [0, 23], "minutes": [59]},
]
TIMES = {
    "Europe/Berlin": ["2024-03-30T00:20:30Z", "2024-03-31T00:59:59Z", "2024-10-26T23:30:00Z",
                      "2024-10-27T00:30:00Z", "2024-07-01T12:00:00Z", "2024-12-30T22:10:00Z"],
    "America/New_York": ["2024-03-09T12:00:00Z", "2024-03-10T06:45:00Z", "2024-11-02T12:00:00Z",
                         "2024-11-03T05:30:00Z", "2024-11-03T06:30:00Z", "2024-02-01T12:00:00Z"],
}

cases = []
for zone, times in TIMES.items():
    for sched in SCHEDULES:
        s = dict(sched, timezone=zone)
        for text in times:
            t = datetime.fromisoformat(text.replace("Z", "+00:00"))
            got = next_after(s, t).astimezone(timezone.utc)
            cases.append({"schedule": s, "after": text, "next": got.strftime("%Y-%m-%dT%H:%M:%SZ")})
json.dump(cases, __import__("sys").stdout, indent=1)
print()
