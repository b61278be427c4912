// The phone layout repeats a form's main button above the on-screen keyboard. A desktop has no such
// keyboard: nothing overlaps the page, no host is mounted and focusing a field asks nothing of it.
import type { ReactNode } from 'react';

export function KeyboardActionHost({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}

export function KeyboardActionGroup({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}

export function useKeyboardActionFocus(): void {}

export function useKeyboardOverlap(): number {
  return 0;
}
