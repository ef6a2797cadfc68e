#!/usr/bin/env bash
# Several nodes sharing one lobby on this machine: a private PostgreSQL
# (temporary directory, Unix socket only, as nobody when run as root), a
# shared secret, three server nodes, haproxy in front of their game ports and
# the browser page.
#
#   scripts/cluster.sh               start, print the addresses, stop on Ctrl-C
#   scripts/cluster.sh --start DIR   start with DIR (new or empty) as the
#                                    working directory, leave it running;
#                                    DIR/state is a bash file with the pids
#                                    and ports (for benchmarks)
#   scripts/cluster.sh --stop DIR    stop what --start DIR started, remove DIR
#
# Settings (environment):
#   BUILD=build                      where LexadoServer was built (relative
#                                    to the checkout)
#   LB_PORT=8080                     haproxy's port, the one clients use
#   WEB_PORT=8081                    the browser page's port; 0: no page
#   NODE_PORTS="8101 8102 8103"      one game port per node
#   CLUSTER_PORTS="9201 9202 9203"   the nodes' internal ports, in the same
#                                    order; empty: cluster mode off
#   LEASE=10                         ClusterLease in seconds
#   NODE_ARGS=                       further flags for every node
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-build}
LB_PORT=${LB_PORT:-8080}
WEB_PORT=${WEB_PORT:-8081}
NODE_PORTS=${NODE_PORTS-8101 8102 8103}
CLUSTER_PORTS=${CLUSTER_PORTS-9201 9202 9203}
LEASE=${LEASE:-10}
NODE_ARGS=${NODE_ARGS:-}

die() { echo "cluster.sh: $*" >&2; exit 1; }

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits up to 15 s for a port; fails early when the process behind it ended.
wait_port() {
  local port=$1 pid=$2 what=$3 i
  for i in $(seq 150); do
    port_busy "$port" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  echo "cluster.sh: $what did not open port $port" >&2
  return 1
}

