#!/usr/bin/env node
// Copies the parts of pdf.js the document viewer loads at run time from the installed package into
// public/pdfjs/, beside the viewer's own loader (load.mjs), so that the web export embeds them:
// the library and its worker, the packed CMaps, the standard fonts and the licences.
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const source = join(web, 'node_modules', 'pdfjs-dist');
const target = join(web, 'public', 'pdfjs');
const VERSION = '6.4.299';

const installed = JSON.parse(readFileSync(join(source, 'package.json'), 'utf8')).version;
if (installed !== VERSION) {
  console.error(`copy-pdfjs: pdfjs-dist ${VERSION} is needed, found ${installed}`);
  process.exit(1);
}

const copy = (from, to) => {
  mkdirSync(dirname(to), { recursive: true });
  copyFileSync(from, to);
};

// Anything copied before goes, so the folder holds exactly this version's files.
for (const name of ['pdf.min.mjs', 'pdf.worker.min.mjs', 'LICENSE', 'cmaps', 'standard_fonts']) {
  rmSync(join(target, name), { recursive: true, force: true });
}

copy(join(source, 'build', 'pdf.min.mjs'), join(target, 'pdf.min.mjs'));
copy(join(source, 'build', 'pdf.worker.min.mjs'), join(target, 'pdf.worker.min.mjs'));
copy(join(source, 'LICENSE'), join(target, 'LICENSE'));

const cmaps = readdirSync(join(source, 'cmaps')).filter((name) => name.endsWith('.bcmap') || name === 'LICENSE');
for (const name of cmaps) copy(join(source, 'cmaps', name), join(target, 'cmaps', name));

const fonts = readdirSync(join(source, 'standard_fonts')).filter(
  (name) => /^Foxit.*\.pfb$/.test(name) || /^LiberationSans-.*\.ttf$/.test(name) || name.startsWith('LICENSE_'),
);
for (const name of fonts) copy(join(source, 'standard_fonts', name), join(target, 'standard_fonts', name));

if (!existsSync(join(target, 'load.mjs'))) {
  console.error('copy-pdfjs: public/pdfjs/load.mjs is missing');
  process.exit(1);
}
