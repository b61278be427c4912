import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { setImmediate as nextTurn } from 'node:timers';

import { setDEK, wipeDEK } from '../../core/dataKey/holder';
import type { Document, Message } from '../../core/repositories/types';
import { useFakeHost } from '../../test/fakeHost';
import { seedVaults } from '../../test/seedVault';
import { documentRow, makeVault, messageRow } from '../../test/vaultFixture';
import { documentItem, messageItem } from '../items/model';
import { ThemeProvider } from '../theme/ThemeProvider';
import { DocumentViewer, zoomIn, zoomOut } from './DocumentViewer';
import { loadPdfjs, PDF_OPTIONS, type Pdfjs } from './loadPdfjs';
import { imageBlobType, isPdf, mediaBlobType } from './mediaTypes';
import { createVaultObjectUrl, revokeAllVaultObjectUrls, revokeVaultObjectUrl } from './vaultObjectUrls';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);
jest.mock('./loadPdfjs', () => ({ ...jest.requireActual('./loadPdfjs'), loadPdfjs: jest.fn() }));

const host = useFakeHost();
const vault = makeVault({ salt: new Uint8Array(32).fill(5), password: 'pw' });
const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]);

// jsdom has no blob addresses; these stand in and remember what is live.
const live = new Set<string>();
let nextUrl = 0;
beforeAll(() => {
  Object.assign(URL, {
    createObjectURL: jest.fn(() => {
      const url = `blob:bryndlemar://localhost/${nextUrl++}`;
      live.add(url);
      return url;
    }),
    revokeObjectURL: jest.fn((url: string) => live.delete(url)),
  });
});

afterEach(() => {
  cleanup();
  wipeDEK();
  live.clear();
  jest.mocked(loadPdfjs).mockReset();
});

const turn = () => act(() => new Promise<void>((resolve) => nextTurn(resolve)));
// Decryption runs off the test's thread: on a busy machine it takes many turns, so only a long
// stall counts as a hang.
async function settle(check: () => boolean) {
  const start = Date.now();
  while (!check()) {
    if (Date.now() - start > 20_000) throw new Error('The viewer never settled');
    await turn();
  }
}

const AT = '2026-01-01T00:00:00.000Z';
function asDocument(row: Record<string, unknown>) {
  return documentItem({
    id: row.id as string, vaultId: vault.id, label: row.label as string, category: '', fileName: row.file_name as string,
    fileType: row.file_type as string, fileSize: row.file_size as number, createdAt: AT, updatedAt: AT,
  } satisfies Document);
}
function asMessage(row: Record<string, unknown>) {
  return messageItem({
    id: row.id as string, vaultId: vault.id, label: row.label as string, recipient: 'Sam', category: '', mediaType: row.media_type as 'audio' | 'video',
    fileName: row.file_name as string, fileType: row.file_type as string, fileSize: row.file_size as number, duration: 42, createdAt: AT, updatedAt: AT,
  } satisfies Message);
}

async function open(item: ReturnType<typeof asDocument>, rows: Record<string, string | number | null>[]) {
  await seedVaults([vault], rows.map((row) => ({ table: row.media_type ? 'messages' : 'documents', row })));
  setDEK(vault.dek.slice());
  const onClose = jest.fn();
  const view = render(
    <ThemeProvider>
      <DocumentViewer item={item} onClose={onClose} />
    </ThemeProvider>,
  );
  return { ...view, onClose };
}

describe('vault blob addresses', () => {
  it('revokes one, all, and all at a lock', () => {
    const a = createVaultObjectUrl(PNG, 'image/png');
    const b = createVaultObjectUrl(PNG, 'image/png');
    revokeVaultObjectUrl(a);
    revokeVaultObjectUrl(a);
    revokeVaultObjectUrl('blob:not-ours');
    revokeVaultObjectUrl(undefined);
    expect([...live]).toEqual([b]);
    revokeAllVaultObjectUrls();
    expect(live.size).toBe(0);
    createVaultObjectUrl(PNG, 'image/png');
    wipeDEK();
    expect(live.size).toBe(0);
  });
});

