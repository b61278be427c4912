// A vault with every kind of item for the whole-program tests: the simulated phone's backup,
// restored through the page's import code, plus a real PDF, picture and recording to open.
import { execFile } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { sessionTransport } from './bridge.mjs';
import { freshHome, paths, withSession } from './harness.mjs';

const run = promisify(execFile);
const require = createRequire(import.meta.url);

export const PDF_TEXT = ['Last will of Ann Example', 'The second page'];

// A PDF of one line of text per page, in the standard Helvetica face.
export function makePdf(lines) {
  const objects = [];
  const add = (body) => objects.push(body) && objects.length;
  const catalog = add('<< /Type /Catalog /Pages 2 0 R >>');
  add('');
  const font = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  const pages = lines.map((line) => {
    const text = `BT /F1 28 Tf 72 700 Td (${line}) Tj ET`;
    const content = add(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    return add(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${content} 0 R >>`);
  });
  objects[1] = `<< /Type /Pages /Kids [${pages.map((p) => `${p} 0 R`).join(' ')}] /Count ${pages.length} >>`;
  let out = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const offset = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return offset;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += `${String(offset).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

// One second of a 440 Hz tone, 8 kHz mono, 16-bit PCM.
export function makeWav() {
  const rate = 8000;
  const samples = Buffer.alloc(rate * 2);
  for (let i = 0; i < rate; i++) samples.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + samples.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(samples.length, 40);
  return Buffer.concat([header, samples]);
}

async function makePng(dir) {
  const file = join(dir, 'photo.png');
  await run('convert', ['-size', '200x120', 'gradient:#1b2a4a-#d4a35a', file]);
  return readFileSync(file);
}

/**
 * Writes the simulated phone's backup (version 4, seed 7), restores it into a program started on a
 * new home and adds the three files to open, and any further passwords given as {label, fields}.
 * Gives the home's data folder, what the backup holds and the extra files, for tests to copy from.
 */
export async function buildVault({ credentials = [] } = {}) {
  const scratch = mkdtempSync(join(tmpdir(), 'bd-vault-'));
  const backup = join(scratch, 'family.bryndlemar');
  const expectedFile = join(scratch, 'expected.json');
  const { stdout } = await run('node', [join(paths.root, 'tools/phone-sim/phone-sim.cjs'), 'backup', '--version', '4', '--seed', '7',
    '--out', backup, '--expected', expectedFile]);
  const { passphrase } = JSON.parse(stdout);
  const { expected } = JSON.parse(readFileSync(expectedFile, 'utf8'));

  const { restoreBackup, addRows, fixture } = require('./restore.cjs');
  const { credentialRow, documentRow, messageRow } = fixture();
  const vault = { id: expected.vaultId, dek: new Uint8Array(Buffer.from(expected.dek, 'base64')) };
  const files = { pdf: makePdf(PDF_TEXT), png: await makePng(scratch), wav: makeWav() };
  const extra = [
    { table: 'documents', row: documentRow(vault, files.pdf, { notes: 'Signed in 2024' }, { label: 'Will', file_name: 'will.pdf', file_type: 'application/pdf', category: 'estate' }) },
    { table: 'documents', row: documentRow(vault, files.png, {}, { label: 'Photo', file_name: 'photo.png', file_type: 'image/png', category: 'family' }) },
    { table: 'messages', row: messageRow(vault, files.wav, { notes: 'Play me' }, { label: 'Voice note', recipient: 'Sam', media_type: 'audio', file_name: 'note.wav', file_type: 'audio/wav', duration: 1 }) },
    ...credentials.map(({ label, fields }) => ({ table: 'credentials', row: credentialRow(vault, fields, { label, category: 'finance' }) })),
  ];

  const home = freshHome(null);
  home.env.BRYNDLEMAR_TEST_DIALOG_ANSWER = backup;
  await withSession(
    null,
    async (session) => {
      await session.waitFor('[data-testid="desktop-screen"]');
      const call = sessionTransport(session);
      const result = await restoreBackup(call, passphrase);
      if (result.vaultId !== expected.vaultId || result.skippedItems !== 0) throw new Error(`restore gave ${JSON.stringify(result)}`);
      await addRows(call, extra);
    },
    { home },
  );
  return { dataDir: home.dataDir, expected, files, password: expected.masterPassword };
}

/** A fresh home holding a copy of the built vault. */
export function homeWithVault(t, built) {
  const home = freshHome(t);
  mkdirSync(join(home.home, 'share'), { recursive: true });
  cpSync(built.dataDir, home.dataDir, { recursive: true });
  return home;
}
