// Restores a phone backup into the running program through the page's own import code, run here
// in Node with its host calls sent into the real program's page (see bridge.mjs). Stands in for the
// setup screen and the import sheet, which do the same from the page once they exist.
'use strict';

const fs = require('node:fs');
const Module = require('node:module');
const path = require('node:path');

const web = path.resolve(__dirname, '..', '..', '..', 'web');
const ts = require(path.join(web, 'node_modules', 'typescript'));

if (!require.extensions['.ts']) {
  require.extensions['.ts'] = (module, filename) => {
    const { outputText } = ts.transpileModule(fs.readFileSync(filename, 'utf8'), {
      fileName: filename,
      compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022, esModuleInterop: true },
    });
    module._compile(outputText, filename);
  };
}

function stand(file, exports) {
  const module = new Module(file, null);
  module.filename = file;
  module.loaded = true;
  module.exports = exports;
  require.cache[file] = module;
}

// The page's host client, answered by whatever transport the caller sets.
let transport = null;
class IpcTransportError extends Error {
  constructor(message) {
    super(message);
    this.code = 'ipc';
  }
}
stand(path.join(web, 'core', 'host', 'ipc.ts'), {
  IpcTransportError,
  invoke: (cmd, args, options) => {
    if (!transport) throw new IpcTransportError('no program to call');
    return transport(cmd, args, options);
  },
  listen: async () => () => {},
});

// Preferences the import keeps in the page's local storage do not matter to these tests.
const preferences = new Map();
const storage = {
  getItem: async (key) => preferences.get(key) ?? null,
  setItem: async (key, value) => void preferences.set(key, value),
  removeItem: async (key) => void preferences.delete(key),
  getAllKeys: async () => [...preferences.keys()],
  multiRemove: async (keys) => keys.forEach((key) => preferences.delete(key)),
};
const asyncStorage = require.resolve('@react-native-async-storage/async-storage', { paths: [web] });
stand(asyncStorage, { __esModule: true, default: storage, ...storage });

const load = (...parts) => require(path.join(web, ...parts));

/** Picks the file the program's dialog answers with and imports it; gives {vaultId, skippedItems}. */
async function restoreBackup(call, passphrase) {
  transport = call;
  const { pickBackupFile } = load('core', 'host', 'fileBridge.ts');
  const { importPhoneBackup, PICKED_BACKUP_URI } = load('core', 'backup', 'index.ts');
  const picked = await pickBackupFile();
  if (!picked) throw new Error('the program picked no file');
  return importPhoneBackup(PICKED_BACKUP_URI, passphrase);
}

/** Adds rows to the live copy in one import session, as an import writes them. */
async function addRows(call, rows) {
  transport = call;
  const { DesktopDatabase, desktopImportCommands } = load('core', 'database', 'desktopDatabase.ts');
  const { insertStatement } = load('test', 'vaultFixture.ts');
  const db = new DesktopDatabase();
  await desktopImportCommands.begin(null);
  try {
    for (const { table, row } of rows) {
      const { sql, params } = insertStatement(table, row);
      await db.runAsync(sql, params);
    }
    await desktopImportCommands.commit();
  } catch (error) {
    await desktopImportCommands.abort().catch(() => {});
    throw error;
  }
}

/** Every item of the vault as the browser loads it: each section read with its repository and built. */
async function readVaultItems(call, vault) {
  transport = call;
  const { setDEK } = load('core', 'dataKey', 'holder.ts');
  const repositories = load('core', 'repositories', 'index.ts');
  const model = load('desktop', 'items', 'model.ts');
  setDEK(vault.dek);
  const items = [];
  const add = (result, build) => items.push(...result.items.map(build));
  add(await repositories.CredentialRepository.getCredentialsByVault(vault.id), model.credentialItem);
  add(await repositories.DocumentRepository.getDocumentsByVault(vault.id), model.documentItem);
  add(await repositories.NoteRepository.getNotesByVault(vault.id), model.noteItem);
  add(await repositories.MessageRepository.getMessagesByVault(vault.id), model.messageItem);
  const card = await repositories.EmergencyCardRepository.getEmergencyCardByVault(vault.id);
  if (card) items.push(model.emergencyItem(card));
  for (const kind of repositories.RECORD_KINDS) add(await repositories.RecordRepository.getRecordsByVault(vault.id, kind), model.recordItem);
  return items;
}

module.exports = {
  /** Sends the page code's host calls of what follows to this transport. */
  useTransport: (call) => {
    transport = call;
  },
  load,
  restoreBackup,
  addRows,
  readVaultItems,
  fixture: () => load('test', 'vaultFixture.ts'),
  itemModel: () => load('desktop', 'items', 'model.ts'),
};
