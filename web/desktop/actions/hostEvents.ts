// Menu actions and handed-over files from the host, as calls of the screen's own handlers.
import { useEffect, useRef } from 'react';

import { listen, type HostEvent, type UnlistenFn } from '../../core/host/ipc';
import type { PickedInfo } from '../../core/host/fileBridge';

export const MENU_EVENT = 'desktop-menu';
export const IMPORT_FILE_EVENT = 'desktop-import-file';

export type MenuHandlers = Record<string, (() => void) | undefined>;
export type DropHandler = (file: PickedInfo | null, message: string | null) => void;

/** The payload of a handed-over file: the picked file, or the host's text of why it was refused. */
export type ImportFilePayload = { Ok: PickedInfo } | { Err: { message: string } };

// One subscription for the life of the component; each event reaches the handler of the latest
// render. A subscription that completes after the unmount is ended at once; a failed one is ignored.
function useHostEvent<T>(event: string, deliver: (payload: T) => void): void {
  const latest = useRef(deliver);
  latest.current = deliver;
  useEffect(() => {
    let active = true;
    let unlisten: UnlistenFn | null = null;
    listen<T>(event, (message: HostEvent<T>) => {
      if (active) latest.current(message.payload);
    }).then(
      (stop) => {
        if (active) unlisten = stop;
        else stop();
      },
      () => {},
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, [event]);
}

/** Calls the handler of the chosen menu or tray item's id; ids without a handler do nothing. */
export function useDesktopMenu(handlers: MenuHandlers): void {
  useHostEvent<unknown>(MENU_EVENT, (id) => {
    if (typeof id !== 'string' || !Object.prototype.hasOwnProperty.call(handlers, id)) return;
    handlers[id]?.();
  });
}

/** Calls the handler with a dropped or passed file, or with the host's text of why it was refused. */
export function useDesktopDrop(handler: DropHandler): void {
  useHostEvent<ImportFilePayload | null>(IMPORT_FILE_EVENT, (payload) => {
    if (payload && typeof payload === 'object' && 'Ok' in payload) handler(payload.Ok, null);
    else handler(null, payload && typeof payload === 'object' && 'Err' in payload ? String(payload.Err?.message ?? '') : '');
  });
}
