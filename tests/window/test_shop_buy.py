#!/usr/bin/python3
"""The Buy tab in the real window: it frames the maker's shop page served by the local HTTPS server
(its own test CA; the web view reaches the shop host through a loopback proxy and accepts that
server's certificate for the test hosts alone), the shop page's buy button reaches the browser
opener, a purchase message of another origin is ignored, and the framed page can neither call
commands nor reload or replace the window."""
import os
import select
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support", "https_server"))
import harness  # noqa: E402
from https_server import ServerProcess  # noqa: E402

APP = None
DIST = None
WEB_HOST = None
ITEM_HOST = None
ITEM_ID = None
OTHER_HOST = "other.example"
ARTIFACTS = None


class ConnectProxy:
    """An HTTP proxy on loopback that tunnels CONNECT host:443 of the test hosts to the local HTTPS
    server and refuses everything else (so the shop page's pictures on the CDN stay empty)."""

    def __init__(self, hosts, https_port):
        self.hosts = set(hosts)
        self.https_port = https_port
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.tunnelled = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                piece = conn.recv(4096)
                if not piece:
                    return
                head += piece
            parts = head.split(b"\r\n", 1)[0].decode("latin-1").split()
            host, _, port = parts[1].rpartition(":") if len(parts) == 3 else ("", "", "")
            if parts[0] != "CONNECT" or host not in self.hosts or port != "443":
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            self.tunnelled.append(host)
            with socket.create_connection(("127.0.0.1", self.https_port)) as up:
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                socks = [conn, up]
                while True:
                    ready, _, _ = select.select(socks, [], [], 30)
                    if not ready:
                        return
                    for s in ready:
                        data = s.recv(65536)
                        if not data:
                            return
                        (up if s is conn else conn).sendall(data)

    def close(self):
        self.closed = True
        self.sock.close()


OTHER_PAGE = """<!doctype html><meta charset="utf-8"><title>other</title><script>
parent.postMessage({type: 'shop-open-purchase', url: 'https://%s/item.htm?id=666'}, '*');
</script>""" % "{item_host}"


