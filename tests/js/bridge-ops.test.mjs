// What each operation of window.korvelinDesktop sends to the shell, and what the
// page gets back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openShellPage, plain, framedReply, settle } from './bridge-harness.mjs';

const bytes = (...b) => new Uint8Array(b);
const buf = (...b) => new Uint8Array(b).buffer;
const json = (name, args) => ({ name, headers: {}, args });
const raw = (name, body, headers) => ({ name, headers, body });
const enc = (v) => encodeURIComponent(typeof v === 'string' ? v : JSON.stringify(v));

// [operation, call, what the shell sends, the shell's answer, what the page gets]
const rows = [
  // The shell itself, files and dialogs.
  ['info', (k) => k.info(), json('kl_info', {}), { shell: '0.11.0' }, { shell: '0.11.0' }],
  ['deviceName, none answered', (k) => k.deviceName(), json('kl_device_name', {}), null, ''],
  ['deviceName', (k) => k.deviceName(), json('kl_device_name', {}), 'ann-pc', 'ann-pc'],
  ['startLog.mark', (k) => k.startLog.mark(3), json('kl_startlog_mark', { stage: '3' }), true, true],
  ['startLog.summary', (k) => k.startLog.summary(), json('kl_startlog_summary', {}), '{"runs":2}', { runs: 2 }],
  ['startLog.summary, unreadable', (k) => k.startLog.summary(), json('kl_startlog_summary', {}), '{runs', null],
  ['startLog.text', (k) => k.startLog.text(), json('kl_startlog_text', { previous: false }), null, ''],
  ['startLog.text of the previous run', (k) => k.startLog.text(true), json('kl_startlog_text', { previous: true }), 'run: begin', 'run: begin'],
  ['openDialog', (k) => k.openDialog({ multiple: 1, filters: [{ name: 'Drawings', extensions: ['kvd'] }] }),
    json('kl_open_dialog', { opts: { multiple: true, filters: [{ name: 'Drawings', extensions: ['kvd'] }], title: null } }), ['/a.kvd'], ['/a.kvd']],
  ['openDialog without options', (k) => k.openDialog(),
    json('kl_open_dialog', { opts: { multiple: false, filters: [], title: null } }), null, null],
  ['saveDialog', (k) => k.saveDialog({ defaultPath: 'plan.kvd', title: 'Save' }),
    json('kl_save_dialog', { opts: { defaultPath: 'plan.kvd', filters: [], title: 'Save' } }), '/home/ann/plan.kvd', '/home/ann/plan.kvd'],
  ['saveDialog without options', (k) => k.saveDialog(),
    json('kl_save_dialog', { opts: { defaultPath: null, filters: [], title: null } }), null, null],
  ['openFolderDialog', (k) => k.openFolderDialog(), json('kl_open_folder_dialog', { opts: { title: null } }), '/home/ann', '/home/ann'],
  ['readFile', (k) => k.readFile('/home/ann/a.kvd'), json('kl_read_file', { path: '/home/ann/a.kvd' }), buf(1, 2, 3), { bytes: [1, 2, 3] }],
  ['writeFile, free text in the path', (k) => k.writeFile('/home/ann/my plans/100% ñandú €.kvd', bytes(7, 8)),
    raw('kl_write_file', [7, 8], { 'x-kl-path': '%2Fhome%2Fann%2Fmy%20plans%2F100%25%20%C3%B1and%C3%BA%20%E2%82%AC.kvd' }), null, undefined],
  ['writeFile, a view inside a larger buffer', (k) => k.writeFile('/a', new DataView(buf(0, 1, 2, 3, 4), 1, 3)),
    raw('kl_write_file', [1, 2, 3], { 'x-kl-path': '%2Fa' }), null, undefined],
  ['writeFile, an array buffer', (k) => k.writeFile('/a', buf(9)), raw('kl_write_file', [9], { 'x-kl-path': '%2Fa' }), null, undefined],
  ['writeFile, no bytes', (k) => k.writeFile('/a', new Uint16Array(0)), raw('kl_write_file', [], { 'x-kl-path': '%2Fa' }), null, undefined],
  ['createFileExclusive', (k) => k.createFileExclusive('/a b', new Uint16Array([0x0102])),
    raw('kl_create_file_exclusive', [2, 1], { 'x-kl-path': '%2Fa%20b' }), false, false],
  ['removeFile', (k) => k.removeFile('/a'), json('kl_remove_file', { path: '/a' }), true, true],
  ['stat', (k) => k.stat('/a'), json('kl_stat', { path: '/a' }), { size: 4, mtime: 9 }, { size: 4, mtime: 9 }],
  ['stat of nothing', (k) => k.stat('/none'), json('kl_stat', { path: '/none' }), null, null],
  ['listDir', (k) => k.listDir('/d'), json('kl_list_dir', { path: '/d' }), [{ name: 'x', dir: false }], [{ name: 'x', dir: false }]],
  ['launchFiles', (k) => k.launchFiles(), json('kl_launch_files', {}), ['/a'], ['/a']],
  // Windows and the hub.
  ['links.launch', (k) => k.links.launch(), json('kl_links_launch', {}), [], []],
  ['windows.open', (k) => k.windows.open({ app: 'halvoric', paths: ['/a', 5] }),
    json('kl_windows_open', { args: { app: 'halvoric', paths: ['/a', '5'], search: '' } }), { id: 'app-halvoric-1' }, { id: 'app-halvoric-1' }],
  ['windows.open without options', (k) => k.windows.open(), json('kl_windows_open', { args: { app: '', paths: [], search: '' } }), { id: 'x' }, { id: 'x' }],
  ['windows.list', (k) => k.windows.list(), json('kl_windows_list', {}), [], []],
  ['windows.focus', (k) => k.windows.focus(7), json('kl_windows_focus', { id: '7' }), null, undefined],
  ['windows.focusHub', (k) => k.windows.focusHub(), json('kl_windows_focus_hub', {}), null, undefined],
  ['windows.closeSelf', (k) => k.windows.closeSelf(), json('kl_close_window', {}), null, undefined],
  ['windows.launchApps', (k) => k.windows.launchApps(), json('kl_launch_apps', {}), ['brenmoor'], ['brenmoor']],
  ['popups.restore', (k) => k.popups.restore(), json('kl_popup_restore', {}), ['Plan', 3], ['Plan', '3']],
  ['popups.restore, not a list', (k) => k.popups.restore(), json('kl_popup_restore', {}), { x: 1 }, []],
  // Account, cloud and updates.
  ['account.status', (k) => k.account.status(), json('kl_account_status', {}), { signedIn: false }, { signedIn: false }],
  ['account.signIn', (k) => k.account.signIn(), json('kl_account_sign_in', {}), null, null],
  ['account.cancel', (k) => k.account.cancel(), json('kl_account_cancel', {}), null, null],
  ['account.signOut', (k) => k.account.signOut(), json('kl_account_sign_out', {}), null, null],
  ['account.openDevicePage', (k) => k.account.openDevicePage(), json('kl_account_open_device', {}), null, null],
  ['account.open', (k) => k.account.open(), json('kl_account_window', {}), null, null],
  ['account.closeWindow', (k) => k.account.closeWindow(), json('kl_close_window', {}), null, undefined],
  ['updates.status', (k) => k.updates.status(), json('kl_updates_status', {}), { auto: true }, { auto: true }],
  ['updates.check', (k) => k.updates.check(), json('kl_updates_check', {}), 'none', 'none'],
  ['updates.setAuto', (k) => k.updates.setAuto(1), json('kl_updates_set_auto', { on: true }), null, null],
  // Live sessions and render nodes.
  ['live.session', (k) => k.live.session(), json('kl_live_session', {}), { running: false }, { running: false }],
  ['live.advertise a tag', (k) => k.live.advertise('ab', { app: 'korvelin' }), json('kl_live_advertise', { args: { tag: 'ab', app: 'korvelin' } }), null, null],
  ['live.advertise a room', (k) => k.live.advertise({ room: 'r1' }), json('kl_live_advertise', { args: { room: 'r1', app: '' } }), null, null],
  ['live.unadvertise', (k) => k.live.unadvertise(), json('kl_live_unadvertise', { args: { tag: '' } }), null, null],
  ['live.browse', (k) => k.live.browse('ab'), json('kl_live_browse', { args: { tag: 'ab', ms: 1500 } }), [], []],
  ['live.browse, short', (k) => k.live.browse({ room: 'r' }, 5), json('kl_live_browse', { args: { room: 'r', ms: 100 } }), [], []],
  ['live.browse, long', (k) => k.live.browse('ab', 60000), json('kl_live_browse', { args: { tag: 'ab', ms: 5000 } }), [], []],
  ['live.relay', (k) => k.live.relay('wss://korvelin.app/live/r', 't1'), json('kl_live_relay', { args: { url: 'wss://korvelin.app/live/r', ticket: 't1' } }), null, null],
  ['live.relayStop', (k) => k.live.relayStop(), json('kl_live_relay_stop', {}), null, null],
  ['live.exportState', (k) => k.live.exportState(), json('kl_live_export', {}), buf(0x81), { bytes: [0x81] }],
  ['live.startFrom', (k) => k.live.startFrom(bytes(0x81, 0xa0)), raw('kl_live_start_from', [0x81, 0xa0], {}), { running: true }, { running: true }],
  ['renderNodes.stopAdvertising', (k) => k.renderNodes.stopAdvertising(), json('kl_render_unadvertise', {}), null, null],
  ['renderNodes.browse', (k) => k.renderNodes.browse(), json('kl_render_browse', { args: { ms: 1500 } }), null, []],
  // Engines.
  ['engines.list', (k) => k.engines.list(), json('kl_engine_list', {}), [], []],
  ['engines.openList', (k) => k.engines.openList(), json('kl_engine_open_list', {}), [], []],
  ['engines.project', (k) => k.engines.project(), json('kl_engine_project', {}), null, null],
  ['engines.pickProject', (k) => k.engines.pickProject(), json('kl_engine_project_pick', {}), null, null],
  ['engines.find', (k) => k.engines.find('prusaslicer'), json('kl_engine_find', { engine: 'prusaslicer' }), {}, {}],
  ['engines.pick', (k) => k.engines.pick('orca'), json('kl_engine_pick', { engine: 'orca' }), {}, {}],
  ['engines.forget', (k) => k.engines.forget('orca'), json('kl_engine_forget', { engine: 'orca' }), null, null],
  ['engines.start', (k) => k.engines.start('prusaslicer', bytes(1), { layer: 0.2 }),
    raw('kl_engine_start', [1], { 'x-kl-engine': enc({ engine: 'prusaslicer', settings: { layer: 0.2 } }) }), 12, 12],
  ['engines.start without settings', (k) => k.engines.start('prusaslicer', bytes(1)),
    raw('kl_engine_start', [1], { 'x-kl-engine': enc({ engine: 'prusaslicer', settings: {} }) }), 13, 13],
  ['engines.status', (k) => k.engines.status(12), json('kl_engine_status', { job: 12 }), { state: 'running' }, { state: 'running' }],
  ['engines.cancel', (k) => k.engines.cancel(12), json('kl_engine_cancel', { job: 12 }), null, null],
  ['engines.result', (k) => k.engines.result(12), json('kl_engine_result', { job: 12 }), buf(4, 5), { bytes: [4, 5] }],
  ['engines.bambuConnect', (k) => k.engines.bambuConnect(bytes(1)), raw('kl_engine_bambu_connect', [1], { 'x-kl-name': 'plate' }), null, null],
  ['engines.bambuConnect, named', (k) => k.engines.bambuConnect(bytes(1), 'Plate 1 ü'),
    raw('kl_engine_bambu_connect', [1], { 'x-kl-name': enc('Plate 1 ü') }), null, null],
  ['engines.open', (k) => k.engines.open('usdview', bytes(2)),
    raw('kl_engine_open', [2], { 'x-kl-open': enc({ program: 'usdview', kind: 'usd', name: 'scene' }) }), '/d', '/d'],
  ['engines.open, glb', (k) => k.engines.open('system', bytes(2), { kind: 'glb', name: 'Tower' }),
    raw('kl_engine_open', [2], { 'x-kl-open': enc({ program: 'system', kind: 'glb', name: 'Tower' }) }), '/d', '/d'],
  ['engines.send', (k) => k.engines.send(bytes(3)), raw('kl_engine_send', [3], { 'x-kl-open': enc({ name: 'scene' }) }), '/p', '/p'],
  ['engines.addonFind', (k) => k.engines.addonFind(), { name: 'kl_engine_addon_find', headers: { 'x-kl-engine': enc({}) }, args: {} }, {}, {}],
  ['engines.addonPick', (k) => k.engines.addonPick({ id: 'cycles', exe: ['blender'] }),
    { name: 'kl_engine_addon_pick', headers: { 'x-kl-engine': enc({ id: 'cycles', exe: ['blender'] }) }, args: {} }, null, null],
  ['engines.addonStart', (k) => k.engines.addonStart({ id: 'cycles', name: 'Cycles' }, bytes(4), { spp: 64 }),
    raw('kl_engine_addon_start', [4], { 'x-kl-engine': enc({ id: 'cycles', name: 'Cycles', settings: { spp: 64 } }) }), 14, 14],
  // Devices and machines.
  ['printers.list', (k) => k.printers.list(), json('kl_printers_list', {}), { printers: [] }, { printers: [] }],
  ['printers.print', (k) => k.printers.print(bytes(0x25), { printer: 'Office', copies: 2.6, landscape: 1 }),
    raw('kl_print', [0x25], { 'x-kl-print': enc({ printer: 'Office', copies: 3, paper: '', landscape: true, title: '' }) }), 'request id', 'request id'],
  ['printers.print, no copies', (k) => k.printers.print(bytes(0x25), { copies: 0, title: 'Plan ñ' }),
    raw('kl_print', [0x25], { 'x-kl-print': enc({ printer: '', copies: 1, paper: '', landscape: false, title: 'Plan ñ' }) }), '', ''],
  ['printers.print, too many copies', (k) => k.printers.print(bytes(0x25), { copies: 500, paper: 'A4' }),
    raw('kl_print', [0x25], { 'x-kl-print': enc({ printer: '', copies: 99, paper: 'A4', landscape: false, title: '' }) }), '', ''],
  ['scanners.browse', (k) => k.scanners.browse(), json('kl_scanners_browse', { args: { ms: 2500 } }), [{ id: 's1' }], [{ id: 's1' }]],
  ['scanners.browse, short', (k) => k.scanners.browse(10), json('kl_scanners_browse', { args: { ms: 200 } }), null, []],
  ['scanners.browse, long', (k) => k.scanners.browse(10000), json('kl_scanners_browse', { args: { ms: 8000 } }), [], []],
  ['scanners.request', (k) => k.scanners.request('s1', undefined, '/eSCL/ScannerStatus'),
    json('kl_scanner_request', { args: { id: 's1', method: 'GET', path: '/eSCL/ScannerStatus', body: null } }),
    framedReply(200, { 'content-type': 'text/xml' }, 'ok'), { status: 200, headers: { 'content-type': 'text/xml' }, body: { bytes: [111, 107] } }],
  ['scanners.request, a job', (k) => k.scanners.request('s1', 'POST', '/eSCL/ScanJobs', '<x/>'),
    json('kl_scanner_request', { args: { id: 's1', method: 'POST', path: '/eSCL/ScanJobs', body: '<x/>' } }),
    framedReply(201, {}, ''), { status: 201, headers: {}, body: { bytes: [] } }],
  ['devices.hidList', (k) => k.devices.hidList(), json('kl_hid_list', {}), null, []],
  ['devices.midiList', (k) => k.devices.midiList(), json('kl_midi_list', {}), [{ id: 'm' }], [{ id: 'm' }]],
  ['devices.hidBlocked', (k) => k.devices.hidBlocked(), json('kl_hid_blocked', {}), 'x', 0],
  ['devices.hidRule', (k) => k.devices.hidRule(), json('kl_hid_rule', {}), null, ''],
  ['devices.hidOpen', (k) => k.devices.hidOpen(5), json('kl_hid_open', { id: '5' }), null, null],
  ['devices.hidClose', (k) => k.devices.hidClose('h'), json('kl_hid_close', { id: 'h' }), null, null],
  ['devices.hidRecv', (k) => k.devices.hidRecv('h'), json('kl_hid_recv', { id: 'h' }), [], []],
  ['devices.midiOpen', (k) => k.devices.midiOpen('m'), json('kl_midi_open', { id: 'm' }), null, null],
  ['devices.midiClose', (k) => k.devices.midiClose('m'), json('kl_midi_close', { id: 'm' }), null, null],
  ['devices.midiRecv', (k) => k.devices.midiRecv('m'), json('kl_midi_recv', { id: 'm' }), [], []],
  ['machines.request', (k) => k.machines.request({ method: 'post', url: 'http://10.0.0.7/api/files/local', machine: 'mk4',
    headers: { 'X-Api-Key': '{{key}}' }, body: 'G28' }),
  raw('kl_machine_request', [0x47, 0x32, 0x38], { 'x-kl-method': 'POST', 'x-kl-url': 'http://10.0.0.7/api/files/local',
    'x-kl-machine': 'mk4', 'x-kl-headers': '{"X-Api-Key":"{{key}}"}' }), framedReply(204, {}, ''), { status: 204, headers: {}, body: { bytes: [] } }],
  ['machines.request, plain', (k) => k.machines.request({ url: 'http://10.0.0.7/api/version' }),
    raw('kl_machine_request', [], { 'x-kl-method': 'GET', 'x-kl-url': 'http://10.0.0.7/api/version', 'x-kl-machine': '', 'x-kl-headers': '{}' }),
    framedReply(200, {}, '{}'), { status: 200, headers: {}, body: { bytes: [123, 125] } }],
  ['machines.keySet', (k) => k.machines.keySet('mk4', 'abc'), json('kl_machine_key_set', { id: 'mk4', key: 'abc' }), null, null],
  ['machines.keySet, for a host', (k) => k.machines.keySet('mk4', 'abc', '10.0.0.7:8080'),
    json('kl_machine_key_set', { id: 'mk4', key: 'abc', host: '10.0.0.7:8080' }), null, null],
  ['machines.keyHas', (k) => k.machines.keyHas('mk4'), json('kl_machine_key_has', { id: 'mk4' }), true, true],
  ['machines.keyForget', (k) => k.machines.keyForget('mk4'), json('kl_machine_key_forget', { id: 'mk4' }), null, null],
  ['liveNet.open', (k) => k.liveNet.open({ protocol: 'modbus', host: '10.0.0.5', port: 502.4 }),
    json('kl_live_net_open', { protocol: 'modbus', host: '10.0.0.5', port: 502 }), 3, 3],
  ['liveNet.open, default port', (k) => k.liveNet.open({ protocol: 'mqtt', host: 'broker' }),
    json('kl_live_net_open', { protocol: 'mqtt', host: 'broker', port: null }), 4, 4],
  ['liveNet.send', (k) => k.liveNet.send(3, [1, 256, 257, -1]), json('kl_live_net_send', { id: 3, bytes: [1, 0, 1, 255] }), null, null],
  ['liveNet.send, bytes', (k) => k.liveNet.send('3', bytes(9, 8)), json('kl_live_net_send', { id: 3, bytes: [9, 8] }), null, null],
  ['liveNet.recv', (k) => k.liveNet.recv(3), json('kl_live_net_recv', { id: 3, waitMs: 1000 }), [1, 2], { bytes: [1, 2] }],
  ['liveNet.recv, wait not given', (k) => k.liveNet.recv(3, null), json('kl_live_net_recv', { id: 3, waitMs: 1000 }), [], { bytes: [] }],
  ['liveNet.recv, no wait', (k) => k.liveNet.recv(3, 0), json('kl_live_net_recv', { id: 3, waitMs: 1 }), null, { bytes: [] }],
  ['liveNet.recv, long wait', (k) => k.liveNet.recv(3, 60000.7), json('kl_live_net_recv', { id: 3, waitMs: 5000 }), [], { bytes: [] }],
  ['liveNet.close', (k) => k.liveNet.close(3), json('kl_live_net_close', { id: 3 }), 1, true],
  ['plc.start', (k) => k.plc.start('1502'), json('kl_plc_start', { port: 1502 }), { port: 1502 }, { port: 1502 }],
  ['plc.start, no port', (k) => k.plc.start(), json('kl_plc_start', { port: 0 }), { port: 47615 }, { port: 47615 }],
  ['plc.connect', (k) => k.plc.connect('127.0.0.1', 1502.6), json('kl_plc_connect', { host: '127.0.0.1', port: 1503 }), null, null],
  ['plc.poll', (k) => k.plc.poll(), json('kl_plc_poll', {}), [], []],
  ['plc.stop', (k) => k.plc.stop(), json('kl_plc_stop', {}), null, null],
  ['plc.disconnect', (k) => k.plc.disconnect(), json('kl_plc_disconnect', {}), null, null],
  ['plc.respond', (k) => k.plc.respond(1, [1, 0x1ff]), json('kl_plc_respond', { id: 1, bytes: [1, 255] }), null, null],
  ['plc.respond, nothing', (k) => k.plc.respond(1), json('kl_plc_respond', { id: 1, bytes: null }), null, null],
  ['plc.exchange', (k) => k.plc.exchange(bytes(0, 1, 0, 0, 0, 6)), json('kl_plc_exchange', { bytes: [0, 1, 0, 0, 0, 6] }), [0], [0]],
  // AI integration.
  ['control.start', (k) => k.control.start(), json('kl_control_start', {}), { running: true }, { running: true }],
  ['control.stop', (k) => k.control.stop(), json('kl_control_stop', {}), null, null],
  ['control.server', (k) => k.control.server(), json('kl_control_server', {}), {}, {}],
  ['control.newToken', (k) => k.control.newToken(), json('kl_control_new_token', {}), 't', 't'],
  ['control.dropSession', (k) => k.control.dropSession(5), json('kl_control_drop_session', { id: '5' }), true, true],
  ['connect.env', (k) => k.connect.env(), json('kl_connect_env', {}), {}, {}],
  ['connect.exists', (k) => k.connect.exists('/h/.cursor'), json('kl_connect_exists', { path: '/h/.cursor' }), false, false],
  ['connect.read', (k) => k.connect.read('/h/.cursor/mcp.json'), json('kl_connect_read', { path: '/h/.cursor/mcp.json' }), '{}', '{}'],
  ['connect.mkdirp', (k) => k.connect.mkdirp('/h/.cursor'), json('kl_connect_mkdirp', { path: '/h/.cursor' }), null, null],
  ['connect.write', (k) => k.connect.write('/h/a.json', 5), json('kl_connect_write', { path: '/h/a.json', text: '5' }), null, null],
  ['connect.rename', (k) => k.connect.rename('/h/a.tmp', '/h/a.json'), json('kl_connect_rename', { from: '/h/a.tmp', to: '/h/a.json' }), null, null],
  ['connect.which', (k) => k.connect.which('claude'), json('kl_connect_which', { cmd: 'claude' }), null, null],
  ['connect.run', (k) => k.connect.run('claude', ['mcp', 1]), json('kl_connect_run', { cmd: 'claude', args: ['mcp', '1'] }), { code: 0, out: '' }, { code: 0, out: '' }],
  ['connect.run without arguments', (k) => k.connect.run('claude'), json('kl_connect_run', { cmd: 'claude', args: [] }), { code: 1, out: '' }, { code: 1, out: '' }],
  ['ask.keySet', (k) => k.ask.keySet('openai', 'sk-1'), json('kl_ask_key_set', { name: 'openai', secret: 'sk-1' }), null, null],
  ['ask.keyHas', (k) => k.ask.keyHas('openai'), json('kl_ask_key_has', { name: 'openai' }), true, true],
  ['ask.keyDelete', (k) => k.ask.keyDelete('openai'), json('kl_ask_key_delete', { name: 'openai' }), null, null],
  ['ask.call', (k) => k.ask.call({ provider: 'openai', baseUrl: 'https://api.openai.com', keyName: 'openai', path: '/v1/chat/completions', body: { model: 'm' } }),
    json('kl_ask_call', { provider: 'openai', baseUrl: 'https://api.openai.com', keyName: 'openai',
      request: { path: '/v1/chat/completions', headers: {}, body: { model: 'm' } } }), { status: 200 }, { status: 200 }],
  ['ask.call, a request object', (k) => k.ask.call({ provider: 'anthropic', request: { path: '/v1/messages', headers: { 'anthropic-version': '1' } } }),
    json('kl_ask_call', { provider: 'anthropic', baseUrl: '', keyName: '',
      request: { path: '/v1/messages', headers: { 'anthropic-version': '1' }, body: null } }), { status: 0 }, { status: 0 }]
];

