function findInvoke() {
    var api = window.__KOVA__;
    if (api && api.core && typeof api.core.invoke === 'function') return api.core.invoke;
    var internals = window.__KOVA_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') return internals.invoke;
    return null;
  }