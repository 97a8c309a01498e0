// What the byte transports of live sessions and render nodes share: the records of
// a receive answer and the batches they send.

// Walks a receive answer: kind byte, 32-bit length, body; stops early when
// `more` says so (the transport has ended).
function eachRecord(answer, more, visit) {
  var u = asBytes(answer);
  var at = 0;
  while (u.length - at >= 5 && more()) {
    var n = u32(u, at + 1);
    var body = copy(u, at + 5, Math.min(at + 5 + n, u.length));
    var kind = u[at];
    at += 5 + n;
    visit(kind, body);
  }
}

function batch(messages) {
  var size = 0;
  var i;
  for (i = 0; i < messages.length; i++) size += 4 + messages[i].length;
  var out = new U8(size);
  var at = 0;
  for (i = 0; i < messages.length; i++) {
    var m = messages[i];
    out[at] = (m.length >>> 24) & 255;
    out[at + 1] = (m.length >>> 16) & 255;
    out[at + 2] = (m.length >>> 8) & 255;
    out[at + 3] = m.length & 255;
    out.set(m, at + 4);
    at += 4 + m.length;
  }
  return out;
}
