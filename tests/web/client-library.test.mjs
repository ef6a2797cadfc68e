// The client library against the real binary: two clients play a whole game
// by script, and the library's copy of the game, built from sync and do_moves
// messages, must match what the server says at every vote and at the end.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import WebSocket from 'ws';

import {
  LexadoClient, MAIN_BOARD, SIZE, decodeGame, encodeGame, standings,
} from '../../web/lexado-client.js';
import { startServer } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

// The next `name` event of client c that satisfies pred.
function next(c, name, pred = () => true, ms = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      c.off(name, fn);
      reject(new Error(`no '${name}' event within ${ms} ms`));
    }, ms);
    const fn = (d) => {
      if (!pred(d)) return;
      clearTimeout(timer);
      c.off(name, fn);
      resolve(d);
    };
    c.on(name, fn);
  });
}

const copy = (g) => structuredClone(g);

async function seated() {
  const a = new LexadoClient(server.url, { WebSocket });
  const b = new LexadoClient(server.url, { WebSocket });
  const hello = await a.connect();
  assert.deepEqual(hello, { version: '0.23', maxsize: 2048 });
  await b.connect();
  const seatA = await a.newSession('ada');
  assert.equal(seatA.board_id, 0);
  const inits = [next(a, 'sync', (s) => s.type === 'init'), next(b, 'sync', (s) => s.type === 'init')];
  const seatB = await b.join(seatA.session, 'bob');
  assert.equal(seatB.board_id, 1);
  await Promise.all(inits);
  return [a, b];
}

// A line of up to k squares that leaves from a main-board letter, empty on
// every board: the placements the rules accept without a dictionary.
function placement(g, k, turn) {
  const main = g.Boards[MAIN_BOARD];
  const free = (x, y) => x >= 0 && y >= 0 && x < SIZE && y < SIZE && [0, 1, 2].every((b) => g.Boards[b][x][y] === ' ');
  if (g.First) return [[7, 7]];
  const dirs = [[0, 1], [1, 0], [0, -1], [-1, 0]];
  for (let want = k; want >= 1; want--) {
    for (let n = 0; n < SIZE * SIZE; n++) {
      const i = (n + turn * 37) % (SIZE * SIZE);
      const x = Math.floor(i / SIZE);
      const y = i % SIZE;
      if (main[x][y] === ' ') continue;
      for (let d = 0; d < 4; d++) {
        const [dx, dy] = dirs[(d + turn) % 4];
        const squares = [];
        for (let j = 1; j <= want && free(x + j * dx, y + j * dy); j++) squares.push([x + j * dx, y + j * dy]);
        if (squares.length === want) return squares;
      }
    }
  }
  return null;
}

const letters = (store) => store.map((ch, slot) => [ch, slot]).filter(([ch]) => ch !== '');

