#!/usr/bin/python3
"""The 48 waveform levels of a voice note's WAV file, worked out here on their own.

Usage: voice_waveform.py FILE.wav   prints the levels separated by blanks

The samples are the 16-bit little-endian values after the 44-byte header (a last odd byte
is left out). Bucket q of N samples covers floor(q*N/48) up to, not including,
max(floor((q+1)*N/48), start+1), at most N; its level is 2 + min(29, floor(peak*29/32767))
with the peak the largest magnitude in it (-32768 counts as 32768).
"""

import struct
import sys

BUCKETS = 48


def levels(wav):
    data = wav[44:]
    data = data[: len(data) // 2 * 2]
    magnitudes = [abs(v) for (v,) in struct.iter_unpack("<h", data)]
    n = len(magnitudes)
    if n == 0:
        return []
    out = []
    for q in range(BUCKETS):
        start = q * n // BUCKETS
        end = min(n, max((q + 1) * n // BUCKETS, start + 1))
        peak = max(magnitudes[start:end])
        out.append(2 + min(29, peak * 29 // 32767))
    return out


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        print(" ".join(str(level) for level in levels(f.read())))
