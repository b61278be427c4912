/** Adds a style element holding `rule` to the document's head once, under the given element id. */
export function installStyleRule(id: string, rule: string, doc: Document | undefined = typeof document === 'undefined' ? undefined : document): void {
  if (!doc?.head || doc.getElementById(id)) return;
  const style = doc.createElement('style');
  style.id = id;
  style.textContent = rule;
  doc.head.append(style);
}
