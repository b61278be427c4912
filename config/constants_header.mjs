#!/usr/bin/env node
// Build-time generator of a C++ header from a module of the page's text constants, the one place
// where those texts are written, so the host and the page (and the phone simulator, for the
// protocol labels) can never drift apart: the protocol labels, and what the page and the host
// agree on about input.
//
//   node constants_header.mjs <module.ts> <typescript module dir> <output header> <namespace>
//
// The header is rewritten only when its content changes, so an unchanged file recompiles nothing.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { runInNewContext } from 'node:vm';

const [source, typescriptDir, output, namespace] = process.argv.slice(2);
if (!source || !typescriptDir || !output || !/^[a-z_]+$/.test(namespace ?? '')) {
  console.error('usage: constants_header.mjs <module.ts> <typescript module dir> <output header> <namespace>');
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
  console.error(`constants_header: ${message}`);
  process.exit(1);
};

// VAULT_CHECK_TEXT -> kVaultCheckText
const constantName = (name) =>
  'k' + name.toLowerCase().split('_').map((word) => word.charAt(0).toUpperCase() + word.slice(1)).join('');

const entries = Object.entries(module.exports);
if (entries.length === 0) fail(`no constants in ${source}`);
const lines = [];
const all = [];
for (const [name, value] of entries) {
  if (!/^[A-Z][A-Z0-9_]*$/.test(name)) fail(`${name} is not an UPPER_CASE constant`);
  if (typeof value !== 'string') fail(`${name} is not a text`);
  // Printable ASCII only: the phone reads the labels as bytes, and a C++ literal must spell them exactly.
  if (!/^[\x20-\x7e]*$/.test(value)) fail(`${name} holds characters outside printable ASCII`);
  const literal = value.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\?/g, '\\?');
  lines.push(`inline constexpr std::string_view ${constantName(name)} = "${literal}";`);
  all.push(`    {"${name}", ${constantName(name)}},`);
}

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const header = `// Generated from ${relative(root, resolve(source))} by config/constants_header.mjs; edit that file instead.
#pragma once

#include <string_view>

namespace ${namespace} {

${lines.join('\n')}

struct Constant {
    std::string_view name;
    std::string_view value;
};

// Every constant under its name in the page's module.
inline constexpr Constant kAll[] = {
${all.join('\n')}
};

}  // namespace ${namespace}
`;

if (!existsSync(output) || readFileSync(output, 'utf8') !== header) {
  mkdirSync(dirname(output), { recursive: true });
  writeFileSync(output, header);
}
