// Links on chat-session pages that ask for a new window stay in this one, where the navigation hook decides; mail
// and telephone links go to the desktop.
(function () {
  'use strict';
  if (window.__KOVA_CHAT_LINK_INTERCEPT_INSTALLED__) return;
  window.__KOVA_CHAT_LINK_INTERCEPT_INSTALLED__ = true;

  @KOVA_FIND_INVOKE@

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
