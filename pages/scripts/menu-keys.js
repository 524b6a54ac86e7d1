// Alt on its own shows or hides the menu bar and F11 toggles full screen, as in other desktop windows.
(function () {
  'use strict';
  if (window.__KOVA_MENU_KEY_HANDLER__) return;
  window.__KOVA_MENU_KEY_HANDLER__ = true;

  @KOVA_FIND_INVOKE@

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
