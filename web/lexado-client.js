/**
 * lexado-client.js: a client for the LexadoServer word-game protocol.
 *
 * One ES module, no dependencies. It runs in browsers as it is and in Node 20
 * when given a WebSocket class (for example the one of the npm package `ws`).
 *
 *   import { LexadoClient } from './lexado-client.js';
 *
 *   const c = new LexadoClient('ws://127.0.0.1:8080/lexado');  // Node: { WebSocket }
 *   c.on('error', (e) => console.log('server says:', e.message));
 *   c.on('sync', ({ type, game }) => console.log(type, game.Points));
 *   c.on('do_moves', () => console.log(c.game.Stores[c.board]));
 *   const { accounts } = await c.connect();     // the connect message: { version, maxsize[, accounts] }
 *   if (accounts) {                             // the server lets only logged-in players in
 *     await c.register('anna', 'a long secret');            // once
 *     const { token } = await c.login('anna', { password: 'a long secret' });
 *     // after a lost connection, on a new one: await c.login('anna', { token });
 *   }
 *   const seat = await c.newSession('anna');    // or c.join(sessionId, 'ben')
 *   // ... once the partner sits too and a sync of type "init" came in:
 *   c.move([-1, 0], [7, 7]);                    // store slot 0 to the start square
 *   c.requestResult();                          // 'end_round' with { result } or { error }
 *   c.vote(true);                               // the partner accepts: 'sync' of type "sync_round"
 *
 * Lobby actions return promises: newSession, join, listSessions, listGames,
 * sessionStatus, and on servers that require accounts register, login and
 * logout (c.account holds the logged-in name). They resolve with the answer's data and reject with a
 * LexadoError carrying the server's text (its `emitted` is true when the same
 * text also went out as an 'error' event). Game turns (move, requestResult,
 * vote, requestEnd, restartGame, endGame, sendTurn) are fire-and-forget; their
 * answers come as events.
 *
 * Events (c.on(name, fn), c.off(name, fn)):
 *   open, close {code, reason}, connect {version, maxsize, accounts: true only
 *                             when the server requires a login},
 *   register {name}, login {name, token, expires} (token and expires only
 *                             for a password login), logout,
 *   error {message}           every error envelope of the server, and texts
 *                             the client itself refuses to send,
 *   joined {JoinInfo}, list [SessionInfo], listgames [GameInfo], info SessionInfo,
 *   client_connected, client_disconnect   the partner came or left,
 *   sync {type, game}         "init", "sync" or "sync_round"; game replaced,
 *   do_moves {actions}        actions null when the move was refused,
 *   end_round {result} | {error}, reject_round, endGame {points},
 *   turn {turn}               a partner's turn relayed as it is (restartGame,
 *                             endGame without points, anything unknown),
 *   state {game}              after every change of the local game copy,
 *   message {msg}             every message received, parsed.
 *
 * The game copy (c.game) keeps the server's field names with decoded values:
 *   Boards[b][x][y]  one character; ' ' empty; a lower-case letter is a joker.
 *                    b = 0, 1 the players' pending letters, 2 the main board.
 *   Stores[p][slot]  18 slots; '' empty, ' ' a blank tile.
 *   Sack             array of characters; Active, First, Points, LastResult, Clients.
 */

/** Letter values and counts of a full sack; ' ' is the blank. */
export const LETTERS = Object.freeze({
  A: [1, 6], B: [3, 2], C: [2, 4], D: [1, 6], E: [1, 16], F: [3, 3], G: [2, 3], H: [2, 5],
  I: [1, 9], J: [6, 1], K: [3, 2], L: [2, 4], M: [3, 4], N: [1, 10], O: [2, 4], P: [4, 1],
  Q: [10, 1], R: [1, 7], S: [1, 8], T: [2, 5], U: [1, 6], V: [4, 1], W: [2, 2], X: [8, 1],
  Y: [10, 1], Z: [3, 2], 'Ä': [6, 1], 'Ü': [5, 1], 'Ö': [8, 1], ' ': [0, 2],
});

/** Square kinds [x][y]: 0 plain, 1 double word, 2 triple word, 3 double letter, 4 triple letter. */
export const SQUARES = Object.freeze([
  '200300020003002', '010004000400010', '001000303000100', '300100030001003',
  '000010000010000', '040004000400040', '003000303000300', '200300010003002',
  '003000303000300', '040004000400040', '000010000010000', '300100030001003',
  '001000303000100', '010004000400010', '200300020003002',
].map((row) => Object.freeze(Array.from(row, Number))));

