#!/bin/sh
# Runs a command in a private network namespace with loopback up and a veth pair with two
# private addresses (ICE gathers nothing on loopback alone). Needs root with the right to make
# network namespaces, as in CI; where that right is missing the test is reported as skipped
# (exit 77) instead of failing on the machine rather than on the code.
set -e
if ! unshare -n sh -c 'ip link add v0 type veth peer name v1' 2>/dev/null; then
  echo "in_netns: cannot make a network namespace with a veth pair here; skipping" >&2
  exit 77
fi
exec unshare -n sh -c '
set -e
ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 10.231.0.1/24 dev v0
ip addr add 10.231.0.2/24 dev v1
ip link set v0 up
ip link set v1 up
exec "$@"' sh "$@"
