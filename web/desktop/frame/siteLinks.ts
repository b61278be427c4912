// Pages of the product's web site that the Help menu opens.
import { LIMITS_PAGE_URL, PRODUCT_SITE_DOMAIN } from '../limits';

export const GUIDES_URL = `https://${PRODUCT_SITE_DOMAIN}/guides/`;
export const INSTALL_GUIDE_URL = `${GUIDES_URL}install-bryndlemar-desktop`;
export const REMOVE_GUIDE_URL = `${GUIDES_URL}remove-bryndlemar-desktop`;
export { LIMITS_PAGE_URL };
