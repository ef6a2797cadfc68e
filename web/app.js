// The browser page: lobby and game board on top of lexado-client.js.
import {
  LexadoClient, LexadoError, LETTERS, SQUARES, SIZE, STORE_SLOTS, MAIN_BOARD, letterValue, standings,
} from './lexado-client.js';

const $ = (sel) => document.querySelector(sel);
const SQUARE_CLASS = ['', 'dw', 'tw', 'dl', 'tl'];
const SQUARE_LABEL = ['', '2W', '3W', '2L', '3L'];
// The login of this tab: { server, name, token }. Gone with the tab, so a
// page that lost its connection rejoins without asking for the password.
const LOGIN_KEY = 'lexado-login';

const ui = {
  client: null,
  name: '',
  seat: null,        // JoinInfo while sitting in a session
  selected: null,    // place picked by a first click: {store: slot} or {x, y}
  movesInFlight: 0,  // own moves whose answer has not come back
  result: null,      // the result waiting for a vote
  lost: false,
};

// ------------------------------------------------------------ messages

function showError(text) {
  const box = $('#errors');
  const p = document.createElement('p');
  p.className = 'error';
  p.textContent = text;
  box.prepend(p);
  while (box.children.length > 4) box.lastChild.remove();
  log(text, 'error');
}

function clearErrors() {
  $('#errors').replaceChildren();
}

function log(text, cls = '') {
  const li = document.createElement('li');
  li.textContent = text;
  if (cls) li.className = cls;
  const list = $('#log');
  list.prepend(li);
  while (list.children.length > 30) list.lastChild.remove();
}

function setConn(text, cls) {
  const c = $('#conn');
  c.textContent = text;
  c.className = `conn ${cls}`;
}

// ------------------------------------------------------------ connection

