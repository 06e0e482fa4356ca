// The operator's page: one WebSocket to the controller that served it. Frames are
// binary, a two-letter type first; the controller sends "ST" (status record), "CA"
// (CAT), "PA" (parameters), "SP" (spectrum chunks), "SO" (audio), "HB", "CF".
'use strict';

const $ = (id) => document.getElementById(id);
const enc = new TextEncoder();
const dec = new TextDecoder('latin1');
// An earlier page kept a remembered passphrase here, in clear: it is removed on load.
const OLD_STORE_KEY = 'tarvik.passphrase';

// Audio as the page announces it in its "CF" frame and uses for the microphone.
const AUDIO = { rate: 48000, channels: 2, captureBitrate: 32000, micBitrate: 32000, frameUs: 20000, depth: 0 };
const JITTER_S = 0.06;   // what the player keeps queued ahead
const MAX_QUEUE_S = 0.4; // beyond this a frame is dropped rather than played late
const HB_MS = 300;

const st = {
  ws: null, pass: '', wanted: false, loggedIn: false, retryMs: 1000, retryTimer: 0, hbTimer: 0,
  rtt: -1, freqHz: 0, status: null, swrPeak: 0, swrPeakAt: 0, fwdPeak: 0, fwdPeakAt: 0,
  spLine: null, spGot: 0, spLines: 0, errors: new Set(),
  decoder: null, decoded: 0, ctx: null, gain: null, nextTime: 0, listening: false, underruns: 0,
  mic: null, micFrames: 0, sessions: 0, drops: 0,
};

function frame(type, data) {
  const body = typeof data === 'string' ? enc.encode(data) : (data || new Uint8Array(0));
  const out = new Uint8Array(2 + body.length);
  out[0] = type.charCodeAt(0);
  out[1] = type.charCodeAt(1);
  out.set(body, 2);
  return out;
}

function send(type, data) {
  if (st.ws && st.ws.readyState === WebSocket.OPEN && st.loggedIn) st.ws.send(frame(type, data));
}

function be32(b, o) { return ((b[o] << 24) | (b[o + 1] << 16) | (b[o + 2] << 8) | b[o + 3]) >>> 0; }
function putBe32(b, o, v) { b[o] = v >>> 24; b[o + 1] = v >>> 16; b[o + 2] = v >>> 8; b[o + 3] = v; }

function setConn(text, cls) {
  const c = $('conn');
  c.textContent = text;
  c.className = 'conn ' + cls;
}

// ---- connection ----------------------------------------------------------

function connect() {
  clearTimeout(st.retryTimer);
  if (!st.pass) return;
  st.wanted = true;
  st.loggedIn = false;
  setConn('connecting', 'off');
  const ws = new WebSocket(`wss://${location.host}/`, ['chat']);
  ws.binaryType = 'arraybuffer';
  st.ws = ws;
  let opened = false;
  ws.onopen = () => {
    opened = true;
    setConn('logging in', 'off');
    ws.send(st.pass);  // the first text frame is the passphrase
  };
  ws.onmessage = (ev) => {
    if (!st.loggedIn) loggedIn(ws);
    if (ev.data instanceof ArrayBuffer) onFrame(new Uint8Array(ev.data));
  };
  ws.onclose = () => {
    if (st.ws !== ws) return;
    const was = st.loggedIn;
    st.loggedIn = false;
    st.ws = null;
    clearInterval(st.hbTimer);
    if (!st.wanted) { setConn('not connected', 'off'); return; }
    if (!was) {
      // Closed before anything came: a wrong passphrase, or the controller's back-off
      // after one (it then closes at once, before the TLS handshake ends).
      st.wanted = false;
      $('loginMsg').textContent = opened
        ? 'Passphrase refused. The controller waits before it takes this address again.'
        : 'The controller did not accept the connection (back-off after a refused passphrase, or not reachable). Try again in a few seconds.';
      setConn('refused', 'bad');
      showLogin(true);
      return;
    }
    st.drops++;
    setConn(`connection lost, retrying in ${Math.round(st.retryMs / 1000)} s`, 'bad');
    st.retryTimer = setTimeout(connect, st.retryMs);
    st.retryMs = Math.min(st.retryMs * 2, 16000);
  };
}

