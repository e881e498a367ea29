#!/bin/sh
# Builds the library, the example host and the demo server (in build/demo),
# serves a transport-stream fixture from the demo server on 127.0.0.1 at
# 5 % loss, receives it with the example host, and checks that the file
# received equals the fixture.
#
#   examples/run-demo.sh [BUILD_DIR]
#
# With BUILD_DIR it runs the programs built there instead of building;
# KEST_RUN, when set, runs them through it (an emulator); KEST_JOBS sets
# the build parallelism (default: every core).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
fixture="$root/tests/fixtures/ts/av.ts"
run=${KEST_RUN:-}

if [ $# -ge 1 ]; then
    build=$(cd "$1" && pwd)
else
    build="$root/build/demo"
    echo "=== building the library, the example host and the demo server in $build ==="
    cmake -S "$root" -B "$build" -DKEST_TESTS=OFF >/dev/null
    cmake --build "$build" -j "${KEST_JOBS:-$(nproc)}" --target kest_receive kest_demo_server >/dev/null
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kest-demo.XXXXXX")
received="$work/received.ts"
server_log="$work/server.log"

# shellcheck disable=SC2086
$run "$build/examples/kest_demo_server" -l 5 -s 3 "$fixture" >"$server_log" &
server=$!
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM

# The server's first line names its port.
port=""
tries=0
while [ -z "$port" ] && [ $tries -lt 100 ]; do
    port=$(sed -n 's/^kest_demo_server: 127\.0\.0\.1 \([0-9][0-9]*\),.*/\1/p' "$server_log")
    [ -n "$port" ] || { tries=$((tries + 1)); sleep 0.1; }
done
if [ -z "$port" ]; then
    echo "the demo server did not start" >&2
    cat "$server_log" >&2
    exit 1
fi
head -n 1 "$server_log"

echo "=== kest_receive -o received.ts -t 60 127.0.0.1 $port demo ==="
host=0
# shellcheck disable=SC2086
$run "$build/examples/kest_receive" -o "$received" -t 60 127.0.0.1 "$port" demo || host=$?
served=0
wait $server || served=$?
tail -n +2 "$server_log"
if [ $host -ne 0 ] || [ $served -ne 0 ]; then
    echo "=== failed: kest_receive exit $host, kest_demo_server exit $served ===" >&2
    exit 1
fi

if cmp -s "$fixture" "$received"; then
    echo "=== the file received equals the fixture ($(wc -c <"$fixture") bytes of ${fixture#"$root"/}) ==="
else
    echo "=== the file received ($(wc -c <"$received") bytes) differs from the fixture ===" >&2
    exit 1
fi
