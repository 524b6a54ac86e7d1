// Covers the page while the configured server cannot be reached. Called with the logo's data URI and the host the
// detail line names.
(function (logoDataUri, cloudHost) {
  'use strict';
  if (window.__KOVA_CONNECTIVITY_OVERLAY_INSTALLED__) return;
  window.__KOVA_CONNECTIVITY_OVERLAY_INSTALLED__ = true;
  // The bootstrap page shows its own offline state.
  if (window.__KOVA_IS_BOOTSTRAP_PAGE__) return;

  var EVENT = 'kova://connectivity-changed';
  var CHECK = 'check_server_reachable';
  var OFFLINE_DETAIL = 'No connection to ' + cloudHost;
  // A page whose calls the host refuses has no bridge for this purpose: its refusal says nothing about the server.
  var REFUSALS = ['Command ' + CHECK + ' is not allowed for this page', 'Command ' + CHECK + ' not found'];

  var dismissed = false;
  var reachable = true;
  var overlay = null;
  var banner = null;
  var detailLine = null;

  @KOVA_FIND_INVOKE@

  function css(element, properties) {
    for (var name in properties) element.style.setProperty(name, properties[name]);
    return element;
  }

  function element(tag, properties, text) {
    var node = css(document.createElement(tag), properties);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function buildOverlay() {
    var layer = element('div', {
      'position': 'fixed', 'top': '0', 'right': '0', 'bottom': '0', 'left': '0', 'z-index': '2147483647',
      'display': 'none', 'flex-direction': 'column', 'align-items': 'center', 'justify-content': 'center',
      'gap': '16px', 'margin': '0', 'padding': '24px', 'box-sizing': 'border-box',
      'background': 'linear-gradient(135deg, #1a1a2e 0%, #16213e 100%)', 'color': '#ffffff',
      'font-family': 'system-ui, -apple-system, "Segoe UI", sans-serif', 'text-align': 'center'
    });
    layer.id = '__kova_connectivity_overlay__';
    var dismiss = element('button', {
      'position': 'absolute', 'top': '16px', 'right': '16px', 'width': '32px', 'height': '32px', 'padding': '0',
      'border': 'none', 'border-radius': '16px', 'background': 'rgba(255, 255, 255, 0.1)', 'color': '#ffffff',
      'font-size': '16px', 'line-height': '32px', 'cursor': 'pointer'
    }, '\u2715');
    dismiss.id = '__kova_connectivity_dismiss__';
    dismiss.type = 'button';
    dismiss.title = 'Keep using Kova while reconnecting';
    dismiss.setAttribute('aria-label', 'Keep using Kova while reconnecting');
    dismiss.addEventListener('click', function () {
      dismissed = true;
      show();
    });
    layer.appendChild(dismiss);
    if (logoDataUri) {
      var logo = element('img', { 'width': '64px', 'height': '64px', 'border-radius': '14px', 'display': 'block' });
      logo.alt = 'Kova';
      logo.src = logoDataUri;
      layer.appendChild(logo);
    }
    layer.appendChild(element('div', { 'font-size': '24px', 'font-weight': '600' }, 'Reconnecting to Kova'));
    detailLine = element('div', { 'font-size': '15px', 'opacity': '0.7' }, 'Checking your connection\u2026');
    detailLine.id = '__kova_connectivity_detail__';
    layer.appendChild(detailLine);
    var ring = element('div', {
      'width': '32px', 'height': '32px', 'box-sizing': 'border-box', 'border-radius': '50%',
      'border': '3px solid rgba(255, 255, 255, 0.2)', 'border-top-color': '#ffffff'
    });
    // Web Animations need no style sheet, which a page's own policy may forbid.
    if (typeof ring.animate === 'function') {
      ring.animate([{ transform: 'rotate(0deg)' }, { transform: 'rotate(360deg)' }], { duration: 800, iterations: Infinity });
    }
    layer.appendChild(ring);
    var retry = element('button', {
      'padding': '8px 20px', 'border-radius': '8px', 'border': '1px solid rgba(255, 255, 255, 0.3)',
      'background': 'rgba(255, 255, 255, 0.1)', 'color': '#ffffff', 'font-size': '14px', 'cursor': 'pointer'
    }, 'Retry Now');
    retry.id = '__kova_connectivity_retry__';
    retry.type = 'button';
    retry.addEventListener('click', checkNow);
    layer.appendChild(retry);
    return layer;
  }

  function buildBanner() {
    var pill = element('button', {
      'position': 'fixed', 'right': '16px', 'bottom': '16px', 'z-index': '2147483646', 'display': 'none',
      'align-items': 'center', 'gap': '8px', 'margin': '0', 'padding': '8px 14px', 'border-radius': '999px',
      'border': '1px solid rgba(255, 255, 255, 0.15)', 'background': '#1a1a2e', 'color': '#ffffff',
      'font': '500 13px system-ui, sans-serif', 'box-shadow': '0 4px 16px rgba(0, 0, 0, 0.3)', 'cursor': 'pointer'
    });
    pill.id = '__kova_connectivity_banner__';
    pill.type = 'button';
    pill.appendChild(element('span', {
      'display': 'inline-block', 'width': '8px', 'height': '8px', 'border-radius': '50%', 'background': '#f5a623'
    }));
    pill.appendChild(document.createTextNode('Offline \u2014 reconnecting\u2026'));
    pill.addEventListener('click', function () {
      dismissed = false;
      show();
    });
    return pill;
  }

  function ensureElements() {
    var root = document.documentElement;
    if (!root) return false;
    if (!overlay) overlay = buildOverlay();
    if (!banner) banner = buildBanner();
    if (!overlay.isConnected) root.appendChild(overlay);
    if (!banner.isConnected) root.appendChild(banner);
    return true;
  }

  function show() {
    if (!ensureElements()) return;
    overlay.style.setProperty('display', !reachable && !dismissed ? 'flex' : 'none');
    banner.style.setProperty('display', !reachable && dismissed ? 'inline-flex' : 'none');
  }

  function record(isReachable, detail) {
    reachable = isReachable;
    if (isReachable) dismissed = false;
    if (ensureElements() && typeof detail === 'string') detailLine.textContent = detail;
    show();
  }

  function checkNow() {
    var invoke = findInvoke();
    if (!invoke) return;
    var pending;
    try {
      pending = Promise.resolve(invoke(CHECK));
    } catch (e) {
      pending = Promise.reject(e);
    }
    pending.then(function () {
      record(true);
    }, function (error) {
      if (REFUSALS.indexOf(String(error)) !== -1) return;
      record(false, OFFLINE_DETAIL);
    });
  }

  checkNow();
  var api = window.__KOVA__;
  if (api && api.event && typeof api.event.listen === 'function') {
    try {
      Promise.resolve(api.event.listen(EVENT, function (event) {
        var isReachable = Boolean(event && event.payload && event.payload.reachable);
        record(isReachable, isReachable ? undefined : OFFLINE_DETAIL);
      })).catch(function () {});
    } catch (e) {}
  }
})