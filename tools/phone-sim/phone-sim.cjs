#!/usr/bin/env node
// Runs the simulator's TypeScript on Node 20: each .ts file is transpiled as it is required, with
// the TypeScript compiler the web interface installs (make setup). No type check here; the page's
// `tsc --noEmit` checks these files through the tests that import them.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const web = path.resolve(__dirname, '..', '..', 'web');
let ts;
try {
  ts = require(path.join(web, 'node_modules', 'typescript'));
} catch {
  process.stderr.write('phone-sim: run `make setup` first (it installs the TypeScript compiler under web/)\n');
  process.exit(2);
}

require.extensions['.ts'] = (module, filename) => {
  const { outputText } = ts.transpileModule(fs.readFileSync(filename, 'utf8'), {
    fileName: filename,
    compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022, esModuleInterop: true },
  });
  module._compile(outputText, filename);
};

if (require.main === module) require('./src/cli.ts');
else module.exports = require('./src/index.ts');
