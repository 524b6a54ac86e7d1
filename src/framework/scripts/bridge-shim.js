// The bridge's private world, in every frame: page script cannot reach this world's globals, the message handler,
// the origin read here or the document's name made here. It takes the page bridge's calls off the port it hands that
// bridge at document start, adds this frame's origin and its document's name and posts them to the host; answers,
// and what the host delivers to this document, go back on the port, where no other script can dispatch or listen.
(function () {
  'use strict';
  // The engine runs this again after document.open(), in the same window, once it has erased every listener of the
  // window and the document: the document keeps its name and its port, and only what listened there listens again.
  if (window.__KOVA_SHIM__) return window.__KOVA_SHIM__.reopened();
  var handlers = window.webkit && window.webkit.messageHandlers;
  var host = handlers && handlers.kovaInvoke;
  if (!host) return;
  var origin = self.origin;
  var inFrame = window !== window.top;
  // A frame below a frame of another origin is that frame's, not its top page's, whatever its own origin: it holds
  // nothing and takes no place of the page's. An ancestor of another origin keeps its own origin out of reach.
  function belowAnotherOrigin() {
    for (var w = window; w !== w.top;) {
      w = w.parent;
      var theirs = null;
      try { theirs = w.origin; } catch (e) {}
      if (theirs !== origin) return true;
    }
    return false;
  }
  var embedded = belowAnotherOrigin();
  // What this document makes and listens to is kept under this name, and a batch queued for it reaches no other
  // document; page script, which cannot read it, cannot claim another document's name either.
  function newName() {
    var words = new Uint32Array(4);
    crypto.getRandomValues(words);
    return Array.prototype.join.call(words, '-');
  }
  var documentId = newName();

  // The port: an event target of this world that the page's bridge alone holds. It is handed over on the window
  // before any page script runs (whichever of the two scripts the engine runs first), and again only when asked
  // until the bridge says it has it.
  var port = new EventTarget();
  function handOver() { window.dispatchEvent(new MouseEvent('__kova_port', { relatedTarget: port })); }
  window.addEventListener('__kova_ask', handOver, true);
  port.addEventListener('__kova_taken', function () { window.removeEventListener('__kova_ask', handOver, true); });

  function post(text, reply) {
    var newline = text.indexOf('\n');
    if (newline < 0) return;
    var call;
    try { call = JSON.parse(text.slice(0, newline)); } catch (e) { return; }
    if (!call || typeof call.i !== 'string' || typeof call.c !== 'string') return;
    var id = call.i;
    var envelope = JSON.stringify({ o: origin, c: call.c, d: documentId, e: embedded });
    // The host answers every call as the text the promise is rejected with; anything else is the engine's own.
    host.postMessage(envelope + '\n' + text.slice(newline + 1)).then(function () {
      reply(id, '500\n' + JSON.stringify('The command ended without an answer.'));
    }, function (error) {
      var answer = error && error.message;
      if (typeof answer === 'string' && /^[0-9]{3}\n/.test(answer)) reply(id, answer);
      else reply(id, '500\n' + JSON.stringify(String(answer || error)));
    });
  }
  function answerBridge(id, text) { port.dispatchEvent(new CustomEvent('__kova_reply', { detail: id + '\n' + text })); }
  function answerDocument(id, text) {
    document.dispatchEvent(new CustomEvent('__kova_reply', { detail: id + '\n' + text }));
  }
  // The bridge's own calls come on the port; the same event then goes on the document, where the page's scripts
  // have always seen what the page asks for. A call some script dispatches on the document by hand is answered there,
  // to whoever listens, and never to the bridge.
  var fromBridge = null;
  port.addEventListener('__kova_call', function (event) {
    fromBridge = event;
    if (typeof event.detail === 'string') post(event.detail, answerBridge);
  });
  function calledByHand(event) {
    if (event === fromBridge || typeof event.detail !== 'string') return;
    post(event.detail, answerDocument);
  }

  function take(text) { port.dispatchEvent(new CustomEvent('__kova_deliver', { detail: text })); }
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

  // The host keeps a document's things from its start; a top document's end is the next one's commit, which the
  // host sees itself, but a frame's document goes without one (its frame navigates or is removed), so it says so.
  // A document back from the page cache starts afresh, under a new name: what it had went when it left. Events
  // that page script dispatches itself are not trusted and say nothing.
  function announce(notice) {
    // The host takes a notice without an answer to give.
    host.postMessage(JSON.stringify({ o: origin, d: documentId, n: notice, f: inFrame, e: embedded }) + '\n')
        .catch(function () {});
  }
  function restored(event) {
    if (!event.isTrusted || !event.persisted) return;
    documentId = newName();
    announce('start');
  }
  function left(event) {
    if (event.isTrusted) announce('end');
  }
  // Adding a listener that is already there changes nothing, so this may run any number of times.
  function listen() {
    window.addEventListener('__kova_call', calledByHand, true);
    window.addEventListener('pageshow', restored, true);
    if (inFrame) window.addEventListener('pagehide', left, true);
  }
  function reopened() {
    listen();
    port.dispatchEvent(new Event('__kova_reopened'));
  }
  Object.defineProperty(window, '__KOVA_SHIM__', {
    value: Object.freeze({ named: named, take: take, deliver: deliver, reopened: reopened })
  });
  listen();
  handOver();
  announce('start');
})();
