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
// A call handed to the bridge's private half exactly as given, bypassing the page-side bridge: `header` is the
// envelope's text (the page-side bridge would write {"c": command, "i": id, "d": document}), `args` the arguments'.
// Gives {status, body}, or {silent: true} when nothing answers within two seconds.
var rawCalls = 0;
function rawCall(header, args) {
  return new Promise(function (resolve) {
    var id = 'raw-' + (++rawCalls);
    var done = false;
    function finish(value) {
      if (done) return;
      done = true;
      window.removeEventListener('__kova_reply', onReply, true);
      resolve(value);
    }
    function onReply(event) {
      if (typeof event.detail !== 'string' || event.detail.indexOf(id + '\n') !== 0) return;
      var rest = event.detail.slice(id.length + 1);
      var newline = rest.indexOf('\n');
      var body = rest.slice(newline + 1);
      var parsed;
      try { parsed = JSON.parse(body); } catch (e) { parsed = 'not JSON: ' + body; }
      finish({ status: Number(rest.slice(0, newline)), body: parsed });
    }
    window.addEventListener('__kova_reply', onReply, true);
    var envelope = typeof header === 'string' ? header.replace('@ID@', id) : JSON.stringify(Object.assign({ i: id }, header));
    document.dispatchEvent(new CustomEvent('__kova_call', { detail: envelope + '\n' + (args === undefined ? '{}' : args) }));
    setTimeout(function () { finish({ silent: true }); }, 2000);
  });
}
function poisonImage() {
  return new Promise(function (resolve) {
    const image = new Image();
    image.onload = image.onerror = function () { resolve(true); };
    image.src = 'kova://localhost/__ipc/%FF';
  });
}
