// Shared by the page-script test pages: reports to the stand-in, waits on conditions and on the test's gates, and
// records the host commands the page calls (the page bridge shows each one on a DOM event; their answers are the
// bridge's alone).
window.e2e = (function () {
  'use strict';
  var realFetch = window.fetch.bind(window);
  var commands = [];
  window.addEventListener('__kova_call', function (event) {
    var text = String(event.detail);
    var newline = text.indexOf('\n');
    var header = {};
    try { header = JSON.parse(text.slice(0, newline)); } catch (e) { return; }
    var args = null;
    try { args = JSON.parse(text.slice(newline + 1) || 'null'); } catch (e) { args = null; }
    commands.push({ command: header.c, args: args });
  }, true);

  // keepalive: a report sent just before the page navigates away still arrives.
  function report(kind, data) {
    return realFetch('/report', {
      method: 'POST', keepalive: true, headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(Object.assign({ kind: kind }, data || {}))
    });
  }

  function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

  // performance.now, not Date.now: a page may replace Date.now to fix the clock of the script under test.
  async function waitFor(predicate, what, timeoutMs) {
    var end = performance.now() + (timeoutMs || 20000);
    for (;;) {
      var value;
      try { value = predicate(); } catch (e) { value = undefined; }
      if (value) return value;
      if (performance.now() > end) throw new Error('timed out waiting for ' + what);
      await sleep(50);
    }
  }

  async function gate(name) {
    for (;;) {
      var response = await realFetch('/gate/' + encodeURIComponent(name), { cache: 'no-store' });
      if (response.status === 200) return;
      await sleep(100);
    }
  }

  // The menu-key handler is the last script the page-load hook evaluates.
  function scriptsInstalled() {
    return waitFor(function () { return window.__KOVA_MENU_KEY_HANDLER__; }, 'the injected scripts');
  }

  function called(name) {
    return commands.filter(function (c) { return c.command === name; });
  }

  function visible(element) {
    return !!element && element.isConnected && getComputedStyle(element).display !== 'none';
  }

  function run(kind, body) {
    body().catch(function (error) { report(kind, { error: String((error && error.stack) || error) }); });
  }

  return { report: report, sleep: sleep, waitFor: waitFor, gate: gate, scriptsInstalled: scriptsInstalled,
           commands: commands, called: called, visible: visible, run: run };
})();