function loggedIn(ws) {
  st.loggedIn = true;
  st.sessions++;
  st.retryMs = 1000;
  setConn('connected', 'on');
  $('loginMsg').textContent = '';
  if ($('remember').checked) rememberPass(st.pass);
  showLogin(false);
  sendConfig();
  heartbeat();
  // The controller ends a session that stays silent for about 0.9 s.
  st.hbTimer = setInterval(heartbeat, HB_MS);
}

function disconnect() {
  st.wanted = false;
  clearTimeout(st.retryTimer);
  if (st.ws) st.ws.close();
  stopMic();
  showLogin(true);
  setConn('not connected', 'off');
}

function showLogin(on) {
  $('login').hidden = !on;
  $('main').hidden = on;
  $('logout').hidden = on;
}

function heartbeat() {
  const t = performance.now();
  const d = new Uint8Array(8);
  putBe32(d, 0, Math.floor(t / 1000));
  putBe32(d, 4, Math.round((t % 1000) * 1000));
  send('HB', d);
}

function sendConfig() {
  const d = new Uint8Array(22);
  putBe32(d, 2, AUDIO.captureBitrate);
  putBe32(d, 6, AUDIO.micBitrate);
  putBe32(d, 10, AUDIO.frameUs);
  putBe32(d, 14, AUDIO.frameUs);
  putBe32(d, 18, AUDIO.depth);
  send('CF', d);
}

// ---- frames from the controller -----------------------------------------

function onFrame(b) {
  if (b.length < 2) return;
  const type = String.fromCharCode(b[0], b[1]);
  const data = b.subarray(2);
  switch (type) {
    case 'ST': onStatus(data); break;
    case 'CA': onCat(dec.decode(data)); break;
    case 'PA': onParams(data); break;
    case 'SP': onSpectrum(data); break;
    case 'SO': onAudio(data); break;
    case 'HB':
      if (data.length >= 16) {
        const then = be32(data, 8) * 1000 + be32(data, 12) / 1000;
        st.rtt = performance.now() - then;
        $('rtt').textContent = `rtt ${st.rtt.toFixed(1)} ms`;
      }
      break;
    case 'CF': $('audioNote').textContent = `audio configured (${be32(data, 2)} bit/s, ${be32(data, 10) / 1000} ms frames)`; break;
  }
}

function field(rec, name) {
  const [pos, len] = STATUS_FIELDS[name];
  return rec.substr(pos, len).trim();
}

const TUNER = { N: 'none', B: 'bypass', T: 'in line' };

function onStatus(data) {
  if (data.length < STATUS_LEN) return;
  const rec = dec.decode(data.subarray(0, STATUS_LEN));
  const swr = parseFloat(field(rec, 'swr')) || 0;
  const fwd = parseFloat(field(rec, 'fwd')) || 0;
  // Reflected power from the forward power and the SWR: |G|^2 of the forward.
  const g = swr >= 1 ? (swr - 1) / (swr + 1) : 0;
  const refl = fwd * g * g;
  const now = performance.now();
  if (swr >= st.swrPeak || now - st.swrPeakAt > 2000) { st.swrPeak = swr; st.swrPeakAt = now; }
  if (fwd >= st.fwdPeak || now - st.fwdPeakAt > 2000) { st.fwdPeak = fwd; st.fwdPeakAt = now; }
  st.status = { swr, fwd, refl };
  $('fwd').textContent = fwd.toFixed(1);
  $('refl').textContent = refl.toFixed(1);
  $('swr').textContent = swr.toFixed(2);
  $('swrPeak').textContent = st.swrPeak.toFixed(2);
  $('pwrIn').textContent = (parseFloat(field(rec, 'pwrIn')) || 0).toFixed(1);
  $('band').textContent = field(rec, 'band') || '–';
  $('antenna').textContent = String(rec.charCodeAt(STATUS_FIELDS.antenna[0]) - 48 + 1);
  $('att').textContent = field(rec, 'att') === '0' ? 'off' : field(rec, 'att');
  $('bypass').textContent = field(rec, 'bypass') === '1' ? 'bypassed' : 'operating';
  $('tuner').textContent = (TUNER[field(rec, 'tuner')] || field(rec, 'tuner')) + (field(rec, 'tuning') === '1' ? ', tuning' : '');
  $('bank').textContent = field(rec, 'bank');
  $('temp').textContent = field(rec, 'temp') + ' °C';
  $('volt').textContent = field(rec, 'volt') + ' V';
  $('current').textContent = field(rec, 'current') + ' A';
  $('version').textContent = field(rec, 'version');
  // The newest error: '0' for none, else the code plus one as a byte value.
  const e = data[STATUS_FIELDS.error[0]];
  if (e === 48) {
    $('error').textContent = 'none';
  } else {
    const n = e - 1;
    const text = ERROR_TEXTS[n] !== undefined ? `${n}: ${ERROR_TEXTS[n]}` : `code ${n}`;
    $('error').textContent = text;
    if (!st.errors.has(text)) {
      st.errors.add(text);
      const li = document.createElement('li');
      li.textContent = `${new Date().toLocaleTimeString()} ${text}`;
      $('errors').prepend(li);
      while ($('errors').children.length > 8) $('errors').lastChild.remove();
    }
  }
  drawMeters();
}

