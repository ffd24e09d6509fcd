// @ts-check
// The command bridge of the application window. The shell injects this file as a user script at
// document start in the top frame, with every @TOKEN@ replaced by a per-run token that only this
// closure and the native side know; a framed page of another origin that posts to the message
// handler directly is refused. bridge.ts is the page's only user of the global it defines.
(() => {
  if (window.top !== window || location.protocol !== 'app:' || location.host !== 'localhost') return;
  const token = '@TOKEN@';
  /** @typedef {{ postMessage(message: object): Promise<string> }} MessageHandler */
  const handler = /** @type {{ webkit: { messageHandlers: { tallymere: MessageHandler } } }} */ (
    /** @type {unknown} */ (window)
  ).webkit.messageHandlers.tallymere;
  /** @param {object} msg */
  const post = (msg) =>
    handler.postMessage(msg).then((text) => {
      const r = JSON.parse(text);
      if (r.ok) return r.value;
      throw r.error;
    });
  /** @type {Map<string, Set<{ handler: (payload: unknown) => void }>>} */
  const listeners = new Map();
  const api = Object.freeze({
    /** @param {string} cmd @param {unknown} [args] */
    invoke(cmd, args) {
      let json;
      try {
        json = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(String(e));
      }
      // The name travels as JSON text too, so that a NUL or a lone surrogate in it stays in it.
      return post({ token, kind: 'invoke', cmd: JSON.stringify(String(cmd)), args: json });
    },
    /** @param {string} event @param {(payload: unknown) => void} handler */
    listen(event, handler) {
      const name = String(event);
      if (typeof handler !== 'function') return Promise.reject('handler must be a function');
      const entry = { handler };
      let set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      set.add(entry);
      return Promise.resolve(() => {
        listeners.get(name)?.delete(entry);
      });
    },
    appVersion() {
      return post({ token, kind: 'version' });
    },
    /** @param {string} path */
    readBytes(path) {
      const p = String(path);
      const failed = () => Promise.reject(`reply bytes not found: ${p}`);
      if (!p.startsWith('/.reply-bytes/')) return failed();
      // The scheme answers an unknown path with a failed load, so any response is the bytes.
      return fetch(p).then(
        (r) => r.arrayBuffer(),
        () => failed(),
      );
    },
  });
  Object.defineProperty(window, '__tallymere', { value: api, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__tallymereEmit_@TOKEN@', {
    /** @param {string} event @param {string} json */
    value: (event, json) => {
      const set = listeners.get(event);
      if (!set || set.size === 0) return;
      const payload = JSON.parse(json);
      for (const entry of [...set]) {
        try {
          entry.handler(payload);
        } catch (e) {
          console.error('[bridge] event handler failed', e);
        }
      }
    },
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