export const SIZE = 15;
export const STORE_SLOTS = 18;
export const MAIN_BOARD = 2;
export const START = Object.freeze([7, 7]);
/** The server's limit until its connect message says otherwise. */
export const DEFAULT_MAX_SIZE = 2048;

/** Points of a tile: jokers (lower case) and blanks are worth nothing. */
export function letterValue(ch) {
  if (!ch || ch !== ch.toUpperCase()) return 0;
  return LETTERS[ch] ? LETTERS[ch][0] : 0;
}

export class LexadoError extends Error {
  constructor(message) {
    super(message);
    this.name = 'LexadoError';
  }
}

// ------------------------------------------------------------ game encoding

function decodeLine(text) {
  if (text === '') return Array(SIZE).fill(' ');
  const expanded = text.replace(/[0-9]+/g, (d) => ' '.repeat(Number(d)));
  const chars = Array.from(expanded);
  if (chars.length !== SIZE) throw new LexadoError(`Invalid line: <${expanded}>`);
  return chars;
}

function encodeLine(chars) {
  const text = chars.join('');
  if (text === ' '.repeat(SIZE)) return '';
  return text.replace(/ {2,}/g, (run) => String(run.length));
}

function decodeStore(text) {
  const fields = text.split(',');
  const slots = Array(STORE_SLOTS).fill('');
  for (let i = 0; i < STORE_SLOTS && i < fields.length; i++) {
    const first = Array.from(fields[i])[0];
    if (first !== undefined) slots[i] = first;
  }
  return slots;
}

/** A game from the server's JSON form (a sync message, "type" ignored). */
export function decodeGame(json) {
  const g = typeof json === 'string' ? JSON.parse(json) : json;
  return {
    Boards: g.Boards.map((board) => board.map(decodeLine)),
    Stores: g.Stores.map(decodeStore),
    Sack: Array.from(g.Sack ?? ''),
    Active: g.Active,
    First: g.First,
    Points: [...g.Points],
    LastResult: g.LastResult ?? null,
    Clients: [...g.Clients],
  };
}

/** The server's JSON form of a game, as an object (JSON.stringify it to send or store). */
export function encodeGame(game) {
  return {
    Boards: game.Boards.map((board) => board.map(encodeLine)),
    Stores: game.Stores.map((store) => store.join(',')),
    Sack: game.Sack.join(''),
    Active: game.Active,
    First: game.First,
    Points: [...game.Points],
    LastResult: game.LastResult,
    Clients: [...game.Clients],
  };
}

/** Applies the display actions of a do_moves message to a game copy. */
export function applyActions(game, actions) {
  for (const a of actions ?? []) {
    const letter = a.Letter ?? '';
    if (a.Type === 'b') {
      const [x, y] = a.Pos;
      game.Boards[a.Idx][x][y] = letter === '' ? ' ' : letter;
    } else if (a.Type === 's') {
      game.Stores[a.Idx][a.Pos[1]] = letter;
    }
  }
  return game;
}

/** Standings as the server computes them: points less the letters left in each store. */
export function standings(game) {
  return game.Points.map((p, i) => game.Stores[i].reduce((sum, ch) => sum - letterValue(ch), p));
}

// ------------------------------------------------------------ the client

const encoder = new TextEncoder();

export class LexadoClient {
  /**
   * @param {string} url  the endpoint, e.g. ws://127.0.0.1:8080/lexado
   * @param {{WebSocket?: Function}} [options]  a WebSocket class outside browsers
   */
  constructor(url, options = {}) {
    this.url = url;
    this.WebSocket = options.WebSocket ?? globalThis.WebSocket;
    if (!this.WebSocket) throw new LexadoError('No WebSocket class: pass options.WebSocket');
    this.maxsize = DEFAULT_MAX_SIZE;
    this.version = null;
    this.ws = null;
    this.seat = null; // JoinInfo of the session this client sits in
    this.game = null;
    this.partnerPresent = false;
    this.handlers = new Map();
    this.pending = []; // lobby requests waiting for their answer, oldest first
  }

  /** The board this client plays on (0 or 1), or -1 before it sits. */
  get board() {
    return this.seat ? this.seat.board_id : -1;
  }

  get connected() {
    return !!this.ws && this.ws.readyState === 1;
  }

