// Shared by the frame test pages of the development origin: a call's outcome as a value, with or without a limit on
// how long it may take, waiting for a condition, and the steps a frame tells its page.
function outcome(promise) {
  return promise.then(function (v) { return { ok: true, value: v }; }, function (e) { return { ok: false, error: String(e) }; });
}
function within(promise, ms) {
  return Promise.race([outcome(promise), new Promise(function (resolve) {
    setTimeout(function () { resolve({ ok: false, error: 'no answer' }); }, ms);
  })]);
}
async function until(done, ms) {
  var end = Date.now() + ms;
  while (!done() && Date.now() < end) await new Promise(function (r) { setTimeout(r, 50); });
}
// Waits for a frame to say `kind` through fromFrame, or gives up after a while, so a step that never comes still
// ends the run.
var waiting = {};
function fromFrame(kind, data) { if (waiting[kind]) waiting[kind](data); }
function frameSays(kind) {
  return new Promise(function (resolve) {
    waiting[kind] = resolve;
    setTimeout(function () { resolve(null); }, 8000);
  });
}
