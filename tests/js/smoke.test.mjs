import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

test('the bridge script is present', () => {
  assert.ok(readFileSync(new URL('../../shell/bridge.js', import.meta.url), 'utf8').length > 0);
});
