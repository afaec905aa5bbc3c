#!/usr/bin/python3
"""Two call sides as two processes through the test server's relay: each hears the other's
sine on its own speaker, and a hang-up on either side ends both calls normally.

Run inside a network namespace with a veth pair (in_netns.sh):
    two_process_test.py PATH/TO/quorvel_call_side
"""

import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from call_sides import (RATE, Server, Side, device_fields, make_call,  # noqa: E402
                        read_floats, tone_power)

TOOL = None
FRAME = RATE // 50  # 20 ms
SPEAKING = 0.013


def voiced(samples):
    """The 20 ms frames of the speaker file that carry sound, joined."""
    out = []
    for start in range(0, len(samples) - FRAME + 1, FRAME):
        frame = samples[start:start + FRAME]
        if sum(abs(x) for x in frame) / FRAME > SPEAKING:
            out.extend(frame)
    return out


class TwoProcessCall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvel-call-sides-")
        self.sides = []

    def tearDown(self):
        for side in self.sides:
            side.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, own, peer, secret, role, frequency):
        out = tempfile.mktemp(prefix=role + "-", suffix=".raw", dir=self.dir)
        side = Side(TOOL, self.server, own, peer, secret, role,
                    device_fields(frequency=frequency, outfile=out))
        side.speaker = out
        self.sides.append(side)
        return side

    def test_both_directions_carry_audio_and_either_side_hangs_up(self):
        for hanging_up in ("caller", "callee"):
            with self.subTest(hanging_up=hanging_up):
                caller, callee, secret = make_call(TOOL, self.server)
                sides = {
                    "callee": self.start(callee, caller, secret, "callee", 660),
                    "caller": self.start(caller, callee, secret, "caller", 440),
                }
                for side in sides.values():
                    self.assertTrue(side.wait_for("connected"), side.lines)
                    self.assertTrue(side.wait_for("peer_speaking true"), side.lines)
                time.sleep(1.5)  # more speech for the speaker files

                sides[hanging_up].send("hangup")
                for role, side in sides.items():
                    self.assertEqual(side.finish(), 0, (role, side.lines))
                    self.assertIn("ended ok", side.lines, role)
                    self.assertIn("running false", side.lines, role)
                    self.sides.remove(side)

                # Each speaker played the other side's sine, at about its level (a sine
                # of amplitude 0.5 has a mean absolute value of 0.318).
                heard = {"caller": (660, 440), "callee": (440, 660)}
                for role, (theirs, ours) in heard.items():
                    sound = voiced(read_floats(sides[role].speaker))
                    self.assertGreaterEqual(len(sound), 50 * FRAME, role)
                    level = sum(abs(x) for x in sound) / len(sound)
                    self.assertGreater(level, 0.2, role)
                    self.assertLess(level, 0.45, role)
                    self.assertGreater(tone_power(sound, theirs),
                                       100 * tone_power(sound, ours), role)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
