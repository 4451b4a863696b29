// The panel polls the session's state and log, redraws a display only when it changed, and
// posts controls as the scenario file writes them ("fault dfu-crc").
'use strict';

const $ = (id) => document.getElementById(id);
let logEnd = 0;
let oledVersion = -1, frontVersion = -1;
let fetching = false;

async function control(text) {
  const response = await fetch('/api/control', {
    method: 'POST', headers: { 'X-Torvane-Panel': '1', 'Content-Type': 'text/plain' }, body: text,
  });
  $('message').textContent = response.ok ? 'queued: ' + text : (await response.text());
}

function drawPicture(canvas, url) {
  const image = new Image();
  image.onload = () => {
    canvas.width = image.width;
    canvas.height = image.height;
    canvas.getContext('2d').drawImage(image, 0, 0);
  };
  image.src = url + '?t=' + Date.now();
}

// The device's colour escapes, dropped; a line's level colours it instead.
const escapes = /\x1b\[[0-9;]*m/g;
let partial = '';
function appendLog(text) {
  const log = $('log');
  const follow = log.scrollTop + log.clientHeight >= log.scrollHeight - 8;
  // Escapes and lines may be split between two answers: only whole lines are shown.
  const lines = (partial + text).split('\n');
  partial = lines.pop();
  const fragment = document.createDocumentFragment();
  for (const raw of lines) {
    const line = raw.replace(escapes, '').replace(/\r/g, '');
    const div = document.createElement('div');
    div.textContent = line;
    if (line.includes('[E][')) div.className = 'E';
    else if (line.includes('[W][')) div.className = 'W';
    else if (line.startsWith('[torvane-sim]')) div.className = 'sim';
    fragment.appendChild(div);
  }
  log.appendChild(fragment);
  while (log.childNodes.length > 4000) log.removeChild(log.firstChild);
  if (follow) log.scrollTop = log.scrollHeight;
}

function showState(s) {
  $('time').textContent = (s.time_ms || 0).toFixed(3) + ' ms';
  const badge = $('run-badge');
  badge.textContent = s.running ? 'run ' + s.runs + ': running' : (s.runs ? 'run ' + s.runs + ': ' + s.outcome : 'off');
  badge.className = 'badge ' + (s.running ? 'running' : 'stopped');
  $('pace-badge').textContent = s.paused ? 'paused' : ({ realtime: 'real time', x10: '×10', max: 'as fast as possible' }[s.speed] || s.speed);
  const stage = $('stage');
  stage.textContent = s.stage ? s.stage + (s.percent >= 0 && !s.stage.startsWith('Error') ? ' — ' + s.percent + '%' : '') : '—';
  stage.className = s.stage && s.stage.startsWith('Error') ? 'error' : '';
  $('bar').style.width = Math.max(0, s.percent) + '%';
  $('card').textContent = (s.card ? 'in the slot' : 'slot empty') + ' — ' + s.card_folder;
  $('power').textContent = (s.power || '').replace(/^  /gm, '') +
    'scenario: battery ' + s.battery + ', source ' + s.source + (s.flipped ? ' (cable flipped, CC2)' : '');
  $('faults').textContent = s.faults && s.faults.length ? s.faults.join(', ') : 'none';
  $('outcome').textContent = s.running ? 'running' : s.outcome;
  $('scenario').textContent = s.scenario || '(not recorded)';
}

async function poll() {
  if (fetching) return;
  fetching = true;
  try {
    const response = await fetch('/api/state?log=' + logEnd, { cache: 'no-store' });
    const data = await response.json();
    if (data.log) appendLog(data.log);
    logEnd = data.log_end;
    showState(data.state);
    if (data.oled !== oledVersion && data.oled > 0) { oledVersion = data.oled; drawPicture($('oled'), '/api/oled.png'); }
    if (data.front !== frontVersion && data.front > 0) { frontVersion = data.front; drawPicture($('front'), '/api/front.png'); }
    document.body.dataset.stage = data.state.stage || '';
  } catch (e) {
    $('run-badge').textContent = 'no connection';
  } finally {
    fetching = false;
  }
}

async function start() {
  const choices = await (await fetch('/api/choices')).json();
  const fill = (select, list) => {
    for (const item of list) {
      const option = document.createElement('option');
      option.value = item.name;
      option.textContent = item.name;
      option.title = item.help;
      select.appendChild(option);
    }
  };
  fill($('fault'), choices.faults);
  fill($('battery'), choices.batteries);
  fill($('source'), choices.sources);
  const help = () => {
    const f = choices.faults.find((x) => x.name === $('fault').value);
    $('fault-help').textContent = f ? f.help : '';
  };
  $('fault').addEventListener('change', help);
  help();
  for (const button of document.querySelectorAll('button[data-control]')) {
    button.addEventListener('click', () => control(button.dataset.control));
  }
  $('step').addEventListener('click', () => control('step ' + $('step-ms').value));
  $('pause-at-go').addEventListener('click', () => control('pause-at ' + $('pause-at').value));
  $('battery-go').addEventListener('click', () => control('battery ' + $('battery').value));
  $('source-go').addEventListener('click', () => control('source ' + $('source').value));
  $('fault-go').addEventListener('click', () => control('fault ' + $('fault').value));
  $('restart').addEventListener('click', () => control('restart ' + $('card-dir').value));
  setInterval(poll, 100);
  poll();
}

start();
