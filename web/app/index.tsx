import { Redirect } from '../desktop/frame/router';

export default function Index() {
  return <Redirect href="/desktop" />;
}
