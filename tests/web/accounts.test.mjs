// The page against a server that requires accounts, in headless Chromium:
// two players register from the page and play a turn; one page's connection
// is cut, and it rejoins its game with the tab's token alone.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  artefactDir, launchBrowser, startPages, startRelay, startServer,
} from './harness.mjs';

let server;
let pages;
let browser;
let relay;
before(async () => {
  pages = await startPages();
  server = await startServer([`-AllowedOrigins=${pages.origin}`, '-Accounts=true', '-MaxLog=100000000']);
  relay = await startRelay(server.port);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await relay?.close();
  pages?.web.close();
  await server?.stop();
});

const shots = artefactDir();
const scriptErrors = [];
const WAIT = { timeout: 15000 };
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const errors = (page) => page.$$eval('#errors .error', (els) => els.map((e) => e.textContent));
const cell = (x, y) => `#board .cell[data-x="${x}"][data-y="${y}"]`;
const slot = (s) => `#store .slot[data-slot="${s}"]`;

async function openPage(name, port) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport({ width: 1180, height: 700 });
  page.on('pageerror', (e) => scriptErrors.push(`${name}: ${e.message}`));
  await page.goto(`${pages.origin}/?server=ws://127.0.0.1:${port}/lexado`);
  await page.type('#name', name);
  return page;
}

// The first lobby action finds that the server asks for a login, and the
// page offers its form; registering logs in as well.
async function register(page, name, password) {
  await page.click('#list');
  await page.waitForFunction(
    () => [...document.querySelectorAll('#errors .error')].some((e) => e.textContent === 'Please register or log in first.'),
    WAIT,
  );
  await page.waitForSelector('#password', { visible: true, ...WAIT });
  await page.type('#password', password);
  await page.click('#register');
  await page.waitForFunction((n) => document.querySelector('#account-name').textContent === `Logged in as ${n}`, WAIT, name);
  assert.equal(await page.$eval('#password', (el) => el.value), '');
}

async function waitTile(page, x, y, letter, kind) {
  await page.waitForFunction((sel, l, k) => {
    const t = document.querySelector(sel).querySelector('.tile');
    return t && t.firstChild.textContent === l && t.classList.contains(k);
  }, WAIT, cell(x, y), letter, kind);
}

test('two registered players play a turn; a cut page rejoins with its token', { timeout: 90000 }, async () => {
  const pa = await openPage('ada', relay.port); // through the relay that will be cut
  const pb = await openPage('bob', server.port);
  await register(pa, 'ada', 'ada secret 1');
  await register(pb, 'bob', 'bob secret 2');
  const token = await pa.evaluate(() => JSON.parse(sessionStorage.getItem('lexado-login')).token);
  assert.match(token, /^[0-9a-f]{64}$/);

  await pa.click('#open');
  await pa.waitForFunction(() => window.lexado.seat, WAIT);
  const session = await pa.evaluate(() => window.lexado.seat.session);
  await pb.click('#list');
  const joinButton = `#sessions tr[data-session="${session}"] button`;
  await pb.waitForSelector(joinButton, WAIT);
  await pb.click(joinButton);
  for (const p of [pa, pb]) await p.waitForFunction(() => window.lexado.client?.game, WAIT);

  // The player whose turn it is lays a letter, evaluates, the other accepts.
  const active = await pa.evaluate(() => window.lexado.client.game.Active);
  const aBoard = await pa.evaluate(() => window.lexado.seat.board_id);
  const [mover, voter] = aBoard === active ? [pa, pb] : [pb, pa];
  const { from, letter } = await mover.evaluate(() => {
    const s = [...document.querySelectorAll('#store .slot')].find((el) => el.querySelector('.tile:not(.blank)'));
    return { from: Number(s.dataset.slot), letter: s.querySelector('.tile').firstChild.textContent };
  });
  await mover.click(slot(from));
  await mover.click(cell(7, 7));
  await waitTile(voter, 7, 7, letter, 'partner');
  await mover.click('#evaluate');
  await voter.waitForSelector('#accept:not([disabled])', WAIT);
  await voter.click('#accept');
  for (const p of [pa, pb]) await waitTile(p, 7, 7, letter, 'fixed');
  const before = await pa.evaluate(() => ({
    board: window.lexado.seat.board_id,
    points: window.lexado.client.game.Points,
    store: [...document.querySelectorAll('#store .slot')].map((s) => s.textContent),
  }));

  relay.cut();
  await pa.waitForFunction(() => document.querySelector('#conn').textContent === 'connection lost', WAIT);
  await pb.waitForFunction(() => document.querySelector('#partner').textContent === 'Partner not present', WAIT);
  // The password is gone from the page; the tab's token alone brings it back.
  assert.equal(await pa.$eval('#password', (el) => el.value), '');
  await pa.click('#rejoin');
  await pa.waitForFunction(() => document.querySelector('#rejoin').hidden && window.lexado.client?.game, WAIT);
  await pb.waitForFunction(() => document.querySelector('#partner').textContent === 'Partner present', WAIT);
  const afterRejoin = await pa.evaluate(() => ({
    board: window.lexado.seat.board_id,
    points: window.lexado.client.game.Points,
    store: [...document.querySelectorAll('#store .slot')].map((s) => s.textContent),
  }));
  assert.deepEqual(afterRejoin, before, 'same board, points and letters');
  await pa.screenshot({ path: join(shots, 'accounts-rejoined.png') });

  const log = server.log();
  assert.match(log, /Login of account: ada with a token/);
  for (const secret of ['ada secret 1', 'bob secret 2', token]) assert.equal(log.includes(secret), false, secret);
  assert.deepEqual(await errors(pb), []);
  assert.deepEqual(scriptErrors, []);
  await pa.browserContext().close();
  await pb.browserContext().close();
});