function defaultServer() {
  const q = new URLSearchParams(location.search).get('server');
  if (q) return q;
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${location.host || '127.0.0.1:8080'}/lexado`;
}

// The lobby's connection. On a server that requires accounts it is logged
// in (with the tab's token when there is one) unless forAccount: the
// register and login buttons need it before that.
async function connected({ forAccount = false } = {}) {
  const url = $('#server').value.trim();
  if (ui.client && ui.client.connected && ui.client.url === url && !ui.seat) {
    if (ui.client.accounts && !ui.client.account && !forAccount) throw needLogin();
    return ui.client;
  }
  if (ui.client) ui.client.close();
  const c = new LexadoClient(url);
  ui.client = c;
  wire(c);
  setConn('connecting…', 'wait');
  await c.connect();
  if (c.accounts) await loginWithToken(c, forAccount);
  return c;
}

// ------------------------------------------------------------ accounts

function needLogin() {
  $('#password').focus();
  return new LexadoError('Please register or log in first.');
}

function savedLogin() {
  try {
    return JSON.parse(sessionStorage.getItem(LOGIN_KEY) ?? 'null');
  } catch {
    return null;
  }
}

function showAccount(c) {
  const account = c?.accounts ? c.account : null;
  $('#account').hidden = !c?.accounts || !!account;
  $('#whoami').hidden = !account;
  $('#account-name').textContent = account ? `Logged in as ${account}` : '';
}

function loggedIn(c, name) {
  ui.name = name;
  $('#name').value = name;
  showAccount(c);
  log(`Logged in as ${name}`);
}

async function loginWithToken(c, forAccount) {
  showAccount(c);
  const saved = savedLogin();
  if (saved && saved.server === c.url && saved.token) {
    try {
      await c.login(saved.name, { token: saved.token });
      loggedIn(c, saved.name);
      return;
    } catch (e) {
      sessionStorage.removeItem(LOGIN_KEY);
      if (!c.connected) throw e;
    }
  }
  if (!forAccount) throw needLogin();
}

async function loginWithPassword(c, name, password) {
  const { token } = await c.login(name, { password });
  $('#password').value = '';
  sessionStorage.setItem(LOGIN_KEY, JSON.stringify({ server: c.url, name, token }));
  loggedIn(c, name);
}

async function accountAction(fn) {
  clearErrors();
  const name = $('#name').value.trim();
  const password = $('#password').value;
  if (!name || !password) {
    showError('Please enter your name and a password.');
    return;
  }
  try {
    const c = await connected({ forAccount: true });
    await fn(c, name, password);
  } catch (e) {
    if (!e.emitted) showError(e.message);
    if (!ui.client?.connected) setConn('not connected', 'off');
  }
}

function wire(c) {
  c.on('connect', ({ version }) => setConn(`connected (protocol ${version})`, 'on'));
  c.on('close', ({ code }) => {
    if (ui.client !== c) return;
    setConn(ui.seat ? 'connection lost' : 'not connected', 'off');
    if (ui.seat) {
      ui.lost = true;
      showError(`Connection to the server lost (code ${code}). Rejoin to continue the game.`);
      render();
    }
  });
  c.on('error', ({ message }) => showError(message));
  c.on('joined', (seat) => {
    ui.seat = seat;
    ui.lost = false;
    showGame();
    log(`Sitting in session ${seat.num} on board ${seat.board_id}`);
  });
  c.on('client_connected', () => { log('Partner connected'); render(); });
  c.on('client_disconnect', () => { log('Partner left'); render(); });
  c.on('sync', ({ type }) => {
    if (type === 'sync_round' && ui.result) log(`${playerName(ui.result.Idx)}'s letters accepted`);
    ui.result = c.game.LastResult;
    if (type === 'init') {
      $('#final').textContent = '';
      log('New deal');
    }
    render();
  });
  c.on('do_moves', ({ actions }) => {
    if (ui.movesInFlight > 0) {
      ui.movesInFlight--;
      if (!actions) showError('The server refused that move.');
    }
    render();
  });
  c.on('end_round', ({ result, error }) => {
    if (error) {
      showError(error);
      return;
    }
    ui.result = result;
    log(`${playerName(result.Idx)}: ${result.Words.map((w) => w.Word).join(', ') || 'no word'} for ${result.Total}`);
    render();
  });
  c.on('reject_round', () => {
    ui.result = null;
    log('Result rejected');
    render();
  });
  c.on('endGame', ({ points }) => {
    const el = $('#final');
    el.textContent = `Standings: ${playerName(0)} ${points[0]}, ${playerName(1)} ${points[1]}`;
    log(el.textContent);
  });
  c.on('turn', ({ turn }) => {
    if (turn.type === 'restartGame') log('Your partner dealt anew');
    else if (turn.type === 'endGame') log('Your partner closed the game');
    else log(`Partner sent ${JSON.stringify(turn).slice(0, 80)}`);
  });
}

async function lobbyAction(fn) {
  clearErrors();
  ui.name = $('#name').value.trim();
  try {
    await fn(await connected());
  } catch (e) {
    // Server refusals were shown through the client's error event already.
    if (!e.emitted) showError(e.message);
    if (!ui.client?.connected) setConn('not connected', 'off');
  }
}

function needName() {
  if (ui.name) return true;
  showError('Please enter your name.');
  return false;
}

// ------------------------------------------------------------ lobby

function fillTable(table, rows) {
  const body = table.querySelector('tbody');
  body.replaceChildren(...rows);
  table.hidden = false;
}

function row(cells, button) {
  const tr = document.createElement('tr');
  for (const c of cells) {
    const td = document.createElement('td');
    td.textContent = c;
    tr.append(td);
  }
  const td = document.createElement('td');
  if (button) td.append(button);
  tr.append(td);
  return tr;
}

function button(text, onClick, disabled = false) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.disabled = disabled;
  b.addEventListener('click', onClick);
  return b;
}

async function listSessions(c) {
  const sessions = await c.listSessions();
  const rows = sessions.map((s) => {
    const tr = row(
      [s.num, s.session, (s.users ?? []).join(', ') || '—'],
      button('Join', () => lobbyAction(async (cc) => {
        if (needName()) await cc.join(s.session, ui.name);
      }), (s.users ?? []).length >= 2),
    );
    tr.dataset.session = s.session;
    return tr;
  });
  if (rows.length === 0) rows.push(row(['', 'no open session', ''], null));
  fillTable($('#sessions'), rows);
}

