"""Mouth-to-ear latency of a call between two processes over a veth pair.

Each side is a quorvel_call_side process with its own paced test sound device (the qtclock
plugin): its microphone reads a file of clicks, its speaker is appended to a file, and the
device stamps every transfer with the moment its frames are captured or played on the
machine's monotonic clock, which both processes share. A click is a 5 ms Hann-windowed
2 kHz burst: a one-sample impulse is mostly thrown away by a 40 kbit/s Opus encoder, a short
burst comes through with its shape. The caller clicks every 500 ms, the callee 250 ms after
each of the caller's clicks, so both directions are measured in one call and every played
click belongs to the last click of the other side before it.

The latency of a click is the time from its capture to its playing on the other side,
taken at the centre of its energy on both ends. The baseline is the least a call over this
path could take, measured from the same devices in the same run: the capture device's ALSA
period plus one Opus frame (20 ms). The benchmark prints the median, the spread and the
ratio to the baseline per direction, over the whole call and over its second half: a
backlog that the start of the call leaves in the speaker's buffer can hold for seconds,
until a late packet lets the buffer run dry; the time a click waited in the speaker's
ALSA buffer is printed too.

The test sound device behaves as a card does: a written burst queues, snd_pcm_delay counts
what waits, a speaker that has played everything it was given stops with an underrun, and a
microphone left unread until its buffer is full stops with an overrun and loses that sound.
It records each underrun and each time the player threw away sound still waiting in it (a
discard); the benchmark prints both per minute, discards counted after the call's first 2 s
of sound (the start of a call may bring a burst that the player trims), with the sound they
threw away, and the microphone's overruns.

Budget, per direction: the median over the second half (the settled call) at most 1.5 times
the baseline, no click of that half waiting longer in the speaker's buffer than three
decoded buffers (3 x 20 ms), the most the player lets wait, and no discard after the first
2 s (on a quiet machine; a loaded one may deliver packets late, which the figures show). The
benchmark exits with status 3 when a budget is exceeded.

Run it through bench/call/run-latency-bench, which builds the programs and makes the
network namespace.
"""

import argparse
import math
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "call"))
from call_sides import (RATE, Server, Side, device_fields, make_call,  # noqa: E402
                        read_floats, write_floats)

OPUS_FRAME_MS = 20.0
CLICK_SAMPLES = RATE // 200   # 5 ms
CLICK_EVERY = RATE // 2       # 500 ms
ONSET = 0.1                   # a sample above this starts a click
WINDOW_BEFORE = RATE // 100   # the centre of energy is taken from 10 ms before the onset
WINDOW_AFTER = RATE * 3 // 100  # to 30 ms after it
MATCH_LIMIT_MS = 450.0
BUDGET_RATIO = 1.5
BUDGET_BUFFERED_MS = 3 * OPUS_FRAME_MS
START_MS = 2000.0  # discards before this much of the call's sound are its start's


def click_track(seconds, offset):
    samples = [0.0] * int(seconds * RATE)
    for start in range(offset, len(samples) - CLICK_SAMPLES, CLICK_EVERY):
        for i in range(CLICK_SAMPLES):
            window = 0.5 - 0.5 * math.cos(2 * math.pi * i / (CLICK_SAMPLES - 1))
            samples[start + i] = 0.8 * window * math.sin(2 * math.pi * 2000 * i / RATE)
    return samples


def click_centres(samples):
    """Frame positions (fractional) of the energy centres of the clicks in the samples."""
    centres = []
    i = 0
    while i < len(samples):
        if abs(samples[i]) <= ONSET:
            i += 1
            continue
        lo = max(0, i - WINDOW_BEFORE)
        hi = min(len(samples), i + WINDOW_AFTER)
        energy = [samples[k] * samples[k] for k in range(lo, hi)]
        total = sum(energy)
        centres.append(lo + sum(k * e for k, e in enumerate(energy)) / total)
        i += CLICK_EVERY // 2
    return centres


