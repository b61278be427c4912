export * from './desktopDatabase';
export { closeDatabase, getDatabase } from './handle';
export { MIGRATIONS, runMigrations } from './migrations';
export type { Migration } from './migrations';