async function listGames(c) {
  const games = await c.listGames(ui.name);
  const rows = games.map((g) => {
    const users = g.users ?? [];
    const me = users.find((u) => u.name === ui.name);
    return row(
      [g.game_id, g.start ?? '', users.map((u) => `${u.name} ${u.points ?? 0}`).join(', ')],
      button('Continue', () => lobbyAction(async (cc) => {
        await cc.newSession(ui.name, { game: g.game_id, board: me ? me.board_id : 0 });
      }), !me),
    );
  });
  if (rows.length === 0) rows.push(row(['', `no recorded game of ${ui.name}`, ''], null));
  fillTable($('#recorded'), rows);
}

function showLobby() {
  $('#lobby').hidden = false;
  $('#game').hidden = true;
}

function showGame() {
  $('#lobby').hidden = true;
  $('#game').hidden = false;
  render();
}

// ------------------------------------------------------------ game view

function playerName(i) {
  return ui.client?.game?.Clients[i] || `player ${i}`;
}

function me() {
  return ui.seat ? ui.seat.board_id : 0;
}

function tile(letter, cls) {
  const t = document.createElement('span');
  t.className = `tile ${cls}`;
  const joker = letter !== ' ' && letter !== letter.toUpperCase();
  t.textContent = letter === ' ' ? '' : letter.toUpperCase();
  if (joker) t.classList.add('joker');
  const v = document.createElement('sub');
  v.textContent = letterValue(letter) || '';
  t.append(v);
  return t;
}

function buildBoard() {
  const board = $('#board');
  for (let x = 0; x < SIZE; x++) {
    for (let y = 0; y < SIZE; y++) {
      const cell = document.createElement('div');
      const kind = SQUARES[x][y];
      cell.className = `cell ${SQUARE_CLASS[kind]}`;
      if (x === 7 && y === 7) cell.classList.add('start');
      cell.dataset.x = x;
      cell.dataset.y = y;
      cell.dataset.label = x === 7 && y === 7 ? '★' : SQUARE_LABEL[kind];
      board.append(cell);
    }
  }
  const store = $('#store');
  for (let s = 0; s < STORE_SLOTS; s++) {
    const slot = document.createElement('div');
    slot.className = 'slot';
    slot.dataset.slot = s;
    store.append(slot);
  }
}

function cellAt(x, y) {
  return $(`#board .cell[data-x="${x}"][data-y="${y}"]`);
}

function render() {
  const c = ui.client;
  const g = c?.game;
  const mine = me();
  const other = 1 - mine;
  $('#rejoin').hidden = !ui.lost;
  $('#session-info').textContent = ui.seat ? `Session ${ui.seat.num} (${ui.seat.session})` : '';
  if (!g) {
    $('#turn').textContent = ui.seat ? `Waiting for a partner to join session ${ui.seat.num}…` : '';
    $('#partner').textContent = '';
    $('#sack').textContent = '';
    for (const p of [0, 1]) $(`#p${p} .pname`).textContent = '';
    for (const p of [0, 1]) $(`#p${p} .points`).textContent = '';
    for (const cell of document.querySelectorAll('#board .cell')) cell.replaceChildren();
    for (const slot of document.querySelectorAll('#store .slot')) slot.replaceChildren();
    renderResult();
    return;
  }
  for (const p of [0, 1]) {
    const el = $(`#p${p}`);
    el.querySelector('.pname').textContent = `${g.Clients[p]}${p === mine ? ' (you)' : ''}`;
    el.querySelector('.points').textContent = g.Points[p];
    el.classList.toggle('active', g.Active === p);
  }
  $('#turn').textContent = g.Active === mine ? 'Your turn' : `${g.Clients[g.Active]}'s turn`;
  $('#turn').className = g.Active === mine ? 'mine' : '';
  $('#sack').textContent = `${g.Sack.length} letters in the sack`;
  const present = c.partnerPresent && c.connected;
  $('#partner').textContent = present ? 'Partner present' : 'Partner not present';
  $('#partner').className = present ? 'on' : 'off';

  for (let x = 0; x < SIZE; x++) {
    for (let y = 0; y < SIZE; y++) {
      const cell = cellAt(x, y);
      const main = g.Boards[MAIN_BOARD][x][y];
      const own = g.Boards[mine][x][y];
      const theirs = g.Boards[other][x][y];
      const kids = [];
      if (own !== ' ') kids.push(tile(own, 'own'));
      else if (main !== ' ') kids.push(tile(main, 'fixed'));
      else if (theirs !== ' ') kids.push(tile(theirs, 'partner'));
      cell.replaceChildren(...kids);
      cell.classList.toggle('selected', ui.selected?.x === x && ui.selected?.y === y);
    }
  }
  const store = g.Stores[mine];
  for (let s = 0; s < STORE_SLOTS; s++) {
    const slot = $(`#store .slot[data-slot="${s}"]`);
    slot.replaceChildren(...(store[s] ? [tile(store[s], store[s] === ' ' ? 'own blank' : 'own')] : []));
    slot.classList.toggle('selected', ui.selected?.store === s);
  }
  renderResult();
}

