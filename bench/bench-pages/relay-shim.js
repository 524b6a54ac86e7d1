// The bare shape of the page bridge's transport, for the baseline: a string on a DOM event from the page's world to
// this isolated world, posted to a message handler with reply, and the answer back on a DOM event. No checks, no
// command table: what is left of the bridge's cost beside this is the framework's.
(function () {
  'use strict';
  var host = window.webkit.messageHandlers.echo;
  window.addEventListener('__bench_call', function (event) {
    var text = event.detail;
    var newline = text.indexOf('\n');
    var id = text.slice(0, newline);
    host.postMessage(text.slice(newline + 1)).then(function (answer) {
      document.dispatchEvent(new CustomEvent('__bench_reply', { detail: id + '\n' + answer }));
    });
  }, true);
})();