class ShopBuyTest(unittest.TestCase):
    def setUp(self):
        self.app = harness.App(APP)
        self.env = self.app.env
        self.server = ServerProcess(hosts=[WEB_HOST, ITEM_HOST, OTHER_HOST])
        self.app.on_close(self.server.close)
        for name, kind in (("shop.html", "text/html; charset=utf-8"), ("shop.js", "text/javascript"),
                           ("shop.css", "text/css")):
            with open(os.path.join(DIST, name), encoding="utf-8") as f:
                self.server.route(f"/{name}", body=f.read(), headers=[["Content-Type", kind]])
        self.server.route("/other.html", body=OTHER_PAGE.replace("{item_host}", ITEM_HOST),
                          headers=[["Content-Type", "text/html; charset=utf-8"]])
        self.proxy = ConnectProxy([WEB_HOST, OTHER_HOST], self.server.https_port)
        self.app.on_close(self.proxy.close)
        server_cert = os.path.join(os.path.dirname(self.server.ca_file), "server.pem")
        self.env.env.update(self.server.app_env())
        self.env.env["TALLYMERE_WEB_PROXY"] = f"http://127.0.0.1:{self.proxy.port}"
        self.env.env["TALLYMERE_WEB_TRUSTED_CERT"] = f"{WEB_HOST},{OTHER_HOST}={server_cert}"
        self.opener = harness.StandInOpener(self.env)
        self.session = self.app.start()

    def tearDown(self):
        self.app.close()

    def opened_links(self):
        return self.opener.lines()

    def element(self, css):
        ref = self.session._request("POST", f"/session/{self.session.id}/element",
                                    {"using": "css selector", "value": css})
        return ref

    def click(self, css):
        ref = self.element(css)
        key = next(iter(ref))
        self.session._request("POST", f"/session/{self.session.id}/element/{ref[key]}/click", {})

    def to_frame(self, css):
        self.session._request("POST", f"/session/{self.session.id}/frame", {"id": self.element(css)})

    def to_top(self):
        self.session._request("POST", f"/session/{self.session.id}/frame", {"id": None})

    def test_buy_button_opens_the_item_page_and_nothing_else_gets_through(self):
        s = self.session
        # The shell applies the web seams when automation starts, after the first load began.
        s._request("POST", f"/session/{s.id}/refresh", {})
        harness.wait_for(lambda: s.execute(
            "return !!document.getElementById('main-tab-buy') && !document.getElementById('app-boot-splash');"),
            what="page mounted and splash removed")
        frame_src = s.execute("return document.querySelector('#main-panel-buy iframe').src;")
        self.assertEqual(frame_src, f"https://{WEB_HOST}/shop.html")
        self.click("#main-tab-buy")

        self.to_frame("#main-panel-buy iframe")
        harness.wait_for(lambda: s.execute(
            "return document.querySelectorAll('.shop-thumb').length > 0 && location.href;"), what="the shop page")
        self.assertEqual(s.execute("return document.getElementById('btn-buy').textContent.trim();"), "立即购买")
        # The framed page has no bridge, and posting to the message handler itself is refused.
        self.assertIsNone(s.execute("return window.__tallymere === undefined ? null : 'bridge';"))
        refused = s.execute_async(
            "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tallymere;"
            "if (!h) { done('no handler'); } else {"
            "  const tries = [{kind: 'invoke', cmd: 'open_shop_product_in_browser', args: '{}'},"
            "                 {token: '', kind: 'invoke', cmd: 'open_shop_product_in_browser', args: '{}'},"
            "                 {token: 'guess', kind: 'version'}];"
            "  Promise.all(tries.map((m) => h.postMessage(m).then(String, (e) => 'rejected: ' + e))).then(done);"
            "}")
        self.assertNotEqual(refused, "no handler")
        self.assertEqual(len(refused), 3)
        for reply in refused:
            self.assertIn("only open to the application's own page", reply)
        if ARTIFACTS:
            self.to_top()
            harness.screenshot(s, ARTIFACTS, "buy-tab.png")
            self.to_frame("#main-panel-buy iframe")

        self.click("#btn-buy")
        self.click("#btn-cart")
        item = f"https://{ITEM_HOST}/item.htm?id={ITEM_ID}"
        harness.wait_for(lambda: len(self.opened_links()) == 2, what="two opened links")
        self.assertEqual(self.opened_links(), [item, item])

        # Purchase messages of any other origin change nothing: the application's own page, and a
        # page of another HTTPS host framed beside the shop.
        self.to_top()
        s.execute("window.postMessage({type: 'shop-open-purchase', url: arguments[0]}, '*');",
                  f"https://{ITEM_HOST}/item.htm?id=555")
        s.execute("const f = document.createElement('iframe'); f.id = 'other-frame'; f.src = arguments[0];"
                  "document.body.appendChild(f);", f"https://{OTHER_HOST}/other.html")
        harness.wait_for(lambda: any(r["path"] == "/other.html" and r["scheme"] == "https"
                                     for r in self.server.requests()), what="the other page to load")
        # A request that would have passed the filter is still answered after both, so the two
        # above had their turn.
        s.execute("window.dispatchEvent(new MessageEvent('message', {origin: arguments[0],"
                  " data: {type: 'shop-open-purchase', url: arguments[1]}}));",
                  f"https://{WEB_HOST}", f"https://{ITEM_HOST}/item.htm?id=777")
        harness.wait_for(lambda: len(self.opened_links()) == 3, what="the third link")
        self.assertEqual(self.opened_links(), [item, item, f"https://{ITEM_HOST}/item.htm?id=777"])
        self.assertIn(WEB_HOST, self.proxy.tunnelled)

    def test_the_framed_page_cannot_reload_or_replace_the_window(self):
        s = self.session
        s._request("POST", f"/session/{s.id}/refresh", {})
        harness.wait_for(lambda: s.execute(
            "return !!document.getElementById('main-tab-buy') && !document.getElementById('app-boot-splash');"),
            what="page mounted and splash removed")
        s.execute("window.__kept = 'kept'; return true;")
        self.click("#main-tab-buy")
        self.to_frame("#main-panel-buy iframe")
        harness.wait_for(lambda: s.execute("return document.querySelectorAll('.shop-thumb').length > 0;"),
                         what="the shop page")
        self.to_top()
        # A script of the shop page navigating the top window, every way it can: to the page document
        # (a reload under a running collection) and to the embedded shop page (the whole window).
        attempts = [
            "top.location.href = 'app://localhost/index.html'",
            "top.location = 'app://localhost/shop.html'",
            "top.location.replace('app://localhost/shop.html')",
            "window.open('app://localhost/index.html', '_top')",
            "const a = document.createElement('a'); a.href = 'app://localhost/shop.html'; a.target = '_top';"
            " document.body.appendChild(a); a.click()",
        ]
        for attempt in attempts:
            with self.subTest(attempt=attempt):
                self.to_frame("#main-panel-buy iframe")
                s.execute(f"setTimeout(() => {{ try {{ {attempt}; }} catch (e) {{}} }}, 0); return true;")
                self.to_top()
                # Nothing to wait for when it holds: a load that got through would replace the page
                # (and its marker) well within this time.
                with self.assertRaises(AssertionError):
                    harness.wait_for(lambda: s.execute("return window.__kept !== 'kept';"), timeout=3,
                                     what="the window's page replaced")
                self.assertEqual(s.url(), "app://localhost/index.html")

        # The window still has its page and its bridge, and the shop page still buys.
        self.assertEqual(s.invoke("get_log_enabled"), ("ok", True))
        self.to_frame("#main-panel-buy iframe")
        self.assertTrue(s.execute("return document.querySelectorAll('.shop-thumb').length > 0;"))
        self.click("#btn-buy")
        harness.wait_for(lambda: self.opened_links() == [f"https://{ITEM_HOST}/item.htm?id={ITEM_ID}"],
                         what="the opened link")


if __name__ == "__main__":
    opts = harness.options("--dist", "--web-host", "--item-host", "--item-id", "--artifacts",
                           required=("--dist", "--web-host", "--item-host", "--item-id"))
    APP, DIST, WEB_HOST, ITEM_HOST, ITEM_ID, ARTIFACTS = (opts.app, opts.dist, opts.web_host, opts.item_host,
                                                          opts.item_id, opts.artifacts)
    harness.run_tests(opts)
