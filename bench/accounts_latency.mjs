// Login latency, and the lobby's latency for everyone else while logins
// hash. Starts the given server with -Accounts=true in a temporary
// directory, registers the accounts, then measures an observer's
// list_sessions round trips, first alone and then while `-logins` clients
// log in with their passwords over and over for `-seconds`; prints the
// logins per second. `-hashThreads N` gives the server -HashThreads=N
// (default: the server's own, one per core).
//
//   node bench/accounts_latency.mjs build/src/server/LexadoServer [-logins 4] [-seconds 5] [-hashThreads N]
//
// Needs the `ws` package of tests/web (scripts/install-deps installs it).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const WebSocket = createRequire(join(here, '../tests/web/package.json'))('ws');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`-${name}`);
  return i >= 0 ? Number(args[i + 1]) : def;
};
const binary = args[0] && !args[0].startsWith('-') ? resolve(args[0]) : null;
if (!binary) {
  console.error('usage: node bench/accounts_latency.mjs SERVER_BINARY [-logins N] [-seconds S] [-hashThreads N]');
  process.exit(2);
}
const logins = opt('logins', 4);
const seconds = opt('seconds', 5);
const hashThreads = opt('hashThreads', 0);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  return new Promise((res) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

// A connection whose ask() sends one action and resolves with the next line.
// Each player comes from an address of its own, as the server limits
// registrations per address.
async function client(url, localAddress) {
  const ws = new WebSocket(url, localAddress ? { localAddress } : undefined);
  const lines = [];
  let waiting = null;
  ws.on('message', (d) => {
    for (const l of String(d).split('\n')) {
      if (waiting) {
        const w = waiting;
        waiting = null;
        w(l);
      } else lines.push(l);
    }
  });
  const next = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((r) => { waiting = r; }));
  await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
  await next();
  return {
    ws,
    async ask(action, data) {
      ws.send(JSON.stringify(data === undefined ? { action } : { action, data }));
      return JSON.parse(await next());
    },
  };
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};
const ms = (x) => `${x.toFixed(2)} ms`;
const summary = (xs) => `n ${xs.length}  p50 ${ms(pct(xs, 50))}  p99 ${ms(pct(xs, 99))}  max ${ms(Math.max(...xs))}`;

async function observe(c, untilTime) {
  const rtt = [];
  while (performance.now() < untilTime) {
    const t0 = performance.now();
    const a = await c.ask('list_sessions');
    if (a.event !== 'list') throw new Error(`observer: ${JSON.stringify(a)}`);
    rtt.push(performance.now() - t0);
    await sleep(20);
  }
  return rtt;
}

const dir = mkdtempSync(join(tmpdir(), 'lexado-accounts-bench-'));
const port = await freePort();
const url = `ws://127.0.0.1:${port}/lexado`;
const flags = [`-ServerUrl=${url}`, '-Accounts=true', '-LogFile=', '-MaxConnsPerAddr=0'];
if (hashThreads > 0) flags.push(`-HashThreads=${hashThreads}`);
const server = spawn(binary, flags, { cwd: dir, stdio: 'ignore' });
try {
  for (let i = 0; i < 200; i++) {
    try {
      (await client(url)).ws.close();
      break;
    } catch {
      await sleep(30);
    }
  }
  const observer = await client(url);
  await observer.ask('register', { name: 'observer', password: 'observer password' });
  await observer.ask('login', { name: 'observer', password: 'observer password' });

  const players = [];
  for (let i = 0; i < logins; i++) {
    const c = await client(url, `127.0.${1 + Math.floor(i / 250)}.${2 + (i % 250)}`);
    const name = `player${i}`;
    const r = await c.ask('register', { name, password: `${name} password` });
    if (r.event !== 'register') throw new Error(JSON.stringify(r));
    players.push({ c, name });
  }

  const alone = await observe(observer, performance.now() + 2000);
  const end = performance.now() + seconds * 1000;
  const loginTimes = [];
  let busy = 0;
  const loops = players.map(async ({ c, name }) => {
    while (performance.now() < end) {
      const t0 = performance.now();
      const a = await c.ask('login', { name, password: `${name} password` });
      if (a.event === 'login') loginTimes.push(performance.now() - t0);
      else if (a.message === 'Server busy, try again!') busy++;
      else throw new Error(JSON.stringify(a));
    }
  });
  const during = await observe(observer, end);
  await Promise.all(loops);

  console.log(`lobby round trip, no logins:        ${summary(alone)}`);
  console.log(`lobby round trip, ${logins} logins looping: ${summary(during)}`);
  console.log(`password login:                     ${summary(loginTimes)}  (${(loginTimes.length / seconds).toFixed(1)} logins/s, busy ${busy})`);
  for (const c of [observer, ...players.map((p) => p.c)]) c.ws.close();
} finally {
  server.kill('SIGTERM');
  await sleep(300);
  rmSync(dir, { recursive: true, force: true });
}
