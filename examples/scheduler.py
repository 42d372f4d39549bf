"""A discrete-event scheduler on PriorityQueue: pop the earliest event, push its follow-ups.

    python3 examples/scheduler.py [--until MS]

Time is simulated in whole milliseconds, which serve directly as priorities (32 bits hold
about 24 days of them). Recurring timers re-arm themselves; a flaky upload retries with
doubling back-off until it succeeds; each completed upload schedules a report. Events due at
the same millisecond come out last-scheduled first. The script replays the same rules by
brute force, without a queue, and exits non-zero unless both timelines hold the same events.
"""

from __future__ import annotations

import argparse
import operator
from dataclasses import dataclass
from typing import cast

from velmora_native import PriorityQueue

TIMERS = {"heartbeat": 250, "flush": 1000, "rotate-logs": 1500}
UPLOADS = {"upload-a": (100, 3), "upload-b": (1200, 1), "upload-c": (2600, 4)}  # start, attempts
FIRST_RETRY_MS = 40
REPORT_DELAY_MS = 5


@dataclass(frozen=True)
class Event:
    at: int
    name: str
    attempt: int = 0


def follow_ups(event: Event) -> list[Event]:
    """What happening `event` schedules next."""
    if event.name in TIMERS:
        return [Event(event.at + TIMERS[event.name], event.name)]
    if event.name in UPLOADS:
        _, attempts_needed = UPLOADS[event.name]
        if event.attempt + 1 < attempts_needed:  # this attempt failed: back off and retry
            delay = FIRST_RETRY_MS * 2**event.attempt
            return [Event(event.at + delay, event.name, event.attempt + 1)]
        return [Event(event.at + REPORT_DELAY_MS, "report:" + event.name)]
    return []


def initial_events() -> list[Event]:
    return [Event(period, name) for name, period in TIMERS.items()] + [
        Event(start, name) for name, (start, _) in UPLOADS.items()
    ]


def run(until: int) -> list[Event]:
    """Pops events in time order until `until`; returns them as they happened."""
    agenda = PriorityQueue()
    for event in initial_events():
        agenda.push(event.at, event)
    timeline: list[Event] = []
    while (popped := agenda.pop()) is not None:
        event = cast(Event, popped)  # only events are queued
        if event.at > until:
            break  # the earliest is past the horizon, so every other one is too
        timeline.append(event)
        for follow_up in follow_ups(event):
            agenda.push(follow_up.at, follow_up)
    return timeline


def brute_force(until: int) -> list[Event]:
    """Every event up to `until`, found by expanding follow-ups without ordering them."""
    pending = initial_events()
    found: list[Event] = []
    while pending:
        event = pending.pop()
        if event.at <= until:
            found.append(event)
            pending.extend(follow_ups(event))
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--until", type=int, default=6000, help="simulated milliseconds")
    args = parser.parse_args()

    timeline = run(args.until)
    for event in timeline:
        if event.name != "heartbeat":  # heartbeats are most of the timeline
            retry = f" (attempt {event.attempt + 1})" if event.name in UPLOADS else ""
            print(f"{event.at:6d} ms  {event.name}{retry}")
    heartbeats = sum(event.name == "heartbeat" for event in timeline)
    print(f"{len(timeline)} events up to {args.until} ms, {heartbeats} of them heartbeats")

    times = [event.at for event in timeline]
    if times != sorted(times):
        raise SystemExit("scheduler: events happened out of time order")
    expected = brute_force(args.until)
    key = operator.attrgetter("at", "name", "attempt")
    if sorted(timeline, key=key) != sorted(expected, key=key):
        raise SystemExit(f"scheduler: {len(timeline)} events happened, {len(expected)} were due")
    print("the timeline is in time order and holds exactly the events that were due")


if __name__ == "__main__":
    main()
