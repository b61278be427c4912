// The vault browser, the sheets and the work behind the setup screen's buttons load apart from the
// first screen, so that a start runs only the script of what it shows. They are one piece: parts
// shared between several pieces would otherwise go into a piece that loads with the page. Nothing
// loads while the first screen waits for the user: running a large script then holds up the keys
// being typed, and a click made after them would overtake them. They load when asked for, and with
// the router's tree when an unlock begins.
import { useEffect, useState } from 'react';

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

type RouterTreeModule = typeof import('./routerTree');

let routerTree: Promise<RouterTreeModule> | null = null;

/** The script of the router's tree, which takes over from the page's first tree with the browser (frame/pageStart). */
export function loadRouterTree(): Promise<RouterTreeModule> {
  routerTree ??= import('./routerTree').catch((error: unknown) => {
    // The next hand-over tries again.
    routerTree = null;
    throw error;
  });
  return routerTree;
}

/**
 * Fetches what the vault browser needs once an unlock begins: the key derivation leaves the page
 * free meanwhile, and the password has been given. A failure shows where a part is used.
 */
export function prepareVaultBrowser(): void {
  void later().catch(() => {});
  void loadRouterTree().catch(() => {});
}
