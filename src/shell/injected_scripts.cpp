#include "shell/injected_scripts.hpp"

#include "core/product.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

#include <gio/gio.h>

#include <memory>

namespace kova::shell {

namespace {

// Links on chat-session pages that ask for a new window stay in this one, where the navigation hook decides; mail
// and telephone links go to the desktop.
constexpr std::string_view kChatLinkInterceptScript = R"JS((function () {
  'use strict';
  if (window.__KOVA_CHAT_LINK_INTERCEPT_INSTALLED__) return;
  window.__KOVA_CHAT_LINK_INTERCEPT_INSTALLED__ = true;

  function findInvoke() {
    var api = window.__KOVA__;
    if (api && api.core && typeof api.core.invoke === 'function') return api.core.invoke;
    var internals = window.__KOVA_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') return internals.invoke;
    return null;
  }

  function isChatSessionPage() {
    try {
      return location.pathname.indexOf('/app') === 0 && new URLSearchParams(location.search).has('chatId');
    } catch (e) {
      return false;
    }
  }

  function allowedDestination(raw) {
    try {
      var url = new URL(String(raw), location.href);
      var protocol = url.protocol.toLowerCase();
      if (protocol === 'http:' || protocol === 'https:' || protocol === 'mailto:' || protocol === 'tel:') return url;
    } catch (e) {}
    return null;
  }

  function go(text) {
    try { location.assign(text); } catch (e) {}
  }

  // True when the destination was taken over; the desktop call is not awaited.
  function handleDestination(raw) {
    var url = allowedDestination(raw);
    if (!url) return false;
    var text = url.href;
    var protocol = url.protocol.toLowerCase();
    if (protocol === 'mailto:' || protocol === 'tel:') {
      var invoke = findInvoke();
      if (!invoke) {
        go(text);
        return true;
      }
      try {
        Promise.resolve(invoke('open_in_browser', { url: text })).catch(function () { go(text); });
      } catch (e) {
        go(text);
      }
      return true;
    }
    go(text);
    return true;
  }

  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || !isChatSessionPage()) return;
    var node = event.target;
    if (node && node.nodeType !== 1) node = node.parentElement;
    if (!node || typeof node.closest !== 'function') return;
    var anchor = node.closest('a');
    if (!anchor) return;
    var target = anchor.getAttribute('target');
    if (target === null || target.toLowerCase() !== '_blank') return;
    var href = anchor.getAttribute('href');
    if (!href || href.charAt(0) === '#') return;
    if (handleDestination(href)) {
      event.preventDefault();
      event.stopPropagation();
    }
  }, true);

  function asText(value) {
    try { return String(value); } catch (e) { return ''; }
  }

  var previousOpen = window.open;
  window.open = function (url, target, features) {
    if (isChatSessionPage()) {
      var newWindow = typeof target !== 'string' || target === '' || target.toLowerCase() === '_blank';
      if (newWindow && url !== null && url !== undefined && asText(url) !== '') {
        handleDestination(url);
        return null;
      }
    }
    if (typeof previousOpen !== 'function') return null;
    return previousOpen.call(window, url, target, features);
  };
})();
)JS";

// The web app's page that waits for an e-mail verification offers no way out; this adds resend and sign-out actions.
constexpr std::string_view kWaitingOnVerificationPatch = R"JS((function () {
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
)JS";

// Covers the page while the configured server cannot be reached. Called with the logo's data URI and the host the
// detail line names.
constexpr std::string_view CONNECTIVITY_OVERLAY_SCRIPT = R"JS((function (logoDataUri, cloudHost) {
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

  function findInvoke() {
    var api = window.__KOVA__;
    if (api && api.core && typeof api.core.invoke === 'function') return api.core.invoke;
    var internals = window.__KOVA_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') return internals.invoke;
    return null;
  }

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
}))JS";

