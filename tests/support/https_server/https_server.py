"""A local HTTPS server on loopback for tests, with a test certificate authority made at start.

It listens on two loopback ports of its own choosing: one HTTPS (a certificate for the given host
names, 127.0.0.1 and localhost, signed by a fresh test CA) and one plain HTTP (for redirects to
http). Both serve the same scripted routes and record every request.

As a process:  /usr/bin/python3 https_server.py [--hosts a.example,b.example] [--dir DIR]
  It prints one JSON line {"https_port", "http_port", "ca_file", "hosts"}, then answers one JSON
  request per line of standard input with one JSON line ({"ok": true, ...} or {"ok": false,
  "error": ...}), and ends when standard input closes, removing its files.

Requests:
  {"op": "route", "path": "/p", ...response}   serve `response` for that path (see Route)
  {"op": "clear"}                              forget routes and recorded requests
  {"op": "requests"}                           {"requests": [{"scheme", "method", "path", "headers"}]}
  {"op": "ping"}

Python tests may use ServerProcess below, which starts this file as a process.
"""
import argparse
import base64
import http.server
import json
import os
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time


def pattern_bytes(n):
    """The body of `body_size`: byte i is i % 251 (C++ tests compute the same)."""
    return bytes(i % 251 for i in range(n))


class Route:
    """A scripted response.

    status       status code (200)
    headers      [[name, value], ...] sent in this order (or an object of them)
    body | body_base64 | body_size   the body: text (UTF-8), bytes, or body_size pattern bytes
    length       "auto": Content-Length of the body (default); "none": no length, the connection
                 closes after the body; "chunked"; or a number declared as Content-Length whatever
                 the body is (a larger one gives a truncated body: the connection closes)
    chunk_size   send the body in pieces of this many bytes, chunk_delay_ms apart
    endless      after the body, keep sending pattern bytes (pieces of chunk_size, else 64 KiB)
                 until the client goes away: a body that never ends
    delay_ms     wait before the status line
    stall_ms     after the body, keep the connection open this long before ending the response
    """

    def __init__(self, spec):
        self.status = int(spec.get("status", 200))
        headers = spec.get("headers", [])
        if isinstance(headers, dict):
            headers = list(headers.items())
        self.headers = [(str(k), str(v)) for k, v in headers]
        if "body_base64" in spec:
            self.body = base64.b64decode(spec["body_base64"])
        elif "body_size" in spec:
            self.body = pattern_bytes(int(spec["body_size"]))
        else:
            self.body = str(spec.get("body", "")).encode("utf-8")
        self.length = spec.get("length", "auto")
        self.chunk_size = int(spec.get("chunk_size", 0))
        self.chunk_delay = float(spec.get("chunk_delay_ms", 0)) / 1000
        self.delay = float(spec.get("delay_ms", 0)) / 1000
        self.stall = float(spec.get("stall_ms", 0)) / 1000
        self.endless = bool(spec.get("endless", False))

    def pieces(self):
        if self.chunk_size <= 0 or not self.body:
            yield from [self.body] if self.body else []
        else:
            yield from (self.body[i:i + self.chunk_size] for i in range(0, len(self.body), self.chunk_size))
        if self.endless:
            piece = pattern_bytes(self.chunk_size if self.chunk_size > 0 else 65536)
            while True:
                yield piece


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}
        self.requests = []

    def find(self, target):
        with self.lock:
            if target in self.routes:
                return self.routes[target]
            return self.routes.get(target.split("?", 1)[0].split("#", 1)[0])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TallymereTestServer"
    sys_version = ""

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, TimeoutError, OSError):
            self.close_connection = True

    def serve(self):
        state = self.server.state
        with state.lock:
            state.requests.append({
                "scheme": self.server.scheme,
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
            })
        route = state.find(self.path)
        if route is None:
            route = Route({"status": 404, "body": "no route", "headers": [["Content-Type", "text/plain"]]})
        if route.delay:
            time.sleep(route.delay)
        self.send_response_only(route.status)
        for k, v in route.headers:
            self.send_header(k, v)
        close = False
        chunked = False
        if route.length == "auto":
            self.send_header("Content-Length", str(len(route.body)))
        elif route.length == "none":
            self.send_header("Connection", "close")
            close = True
        elif route.length == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            chunked = True
        else:
            self.send_header("Content-Length", str(int(route.length)))
            close = int(route.length) != len(route.body)
        self.end_headers()
        self.wfile.flush()
        if self.command != "HEAD":
            for i, piece in enumerate(route.pieces()):
                if i and route.chunk_delay:
                    time.sleep(route.chunk_delay)
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    self.wfile.write(piece)
                self.wfile.flush()
        if route.stall:
            time.sleep(route.stall)
        if chunked and self.command != "HEAD":
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        if close:
            self.close_connection = True

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = serve


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, state, scheme, context=None):
        self.state = state
        self.scheme = scheme
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.context is not None:
            # The handshake runs in the request's thread, so a slow or refusing client never
            # holds up the others.
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def finish_request(self, request, client_address):
        if self.context is not None:
            try:
                request.settimeout(30)
                request.do_handshake()
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(directory, hosts):
    """A test CA and a server certificate for `hosts`, 127.0.0.1 and localhost, signed by it."""
    ca_key, ca_pem = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, pem = (os.path.join(directory, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(directory, "server.ext")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *curve, "-keyout", ca_key, "-out", ca_pem, "-days", "3",
            "-subj", "/CN=Tallymere Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *curve, "-keyout", key, "-out", csr, "-subj", "/CN=tallymere-test-server")
    names = [f"DNS:{h}" for h in hosts] + ["DNS:localhost", "IP:127.0.0.1"]
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(names) + "\n")
        f.write("basicConstraints=critical,CA:FALSE\n")
        f.write("keyUsage=critical,digitalSignature\n")
        f.write("extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-out", pem, "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


class LocalServers:
    """The two listeners with their shared state, in this process."""

    def __init__(self, hosts, directory):
        self.hosts = list(hosts)
        self.state = State()
        self.ca_file, cert, key = make_certificates(directory, self.hosts)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.https = Server(self.state, "https", context)
        self.http = Server(self.state, "http")
        self.threads = [threading.Thread(target=s.serve_forever, args=(0.05,), daemon=True) for s in (self.https, self.http)]
        for t in self.threads:
            t.start()

    def handle(self, req):
        op = req.get("op")
        if op == "route":
            with self.state.lock:
                self.state.routes[req["path"]] = Route(req)
            return {}
        if op == "clear":
            with self.state.lock:
                self.state.routes.clear()
                self.state.requests.clear()
            return {}
        if op == "requests":
            with self.state.lock:
                return {"requests": list(self.state.requests)}
        if op == "ping":
            return {}
        raise ValueError(f"unknown op {op!r}")

    def close(self):
        for s in (self.https, self.http):
            s.shutdown()
            s.server_close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hosts", default="", help="host names of the certificate, joined by ','")
    parser.add_argument("--dir", help="where the certificates go (default: a temporary folder)")
    args = parser.parse_args()
    hosts = [h for h in args.hosts.split(",") if h]
    directory = args.dir or tempfile.mkdtemp(prefix="tallymere-https-")
    own_dir = args.dir is None
    try:
        servers = LocalServers(hosts, directory)
        print(json.dumps({"https_port": servers.https.server_address[1], "http_port": servers.http.server_address[1],
                          "ca_file": servers.ca_file, "hosts": servers.hosts}), flush=True)
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                reply = {"ok": True, **servers.handle(json.loads(line))}
            except Exception as e:  # the test sees the fault as the reply
                reply = {"ok": False, "error": f"{type(e).__name__}: {e}"}
            print(json.dumps(reply), flush=True)
        servers.close()
    finally:
        if own_dir:
            shutil.rmtree(directory, ignore_errors=True)


class ServerProcess:
    """This server as a child process, for Python tests.

    with ServerProcess(hosts=["update.example"]) as srv:
        srv.route("/v1/update/config", body="{...}", headers=[["Content-Type", "application/json"]])
        env = srv.app_env()   # TALLYMERE_HTTP_CA_FILE and TALLYMERE_HTTP_CONNECT_TO for the app
    """

    def __init__(self, hosts=(), python="/usr/bin/python3"):
        self.proc = subprocess.Popen([python, os.path.abspath(__file__), "--hosts", ",".join(hosts)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        if not first:
            self.proc.wait()
            raise RuntimeError("the HTTPS test server did not start")
        info = json.loads(first)
        self.https_port = info["https_port"]
        self.http_port = info["http_port"]
        self.ca_file = info["ca_file"]
        self.hosts = info["hosts"]

    def request(self, **req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        if not reply.pop("ok"):
            raise RuntimeError(reply["error"])
        return reply

    def route(self, path, **response):
        self.request(op="route", path=path, **response)

    def clear(self):
        self.request(op="clear")

    def requests(self):
        return self.request(op="requests")["requests"]

    def connect_to(self):
        """Every certificate host on port 443 to the HTTPS port, on port 80 to the HTTP port."""
        entries = []
        for h in self.hosts:
            entries += [f"{h}:443:127.0.0.1:{self.https_port}", f"{h}:80:127.0.0.1:{self.http_port}"]
        return ",".join(entries)

    def app_env(self):
        return {"TALLYMERE_HTTP_CA_FILE": self.ca_file, "TALLYMERE_HTTP_CONNECT_TO": self.connect_to()}

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    main()
