import { extractWebHost, getScheme, isWebUrl } from './webAddress';

describe('getScheme and isWebUrl', () => {
  it.each<[string, string | undefined, boolean]>([
    ['HTTPS://example.com', 'https', true],
    ['http://example.com', 'http', true],
    ['git+ssh://host/repo', 'git+ssh', false],
    ['ftp://example.com', 'ftp', false],
    ['mailto:someone@example.com', undefined, true],
    ['example.com/path', undefined, true],
    ['1http://example.com', undefined, true],
  ])('%s', (text, scheme, web) => {
    expect(getScheme(text)).toBe(scheme);
    expect(isWebUrl(text)).toBe(web);
  });
});

describe('extractWebHost', () => {
  it.each([
    ['https://user:pw@Host.Example.com:8443/p?q#f', 'host.example.com'],
    ['Host.Example.com', 'host.example.com'],
    ['example.com:8080?x', 'example.com'],
    ['a@b@c.example/x@y', 'c.example'],
    ['https://bank.example#@evil.example', 'bank.example'],
    ['https://bank.example?@evil.example', 'bank.example'],
    ['https://bank.example@evil.example', 'evil.example'],
    ['https://[::1]:8080/', '[::1]'],
    ['[::1', '[::1'],
    ['https://', ''],
    ['https:///path', ''],
    ['', ''],
  ])('%s gives %j', (text, host) => {
    expect(extractWebHost(text)).toBe(host);
  });
});
