// Ionicons whose script, the glyph table and the font loader, loads apart from the page's first
// script. An icon draws nothing until the icon font has loaded in any case, so the first screen
// loses nothing by it. The page's build points every import of Ionicons here (metro.config.js), so
// the icon set's script is in no other piece and never joins the first one.
import type IconSet from '@expo/vector-icons/build/Ionicons';
import { useEffect, useState, type ComponentProps } from 'react';
import { Text } from 'react-native';

type IconSetType = typeof IconSet;

let iconSet: IconSetType | null = null;
let pending: Promise<IconSetType> | null = null;
// Icons on screen that wait for the set, whoever fetches it.
const waiting = new Set<() => void>();

function loadIconSet(): Promise<IconSetType> {
  pending ??= import('@expo/vector-icons/build/Ionicons').then(
    (module) => {
      iconSet = module.default;
      for (const show of waiting) show();
      waiting.clear();
      return iconSet;
    },
    (error: unknown) => {
      // The next icon to mount tries again.
      pending = null;
      throw error;
    },
  );
  return pending;
}

// How long after the frame that shows the first icons has been drawn their set is fetched: the
// frames of the first screen's start (the host uncovering it, the first keystrokes) come first.
const FETCH_AFTER_PAINT_MS = 150;

/** Settles once the icon set's script is here; code that draws glyphs itself waits for it. */
export function iconSetReady(): Promise<void> {
  return loadIconSet().then(() => undefined);
}

function Ionicons(props: ComponentProps<IconSetType>) {
  // The icon set is a class: state holds it through functions, or React would call it.
  const [loaded, setLoaded] = useState<IconSetType | null>(() => iconSet);
  useEffect(() => {
    if (loaded) return;
    const show = () => setLoaded(() => iconSet);
    // The set may have arrived between this icon's render and now.
    if (iconSet) return show();
    waiting.add(show);
    let timer: ReturnType<typeof setTimeout> | undefined;
    // The second frame's callbacks run once the first one, with this icon, has been drawn.
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        timer = setTimeout(() => void loadIconSet().catch(() => {}), FETCH_AFTER_PAINT_MS);
      });
    });
    return () => {
      waiting.delete(show);
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [loaded]);
  const Loaded = loaded;
  // What the icon set itself draws while its font loads.
  return Loaded ? <Loaded {...props} /> : <Text />;
}

// Code that draws glyphs itself reads the table; it is empty until iconSetReady settles.
Object.defineProperty(Ionicons, 'glyphMap', { get: () => iconSet?.glyphMap ?? {} });

export default Ionicons;
