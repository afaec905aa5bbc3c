"""LD_PRELOAD for a test's child process that works in sanitizer builds too.

AddressSanitizer refuses to start unless its runtime comes first among the preloaded
libraries, so a program that links it gets the runtime ahead of the libraries asked for.
"""

import subprocess


def asan_runtime(program):
    """The path of the AddressSanitizer runtime `program` links, or None."""
    listing = subprocess.run(["ldd", program], capture_output=True, text=True, check=True)
    for line in listing.stdout.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.startswith("libasan.so"):
            return path.split(" (")[0]
    return None


def preload(program, *libraries):
    """The LD_PRELOAD value that loads `libraries` into `program`."""
    return " ".join(filter(None, (asan_runtime(program),) + libraries))