class Stamps:
    """The device's stamp file: when each transferred frame was captured or played."""

    def __init__(self, path):
        self.records = {"c": [], "p": []}
        self.opens = {"c": [], "p": []}
        self.xruns = []  # when the speaker ran dry (ms)
        self.overruns = []  # when the microphone's buffer filled unread (ms)
        self.drops = []  # (when (ms), frames thrown away) each time the speaker was stopped
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 5 and parts[1] == "open":
                    self.opens[parts[0]].append(tuple(int(x) for x in parts[2:]))
                elif len(parts) == 5:
                    self.records[parts[0]].append(tuple(int(x) for x in parts[1:]))
                elif len(parts) == 3 and parts[:2] == ["p", "xrun"]:
                    self.xruns.append(int(parts[2]) / 1e6)
                elif len(parts) == 3 and parts[:2] == ["c", "xrun"]:
                    self.overruns.append(int(parts[2]) / 1e6)
                elif len(parts) == 4 and parts[:2] == ["p", "drop"]:
                    self.drops.append((int(parts[3]) / 1e6, int(parts[2])))

    def playback_span_ms(self):
        """When the speaker played its first frame and took its last write."""
        records = self.records["p"]
        return records[0][2] / 1e6, records[-1][3] / 1e6

    def speaker_events(self):
        """Over the call after its first START_MS of sound: the minutes it lasted, the
        underruns, and the discards (stops before the last write: the final one closes the
        device) with the milliseconds of sound they threw away."""
        first, last = self.playback_span_ms()
        begin = first + START_MS
        minutes = max(last - begin, 1.0) / 60000.0
        xruns = [t for t in self.xruns if begin <= t <= last]
        discards = [(t, frames) for t, frames in self.drops if begin <= t < last]
        rate = self.opens["p"][0][0]
        thrown_ms = sum(frames for _, frames in discards) * 1000.0 / rate
        return minutes, len(xruns), len(discards), thrown_ms, len(self.xruns)

    def time_ms(self, direction, frame):
        """When the frame at this (fractional) file position passed the device, and when it
        was read from or written to the device; None when the device never moved it."""
        for first, count, at_ns, moved_ns in self.records[direction]:
            if first <= frame < first + count:
                return at_ns / 1e6 + (frame - first) * 1000.0 / RATE, moved_ns / 1e6
        return None

    def period_ms(self, direction):
        rate, period, _ = self.opens[direction][0]
        return period * 1000.0 / rate


