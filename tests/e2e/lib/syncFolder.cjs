// A sync folder written by the simulated phone, followed by the page's sync engine run here in Node
// with its host calls sent into the real program (see restore.cjs and bridge.mjs): the vault linked
// as opening it from the folder leaves it, passes as a folder run makes them, and a check that the
// desktop copy holds exactly what the phone's vault holds.
'use strict';

const { createDecipheriv, createHash } = require('node:crypto');
const path = require('node:path');

const { load, useTransport } = require('./restore.cjs');

const phone = require(path.resolve(__dirname, '..', '..', '..', 'tools', 'phone-sim', 'src', 'sync', 'index.ts'));

function engine() {
  return {
    ...load('sync', 'engine', 'index.ts'),
    ...load('core', 'database', 'desktopDatabase.ts'),
    ...load('core', 'database', 'migrations.ts'),
    ...load('core', 'dataKey', 'holder.ts'),
  };
}

async function inSession(e, snapshotFor, task) {
  await e.desktopImportCommands.begin(snapshotFor);
  try {
    await e.runMigrations(new e.DesktopDatabase());
    const result = await task();
    await e.desktopImportCommands.commit();
    return result;
  } catch (error) {
    await e.desktopImportCommands.abort().catch(() => {});
    throw error;
  }
}

/** The phone's vault as a reader must find it. */
function phoneVault(state) {
  return phone.expectedVault(phone.loadPhoneState(state));
}

/** Links the phone's vault to the remembered folder, as opening it from there does. */
async function linkVault(call, vault, folder) {
  useTransport(call);
  const e = engine();
  const material = { salt: vault.salt, wrappedDek: vault.wrappedDek, verificationToken: vault.verificationToken };
  await inSession(e, null, async () => {
    await e.createLinkedVaultRow({ id: vault.vaultId, name: vault.vaultName, ...material });
    await e.adoptVaultKeys(vault.vaultId, material, vault.envelopeCounter);
    await e.turnOnSync(vault.vaultId, vault.syncId);
    await e.setSyncFolder(vault.vaultId, folder);
  });
}

/** One folder run: the envelope checked, the peers read, and passed one way in an import session. */
async function pass(call, vault, token) {
  useTransport(call);
  const e = engine();
  const dek = new Uint8Array(Buffer.from(vault.dek, 'base64'));
  e.setDEK(dek.slice());
  const keys = await e.deriveSyncKeys(dek);
  try {
    const folder = e.hostFolderReader(token);
    const [found] = await e.findVaults(folder);
    const check = await e.checkEnvelope(vault.vaultId, found.envelopes[0].envelope);
    const { peers, waiting } = await e.readPeers(folder, keys, vault.syncId, null);
    const result = await inSession(e, vault.vaultId, () =>
      e.syncVault(vault.vaultId, peers, { dek, blobs: e.desktopFileStore(token, keys, vault.syncId), oneWay: true }),
    );
    return { check, folderWaiting: waiting, ...result };
  } finally {
    e.wipeSyncKeys(keys);
    e.wipeDEK();
  }
}

function decrypt(dek, text) {
  const blob = Buffer.from(text, 'base64');
  const decipher = createDecipheriv('aes-256-gcm', dek, blob.subarray(0, 12));
  decipher.setAuthTag(blob.subarray(blob.length - 16));
  return Buffer.concat([decipher.update(blob.subarray(12, blob.length - 16)), decipher.final()]).toString('utf8');
}

/** Every difference between the desktop copy and the phone's vault; empty when they agree. */
async function differences(call, vault) {
  useTransport(call);
  const e = engine();
  const db = new e.DesktopDatabase();
  const dek = Buffer.from(vault.dek, 'base64');
  const found = [];
  const revisions = new Map(
    (await db.getAllAsync('SELECT kind, item_id, rev, deleted FROM sync_items WHERE vault_id = ?', vault.vaultId)).map((r) => [`${r.kind}/${r.item_id}`, r]),
  );
  for (const item of vault.items) {
    const spec = e.SYNC_KIND_SPECS[item.kind];
    const held = revisions.get(item.key);
    if (held?.rev !== item.rev || held?.deleted !== (item.deleted ? 1 : 0)) found.push(`${item.key}: revision ${JSON.stringify(held)}`);
    const rows = await db.getAllAsync(`SELECT * FROM ${item.kind} WHERE vault_id = ?${spec.singleton ? '' : ' AND id = ?'}`, spec.singleton ? [vault.vaultId] : [vault.vaultId, item.itemId]);
    if (item.deleted) {
      if (rows.length !== 0) found.push(`${item.key}: still there`);
      continue;
    }
    if (rows.length !== 1) {
      found.push(`${item.key}: ${rows.length} rows`);
      continue;
    }
    const row = rows[0];
    for (const column of spec.columns) {
      if (column === 'vault_id') continue;
      const file = item.files[column];
      if (spec.files.includes(column)) {
        const digest = row[column] === null ? null : createHash('sha256').update(Buffer.from(decrypt(dek, row[column]), 'base64')).digest('hex');
        if (digest !== (file?.sha256 ?? null)) found.push(`${item.key}: file ${column}`);
      } else if (row[column] !== (item.row[column] ?? null)) {
        found.push(`${item.key}: ${column} is ${JSON.stringify(row[column])}`);
      }
    }
  }
  return found;
}

/** The paths of an item's payloads in the folder. */
const payloadFiles = (state, dir, key) => phone.payloadFiles(phone.loadPhoneState(state), dir, key);

/**
 * The phone seals one of its journals again with the first live password in it at a revision of
 * now and a label of the same length, as a phone that rewrites a file in place could: the file
 * keeps its size, and its times are set back to what they were. Returns the item's id and label.
 */
function resealJournal(state, dir, deviceId, number) {
  const fs = require('node:fs');
  const crypto = require(path.resolve(__dirname, '..', '..', '..', 'tools', 'phone-sim', 'src', 'sync', 'crypto.ts'));
  const { SeededRandom } = require(path.resolve(__dirname, '..', '..', '..', 'tools', 'phone-sim', 'src', 'random.ts'));
  const vault = phoneVault(state);
  const keys = crypto.syncKeys(Buffer.from(vault.dek, 'base64'));
  const file = path.join(dir, 'Bryndlemar Sync', vault.syncId, 'devices', deviceId, `j-${String(number).padStart(10, '0')}.bd`);
  const { atime, mtime } = fs.statSync(file);
  const records = crypto.openSyncFile(keys, 'journal', vault.syncId, deviceId, number, fs.readFileSync(file));
  const record = records.find((entry) => entry.kind === 'credentials' && !entry.deleted);
  record.rev = `${String(Date.now()).padStart(13, '0')}${record.rev.slice(13)}`;
  record.row.label = record.row.label.replace(/^./, (first) => (first === 'Z' ? 'Y' : 'Z'));
  fs.writeFileSync(file, crypto.sealSyncFile(keys, 'journal', vault.syncId, deviceId, number, records, new SeededRandom(`reseal:${number}`)));
  fs.utimesSync(file, atime, mtime);
  return { itemId: record.itemId, label: record.row.label };
}

module.exports = { runFolder: phone.runFolder, phoneVault, payloadFiles, linkVault, pass, differences, resealJournal };
