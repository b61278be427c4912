// A document (PDF or picture) or a recorded message, shown over the whole browser from its file
// decrypted in memory. Nothing decrypted is written anywhere, and the viewer offers no way to save.
import Ionicons from '@expo/vector-icons/Ionicons';
import { useEffect, useRef, useState } from 'react';
import { ActivityIndicator, ScrollView, StyleSheet, Text, View, type ViewProps } from 'react-native';

import { toByteArray } from '../../core/crypto/encoding';
import { DocumentRepository, MessageRepository } from '../../core/repositories';
import { DIALOG_DEFAULT_PROPS, useDialogFocus } from '../components/dialogFocus';
import { SmallButton } from '../components/SmallButton';
import { DESKTOP_COPY } from '../copy';
import type { DesktopItem } from '../items/model';
import { focusRing, useDesktopPalette } from '../theme/desktop';
import { imageBlobType, isPdf, mediaBlobType } from './mediaTypes';
import { MediaPlayer } from './MediaPlayer';
import { PdfPages } from './PdfPages';
import { createVaultObjectUrl, revokeVaultObjectUrl } from './vaultObjectUrls';

export type ViewerStatus =
  | { kind: 'loading' }
  | { kind: 'pdf'; bytes: Uint8Array }
  | { kind: 'image'; url: string }
  | { kind: 'media'; url: string; video: boolean }
  | { kind: 'failed' };

export interface DocumentViewerProps {
  item: DesktopItem;
  onClose: () => void;
}

export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 3;
const ZOOM_STEP = 0.25;

// The web view's own menu would offer to save the picture or the recording.
const NO_CONTEXT_MENU = { onContextMenu: (event: Event) => event.preventDefault() } as ViewProps;

const round2 = (value: number) => Math.round(value * 100) / 100;
export const zoomOut = (zoom: number) => round2(Math.max(ZOOM_MIN, zoom - ZOOM_STEP));
export const zoomIn = (zoom: number) => round2(Math.min(ZOOM_MAX, zoom + ZOOM_STEP));

// Reads and decrypts the item's file. The status setter is not called once the viewer closed.
function useViewerStatus(item: DesktopItem): [ViewerStatus, (status: ViewerStatus) => void] {
  const [status, setStatus] = useState<ViewerStatus>({ kind: 'loading' });

  useEffect(() => {
    let stale = false;
    let made: string | null = null;
    (async () => {
      if (item.section === 'documents') {
        const bytes = toByteArray(await DocumentRepository.readDocumentFile(item.id));
        if (stale) return;
        if (isPdf(item.data.fileType)) {
          setStatus({ kind: 'pdf', bytes });
        } else {
          made = createVaultObjectUrl(bytes, imageBlobType(item.data.fileType));
          setStatus({ kind: 'image', url: made });
        }
      } else if (item.section === 'messages') {
        const bytes = toByteArray(await MessageRepository.readMessageFile(item.id));
        if (stale) return;
        made = createVaultObjectUrl(bytes, mediaBlobType(item.data.fileType));
        setStatus({ kind: 'media', url: made, video: item.data.mediaType === 'video' });
      } else {
        throw new Error('Only documents and messages open in the viewer');
      }
    })().catch(() => {
      if (!stale) setStatus({ kind: 'failed' });
    });
    return () => {
      stale = true;
      revokeVaultObjectUrl(made);
    };
  }, [item]);

  return [status, setStatus];
}

