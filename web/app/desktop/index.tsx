import { DesktopScreen } from '../../desktop/frame/DesktopScreen';

export default DesktopScreen;
