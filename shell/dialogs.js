// The page's confirm() in every shell window: the native question ("Ok" and "Cancel"),
// answered through a promise that resolves to true exactly when "Ok" was pressed. The
// native dialog is asked for in a task of its own, so the caller always gets the promise
// first and may take it with await or with then(). alert() stays the engine's: the shell
// shows it natively and the page does not wait for it.
(function () {
  'use strict';
  var w = window;
  var nativeConfirm = w.confirm;
  if (typeof nativeConfirm !== 'function') return;
  // Taken now, before any page script could replace them.
  var P = w.Promise;
  var later = w.setTimeout;
  var apply = Function.prototype.call.bind(Function.prototype.apply);
  w.confirm = function confirm() {
    var args = arguments;
    return new P(function (resolve) {
      later(function () {
        var answer = false;
        try {
          answer = apply(nativeConfirm, w, args) === true;
        } catch (e) {
          answer = false;
        }
        resolve(answer);
      }, 0);
    });
  };
})();
