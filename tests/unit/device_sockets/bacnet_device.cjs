// A BACnet/IP device made with the npm bacstack package: it answers Who-Is with an I-Am
// (broadcast, as devices do) and prints one line for each request it sees.
'use strict';
const Bacnet = require('bacstack');

const device = new Bacnet({ port: 47808, interface: '0.0.0.0', broadcastAddress: '255.255.255.255' });
device.on('whoIs', (d) => {
  console.log('whoIs ' + d.address);
  device.iAmResponse(1234, 3, 7);
});
device.on('readProperty', (d) => console.log('readProperty ' + d.address));
device.on('writeProperty', (d) => console.log('writeProperty ' + d.address));
console.log('ready');
