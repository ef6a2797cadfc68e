#!/usr/bin/env bash
# lexado-bench -record against PostgreSQL: starts a private cluster (a
# temporary directory, a Unix socket there, no TCP, trust for that socket
# only, run as nobody when we are root), plays, and adds the CPU time of
# every PostgreSQL process of the cluster to the server's.
#   bench/pg_record.sh BUILD_DIR [lexado-bench options, e.g. -sessions 50 -duration 5]
# With PERF=1 the database thread's work is profiled (perf record -g on the
# server) into $dir/perf.data and summarised.
set -euo pipefail
build=${1:?build directory}; shift
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
dir=$(mktemp -d /tmp/lexado-pgbench-XXXXXX)
as=()
if [ "$(id -u)" -eq 0 ]; then chown nobody "$dir"; as=(setpriv --reuid=nobody --regid=nogroup --clear-groups); fi
cleanup() { "${as[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true; rm -rf "$dir"; }
trap cleanup EXIT
"${as[@]}" "$bin/initdb" -D "$dir/data" -U postgres --auth-local=trust --auth-host=reject --no-locale -E UTF8 >/dev/null
"${as[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -o "-k $dir -c listen_addresses=" start >/dev/null
"${as[@]}" "$bin/psql" -h "$dir" -U postgres -d postgres -qc "CREATE DATABASE lexado"
url="postgresql:///lexado?host=$dir&user=postgres"
pm=$(head -1 "$dir/data/postmaster.pid")
# CPU seconds (user + system) of the postmaster, of its children that have
# ended (reaped: in its cutime and cstime) and of those still running.
cpu() {
  local hz t p
  hz=$(getconf CLK_TCK)
  t=$(awk -v hz="$hz" '{ print ($14 + $15 + $16 + $17) / hz }' /proc/$pm/stat)
  for p in $(pgrep -P "$pm"); do
    [ -r /proc/$p/stat ] || continue
    t=$(awk -v t="$t" -v hz="$hz" '{ print t + ($14 + $15) / hz }' /proc/$p/stat 2>/dev/null || echo "$t")
  done
  echo "$t"
}
before=$(cpu)
out=$("$build/bench/lexado-bench" -server "$build/src/server/LexadoServer" -record -dburl "$url" -json "$@")
after=$(cpu)
echo "$out" | grep -v '^{'
moves=$(echo "$out" | grep -o '"moves":[0-9]*' | head -1 | cut -d: -f2)
awk -v a="$after" -v b="$before" -v m="$moves" 'BEGIN { printf "postgresql: %.2f us CPU per move (all its processes, %.2f s for %d moves)\n", (a - b) * 1e6 / m, a - b, m }'
