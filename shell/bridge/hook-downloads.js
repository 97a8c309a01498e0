// The page hook for the page's own downloads (blob: and data: links with a download
// attribute): saved through the save panel. Pages often revoke an object URL right
// after the click, so each blob is remembered for a minute after its revocation.

function isDownloadLink(a) {
  return !!a && a.hasAttribute('download') && /^(blob|data):/i.test(a.getAttribute('href').trim());
}

var blobs = new Map();
var urlCreate = URLCtor.createObjectURL;
var urlRevoke = URLCtor.revokeObjectURL;
if (typeof urlCreate === 'function') {
  URLCtor.createObjectURL = function (obj) {
    var url = apply(urlCreate, URLCtor, [obj]);
    if (apply(tagOf, obj, []) === '[object Blob]' || apply(tagOf, obj, []) === '[object File]') blobs.set(url, obj);
    return url;
  };
}
if (typeof urlRevoke === 'function') {
  URLCtor.revokeObjectURL = function (url) {
    var r = apply(urlRevoke, URLCtor, [url]);
    var key = String(url);
    if (blobs.has(key)) setT(function () { blobs.delete(key); }, 60000);
    return r;
  };
}

function blobBytes(blob) {
  if (typeof blob.arrayBuffer === 'function') return blob.arrayBuffer();
  return new P(function (resolve, reject) {
    var reader = new w.FileReader();
    reader.onload = function () { resolve(reader.result); };
    reader.onerror = function () { reject(reader.error); };
    reader.readAsArrayBuffer(blob);
  });
}

function saveDownload(a) {
  var name = a.getAttribute('download') || 'download';
  var url = a.getAttribute('href').trim();
  // The bytes are taken at the click, before the panel: the page may revoke
  // the URL or drop the blob while the person chooses.
  var blob = blobs.get(url);
  var bytes = guarded(function () {
    return blob ? blobBytes(blob) : w.fetch(url).then(function (r) { return r.arrayBuffer(); });
  });
  bytes.then(undefined, noop);
  saveDialog({ defaultPath: name }).then(function (path) {
    if (typeof path !== 'string' || !path) return undefined;
    return bytes.then(function (buf) { return writeFile(path, buf); });
  }).then(undefined, noop);
}

var anchorProto = w.HTMLAnchorElement && w.HTMLAnchorElement.prototype;
if (anchorProto) {
  var pageClick = anchorProto.click;
  // A detached anchor's click never reaches the document's listener.
  anchorProto.click = function () {
    if (isDownloadLink(this) && !this.isConnected) {
      saveDownload(this);
      return undefined;
    }
    return apply(pageClick, this, arguments);
  };
}

function onDownloadClick(e) {
  var a = nearestLink(e.target);
  if (!isDownloadLink(a)) return;
  e.preventDefault();
  saveDownload(a);
}
onDocumentClick('__klSaveDownloads', onDownloadClick, true);
