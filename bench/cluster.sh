#!/usr/bin/env bash
# lexado-bench against three nodes sharing one lobby behind haproxy, all
# recording into one private PostgreSQL (scripts/cluster.sh), and for
# comparison against one node alone with cluster mode on and off. Prints
# moves per second and the CPU time per move of the nodes (summed), of
# haproxy and of every PostgreSQL process.
#   bench/cluster.sh BUILD_DIR [lexado-bench options, e.g. -sessions 20 -duration 5]
# RUNS picks the runs (default "three one one-off"); the ports are those of
# scripts/cluster.sh moved up by 10000 (LB_PORT, NODE_PORTS, CLUSTER_PORTS),
# so a `make cluster` or `make play` may run beside it.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd); shift
here=$(cd "$(dirname "$0")" && pwd)
bench="$build/bench/lexado-bench"
[ -x "$bench" ] || { echo "bench/cluster.sh: no $bench" >&2; exit 1; }
RUNS=${RUNS:-three one one-off}
LB_PORT=${LB_PORT:-18080}
NODE_PORTS=${NODE_PORTS:-18101 18102 18103}
CLUSTER_PORTS=${CLUSTER_PORTS:-19201 19202 19203}
read -ra nports <<<"$NODE_PORTS"
read -ra cports <<<"$CLUSTER_PORTS"

work=$(mktemp -d /tmp/lexado-clusterbench-XXXXXX)
chmod 711 "$work"  # PostgreSQL runs as nobody below it when we are root
running=""
# shellcheck disable=SC2317 # called by the trap
cleanup() {
  [ ! -f "$running/state" ] || BUILD=$build "$here/../scripts/cluster.sh" --stop "$running" || true
  rm -rf "$work"
}
trap cleanup EXIT

hz=$(getconf CLK_TCK)
# CPU seconds (user + system, all threads) of the given pids.
cpu_of() {
  local t=0 p
  for p in "$@"; do
    t=$(awk -v t="$t" -v hz="$hz" '{ sub(/^.*\) /, ""); print t + ($12 + $13) / hz }' "/proc/$p/stat")
  done
  echo "$t"
}
# The same for PostgreSQL: the postmaster with its ended children (cutime,
# cstime) and those still running.
cpu_pg() {
  local pm t p
  pm=$(head -1 "$running/pg/data/postmaster.pid")
  t=$(awk -v hz="$hz" '{ sub(/^.*\) /, ""); print ($12 + $13 + $14 + $15) / hz }' "/proc/$pm/stat")
  for p in $(pgrep -P "$pm"); do
    t=$(awk -v t="$t" -v hz="$hz" '{ sub(/^.*\) /, ""); print t + ($12 + $13) / hz }' "/proc/$p/stat" 2>/dev/null || echo "$t")
  done
  echo "$t"
}

results=()
failed=0
# run NAME NODES CLUSTER(on|off) PORT_OF_CLIENTS(lb|node) [bench options]
run() {
  local name=$1 n=$2 mode=$3 via=$4; shift 4
  local cl="" port
  [ "$mode" = on ] && cl="${cports[*]:0:$n}"
  running="$work/$name"
  BUILD=$build LB_PORT=$LB_PORT WEB_PORT=0 NODE_PORTS="${nports[*]:0:$n}" CLUSTER_PORTS="$cl" \
    "$here/../scripts/cluster.sh" --start "$running"
  local pids pid_haproxy
  # The state file's variables, without letting it set ours.
  # shellcheck disable=SC1091,SC2154
  read -ra pids <<<"$(. "$running/state" && echo "$pids_node")"
  # shellcheck disable=SC1091,SC2154
  pid_haproxy=$(. "$running/state" && echo "$pid_haproxy")
  port=$LB_PORT
  [ "$via" = lb ] || port=${nports[0]}
  echo "== $name: $n node(s), cluster mode $mode, clients to port $port"
  local n0 h0 p0 n1 h1 p1 out rc=0
  n0=$(cpu_of "${pids[@]}"); h0=$(cpu_of "$pid_haproxy"); p0=$(cpu_pg)
  out=$("$bench" -host 127.0.0.1 -port "$port" -json "$@") || rc=$?
  n1=$(cpu_of "${pids[@]}"); h1=$(cpu_of "$pid_haproxy"); p1=$(cpu_pg)
  echo "$out" | grep -v '^{' || true
  BUILD=$build "$here/../scripts/cluster.sh" --stop "$running"
  running=""
  local json moves mps errors
  json=$(echo "$out" | grep '^{' | tail -1)
  moves=$(grep -o '"moves":[0-9]*' <<<"$json" | cut -d: -f2)
  mps=$(grep -o '"moves_per_s":[0-9.]*' <<<"$json" | cut -d: -f2)
  errors=$(grep -o '"errors":[0-9]*' <<<"$json" | cut -d: -f2)
  [ "${moves:-0}" -gt 0 ] || { echo "bench/cluster.sh: $name: no moves (lexado-bench status $rc)" >&2; return 1; }
  [ "$errors" = 0 ] || failed=1
  results+=("$(awk -v name="$name" -v m="$moves" -v mps="$mps" -v e="$errors" -v n0="$n0" -v n1="$n1" \
    -v h0="$h0" -v h1="$h1" -v p0="$p0" -v p1="$p1" 'BEGIN {
      printf "%-8s %8.0f %7d %13.2f %15.2f %18.2f\n", name, mps, e, (n1 - n0) * 1e6 / m, (h1 - h0) * 1e6 / m, (p1 - p0) * 1e6 / m }')")
}

for r in $RUNS; do
  case $r in
    three) run three 3 on lb "$@" ;;
    one) run one 1 on node "$@" ;;
    one-off) run one-off 1 off node "$@" ;;
    *) echo "bench/cluster.sh: unknown run $r (three, one, one-off)" >&2; exit 2 ;;
  esac
done
echo
echo "CPU time per move in microseconds, user and system:"
echo "run       moves/s  errors  nodes (sum)  haproxy  postgresql (all)" | awk '{ printf "%-8s %8s %7s %13s %15s %18s\n", $1, $2, $3, $4" "$5, $6, $7" "$8 }'
printf '%s\n' "${results[@]}"
exit $failed
