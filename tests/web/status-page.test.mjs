// The operator's status page in headless Chromium while two players, driven
// by the client library, play: the session and its players are listed and
// the charts are drawn, without any script of the page's own.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import WebSocket from 'ws';

import { LexadoClient } from '../../web/lexado-client.js';
import { artefactDir, freePort, launchBrowser, startServer } from './harness.mjs';

let server;
let browser;
let adminPort;
before(async () => {
  adminPort = await freePort();
  server = await startServer([`-AdminUrl=http://127.0.0.1:${adminPort}`]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function next(c, name, pred = () => true, ms = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no '${name}' within ${ms} ms`)), ms);
    const fn = (d) => {
      if (!pred(d)) return;
      clearTimeout(timer);
      c.off(name, fn);
      resolve(d);
    };
    c.on(name, fn);
  });
}

test('the status page shows the running session, its players and charts', { timeout: 60000 }, async () => {
  const a = new LexadoClient(server.url, { WebSocket });
  const b = new LexadoClient(server.url, { WebSocket });
  await a.connect();
  await b.connect();
  const seat = await a.newSession('Ada Lovelace');
  const inits = [next(a, 'sync', (s) => s.type === 'init'), next(b, 'sync', (s) => s.type === 'init')];
  await b.join(seat.session, 'Bob & <Co>');
  await Promise.all(inits);
  // Some play over a few seconds, so the chart of moves has a shape.
  const mover = a.game.Active === 0 ? a : b;
  for (let i = 0; i < 6; i++) {
    const moved = next(mover, 'do_moves');
    mover.move([-1, i % 2], [7, 7 + (i % 2)]);
    await moved;
    const back = next(mover, 'do_moves');
    mover.move([7, 7 + (i % 2)], [-1, i % 2]);
    await back;
    await sleep(500);
  }

  const page = await browser.newPage();
  await page.setViewport({ width: 900, height: 760 });
  await page.setJavaScriptEnabled(false);
  const res = await page.goto(`http://127.0.0.1:${adminPort}/`);
  assert.equal(res.status(), 200);
  const rows = await page.$$eval('#session-list tr', (trs) => trs.slice(1).map((tr) => tr.textContent));
  assert.equal(rows.length, 1, rows.join('\n'));
  assert.match(rows[0], new RegExp(seat.session));
  const players = await page.$$eval('#session-list .player', (els) => els.map((e) => e.textContent));
  assert.deepEqual(players, ['Ada Lovelace', 'Bob & <Co>']);
  assert.equal(await page.$eval('#connections', (e) => e.textContent), '2');
  assert.equal(await page.$eval('#games', (e) => e.textContent), '1');
  assert.equal(await page.$$eval('svg polyline', (els) => els.length), 2);
  await page.screenshot({ path: join(artefactDir(), 'status-page.png'), fullPage: true });

  a.close?.();
  b.close?.();
});
