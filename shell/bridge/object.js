// The bridge object: every facility, less those the page flags leave out, frozen
// and defined with the page callbacks on the window.

var suite = flags.suite === true;
var liveOn = flags.live === true;
var mobile = flags.mobile === true;
var signInOn = flags.account !== false;

var bridge = {
  version: 1,
  info: info,
  deviceName: deviceName,
  startLog: startLog,
  openDialog: openDialog,
  saveDialog: saveDialog,
  openFolderDialog: openFolderDialog,
  readFile: readFile,
  writeFile: writeFile,
  createFileExclusive: createFileExclusive,
  removeFile: removeFile,
  stat: stat,
  listDir: listDir,
  launchFiles: launchFiles,
  onOpenFiles: onOpenFiles,
  links: links,
  windows: windows,
  popups: popups,
  sync: sync,
  account: account,
  cloud: cloud,
  updates: updates,
  live: live,
  renderNodes: makeRenderNodes(),
  engines: engines,
  printers: printers,
  scanners: scanners,
  devices: devices,
  machines: machines,
  liveNet: liveNet,
  plc: plc,
  control: control,
  connect: connect,
  ask: ask
};

if (!signInOn) {
  delete bridge.account;
  delete bridge.cloud;
  delete live.signIn;
}
if (!suite) {
  delete bridge.windows;
  delete bridge.control;
  delete bridge.links;
  delete bridge.devices;
}
if (!(suite && liveOn) || mobile) delete bridge.renderNodes;
if (!liveOn || mobile) delete bridge.scanners;
if (!(suite && liveOn)) delete bridge.live;
if (mobile) {
  delete bridge.printers;
  delete bridge.control;
  delete bridge.liveNet;
  delete bridge.engines;
  delete bridge.devices;
}
for (var name in bridge) {
  if (bridge[name] !== null && typeof bridge[name] === 'object') freeze(bridge[name]);
}

for (var cbName in pageCallbacks) {
  define(w, cbName, { value: pageCallbacks[cbName], writable: false, configurable: false, enumerable: false });
}
define(w, 'korvelinDesktop', { value: freeze(bridge), writable: false, configurable: false, enumerable: true });
if (suite && !mobile) {
  define(w, 'klStudioBridge', { value: freeze({ hostFetch: hostFetch }), writable: false, configurable: false, enumerable: true });
}
