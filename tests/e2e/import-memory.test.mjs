// e2e: long
// Memory while a version-4 backup is restored through the import sheet: the page reads the file a
// block at a time, stages each document a frame at a time and gives each block and frame back once
// it is done with it, so neither the page nor the host ever holds the whole file; the most either
// holds at once is a few copies of the largest payload (the host reads a staged document whole to
// bind it into its row).
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { freshHome } from './lib/harness.mjs';
import { importThroughSheet, residentSet, resetPeak, startUnlocked, writeBackup } from './lib/importSheet.mjs';

const MB = 1048576;

function scratch(t) {
  const dir = mkdtempSync(join(tmpdir(), 'bd-e2e-memory-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Restores the backup into a program with a vault open; gives how far the resident set of the
// host and of the web content process rose above where it stood before the file was dropped.
async function restoreAndMeasure(t, file, passphrase) {
  const page = await startUnlocked(t, freshHome(t));
  const processes = { host: page.app.child.pid, web: Number(await page.pageProcess()) };
  const before = {};
  for (const [name, pid] of Object.entries(processes)) {
    before[name] = residentSet(pid).now;
    resetPeak(pid);
  }
  const result = await importThroughSheet(page, file, passphrase, { timeoutMs: 150000 });
  assert.equal(result.text, 'Import done.');
  const growth = {};
  for (const [name, pid] of Object.entries(processes)) growth[name] = residentSet(pid).peak - before[name];
  return growth;
}

const shown = (bytes) => `${(bytes / MB).toFixed(0)} MB`;

test('one large document: host and page stay within a small multiple of it', async (t) => {
  const file = join(scratch(t), 'large.bryndlemar');
  const backup = await writeBackup(file, { docMb: 64, largestMb: 64 });
  assert.ok(backup.largestPayload > 100 * MB, 'a payload of over 100 MB');
  const growth = await restoreAndMeasure(t, file, backup.passphrase);
  t.diagnostic(`file ${shown(backup.bytes)}, largest payload ${shown(backup.largestPayload)}; peak growth: host ${shown(growth.host)}, page ${shown(growth.web)}`);
  for (const name of ['host', 'web']) {
    assert.ok(growth[name] < 4 * backup.largestPayload, `${name} grew by ${shown(growth[name])}`);
  }
});

test('many documents: memory follows the largest one, not the size of the file', async (t) => {
  const file = join(scratch(t), 'many.bryndlemar');
  const backup = await writeBackup(file, { docMb: 400, largestMb: 8 });
  assert.ok(backup.bytes > 50 * backup.largestPayload, 'a file of many payloads');
  const growth = await restoreAndMeasure(t, file, backup.passphrase);
  t.diagnostic(`file ${shown(backup.bytes)}, largest payload ${shown(backup.largestPayload)}; peak growth: host ${shown(growth.host)}, page ${shown(growth.web)}`);
  for (const name of ['host', 'web']) {
    assert.ok(growth[name] < 4 * backup.largestPayload, `${name} grew by ${shown(growth[name])} for a file of ${shown(backup.bytes)}`);
  }
});
