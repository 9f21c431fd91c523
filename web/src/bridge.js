// The page's side of the loopback bridge. The run's invoke key arrives in the
// URL fragment; it is kept for this tab only and removed from the address.

const STORAGE_KEY = 'kvr-invoke-key';

function takeKey() {
  // The whole fragment after "#key=", with "%", "<" and ">" escaped.
  const m = /^#key=(.+)$/.exec(window.location.hash);
  if (m) {
    let key = '';
    try {
      key = decodeURIComponent(m[1]);
    } catch {
      key = '';
    }
    sessionStorage.setItem(STORAGE_KEY, key);
    history.replaceState(null, '', window.location.pathname + window.location.search);
    return key;
  }
  return sessionStorage.getItem(STORAGE_KEY) || '';
}

const invokeKey = takeKey();

// Calls a backend command (bare name) or a shell command ("plugin:group|cmd").
// Resolves with the JSON answer; rejects with the error text.
export async function invoke(name, args = {}) {
  let res;
  try {
    res = await fetch('/invoke/' + encodeURIComponent(name), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Invoke-Key': invokeKey },
      body: JSON.stringify(args),
    });
  } catch (e) {
    throw String(e);
  }
  let body;
  try {
    body = await res.json();
  } catch {
    throw `HTTP ${res.status}`;
  }
  if (!res.ok) throw typeof body === 'string' ? body : JSON.stringify(body);
  return body;
}

const listeners = new Map();
let streaming = false;

function deliver(message) {
  for (const [name, set] of listeners) {
    if (name === '*' || name === message.event) for (const fn of set) fn(message);
  }
}

async function stream() {
  for (;;) {
    try {
      const res = await fetch('/events', { headers: { 'X-Invoke-Key': invokeKey } });
      if (!res.ok || !res.body) throw new Error(`HTTP ${res.status}`);
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      let buf = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buf += value;
        let end;
        while ((end = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, end);
          buf = buf.slice(end + 2);
          const data = block
            .split('\n')
            .filter((l) => l.startsWith('data:'))
            .map((l) => l.slice(5).trimStart())
            .join('\n');
          if (data) {
            try {
              deliver(JSON.parse(data));
            } catch {
              /* a malformed record is skipped */
            }
          }
        }
      }
    } catch {
      /* reconnect below */
    }
    await new Promise((r) => setTimeout(r, 1000));
  }
}

// Registers `fn` for pushed events named `event` ("*" for all); returns an
// unlisten function.
export function listen(event, fn) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(fn);
  if (!streaming) {
    streaming = true;
    stream();
  }
  return () => listeners.get(event)?.delete(fn);
}

// Links that would open a new window (or a Ctrl/Shift click) with a web,
// mail or phone scheme go to the system's default program.
document.addEventListener('click', (ev) => {
  if (ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.altKey) return;
  const a = ev.target instanceof Element ? ev.target.closest('a') : null;
  if (!a || !a.href) return;
  if (!(a.target === '_blank' || ev.ctrlKey || ev.shiftKey)) return;
  let url;
  try {
    url = new URL(a.href);
  } catch {
    return;
  }
  if (['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) {
    ev.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  }
});
