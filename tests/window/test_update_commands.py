#!/usr/bin/python3
"""The update commands of the real application, called through its bridge in a real window: the
description and the installer come from the local HTTPS server (test CA, hosts mapped to
loopback), the installer is handed to a stand-in xdg-open, and exit_app ends the application."""
import argparse
import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support", "https_server"))
import harness  # noqa: E402
from https_server import ServerProcess, pattern_bytes  # noqa: E402

APP = None
UPDATE_HOST = None
IDENTIFIER = "com.rk-lumen.ble-tallymere"


class UpdateCommandsTest(unittest.TestCase):
    def setUp(self):
        self.display = harness.Display()
        self.env = harness.AppEnv(self.display)
        self.server = ServerProcess(hosts=[UPDATE_HOST, "files.example"])
        self.env.env.update(self.server.app_env())
        # The stand-in opener records its arguments.
        bin_dir = os.path.join(self.env.root, "bin")
        os.makedirs(bin_dir)
        self.opened = os.path.join(self.env.root, "opened.txt")
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{self.opened}'\n")
        os.chmod(opener, stat.S_IRWXU)
        self.env.env["PATH"] = bin_dir + ":" + self.env.env["PATH"]
        self.env.env.pop("TALLYMERE_OPENER", None)
        self.session = harness.Session(APP, self.env.env)

    def tearDown(self):
        self.session.close()
        self.server.close()
        self.display.close()
        self.env.close()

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
        self.assertEqual(path, os.path.join(self.env.dirs["XDG_CACHE_HOME"], IDENTIFIER,
                                            "velmori-tallymere_9.0.0_amd64.deb"))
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
        harness.wait_for(lambda: not os.path.exists(f"/proc/{pid}") or _zombie(pid), timeout=10,
                         what="the application to end")


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--update-host", required=True)
    opts, rest = parser.parse_known_args()
    APP = os.path.abspath(opts.app)
    UPDATE_HOST = opts.update_host
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