describe('media types', () => {
  it.each([
    ['image/png', 'image/png', 'application/octet-stream'],
    ['IMAGE/JPEG', 'image/jpeg', 'application/octet-stream'],
    ['text/html', 'application/octet-stream', 'application/octet-stream'],
    ['image/svg+xml', 'application/octet-stream', 'application/octet-stream'],
    ['audio/mp4', 'application/octet-stream', 'audio/mp4'],
    ['video/mp4; codecs="avc1"', 'application/octet-stream', 'video/mp4'],
    ['', 'application/octet-stream', 'application/octet-stream'],
  ])('%s gives the image type %s and the media type %s', (stored, image, media) => {
    expect(imageBlobType(stored)).toBe(image);
    expect(mediaBlobType(stored)).toBe(media);
  });

  it('knows a PDF by its type alone', () => {
    expect(isPdf('application/pdf')).toBe(true);
    expect(isPdf('Application/PDF')).toBe(true);
    expect(isPdf('application/x-pdf')).toBe(false);
  });

  it('zooms in quarter steps between 50 and 300 percent', () => {
    expect(zoomOut(zoomOut(1))).toBe(0.5);
    expect(zoomOut(0.5)).toBe(0.5);
    let zoom = 1;
    for (let i = 0; i < 8; i++) zoom = zoomIn(zoom);
    expect(zoom).toBe(3);
    expect(zoomIn(3)).toBe(3);
  });
});

