// The bridge script as the program carries it: the parts under shell/bridge/ joined in
// the order of shell/bridge/order.txt, the way cmake/EmbedRun.cmake joins them.
import { readFileSync } from 'node:fs';

export const partsDir = new URL('../../shell/bridge/', import.meta.url);

// The part names in their order: one a line, without blank lines and # comments.
export function partOrder() {
  return readFileSync(new URL('order.txt', partsDir), 'utf8').split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '' && !line.startsWith('#'));
}

export function joinBridge() {
  return partOrder().map((name) => {
    const part = readFileSync(new URL(name, partsDir), 'utf8');
    return part.endsWith('\n') ? part : part + '\n';
  }).join('');
}