function onCat(text) {
  const log = $('catLog');
  log.textContent = (text + '\n' + log.textContent).slice(0, 2000);
  for (const m of text.split(';')) {
    if (/^F[AB]\d{8,11}$/.test(m) && m[1] === 'A') setFreq(parseInt(m.slice(2), 10));
    else if (/^IF\d{11}/.test(m)) setFreq(parseInt(m.slice(2, 13), 10));
    else if (/^MD\d$/.test(m)) $('rigMode').textContent = CAT_MODES[m[2]] || '';
  }
}
const CAT_MODES = { 1: 'LSB', 2: 'USB', 3: 'CW', 4: 'FM', 5: 'AM', 6: 'FSK', 7: 'CW-R', 9: 'FSK-R' };

// A parameter message: byte 0 state bits (5: VFO B is the current one, 4: this message
// is VFO B's, 0: a frequency apart from both), bytes 1-8 the frequency as hex digits in
// the low four bits, byte 9 (bit 7 set) the mode in its low bits. The transceiver sends
// one message per VFO; the current one is shown, as the controller takes it.
const vfo = { A: 0, B: 0, modeA: -1, modeB: -1 };
function onParams(p) {
  if (p.length < 1) return;
  const bActive = (p[0] & 0x20) !== 0, isB = (p[0] & 0x10) !== 0, other = (p[0] & 0x01) !== 0;
  if (p.length >= 9) {
    let f = 0;
    for (let i = 1; i <= 8; i++) f = f * 16 + (p[i] & 0x0f);
    if (other) setFreq(f);
    else {
      vfo[isB ? 'B' : 'A'] = f;
      setFreq(bActive ? vfo.B : vfo.A);
    }
  }
  if (p.length > 9 && (p[9] & 0x80)) {
    vfo[isB ? 'modeB' : 'modeA'] = p[9] & 0x0f;
    const m = bActive ? vfo.modeB : vfo.modeA;
    if (m >= 0) $('rigMode').textContent = `mode ${m}`;
  }
}

function setFreq(hz) {
  if (!(hz > 0)) return;
  st.freqHz = hz;
  $('freq').textContent = (hz / 1000).toFixed(3) + ' kHz';
  $('freq').dataset.hz = String(hz);
}

function setTransceiverFreq(hz) {
  hz = Math.round(hz);
  if (!(hz > 0 && hz < 1e11)) return;
  send('CA', `FA${String(hz).padStart(11, '0')};`);
  send('CA', 'FA;');
}

// ---- meters -------------------------------------------------------------