describe('DocumentViewer', () => {
  it('shows an image document with zoom, and revokes its address when closed', async () => {
    const row = documentRow(vault, PNG, {}, { label: 'Scan', file_name: 'scan.png', file_type: 'image/png' });
    const { unmount } = await open(asDocument(row), [row]);
    expect(screen.getByText('Opening\u2026')).toBeTruthy();
    await settle(() => screen.queryByRole('img') !== null);
    const image = screen.getByRole('img') as HTMLImageElement;
    expect(image.getAttribute('alt')).toBe('Scan');
    expect(image.draggable).toBe(false);
    expect(jest.mocked(URL.createObjectURL).mock.calls.at(-1)?.[0]).toMatchObject({ type: 'image/png' });
    expect(screen.getByRole('dialog').getAttribute('aria-label')).toBe('scan.png');

    expect(screen.getByText('100%')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Zoom out' }));
    fireEvent.click(screen.getByRole('button', { name: 'Zoom out' }));
    fireEvent.click(screen.getByRole('button', { name: 'Zoom out' }));
    expect(screen.getByText('50%')).toBeTruthy();
    expect(image.style.maxWidth).toBe('50%');

    const contextMenu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    image.dispatchEvent(contextMenu);
    expect(contextMenu.defaultPrevented).toBe(true);

    expect(live.size).toBe(1);
    unmount();
    expect(live.size).toBe(0);
  });

  it('passes a stored type it does not know as plain bytes', async () => {
    const row = documentRow(vault, PNG, {}, { file_name: 'page.html', file_type: 'text/html' });
    await open(asDocument(row), [row]);
    await settle(() => screen.queryByRole('img') !== null);
    expect(jest.mocked(URL.createObjectURL).mock.calls.at(-1)?.[0]).toMatchObject({ type: 'application/octet-stream' });
  });

  it('plays an audio message in a player at most 520 wide, with the codec hint on Linux', async () => {
    Object.defineProperty(navigator, 'userAgent', { value: 'Mozilla/5.0 (X11; Linux x86_64)', configurable: true });
    const row = messageRow(vault, new Uint8Array([1, 2, 3]), {}, { label: 'Hello', media_type: 'audio', file_type: 'audio/mp4' });
    await open(asMessage(row), [row]);
    await settle(() => document.querySelector('audio') !== null);
    delete (navigator as unknown as Record<string, unknown>).userAgent;
    const audio = document.querySelector('audio') as HTMLAudioElement;
    expect(audio.getAttribute('aria-label')).toBe('Hello');
    expect(audio.controls).toBe(true);
    expect(getComputedStyle(audio.parentElement as HTMLElement).maxWidth).toBe('520px');
    expect(screen.queryByRole('button', { name: 'Zoom in' })).toBeNull();
    expect(screen.getByText(/install the gstreamer1\.0-libav package/)).toBeTruthy();
  });

  it('revokes the address of a playing video at a lock', async () => {
    const row = messageRow(vault, new Uint8Array([1, 2, 3]), {}, { media_type: 'video', file_type: 'video/mp4' });
    await open(asMessage(row), [row]);
    await settle(() => document.querySelector('video') !== null);
    expect(live.size).toBe(1);
    wipeDEK();
    expect(live.size).toBe(0);
  });

  it('leaves no blob address behind when closed while the file is still being read', async () => {
    const row = documentRow(vault, PNG, {}, { file_type: 'image/png' });
    await seedVaults([vault], [{ table: 'documents', row }]);
    setDEK(vault.dek.slice());
    const release = host.pause('db_first');
    const made = jest.mocked(URL.createObjectURL).mock.calls.length;
    const { unmount } = render(
      <ThemeProvider>
        <DocumentViewer item={asDocument(row)} onClose={() => {}} />
      </ThemeProvider>,
    );
    await turn();
    unmount();
    release();
    for (let i = 0; i < 20; i++) await turn();
    expect(host.calls.filter((c) => c.cmd === 'db_first')).toHaveLength(1);
    expect(jest.mocked(URL.createObjectURL).mock.calls.length).toBe(made);
    expect(live.size).toBe(0);
  });

  it('says the file could not be opened when it is gone', async () => {
    const row = documentRow(vault, PNG, {}, { file_type: 'image/png' });
    await open(asDocument(row), []);
    await settle(() => screen.queryByText(/This file couldn't be opened/) !== null);
    expect(screen.getByText("This file couldn't be opened. Everything else is fine. Import the backup again to retry.")).toBeTruthy();
  });

  describe('a PDF', () => {
    beforeAll(() => {
      jest.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ({}) as CanvasRenderingContext2D);
    });

    function fakePdfjs(pages: number, failingPage?: number) {
      const destroy = jest.fn(async () => {});
      let drawn = 0;
      const render = jest.fn((): { promise: Promise<void> } => {
        drawn += 1;
        return { promise: drawn === failingPage ? Promise.reject(new Error('bad page')) : Promise.resolve() };
      });
      const getDocument = jest.fn((source: { data: Uint8Array }) => {
        void source;
        return {
          promise: Promise.resolve({
            numPages: pages,
            getPage: async () => ({ getViewport: ({ scale }: { scale: number }) => ({ width: 600 * scale, height: 800 * scale }), render, cleanup: jest.fn() }),
          }),
          destroy,
        };
      });
      jest.mocked(loadPdfjs).mockResolvedValue({ getDocument } as unknown as Pdfjs);
      return { getDocument, destroy, render };
    }

    it('draws every page on its own canvas, named after the page, and redraws at another zoom', async () => {
      const pdfjs = fakePdfjs(3, 2);
      const bytes = new TextEncoder().encode('%PDF-1.4 three pages');
      const row = documentRow(vault, bytes, {}, { label: 'Will', file_name: 'will.pdf' });
      const { unmount } = await open(asDocument(row), [row]);
      await settle(() => document.querySelectorAll('canvas').length === 3);
      expect([...document.querySelectorAll('canvas')].map((c) => c.getAttribute('aria-label'))).toEqual([
        'Will, Page 1 of 3',
        'Will, Page 2 of 3',
        'Will, Page 3 of 3',
      ]);
      const [source] = pdfjs.getDocument.mock.calls[0] as [Record<string, unknown> & { data: Uint8Array }];
      expect(source).toMatchObject(PDF_OPTIONS);
      expect(new TextDecoder().decode(source.data)).toBe('%PDF-1.4 three pages');
      // jsdom has no layout: the width falls back to 900, the page is 600 wide at scale 1.
      expect((document.querySelector('canvas') as HTMLCanvasElement).style.width).toBe('900px');

      fireEvent.click(screen.getByRole('button', { name: 'Zoom in' }));
      await settle(() => (document.querySelector('canvas') as HTMLCanvasElement | null)?.style.width === '1125px');
      await settle(() => document.querySelectorAll('canvas').length === 3);
      unmount();
      await act(() => new Promise<void>((resolve) => setTimeout(resolve, 5)));
      expect(pdfjs.destroy).toHaveBeenCalledTimes(1);
      expect(live.size).toBe(0);
    });

    it('shows the failure text when pdf.js cannot be loaded', async () => {
      jest.mocked(loadPdfjs).mockRejectedValue(new Error('pdf.js could not be loaded'));
      const row = documentRow(vault, new Uint8Array([37, 80, 68, 70]), {}, { file_name: 'x.pdf' });
      await open(asDocument(row), [row]);
      await settle(() => screen.queryByText(/This file couldn't be opened/) !== null);
    });
  });
});
