// Writes the backups listed as JSON on stdin ([{file, options}]) with the simulated phone and
// prints what each must give ([{file, passphrase, expected, expectation}]) as JSON.
'use strict';

const path = require('node:path');

const sim = require(path.join(__dirname, '..', '..', '..', 'tools', 'phone-sim', 'phone-sim.cjs'));

let input = '';
process.stdin.on('data', (chunk) => (input += chunk));
process.stdin.on('end', () => {
  const written = JSON.parse(input).map(({ file, options }) => ({ file, ...sim.writeBackupFile(file, options) }));
  process.stdout.write(JSON.stringify(written));
});