test('a scripted game: the library copy follows every move and matches the server', { timeout: 90000 }, async (t) => {
  const [a, b] = await seated();
  const clients = [a, b];
  const both = (name, pred) => Promise.all(clients.map((c) => next(c, name, pred)));

  // One move by c, answered to both players; returns the display actions.
  async function move(c, from, to, joker = '') {
    const answers = both('do_moves');
    c.move(from, to, joker);
    const [one, two] = await answers;
    assert.deepEqual(one.actions, two.actions);
    assert.ok(one.actions, `move ${JSON.stringify([from, to, joker])} was refused; store ${JSON.stringify(c.game.Stores[c.board])} main ${JSON.stringify(encodeGame(c.game).Boards)}`);
    assert.deepEqual(a.game, b.game, 'both copies apply the same actions');
    return one.actions;
  }

  let turn = 0;
  let exchanges = 0;
  let sentBack = 0;
  let jokersLaid = 0;
  let afterEmpty = 0;
  for (; turn < 200; turn++) {
    const g = a.game;
    const p = g.Active;
    const P = clients[p];
    const Q = clients[1 - p];
    if (g.Sack.length === 0 && afterEmpty++ >= 3) break;

    // A real letter swapped for a joker of the same letter on the main board.
    for (let x = 0; x < SIZE && !g.First; x++) {
      for (let y = 0; y < SIZE; y++) {
        const j = g.Boards[MAIN_BOARD][x][y];
        if (j === ' ' || j === j.toUpperCase()) continue;
        const slot = g.Stores[p].indexOf(j.toUpperCase());
        if (slot < 0 || g.Boards[0][x][y] !== ' ' || g.Boards[1][x][y] !== ' ') continue;
        const acts = await move(P, [-1, slot], [x, y]);
        assert.equal(acts.length, 2);
        assert.equal(P.game.Boards[MAIN_BOARD][x][y], j.toUpperCase());
        assert.equal(P.game.Stores[p][slot], ' ');
        exchanges++;
      }
    }

    const own = letters(P.game.Stores[p]);
    if (own.length === 0) break;
    const squares = placement(P.game, Math.min(3, own.length), turn);
    if (!squares) break;

    if (turn % 6 === 3) {
      // Nothing laid yet: only the asker hears why.
      const why = next(Q, 'end_round');
      Q.requestResult();
      assert.deepEqual(await why, { error: P.game.First ? 'Kein Buchstabe auf Startfeld!' : 'Keine Buchstaben gelegt!' });
    }
    if (turn % 5 === 1) {
      // The partner lays a letter on the first square; the active player's
      // letter sends it back to the partner's store.
      const real = letters(Q.game.Stores[1 - p]).find(([ch]) => ch !== ' ');
      if (real) {
        await move(Q, [-1, real[1]], squares[0]);
        assert.equal(a.game.Boards[1 - p][squares[0][0]][squares[0][1]], real[0]);
        sentBack++;
      }
    }
    if (turn % 4 === 2) {
      // Laid and taken back into a later slot.
      const [ch, slot] = own[0];
      const freeSlot = P.game.Stores[p].lastIndexOf('');
      await move(P, [-1, slot], squares[0], ch === ' ' ? 'x' : '');
      await move(P, squares[0], [-1, freeSlot]);
      assert.equal(P.game.Stores[p][freeSlot], ch, 'a joker comes back as a blank');
    }
    for (const sq of squares) {
      // Blanks first, so that jokers get laid.
      const stock = letters(P.game.Stores[p]);
      const [ch, slot] = stock.find(([c]) => c === ' ') ?? stock[0];
      const joker = ch === ' ' ? 'e' : '';
      await move(P, [-1, slot], sq, joker);
      if (joker) {
        assert.equal(P.game.Boards[p][sq[0]][sq[1]], 'e');
        jokersLaid++;
      }
    }
    assert.ok(P.game.Boards[1 - p].every((line) => line.every((ch) => ch === ' ')), 'partner letters sent back');

    const results = both('end_round');
    P.requestResult();
    const [r1, r2] = await results;
    assert.ok(r1.result, r1.error);
    assert.deepEqual(r1, r2);
    assert.equal(r1.result.Idx, p);

    if (turn % 7 === 4) {
      const rejected = both('reject_round');
      Q.vote(false);
      await rejected;
      assert.deepEqual(a.game.LastResult, r1.result, 'a rejected result keeps waiting');
    }

    // What the vote must do, predicted from the library's own copy.
    const was = copy(a.game);
    const synced = both('sync', (s) => s.type === 'sync_round');
    Q.vote(true);
    const [{ game: now }] = await synced;
    assert.deepEqual(b.game, now);
    for (let x = 0; x < SIZE; x++) {
      for (let y = 0; y < SIZE; y++) {
        const laid = was.Boards[p][x][y];
        assert.equal(now.Boards[MAIN_BOARD][x][y], laid !== ' ' ? laid : was.Boards[MAIN_BOARD][x][y], `main [${x},${y}]`);
        assert.equal(now.Boards[p][x][y], ' ');
      }
    }
    assert.deepEqual(now.Boards[1 - p], was.Boards[1 - p]);
    assert.deepEqual(now.Stores[1 - p], was.Stores[1 - p]);
    was.Stores[p].forEach((ch, slot) => { if (ch) assert.equal(now.Stores[p][slot], ch); });
    assert.equal(now.Points[p], was.Points[p] + r1.result.Total);
    assert.equal(now.Points[1 - p], was.Points[1 - p]);
    assert.equal(now.Active, 1 - p);
    assert.equal(now.First, false);
    assert.equal(now.LastResult, null);
  }
  assert.equal(a.game.Sack.length, 0, `the sack ran empty (stopped after ${turn} turns)`);
  assert.ok(exchanges + jokersLaid > 0 && sentBack > 0, 'the script met jokers and sent letters back');
  t.diagnostic(`${turn} turns, ${jokersLaid} jokers laid, ${exchanges} joker exchanges, ${sentBack} letters sent back`);

  // Leave letters pending on both own boards, standings, then the partner
  // drops and comes back: the server's sync must equal the library's copy.
  const g = a.game;
  const p = g.Active;
  const spots = placement(g, 2, turn) ?? [];
  for (const [i, sq] of spots.entries()) {
    const mover = clients[(p + i) % 2];
    const stock = letters(mover.game.Stores[(p + i) % 2]);
    if (stock.length) await move(mover, [-1, stock[0][1]], sq, stock[0][0] === ' ' ? 'q' : '');
  }
  const end = both('endGame');
  b.requestEnd();
  const [{ points }] = await end;
  assert.deepEqual(points, standings(a.game));

  const gone = next(a, 'client_disconnect');
  b.close();
  await gone;
  assert.equal(a.partnerPresent, false);
  const mine = copy(a.game);

  const b2 = new LexadoClient(server.url, { WebSocket });
  await b2.connect();
  const raw = next(a, 'message', ({ msg }) => msg.event === 'send' && msg.data?.type === 'sync');
  const resync = next(b2, 'sync');
  const seat = await b2.join(b.seat.session, 'bob');
  assert.equal(seat.board_id, 1);
  const { msg } = await raw;
  await resync;
  const { type, ...state } = msg.data;
  assert.equal(type, 'sync');
  assert.deepEqual(encodeGame(mine), state, 'the copy in the server\'s own form');
  assert.deepEqual(decodeGame(state), mine);
  assert.deepEqual(b2.game, mine);
  assert.equal(a.partnerPresent, true);
  a.close();
  b2.close();
});

