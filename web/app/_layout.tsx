import '../core/host/ipc';
import { DesktopRootNav } from '../desktop/DesktopRootNav';

export default function RootLayout() {
  return <DesktopRootNav />;
}
