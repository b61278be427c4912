#!/usr/bin/env node
// Build-time generator of the embedded asset table: compresses every file of the web export with
// Brotli into one blob and writes the C++ index (keys, content types, script hashes) beside it.
//
//   node embed_assets.mjs <export dir> <output dir> <table name>
//
// Outputs <table name>.bin (the blob), <table name>.S (pulls the blob into .rodata) and
// <table name>.cpp (the index). Files are written only when their content changes, so an
// unchanged export does not recompile the host.
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, writeFileSync, existsSync, statSync } from 'node:fs';
import { join, relative, resolve, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [exportDir, outDir, tableName] = process.argv.slice(2);
if (!exportDir || !outDir || !/^[a-z_][a-z0-9_]*$/.test(tableName ?? '')) {
  console.error('usage: embed_assets.mjs <export dir> <output dir> <table name>');
  process.exit(2);
}

function walk(dir) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...walk(path));
    else if (entry.isFile()) found.push(path);
  }
  return found;
}

// Content first (what the bytes say), then the extension for text formats.
function sniff(bytes) {
  const starts = (...sig) => sig.every((b, i) => bytes[i] === b);
  const ascii = (offset, text) => bytes.subarray(offset, offset + text.length).toString('latin1') === text;
  if (starts(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return 'image/png';
  if (starts(0xff, 0xd8, 0xff)) return 'image/jpeg';
  if (ascii(0, 'GIF87a') || ascii(0, 'GIF89a')) return 'image/gif';
  if (ascii(0, 'RIFF') && ascii(8, 'WEBP')) return 'image/webp';
  if (starts(0x00, 0x00, 0x01, 0x00)) return 'image/vnd.microsoft.icon';
  if (ascii(0, '%PDF-')) return 'application/pdf';
  if (starts(0x00, 0x01, 0x00, 0x00) || ascii(0, 'true')) return 'font/ttf';
  if (ascii(0, 'OTTO')) return 'font/otf';
  if (ascii(0, 'wOFF')) return 'font/woff';
  if (ascii(0, 'wOF2')) return 'font/woff2';
  if (starts(0x80, 0x01) && bytes.length > 6 && ascii(6, '%!PS-AdobeFont')) return 'application/x-font-type1';
  if (starts(0x00, 0x61, 0x73, 0x6d)) return 'application/wasm';
  if (ascii(4, 'ftyp')) {
    const brand = bytes.subarray(8, 12).toString('latin1');
    return brand.startsWith('M4A') ? 'audio/mp4' : 'video/mp4';
  }
  if (ascii(0, 'OggS')) return 'audio/ogg';
  if (starts(0x1a, 0x45, 0xdf, 0xa3)) return 'video/webm';
  if (ascii(0, 'ID3')) return 'audio/mpeg';
  return null;
}

const TEXT_TYPES = {
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.html': 'text/html',
  '.json': 'application/json',
  '.css': 'text/css',
  '.ico': 'image/vnd.microsoft.icon',
  '.svg': 'image/svg+xml',
  '.txt': 'text/plain',
};

function contentType(key, bytes) {
  const sniffed = sniff(bytes);
  if (sniffed) return sniffed;
  const dot = key.lastIndexOf('.');
  const extension = dot > key.lastIndexOf('/') ? key.slice(dot).toLowerCase() : '';
  if (TEXT_TYPES[extension]) return TEXT_TYPES[extension];
  // Files without a known extension (licence texts, packed CMaps) are sent as what they look like.
  const printable = bytes.subarray(0, 512).every((b) => b === 9 || b === 10 || b === 13 || (b >= 32 && b < 127) || b >= 128);
  return printable ? 'text/plain' : 'application/octet-stream';
}

const sha256Source = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

function inlineScriptHashes(html) {
  const hashes = [];
  const pattern = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  for (const match of html.matchAll(pattern)) {
    if (/\bsrc\s*=/i.test(match[1])) continue;
    hashes.push(sha256Source(Buffer.from(match[2], 'utf8')));
  }
  return hashes;
}

const cString = (text) => JSON.stringify(text); // JSON string escapes are valid C++ for our ASCII keys

const root = resolve(exportDir);
const files = walk(root)
  .map((path) => ({ path, key: '/' + relative(root, path).split(sep).join('/') }))
  .sort((a, b) => (Buffer.compare(Buffer.from(a.key), Buffer.from(b.key))));
if (!files.some((f) => f.key === '/index.html')) {
  console.error(`embed_assets: ${root} has no index.html`);
  process.exit(1);
}
for (const { key } of files) {
  if (!/^[\x21-\x7e]+$/.test(key) || key.includes('"') || key.includes('\\')) {
    console.error(`embed_assets: unsupported file name ${JSON.stringify(key)}`);
    process.exit(1);
  }
}

const chunks = [];
const entries = [];
const scriptHashes = [];
const pageHashes = [];
let offset = 0;
for (const { path, key } of files) {
  const bytes = readFileSync(path);
  const stored = brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 9,
      [constants.BROTLI_PARAM_LGWIN]: 24,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
  chunks.push(stored);
  entries.push({ key, offset, stored: stored.length, raw: bytes.length, type: contentType(key, bytes) });
  offset += stored.length;
  if (key.endsWith('.js') || key.endsWith('.mjs')) scriptHashes.push(sha256Source(bytes));
  if (key.endsWith('.html')) pageHashes.push({ key, hashes: inlineScriptHashes(bytes.toString('utf8')) });
}

function writeIfChanged(path, content) {
  if (existsSync(path) && statSync(path).isFile() && readFileSync(path).equals(Buffer.from(content))) return;
  writeFileSync(path, content);
}

mkdirSync(outDir, { recursive: true });
const blobPath = resolve(outDir, `${tableName}.bin`);
writeIfChanged(blobPath, Buffer.concat(chunks));
writeIfChanged(
  resolve(outDir, `${tableName}.S`),
  [
    '    .section .rodata',
    `    .global ${tableName}_blob`,
    `    .type ${tableName}_blob, @object`,
    '    .balign 16',
    `${tableName}_blob:`,
    `    .incbin ${cString(blobPath)}`,
    '    .byte 0',
    `    .size ${tableName}_blob, . - ${tableName}_blob`,
    '    .section .note.GNU-stack,"",@progbits',
    '',
  ].join('\n'),
);

const lines = [];
lines.push('// Generated by config/embed_assets.mjs from the web export. Do not edit.');
lines.push('#include "config/asset_table.h"');
lines.push('');
lines.push(`extern "C" const unsigned char ${tableName}_blob[];`);
lines.push('');
lines.push('namespace {');
lines.push('');
lines.push(`constexpr config::AssetEntry kEntries[] = {`);
for (const e of entries) {
  lines.push(`    {${cString(e.key)}, ${e.offset}u, ${e.stored}u, ${e.raw}u, ${cString(e.type)}},`);
}
lines.push('};');
lines.push('');
lines.push(`constexpr std::string_view kScriptHashes[] = {`);
for (const h of scriptHashes) lines.push(`    ${cString(h)},`);
if (scriptHashes.length === 0) lines.push('    "",');
lines.push('};');
lines.push('');
pageHashes.forEach((page, i) => {
  lines.push(`constexpr std::string_view kPage${i}Hashes[] = {${page.hashes.map(cString).join(', ') || '""'}};`);
});
lines.push('');
lines.push(`constexpr config::PageHashes kPageHashes[] = {`);
pageHashes.forEach((page, i) => {
  lines.push(`    {${cString(page.key)}, std::span(kPage${i}Hashes).first(${page.hashes.length})},`);
});
lines.push('};');
lines.push('');
lines.push('}  // namespace');
lines.push('');
lines.push('namespace config {');
lines.push('');
lines.push(`AssetTable ${tableName}() {`);
lines.push(`    return AssetTable(kEntries, ${tableName}_blob, std::span(kScriptHashes).first(${scriptHashes.length}), kPageHashes);`);
lines.push('}');
lines.push('');
lines.push('}  // namespace config');
lines.push('');
writeIfChanged(resolve(outDir, `${tableName}.cpp`), lines.join('\n'));

const total = entries.reduce((sum, e) => sum + e.raw, 0);
console.log(`embed_assets: ${entries.length} files, ${total} bytes, ${offset} stored, ${scriptHashes.length} script hashes`);
