// The bridge script's parts and their join: the order names each part once, and the
// joined script gives the page every operation of every facility.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { partsDir, partOrder } from './bridge-source.mjs';
import { openShellPage } from './bridge-harness.mjs';

test('the order names every part once, from the one that opens the closure to the one that closes it', () => {
  const order = partOrder();
  const parts = readdirSync(partsDir).filter((f) => f.endsWith('.js'));
  assert.deepStrictEqual([...order].sort(), parts.sort());
  assert.deepStrictEqual([order[0], order.at(-1)], ['start.js', 'end.js']);
});

// What a page sees with every facility on: a function by its name, another value by its
// name and type, a facility by its members. A part joined after the bridge object is
// built leaves its facility undefined here.
function shape(value) {
  return Object.keys(value).sort().map((name) => {
    const v = value[name];
    if (typeof v === 'function') return name;
    if (v !== null && typeof v === 'object') return { [name]: shape(v) };
    return `${name}: ${typeof v}`;
  });
}

test('the joined bridge has every operation of every facility', () => {
  const { w, kd } = openShellPage({ flags: { account: true, suite: true, live: true } });
  assert.deepStrictEqual(shape(kd), [
    { account: ['cancel', 'closeWindow', 'onChange', 'open', 'openDevicePage', 'signIn', 'signOut', 'status'] },
    { ask: ['call', 'keyDelete', 'keyHas', 'keySet'] },
    { cloud: ['request'] },
    { connect: ['env', 'exists', 'mkdirp', 'read', 'rename', 'run', 'which', 'write'] },
    { control: ['dropSession', 'newToken', 'onRequest', 'server', 'start', 'stop'] },
    'createFileExclusive',
    'deviceName',
    { devices: ['hidBlocked', 'hidClose', 'hidList', 'hidOpen', 'hidRecv', 'hidRule', 'midiClose', 'midiList', 'midiOpen',
      'midiRecv'] },
    { engines: ['addonFind', 'addonPick', 'addonStart', 'bambuConnect', 'cancel', 'find', 'forget', 'list', 'open',
      'openList', 'pick', 'pickProject', 'project', 'result', 'send', 'start', 'status'] },
    'info',
    'launchFiles',
    { links: ['launch', 'onOpen'] },
    'listDir',
    { live: ['advertise', 'browse', 'encrypts: boolean', 'exportState', 'relay', 'relayStop', 'session', 'signIn',
      'startFrom', 'transport', 'unadvertise'] },
    { liveNet: ['close', 'open', 'recv', 'send'] },
    { machines: ['keyForget', 'keyHas', 'keySet', 'request'] },
    'onOpenFiles',
    'openDialog',
    'openFolderDialog',
    { plc: ['connect', 'disconnect', 'exchange', 'poll', 'respond', 'start', 'stop'] },
    { popups: ['restore'] },
    { printers: ['list', 'print'] },
    'readFile',
    'removeFile',
    { renderNodes: ['advertise', 'browse', 'connect', 'onConnection', 'onNodes', 'stopAdvertising'] },
    'saveDialog',
    { scanners: ['browse', 'request'] },
    { startLog: ['mark', 'summary', 'text'] },
    'stat',
    { sync: ['state'] },
    { updates: ['check', 'setAuto', 'status'] },
    'version: number',
    { windows: ['closeSelf', 'focus', 'focusHub', 'launchApps', 'list', 'onChange', 'onLaunchApp', 'open'] },
    'writeFile'
  ]);
  assert.deepStrictEqual(shape(w.klStudioBridge), ['hostFetch']);
});
