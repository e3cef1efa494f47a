#!/usr/bin/env bash
# The main job: writes a demonstration polynomial file (target DEMOSAT on a
# Keplerian orbit, 2024-01-01, one day), then runs cheby-server in the
# foreground on 127.0.0.1 with its IOR under the build directory. Stop it
# with Ctrl-C. The command that queries it is printed before it starts.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
build=$(cd "$build" && pwd)
demo="$build/demo"
mkdir -p "$demo"

"$build/tools/cheby-orbit" "$demo/demosat.poly" DEMOSAT

# The demo's own access tables: loopback only.
printf 'cheby-server: 127.0.0.1\n' > "$demo/hosts.allow"
printf 'ALL: ALL\n' > "$demo/hosts.deny"
ior="$demo/cheby-server.ior"
rm -f "$ior"

cat <<MSG

cheby-server is starting; query it from another terminal with:

  $build/tools/cheby-client $ior DEMOSAT $demo/demosat.poly --span --from 2024.001:00:00:00 --to 2024.001:01:00:00 --step 300

MSG
export CHEBY_HOSTS_ALLOW="$demo/hosts.allow" CHEBY_HOSTS_DENY="$demo/hosts.deny"
exec "$build/server/cheby-server" -ORBendPoint giop:tcp:127.0.0.1: DemoFactory "$ior"
