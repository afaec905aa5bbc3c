#!/usr/bin/python3
"""An independent WebRTC peer (aiortc) driven over stdin/stdout with one JSON object per line.

Role "caller": prints {"type":"offer","sdp":...}, then takes "answer" and "candidate" lines.
Role "callee": takes an "offer", prints the "answer", then takes "candidate" lines.
Both send a paced 440 Hz sine of amplitude 0.5 and, once 100 frames of the other side's
audio have arrived, print {"type":"result","frames":n,"level":mean_abs_of_the_last_50}.
Ends at end of input.
"""
import asyncio
import fractions
import json
import math
import sys

import av
import numpy
from aiortc import MediaStreamTrack, RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

RATE = 48000
SAMPLES = 960


class Sine(MediaStreamTrack):
    kind = "audio"

    def __init__(self):
        super().__init__()
        self.pts = 0
        self.start = None

    async def recv(self):
        loop = asyncio.get_event_loop()
        if self.start is None:
            self.start = loop.time()
        due = self.start + self.pts / RATE
        wait = due - loop.time()
        if wait > 0:
            await asyncio.sleep(wait)
        t = (numpy.arange(SAMPLES) + self.pts) / RATE
        data = (0.5 * 32767 * numpy.sin(2 * math.pi * 440 * t)).astype(numpy.int16)
        frame = av.AudioFrame.from_ndarray(data.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = self.pts
        frame.time_base = fractions.Fraction(1, RATE)
        self.pts += SAMPLES
        return frame


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def consume(track):
    levels = []
    frames = 0
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        frames += 1
        pcm = frame.to_ndarray().astype(numpy.float64) / 32768.0
        levels.append(float(numpy.mean(numpy.abs(pcm))))
        if frames == 100:
            tail = levels[-50:]
            emit({"type": "result", "frames": frames, "level": sum(tail) / len(tail)})


async def main(role):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    tasks = []

    @pc.on("track")
    def on_track(track):
        if track.kind == "audio":
            tasks.append(asyncio.ensure_future(consume(track)))

    reader = asyncio.StreamReader()
    loop = asyncio.get_event_loop()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    if role == "caller":
        pc.addTrack(Sine())
        await pc.setLocalDescription(await pc.createOffer())
        emit({"type": "offer", "sdp": pc.localDescription.sdp})

    while True:
        line = await reader.readline()
        if not line:
            break
        msg = json.loads(line)
        if msg["type"] == "offer" and role == "callee":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="offer"))
            pc.addTrack(Sine())
            await pc.setLocalDescription(await pc.createAnswer())
            emit({"type": "answer", "sdp": pc.localDescription.sdp})
        elif msg["type"] == "answer" and role == "caller":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="answer"))
        elif msg["type"] == "candidate":
            text = msg["candidate"]
            if text.startswith("candidate:"):
                text = text[len("candidate:"):]
            cand = candidate_from_sdp(text)
            cand.sdpMid = msg.get("sdp_mid")
            cand.sdpMLineIndex = msg.get("sdp_mline_index")
            await pc.addIceCandidate(cand)
    for t in tasks:
        t.cancel()
    await pc.close()


asyncio.run(main(sys.argv[1]))