// In debug mode the page's console output and its uncaught errors go to the front-end debug log.
constexpr std::string_view kConsoleCaptureScript = R"JS((function () {
  'use strict';
  if (window.__KOVA_CONSOLE_CAPTURE__) return;
  window.__KOVA_CONSOLE_CAPTURE__ = true;

  function findInvoke() {
    var api = window.__KOVA__;
    if (api && api.core && typeof api.core.invoke === 'function') return api.core.invoke;
    var internals = window.__KOVA_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') return internals.invoke;
    return null;
  }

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
)JS";

// Alt on its own shows or hides the menu bar and F11 toggles full screen, as in other desktop windows.
constexpr std::string_view kMenuKeyHandlerScript = R"JS((function () {
  'use strict';
  if (window.__KOVA_MENU_KEY_HANDLER__) return;
  window.__KOVA_MENU_KEY_HANDLER__ = true;

  function findInvoke() {
    var api = window.__KOVA__;
    if (api && api.core && typeof api.core.invoke === 'function') return api.core.invoke;
    var internals = window.__KOVA_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') return internals.invoke;
    return null;
  }

  function call(command) {
    var invoke = findInvoke();
    if (!invoke) return;
    try {
      var pending = invoke(command);
      if (pending && typeof pending.catch === 'function') pending.catch(function () {});
    } catch (e) {}
  }

  // Whether the last keydown was Alt pressed on its own (not a repeat); any other key clears it.
  var altAlone = false;
  document.addEventListener('keydown', function (event) {
    altAlone = event.key === 'Alt' && !event.repeat;
    if (event.key === 'F11' && !event.repeat) {
      event.preventDefault();
      call('toggle_fullscreen');
    }
  }, true);
  document.addEventListener('keyup', function (event) {
    if (event.key === 'Alt' && altAlone) {
      altAlone = false;
      event.preventDefault();
      call('toggle_menu_bar');
    }
  }, true);
})();
)JS";

std::string build_overlay_source() {
  std::string source(CONNECTIVITY_OVERLAY_SCRIPT);
  source += "(";
  source += support::dump_compact(nlohmann::json(logo_data_uri()));
  source += ", ";
  source += support::dump_compact(nlohmann::json(default_cloud_host()));
  source += ");\n";
  return source;
}

}  // namespace

std::string_view injected_script_guard(InjectedScript script) {
  switch (script) {
    case InjectedScript::ChatLinkIntercept:
      return "__KOVA_CHAT_LINK_INTERCEPT_INSTALLED__";
    case InjectedScript::WaitingOnVerificationPatch:
      return "__KOVA_DESKTOP_WAITING_ON_VERIFICATION_PATCH__";
    case InjectedScript::ConnectivityOverlay:
      return "__KOVA_CONNECTIVITY_OVERLAY_INSTALLED__";
    case InjectedScript::ConsoleCapture:
      return "__KOVA_CONSOLE_CAPTURE__";
    case InjectedScript::MenuKeyHandler:
      return "__KOVA_MENU_KEY_HANDLER__";
  }
  return {};
}

const std::string& injected_script_source(InjectedScript script) {
  static const std::string chat_link(kChatLinkInterceptScript);
  static const std::string verification(kWaitingOnVerificationPatch);
  static const std::string console_capture(kConsoleCaptureScript);
  static const std::string menu_keys(kMenuKeyHandlerScript);
  switch (script) {
    case InjectedScript::ChatLinkIntercept:
      return chat_link;
    case InjectedScript::WaitingOnVerificationPatch:
      return verification;
    case InjectedScript::ConnectivityOverlay: {
      static const std::string overlay = build_overlay_source();
      return overlay;
    }
    case InjectedScript::ConsoleCapture:
      return console_capture;
    case InjectedScript::MenuKeyHandler:
      return menu_keys;
  }
  return menu_keys;
}

std::string default_cloud_host() {
  auto url = support::Url::parse(core::kCloudUrl);
  if (!url || url->hostname().empty()) return std::string(core::kCloudUrl);
  return std::string(url->hostname());
}

std::string logo_data_uri() {
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(
      g_resources_lookup_data("/cloud/kova/desktop/pages/logo.png", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr),
      &g_bytes_unref);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return "data:image/png;base64," + support::base64_encode(std::string_view(data, size));
}

}  // namespace kova::shell
