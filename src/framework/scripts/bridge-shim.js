// The bridge's private world, in every frame: page script cannot reach this world's globals, the message handler,
// the origin read here or the document's name made here. It takes a call off its DOM event, adds this frame's origin
// and its document's name and posts it to the host; the answer, and what the host delivers to this document, go
// back on DOM events the page's bridge listens to.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var host = handlers && handlers.kovaInvoke;
  if (!host) return;
  var origin = self.origin;
  var inFrame = window !== window.top;
  // What this document makes and listens to is kept under this name, and a batch queued for it reaches no other
  // document; page script, which cannot read it, cannot claim another document's name either.
  function newName() {
    var words = new Uint32Array(4);
    crypto.getRandomValues(words);
    return Array.prototype.join.call(words, '-');
  }
  var documentId = newName();
  window.addEventListener('__kova_call', function (event) {
    var text = event.detail;
    if (typeof text !== 'string') return;
    var newline = text.indexOf('\n');
    if (newline < 0) return;
    var call;
    try { call = JSON.parse(text.slice(0, newline)); } catch (e) { return; }
    if (!call || typeof call.i !== 'string' || typeof call.c !== 'string') return;
    var id = call.i;
    var envelope = JSON.stringify({ o: origin, c: call.c, d: documentId });
    // The host answers every call as the text the promise is rejected with; anything else is the engine's own.
    host.postMessage(envelope + '\n' + text.slice(newline + 1)).then(function () {
      answer_(id, '500\n' + JSON.stringify('The command ended without an answer.'));
    }, function (error) {
      var answer = error && error.message;
      if (typeof answer === 'string' && /^[0-9]{3}\n/.test(answer)) answer_(id, answer);
      else answer_(id, '500\n' + JSON.stringify(String(answer || error)));
    });
  }, true);
  function answer_(id, text) {
    document.dispatchEvent(new CustomEvent('__kova_reply', { detail: id + '\n' + text }));
  }

  function take(text) {
    document.dispatchEvent(new CustomEvent('__kova_deliver', { detail: text }));
  }
  // The host hands every batch to the top frame's shim. One for a frame's document goes on to that frame's shim,
  // found through the frames as this world sees them: a frame of another origin keeps its shim out of reach (it
  // holds nothing to deliver), but the frames inside it are searched too.
  function shimOf(win, name) {
    for (var i = 0; i < win.length; i++) {
      var frame = win[i];
      var shim = null;
      try { shim = frame.__KOVA_SHIM__; } catch (e) {}
      if (shim && shim.named(name)) return shim;
      var inside = shimOf(frame, name);
      if (inside) return inside;
    }
    return null;
  }
  function deliver(text, name) {
    if (name === documentId) return take(text);
    var shim = shimOf(window, name);
    if (shim) shim.take(text);
  }
  function named(name) { return name === documentId; }
  Object.defineProperty(window, '__KOVA_SHIM__', {
    value: Object.freeze({ named: named, take: take, deliver: deliver })
  });

  // The host keeps a document's things from its start; a top document's end is the next one's commit, which the
  // host sees itself, but a frame's document goes without one (its frame navigates or is removed), so it says so.
  // A document back from the page cache starts afresh, under a new name: what it had went when it left. Events
  // that page script dispatches itself are not trusted and say nothing.
  function announce(notice) {
    // The host takes a notice without an answer to give.
    host.postMessage(JSON.stringify({ o: origin, d: documentId, n: notice, f: inFrame }) + '\n').catch(function () {});
  }
  announce('start');
  window.addEventListener('pageshow', function (event) {
    if (!event.isTrusted || !event.persisted) return;
    documentId = newName();
    announce('start');
  }, true);
  if (inFrame) {
    window.addEventListener('pagehide', function (event) {
      if (event.isTrusted) announce('end');
    }, true);
  }
})();
