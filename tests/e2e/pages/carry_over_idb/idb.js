// IndexedDB as promises, for the carry-over pages.
function request(r) {
  return new Promise(function (resolve, reject) {
    r.onsuccess = function () { resolve(r.result); };
    r.onerror = function () { reject(r.error); };
  });
}

function openAt(name, version, upgrade) {
  return new Promise(function (resolve, reject) {
    var r = version === undefined ? indexedDB.open(name) : indexedDB.open(name, version);
    r.onupgradeneeded = function () { if (upgrade) upgrade(r.result); };
    r.onsuccess = function () { resolve(r.result); };
    r.onerror = function () { reject(r.error); };
  });
}

async function withStores(name, version, upgrade, work) {
  var db = await openAt(name, version, upgrade);
  try { return await work(db); } finally { db.close(); }
}

function put(db, store, records) {
  return new Promise(function (resolve, reject) {
    var tx = db.transaction(store, 'readwrite');
    var s = tx.objectStore(store);
    records.forEach(function (rec) { if (rec[0] === undefined) s.put(rec[1]); else s.put(rec[1], rec[0]); });
    tx.oncomplete = function () { resolve(); };
    tx.onerror = function () { reject(tx.error); };
  });
}

async function all(db, store) {
  var tx = db.transaction(store, 'readonly');
  var s = tx.objectStore(store);
  var keys = request(s.getAllKeys());
  var values = request(s.getAll());
  return { keys: await keys, values: await values, keyPath: s.keyPath, autoIncrement: s.autoIncrement,
    indexes: Array.prototype.map.call(s.indexNames, function (n) {
      var i = s.index(n);
      return { name: i.name, keyPath: i.keyPath, unique: i.unique, multiEntry: i.multiEntry };
    }) };
}
