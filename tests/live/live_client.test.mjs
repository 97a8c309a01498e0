// The pages' live client against the worked exchange of docs/live-protocol.md (recorded with
// python-spake2), the invite-code table, and a sealed round trip with a key advance.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';

import {
  JoinerPairing, JoinerKeys, readInviteCode, encodeEnvelope, decodeEnvelope, derive, hex, unhex,
} from './live_client.mjs';

const entropy = Uint8Array.from({ length: 64 }, (_, i) => i);

test('invite codes read as the shell reads them', () => {
  const rows = [
    ['7Q-7Q2XK', ['7Q', '7Q2XK']], ['7q-7q2xk', ['7Q', '7Q2XK']], ['7Q 7Q2XK', ['7Q', '7Q2XK']],
    [' 7q - 7Q2 xk ', ['7Q', '7Q2XK']], ['lo-i0l1o', ['10', '10110']], ['IO-ILOZ9', ['10', '110Z9']],
    ['7Q-7Q2X', null], ['7Q-7Q2XKA', null], ['7Q-7Q2XU', null], ['7Q\t7Q2XK', null], ['7Q\u20137Q2XK', null],
    ['7Q_7Q2XK', null], ['7Q-7Q2X\uff11', null],
  ];
  for (const [typed, want] of rows) {
    const got = readInviteCode(typed);
    assert.deepEqual(got && [got.tag, got.secret], want, typed);
  }
});

test('the worked exchange, byte for byte', () => {
  const code = readInviteCode('7q 7q2xk');
  const p = new JoinerPairing({ kid: code.tag, password: code.secret, context: `lan:${code.tag}`, entropy });
  assert.equal(hex(p.message), '41c4b7f2f44ea28a621b5eb762cb8eb59610c78609a19a22909d8b716bd09e5487');
  assert.equal(hex(p.firstEnvelope()),
    '82a174a470616b65a16282a36b6964a23751a16dc42141c4b7f2f44ea28a621b5eb762cb8eb59610c78609a19a22909d8b716bd09e5487');
  const mine = p.hostMessage(unhex('42dcc832bf4d061b8a6e9408719289825c454f2a9d3867fa2443c6981fa458eedd'));
  assert.equal(hex(p.shared), '7f3728b3288368f3e66803d4e398ccfb420b94fff136412b798481008dbe1c3e');
  assert.equal(hex(mine), '44afc72ccee2577791542e1f81b4ef152b1e4dd40c4e2c63360214bd6f1114d6');
  assert.throws(() => p.finish(new Uint8Array(32)), /wrong host confirmation/);
  const keys = p.finish(unhex('eb84da6169d9843899c46c0c3d36e096e0811589616d4fd3f7b0d1c8784ea913'));
  assert.equal(hex(keys.sending.key), 'bb25d95ef147d999a1028c19c80d5aa2bcb22514efb7ca47ec87a3b9a752c650');
  assert.equal(hex(keys.receiving.key), 'cb276f3b05544d3a3b8b6896333c3c0958c33e76b262543879f9ed4822fa8a03');
  const audience = Buffer.from(derive(derive(p.shared, 'resume'), 'assertion')).toString('base64url');
  assert.equal(audience, 'Qa_c2kUhx9h4IGoI9xgLydSA41TaPolG2KEU8jf_k6E');
});

test('a host message that is our own element, or not one, fails', () => {
  const p = new JoinerPairing({ kid: '7Q', password: '7Q2XK', context: 'lan:7Q', entropy });
  assert.throws(() => p.hostMessage(Uint8Array.of(0x42, ...p.message.subarray(1))), /bad handshake/);
  assert.throws(() => p.hostMessage(Uint8Array.of(0x41, ...p.message.subarray(1))), /bad handshake/);
  assert.throws(() => p.hostMessage(new Uint8Array(33).fill(0x42)));
});

// The host's side of a sealed frame, for the round trip.
function hostSeal(key, generation, counter, kind, plaintext) {
  const header = new Uint8Array(11);
  header.set([1, kind, generation]);
  new DataView(header.buffer).setBigUint64(3, BigInt(counter));
  const nonce = new Uint8Array(12);
  nonce.set([0x48, generation]);
  new DataView(nonce.buffer).setBigUint64(4, BigInt(counter));
  return Uint8Array.of(...header, ...chacha20poly1305(key, nonce, header).encrypt(plaintext));
}

test('sealed frames open in order and follow a key advance', () => {
  const shared = new Uint8Array(32).fill(7);
  const joiner = new JoinerKeys(shared);
  let hostKey = derive(shared, 'frames H>J');
  const pong = encodeEnvelope({ t: 'pong', n: 17 });
  assert.equal(hex(pong), '82a174a4706f6e67a16e11');
  assert.deepEqual(decodeEnvelope(joiner.open(hostSeal(hostKey, 0, 0, 0, pong))).n, 17);
  assert.throws(() => joiner.open(hostSeal(hostKey, 0, 0, 0, pong)), /order/);  // replayed
  assert.equal(joiner.open(hostSeal(hostKey, 0, 1, 1, new Uint8Array(0))), null);
  hostKey = derive(hostKey, 'next');
  assert.equal(decodeEnvelope(joiner.open(hostSeal(hostKey, 1, 0, 0, encodeEnvelope({ t: 'rekey' })))).t, 'rekey');
  const forged = hostSeal(hostKey, 1, 1, 0, pong);
  forged[forged.length - 1] ^= 1;
  assert.throws(() => joiner.open(forged));
  const sealed = joiner.seal(pong);
  assert.equal(hex(sealed.subarray(0, 11)), '0100000000000000000000');
  assert.equal(joiner.sending.counter, 1n);
});
