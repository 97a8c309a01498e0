// Compares the bridge script the build joined and embedded (its copy in the build tree,
// given as the argument) with the one the JavaScript tests join and load.
import { readFileSync } from 'node:fs';
import { joinBridge } from './bridge-source.mjs';

const built = readFileSync(process.argv[2], 'utf8');
const joined = joinBridge();
if (built !== joined) {
  const lines = [built.split('\n'), joined.split('\n')];
  let at = 0;
  while (lines[0][at] === lines[1][at]) at++;
  console.error(`the built bridge differs from the tests' join at line ${at + 1}:\n` +
    `  built:  ${lines[0][at]}\n  joined: ${lines[1][at]}`);
  process.exit(1);
}
console.log(`the built bridge is the tests' join (${joined.length} characters)`);
