#!/bin/sh
# Fails when a process started from the build tree is still alive after the
# test suite: a server, node, helper or watchdog that a test did not end.
# Each one is listed, then ended so that it does not outlive the check.
# Usage: check-no-leftover-processes.sh <build dir> [seconds to wait]
set -u
BUILD_DIR=$(cd "${1:?build dir}" && pwd -P)
WAIT=${2:-15}
self=$$

# Process ids whose program or arguments lie under the build tree.
leftovers() {
    for d in /proc/[0-9]*; do
        pid=${d#/proc/}
        # This check and the command line that started it are not leftovers.
        [ "$pid" = "$self" ] || [ "$pid" = "$PPID" ] && continue
        exe=$(readlink "$d/exe" 2>/dev/null) || exe=
        args=$( { tr '\0' ' ' < "$d/cmdline"; } 2>/dev/null) || args=
        [ -n "$exe$args" ] || continue
        case "$exe $args" in
            *"$BUILD_DIR/"*) echo "$pid" ;;
        esac
    done
}

# Processes that are on their way out get a moment to end.
i=0
while [ "$i" -lt "$WAIT" ] && [ -n "$(leftovers)" ]; do
    sleep 1
    i=$((i + 1))
done
left=$(leftovers)
[ -z "$left" ] && exit 0
echo "Processes started from $BUILD_DIR are still running after the tests:" >&2
for pid in $left; do
    printf '  %s: %s\n' "$pid" "$( { tr '\0' ' ' < /proc/"$pid"/cmdline; } 2>/dev/null)" >&2
done
for pid in $left; do kill -9 "$pid" 2>/dev/null; done
exit 1
