// The account form against a cluster: PostgreSQL, three nodes and haproxy
// (scripts/cluster.sh), in headless Chromium. Two players register on
// different nodes and play in one session; one page's connection is cut,
// and its token brings it back through yet another node.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import {
  artefactDir, freePort, launchBrowser, repo, serverBinary, startPages, startRelay,
} from './harness.mjs';

const WAIT = { timeout: 20000 };
const NODES = 3;
let pages;
let browser;
let relay;
let dir;
let started = false;

function cluster(...args) {
  return spawnSync('bash', [join(repo, 'scripts/cluster.sh'), ...args], {
    env: { ...process.env, ...clusterEnv },
    encoding: 'utf8',
    timeout: 60000,
  });
}
let clusterEnv = {};

const nodeLog = (i) => {
  try { return readFileSync(join(dir, `node${i + 1}`, 'log/lexado.log'), 'utf8'); } catch { return ''; }
};
// The node whose log holds `text`, -1 for none.
const nodeWith = (text) => [...Array(NODES).keys()].find((i) => nodeLog(i).includes(text)) ?? -1;

before(async () => {
  pages = await startPages();
  const ports = [];
  for (let i = 0; i < 1 + 2 * NODES; i++) ports.push(await freePort());
  clusterEnv = {
    BUILD: resolve(dirname(serverBinary()), '../..'),
    LB_PORT: String(ports[0]),
    WEB_PORT: '0',
    NODE_PORTS: ports.slice(1, 1 + NODES).join(' '),
    CLUSTER_PORTS: ports.slice(1 + NODES).join(' '),
    NODE_ARGS: `-Accounts=true -AllowedOrigins=${pages.origin} -MaxLog=100000000 -WSTimeout=60000`,
  };
  dir = mkdtempSync(join(tmpdir(), 'lexado-web-cluster-'));
  const r = cluster('--start', dir);
  assert.equal(r.status, 0, `cluster.sh --start: ${r.stderr}`);
  started = true;
  relay = await startRelay(ports[0]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await relay?.close();
  pages?.web.close();
  if (started) cluster('--stop', dir);
  else if (dir) rmSync(dir, { recursive: true, force: true });
});

async function openPage(name, port) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport({ width: 1180, height: 700 });
  page.on('pageerror', (e) => assert.fail(`${name}: ${e.message}`));
  await page.goto(`${pages.origin}/?server=ws://127.0.0.1:${port}/lexado`);
  await page.type('#name', name);
  return page;
}

async function register(page, name, password) {
  await page.click('#list');
  await page.waitForSelector('#password', { visible: true, ...WAIT });
  await page.type('#password', password);
  await page.click('#register');
  await page.waitForFunction((n) => document.querySelector('#account-name').textContent === `Logged in as ${n}`, WAIT, name);
}

test('register, play across nodes, and come back with the token through another node', { timeout: 120000 }, async () => {
  // Ada through the relay that will be cut, Bob straight to haproxy.
  const pa = await openPage('ada', relay.port);
  await register(pa, 'ada', 'ada secret 1');
  const pb = await openPage('bob', Number(clusterEnv.LB_PORT));
  await register(pb, 'bob', 'bob secret 2');
  const adaNode = nodeWith('Registered account: ada');
  const bobNode = nodeWith('Registered account: bob');
  assert.notEqual(adaNode, -1);
  assert.notEqual(bobNode, -1);
  assert.notEqual(adaNode, bobNode, 'haproxy sends the second page to another node');

  // Bob's node relays his join to Ada's node, where he sits under his account.
  await pa.click('#open');
  await pa.waitForFunction(() => window.lexado.seat, WAIT);
  const session = await pa.evaluate(() => window.lexado.seat.session);
  await pb.click('#list');
  const joinButton = `#sessions tr[data-session="${session}"] button`;
  await pb.waitForSelector(joinButton, WAIT);
  await pb.click(joinButton);
  for (const p of [pa, pb]) await p.waitForFunction(() => window.lexado.client?.game, WAIT);
  assert.equal(await pb.evaluate(() => window.lexado.seat.info.name), 'bob');
  assert.match(nodeLog(bobNode), /joins session/);

  // Each cut page comes back on the next node haproxy picks; the token
  // alone logs it in there. Cut until it lands where it has not logged in.
  const before = await pa.evaluate(() => window.lexado.seat.board_id);
  let tokenNode = -1;
  for (let tries = 0; tries < NODES && (tokenNode === -1 || tokenNode === adaNode); tries++) {
    relay.cut();
    await pa.waitForFunction(() => document.querySelector('#conn').textContent === 'connection lost', WAIT);
    await pa.click('#rejoin');
    await pa.waitForFunction(() => document.querySelector('#rejoin').hidden && window.lexado.client?.game, WAIT);
    tokenNode = [...Array(NODES).keys()].find((i) => i !== adaNode && nodeLog(i).includes('Login of account: ada with a token')) ?? -1;
  }
  await pb.waitForFunction(() => document.querySelector('#partner').textContent === 'Partner present', WAIT);
  assert.notEqual(tokenNode, -1, 'a token login on a node other than the one of the register');
  assert.equal(await pa.evaluate(() => window.lexado.seat.board_id), before, 'the same board');
  await pa.screenshot({ path: join(artefactDir(), 'cluster-accounts-rejoined.png') });

  for (let i = 0; i < NODES; i++) {
    for (const secret of ['ada secret 1', 'bob secret 2']) assert.equal(nodeLog(i).includes(secret), false, secret);
  }
  await pa.browserContext().close();
  await pb.browserContext().close();
});
