"""Start-up of the client against a bare Qt Quick window, as whole processes.

Measures, for each program, the time from starting the process to its first frame on
screen and its resident memory 5 s after that frame, alternating the two programs over
several rounds under one Xvfb server, and prints the medians and their ratios (budget: at
most 1.5x in time and in memory).

- The client: quorvel_startup_probe, which is the client's own main path with a probe that
  prints "first-frame" from the window's first frameSwapped signal, over a data directory
  seeded with 10,000 messages in 200 conversations (quorvel_seed_demo) and an activated
  account whose session and key live in the Secret Service of the keyring this runs in. The
  server address points at a closed local port, so the client starts its sync and stays
  offline, as it would without a network.
- The baseline: bare_window_probe, a window of the same size with a 10,000-row ListView,
  started the same way and measured with the same probe.

The first frame is taken from frameSwapped rather than from screenshots: the signal fires
when the scene graph has swapped its first frame to the window, it needs no polling
interval that would blur the measurement, and both programs report it from the same code.

Run it through bench/app/run-startup-bench, which builds the programs and provides the
private keyring.
"""

import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def read_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def start_xvfb():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=(write_end,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return server, ":" + number.decode().strip()


def measure(program, env, settle_seconds):
    """Seconds from the start of the process to its first frame, and its RSS later."""
    started = time.monotonic()
    child = subprocess.Popen(
        [program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
    )
    try:
        buffered = b""
        deadline = started + 60
        while b"first-frame\n" not in buffered:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"{program} showed no frame within 60 s")
            ready, _, _ = select.select([child.stdout], [], [], left)
            if ready:
                chunk = os.read(child.stdout.fileno(), 4096)
                if not chunk:
                    raise RuntimeError(f"{program} ended before its first frame")
                buffered += chunk
        first_frame = time.monotonic() - started
        time.sleep(settle_seconds)
        if child.poll() is not None:
            raise RuntimeError(f"{program} ended within {settle_seconds} s of its first frame")
        rss = read_rss_kib(child.pid)
        return first_frame, rss
    finally:
        child.kill()
        child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build directory")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--settle", type=float, default=5.0, help="seconds before reading RSS")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    client = os.path.join(build, "bench/app/quorvel_startup_probe")
    bare = os.path.join(build, "bench/app/bare_window_probe")
    seeder = os.path.join(build, "tests/app/quorvel_seed_demo")

    data = tempfile.mkdtemp(prefix="quorvel-startup-bench-")
    server, display = start_xvfb()
    try:
        subprocess.run(
            [seeder, "--replace-secrets", "--conversations", "200", "--messages", "10000", data],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        base_env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        base_env.pop("WAYLAND_DISPLAY", None)
        client_env = dict(
            base_env, LOCALAPPDATA=data, QUORVEL_SERVER_URL="https://127.0.0.1:9"
        )
        # One unmeasured run of each warms the file cache and the font cache.
        measure(client, client_env, 0.5)
        measure(bare, base_env, 0.5)

        results = {"client": [], "bare": []}
        for round_number in range(args.rounds):
            order = [("client", client, client_env), ("bare", bare, base_env)]
            if round_number % 2:
                order.reverse()
            for name, program, env in order:
                results[name].append(measure(program, env, args.settle))

        def medians(name):
            frames = [f for f, _ in results[name]]
            rss = [r for _, r in results[name]]
            return statistics.median(frames), statistics.median(rss)

        client_frame, client_rss = medians("client")
        bare_frame, bare_rss = medians("bare")
        print(f"rounds: {args.rounds}, RSS read {args.settle:.0f} s after the first frame")
        print(f"{'program':<44} {'first frame ms':>15} {'RSS MiB':>9}")
        for name, label in (
            ("client", "client, 200 conversations, 10,000 messages"),
            ("bare", "bare Qt Quick window, 10,000-row ListView"),
        ):
            frame, rss = medians(name)
            print(f"{label:<44} {frame * 1e3:>15.1f} {rss / 1024:>9.1f}")
        time_ratio = client_frame / bare_frame
        rss_ratio = client_rss / bare_rss
        print(
            f"{'ratio (budget 1.5)':<44} {time_ratio:>15.2f} {rss_ratio:>9.2f}  "
            f"{'within' if time_ratio <= 1.5 and rss_ratio <= 1.5 else 'OVER'}"
        )
        print("each run (ms, MiB):")
        for name in ("client", "bare"):
            runs = ", ".join(f"{f * 1e3:.0f}/{r / 1024:.0f}" for f, r in results[name])
            print(f"  {name}: {runs}")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
