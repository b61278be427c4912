// What the product cannot do, worded once for every area of the web interface.

// The product's web site; the help pages and the download links live there.
export const PRODUCT_SITE_DOMAIN = 'bryndlemar.app';

export const LIMITS = {
  desktopTrustedComputer:
    "Only install Bryndlemar on a computer you trust and don't share. Keep the computer updated.",
  desktopReadOnly:
    'To add or change something, use your phone. The desktop copy is for viewing, copying and printing.',
  desktopScreenCapture:
    "On Linux, Bryndlemar can't block screenshots or screen recording. On Mac, some screen-recording apps can still capture the window.",
};

export const LIMITS_PAGE_URL = `https://${PRODUCT_SITE_DOMAIN}/limits`;

export const thisDevice = 'phone';
export const appleDevice = 'iPhone';

const PHONE_PHRASE = /\b(this|This|your|Your|the|The) phone\b/g;

// Texts say "phone"; on an iPad the same sentence names the iPad.
export function onThisDevice(text: string, device = thisDevice): string {
  return device === 'iPad' ? text.replace(PHONE_PHRASE, '$1 iPad') : text;
}
