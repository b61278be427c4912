// The types a decrypted file may carry into a blob. The type stored with an item comes from the
// backup; only these known image, audio and video types are passed on, anything else becomes
// plain bytes, which the web view shows only when it recognises them as a picture or a recording.

export const PDF_TYPE = 'application/pdf';
export const UNKNOWN_TYPE = 'application/octet-stream';

const IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/bmp']);

const MEDIA_TYPES = new Set([
  'audio/mp4',
  'audio/x-m4a',
  'audio/aac',
  'audio/mpeg',
  'audio/ogg',
  'audio/opus',
  'audio/wav',
  'audio/x-wav',
  'audio/webm',
  'audio/flac',
  'video/mp4',
  'video/quicktime',
  'video/webm',
  'video/ogg',
]);

function normalised(fileType: unknown): string {
  // A parameter (";codecs=…") says nothing about whether the type is one we show.
  return typeof fileType === 'string' ? (fileType.split(';')[0] ?? '').trim().toLowerCase() : '';
}

export function isPdf(fileType: unknown): boolean {
  return normalised(fileType) === PDF_TYPE;
}

export function imageBlobType(fileType: unknown): string {
  const type = normalised(fileType);
  return IMAGE_TYPES.has(type) ? type : UNKNOWN_TYPE;
}

export function mediaBlobType(fileType: unknown): string {
  const type = normalised(fileType);
  return MEDIA_TYPES.has(type) ? type : UNKNOWN_TYPE;
}