function renderResult() {
  const box = $('#result');
  const r = ui.result;
  $('#accept').disabled = !r || ui.lost;
  $('#reject').disabled = !r || ui.lost;
  if (!r) {
    box.replaceChildren();
    return;
  }
  const head = document.createElement('p');
  head.textContent = `${playerName(r.Idx)}'s letters: ${r.Total} points${r.Bonus ? ` (bonus ${r.Bonus})` : ''}`;
  const list = document.createElement('ul');
  for (const w of r.Words ?? []) {
    const li = document.createElement('li');
    li.textContent = `${w.Word.toUpperCase()} ${w.Val}`;
    list.append(li);
  }
  box.replaceChildren(head, list);
}

// ------------------------------------------------------------ moving letters

// What sits at a place that the player may pick up: own store letters and
// own pending letters only.
function movable(place) {
  const g = ui.client?.game;
  if (!g) return '';
  if ('store' in place) return g.Stores[me()][place.store] || '';
  const own = g.Boards[me()][place.x][place.y];
  return own === ' ' ? '' : own;
}

function placeOf(el) {
  const slot = el?.closest?.('#store .slot');
  if (slot) return { store: Number(slot.dataset.slot) };
  const cell = el?.closest?.('#board .cell');
  if (cell) return { x: Number(cell.dataset.x), y: Number(cell.dataset.y) };
  return null;
}

const same = (a, b) => a && b && a.store === b.store && a.x === b.x && a.y === b.y;
const wirePlace = (place) => ('store' in place ? [-1, place.store] : [place.x, place.y]);

async function moveLetter(from, to) {
  const g = ui.client.game;
  const letter = movable(from);
  if (!letter || same(from, to)) return;
  if ('store' in to) {
    if (g.Stores[me()][to.store]) return showError('That slot is taken.');
  } else {
    const main = g.Boards[MAIN_BOARD][to.x][to.y];
    if (g.Boards[me()][to.x][to.y] !== ' ') return showError('You have a letter there already.');
    const exchange = main !== ' ' && main !== main.toUpperCase() && main.toUpperCase() === letter && 'store' in from;
    if (main !== ' ' && !exchange) return showError('That square is taken.');
  }
  let joker = '';
  if (letter === ' ' && 'store' in from && !('store' in to)) {
    joker = await chooseJoker();
    if (!joker) return;
  }
  try {
    ui.client.move(wirePlace(from), wirePlace(to), joker);
    ui.movesInFlight++;
  } catch {
    // shown through the client's error event
  }
}

function chooseJoker() {
  const dlg = $('#joker');
  return new Promise((resolve) => {
    dlg.addEventListener('close', () => resolve(dlg.returnValue), { once: true });
    dlg.returnValue = '';
    dlg.showModal();
  });
}

function buildJokerDialog() {
  const box = $('#joker-letters');
  for (const l of Object.keys(LETTERS)) {
    if (l === ' ') continue;
    const b = document.createElement('button');
    b.value = l;
    b.textContent = l;
    box.append(b);
  }
}

function clickPlace(place) {
  if (!ui.client?.game || ui.lost) return;
  if (ui.selected) {
    if (same(ui.selected, place)) {
      ui.selected = null;
    } else if (movable(place)) {
      ui.selected = place;
    } else {
      const from = ui.selected;
      ui.selected = null;
      moveLetter(from, place);
    }
  } else if (movable(place)) {
    ui.selected = place;
  }
  render();
}

