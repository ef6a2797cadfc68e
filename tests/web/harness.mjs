// The real server binary in a temporary working directory, the page's static
// server, a TCP relay that can cut connections, and a headless Chromium.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { serveWeb } from '../../scripts/serve-web.mjs';

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

export function serverBinary() {
  if (process.env.LEXADO_SERVER) return resolve(process.env.LEXADO_SERVER);
  for (const b of ['build', 'build-asan']) {
    const p = join(repo, b, 'src/server/LexadoServer');
    if (existsSync(p)) return p;
  }
  throw new Error('No LexadoServer binary: build it (make build) or set LEXADO_SERVER');
}

// Screenshots and other things worth keeping from a run.
export function artefactDir() {
  const dir = process.env.LEXADO_WEB_ARTEFACTS ?? join(repo, 'build', 'web-artefacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = net.createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function portOpen(port) {
  return new Promise((res) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); res(true); });
    s.once('error', () => res(false));
  });
}

export async function startServer(args = []) {
  const dir = mkdtempSync(join(tmpdir(), 'lexado-web-'));
  const port = await freePort();
  const proc = spawn(serverBinary(), [`-ServerUrl=ws://127.0.0.1:${port}/lexado`, ...args], {
    cwd: dir,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  let exited = false;
  proc.once('exit', () => { exited = true; });
  for (let i = 0; i < 300 && !exited; i++) {
    if (await portOpen(port)) break;
    await sleep(30);
  }
  if (exited) throw new Error(`server did not start: ${stderr}`);
  return {
    port,
    dir,
    url: `ws://127.0.0.1:${port}/lexado`,
    log: () => {
      try { return readFileSync(join(dir, 'log/lexado.log'), 'utf8'); } catch { return ''; }
    },
    async stop() {
      if (!exited) {
        const done = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await Promise.race([done, sleep(5000)]);
        if (!exited) proc.kill('SIGKILL');
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Forwards TCP connections to `port`; cut() drops every open one at once,
// like a network that goes away under the page.
export async function startRelay(port) {
  const sockets = new Set();
  const server = net.createServer((inbound) => {
    const outbound = net.connect(port, '127.0.0.1');
    for (const s of [inbound, outbound]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
    }
    inbound.pipe(outbound);
    outbound.pipe(inbound);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    cut() {
      for (const s of sockets) s.destroy();
    },
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

export async function startPages() {
  const web = await serveWeb(0);
  return { web, origin: `http://127.0.0.1:${web.address().port}` };
}

export async function launchBrowser() {
  const { default: puppeteer } = await import('puppeteer-core');
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
}
