#!/usr/bin/env node
// Build-time generator of the host's protocol labels: loads web/core/protocol/labels.ts, the one
// place where these texts are written, and writes them as a C++ header, so the host, the page
// and the phone simulator can never drift apart.
//
//   node protocol_labels.mjs <labels.ts> <typescript module dir> <output header>
//
// The header is rewritten only when its content changes, so an unchanged file recompiles nothing.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { runInNewContext } from 'node:vm';

const [source, typescriptDir, output] = process.argv.slice(2);
if (!source || !typescriptDir || !output) {
  console.error('usage: protocol_labels.mjs <labels.ts> <typescript module dir> <output header>');
  process.exit(2);
}

const require = createRequire(import.meta.url);
const ts = require(resolve(typescriptDir));
const { outputText } = ts.transpileModule(readFileSync(source, 'utf8'), {
  fileName: source,
  compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 },
});
// The module has no imports by rule; it runs with nothing but its own exports object.
const module = { exports: {} };
runInNewContext(outputText, { module, exports: module.exports });

const fail = (message) => {
  console.error(`protocol_labels: ${message}`);
  process.exit(1);
};

// VAULT_CHECK_TEXT -> kVaultCheckText
const constantName = (name) =>
  'k' + name.toLowerCase().split('_').map((word) => word.charAt(0).toUpperCase() + word.slice(1)).join('');

const entries = Object.entries(module.exports);
if (entries.length === 0) fail(`no labels in ${source}`);
const lines = [];
const all = [];
for (const [name, value] of entries) {
  if (!/^[A-Z][A-Z0-9_]*$/.test(name)) fail(`${name} is not an UPPER_CASE constant`);
  if (typeof value !== 'string') fail(`${name} is not a text`);
  // Printable ASCII only: the phone reads these as bytes, and a C++ literal must spell them exactly.
  if (!/^[\x20-\x7e]*$/.test(value)) fail(`${name} holds characters outside printable ASCII`);
  const literal = value.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\?/g, '\\?');
  lines.push(`inline constexpr std::string_view ${constantName(name)} = "${literal}";`);
  all.push(`    {"${name}", ${constantName(name)}},`);
}

const header = `// Generated from web/core/protocol/labels.ts by config/protocol_labels.mjs; edit that file instead.
#pragma once

#include <string_view>

namespace labels {

${lines.join('\n')}

struct Label {
    std::string_view name;
    std::string_view value;
};

// Every label under its name in the page's module.
inline constexpr Label kAll[] = {
${all.join('\n')}
};

}  // namespace labels
`;

if (!existsSync(output) || readFileSync(output, 'utf8') !== header) {
  mkdirSync(dirname(output), { recursive: true });
  writeFileSync(output, header);
}
