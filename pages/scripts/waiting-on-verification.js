// The web app's page that waits for an e-mail verification offers no way out; this adds resend and sign-out actions.
(function () {
  'use strict';
  if (window.__KOVA_DESKTOP_WAITING_ON_VERIFICATION_PATCH__) return;
  window.__KOVA_DESKTOP_WAITING_ON_VERIFICATION_PATCH__ = true;

  var PAGE_PATH = '/auth/waiting-on-verification';
  var PANEL_ID = 'kova-desktop-verification-actions';
  var PHRASE = "If you don't see anything";
  var REPLACEMENT = "If you don't see anything, request another verification email.";
  var EMAIL_PATTERN = /[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}/i;
  var STORAGE_PREFIX = 'kova-desktop:waiting-on-verification:';
  var RESEND_COOLDOWN_MS = 5 * 60 * 1000;
  var REFRESH_MS = 1000;
  var FAILURE_PREFIX = 'Failed to send verification email: ';

  function css(element, properties) {
    for (var name in properties) element.style.setProperty(name, properties[name]);
    return element;
  }

  function makeButton(label) {
    var button = document.createElement('button');
    button.type = 'button';
    button.textContent = label;
    return css(button, {
      'display': 'block', 'width': '100%', 'box-sizing': 'border-box', 'margin': '8px 0 0 0', 'padding': '10px 12px',
      'border-radius': '8px', 'border': '1px solid #d0d4dc', 'background': '#ffffff', 'color': '#1a1a2e',
      'font': '500 14px system-ui, sans-serif', 'cursor': 'pointer', 'opacity': '1'
    });
  }

  // Storage can be unavailable (private mode, sandboxed frames); the cooldown then lasts as long as the document.
  var memoryEnds = {};
  function readEnd(key) {
    var raw;
    try { raw = window.localStorage.getItem(key); } catch (e) { raw = memoryEnds[key]; }
    if (raw === null || raw === undefined) return 0;
    var end = Number(raw);
    return isFinite(end) && end > 0 ? end : 0;
  }
  function writeEnd(key, end) {
    memoryEnds[key] = String(end);
    try { window.localStorage.setItem(key, String(end)); } catch (e) {}
  }
  function clearEnd(key) {
    delete memoryEnds[key];
    try { window.localStorage.removeItem(key); } catch (e) {}
  }

  function formatRemaining(ms) {
    var seconds = Math.ceil(ms / 1000);
    var rest = seconds % 60;
    return Math.floor(seconds / 60) + ':' + (rest < 10 ? '0' : '') + rest;
  }

  function buildPanel(email) {
    var key = STORAGE_PREFIX + email.toLowerCase();
    var inFlight = false;

    function remainingMs() {
      var end = readEnd(key);
      if (!end) return 0;
      var left = Math.max(0, end - Date.now());
      if (left === 0) clearEnd(key);
      return left;
    }

    var panel = css(document.createElement('div'), {
      'position': 'fixed', 'top': '50%', 'left': '50%', 'transform': 'translate(-50%, -50%)',
      'z-index': '2147483647', 'width': 'calc(100vw - 32px)', 'max-width': '340px', 'box-sizing': 'border-box',
      'padding': '20px', 'border-radius': '12px', 'background': '#f7f8fa', 'color': '#1a1a2e',
      'box-shadow': '0 12px 40px rgba(0, 0, 0, 0.25)', 'font': '14px system-ui, sans-serif', 'text-align': 'left'
    });
    panel.id = PANEL_ID;
    var title = css(document.createElement('div'), { 'font-weight': '600', 'font-size': '16px', 'margin-bottom': '4px' });
    title.textContent = 'Verification options';
    var resend = makeButton('Resend email');
    var backToLogin = makeButton('Back to login');
    var createAccount = makeButton('Create a new account');
    var status = css(document.createElement('div'), { 'margin-top': '10px', 'min-height': '1.2em', 'font-size': '13px' });
    status.setAttribute('role', 'status');

    function setResend(disabled, label) {
      resend.disabled = disabled;
      resend.textContent = label;
      resend.style.setProperty('opacity', disabled ? '0.6' : '1');
      resend.style.setProperty('cursor', disabled ? 'not-allowed' : 'pointer');
    }
    function refresh() {
      if (inFlight) return setResend(true, 'Sending...');
      var left = remainingMs();
      if (left > 0) return setResend(true, 'Resend email in ' + formatRemaining(left));
      setResend(false, 'Resend email');
    }

    resend.addEventListener('click', function () {
      if (inFlight || remainingMs() > 0) return;
      inFlight = true;
      refresh();
      fetch('/api/auth/request-verify-token', {
        method: 'POST',
        credentials: 'include',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: email })
      }).then(function (response) {
        if (response.ok) {
          writeEnd(key, Date.now() + RESEND_COOLDOWN_MS);
          status.textContent = 'Verification email sent.';
          return;
        }
        return response.json().then(null, function () { return null; }).then(function (body) {
          var detail = body && typeof body.detail === 'string' && body.detail.trim() !== '' ? body.detail : null;
          status.textContent = FAILURE_PREFIX + (detail === null ? 'unknown error' : detail);
        });
      }).catch(function (error) {
        var message = error && typeof error.message === 'string' && error.message !== '' ? error.message : null;
        status.textContent = FAILURE_PREFIX + (message === null ? 'unknown error' : message);
      }).then(function () {
        inFlight = false;
        refresh();
      });
    });

    function leaveTo(path) {
      fetch('/auth/logout', { method: 'POST', credentials: 'include' }).catch(function () {}).then(function () {
        location.href = path + '?disableAutoRedirect=true';
      });
    }
    backToLogin.addEventListener('click', function () { leaveTo('/auth/login'); });
    createAccount.addEventListener('click', function () { leaveTo('/auth/signup'); });

    panel.appendChild(title);
    panel.appendChild(resend);
    panel.appendChild(backToLogin);
    panel.appendChild(createAccount);
    panel.appendChild(status);
    refresh();
    document.body.appendChild(panel);
    setInterval(refresh, REFRESH_MS);
  }

  function mount() {
    if (location.pathname !== PAGE_PATH) return;
    if (document.getElementById(PANEL_ID)) return;
    var body = document.body;
    if (!body) return;
    var match = EMAIL_PATTERN.exec(body.innerText || '');
    if (!match) return;
    // Document order puts an ancestor before its descendants, so this is the outermost element with the phrase.
    var candidates = document.querySelectorAll('div, p, span');
    var phraseElement = null;
    for (var i = 0; i < candidates.length && !phraseElement; i++) {
      if ((candidates[i].textContent || '').indexOf(PHRASE) !== -1) phraseElement = candidates[i];
    }
    if (!phraseElement) return;
    phraseElement.textContent = REPLACEMENT;
    buildPanel(match[0]);
  }

  function attempt() {
    try { mount(); } catch (e) {}
  }

  if (document.readyState === 'complete') {
    attempt();
  } else {
    window.addEventListener('load', attempt);
  }
  if (document.documentElement && typeof MutationObserver === 'function') {
    new MutationObserver(attempt).observe(document.documentElement, { childList: true, subtree: true });
  }
})();
