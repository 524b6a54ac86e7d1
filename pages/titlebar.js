// A draggable title bar for a page that loads this script: the window is undecorated, so the page draws its own.
(function () {
  'use strict';
  var TITLEBAR_ID = 'kova-desktop-titlebar';
  var TITLEBAR_HEIGHT = 36;
  var STYLE_ID = 'kova-desktop-titlebar-style';
  var VIEWPORT_VAR = '--kova-desktop-viewport-height';
  var DRAG_MARKER = 'data-kova-drag-region';
  var NO_DRAG = 'button, input, textarea, a, select, option';
  var startedAt = Date.now();
  var dark = null;

  @KOVA_FIND_INVOKE@

  function isDark() {
    var root = document.documentElement;
    return !!((root && root.classList.contains('dark')) || (document.body && document.body.classList.contains('dark')));
  }

  function styleBar(bar) {
    dark = isDark();
    bar.style.background = dark
      ? 'linear-gradient(180deg, rgba(18, 18, 18, 0.82), rgba(18, 18, 18, 0.72))'
      : 'linear-gradient(180deg, rgba(255, 255, 255, 0.94), rgba(255, 255, 255, 0.78))';
    bar.style.borderBottom = dark ? '1px solid rgba(255, 255, 255, 0.08)' : '1px solid rgba(0, 0, 0, 0.08)';
  }

  function startDrag(event) {
    if (event.button !== 0) return;
    if (event.target && event.target.closest && event.target.closest(NO_DRAG)) return;
    event.preventDefault();
    var fallback = function () {
      try {
        var api = window.__KOVA__ && window.__KOVA__.window;
        if (api && typeof api.startDragging === 'function') api.startDragging();
      } catch (e) { /* nothing else to try */ }
    };
    var invoke = findInvoke();
    if (!invoke) { fallback(); return; }
    try { invoke('start_drag_window').catch(fallback); } catch (e) { fallback(); }
  }

  function makeBar() {
    var bar = document.createElement('div');
    bar.id = TITLEBAR_ID;
    bar.setAttribute(DRAG_MARKER, '');
    var s = bar.style;
    s.position = 'fixed';
    s.top = '0';
    s.left = '0';
    s.right = '0';
    s.height = TITLEBAR_HEIGHT + 'px';
    s.zIndex = '999999';
    s.display = 'flex';
    s.alignItems = 'center';
    s.justifyContent = 'center';
    s.backdropFilter = 'blur(18px)';
    s.webkitBackdropFilter = 'blur(18px)';
    styleBar(bar);
    bar.addEventListener('mousedown', startDrag);
    return bar;
  }

  function mount() {
    if (!document.body) return;
    var bar = document.getElementById(TITLEBAR_ID);
    if (bar && bar.parentNode === document.body && document.body.firstChild === bar) return;
    if (bar) bar.remove();
    document.body.insertBefore(makeBar(), document.body.firstChild);
  }

  function addStyle() {
    if (document.getElementById(STYLE_ID)) return;
    var supportsDvh = window.CSS && CSS.supports && CSS.supports('height', '100dvh');
    var style = document.createElement('style');
    style.id = STYLE_ID;
    style.textContent =
      ':root { --kova-desktop-titlebar-height: ' + TITLEBAR_HEIGHT + 'px; ' +
      VIEWPORT_VAR + ': ' + (supportsDvh ? '100dvh' : '100vh') + '; ' +
      '--kova-desktop-safe-height: calc(var(' + VIEWPORT_VAR + ') - var(--kova-desktop-titlebar-height)); }\n' +
      'html, body { height: var(' + VIEWPORT_VAR + '); margin: 0; padding: 0; overflow: hidden; }\n' +
      'body { padding-top: var(--kova-desktop-titlebar-height); box-sizing: border-box; }\n' +
      'body > div#__next, body > div#root, body > main { height: var(--kova-desktop-safe-height); overflow: auto; }\n' +
      '.h-screen, .min-h-screen, .max-h-screen { height: var(--kova-desktop-safe-height) !important; ' +
      'min-height: var(--kova-desktop-safe-height) !important; max-height: var(--kova-desktop-safe-height) !important; }';
    (document.head || document.documentElement).appendChild(style);
  }

  function updateViewport() {
    var height = (window.visualViewport && window.visualViewport.height) ||
      (document.documentElement && document.documentElement.clientHeight) || window.innerHeight;
    document.documentElement.style.setProperty(VIEWPORT_VAR, height + 'px');
  }

  function followTheme() {
    var bar = document.getElementById(TITLEBAR_ID);
    if (bar && isDark() !== dark) styleBar(bar);
  }

  function scheduleThemeCheck() {
    followTheme();
    setTimeout(scheduleThemeCheck, Date.now() - startedAt < 30000 ? 300 : 2000);
  }

  function start() {
    addStyle();
    mount();
    updateViewport();
    window.addEventListener('resize', updateViewport);
    if (window.visualViewport) window.visualViewport.addEventListener('resize', updateViewport);
    var classWatcher = new MutationObserver(followTheme);
    classWatcher.observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
    if (document.body) classWatcher.observe(document.body, { attributes: true, attributeFilter: ['class'] });
    new MutationObserver(function () {
      if (!document.getElementById(TITLEBAR_ID) ||
          document.getElementById(TITLEBAR_ID).parentNode !== document.body) mount();
    }).observe(document.documentElement, { childList: true, subtree: true });
    setInterval(mount, 1500);
    scheduleThemeCheck();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
})();
