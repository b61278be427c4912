// The route files of app/ under the router, started in the start page's root element.
import { AppRegistry } from 'react-native';

import * as layout from './app/_layout';
import DesktopRoute from './app/desktop/index';
import IndexRoute from './app/index';
import { RouterRoot, type RouteTable } from './desktop/frame/router';

const ROUTES: RouteTable = { layout, routes: { index: IndexRoute, 'desktop/index': DesktopRoute } };

function Page() {
  return <RouterRoot table={ROUTES} />;
}

AppRegistry.registerComponent('main', () => Page);
AppRegistry.runApplication('main', { rootTag: document.getElementById('root') });
