#!/usr/bin/python3
"""An independent call party: aiortc for the media, the PyNaCl sealing of
tests/peers/call_signal_peer.py for the signal frames, aiohttp for the signaling websocket.

It opens the server's /v1/ws with its own device token and carries one call as "caller" or
"callee": the callee says "ready" (again every 2 s until an offer comes), the caller offers on
the first "ready", the callee answers. Its own candidates are taken out of its SDP and sent as
"ice_candidate" signals with their media id; the caller sends them before its offer, so the
other side has to hold them. It sends a paced 440 Hz sine of amplitude 0.5 (silence while
muted) and measures the level of what it receives.

    call_party.py --base-url https://127.0.0.1:N --ca-file CA --token T --own ID --peer ID
                  --secret '{"version":1,"call_id":..,"conversation_id":..,"key":..}'
                  --role caller|callee [--ice '[{"urls":[..],"username":..,"credential":..}]']
                  [--hostile-candidates] [--trickle-prefix P] [--extra-media N]

A hostile party can also be played: --hostile-candidates adds candidates that name hosts
instead of addresses (a ".local" name, another name, a reflexive candidate whose related
address is a name), both inside its offer or answer and as "ice_candidate" signals after its
own. Inside the description they are written four times over, with their own names each
time: as the grammar has it ("a=candidate:") and with a blank, a tab or two blanks after the
"a=". --trickle-prefix P puts P (for instance "a= ") in front of the hostile signals'
candidate texts. --extra-media N adds N video lines to its offer.

Commands on stdin, one JSON object a line: {"cmd":"mute","muted":true|false}, {"cmd":"hangup"}.
End of input ends the call without a hang-up signal.

Events on stdout, one JSON object a line:
  {"event":"open"}                                   the websocket is connected
  {"event":"sent","kind":k,"seq":n}                  a signal went out
  {"event":"signal","kind":k,"seq":n,"signal":{..}}  a signal came in (and was accepted)
  {"event":"dropped","reason":r}                     a message that was not taken
  {"event":"state","state":s}                        the peer connection's state
  {"event":"route","remote_type":t,"remote":a}       once connected: the remote candidate in use
  {"event":"level","frames":n,"level":x}             mean |sample| of the last 25 frames
  {"event":"hostile","names":[..]}                   the host names its hostile candidates use
  {"event":"ended","by":"local"|"peer"|"socket"|"input"}
  {"event":"error","text":t}
"""
import argparse
import asyncio
import base64
import fractions
import json
import math
import os
import secrets
import ssl
import sys

import aiohttp
import av
import numpy
from aiortc import (MediaStreamTrack, RTCConfiguration, RTCIceServer, RTCPeerConnection,
                    RTCSessionDescription)
from aiortc.sdp import candidate_from_sdp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import call_signal_peer as frames  # noqa: E402