function drawMeters() {
  const c = $('meters');
  const g = c.getContext('2d');
  const W = c.width, H = c.height;
  g.clearRect(0, 0, W, H);
  const s = st.status || { swr: 0, fwd: 0, refl: 0 };
  const fullW = niceScale(Math.max(st.fwdPeak, 10));
  const bars = [
    ['FWD', s.fwd / fullW, st.fwdPeak / fullW, `${s.fwd.toFixed(0)} W`, '#fa9600'],
    ['REF', s.refl / fullW, 0, `${s.refl.toFixed(1)} W`, '#e0443a'],
    ['SWR', swrScale(s.swr), swrScale(st.swrPeak), s.swr.toFixed(2), s.swr > 2 ? '#e0443a' : '#3fa858'],
  ];
  const bh = 34, gap = 20;
  g.font = '14px system-ui, sans-serif';
  bars.forEach(([name, v, peak, text, colour], i) => {
    const y = 14 + i * (bh + gap);
    g.fillStyle = '#9a968e';
    g.fillText(name, 6, y + 22);
    g.fillStyle = '#222';
    g.fillRect(50, y, W - 140, bh);
    g.fillStyle = colour;
    g.fillRect(50, y, (W - 140) * clamp01(v), bh);
    if (peak > 0) {
      g.fillStyle = '#fff';
      g.fillRect(50 + (W - 140) * clamp01(peak) - 2, y, 3, bh);
    }
    g.fillStyle = '#e8e6e1';
    g.fillText(text, W - 82, y + 22);
  });
  g.fillStyle = '#9a968e';
  g.fillText(`full scale ${fullW} W`, 50, H - 2);
}
function clamp01(v) { return Math.max(0, Math.min(1, v || 0)); }
function swrScale(s) { return s <= 1 ? 0 : Math.min(1, Math.log(s) / Math.log(5)); }
function niceScale(w) { for (const s of [10, 25, 50, 100, 250, 500, 1000, 1500, 2000]) if (w <= s) return s; return 5000; }

// ---- spectrum -----------------------------------------------------------

function onSpectrum(d) {
  if (d.length < 8) return;
  const total = be32(d, 0), offset = be32(d, 4);
  if (total === 0 || total > 65536 || offset >= total) return;
  if (!st.spLine || st.spLine.length !== total || offset === 0) { st.spLine = new Uint8Array(total); st.spGot = 0; }
  const n = Math.min(512, total - offset, d.length - 8);
  st.spLine.set(d.subarray(8, 8 + n), offset);
  st.spGot += n;
  if (offset + n >= total) {
    st.spLines++;
    $('spLines').textContent = String(st.spLines);
    drawSpectrum(st.spLine);
  }
}

function drawSpectrum(line) {
  const c = $('spectrum'), g = c.getContext('2d');
  const W = c.width, H = c.height;
  g.fillStyle = '#000';
  g.fillRect(0, 0, W, H);
  g.strokeStyle = '#333';
  for (let x = 0; x <= W; x += W / 8) { g.beginPath(); g.moveTo(x, 0); g.lineTo(x, H); g.stroke(); }
  g.strokeStyle = '#fa9600';
  g.beginPath();
  for (let x = 0; x < W; x++) {
    const v = line[Math.floor(x * line.length / W)];
    const y = H - 1 - (v / 255) * (H - 2);
    if (x === 0) g.moveTo(x, y); else g.lineTo(x, y);
  }
  g.stroke();
  g.strokeStyle = '#e8e6e1';
  g.beginPath(); g.moveTo(W / 2, 0); g.lineTo(W / 2, H); g.stroke();
  // The waterfall moves down one row per line.
  const wf = $('waterfall'), wg = wf.getContext('2d');
  wg.drawImage(wf, 0, 0, wf.width, wf.height - 1, 0, 1, wf.width, wf.height - 1);
  const row = wg.createImageData(wf.width, 1);
  for (let x = 0; x < wf.width; x++) {
    const v = line[Math.floor(x * line.length / wf.width)];
    row.data[x * 4] = Math.min(255, v * 2);
    row.data[x * 4 + 1] = Math.max(0, v * 2 - 160);
    row.data[x * 4 + 2] = v < 64 ? v * 2 : Math.max(0, 255 - v * 2);
    row.data[x * 4 + 3] = 255;
  }
  wg.putImageData(row, 0, 0);
}

function spanHz() { return Math.max(1, parseFloat($('span').value) || 48) * 1000; }

// ---- audio from the controller -------------------------------------------

function ensureDecoder() {
  if (st.decoder || typeof AudioDecoder === 'undefined') return st.decoder;
  st.decoder = new AudioDecoder({
    output: (ad) => { played(ad); ad.close(); },
    error: (e) => { $('audioNote').textContent = `decoder: ${e.message}`; st.decoder = null; },
  });
  st.decoder.configure({ codec: 'opus', sampleRate: AUDIO.rate, numberOfChannels: AUDIO.channels });
  return st.decoder;
}

