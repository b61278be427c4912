// The vault browser, the sheets and the work behind the setup screen's buttons load apart from the
// first screen, so that a start runs only the script of what it shows. Soon after the first screen
// is painted they are fetched, so that an unlock or a sheet rarely waits for them. They are one piece:
// parts shared between several pieces would otherwise go into a piece that loads with the page.
import { useEffect, useState } from 'react';

import { afterNextPaint } from '../../core/afterPaint';
import { iconSetReady } from '../components/deferredIonicons';
import type { OpenFromFolderResult } from '../../sync/folder';

export type LaterParts = typeof import('./laterParts');

let parts: LaterParts | null = null;
let pending: Promise<LaterParts> | null = null;

function later(): Promise<LaterParts> {
  // The list draws its rows' glyphs itself, from the icon set's table.
  pending ??= Promise.all([import('./laterParts'), iconSetReady()]).then(
    ([loaded]) => (parts = loaded),
    (error: unknown) => {
      // The next use tries again.
      pending = null;
      throw error;
    },
  );
  return pending;
}

/**
 * The later parts once they are loaded, else null; while `wanted`, loads them. A screen shows a
 * part only once it is here, in one render, so that nothing it draws depends on a half-shown sheet.
 * A failure to load reaches the route's error boundary, as any failure to render.
 */
export function useLaterParts(wanted: boolean): LaterParts | null {
  const [loaded, setLoaded] = useState<LaterParts | null>(parts);
  const [failure, setFailure] = useState<{ error: unknown } | null>(null);
  const current = loaded ?? parts;
  useEffect(() => {
    if (!wanted || current) return;
    let live = true;
    later().then(
      (found) => live && setLoaded(found),
      (error: unknown) => live && setFailure({ error }),
    );
    return () => {
      live = false;
    };
  }, [wanted, current]);
  if (failure) throw failure.error;
  return current;
}

export async function openDesktopVaultFromFolder(masterPassword: string): Promise<OpenFromFolderResult> {
  return (await later()).openDesktopVaultFromFolder(masterPassword);
}

export async function importPhoneBackup(...args: Parameters<LaterParts['importPhoneBackup']>): ReturnType<LaterParts['importPhoneBackup']> {
  return (await later()).importPhoneBackup(...args);
}

export async function openSavedWebsite(saved: string): Promise<boolean> {
  return (await later()).openSavedWebsite(saved);
}

// Long enough after the first screen's paint that running the script does not hold up its frames,
// short enough that no one types a master password faster.
const FETCH_AFTER_PAINT_MS = 1000;
let fetched = false;

/** Fetches the later parts once, a moment after the first screen has been painted. */
export function fetchLaterScreens(): void {
  if (fetched) return;
  fetched = true;
  // A failure here shows where a part is used.
  afterNextPaint(() => void later().catch(() => {}), FETCH_AFTER_PAINT_MS);
}
