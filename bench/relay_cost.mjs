// What one relayed client costs: N sessions are opened on node 1, then N
// clients join them, first N through node 1 itself (local joins) into
// fresh sessions, then N through node 2 (each relayed over a connection of
// its own). Prints the join round trip (p50, p99) of both kinds and what
// the relayed clients add to each node's resident memory and open
// descriptors.
//
//   scripts/cluster.sh --start DIR; node bench/relay_cost.mjs DIR [-clients 500]; scripts/cluster.sh --stop DIR
//
// Needs the `ws` package of tests/web (scripts/install-deps installs it).
import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const WebSocket = createRequire(join(here, '../tests/web/package.json'))('ws');

const args = process.argv.slice(2);
const dir = args[0];
if (!dir || dir.startsWith('-')) {
  console.error('usage: node bench/relay_cost.mjs CLUSTER_DIR [-clients N]');
  process.exit(2);
}
const ci = args.indexOf('-clients');
const N = ci >= 0 ? Number(args[ci + 1]) : 500;

// The bash state file of scripts/cluster.sh: NAME=value or NAME="value".
const state = {};
for (const line of readFileSync(join(dir, 'state'), 'utf8').split('\n')) {
  const m = line.match(/^(\w+)=(?:"(.*)"|(.*))$/);
  if (m) state[m[1]] = m[2] ?? m[3];
}
const ports = state.NODE_PORTS.trim().split(/\s+/).map(Number);
const pids = state.pids_node.trim().split(/\s+/).map(Number);
if (ports.length < 2) throw new Error('two nodes at least');

const rss = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
const fds = (pid) => readdirSync(`/proc/${pid}/fd`).length;

// A client whose messages are read one at a time, in order.
function client(port, source) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/lexado`, { localAddress: source });
    const queue = [];
    let waiter = null;
    ws.on('message', (data) => {
      for (const m of data.toString().split('\n')) {
        if (waiter) {
          const w = waiter;
          waiter = null;
          w(m);
        } else queue.push(m);
      }
    });
    ws.next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => (waiter = r)));
    ws.on('open', async () => {
      await ws.next(); // the connect message
      resolve(ws);
    });
    ws.on('error', reject);
  });
}

async function until(ws, part) {
  for (;;) {
    const m = await ws.next();
    if (m.includes(part)) return m;
  }
}

// Opens n sessions on `port`; their ids.
async function openSessions(port, n, tag) {
  const ids = [];
  const openers = [];
  for (let i = 0; i < n; i++) {
    const ws = await client(port, `127.0.0.${2 + (i % 50)}`);
    ws.send(JSON.stringify({ action: 'new_session', data: { info: { name: `${tag}${i}` } } }));
    const ok = JSON.parse(await until(ws, '"status":"ok"'));
    ids.push(ok.data.session);
    openers.push(ws);
  }
  return { ids, openers };
}

// Joins each session through `port`, one after the other; the round trips.
async function joinAll(port, ids, tag) {
  const times = [];
  const joiners = [];
  for (let i = 0; i < ids.length; i++) {
    const ws = await client(port, `127.0.0.${60 + (i % 50)}`);
    const t0 = process.hrtime.bigint();
    ws.send(JSON.stringify({ action: 'join', data: { session: ids[i], info: { name: `${tag}${i}` } } }));
    await until(ws, '"status":"ok"');
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    joiners.push(ws);
  }
  return { times, joiners };
}

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
const settle = () => new Promise((r) => setTimeout(r, 1500));

const local = await openSessions(ports[0], N, 'l');
const localJoins = await joinAll(ports[0], local.ids, 'm');
const remote = await openSessions(ports[0], N, 'r');
await settle();
const before = pids.slice(0, 2).map((p) => ({ rss: rss(p), fds: fds(p) }));
const relayedJoins = await joinAll(ports[1], remote.ids, 's');
await settle();
const after = pids.slice(0, 2).map((p) => ({ rss: rss(p), fds: fds(p) }));

const ms = (x) => x.toFixed(2);
console.log(`join round trip, ${N} joins each: local p50 ${ms(pct(localJoins.times, 50))} ms p99 ${ms(pct(localJoins.times, 99))} ms; ` +
  `relayed p50 ${ms(pct(relayedJoins.times, 50))} ms p99 ${ms(pct(relayedJoins.times, 99))} ms`);
for (const [i, name] of [[0, 'owner (node 1)'], [1, 'edge (node 2)']]) {
  const kb = (after[i].rss - before[i].rss) / N;
  const fd = (after[i].fds - before[i].fds) / N;
  console.log(`${name}: +${kb.toFixed(1)} KiB resident and +${fd.toFixed(2)} descriptors per relayed client`);
}
for (const ws of [...local.openers, ...localJoins.joiners, ...remote.openers, ...relayedJoins.joiners]) ws.terminate();
