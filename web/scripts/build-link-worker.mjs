#!/usr/bin/env node
// Builds the direct-sync link's worker into public/linkworker/, so that the web export embeds it:
// its TypeScript sources turned into modules with their imports pointed at the copies beside them,
// and the cipher it opens messages with, copied from the installed @noble/ciphers. The sync
// folder's worker for large sealed files goes into public/openworker/ the same way.
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const target = join(web, 'public', 'linkworker');
const noble = join(web, 'node_modules', '@noble', 'ciphers');

// Each source, where it goes, and what its imports become there.
const SOURCES = [
  ['sync/direct/linkWorker.ts', 'linkWorker.mjs'],
  ['sync/direct/linkReceiver.ts', 'linkReceiver.mjs'],
  ['sync/direct/base64.ts', 'base64.mjs'],
  ['sync/phoneLink/framing.ts', 'framing.mjs'],
  ['sync/phoneLink/nonce.ts', 'nonce.mjs'],
];
const IMPORTS = new Map([
  ['./linkReceiver', './linkReceiver.mjs'],
  ['./base64', './base64.mjs'],
  ['../phoneLink/framing', './framing.mjs'],
  ['../phoneLink/nonce', './nonce.mjs'],
  ['@noble/ciphers/chacha.js', './noble/chacha.js'],
]);
const NOBLE_FILES = ['chacha.js', '_arx.js', '_poly1305.js', 'utils.js', 'LICENSE'];

rmSync(target, { recursive: true, force: true });
mkdirSync(join(target, 'noble'), { recursive: true });

for (const [source, name] of SOURCES) {
  const text = readFileSync(join(web, source), 'utf8');
  const { outputText } = ts.transpileModule(text, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022, verbatimModuleSyntax: false },
    fileName: source,
  });
  const rewritten = outputText.replace(/(from\s+|import\s+)(['"])([^'"]+)\2/g, (whole, lead, quote, specifier) => {
    const mapped = IMPORTS.get(specifier);
    if (!mapped) throw new Error(`build-link-worker: ${source} imports ${specifier}, which the worker does not carry`);
    return `${lead}${quote}${mapped}${quote}`;
  });
  writeFileSync(join(target, name), rewritten);
}

for (const name of NOBLE_FILES) copyFileSync(join(noble, name), join(target, 'noble', name));

// The sync folder's worker for large sealed files, which imports nothing, into public/openworker/.
const openTarget = join(web, 'public', 'openworker');
rmSync(openTarget, { recursive: true, force: true });
mkdirSync(openTarget, { recursive: true });
{
  const source = 'sync/engine/openWorker.ts';
  const { outputText } = ts.transpileModule(readFileSync(join(web, source), 'utf8'), {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022, verbatimModuleSyntax: false },
    fileName: source,
  });
  if (/^\s*import\b/m.test(outputText)) throw new Error(`build-link-worker: ${source} must import nothing`);
  writeFileSync(join(openTarget, 'openWorker.mjs'), outputText);
}
// noble's own imports must stay inside the copied files.
for (const name of NOBLE_FILES.filter((file) => file.endsWith('.js'))) {
  for (const [, specifier] of readFileSync(join(target, 'noble', name), 'utf8').matchAll(/^(?:import|export)\b[^;]*?from\s+["']([^"']+)["']/gm)) {
    if (!NOBLE_FILES.includes(specifier.replace(/^\.\//, ''))) throw new Error(`build-link-worker: noble's ${name} imports ${specifier}`);
  }
}