let audioTs = 0;
function onAudio(d) {
  const decoder = ensureDecoder();
  if (!decoder) { $('audioNote').textContent = 'this browser has no WebCodecs audio decoder'; return; }
  if (decoder.state !== 'configured') return;
  decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: audioTs, data: d }));
  audioTs += AUDIO.frameUs;
}

function played(ad) {
  st.decoded++;
  const n = ad.numberOfFrames, ch = ad.numberOfChannels;
  const planes = [];
  let sum = 0;
  for (let c = 0; c < ch; c++) {
    const p = new Float32Array(n);
    ad.copyTo(p, { planeIndex: c, format: 'f32-planar' });
    planes.push(p);
    for (let i = 0; i < n; i++) sum += p[i] * p[i];
  }
  const rms = Math.sqrt(sum / Math.max(1, n * ch));
  if (st.decoded % 5 === 0 || st.decoded < 5) {
    $('audioFrames').textContent = String(st.decoded);
    $('audioLevel').textContent = rms > 0 ? (20 * Math.log10(rms)).toFixed(1) : '-inf';
  }
  if (!st.listening || !st.ctx) return;
  const ctx = st.ctx;
  const buf = ctx.createBuffer(ch, n, ad.sampleRate);
  planes.forEach((p, c) => buf.copyToChannel(p, c));
  const now = ctx.currentTime;
  if (st.nextTime < now + 0.005) { st.nextTime = now + JITTER_S; st.underruns++; }
  if (st.nextTime - now > MAX_QUEUE_S) return;
  const src = ctx.createBufferSource();
  src.buffer = buf;
  src.connect(st.gain);
  src.start(st.nextTime);
  st.nextTime += buf.duration;
  const latency = (st.nextTime - now) + (ctx.outputLatency || 0) + (ctx.baseLatency || 0) + Math.max(0, st.rtt) / 2000;
  $('audioLatency').textContent = (latency * 1000).toFixed(0);
}

function toggleListen() {
  if (!st.ctx) {
    st.ctx = new AudioContext({ sampleRate: AUDIO.rate, latencyHint: 'interactive' });
    st.gain = st.ctx.createGain();
    st.gain.connect(st.ctx.destination);
  }
  st.listening = !st.listening;
  if (st.listening) st.ctx.resume();
  st.nextTime = 0;
  $('listen').setAttribute('aria-pressed', String(st.listening));
  setVolume();
}

function setVolume() {
  if (!st.gain) return;
  st.gain.gain.value = $('mute').checked ? 0 : Math.pow(parseInt($('volume').value, 10) / 100, 2);
}

// ---- microphone to the controller ----------------------------------------

async function toggleMic() {
  if (st.mic) { stopMic(); return; }
  if (typeof AudioEncoder === 'undefined') { $('audioNote').textContent = 'this browser has no WebCodecs audio encoder'; return; }
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
  } catch (e) {
    $('audioNote').textContent = `microphone not allowed: ${e.message}`;
    return;
  }
  const ctx = new AudioContext({ sampleRate: AUDIO.rate });
  const encoder = new AudioEncoder({
    output: (chunk) => {
      const b = new Uint8Array(chunk.byteLength);
      chunk.copyTo(b);
      if (b.length + 2 > MAX_FRAME_DATA) return;
      send('SO', b);
      st.micFrames++;
      $('micFrames').textContent = String(st.micFrames);
    },
    error: (e) => { $('audioNote').textContent = `encoder: ${e.message}`; stopMic(); },
  });
  encoder.configure({ codec: 'opus', sampleRate: AUDIO.rate, numberOfChannels: AUDIO.channels, bitrate: AUDIO.micBitrate,
                      opus: { frameDuration: AUDIO.frameUs } });
  const source = ctx.createMediaStreamSource(stream);
  // A script processor keeps this to one file; the encoder makes the Opus frames.
  const proc = ctx.createScriptProcessor(1024, 1, 1);
  let ts = 0;
  proc.onaudioprocess = (ev) => {
    const mono = ev.inputBuffer.getChannelData(0);
    const planar = new Float32Array(mono.length * 2);
    planar.set(mono, 0);
    planar.set(mono, mono.length);
    encoder.encode(new AudioData({ format: 'f32-planar', sampleRate: ctx.sampleRate, numberOfFrames: mono.length,
                                   numberOfChannels: 2, timestamp: ts, data: planar }));
    ts += mono.length * 1e6 / ctx.sampleRate;
  };
  source.connect(proc);
  proc.connect(ctx.destination);
  st.mic = { stream, ctx, encoder, proc };
  $('mic').setAttribute('aria-pressed', 'true');
}

