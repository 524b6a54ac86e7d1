// In debug mode the page's console output and its uncaught errors go to the front-end debug log.
(function () {
  'use strict';
  if (window.__KOVA_CONSOLE_CAPTURE__) return;
  window.__KOVA_CONSOLE_CAPTURE__ = true;

  @KOVA_FIND_INVOKE@

  // Never awaited; a refused call must not raise an unhandled rejection, which would be logged again.
  function send(level, message) {
    var invoke = findInvoke();
    if (!invoke) return;
    try {
      var pending = invoke('log_from_frontend', { level: level, message: message });
      if (pending && typeof pending.catch === 'function') pending.catch(function () {});
    } catch (e) {}
  }

  function plain(value) {
    try { return String(value); } catch (e) { return Object.prototype.toString.call(value); }
  }

  function describe(value) {
    if (value instanceof Error) return value.name + ': ' + value.message + '\n' + (value.stack || '');
    if (typeof value === 'string') return value;
    try {
      var json = JSON.stringify(value);
      if (json !== undefined) return json;
    } catch (e) {}
    return plain(value);
  }

  ['log', 'warn', 'error', 'info', 'debug'].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      try {
        if (typeof original === 'function') original.apply(console, arguments);
      } catch (e) {}
      try {
        var parts = [];
        for (var i = 0; i < arguments.length; i++) parts.push(describe(arguments[i]));
        send(level, parts.join(' '));
      } catch (e) {}
    };
  });

  window.addEventListener('error', function (event) {
    try {
      send('error', '[uncaught] ' + event.message + ' at ' + event.filename + ':' + event.lineno + ':' + event.colno);
    } catch (e) {}
  });
  window.addEventListener('unhandledrejection', function (event) {
    try {
      send('error', '[unhandled rejection] ' + plain(event.reason));
    } catch (e) {}
  });
})();
