#!/bin/sh
# Peak resident memory of the server while it rotates a large log file.
#
#   bench/log_rotation_memory.sh path/to/LexadoServer [size in MB, default 500]
#
# Starts the server in a temporary directory whose log is already SIZE MB
# long, waits for the rotation to finish and prints the server's peak
# resident set (VmHWM), which covers its whole life, start-up included.
set -eu
bin=$(realpath "$1")
mb=${2:-500}
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
cd "$dir"
mkdir log
line='LexadoServer: 2026/12/15 20:00:00 Pool init read: {"action":"send","data":{"type":"move_piece","joker":"","from":[-1,3],"to":[7,7]}}'
# Numbered lines, so the file does not compress to nothing.
seq 1 100000000 | sed "s|^|$line |" | head -c "${mb}M" >log/lexado.log
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start=$(date +%s.%N)
"$bin" -ServerUrl="ws://127.0.0.1:$port/lexado" -MaxLog=1000000 >/dev/null 2>&1 &
pid=$!
until ls log/lexado.log_*.gz >/dev/null 2>&1 && grep -q "Rotated logfile" log/lexado.log 2>/dev/null; do
  kill -0 "$pid" || { echo "server ended"; exit 1; }
  sleep 0.2
done
end=$(date +%s.%N)
echo "log: ${mb} MB, archive: $(du -m log/lexado.log_*.gz | cut -f1) MB, rotation done after $(echo "$end - $start" | bc) s"
grep -E 'VmHWM|VmRSS' /proc/$pid/status