  on(name, fn) {
    if (!this.handlers.has(name)) this.handlers.set(name, new Set());
    this.handlers.get(name).add(fn);
    return this;
  }

  off(name, fn) {
    this.handlers.get(name)?.delete(fn);
    return this;
  }

  emit(name, detail) {
    for (const fn of [...(this.handlers.get(name) ?? [])]) fn(detail);
  }

  /** Opens the connection; resolves with the connect message {version, maxsize}. */
  connect() {
    this.close();
    this.seat = null;
    this.game = null;
    this.partnerPresent = false;
    this.accounts = false;
    this.account = null;
    return new Promise((resolve, reject) => {
      let greeted = false;
      const ws = new this.WebSocket(this.url);
      this.ws = ws;
      ws.onopen = () => this.emit('open');
      ws.onerror = () => {
        if (!greeted) reject(new LexadoError(`Cannot connect to ${this.url}`));
      };
      ws.onclose = (ev) => {
        if (this.ws !== ws) return;
        this.ws = null;
        this.failPending(new LexadoError('Connection closed'));
        if (!greeted) reject(new LexadoError(`Connection to ${this.url} closed (${ev.code})`));
        this.emit('close', { code: ev.code, reason: ev.reason });
      };
      ws.onmessage = (ev) => {
        const text = typeof ev.data === 'string' ? ev.data : String(ev.data);
        // One WebSocket message may carry several JSON messages, one a line.
        for (const line of text.split('\n')) {
          if (line.trim() === '') continue;
          let msg;
          try {
            msg = JSON.parse(line);
          } catch {
            this.emit('error', { message: `Unreadable message from the server: ${line.slice(0, 80)}` });
            continue;
          }
          if (!greeted && 'version' in msg && 'maxsize' in msg) {
            greeted = true;
            this.version = msg.version;
            this.maxsize = Number(msg.maxsize) || DEFAULT_MAX_SIZE;
            this.accounts = msg.accounts === true;
            const info = { version: this.version, maxsize: this.maxsize };
            if (this.accounts) info.accounts = true;
            this.emit('message', { msg });
            this.emit('connect', info);
            resolve(info);
            continue;
          }
          this.dispatch(msg);
        }
      };
    });
  }

