// The page hook for native full screen of the root element: the window itself goes
// full screen, and the page sees the standard interface.

var docProto = w.Document.prototype;
var elementProto = w.Element.prototype;
var pageRequest = elementProto.requestFullscreen;
var pageExit = docProto.exitFullscreen;
var elementGetter = (Object.getOwnPropertyDescriptor(docProto, 'fullscreenElement') || {}).get;
var full = { element: null, pending: null, check: 0, resize: 0 };

function engineElement(doc) {
  return elementGetter ? apply(elementGetter, doc, []) : null;
}

function isFull() {
  return quiet('kl_is_fullscreen', {}).then(function (v) { return v === true; });
}

function fireChange() {
  var target = w.document.documentElement || w.document;
  target.dispatchEvent(new w.Event('fullscreenchange', { bubbles: true }));
}

function leftFullScreen() {
  full.element = null;
  if (full.check) clearI(full.check);
  full.check = 0;
  fireChange();
}

// Full screen left by the window's own controls: noticed by the periodic check
// or after the window stops resizing, never while a request is on its way.
function checkStillFull() {
  if (!full.element || full.pending) return;
  isFull().then(function (on) {
    if (!on && full.element && !full.pending) leftFullScreen();
  });
}

function enterFullScreen() {
  if (full.element) return P.resolve();
  if (full.pending) return full.pending;
  var root = w.document.documentElement;
  var tries = 0;
  full.pending = quiet('kl_set_fullscreen', { on: true }).then(function ask() {
    return isFull().then(function (on) {
      if (on) return true;
      tries++;
      if (tries >= 40) return false;
      return new P(function (resolve) { setT(resolve, 75); }).then(ask);
    });
  }).then(function (on) {
    full.pending = null;
    if (!on) throw new TypeErr('The window did not go full screen');
    full.element = root;
    full.check = setI(checkStillFull, 1000);
    fireChange();
  }, function (e) {
    full.pending = null;
    throw e;
  });
  return full.pending;
}

function exitFullScreen() {
  leftFullScreen();
  return quiet('kl_set_fullscreen', { on: false }).then(noop);
}

elementProto.requestFullscreen = function () {
  if (this === w.document.documentElement) return enterFullScreen();
  if (typeof pageRequest === 'function') return apply(pageRequest, this, arguments);
  return P.reject(new TypeErr('Full screen is not available'));
};
docProto.exitFullscreen = function () {
  if (this === w.document && full.element) return exitFullScreen();
  if (typeof pageExit === 'function' && engineElement(this)) return apply(pageExit, this, arguments);
  return P.reject(new TypeErr('Not in full screen'));
};
define(docProto, 'fullscreenElement', {
  configurable: true,
  enumerable: true,
  get: function () {
    if (this === w.document && full.element) return full.element;
    return engineElement(this);
  }
});
define(docProto, 'fullscreenEnabled', { configurable: true, enumerable: true, get: function () { return true; } });

w.addEventListener('resize', function () {
  if (!full.element) return;
  if (full.resize) clearT(full.resize);
  full.resize = setT(function () { full.resize = 0; checkStillFull(); }, 250);
});
w.addEventListener('keydown', function (e) {
  if (e.key !== 'Escape' || e.ctrlKey || e.metaKey || e.altKey || e.shiftKey || !full.element) return;
  exitFullScreen();
}, true);
