// Injected by the end-to-end harness before the shell's own scripts (test builds only).
// It keeps the command entry for the test page as window.__klTestInvoke, then offers the
// same entry again so that the bridge still finds it.
(function () {
  'use strict';
  var w = window;
  if (typeof w.__klTakeEntry !== 'function') return;
  var invoke = w.__klTakeEntry();
  if (typeof invoke !== 'function') return;
  Object.defineProperty(w, '__klTestInvoke', { value: invoke, enumerable: false });
  Object.defineProperty(w, '__klTakeEntry', {
    configurable: true,
    enumerable: false,
    value: function () {
      delete w.__klTakeEntry;
      var once = invoke;
      invoke = undefined;
      return once;
    },
  });
})();
