// Printing one item: a print-only copy of it in the document, the host's print dialog, and the
// copy removed again after printing, after two minutes or at a lock, whichever comes first.
import { onDEKWiped } from '../../core/dataKey/holder';
import { invoke } from '../../core/host/ipc';
import { DESKTOP_COPY } from '../copy';
import type { DesktopItem } from '../items/model';
import { SYSTEM_FONT_STACK } from '../theme/systemFont';
import { printableItem } from './printable';

export const PRINT_ROOT_CLASS = 'bd-print-root';
export const PRINT_ROOT_LIFETIME_MS = 120_000;

// Paper is white whatever the look: without a page background of its own the printout takes the
// web view's, which is the screen's background colour.
export const PRINT_STYLE_SHEET = `@media screen {
  .${PRINT_ROOT_CLASS} { display: none !important; }
}
@media print {
  html, body { background: #fff !important; }
  body > *:not(.${PRINT_ROOT_CLASS}) { display: none !important; }
  .${PRINT_ROOT_CLASS} { display: block !important; font: 12pt ${SYSTEM_FONT_STACK}; color: #000; }
  .${PRINT_ROOT_CLASS} h1 { font-size: 18pt; margin: 0 0 2pt; }
  .${PRINT_ROOT_CLASS} .kind { color: #444; margin: 0 0 14pt; }
  .${PRINT_ROOT_CLASS} dt { font-weight: 600; margin-top: 8pt; }
  .${PRINT_ROOT_CLASS} dd { margin: 2pt 0 0; white-space: pre-wrap; word-break: break-word; }
  .${PRINT_ROOT_CLASS} footer { margin-top: 24pt; color: #444; font-size: 9pt; }
}`;

let currentCleanup: (() => void) | null = null;
let listening = false;

// Values come from the backup: they are set as text, never parsed as markup.
function element<K extends keyof HTMLElementTagNameMap>(tag: K, text?: string, className?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

function printDate(): string {
  return new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'long', year: 'numeric' }).format(new Date());
}

function buildRoot(item: DesktopItem): HTMLDivElement {
  const printable = printableItem(item);
  const root = element('div', undefined, PRINT_ROOT_CLASS);
  root.setAttribute('aria-hidden', 'true');
  root.append(element('h1', printable.title), element('p', printable.kind, 'kind'));
  const list = element('dl');
  for (const row of printable.rows) list.append(element('dt', row.label), element('dd', row.value));
  root.append(list, element('footer', DESKTOP_COPY.printFooter(printDate())));
  return root;
}

/** Finishes once the host has answered, or once the web view's own print has been started. */
export async function printItem(item: DesktopItem): Promise<void> {
  currentCleanup?.();
  if (!listening) {
    listening = true;
    onDEKWiped(() => currentCleanup?.());
  }

  const style = element('style', PRINT_STYLE_SHEET);
  const root = buildRoot(item);
  document.head.append(style);
  document.body.append(root);

  let timer: ReturnType<typeof setTimeout> | null = null;
  const cleanup = () => {
    if (timer !== null) clearTimeout(timer);
    window.removeEventListener('afterprint', cleanup);
    style.remove();
    root.remove();
    if (currentCleanup === cleanup) currentCleanup = null;
  };
  window.addEventListener('afterprint', cleanup);
  timer = setTimeout(cleanup, PRINT_ROOT_LIFETIME_MS);
  currentCleanup = cleanup;

  try {
    await invoke('print_page');
  } catch {
    window.print();
  }
}