RATE = 48000
SAMPLES = 960
HANGUP_REASON = "Звонок завершён"


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Sine(MediaStreamTrack):
    kind = "audio"

    def __init__(self):
        super().__init__()
        self.pts = 0
        self.start = None
        self.amplitude = 0.5

    async def recv(self):
        loop = asyncio.get_event_loop()
        if self.start is None:
            self.start = loop.time()
        wait = self.start + self.pts / RATE - loop.time()
        if wait > 0:
            await asyncio.sleep(wait)
        t = (numpy.arange(SAMPLES) + self.pts) / RATE
        data = (self.amplitude * 32767 * numpy.sin(2 * math.pi * 440 * t)).astype(numpy.int16)
        frame = av.AudioFrame.from_ndarray(data.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = self.pts
        frame.time_base = fractions.Fraction(1, RATE)
        self.pts += SAMPLES
        return frame


def split_candidates(sdp):
    """The SDP without its candidate lines, and the candidates with media id and index."""
    lines = []
    candidates = []
    index = -1
    for line in sdp.split("\r\n"):
        if line.startswith("m="):
            index += 1
        if line.startswith("a=candidate:"):
            candidates.append((line[len("a="):], index))
            continue
        if line == "a=end-of-candidates":
            continue
        lines.append(line)
    # The media id of each m-section, known once the whole section has been read.
    mids = []
    index = -1
    for line in lines:
        if line.startswith("m="):
            index += 1
            mids.append(None)
        elif line.startswith("a=mid:") and index >= 0:
            mids[index] = line[len("a=mid:"):]
    return "\r\n".join(lines), [(c, mids[i] if 0 <= i < len(mids) else None, max(i, 0))
                               for c, i in candidates]


def hostile_candidates(names):
    """Candidates whose address or related address is a host name."""
    local, other, related = names
    return [
        "candidate:9001 1 udp 2130706431 %s 40001 typ host" % local,
        "candidate:9002 1 udp 2130706431 %s 40002 typ host" % other,
        "candidate:9003 1 udp 1694498815 10.231.0.9 40003 typ srflx raddr %s rport 40003"
        % related,
    ]


# The forms the hostile description writes its candidate lines in, by the key of their names.
SDP_FORMS = {"sdp": "a=", "sdp-blank": "a= ", "sdp-tab": "a=\t", "sdp-blanks": "a=  "}


def with_inline_lines(sdp, extra):
    """The SDP with the lines written at the end of its first media section."""
    lines = sdp.rstrip("\r\n").split("\r\n")
    starts = [i for i, line in enumerate(lines) if line.startswith("m=")] + [len(lines)]
    at = starts[1] if len(starts) > 1 else len(lines)
    return "\r\n".join(lines[:at] + extra + lines[at:]) + "\r\n"


def with_extra_media(sdp, count):
    """The SDP with `count` video sections appended, each complete enough to be set up
    (the first section's ICE credentials, fingerprint and role)."""
    if not count:
        return sdp
    lines = sdp.split("\r\n")
    shared = [line for line in lines
              if line.split(":", 1)[0] in ("a=ice-ufrag", "a=ice-pwd", "a=fingerprint", "a=setup")]
    sections = "".join(
        "\r\n".join(["m=video 9 UDP/TLS/RTP/SAVPF 97", "c=IN IP4 0.0.0.0", "a=mid:v%d" % i,
                      "a=sendrecv", "a=rtcp-mux", "a=rtpmap:97 VP8/90000"] + shared) + "\r\n"
        for i in range(count))
    return sdp.rstrip("\r\n") + "\r\n" + sections


class Party:
    def __init__(self, args):
        self.args = args
        self.secret = json.loads(args.secret)
        self.own = args.own
        self.peer = args.peer
        self.role = args.role
        self.sequence = 0
        self.last_accepted = 0
        self.ws = None
        servers = [RTCIceServer(urls=s["urls"], username=s.get("username"),
                                credential=s.get("credential"))
                   for s in json.loads(args.ice)]
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
        self.sine = Sine()
        self.remote_set = False
        self.pending = []
        self.offered = False
        self.answered = False
        self.done = asyncio.Event()
        self.ended_by = None
        self.tasks = []
        self.peer_hung_up = asyncio.Event()
        # The names of the hostile candidates in the description and in the signals.
        self.hostile = None
        if args.hostile_candidates:
            tag = secrets.token_hex(4)
            self.hostile = {
                where: ["quorvel-probe-%s-%s-a.local" % (tag, where),
                        "quorvel-probe-%s-%s-b.example" % (tag, where),
                        "quorvel-probe-%s-%s-c.local" % (tag, where)]
                for where in list(SDP_FORMS) + ["signal"]}
            emit({"event": "hostile",
                  "names": [name for names in self.hostile.values() for name in names]})
        self.trickle_prefix = args.trickle_prefix
        self.extra_media = args.extra_media

        @self.pc.on("connectionstatechange")
        def on_state():
            emit({"event": "state", "state": self.pc.connectionState})
            if self.pc.connectionState == "connected":
                self.report_route()

        @self.pc.on("track")
        def on_track(track):
            if track.kind == "audio":
                self.tasks.append(asyncio.ensure_future(self.measure(track)))

    def report_route(self):
        """The remote end of the candidate pair the media uses (the ICE agent's own record)."""
        for transceiver in self.pc.getTransceivers():
            connection = transceiver.receiver.transport.transport._connection
            for component, pair in connection._nominated.items():
                remote = pair.remote_candidate
                emit({"event": "route", "component": component, "remote_type": remote.type,
                      "remote": "%s:%d" % (remote.host, remote.port)})

    async def measure(self, track):
        levels = []
        frames_in = 0
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            frames_in += 1
            pcm = frame.to_ndarray().astype(numpy.float64) / 32768.0
            levels.append(float(numpy.mean(numpy.abs(pcm))))
            if frames_in % 25 == 0:
                tail = levels[-25:]
                emit({"event": "level", "frames": frames_in, "level": sum(tail) / len(tail)})

    async def send(self, signal):
        text = json.dumps(signal, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        self.sequence += 1
        frame = frames.seal(self.secret, self.own, self.sequence, frames.frame_text(text))
        request = {
            "type": "webrtc",
            "version": 1,
            "call_id": self.secret["call_id"],
            "conversation_id": self.secret["conversation_id"],
            "target_device_id": self.peer,
            "payload": {"kind": "opaque", "ciphertext": base64.b64encode(frame).decode()},
        }
        await self.ws.send_str(json.dumps(request, separators=(",", ":")))
        emit({"event": "sent", "kind": signal["kind"], "seq": self.sequence})

    def open_envelope(self, text):
        """The signal and its sequence number, or None with the reason it was not taken."""
        try:
            env = json.loads(text)
        except ValueError:
            return None, "not json"
        if not isinstance(env, dict):
            return None, "not an object"
        if env.get("type") != "webrtc" or env.get("version") != 1:
            return None, "type or version"
        if (env.get("call_id") != self.secret["call_id"] or
                env.get("conversation_id") != self.secret["conversation_id"]):
            return None, "another call"
        if env.get("sender_device_id") != self.peer or env.get("target_device_id") != self.own:
            return None, "sender or target"
        payload = env.get("payload")
        if not isinstance(payload, dict) or payload.get("kind") != "opaque":
            return None, "payload"
        try:
            frame = base64.b64decode(payload.get("ciphertext", ""), validate=True)
            sequence, signal_text = frames.open_frame(self.secret, self.peer, frame)
        except Exception as error:
            return None, "cannot open: %s" % error
        if sequence <= self.last_accepted:
            return None, "replayed sequence %d" % sequence
        self.last_accepted = sequence
        return (sequence, json.loads(signal_text)), None

    async def send_candidates(self, candidates):
        for text, mid, index in candidates:
            await self.send({"kind": "ice_candidate", "candidate": text, "sdp_mid": mid,
                             "sdp_mline_index": index})

    def hostile_sdp(self, sdp):
        if not self.hostile:
            return sdp
        return with_inline_lines(sdp, [prefix + c for where, prefix in SDP_FORMS.items()
                                       for c in hostile_candidates(self.hostile[where])])

    async def send_hostile_candidates(self):
        if not self.hostile:
            return
        for text in hostile_candidates(self.hostile["signal"]):
            await self.send({"kind": "ice_candidate", "candidate": self.trickle_prefix + text,
                             "sdp_mid": "0", "sdp_mline_index": 0})

    async def add_candidate(self, signal):
        text = signal.get("candidate")
        if not isinstance(text, str) or not text:
            return
        if text.startswith("candidate:"):
            text = text[len("candidate:"):]
        candidate = candidate_from_sdp(text)
        candidate.sdpMid = signal.get("sdp_mid")
        index = signal.get("sdp_mline_index")
        candidate.sdpMLineIndex = index if isinstance(index, int) else None
        await self.pc.addIceCandidate(candidate)

    async def apply_remote(self, sdp, kind):
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type=kind))
        self.remote_set = True
        held, self.pending = self.pending, []
        for signal in held:
            await self.add_candidate(signal)

    async def on_signal(self, signal):
        kind = signal.get("kind")
        if kind == "ready" and self.role == "caller" and not self.offered:
            self.offered = True
            self.pc.addTrack(self.sine)
            await self.pc.setLocalDescription(await self.pc.createOffer())
            sdp, candidates = split_candidates(self.pc.localDescription.sdp)
            sdp = self.hostile_sdp(with_extra_media(sdp, self.extra_media))
            await self.send_candidates(candidates)
            await self.send_hostile_candidates()
            await self.send({"kind": "offer", "sdp": sdp})
        elif kind == "offer" and self.role == "callee" and not self.answered:
            self.answered = True
            await self.apply_remote(signal["sdp"], "offer")
            self.pc.addTrack(self.sine)
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            sdp, candidates = split_candidates(self.pc.localDescription.sdp)
            await self.send({"kind": "answer", "sdp": self.hostile_sdp(sdp)})
            await self.send_candidates(candidates)
            await self.send_hostile_candidates()
        elif kind == "answer" and self.role == "caller" and not self.remote_set:
            await self.apply_remote(signal["sdp"], "answer")
        elif kind == "ice_candidate":
            if self.remote_set:
                await self.add_candidate(signal)
            else:
                self.pending.append(signal)
        elif kind == "hangup":
            self.peer_hung_up.set()
            if self.ended_by is None:
                await self.finish("peer", send_hangup=True)

    async def read(self):
        async for message in self.ws:
            if message.type != aiohttp.WSMsgType.TEXT:
                emit({"event": "dropped", "reason": "not text"})
                continue
            opened, reason = self.open_envelope(message.data)
            if opened is None:
                emit({"event": "dropped", "reason": reason})
                continue
            sequence, signal = opened
            emit({"event": "signal", "kind": signal.get("kind") if isinstance(signal, dict)
                  else None, "seq": sequence, "signal": signal})
            if isinstance(signal, dict):
                try:
                    await self.on_signal(signal)
                except Exception as error:
                    emit({"event": "error", "text": "%s: %s" % (type(error).__name__, error)})
        if self.ended_by is None:
            await self.finish("socket", send_hangup=False)

    async def announce_ready(self):
        try:
            while not self.answered and self.ended_by is None:
                await self.send({"kind": "ready"})
                await asyncio.sleep(2)
        except Exception as error:
            emit({"event": "error", "text": "ready: %s: %s" % (type(error).__name__, error)})

    async def commands(self):
        reader = asyncio.StreamReader()
        loop = asyncio.get_event_loop()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                if self.ended_by is None:
                    await self.finish("input", send_hangup=False)
                return
            command = json.loads(line)
            if command["cmd"] == "mute":
                muted = bool(command["muted"])
                self.sine.amplitude = 0.0 if muted else 0.5
                await self.send({"kind": "media_state", "muted": muted})
            elif command["cmd"] == "hangup" and self.ended_by is None:
                await self.finish("local", send_hangup=True)

    async def finish(self, by, send_hangup):
        self.ended_by = by
        if send_hangup and not self.ws.closed:
            try:
                await self.send({"kind": "hangup", "reason": HANGUP_REASON})
            except Exception as error:
                emit({"event": "error", "text": "hangup: %s" % error})
            if by == "local":
                # The other side answers with its own hang-up before it closes.
                try:
                    await asyncio.wait_for(self.peer_hung_up.wait(), 5)
                except asyncio.TimeoutError:
                    pass
        await self.ws.close()
        await self.pc.close()
        emit({"event": "ended", "by": by})
        self.done.set()

    async def run(self):
        context = ssl.create_default_context(cafile=self.args.ca_file)
        url = self.args.base_url.replace("https://", "wss://") + "/v1/ws"
        async with aiohttp.ClientSession() as http:
            self.ws = await http.ws_connect(
                url, ssl=context, headers={"Authorization": "Bearer " + self.args.token})
            emit({"event": "open"})
            reading = asyncio.ensure_future(self.read())
            commands = asyncio.ensure_future(self.commands())
            if self.role == "callee":
                self.tasks.append(asyncio.ensure_future(self.announce_ready()))
            await self.done.wait()
            for task in self.tasks + [reading, commands]:
                task.cancel()


def main():
    parser = argparse.ArgumentParser()
    for name in ("--base-url", "--ca-file", "--token", "--own", "--peer", "--secret"):
        parser.add_argument(name, required=True)
    parser.add_argument("--role", choices=("caller", "callee"), required=True)
    parser.add_argument("--ice", default="[]")
    parser.add_argument("--hostile-candidates", action="store_true")
    parser.add_argument("--trickle-prefix", default="")
    parser.add_argument("--extra-media", type=int, default=0)
    args = parser.parse_args()
    try:
        asyncio.run(Party(args).run())
    except Exception as error:
        emit({"event": "error", "text": "%s: %s" % (type(error).__name__, error)})
        emit({"event": "ended", "by": "error"})


if __name__ == "__main__":
    main()
