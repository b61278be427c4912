// The update prompt's state: asks once whether to check automatically, checks at every page load
// while the answer is "on", and reports what a check the user asked for or an install found.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { useCarriedState, useCarrier } from '../../core/handOver';
import {
  checkForUpdate,
  installUpdate,
  loadUpdateChecks,
  saveUpdateChecks,
  type CheckOutcome,
  type UpdateChecks,
  type UpdateProblem,
} from './updates';

export type UpdatePrompt =
  | { kind: 'ask' }
  | { kind: 'available'; version: string }
  | { kind: 'installing' }
  | { kind: 'upToDate' }
  | { kind: 'problem'; problem: UpdateProblem };

export interface UpdateOperations {
  check: () => Promise<CheckOutcome>;
  install: () => Promise<UpdateProblem | null>;
  load: () => Promise<UpdateChecks | null>;
  save: (choice: UpdateChecks) => Promise<void>;
}

const HOST_OPERATIONS: UpdateOperations = {
  check: checkForUpdate,
  install: installUpdate,
  load: loadUpdateChecks,
  save: saveUpdateChecks,
};

export interface DesktopUpdates {
  prompt: UpdatePrompt | null;
  /** The stored choice; null until it is loaded, and while the user was never asked. */
  checks: UpdateChecks | null;
  answer: (choice: UpdateChecks) => void;
  checkNow: () => void;
  install: () => void;
  dismiss: () => void;
}

export function useDesktopUpdates(operations: Partial<UpdateOperations> = {}): DesktopUpdates {
  // Once per page: the router's tree takes the question or the check over from the page's first tree.
  const carrier = useCarrier('updates');
  const [prompt, setPrompt] = useCarriedState<UpdatePrompt | null>(carrier, 'prompt', null);
  const [checks, setChecks] = useCarriedState<UpdateChecks | null>(carrier, 'checks', null);
  const ops = useRef<UpdateOperations>({ ...HOST_OPERATIONS, ...operations });
  ops.current = { ...HOST_OPERATIONS, ...operations };

  // Automatic checks stay silent unless they find a release.
  const runCheck = useCallback((asked: boolean) => {
    void ops.current.check().then((outcome) => {
      if (!carrier.alive()) return;
      if (outcome.status === 'available') setPrompt({ kind: 'available', version: outcome.version });
      else if (!asked) setPrompt(null);
      else if (outcome.status === 'none') setPrompt({ kind: 'upToDate' });
      else setPrompt({ kind: 'problem', problem: outcome.problem });
    });
  }, []);

  useEffect(() => {
    if (carrier.joined) return;
    void ops.current.load().then((choice) => {
      if (!carrier.alive()) return;
      setChecks(choice);
      if (choice === null) setPrompt({ kind: 'ask' });
      else if (choice === 'on') runCheck(false);
    });
  }, [carrier, runCheck, setChecks, setPrompt]);

  const answer = useCallback(
    (choice: UpdateChecks) => {
      setChecks(choice);
      setPrompt(null);
      ops.current.save(choice).then(
        () => {
          if (choice === 'on' && carrier.alive()) runCheck(false);
        },
        () => {
          // Not stored: the question comes back at the next load, and no check runs now.
        },
      );
    },
    [runCheck],
  );

  const checkNow = useCallback(() => runCheck(true), [runCheck]);

  const install = useCallback(() => {
    setPrompt({ kind: 'installing' });
    void ops.current.install().then((problem) => {
      if (carrier.alive() && problem !== null) setPrompt({ kind: 'problem', problem });
    });
  }, []);

  const dismiss = useCallback(() => setPrompt(null), []);

  return useMemo(() => ({ prompt, checks, answer, checkNow, install, dismiss }), [prompt, checks, answer, checkNow, install, dismiss]);
}
