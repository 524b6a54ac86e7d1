// Shared by the hardening pages: reports to the serving stand-in, and invoke outcomes as values.
function report(kind, data) {
  return fetch('/report', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                            body: JSON.stringify(Object.assign({ kind: kind }, data || {})) });
}
async function outcome(promise) {
  try { return { ok: true, value: await promise }; } catch (e) { return { ok: false, error: String(e) }; }
}
function pause(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
async function gate(name) {
  for (;;) {
    const response = await fetch('/gate/' + name);
    if (response.ok) return;
    await pause(50);
  }
}
// Raw calls of the bridge's transport with bytes the bridge script itself would never send.
async function rawCall(name, bodyBytes) {
  try {
    const response = await fetch('kova://localhost/__ipc/' + name, {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'Kova-Invoke': '1' },
      body: bodyBytes === undefined ? undefined : new Uint8Array(bodyBytes) });
    const text = await response.text();
    let parsed = null;
    try { parsed = JSON.parse(text); } catch (e) { parsed = 'not JSON: ' + text; }
    return { status: response.status, body: parsed };
  } catch (e) {
    return { error: String(e) };
  }
}
function poisonImage() {
  return new Promise(function (resolve) {
    const image = new Image();
    image.onload = image.onerror = function () { resolve(true); };
    image.src = 'kova://localhost/__ipc/%FF';
  });
}