function stopMic() {
  if (!st.mic) return;
  const m = st.mic;
  st.mic = null;
  m.proc.disconnect();
  m.stream.getTracks().forEach((t) => t.stop());
  if (m.encoder.state !== 'closed') m.encoder.close();
  m.ctx.close();
  $('mic').setAttribute('aria-pressed', 'false');
}

// ---- controls -------------------------------------------------------------

// "Remember on this device" hands the passphrase to the browser's own password store
// (encrypted by the browser with the user's keyring), never to page storage in clear.
// A browser without that store remembers nothing, and the page says so.
function rememberPass(pass) {
  if (!('PasswordCredential' in window) || !navigator.credentials) {
    $('loginMsg').textContent = 'This browser has no password store: the passphrase is not remembered.';
    return;
  }
  const cred = new PasswordCredential({ id: 'operator', name: 'Tarvik operator', password: pass });
  navigator.credentials.store(cred).catch(() => {});
}

async function recallPass() {
  if (!('PasswordCredential' in window) || !navigator.credentials) return;
  try {
    const cred = await navigator.credentials.get({ password: true, mediation: 'optional' });
    if (cred && cred.password && !$('pass').value) {
      $('pass').value = cred.password;
      $('remember').checked = true;
    }
  } catch (e) { /* no stored credential */ }
}

function init() {
  localStorage.removeItem(OLD_STORE_KEY);
  recallPass();
  $('loginForm').addEventListener('submit', (e) => {
    e.preventDefault();
    st.pass = $('pass').value;
    $('loginMsg').textContent = '';
    connect();
  });
  $('logout').addEventListener('click', disconnect);
  $('freqForm').addEventListener('submit', (e) => {
    e.preventDefault();
    const khz = parseFloat($('freqIn').value.replace(',', '.'));
    if (khz > 0) setTransceiverFreq(khz * 1000);
  });
  $('catForm').addEventListener('submit', (e) => {
    e.preventDefault();
    let t = $('catIn').value.trim();
    if (!t) return;
    if (!t.endsWith(';')) t += ';';
    send('CA', t);
  });
  $('nextBank').addEventListener('click', () => send('ST', 'ZANTBANK'));
  document.querySelectorAll('[data-cmd]').forEach((b) => b.addEventListener('click', () => send('ST', b.dataset.cmd)));
  $('divideSet').addEventListener('click', () => {
    const v = parseInt($('divide').value, 10);
    if (v >= 1 && v <= 99) send('ST', `ZANTFD${String(v).padStart(2, '0')}`);
  });
  const sp = $('spectrum');
  sp.addEventListener('click', (e) => {
    if (!st.freqHz) return;
    const r = sp.getBoundingClientRect();
    const x = (e.clientX - r.left) / r.width;
    setTransceiverFreq(st.freqHz + (x - 0.5) * spanHz());
  });
  sp.addEventListener('keydown', (e) => {
    if (!st.freqHz) return;
    const step = e.shiftKey ? 1000 : 100;
    if (e.key === 'ArrowLeft') setTransceiverFreq(st.freqHz - step);
    else if (e.key === 'ArrowRight') setTransceiverFreq(st.freqHz + step);
    else return;
    e.preventDefault();
  });
  $('listen').addEventListener('click', toggleListen);
  $('volume').addEventListener('input', setVolume);
  $('mute').addEventListener('change', setVolume);
  $('mic').addEventListener('click', toggleMic);
  showLogin(true);
  drawMeters();
}

// For the browser test: what the page has decoded so far.
window.tarvikPage = { state: () => ({ loggedIn: st.loggedIn, decoded: st.decoded, micFrames: st.micFrames, spLines: st.spLines, freqHz: st.freqHz, rtt: st.rtt,
                                    sessions: st.sessions, drops: st.drops }) };

document.addEventListener('DOMContentLoaded', init);
