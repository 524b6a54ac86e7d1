// The page's side of the bridge, in the page's own world: window.__KOVA__ and window.__KOVA_INTERNALS__. A call goes
// to the shim of the bridge's private world as a string on a DOM event; only the shim can post it to the host, and
// it adds the frame's origin and its document's name itself.
(function () {
  'use strict';
  if (window.__KOVA_INTERNALS__) return;
  // Captured before any page script runs, so a page that replaces them cannot bend a call or a delivery.
  var parseJson = JSON.parse;
  var stringify = JSON.stringify;
  var PromiseCtor = Promise;
  var CustomEventCtor = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var indexOf = String.prototype.indexOf;
  var slice = String.prototype.slice;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var doc = document;

  var pending = Object.create(null);
  var nextCall = 1;
  var nextId = 1;
  var listeners = new Map();  // listener id -> {event, handler}
  var channels = new Map();   // channel id -> Channel

  // The shim's answer: "<call id>\n<status>\n<JSON value or error text>".
  listen.call(window, '__kova_reply', function (event) {
    var text = event.detail;
    if (typeof text !== 'string') return;
    var first = indexOf.call(text, '\n');
    var second = first < 0 ? -1 : indexOf.call(text, '\n', first + 1);
    if (second < 0) return;
    var id = slice.call(text, 0, first);
    var call = pending[id];
    if (!call) return;
    delete pending[id];
    var status = slice.call(text, first + 1, second);
    var body = slice.call(text, second + 1);
    var value = null;
    if (body.length) {
      try { value = parseJson(body); } catch (e) { value = body; }
    }
    if (status === '200') call[0](value); else call[1](value);
  }, true);

  function invoke(cmd, args) {
    var body;
    try {
      body = stringify(args === undefined ? {} : args);
    } catch (e) {
      return PromiseCtor.reject(String(e));
    }
    if (body === undefined) body = '';
    return new PromiseCtor(function (resolve, reject) {
      var id = String(nextCall++);
      pending[id] = [resolve, reject];
      var header = stringify({ c: String(cmd), i: id });
      dispatch.call(doc, new CustomEventCtor('__kova_call', { detail: header + '\n' + body }));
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
    if (!listeners.delete(id)) return PromiseCtor.resolve();
    return invoke('kova:event|unlisten', { event: event, id: id }).catch(function () {});
  }

  function listenTo(event, handler) {
    if (typeof event !== 'string' || typeof handler !== 'function') {
      return PromiseCtor.reject('listen needs an event name and a handler');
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
  listen.call(doc, 'mousedown', function (event) {
    if (event.button !== 0 || event.defaultPrevented || !event.target || !event.target.closest) return;
    if (!event.target.closest('[data-kova-drag-region]')) return;
    if (event.target.closest('button, input, textarea, select, option, a, [contenteditable]')) return;
    if (event.detail > 1) return;
    startDragging().catch(function () {});
  }, true);

  // A batch of events and channel values for this document, from the shim, which alone knows its name.
  listen.call(window, '__kova_deliver', function (event) {
    if (typeof event.detail !== 'string') return;
    var batch;
    try { batch = parseJson(event.detail); } catch (e) { return; }
    deliver(batch);
  }, true);

  var internals = freeze({ invoke: invoke });
  defineProperty(window, '__KOVA_INTERNALS__', { value: internals, configurable: false, writable: false });
  defineProperty(window, '__KOVA__', {
    value: freeze({
      core: freeze({ invoke: invoke, Channel: Channel }),
      window: freeze({ startDragging: startDragging }),
      event: freeze({
        listen: listenTo,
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
