// Files: the panels, reading, writing and the person's files handed to the page.
// A page reaches only what the grant list holds; the shell checks every path.

function dialogOpts(o) { return o && typeof o === 'object' ? o : {}; }
function orNull(v) { return v == null ? null : v; }

function openDialog(o) {
  o = dialogOpts(o);
  return call('kl_open_dialog', { opts: { multiple: !!o.multiple, filters: o.filters || [], title: orNull(o.title) } });
}

function saveDialog(o) {
  o = dialogOpts(o);
  return call('kl_save_dialog', { opts: { defaultPath: orNull(o.defaultPath), filters: o.filters || [], title: orNull(o.title) } });
}

function openFolderDialog(o) {
  return call('kl_open_folder_dialog', { opts: { title: orNull(dialogOpts(o).title) } });
}

function readFile(path) { return call('kl_read_file', { path: text(path) }).then(asBytes); }

function writeBody(name, path, data) {
  var bytes = bytesOf(data);
  return guarded(function () { return call(name, wire(bytes), { 'x-kl-path': enc(path) }); });
}

function writeFile(path, data) {
  return writeBody('kl_write_file', path, data).then(function () { return undefined; });
}

function createFileExclusive(path, data) { return writeBody('kl_create_file_exclusive', path, data); }
function removeFile(path) { return call('kl_remove_file', { path: text(path) }); }
function stat(path) { return call('kl_stat', { path: text(path) }).then(orNull); }
function listDir(path) { return call('kl_list_dir', { path: text(path) }); }

function launchFiles() { return call('kl_launch_files', {}); }
function onOpenFiles(cb) { listen('open', cb); }
