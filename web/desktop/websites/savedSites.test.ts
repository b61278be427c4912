import { openableUrl, openSavedWebsite, savedSiteDomain } from './savedSites';

describe('openableUrl and savedSiteDomain', () => {
  it.each<[string, string | undefined, string | undefined]>([
    ['shop.example.co.uk/login', 'https://shop.example.co.uk/login', 'example.co.uk'],
    ['  https://example.com/a  ', 'https://example.com/a', 'example.com'],
    ['HTTPS://Example.COM/A', 'HTTPS://Example.COM/A', 'example.com'],
    ['http://example.com', 'http://example.com', 'example.com'],
    ['localhost', 'https://localhost', 'localhost'],
    ['localhost:3000', 'https://localhost:3000', 'localhost'],
    ['LOCALHOST:3000/x', 'https://LOCALHOST:3000/x', 'localhost'],
    ['example.com:8080/path', 'https://example.com:8080/path', 'example.com'],
    ['example.com:8080', 'https://example.com:8080', 'example.com'],
    ['192.168.1.10', 'https://192.168.1.10', '192.168.1.10'],
    ['https://[::1]:8080/', 'https://[::1]:8080/', '[::1]'],
    ['https://[0:0:0:0:0:0:0:1]/', 'https://[0:0:0:0:0:0:0:1]/', '[0:0:0:0:0:0:0:1]'],
    ['user@example.com', 'https://user@example.com', 'example.com'],
    ['https://bank.example@evil.example/', 'https://bank.example@evil.example/', 'evil.example'],
    ['https://example.com./', 'https://example.com./', 'example.com'],
    ['https://co.uk/', 'https://co.uk/', 'co.uk'],
    // The host refuses these itself; the page still names the site.
    ['https://bücher.de/', 'https://bücher.de/', 'xn--bcher-kva.de'],
    ['https://example\u3002com', 'https://example\u3002com', 'example.com'],
    ['https://my_site.example.com', 'https://my_site.example.com', 'example.com'],
  ])('%j opens as %j and shows %j', (saved, url, domain) => {
    expect(openableUrl(saved)).toBe(url);
    expect(savedSiteDomain(saved)).toBe(domain);
  });

  it.each([
    ['an empty text', '   '],
    ['a space inside', 'https://example.com/a b'],
    ['a tab inside', 'example.com/\tx'],
    ['a dot-less word before a port', 'intranet:8080'],
    ['a port followed by a query', 'example.com:8080?x'],
    ['a mailto address', 'mailto:someone@example.com'],
    ['an ftp address', 'ftp://example.com'],
    ['a script address', 'javascript:alert(1)'],
    ['a file address', 'file:///etc/passwd'],
    ['only a scheme', 'https://'],
    ['a path right after the scheme', 'https:///evil.example'],
    ['a scheme without slashes', 'https:evil.example'],
    // A browser reads these as another host than the one the text seems to name.
    ['a backslash before user information', 'https://evil.example\\@bank.example'],
    ['a bare address with a backslash', 'evil.example\\@bank.example/'],
    ['a backslash after the host', 'https://bank.example\\evil'],
    ['a leading control character', '\u0001https://evil.example'],
    ['a C1 control character', 'https://example.com/\u0090'],
    ['a percent-encoded host', 'https://ex%61mple.com'],
    ['a hexadecimal IPv4 address', 'https://0x7f.1/'],
    ['a decimal IPv4 address', 'https://3232235786/'],
    ['an IPv4 address with octal parts', 'https://192.168.001.010/'],
    ['a label of 64 characters', `https://${'a'.repeat(64)}.com/`],
    ['an empty label', 'https://a..example.com/'],
    ['punycode that does not round-trip', 'https://xn--abc.com/'],
    ['an invisible character', 'https://pay\u200bpal.com/'],
  ])('refuses %s', (_what, saved) => {
    expect(openableUrl(saved)).toBeUndefined();
    expect(savedSiteDomain(saved)).toBeUndefined();
  });
});

describe('openSavedWebsite', () => {
  const posted: unknown[] = [];

  function fakeHost(answer: () => unknown) {
    window.webkit = {
      messageHandlers: {
        bryndlemar: {
          postMessage: async (message: unknown) => {
            posted.push(message);
            return answer();
          },
        },
      },
    };
  }

  afterEach(() => {
    posted.length = 0;
    delete window.webkit;
  });

  it('hands the completed address to the host', async () => {
    fakeHost(() => ({ ok: null }));
    await expect(openSavedWebsite(' shop.example.co.uk/login ')).resolves.toBe(true);
    expect(posted).toEqual([{ cmd: 'open_saved_website', args: '{"url":"https://shop.example.co.uk/login"}' }]);
  });

  it('gives false when the host refuses', async () => {
    fakeHost(() => ({ err: 'Only web addresses (http or https) can be opened.' }));
    await expect(openSavedWebsite('https://my_site.example.com')).resolves.toBe(false);
  });

  it('never asks the host about an address it would not open', async () => {
    fakeHost(() => ({ ok: null }));
    await expect(openSavedWebsite('https://evil.example\\@bank.example')).resolves.toBe(false);
    expect(posted).toEqual([]);
  });
});
