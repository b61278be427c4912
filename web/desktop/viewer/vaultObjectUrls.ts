// Blob addresses of decrypted files. Every one made is remembered until revoked, and a lock
// revokes them all, even those of a viewer still on screen.
import { onDEKWiped } from '../../core/dataKey/holder';

const live = new Set<string>();

export function createVaultObjectUrl(bytes: Uint8Array, type: string): string {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type }));
  live.add(url);
  return url;
}

export function revokeVaultObjectUrl(url?: string | null): void {
  if (!url || !live.delete(url)) return;
  URL.revokeObjectURL(url);
}

export function revokeAllVaultObjectUrls(): void {
  for (const url of [...live]) revokeVaultObjectUrl(url);
}

// From the first load of the page on, whatever screen is shown.
onDEKWiped(revokeAllVaultObjectUrls);