  close() {
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onclose = null;
      ws.onmessage = null;
      ws.onerror = null;
      ws.close();
      this.failPending(new LexadoError('Connection closed'));
    }
  }

  // ---------------------------------------------------------- sending

  /** Sends one action; refuses what the server would not take. */
  sendAction(action, data) {
    const text = JSON.stringify(data === undefined ? { action } : { action, data });
    const bytes = encoder.encode(text).length;
    if (bytes > this.maxsize) {
      const e = new LexadoError(`Message too long: ${bytes} bytes, the server takes at most ${this.maxsize}`);
      e.emitted = true;
      this.emit('error', { message: e.message });
      throw e;
    }
    if (!this.connected) {
      const e = new LexadoError('Not connected');
      e.emitted = true;
      this.emit('error', { message: e.message });
      throw e;
    }
    this.ws.send(text);
  }

  request(kind, action, data) {
    return new Promise((resolve, reject) => {
      try {
        this.sendAction(action, data);
      } catch (e) {
        reject(e);
        return;
      }
      this.pending.push({ kind, resolve, reject });
    });
  }

  failPending(err) {
    const pending = this.pending;
    this.pending = [];
    for (const p of pending) p.reject(err);
  }

  // ---------------------------------------------------------- lobby

  /**
   * Opens a session and sits in it. To continue a recorded game pass
   * { game: gameId, board: 0 | 1 } (see listGames).
   */
  newSession(name, { game, board } = {}) {
    const data = { info: { name } };
    if (game !== undefined) {
      data.session = game;
      data.board_id = board;
    }
    return this.request('join', 'new_session', data);
  }

  /** Sits down in an open session. */
  join(session, name) {
    return this.request('join', 'join', { session, info: { name } });
  }

  listSessions() {
    return this.request('list', 'list_sessions');
  }

  /** Recorded games of a user that can be continued; dates are Date objects or ISO texts. */
  listGames(user, { start = '2000-01-01T00:00:00Z', end = '2999-12-31T23:59:59Z' } = {}) {
    const iso = (d) => (d instanceof Date ? d.toISOString().replace(/\.\d+Z$/, 'Z') : d);
    return this.request('listgames', 'list_games', { startdate: iso(start), enddate: iso(end), user });
  }

  sessionStatus(session) {
    return this.request('info', 'session_status', { session });
  }

  /** Makes an account; an e-mail address is optional. Resolves with { name }. */
  register(name, password, email) {
    const data = { name, password };
    if (email) data.email = email;
    return this.request('register', 'register', data);
  }

  /**
   * Logs in with { password } or with the { token } of an earlier password
   * login. Resolves with { name, token, expires }; a token login gives { name }.
   */
  login(name, { password, token } = {}) {
    const data = token !== undefined ? { name, token } : { name, password };
    return this.request('login', 'login', data);
  }

  /** Ends the login and its token. */
  logout() {
    return this.request('logout', 'logout');
  }

  // ---------------------------------------------------------- game turns

  /** Sends any turn; the partner receives unknown types as they are. */
  sendTurn(turn) {
    this.sendAction('send', turn);
  }

  /**
   * Moves one letter. A place is [x, y] for a square of the own board or
   * [-1, slot] for a slot of the own store. joker names the letter a blank
   * taken from the store stands for.
   */
  move(from, to, joker = '') {
    this.sendTurn({ type: 'move_piece', joker, from, to });
  }

  requestResult() {
    this.sendTurn({ type: 'request_result' });
  }

  vote(accept) {
    this.sendTurn({ type: 'vote_round', vote: !!accept });
  }

  requestEnd() {
    this.sendTurn({ type: 'requestEnd' });
  }

  restartGame() {
    this.sendTurn({ type: 'restartGame' });
  }

  endGame() {
    this.sendTurn({ type: 'endGame' });
  }

  // ---------------------------------------------------------- receiving

  settle(kind, value, isError) {
    const i = this.pending.findIndex((p) => isError || p.kind === kind);
    if (i < 0) return;
    const [p] = this.pending.splice(i, 1);
    if (!isError) {
      p.resolve(value);
      return;
    }
    const e = new LexadoError(value);
    e.emitted = true; // dispatch emits it as an 'error' event too
    p.reject(e);
  }

  dispatch(msg) {
    this.emit('message', { msg });
    if (msg.status === 'error') {
      const message = msg.message ?? '';
      this.settle(null, message, true);
      this.emit('error', { message });
      return;
    }
    if (msg.status === 'ok') {
      this.seat = msg.data;
      this.settle('join', msg.data, false);
      this.emit('joined', msg.data);
      return;
    }
    switch (msg.event) {
      case 'list':
      case 'listgames':
      case 'info':
        this.settle(msg.event, msg.data ?? [], false);
        this.emit(msg.event, msg.data);
        return;
      case 'register':
        this.settle('register', msg.data ?? {}, false);
        this.emit('register', msg.data ?? {});
        return;
      case 'login':
        this.account = msg.data?.name ?? null;
        this.settle('login', msg.data ?? {}, false);
        this.emit('login', msg.data ?? {});
        return;
      case 'logout':
        this.account = null;
        this.settle('logout', {}, false);
        this.emit('logout');
        return;
      case 'client_connected':
        this.partnerPresent = true;
        this.emit('client_connected');
        return;
      case 'client_disconnect':
        this.partnerPresent = false;
        this.emit('client_disconnect');
        return;
      case 'send':
        this.onGameMessage(msg.data ?? {});
        return;
      default:
        this.emit('unknown', { msg });
    }
  }

  onGameMessage(m) {
    switch (m.type) {
      case 'init':
      case 'sync':
      case 'sync_round':
        this.game = decodeGame(m);
        this.emit('sync', { type: m.type, game: this.game });
        this.emit('state', { game: this.game });
        return;
      case 'do_moves':
        if (this.game && m.Actions) applyActions(this.game, m.Actions);
        this.emit('do_moves', { actions: m.Actions ?? null });
        if (m.Actions) this.emit('state', { game: this.game });
        return;
      case 'end_round':
        if ('Error' in m) {
          this.emit('end_round', { error: m.Error });
        } else {
          if (this.game) this.game.LastResult = m.Result;
          this.emit('end_round', { result: m.Result });
          this.emit('state', { game: this.game });
        }
        return;
      case 'reject_round':
        this.emit('reject_round');
        return;
      case 'endGame':
        // The server's standings carry points; a partner's closing turn does not.
        if (Array.isArray(m.Points)) {
          this.emit('endGame', { points: m.Points });
          return;
        }
        this.emit('turn', { turn: m });
        return;
      default:
        this.emit('turn', { turn: m });
    }
  }
}