for (const [label, op, sent, answer, expected] of rows) {
  test(`${label} sends its command and hands over the answer`, async () => {
    const page = openShellPage({ flags: { suite: true }, answer: () => answer });
    const got = await op(page.kd);
    assert.deepStrictEqual(page.calls, [sent]);
    assert.deepStrictEqual(plain(got), expected);
  });
}

test('byte answers reach the page as a Uint8Array over the answered buffer', async () => {
  const page = openShellPage({ answer: () => buf(1, 2) });
  const got = await page.kd.readFile('/a');
  assert.equal(Object.prototype.toString.call(got), '[object Uint8Array]');
});

test('hostFetch reads the framed reply into ok, status, text and json', async () => {
  const cases = [
    [200, '{"MTConnectDevices":1}', true],
    [299, '[]', true],
    [300, '{}', false],
    [404, '"missing"', false]
  ];
  for (const [status, body, ok] of cases) {
    const page = openShellPage({ flags: { suite: true }, answer: () => framedReply(status, { 'content-type': 'text/xml' }, body) });
    const r = await page.w.klStudioBridge.hostFetch('http://10.0.0.9:5000/current');
    assert.deepStrictEqual(page.calls, [json('kl_host_fetch', { url: 'http://10.0.0.9:5000/current' })]);
    assert.equal(r.ok, ok, `status ${status}`);
    assert.equal(r.status, status);
    assert.equal(await r.text(), body);
    assert.deepStrictEqual(plain(await r.json()), JSON.parse(body));
  }
});

