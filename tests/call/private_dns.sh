#!/bin/sh
# Runs a command inside the namespace of in_netns.sh with a private /etc/resolv.conf naming a
# DNS server on 10.231.0.1, where nothing answers unless the command listens itself: a test
# can see every DNS query made in the namespace. The command sees QUORVEL_TEST_DNS (that
# address). Needs a mount namespace of its own (root); where that right is missing the test
# is reported as skipped, as in in_netns.sh.
#
#   in_netns.sh private_dns.sh COMMAND...
set -e
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'nameserver 10.231.0.1\noptions timeout:1 attempts:1\n' > "$dir/resolv.conf"
if ! unshare -m sh -c 'mount --make-rprivate / && mount --bind "$0" /etc/resolv.conf' \
     "$dir/resolv.conf" 2>/dev/null; then
  echo "private_dns: cannot give the namespace its own resolv.conf here; skipping" >&2
  exit 77
fi
rc=0
unshare -m sh -c '
set -e
mount --make-rprivate /
mount --bind "$0" /etc/resolv.conf
QUORVEL_TEST_DNS=10.231.0.1 exec "$@"' "$dir/resolv.conf" "$@" || rc=$?
exit $rc