test('lobby answers and refusals reach the caller', async () => {
  const a = new LexadoClient(server.url, { WebSocket });
  const c = new LexadoClient(server.url, { WebSocket });
  await a.connect();
  await c.connect();
  const errors = [];
  c.on('error', (e) => errors.push(e.message));
  const seat = await a.newSession('kim');
  const cases = [
    ['unknown session', () => c.join('20000101000000000', 'lee'), 'Unknown Session: 20000101000000000'],
    ['same name', () => c.join(seat.session, 'kim'), `Active User found for name: kim for session: ${seat.session}`],
    ['status of unknown', () => c.sessionStatus('x'), 'Unknown Session: x'],
  ];
  for (const [what, call, text] of cases) {
    await assert.rejects(call(), (e) => e.message === text && e.emitted, what);
  }
  assert.deepEqual(errors, cases.map(([, , text]) => text));

  const listed = await c.listSessions();
  assert.ok(listed.some((s) => s.session === seat.session && s.users.join() === 'kim'));
  assert.deepEqual(await c.sessionStatus(seat.session), { num: seat.num, session: seat.session, users: ['kim'] });
  assert.deepEqual(await c.listGames('kim'), []); // recording is off

  // The library never sends more than the server takes.
  await assert.rejects(c.join(seat.session, 'x'.repeat(2048)), /Message too long/);
  assert.match(errors.at(-1), /Message too long: \d+ bytes, the server takes at most 2048/);
  assert.ok(c.connected, 'nothing oversized reached the server');

  // Alone in a session, turns are refused.
  const alone = next(a, 'error');
  a.requestResult();
  assert.deepEqual(await alone, { message: 'No Partner connected!' });
  a.close();
  c.close();
});