test('hostFetch rejects with the shell error and its code', async () => {
  const page = openShellPage({ flags: { suite: true }, answer: () => { throw 'not_allowed: only private network hosts'; } });
  await assert.rejects(page.w.klStudioBridge.hostFetch('http://example.com/current'),
    (e) => e.code === 'not_allowed' && e.message === 'not_allowed: only private network hosts');
});

test('a framed answer shorter than its fixed head rejects as a network failure', async () => {
  const page = openShellPage({ answer: () => buf(0, 200, 0) });
  await assert.rejects(page.kd.scanners.request('s1', 'GET', '/eSCL/ScannerStatus'),
    (e) => e.message === 'network: short answer' && e.code === 'network');
});

test('unreadable framed headers read as an empty object', async () => {
  const head = Buffer.from('{nope');
  const answer = Buffer.concat([Buffer.from([0, 200, 0, 0, 0, head.length]), head, Buffer.from('xy')]);
  const page = openShellPage({ answer: () => answer });
  const r = await page.kd.scanners.request('s1', 'GET', '/x');
  assert.deepStrictEqual(plain(r), { status: 200, headers: {}, body: { bytes: [120, 121] } });
});

test('a command the shell does not know reaches the page as code error', async () => {
  const page = openShellPage({ flags: { suite: true }, answer: (name) => { throw `Command ${name} not found`; } });
  await assert.rejects(page.kd.engines.list(), (e) => e.code === 'error' && e.message === 'Command kl_engine_list not found');
  await settle();
});
