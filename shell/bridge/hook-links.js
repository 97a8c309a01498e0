// The page hook for links out of the site, by a click or through window.open, and
// empty pop-up addresses.

// A link that leaves the site: http or https to another origin, or mailto. It
// goes to the person's browser or mail program, not into the app's window.
function outsideUrl(u) {
  var url;
  try { url = new URLCtor(String(u), w.location.href); } catch (e) { return null; }
  if (url.protocol === 'mailto:') return url.href;
  if ((url.protocol === 'http:' || url.protocol === 'https:') && url.origin !== w.location.origin) return url.href;
  return null;
}

// Outside links through window.open; the outermost wrapper opens an empty
// pop-up for a missing address.
var pageOpen = w.open;
function openOutside(url) {
  var out = outsideUrl(url);
  if (out) {
    quiet('kl_open_url', { url: out });
    return null;
  }
  return apply(pageOpen, w, arguments);
}
w.open = function (url) {
  var args = [];
  for (var i = 0; i < arguments.length; i++) args.push(arguments[i]);
  if (url == null || url === '') args[0] = 'about:blank';
  return apply(openOutside, w, args);
};

function onOutsideClick(e) {
  if (e.defaultPrevented) return;
  var a = nearestLink(e.target);
  if (!a || a.hasAttribute('download')) return;
  var out = outsideUrl(a.href);
  if (!out) return;
  e.preventDefault();
  quiet('kl_open_url', { url: out });
}
onDocumentClick('__klLinksOut', onOutsideClick, false);