// Dragging works with pointer events, so mouse, pen and touch behave alike;
// a press that does not move is a click.
function setupPointer() {
  let drag = null;
  const area = $('#play');
  area.addEventListener('pointerdown', (ev) => {
    const place = placeOf(ev.target);
    if (!place || ev.button !== 0) return;
    drag = { place, x: ev.clientX, y: ev.clientY, ghost: null };
    if (movable(place)) ev.preventDefault();
  });
  window.addEventListener('pointermove', (ev) => {
    if (!drag || !movable(drag.place) || ui.lost) return;
    if (!drag.ghost && Math.hypot(ev.clientX - drag.x, ev.clientY - drag.y) < 6) return;
    if (!drag.ghost) {
      drag.ghost = tile(movable(drag.place), 'own ghost');
      document.body.append(drag.ghost);
    }
    drag.ghost.style.left = `${ev.clientX - 16}px`;
    drag.ghost.style.top = `${ev.clientY - 16}px`;
  });
  window.addEventListener('pointerup', (ev) => {
    if (!drag) return;
    const d = drag;
    drag = null;
    if (d.ghost) {
      d.ghost.remove();
      const target = placeOf(document.elementFromPoint(ev.clientX, ev.clientY));
      ui.selected = null;
      if (target) moveLetter(d.place, target);
      render();
    } else {
      const place = placeOf(document.elementFromPoint(ev.clientX, ev.clientY));
      if (same(place, d.place)) clickPlace(place);
    }
  });
}

// ------------------------------------------------------------ buttons

function turnButton(id, fn) {
  $(id).addEventListener('click', () => {
    clearErrors();
    try {
      fn(ui.client);
    } catch {
      // shown through the client's error event
    }
  });
}

function setup() {
  $('#server').value = defaultServer();
  const name = new URLSearchParams(location.search).get('name');
  if (name) $('#name').value = name;
  buildBoard();
  buildJokerDialog();
  setupPointer();
  $('#lobby-form').addEventListener('submit', (ev) => ev.preventDefault());
  $('#open').addEventListener('click', () => lobbyAction(async (c) => {
    if (needName()) await c.newSession(ui.name);
  }));
  $('#list').addEventListener('click', () => lobbyAction(listSessions));
  $('#games').addEventListener('click', () => lobbyAction(async (c) => {
    if (needName()) await listGames(c);
  }));
  $('#register').addEventListener('click', () => accountAction(async (c, name, password) => {
    await c.register(name, password);
    await loginWithPassword(c, name, password);
  }));
  $('#login').addEventListener('click', () => accountAction(loginWithPassword));
  $('#logout').addEventListener('click', () => lobbyAction(async (c) => {
    sessionStorage.removeItem(LOGIN_KEY);
    await c.logout();
    showAccount(c);
    log('Logged out');
  }));
  turnButton('#evaluate', (c) => c.requestResult());
  turnButton('#accept', (c) => c.vote(true));
  turnButton('#reject', (c) => c.vote(false));
  turnButton('#standings', (c) => c.requestEnd());
  turnButton('#newdeal', (c) => {
    if (confirm('Give up this game and deal anew?')) c.restartGame();
  });
  $('#rejoin').addEventListener('click', async () => {
    clearErrors();
    const seat = ui.seat;
    const c = new LexadoClient(ui.client.url);
    ui.client = c;
    wire(c);
    setConn('connecting…', 'wait');
    try {
      await c.connect();
      if (c.accounts) await loginWithToken(c, false);
      await c.join(seat.session, ui.name);
    } catch (e) {
      if (!e.emitted) showError(`Rejoin failed: ${e.message}`);
    }
  });
  $('#leave').addEventListener('click', () => {
    const c = ui.client;
    ui.client = null;
    ui.seat = null;
    ui.lost = false;
    ui.result = null;
    c?.close();
    setConn('not connected', 'off');
    showLobby();
  });
  // Page-level state for tests and curious players.
  window.lexado = ui;
  window.lexadoStandings = () => (ui.client?.game ? standings(ui.client.game) : null);
}

setup();
