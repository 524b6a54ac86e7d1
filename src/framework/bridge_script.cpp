#include "framework/bridge_script.hpp"

namespace kova::framework {

std::string_view bridge_script() {
  static constexpr std::string_view script = R"JS((function () {
  'use strict';
  if (window.__KOVA_INTERNALS__) return;
  var IPC = 'kova://localhost/__ipc/';
  // Names this document to the host, so a batch queued for the document before a navigation is never taken by the
  // next one. Only the top frame, where deliveries arrive, sends it.
  var documentId = (function () {
    var words = new Uint32Array(4);
    crypto.getRandomValues(words);
    return Array.prototype.join.call(words, '-');
  })();
  var headers = { 'Content-Type': 'application/json', 'Kova-Invoke': '1' };
  if (window === window.top) headers['Kova-Document'] = documentId;
  var nextId = 1;
  var listeners = new Map();  // listener id -> {event, handler}
  var channels = new Map();   // channel id -> Channel

  function invoke(cmd, args) {
    var body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return fetch(IPC + encodeURIComponent(cmd), {
      method: 'POST',
      headers: headers,
      body: body
    }).then(function (response) {
      return response.text().then(function (text) {
        var value = null;
        if (text.length) {
          try { value = JSON.parse(text); } catch (e) { value = text; }
        }
        if (!response.ok) throw value;
        return value;
      });
    });
  }

  function Channel() {
    this.id = nextId++;
    this.onmessage = function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return { __kova_channel__: this.id }; };

  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) {
      var item = batch[i];
      if (item.c !== undefined) {
        var channel = channels.get(item.c);
        if (channel) {
          try { channel.onmessage(item.p); } catch (e) { console.error(e); }
        }
        continue;
      }
      listeners.forEach(function (entry, id) {
        if (entry.event !== item.e) return;
        try { entry.handler({ event: item.e, payload: item.p, id: id }); } catch (e) { console.error(e); }
      });
    }
  }

  function unlisten(event, id) {
    if (!listeners.delete(id)) return Promise.resolve();
    return invoke('kova:event|unlisten', { event: event, id: id }).catch(function () {});
  }

  function listen(event, handler) {
    if (typeof event !== 'string' || typeof handler !== 'function') {
      return Promise.reject('listen needs an event name and a handler');
    }
    var id = nextId++;
    listeners.set(id, { event: event, handler: handler });
    return invoke('kova:event|listen', { event: event, id: id }).then(function () {
      return function () { return unlisten(event, id); };
    }, function (error) {
      listeners.delete(id);
      throw error;
    });
  }

  function startDragging() { return invoke('kova:window|start_dragging', {}); }

  // Elements marked as drag regions move the window, as a native title bar would.
  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || event.defaultPrevented || !event.target || !event.target.closest) return;
    if (!event.target.closest('[data-kova-drag-region]')) return;
    if (event.target.closest('button, input, textarea, select, option, a, [contenteditable]')) return;
    if (event.detail > 1) return;
    startDragging().catch(function () {});
  }, true);

  function freeze(object) { return Object.freeze(object); }
  // Captured before any page script runs, so a page that replaces JSON.parse cannot see or bend deliveries.
  var parseJson = JSON.parse;
  function deliverJson(text, doc) {
    if (doc === documentId) deliver(parseJson(text));
  }
  var internals = freeze({ invoke: invoke, deliverJson: deliverJson });
  Object.defineProperty(window, '__KOVA_INTERNALS__', { value: internals, configurable: false, writable: false });
  Object.defineProperty(window, '__KOVA__', {
    value: freeze({
      core: freeze({ invoke: invoke, Channel: Channel }),
      window: freeze({ startDragging: startDragging }),
      event: freeze({
        listen: listen,
        unlisten: unlisten,
        emit: function (event, payload) {
          return invoke('kova:event|emit', { event: event, payload: payload === undefined ? null : payload });
        },
        emitTo: function (target, event, payload) {
          return invoke('kova:event|emit_to',
                        { target: target, event: event, payload: payload === undefined ? null : payload });
        }
      })
    }),
    configurable: false,
    writable: false
  });
})();
)JS";
  return script;
}

std::string_view frame_guard_script() {
  return "if (location.protocol === 'kova:' && window.top !== window) window.stop();";
}

std::string_view delivery_function_body() {
  return "if (window.__KOVA_INTERNALS__) window.__KOVA_INTERNALS__.deliverJson(b, d);";
}

}  // namespace kova::framework
