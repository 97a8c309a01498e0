// Prints, one hex line each, the packets the npm bacstack client builds for a Who-Is, a
// ReadProperty and a WriteProperty, caught by a transport that sends nothing.
'use strict';
const EventEmitter = require('events').EventEmitter;
const Bacnet = require('bacstack');

class Catch extends EventEmitter {
  getBroadcastAddress() { return '255.255.255.255'; }
  getMaxPayload() { return 1482; }
  send(buffer, offset) { console.log(Buffer.from(buffer.subarray(0, offset)).toString('hex')); }
  open() {}
  close() {}
}

const client = new Bacnet({ transport: new Catch(), apduTimeout: 50 });
client.whoIs();
client.readProperty('10.0.0.5', { type: 8, instance: 44301 }, 28, () => {});
client.writeProperty('10.0.0.5', { type: 2, instance: 1 }, 85,
  [{ type: Bacnet.enum.ApplicationTags.REAL, value: 21.5 }], () => {});
setTimeout(() => client.close(), 100);
