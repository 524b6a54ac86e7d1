// The page's side of the bridge, in the page's own world: window.__KOVA__ and window.__KOVA_INTERNALS__. Calls go to
// the shim of the bridge's private world, and their answers and what the host delivers come back, as events on a
// port that the shim hands to this script alone before any page script runs: no other script can dispatch on it or
// listen to it, and document.open(), which erases the listeners of the window and the document, leaves it alone.
(function () {
  'use strict';
  // After document.open() the engine runs this again in the same window, whose bridge is still the one made here.
  if (window.__KOVA_INTERNALS__) return;
  // Captured before any page script runs, so a page that replaces them cannot bend a call or read an answer.
  var parseJson = JSON.parse;
  var stringify = JSON.stringify;
  var PromiseCtor = Promise;
  var CustomEventCtor = CustomEvent;
  var EventCtor = Event;
  var EventTargetCtor = EventTarget;
  var detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var ignore = EventTarget.prototype.removeEventListener;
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
  function answered(event) {
    var text = detailOf.call(event);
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
  }

  function invoke(cmd, args) {
    var body;
    try {
      body = stringify(args === undefined ? {} : args);
    } catch (e) {
      return PromiseCtor.reject(String(e));
    }
    if (body === undefined) body = '';
    if (!port) return PromiseCtor.reject('Command ' + String(cmd) + ' is not allowed for this page');
    return new PromiseCtor(function (resolve, reject) {
      var id = String(nextCall++);
      pending[id] = [resolve, reject];
      var header = stringify({ c: String(cmd), i: id });
      var call = new CustomEventCtor('__kova_call', { detail: header + '\n' + body });
      dispatch.call(port, call);
      // The same call then goes on the document, where the page's scripts have always seen what the page asks for;
      // the shim runs it once, from the port.
      dispatch.call(doc, call);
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
  function pressed(event) {
    if (event.button !== 0 || event.defaultPrevented || !event.target || !event.target.closest) return;
    if (!event.target.closest('[data-kova-drag-region]')) return;
    if (event.target.closest('button, input, textarea, select, option, a, [contenteditable]')) return;
    if (event.detail > 1) return;
    startDragging().catch(function () {});
  }
  function listenToDocument() { listen.call(doc, 'mousedown', pressed, true); }

  // A batch of events and channel values for this document, from the shim, which alone knows its name.
  function delivered(event) {
    var text = detailOf.call(event);
    if (typeof text !== 'string') return;
    var batch;
    try { batch = parseJson(text); } catch (e) { return; }
    deliver(batch);
  }

  // The shim hands its port over on the window, either at once (when it ran first, answering this script's ask) or
  // when it starts; this script takes the first one and says so on the port, after which neither is heard again.
  var port = null;
  function takePort(event) {
    var given = event.relatedTarget;
    if (port || !(given instanceof EventTargetCtor)) return;
    port = given;
    ignore.call(window, '__kova_port', takePort, true);
    listen.call(port, '__kova_reply', answered);
    listen.call(port, '__kova_deliver', delivered);
    // The shim's word that document.open() erased the document's listeners.
    listen.call(port, '__kova_reopened', listenToDocument);
    dispatch.call(port, new EventCtor('__kova_taken'));
  }
  listen.call(window, '__kova_port', takePort, true);
  dispatch.call(window, new EventCtor('__kova_ask'));
  listenToDocument();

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
