// What the desktop's navigator does around its screens, shared with the page's first tree, which
// draws the first screen before the router's script is here: the idle auto-lock, the stored
// appearance and the background the host's cover waits for.
import { useEffect } from 'react';

import { useCarriedRef, useCarriedState, useCarrier } from '../../core/handOver';
import { useDesktopAutoLock } from '../lock/useDesktopAutoLock';
import { loadAppearance, takeEarlyAppearance, type EarlyAppearance } from '../settings/appearance';
import { usePublishedBackground } from '../theme/publishedBackground';
import { useTheme } from '../theme/ThemeProvider';
import { tellWindowAppearance } from '../theme/windowAppearance';
import type { ColorSchemePreference } from '../theme/ThemeProvider';

/** Starts the frame's once-per-page work; gives the colour behind every screen. */
export function useDesktopFrame(): string {
  const carrier = useCarrier('frame');
  const { colors, colorSchemePreference, setColorSchemePreference } = useTheme();
  // An early read already here is the first render's (the theme started from it too).
  const [early] = useCarriedState<EarlyAppearance | null>(carrier, 'early', takeEarlyAppearance);
  const [appearanceLoaded, setAppearanceLoaded] = useCarriedState(carrier, 'loaded', early?.settled != null);
  const told = useCarriedRef<ColorSchemePreference | null>(carrier, 'told', null);

  useDesktopAutoLock();

  // Once per page load; until the answer comes the theme follows the system, and the host keeps
  // its cover over the page, so a start in the other scheme never shows.
  useEffect(() => {
    if (carrier.joined) return;
    void (early?.answer ?? loadAppearance()).then((preference) => {
      if (!carrier.alive()) return;
      setColorSchemePreference(preference);
      setAppearanceLoaded(true);
    });
  }, [carrier, early, setColorSchemePreference, setAppearanceLoaded]);
  usePublishedBackground(appearanceLoaded ? colors.background : null);

  // Not before the stored choice is known, or a fresh page would flash the desktop's look first.
  useEffect(() => {
    if (!appearanceLoaded || told.current === colorSchemePreference) return;
    told.current = colorSchemePreference;
    tellWindowAppearance(colorSchemePreference);
  }, [appearanceLoaded, colorSchemePreference, told]);

  return colors.background;
}
