// The update prompt: one confirmation dialog for each state of useDesktopUpdates.
import { ConfirmDialog } from '../components/ConfirmDialog';
import { DESKTOP_COPY } from '../copy';
import type { DesktopUpdates } from './useDesktopUpdates';

const copy = DESKTOP_COPY.updates;

const ignore = () => {};

export function UpdatePrompt({ updates }: { updates: Pick<DesktopUpdates, 'prompt' | 'answer' | 'install' | 'dismiss'> }) {
  const { prompt, answer, install, dismiss } = updates;
  if (prompt === null) return null;
  switch (prompt.kind) {
    case 'ask':
      return (
        <ConfirmDialog
          message={copy.ask}
          confirmLabel={copy.yes}
          cancelLabel={copy.no}
          cancelIsPrimary
          onConfirm={() => answer('on')}
          onCancel={() => answer('off')}
        />
      );
    case 'available':
      return (
        <ConfirmDialog
          message={copy.available(prompt.version)}
          confirmLabel={copy.install}
          cancelLabel={copy.later}
          onConfirm={install}
          onCancel={dismiss}
        />
      );
    case 'installing':
      // Stays until the program restarts or the install fails.
      return <ConfirmDialog message={copy.installing} confirmLabel={copy.ok} onConfirm={ignore} onCancel={ignore} />;
    case 'upToDate':
      return <ConfirmDialog message={copy.upToDate} confirmLabel={copy.ok} onConfirm={dismiss} onCancel={dismiss} />;
    case 'problem':
      return <ConfirmDialog message={copy[prompt.problem]} confirmLabel={copy.ok} onConfirm={dismiss} onCancel={dismiss} />;
  }
}
