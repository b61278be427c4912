// Escape belongs to the topmost overlay alone. Each overlay (a dialog, a sheet) takes a layer while it
// shows; one capture listener on the window hands Escape to the newest layer and stops it there, so
// neither the overlays beneath nor the page's own window listeners act on the same key press.
// The idle timer's watch goes first: an Escape stopped here is still use.
import '../lock/userActivity';

interface Layer {
  onEscape: () => void;
}

const layers: Layer[] = [];

function onKeyDown(event: KeyboardEvent) {
  if (event.key !== 'Escape' || event.isComposing) return;
  const top = layers[layers.length - 1];
  if (!top) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  top.onEscape();
}

// Installed when the module loads, ahead of any listener a screen adds when it mounts, so that
// stopping the event here keeps it from every one of them.
if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') window.addEventListener('keydown', onKeyDown, true);

// Takes a layer; gives the function that releases it.
export function pushEscapeLayer(onEscape: () => void): () => void {
  const layer: Layer = { onEscape };
  layers.push(layer);
  return () => {
    const index = layers.indexOf(layer);
    if (index >= 0) layers.splice(index, 1);
  };
}
