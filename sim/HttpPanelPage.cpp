// The virtual front panel's page, served as it is: no framework, nothing fetched from
// outside. The screen follows the frame counter of /state; keys and controls go over
// one WebSocket so that a press and its release arrive in order.
#include "sim/HttpPanel.h"

// Hands out one constant text holding the page's HTML, style and script. The @TOKEN@ mark in it
// stands where servedPage() is to give the run's token. In the browser, buttons, digit keys and
// station fields become short text lines that pass through send() to the socket, in the form
// HttpPanel::control() takes. Nothing is read back from the socket: poll() fetches /state, fills
// in the figures and asks for a new picture when the frame number has moved. A new control
// therefore needs its line understood by control(), and a new figure needs its field in the JSON
// of stateJson().
const char* HttpPanel::page()
{
    // The raw string ends at the first )PAGE" so the page must not contain that sequence. In the
    // script, held drops a repeated down or up of a key, and losing the window's focus releases
    // what is held. Lines sent before the socket opens wait in queue. The station fields are
    // filled from the first /state answer alone, so later polls do not overwrite typing. One
    // picture loads at a time: if frame 7 is loading while 8 and 9 appear, the next poll after it
    // fetches 9. The ?f= number makes each frame's address differ. The next poll is set 150 ms
    // after the last one finished, so polls never overlap.
    return R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="panel-token" content="@TOKEN@"><title>Tarvik virtual front panel</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body{background:#222;color:#ddd;font:14px sans-serif;margin:8px}
#panel{box-sizing:border-box;width:100%;max-width:824px;background:#111;padding:12px;border-radius:8px}
#screen{width:100%;max-width:800px;aspect-ratio:800/480;height:auto;display:block;background:#000;image-rendering:pixelated;touch-action:none}
#keys{display:flex;gap:6px;width:100%;max-width:800px;margin-top:10px}
.key{flex:1 1 0;min-width:0;height:44px;font-size:16px;background:#444;color:#eee;border:2px solid #666;border-radius:6px;cursor:pointer;user-select:none;touch-action:none}
.key.down{background:#2a6;border-color:#4c8}
fieldset{box-sizing:border-box;border:1px solid #555;margin-top:12px;width:100%;max-width:800px}
label{display:inline-block;margin:2px 14px 2px 0}
input[type=number]{width:110px}
#figures span{display:inline-block;min-width:120px}
#conn{margin-left:0.5em;font-weight:normal;color:#9c9}
#conn.down{color:#c66}
</style></head><body>
<div id="panel">
<img id="screen" alt="controller screen" src="/screen.png">
<div id="keys">
<button class="key" data-key="1">1</button><button class="key" data-key="2">2</button>
<button class="key" data-key="3">3</button><button class="key" data-key="4">4</button>
<button class="key" data-key="5">5</button><button class="key" data-key="6">6</button>
</div>
<fieldset><legend>Station</legend>
<label>Frequency Hz <input id="freq" type="number" step="1000" value="14200000"></label>
<label><input id="tx" type="checkbox"> Transmit</label>
<label>Drive W <input id="drive" type="number" step="0.1" min="0" value="0.5"></label>
<label>Load R,X <input id="load" type="text" size="8" value="50,0"></label>
<label>Heat sink &deg;C <input id="temp" type="number" step="1" value="25"></label>
</fieldset>
<fieldset id="figures"><legend>Live figures &middot; panel link: <span id="conn">connecting</span></legend>
<span>f <b id="f_freq">-</b> MHz</span><span>Fwd <b id="f_fwd">-</b> W</span>
<span>Refl <b id="f_refl">-</b> W</span><span>SWR <b id="f_swr">-</b></span>
<span>Board <b id="f_tb">-</b> &deg;C</span><span>Heat sink <b id="f_th">-</b> &deg;C</span>
<span>Screen <b id="f_screen">-</b></span>
</fieldset>
</div>
<script>
"use strict";
const ws = new WebSocket("ws://" + location.host + "/ws");
const queue = [];
function send(line){ if (ws.readyState === 1) ws.send(line); else queue.push(line); }
ws.onopen = () => { document.getElementById("conn").textContent = "connected"; while (queue.length) ws.send(queue.shift()); };
ws.onclose = () => { const c = document.getElementById("conn"); c.textContent = "disconnected"; c.classList.add("down"); };
const held = new Set();
function press(k, down){
  if (down === held.has(k)) return;
  if (down) held.add(k); else held.delete(k);
  document.querySelector('.key[data-key="' + k + '"]').classList.toggle("down", down);
  send((down ? "down " : "up ") + k);
}
for (const b of document.querySelectorAll(".key")) {
  const k = b.dataset.key;
  b.addEventListener("pointerdown", e => { b.setPointerCapture(e.pointerId); press(k, true); });
  b.addEventListener("pointerup", () => press(k, false));
  b.addEventListener("pointercancel", () => press(k, false));
}
document.addEventListener("keydown", e => {
  if (e.target.tagName === "INPUT" || e.repeat) return;
  if (e.key >= "1" && e.key <= "6") press(e.key, true);
});
document.addEventListener("keyup", e => { if (e.key >= "1" && e.key <= "6") press(e.key, false); });
window.addEventListener("blur", () => { for (const k of [...held]) press(k, false); });
document.getElementById("freq").addEventListener("change", e => send("freq " + e.target.value));
document.getElementById("tx").addEventListener("change", e => send("tx " + (e.target.checked ? "on" : "off")));
document.getElementById("drive").addEventListener("change", e => send("drive " + e.target.value));
document.getElementById("load").addEventListener("change", e => send("load " + e.target.value));
document.getElementById("temp").addEventListener("change", e => send("temp " + e.target.value));
const img = document.getElementById("screen");
let shown = -1, loading = false, first = true;
img.onload = img.onerror = () => { loading = false; };
function fix(v, n){ return Number(v).toFixed(n); }
async function poll(){
  try {
    const s = await (await fetch("/state", {cache: "no-store"})).json();
    document.getElementById("f_freq").textContent = fix(s.freq / 1e6, 4);
    document.getElementById("f_fwd").textContent = fix(s.fwd_w, 1);
    document.getElementById("f_refl").textContent = fix(s.refl_w, 1);
    document.getElementById("f_swr").textContent = s.swr >= 1 ? fix(s.swr, 2) : "-";
    document.getElementById("f_tb").textContent = fix(s.temp_board_c, 1);
    document.getElementById("f_th").textContent = fix(s.temp_heatsink_c, 1);
    document.getElementById("f_screen").textContent = s.screen;
    if (first) {
      first = false;
      document.getElementById("freq").value = Math.round(s.station_freq);
      document.getElementById("tx").checked = s.tx;
      document.getElementById("drive").value = s.drive_w;
    }
    if (s.frame !== shown && !loading) { shown = s.frame; loading = true; img.src = "/screen.png?f=" + s.frame; }
  } catch (e) {}
  setTimeout(poll, 150);
}
poll();
</script>
</body></html>
)PAGE";
}
