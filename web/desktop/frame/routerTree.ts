// The router's tree: the route files under app/ in the router, as the router's own entry renders
// them. A piece of script of its own, loaded once the first screen is painted.
export { App as RouterTree } from 'expo-router/build/qualified-entry';