export function DocumentViewer({ item, onClose }: DocumentViewerProps) {
  const palette = useDesktopPalette();
  const [status, setStatus] = useViewerStatus(item);
  const [zoom, setZoom] = useState(1);
  const isDocument = item.section === 'documents';
  const name = item.section === 'documents' ? item.data.fileName : item.title;
  const zoomable = status.kind === 'pdf' || status.kind === 'image';
  // The scroll area takes the focus when the viewer opens, so that the arrows, Page Up and Down,
  // Space, Home and End scroll it at once; Escape closes the viewer (the browser's shortcut).
  const root = useRef<View>(null);
  useDialogFocus(root);
  const ring = palette.accent;
  const [scrollFocused, setScrollFocused] = useState(false);

  let body;
  switch (status.kind) {
    case 'loading':
      body = (
        <View style={styles.notice}>
          <ActivityIndicator color={palette.accent} />
          <Text style={[styles.white, styles.below]}>{DESKTOP_COPY.viewer.loading}</Text>
        </View>
      );
      break;
    case 'failed':
      body = (
        <View style={styles.notice}>
          <Ionicons name="alert-circle-outline" size={28} color="#FFFFFF" />
          <Text style={[styles.white, styles.below, styles.failedText]}>{DESKTOP_COPY.viewer.failed}</Text>
        </View>
      );
      break;
    case 'image':
      body = (
        <img
          src={status.url}
          alt={item.title}
          draggable={false}
          style={{ maxWidth: `${zoom * 100}%`, height: 'auto', borderRadius: 6, background: '#fff' }}
        />
      );
      break;
    case 'media':
      body = <MediaPlayer url={status.url} video={status.video} label={item.title} />;
      break;
    case 'pdf':
      body = <PdfPages bytes={status.bytes} zoom={zoom} title={item.title} onFailed={() => setStatus({ kind: 'failed' })} />;
      break;
  }

  return (
    <View
      ref={root}
      role="dialog"
      aria-modal
      aria-label={name}
      style={[styles.overlay, { backgroundColor: palette.isDark ? 'rgba(5,8,14,0.92)' : 'rgba(27,42,74,0.92)' }]}
      {...NO_CONTEXT_MENU}
    >
      <View style={styles.toolbar}>
        <Ionicons name={isDocument ? 'document-text-outline' : 'play-circle-outline'} size={18} color="#FFFFFF" />
        <Text numberOfLines={1} style={[styles.white, styles.name]}>
          {name}
        </Text>
        {zoomable ? (
          <>
            <SmallButton label={DESKTOP_COPY.viewer.zoomOut} icon="remove" onPress={() => setZoom(zoomOut)} ringColour={ring} />
            <Text style={[styles.white, styles.zoom]}>{`${Math.round(zoom * 100)}%`}</Text>
            <SmallButton label={DESKTOP_COPY.viewer.zoomIn} icon="add" onPress={() => setZoom(zoomIn)} ringColour={ring} />
            <View style={styles.gap} />
          </>
        ) : null}
        <SmallButton label={DESKTOP_COPY.viewer.close} icon="close" onPress={onClose} ringColour={ring} />
      </View>
      <ScrollView
        focusable
        aria-label={name}
        {...DIALOG_DEFAULT_PROPS}
        onFocus={() => setScrollFocused(true)}
        onBlur={() => setScrollFocused(false)}
        style={[styles.scroll, scrollFocused && focusRing(ring, -2)]}
        contentContainerStyle={[styles.body, status.kind === 'media' && styles.middle]}
      >
        {body}
      </ScrollView>
    </View>
  );
}

const styles = StyleSheet.create({
  overlay: { position: 'absolute', top: 0, right: 0, bottom: 0, left: 0, zIndex: 20 },
  toolbar: { flexDirection: 'row', alignItems: 'center', paddingHorizontal: 20, paddingVertical: 12 },
  white: { color: '#FFFFFF' },
  name: { flex: 1, marginLeft: 10, marginRight: 12, fontSize: 14, fontWeight: '600' },
  zoom: { width: 48, textAlign: 'center', fontSize: 12, fontWeight: '600' },
  gap: { width: 12 },
  scroll: { flex: 1 },
  body: { flexGrow: 1, alignItems: 'center', paddingHorizontal: 24, paddingBottom: 32 },
  middle: { justifyContent: 'center' },
  notice: { alignItems: 'center', paddingTop: 120 },
  below: { marginTop: 10 },
  failedText: { maxWidth: 420, textAlign: 'center' },
});
