#!/bin/bash
# User-space instructions the server spends per move, counted by callgrind:
# unlike CPU time on a shared VM, the count does not vary from run to run,
# so it shows small changes to the move path. Two runs of 2,000 and 6,000
# moves (10 sessions); the difference divided by the difference in moves
# leaves out start-up and the stop.
#
#   bench/instructions_per_move.sh [SERVER] [LEXADO-BENCH]
#
# SERVER_ARGS adds flags to the server, BENCH_ARGS to lexado-bench; "PORT2"
# in either stands for a second free port (the admin listener's), e.g.
#   SERVER_ARGS=-AdminUrl=http://127.0.0.1:PORT2 BENCH_ARGS="-scrape PORT2"
set -euo pipefail
SERVER_ARGS=${SERVER_ARGS:-}; BENCH_ARGS=${BENCH_ARGS:-}
server=${1:-build/src/server/LexadoServer}
bench=${2:-build/bench/lexado-bench}
command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)" >&2; exit 2; }
server=$(realpath "$server"); bench=$(realpath "$bench")

# Instructions of one server run of $1 moves.
count() {
  local dir port port2 pid
  dir=$(mktemp -d)
  port=$((20000 + RANDOM % 20000))
  port2=$((40000 + RANDOM % 20000))
  (cd "$dir" && exec valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" "$server" \
    -ServerUrl="ws://127.0.0.1:$port/lexado" ${SERVER_ARGS//PORT2/$port2} >"$dir/out.txt" 2>"$dir/vg.txt") &
  pid=$!
  for _ in $(seq 150); do
    sleep 0.2
    (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  done
  "$bench" -port "$port" -sessions 10 -moves "$1" -duration 300 ${BENCH_ARGS//PORT2/$port2} >&2
  kill -TERM "$pid"
  wait "$pid" || true
  awk '/^(summary|totals):/ {print $2; exit}' "$dir/cg.out"
  rm -rf "$dir"
}

small=$(count 2000)
large=$(count 6000)
echo "server: $(( (large - small) / 4000 )) instructions per move (callgrind, 10 sessions)"
