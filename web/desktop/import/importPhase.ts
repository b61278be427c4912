// The steps of the import sheet, and what the view of each step receives from the sheet.
import type { ImportTarget, OpenedBackup } from '../../core/backup';
import type { DesktopPalette } from '../theme/desktop';
import type { reviewOf, ReadyCheck } from './review';

export type Deletion = 'no' | 'kept' | 'yes' | 'failed';

export type Phase =
  | { kind: 'choose' }
  | { kind: 'passphrase' }
  | { kind: 'opening' }
  | { kind: 'review'; opened: OpenedBackup }
  | { kind: 'importing'; done: number; total: number }
  | { kind: 'done'; vaultId: string; skipped: number; deletion: Deletion; folder: string | null; held: string | null }
  | { kind: 'info'; message: string };

export interface StepProps {
  phase: Phase;
  palette: DesktopPalette;
  fileName: string;
  passphrase: string;
  onPassphrase: (text: string) => void;
  onOpen: () => void;
  onChoose: () => void;
  review: ReturnType<typeof reviewOf> | null;
  check: ReadyCheck | null;
  target: ImportTarget | null;
  onTarget: (target: ImportTarget) => void;
  word: string;
  onWord: (text: string) => void;
  onImport: () => void;
  onCancel: () => void;
  transfer: boolean;
  deleting: boolean;
  onKeep: () => void;
  onDelete: () => void;
  onFinish: () => void;
  onClose: () => void;
}
