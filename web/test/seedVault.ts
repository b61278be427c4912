// Puts vaults and their rows into the fake host's live copy the way an import does: one import
// session, the page's own migrations, plain INSERTs, commit. Only for test files that mock
// core/host/ipc with the fake host.

import { DesktopDatabase, desktopImportCommands } from '../core/database/desktopDatabase';
import { runMigrations } from '../core/database/migrations';
import { insertStatement, vaultRow, type Row, type VaultMaterial } from './vaultFixture';

export interface SeedRow {
  table: string;
  row: Row;
}

export async function seedVaults(vaults: VaultMaterial[], rows: SeedRow[] = []): Promise<void> {
  const db = new DesktopDatabase();
  await desktopImportCommands.begin(null);
  try {
    await runMigrations(db);
    for (const vault of vaults) {
      const { sql, params } = insertStatement('vaults', vaultRow(vault));
      await db.runAsync(sql, params);
    }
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