def latencies(speaker, listener_stamps, clicks, talker_stamps):
    """For the talker's clicks found in the listener's speaker file, in call order: the time
    from capture to play, and how much of it the click waited in the speaker's buffer."""
    captured = sorted(t[0] for t in (talker_stamps.time_ms("c", c) for c in clicks) if t)
    out = []
    for centre in click_centres(read_floats(speaker)):
        stamp = listener_stamps.time_ms("p", centre)
        if stamp is None:
            continue
        played, written = stamp
        before = [t for t in captured if t <= played]
        if before and played - before[-1] < MATCH_LIMIT_MS:
            out.append((played - before[-1], played - written))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--keep", action="store_true",
                        help="keep the sound and stamp files and print their folder")
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quorvel-latency-")
    server = Server()
    sides = []
    try:
        # Long enough for set-up and the measured span: a microphone file that ends is a
        # device that went away.
        span = options.seconds + 40
        files = {}
        for role, offset in (("caller", 0), ("callee", CLICK_EVERY // 2)):
            mic = os.path.join(work, role + "-mic.raw")
            clicks = click_track(span, offset)
            write_floats(mic, clicks)
            files[role] = {
                "mic": mic,
                "clicks": click_centres(clicks),
                "speaker": os.path.join(work, role + "-speaker.raw"),
                "stamps": os.path.join(work, role + "-stamps.txt"),
            }
        caller, callee, secret = make_call(options.tool, server)
        for role, own, peer, extra in (
                ("callee", callee, caller, ()),
                ("caller", caller, callee, ("--hangup-after", str(options.seconds * 1000)))):
            f = files[role]
            sides.append(Side(options.tool, server, own, peer, secret, role,
                              device_fields(infile=f["mic"], outfile=f["speaker"],
                                            stampfile=f["stamps"]), extra))
        for side in sides:
            if side.finish(bound=options.seconds + 90) != 0 or "ended ok" not in side.lines:
                print("the %s did not end normally: %s" % (side.role, side.lines),
                      file=sys.stderr)
                return 1

        stamps = {role: Stamps(f["stamps"]) for role, f in files.items()}
        results = {}
        for talker, listener in (("caller", "callee"), ("callee", "caller")):
            results[talker, listener] = latencies(files[listener]["speaker"], stamps[listener],
                                                  files[talker]["clicks"], stamps[talker])
            if len(results[talker, listener]) < 3:
                print("too few clicks came through %s -> %s" % (talker, listener),
                      file=sys.stderr)
                return 1

        print("call: %d s, a click every %d ms each way" % (options.seconds,
                                                           CLICK_EVERY * 1000 // RATE))
        exceeded = []
        for (talker, listener), pairs in results.items():
            values = [total for total, _ in pairs]
            baseline = stamps[talker].period_ms("c") + OPUS_FRAME_MS
            median = statistics.median(values)
            settled = statistics.median(values[len(values) // 2:])
            print("mouth-to-ear %s -> %s: median %.1f ms over %d clicks (min %.1f, max %.1f),"
                  " %.1f ms over the last half"
                  % (talker, listener, median, len(values), min(values), max(values), settled))
            print("  of which in the %s's speaker buffer: median %.1f ms" % (
                listener, statistics.median(buffered for _, buffered in pairs)))
            print("baseline %s: ALSA period %.1f ms + Opus frame %.1f ms = %.1f ms"
                  % (talker, stamps[talker].period_ms("c"), OPUS_FRAME_MS, baseline))
            print("ratio latency/baseline %s -> %s: %.2fx (last half %.2fx)"
                  % (talker, listener, median / baseline, settled / baseline))
            settled_buffered = max(buffered for _, buffered in pairs[len(pairs) // 2:])
            print("  longest wait in the %s's speaker buffer over the last half: %.1f ms"
                  % (listener, settled_buffered))
            minutes, xruns, discards, thrown_ms, all_xruns = stamps[listener].speaker_events()
            print("  %s's speaker after the first %.0f s: %.1f underruns/min, %.1f discards/min"
                  " throwing away %.0f ms/min (underruns over the whole call: %d)"
                  % (listener, START_MS / 1000, xruns / minutes, discards / minutes,
                     thrown_ms / minutes, all_xruns))
            print("  %s's microphone: %d overruns over the whole call (sound lost while the"
                  " client did not read)" % (talker, len(stamps[talker].overruns)))
            if discards:
                exceeded.append("%s -> %s: %d discards after the first %.0f s"
                                % (talker, listener, discards, START_MS / 1000))
            if settled / baseline > BUDGET_RATIO:
                exceeded.append("%s -> %s: settled %.2fx the baseline (budget %.1fx)"
                                % (talker, listener, settled / baseline, BUDGET_RATIO))
            if settled_buffered > BUDGET_BUFFERED_MS:
                exceeded.append("%s -> %s: a click waited %.1f ms in the speaker buffer"
                                " (budget %.0f ms, three buffers)"
                                % (talker, listener, settled_buffered, BUDGET_BUFFERED_MS))
        if exceeded:
            for line in exceeded:
                print("budget exceeded: " + line)
            return 3
        print("budget: settled latency within %.1fx the baseline, at most three buffers"
              " waiting and no discard after the first %.0f s, both ways"
              % (BUDGET_RATIO, START_MS / 1000))
        return 0
    finally:
        for side in sides:
            side.kill()
        server.close()
        if options.keep:
            print("files kept in", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
