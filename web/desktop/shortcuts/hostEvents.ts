// The host's menu and file hand-over events, turned into calls of the screen's own handlers.
import { useEffect, useRef } from 'react';

import { useStandingBy } from '../../core/handOver';
import type { PickedInfo } from '../../core/host/fileBridge';
import { listen, type HostEvent } from '../../core/host/ipc';

// Subscribes once for the life of the component; every event reaches the handler of the latest
// render. A subscription that completes after the component unmounted is ended at once.
function useHostEvent<T>(name: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  const standingBy = useStandingBy();

  useEffect(() => {
    let unmounted = false;
    let unlisten: (() => void) | null = null;
    listen<T>(name, (event: HostEvent<T>) => {
      if (!unmounted && !standingBy()) latest.current(event.payload);
    }).then(
      (stop) => {
        if (unmounted) stop();
        else unlisten = stop;
      },
      // Without the subscription this kind of action has no effect; there is nothing to show.
      () => {},
    );
    return () => {
      unmounted = true;
      unlisten?.();
    };
    // standingBy answers for the tree it was made in, which does not change.
  }, [name]);
}

export type MenuHandlers = Record<string, (() => void) | undefined>;

// A menu id without a handler here belongs to another screen, or to none.
export function useDesktopMenu(handlers: MenuHandlers): void {
  useHostEvent<unknown>('desktop-menu', (id) => {
    if (typeof id !== 'string' || !Object.prototype.hasOwnProperty.call(handlers, id)) return;
    handlers[id]?.();
  });
}

type DropPayload = { Ok: PickedInfo } | { Err: { message: string } };

export function useDesktopDrop(handler: (file: PickedInfo | null, message: string | null) => void): void {
  useHostEvent<DropPayload>('desktop-import-file', (payload) => {
    if (payload && typeof payload === 'object' && 'Ok' in payload) handler(payload.Ok, null);
    else if (payload && typeof payload === 'object' && 'Err' in payload) handler(null, payload.Err.message);
  });
}
