// The bridge's private world: page script cannot reach this world's globals, the message handler or the origin read
// here. It takes a call off its DOM event, adds this frame's origin and posts it to the host; the answer goes back
// on a DOM event the page's bridge listens to.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var host = handlers && handlers.kovaInvoke;
  if (!host) return;
  var origin = self.origin;
  window.addEventListener('__kova_call', function (event) {
    var text = event.detail;
    if (typeof text !== 'string') return;
    var newline = text.indexOf('\n');
    if (newline < 0) return;
    var call;
    try { call = JSON.parse(text.slice(0, newline)); } catch (e) { return; }
    if (!call || typeof call.i !== 'string' || typeof call.c !== 'string') return;
    var id = call.i;
    var envelope = JSON.stringify({ o: origin, c: call.c, d: typeof call.d === 'string' ? call.d : '' });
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
})();
