#!/usr/bin/python3
"""The update commands of the real application, called through its bridge in a real window: the
description and the installer come from the local HTTPS server (test CA, hosts mapped to
loopback), the installer is handed to a stand-in xdg-open, and exit_app ends the application."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support", "https_server"))
import harness  # noqa: E402
from https_server import ServerProcess, pattern_bytes  # noqa: E402

APP = None
UPDATE_HOST = None


class UpdateCommandsTest(unittest.TestCase):
    def setUp(self):
        self.app = harness.App(APP)
        self.env = self.app.env
        self.server = ServerProcess(hosts=[UPDATE_HOST, "files.example"])
        self.app.on_close(self.server.close)
        self.env.env.update(self.server.app_env())
        self.opened = harness.StandInOpener(self.env, xdg_open=True).record
        self.session = self.app.start()

    def tearDown(self):
        self.app.close()

    def test_check_download_launch_exit(self):
        s = self.session
        installer = pattern_bytes(300_000)
        self.server.route("/v1/update/config", body=json.dumps({
            "version": "9.0.0", "notesEn": "Faster", "forceUpdate": True,
            "downloadUrl": " https://files.example/rel/velmori-tallymere_9.0.0_amd64.deb "}),
            headers=[["Content-Type", "application/json"]])
        self.server.route("/rel/velmori-tallymere_9.0.0_amd64.deb", body_size=len(installer), chunk_size=60_000,
                          chunk_delay_ms=20)

        kind, config = s.invoke("fetch_remote_update_config")
        self.assertEqual(kind, "ok", config)
        # The key order as the page sees it (WebDriver's own serialisation does not keep it).
        keys = s.execute_async("window.__tallymere.invoke('fetch_remote_update_config').then((v) => done(Object.keys(v)));")
        self.assertEqual(keys, ["version", "updated", "notes", "notesZh", "notesEn", "downloadUrl",
                                        "downloadUrlWindows", "downloadUrlMacos", "forceUpdate"])
        self.assertEqual(config["downloadUrl"], "https://files.example/rel/velmori-tallymere_9.0.0_amd64.deb")
        self.assertIs(config["forceUpdate"], True)
        sent = [r for r in self.server.requests() if r["path"] == "/v1/update/config"]
        self.assertIn(["Cache-Control", "no-cache"], sent[0]["headers"])

        kind, result = tuple(s.execute_async(
            "const seen = []; const t = window.__tallymere;"
            "t.listen('update-download-progress', (e) => seen.push(e)).then(async (unlisten) => {"
            "  let r;"
            "  try { r = ['ok', await t.invoke('download_update_installer', {url: arguments[0]})]; }"
            "  catch (e) { r = ['error', String(e)]; }"
            "  unlisten(); done([r[0], {value: r[1], events: seen}]);"
            "});", config["downloadUrl"]))
        self.assertEqual(kind, "ok", result)
        path = result["value"]
        self.assertEqual(path, self.env.cache_file("velmori-tallymere_9.0.0_amd64.deb"))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), installer)
        events = result["events"]
        self.assertEqual(events[0], {"received": 0, "total": len(installer), "percent": 0})
        self.assertEqual(events[-1], {"received": len(installer), "total": len(installer), "percent": 100})
        self.assertGreater(len(events), 3)

        self.assertEqual(s.invoke("launch_update_installer", {"path": path}), ("ok", None))
        with open(self.opened) as f:
            self.assertEqual(f.read(), path + "\n")
        self.assertEqual(s.invoke("launch_update_installer", {"path": "/etc/hostname"})[0], "error")

        pid = s.app_pid()
        self.assertIsNotNone(pid)
        s.execute("window.__tallymere.invoke('exit_app'); return true;")
        harness.wait_for(lambda: harness.exited(pid), timeout=10,
                         what="the application to end")


if __name__ == "__main__":
    opts = harness.options("--update-host", required=("--update-host",))
    APP, UPDATE_HOST = opts.app, opts.update_host
    harness.run_tests(opts)
