import { Redirect } from 'expo-router';

// Addresses the desktop does not know (the start page's own /index.html among them) show the
// desktop screen instead.
export default function NotFound() {
  return <Redirect href="/desktop" />;
}