# Sends TERM to the pids still alive and waits for them, KILL after $2 s.
# They are not always our children (--stop), so /proc is polled.
end_pids() {
  local pids=$1 limit=$2 p i alive
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for i in $(seq $((limit * 10))); do
    alive=""
    for p in $pids; do [ -e "/proc/$p" ] && [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" != Z ] && alive+=" $p"; done
    [ -z "$alive" ] && return 0
    sleep 0.1
  done
  for p in $alive; do echo "cluster.sh: pid $p did not stop, killing it" >&2; kill -KILL "$p" 2>/dev/null || true; done
}

# Stops everything recorded in $1/state (whatever of it was started) and
# removes the directory.
stop_all() {
  local dir=$1
  [ -f "$dir/state" ] || return 0
  local pid_web="" pid_haproxy="" pids_node="" pg_bin="" as_nobody=0
  # shellcheck source=/dev/null
  . "$dir/state"
  local as=()
  [ "$as_nobody" = 1 ] && as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  end_pids "$pid_web $pid_haproxy" 5
  # The nodes before the database: a stopping node still writes what it queued.
  end_pids "$pids_node" 10
  # No shutdown checkpoint: the data goes with $dir.
  if [ -n "$pg_bin" ] && [ -f "$dir/pg/data/postmaster.pid" ]; then
    "${as[@]}" "$pg_bin/pg_ctl" -D "$dir/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

save() { declare -p "$@" | sed 's/^declare -[-a-z]* //' >>"$dir/state"; }

# Starts everything in $1, or in a new temporary directory when $1 is empty.
start_all() {
  local want=$1
  local server="$BUILD/src/server/LexadoServer"
  [[ $server = /* ]] || server="$root/$server"
  [ -x "$server" ] || die "no server at $server (make build first)"
  command -v haproxy >/dev/null || die "haproxy is not installed (bash scripts/install-deps)"
  local nodes=() cports=() p
  read -ra nodes <<<"$NODE_PORTS"
  read -ra cports <<<"$CLUSTER_PORTS"
  [ ${#nodes[@]} -gt 0 ] || die "NODE_PORTS is empty"
  [ ${#cports[@]} -eq 0 ] || [ ${#cports[@]} -eq ${#nodes[@]} ] || die "CLUSTER_PORTS needs one port per node"
  for p in "$LB_PORT" "${nodes[@]}" "${cports[@]}" $([ "$WEB_PORT" != 0 ] && echo "$WEB_PORT"); do
    ! port_busy "$p" || die "port $p is in use"
  done

  if [ -z "$want" ]; then
    want=$(mktemp -d /tmp/lexado-cluster-XXXXXX)
  elif [ -e "$want" ]; then
    { [ -d "$want" ] && [ -z "$(ls -A "$want")" ]; } || die "$want is not an empty directory"
  fi
  mkdir -p "$want"
  dir=$(cd "$want" && pwd)
  # From here on a failure stops what was started and removes $dir.
  : >"$dir/state"
  save dir LB_PORT WEB_PORT NODE_PORTS CLUSTER_PORTS

  # PostgreSQL, reachable only through its socket in $dir/pg.
  local pg_bin as=() as_nobody=0
  pg_bin=$(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V | tail -1)
  [ -x "$pg_bin/initdb" ] || die "PostgreSQL is not installed (bash scripts/install-deps)"
  mkdir -p "$dir/pg"
  if [ "$(id -u)" -eq 0 ]; then
    # initdb refuses root; nobody must pass through $dir to reach its own.
    chmod 711 "$dir"
    chown nobody "$dir/pg"
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    as_nobody=1
    "${as[@]}" test -x "$dir/pg" || die "user nobody cannot reach $dir (a parent directory is closed to others)"
  fi
  save pg_bin as_nobody
  "${as[@]}" "$pg_bin/initdb" -D "$dir/pg/data" -U postgres --auth-local=trust --auth-host=reject \
    --no-locale -E UTF8 >"$dir/pg/initdb.log" 2>&1 || { cat "$dir/pg/initdb.log" >&2; die "initdb failed"; }
  # Its own session, so a Ctrl-C meant for this script does not stop it
  # before the nodes have written what they queued.
  setsid "${as[@]}" "$pg_bin/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/server.log" -w \
    -o "-k $dir/pg -c listen_addresses=" start >/dev/null || { cat "$dir/pg/server.log" >&2; die "PostgreSQL did not start"; }
  "${as[@]}" "$pg_bin/psql" -h "$dir/pg" -U postgres -d postgres -qc "CREATE DATABASE lexado"
  local dburl="postgresql:///lexado?host=$dir/pg&user=postgres"
  save dburl

  # The shared secret: 64 hex digits, readable by the nodes (this user) only.
  (umask 077 && od -An -N32 -tx1 /dev/urandom | tr -d ' \n' >"$dir/secret")

  # The nodes, one after the other: the first creates the tables.
  local i pids_node="" pid node_args=()
  read -ra node_args <<<"$NODE_ARGS"
  for i in "${!nodes[@]}"; do
    local wd="$dir/node$((i + 1))" args
    mkdir -p "$wd"
    # Behind haproxy every client has its address: no limit per address.
    args=(-Protocol=true "-DBUrl=$dburl" "-ServerUrl=ws://127.0.0.1:${nodes[$i]}/lexado" -MaxConnsPerAddr=0)
    [ "$WEB_PORT" = 0 ] || args+=("-AllowedOrigins=http://127.0.0.1:$WEB_PORT,http://localhost:$WEB_PORT")
    if [ ${#cports[@]} -gt 0 ]; then
      args+=("-ClusterUrl=ws://127.0.0.1:${cports[$i]}" "-ClusterKeyFile=$dir/secret" "-ClusterLease=$LEASE")
    fi
    (cd "$wd" && exec setsid "$server" "${args[@]}" "${node_args[@]}" >"$wd/stdout.log" 2>&1) &
    pid=$!
    pids_node+=" $pid"
    if ! wait_port "${nodes[$i]}" "$pid" "node $((i + 1))"; then
      echo "cluster.sh: node $((i + 1)) did not start; its output:" >&2
      tail -n 20 "$wd/stdout.log" "$wd/log/lexado.log" >&2 2>/dev/null || true
      save pids_node
      return 1
    fi
  done
  save pids_node

  # haproxy passes bytes through (TCP mode), so the upgrade, the Origin
  # header and the frames reach the node unchanged. A game lasts long and
  # may be quiet; the long timeouts keep its connection.
  {
    printf 'defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 1h\n    timeout server 1h\n'
    printf '    timeout tunnel 1h\n    timeout client-fin 30s\n\n'
    printf 'frontend lexado\n    bind 127.0.0.1:%s\n    default_backend nodes\n\n' "$LB_PORT"
    printf 'backend nodes\n    balance roundrobin\n'
    for i in "${!nodes[@]}"; do
      printf '    server node%d 127.0.0.1:%s check inter 2s\n' $((i + 1)) "${nodes[$i]}"
    done
  } >"$dir/haproxy.cfg"
  haproxy -c -q -f "$dir/haproxy.cfg" || die "haproxy refuses $dir/haproxy.cfg"
  setsid haproxy -db -f "$dir/haproxy.cfg" >"$dir/haproxy.log" 2>&1 &
  local pid_haproxy=$!
  save pid_haproxy
  wait_port "$LB_PORT" "$pid_haproxy" haproxy || { cat "$dir/haproxy.log" >&2; return 1; }

  if [ "$WEB_PORT" != 0 ]; then
    (cd "$root" && exec setsid node scripts/serve-web.mjs "$WEB_PORT" >"$dir/web.log" 2>&1) &
    local pid_web=$!
    save pid_web
    wait_port "$WEB_PORT" "$pid_web" "the page server" || { cat "$dir/web.log" >&2; return 1; }
  fi
}

dir=""
on_exit() { [ -z "$dir" ] || stop_all "$dir"; }
case ${1:-} in
  --start)
    [ $# -eq 2 ] || die "usage: $0 --start DIR"
    trap on_exit EXIT
    start_all "$2"
    trap - EXIT
    ;;
  --stop)
    [ $# -eq 2 ] || die "usage: $0 --stop DIR"
    [ -f "$2/state" ] || die "$2/state does not exist"
    stop_all "$2"
    ;;
  "")
    trap on_exit EXIT
    trap 'exit 130' INT TERM
    start_all ""
    echo "$(wc -w <<<"$NODE_PORTS") nodes on $NODE_PORTS, cluster mode $([ -n "$CLUSTER_PORTS" ] && echo "on ($CLUSTER_PORTS)" || echo off), recording into PostgreSQL; logs in $dir/node*/log/"
    echo "haproxy: ws://127.0.0.1:$LB_PORT/lexado"
    [ "$WEB_PORT" = 0 ] || echo "Open http://127.0.0.1:$WEB_PORT/?server=ws://127.0.0.1:$LB_PORT/lexado in two browser windows (Ctrl-C stops)."
    # Says once when a part ended by itself; the others keep running.
    # shellcheck source=/dev/null
    . "$dir/state"
    declare -A name=()
    n=0
    for p in $pids_node; do name[$p]="node $((n += 1))"; done
    name[$pid_haproxy]=haproxy
    [ -z "${pid_web:-}" ] || name[$pid_web]="the page server"
    while true; do
      for p in "${!name[@]}"; do
        if ! kill -0 "$p" 2>/dev/null; then
          echo "cluster.sh: ${name[$p]} ended" >&2
          unset "name[$p]"
        fi
      done
      sleep 1 &
      wait $! || true
    done
    ;;
  *) die "usage: $0 [--start DIR | --stop DIR]" ;;
esac
