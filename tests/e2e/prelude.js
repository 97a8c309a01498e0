// Injected by the end-to-end harness before the shell's own scripts (test builds only).
// It keeps the command entry for the test page as window.__klTestInvoke, then offers the
// same entry again so that the bridge still finds it.
(function () {
  'use strict';
  var w = window;
  var described = Object.getOwnPropertyDescriptor(w, '__klTakeEntry');
  if (!described || typeof described.value !== 'function') return;
  var take = described.value;
  var invoke = take();
  // What the test of the entry itself checks: how it was offered, and that it was offered once.
  var facts = {
    enumerable: described.enumerable,
    configurable: described.configurable,
    entryIsFunction: typeof invoke === 'function',
    goneAfterTaking: !('__klTakeEntry' in w),
    secondTake: typeof take(),
  };
  if (typeof invoke !== 'function') return;
  Object.defineProperty(w, '__klTestInvoke', { value: invoke, enumerable: false });
  Object.defineProperty(w, 'klTest', {
    enumerable: false,
    value: Object.freeze({
      invoke: invoke,
      entryFacts: Object.freeze(facts),
      report: function (what) { return invoke('kl_test_report', what); },
    }),
  });
  var offered = invoke;
  Object.defineProperty(w, '__klTakeEntry', {
    configurable: true,
    enumerable: false,
    value: function () {
      delete w.__klTakeEntry;
      var once = offered;
      offered = undefined;
      return once;
    },
  });
})();
