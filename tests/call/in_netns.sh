#!/bin/sh
# Runs a command in a private network namespace with loopback up and a veth pair with two
# private addresses (ICE gathers nothing on loopback alone). Needs root, as in CI.
set -e
exec unshare -n sh -c '
set -e
ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 10.231.0.1/24 dev v0
ip addr add 10.231.0.2/24 dev v1
ip link set v0 up
ip link set v1 up
exec "$@"' sh "$@"
