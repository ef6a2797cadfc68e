// The page in a real headless Chromium against the real binary: two players
// open one session and play the first turn with the page's own controls; a
// page that loses its connection says so and rejoins; server refusals are
// shown to the player; a recorded game is listed and continued.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import WebSocket from 'ws';

import { LETTERS, LexadoClient } from '../../web/lexado-client.js';
import {
  artefactDir, launchBrowser, repo, startPages, startRelay, startServer,
} from './harness.mjs';

let server;
let pages;
let browser;
let relay;
before(async () => {
  pages = await startPages();
  server = await startServer([`-AllowedOrigins=${pages.origin}`, '-Protocol=true']);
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
const scriptErrors = []; // uncaught exceptions in the pages
const WAIT = { timeout: 10000 };

async function openPage(name, port = server.port) {
  // A context of its own: a window of its own, never a throttled background
  // tab, and no storage shared with the other player.
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport({ width: 1180, height: 700 });
  page.on('pageerror', (e) => scriptErrors.push(`${name}: ${e.message}`));
  await page.goto(`${pages.origin}/?server=ws://127.0.0.1:${port}/lexado`);
  await setName(page, name);
  return page;
}

async function setName(page, name) {
  await page.$eval('#name', (el) => { el.value = ''; });
  await page.type('#name', name);
}

const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const errors = (page) => page.$$eval('#errors .error', (els) => els.map((e) => e.textContent));

async function waitForError(page, pattern) {
  await page.waitForFunction(
    (src) => [...document.querySelectorAll('#errors .error')].some((e) => new RegExp(src).test(e.textContent)),
    WAIT, pattern.source,
  ).catch(async () => assert.fail(`no error matching ${pattern} on the page; shown: ${JSON.stringify(await errors(page))}`));
}

// Lists the sessions and presses the Join button of one.
async function joinFromList(page, session) {
  await page.click('#list');
  const join = `#sessions tr[data-session="${session}"] button`;
  await page.waitForSelector(join, WAIT);
  // Found and pressed in one step: the rows of an earlier listing may be
  // drawn anew by this one's answer between a look-up and a mouse click.
  await page.$eval(join, (button) => button.click());
}

// Opens a session on `first` and joins it from `second` through the list.
async function seat(first, second) {
  await first.click('#open');
  await first.waitForFunction(() => /Waiting for a partner/.test(document.querySelector('#turn').textContent), WAIT);
  const session = await first.evaluate(() => window.lexado.seat.session);
  await joinFromList(second, session);
  for (const p of [first, second]) await p.waitForFunction(() => window.lexado.client?.game, WAIT);
  return session;
}

const cell = (x, y) => `#board .cell[data-x="${x}"][data-y="${y}"]`;
const slot = (s) => `#store .slot[data-slot="${s}"]`;

async function center(page, sel) {
  const box = await (await page.$(sel)).boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
}

async function drag(page, from, to) {
  const [fx, fy] = await center(page, from);
  const [tx, ty] = await center(page, to);
  await page.mouse.move(fx, fy);
  await page.mouse.down();
  await page.mouse.move(fx + 20, fy + 10, { steps: 3 });
  await page.mouse.move(tx, ty, { steps: 8 });
  await page.mouse.up();
}

// The first store slot holding a real letter, as the page shows it.
async function firstLetter(page) {
  return page.evaluate(() => {
    const slots = [...document.querySelectorAll('#store .slot')];
    const s = slots.find((el) => el.querySelector('.tile:not(.blank)'));
    return { slot: Number(s.dataset.slot), letter: s.querySelector('.tile').firstChild.textContent };
  });
}

const tileAt = (page, x, y) => page.$eval(cell(x, y), (el) => {
  const t = el.querySelector('.tile');
  return t ? { letter: t.firstChild.textContent, kind: [...t.classList].find((c) => ['own', 'fixed', 'partner'].includes(c)) } : null;
});

async function waitTile(page, x, y, want) {
  await page.waitForFunction((sel, w) => {
    const t = document.querySelector(sel).querySelector('.tile');
    if (!w) return !t;
    return t && t.firstChild.textContent === w.letter && t.classList.contains(w.kind);
  }, WAIT, cell(x, y), want).catch(async () => assert.fail(`square [${x},${y}] shows ${JSON.stringify(await tileAt(page, x, y))}, not ${JSON.stringify(want)}`));
}

test('two players: a letter on the start square, evaluated, accepted', { timeout: 60000 }, async () => {
  const pa = await openPage('ada');
  const pb = await openPage('bob');
  await seat(pa, pb);
  const active = await pa.evaluate(() => window.lexado.client.game.Active);
  const boardOf = async (p) => p.evaluate(() => window.lexado.seat.board_id);
  const [mover, voter] = (await boardOf(pa)) === active ? [pa, pb] : [pb, pa];
  const [moverName, voterName] = mover === pa ? ['ada', 'bob'] : ['bob', 'ada'];
  assert.equal(await text(mover, '#turn'), 'Your turn');
  assert.equal(await text(voter, '#turn'), `${moverName}'s turn`);
  assert.equal(await text(mover, '#partner'), 'Partner present');
  assert.equal(await text(mover, '#sack'), '101 letters in the sack');
  // Premium squares are marked.
  assert.equal(await mover.$eval(cell(0, 0), (el) => el.className), 'cell tw');
  assert.match(await mover.$eval(cell(7, 7), (el) => el.className), /dw start/);
  assert.equal(await mover.$eval(cell(1, 5), (el) => el.dataset.label), '3L');

  // Dragged from the store to the start square: pending for the mover, shown
  // as the partner's letter on the other page.
  const { slot: from, letter } = await firstLetter(mover);
  await drag(mover, slot(from), cell(7, 7));
  await waitTile(mover, 7, 7, { letter, kind: 'own' });
  await waitTile(voter, 7, 7, { letter, kind: 'partner' });
  assert.equal(await mover.$eval(slot(from), (el) => el.children.length), 0);

  // Click, click: back into a free slot, and once more onto the square.
  await mover.click(cell(7, 7));
  await mover.click(slot(17));
  await waitTile(voter, 7, 7, null);
  await mover.waitForSelector(`${slot(17)} .tile`, WAIT);
  await mover.click(slot(17));
  await mover.click(cell(7, 7));
  await waitTile(voter, 7, 7, { letter, kind: 'partner' });

  await mover.click('#evaluate');
  const value = LETTERS[letter][0] * 2;
  for (const p of [mover, voter]) {
    await p.waitForFunction((l) => document.querySelector('#result').textContent.includes(l), WAIT, letter);
    assert.match(await text(p, '#result'), new RegExp(`${moverName}'s letters: ${value} points${letter}\\s*${value}`));
  }
  await voter.waitForSelector('#accept:not([disabled])', WAIT);
  await voter.click('#accept');

  for (const p of [mover, voter]) await waitTile(p, 7, 7, { letter, kind: 'fixed' });
  for (const p of [mover, voter]) {
    await p.waitForFunction((sel, v) => document.querySelector(sel).textContent === String(v), WAIT, `#p${active} .points`, value);
    assert.equal(await text(p, `#p${1 - active} .points`), '0');
    assert.equal(await text(p, '#result'), '');
  }
  assert.equal(await text(voter, '#turn'), 'Your turn');
  assert.equal(await text(mover, '#turn'), `${voterName}'s turn`);
  await mover.screenshot({ path: join(shots, 'first-turn-mover.png') });
  await voter.screenshot({ path: join(shots, 'first-turn-voter.png') });

  // The next player lays two letters beside it and evaluates: a game in
  // progress, as the README shows it.
  for (const y of [8, 9]) {
    const { slot: s, letter: l } = await firstLetter(voter);
    await drag(voter, slot(s), cell(7, y));
    await waitTile(mover, 7, y, { letter: l, kind: 'partner' });
  }
  await voter.click('#evaluate');
  await mover.waitForSelector('#accept:not([disabled])', WAIT);
  await voter.waitForFunction(() => document.querySelector('#result').textContent !== '', WAIT);
  const shot = join(shots, 'game-in-progress.png');
  await voter.screenshot({ path: shot });
  if (process.env.LEXADO_DOCS_SCREENSHOT) {
    mkdirSync(join(repo, 'docs'), { recursive: true });
    copyFileSync(shot, join(repo, 'docs', 'playing.png'));
  }

  // Standings: the stores' letters count against the points.
  await mover.click('#standings');
  const standings = await voter.evaluate(() => window.lexadoStandings());
  for (const p of [mover, voter]) {
    await p.waitForFunction(() => document.querySelector('#final').textContent !== '', WAIT);
    assert.equal(await text(p, '#final'), `Standings: ada ${standings[0]}, bob ${standings[1]}`);
  }
  // A new deal, confirmed in the page's dialog, empties board and points.
  mover.once('dialog', (d) => d.accept());
  await mover.click('#newdeal');
  for (const p of [mover, voter]) {
    await waitTile(p, 7, 7, null);
    await p.waitForFunction(() => document.querySelector('#sack').textContent === '101 letters in the sack', WAIT);
    assert.equal(await text(p, `#p${active} .points`), '0');
    assert.equal(await text(p, '#final'), '');
    assert.equal(await text(p, '#result'), '');
  }
  assert.deepEqual(await errors(mover), []);
  assert.deepEqual(await errors(voter), []);
  assert.deepEqual(scriptErrors, []);
  await pa.browserContext().close();
  await pb.browserContext().close();
});

test('a lost connection is shown and the game rejoined; refusals are shown', { timeout: 60000 }, async () => {
  const pc = await openPage('cyd', relay.port); // through the relay that will be cut
  const pd = await openPage('cyd');
  await pc.click('#open');
  await pc.waitForFunction(() => window.lexado.seat, WAIT);
  const session = await pc.evaluate(() => window.lexado.seat.session);

  // Same name as the seated player: the server's refusal is on the page.
  await joinFromList(pd, session);
  await waitForError(pd, new RegExp(`^Active User found for name: cyd for session: ${session}$`));
  assert.equal(await pd.$eval('#lobby', (el) => el.hidden), false);

  await setName(pd, 'dan');
  await joinFromList(pd, session);
  for (const p of [pc, pd]) await p.waitForFunction(() => window.lexado.client?.game, WAIT);
  const before = await pc.evaluate(() => ({
    board: window.lexado.seat.board_id,
    store: [...document.querySelectorAll('#store .slot')].map((s) => s.textContent),
  }));

  // Nothing laid on the first turn: the evaluation's refusal is shown.
  await pc.click('#evaluate');
  await waitForError(pc, /^Kein Buchstabe auf Startfeld!$/);

  relay.cut();
  await pc.waitForFunction(() => document.querySelector('#conn').textContent === 'connection lost', WAIT);
  await waitForError(pc, /^Connection to the server lost/);
  assert.equal(await pc.$eval('#rejoin', (el) => el.hidden), false);
  await pd.waitForFunction(() => document.querySelector('#partner').textContent === 'Partner not present', WAIT);
  await pc.screenshot({ path: join(shots, 'connection-lost.png') });

  // The partner's turns go nowhere meanwhile, and the page says why.
  await pd.click('#evaluate');
  await waitForError(pd, /^No Partner connected!$/);

  await pc.click('#rejoin');
  await pc.waitForFunction(() => /^connected/.test(document.querySelector('#conn').textContent), WAIT);
  await pc.waitForFunction(() => document.querySelector('#rejoin').hidden && window.lexado.client.game, WAIT);
  await pd.waitForFunction(() => document.querySelector('#partner').textContent === 'Partner present', WAIT);
  const afterRejoin = await pc.evaluate(() => ({
    board: window.lexado.seat.board_id,
    store: [...document.querySelectorAll('#store .slot')].map((s) => s.textContent),
  }));
  assert.deepEqual(afterRejoin, before, 'same board, same letters');
  assert.equal(await text(pc, '#partner'), 'Partner present');
  await pc.screenshot({ path: join(shots, 'rejoined.png') });
  assert.deepEqual(scriptErrors, []);
  await pc.browserContext().close();
  await pd.browserContext().close();
});

test('a recorded game is listed and continued from the page', { timeout: 60000 }, async () => {
  // A first turn played through the library leaves a recorded game behind.
  const [e, f] = ['eve', 'fay'].map(() => new LexadoClient(server.url, { WebSocket }));
  await e.connect();
  await f.connect();
  const synced = (c, type) => new Promise((res) => {
    const fn = (s) => { if (s.type === type) { c.off('sync', fn); res(); } };
    c.on('sync', fn);
  });
  const seatE = await e.newSession('eve');
  const dealt = [synced(e, 'init'), synced(f, 'init')];
  await f.join(seatE.session, 'fay');
  await Promise.all(dealt);
  const p = e.game.Active;
  const mover = [e, f][p];
  const slot = mover.game.Stores[p].findIndex((ch) => ch && ch !== ' ');
  const letter = mover.game.Stores[p][slot];
  const moved = new Promise((res) => e.on('do_moves', res));
  mover.move([-1, slot], [7, 7]);
  await moved;
  const evaluated = new Promise((res) => e.on('end_round', res));
  mover.requestResult();
  await evaluated;
  const booked = synced(e, 'sync_round');
  [e, f][1 - p].vote(true);
  await booked;
  e.close();
  f.close();

  const pe = await openPage('eve');
  const pf = await openPage('fay');
  await pe.click('#games');
  const row = '#recorded tbody tr';
  await pe.waitForFunction((sel) => /fay/.test(document.querySelector(sel)?.textContent ?? ''), WAIT, row);
  const listed = await text(pe, row);
  assert.match(listed, new RegExp(`eve ${p === 0 ? LETTERS[letter][0] * 2 : 0}, fay ${p === 1 ? LETTERS[letter][0] * 2 : 0}`));
  await pe.click(`${row} button`);
  await pe.waitForFunction(() => window.lexado.seat, WAIT);
  const session = await pe.evaluate(() => window.lexado.seat.session);
  await joinFromList(pf, session);
  for (const page of [pe, pf]) {
    await waitTile(page, 7, 7, { letter, kind: 'fixed' });
    await page.waitForFunction((sel, v) => document.querySelector(sel).textContent === String(v), WAIT, `#p${p} .points`, LETTERS[letter][0] * 2);
  }
  assert.equal(await pe.evaluate(() => window.lexado.seat.board_id), 0);
  assert.equal(await text(pf, '#turn'), p === 1 ? 'eve\'s turn' : 'Your turn');
  assert.deepEqual(await errors(pe), []);
  assert.deepEqual(await errors(pf), []);
  assert.deepEqual(scriptErrors, []);
  await pe.browserContext().close();
  await pf.browserContext().close();
});

test('a blank laid from the page stands for the letter chosen in its dialog', { timeout: 90000 }, async () => {
  const pg = await openPage('gus');
  const ph = await openPage('hal');
  await seat(pg, ph);
  const hasBlank = (page) => page.evaluate(() => window.lexado.client.game.Stores[window.lexado.seat.board_id].includes(' '));
  // Deal anew until one of the two holds a blank (two of 119 tiles).
  let holder = null;
  for (let deal = 0; deal < 40 && !holder; deal++) {
    for (const page of [pg, ph]) if (!holder && await hasBlank(page)) holder = page;
    if (holder) break;
    await pg.evaluate(() => { window.lastGame = window.lexado.client.game; });
    pg.once('dialog', (d) => d.accept());
    await pg.click('#newdeal');
    for (const page of [pg, ph]) {
      await page.waitForFunction(() => window.lexado.client.game !== window.lastGame && window.lexado.client.game.Sack.length === 101, WAIT);
    }
  }
  assert.ok(holder, 'no blank in forty deals');
  const other = holder === pg ? ph : pg;
  const blankSlot = await holder.$eval('#store .tile.blank', (t) => Number(t.parentElement.dataset.slot));
  await drag(holder, slot(blankSlot), cell(7, 7));
  await holder.waitForSelector('#joker[open]', WAIT);
  await holder.click('#joker-letters button[value="E"]');
  await waitTile(holder, 7, 7, { letter: 'E', kind: 'own' });
  await waitTile(other, 7, 7, { letter: 'E', kind: 'partner' });
  for (const page of [holder, other]) {
    assert.deepEqual(await page.$eval(`${cell(7, 7)} .tile`, (t) => [t.classList.contains('joker'), t.querySelector('sub').textContent]), [true, '']);
  }
  assert.equal(await holder.$eval(slot(blankSlot), (el) => el.children.length), 0);
  assert.deepEqual(await errors(holder), []);
  assert.deepEqual(scriptErrors, []);
  await pg.browserContext().close();
  await ph.browserContext().close();
});
