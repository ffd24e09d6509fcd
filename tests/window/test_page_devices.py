#!/usr/bin/python3
"""The devices table and the scan log window in the real window, over counters on a mock BlueZ:
the counters appear with their decoded laps and names, finish their initialisation, are renamed,
flashed, set to the computer's clock and removed through the table, and their lines show in the
scan log. Screenshots of the table and the log window go to the artifacts folder."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = None
ADV_KEY = None
ARTIFACTS = None
SYNC_OK = "校准时间成功（保持连接）"

A = "AA:BB:CC:00:10:01"
B = "AA:BB:CC:00:10:02"


class Page(harness.Page):
    def has_button(self, name):
        """An enabled button of that text or accessible name."""
        return self.s.execute(
            "return [...document.querySelectorAll('button')].some((b) => !b.disabled &&"
            " (b.textContent.trim() === arguments[0] || b.getAttribute('aria-label') === arguments[0]));", name)

    def rows(self):
        """The table's rows as the user reads them: id -> the texts of the name to status columns."""
        return self.s.execute(
            "const out = {};"
            "for (const tr of document.querySelectorAll('#main-panel-devices tr[data-device-id]')) {"
            "  const c = [...tr.cells].map((td) => td.textContent.trim());"
            "  const name = tr.cells[1].querySelector('span');"
            "  out[tr.dataset.deviceId] = { name: name ? name.textContent : null, signal: c[2], inc: c[3],"
            "    today: c[4], speed: c[5], updated: c[6], status: c[7] };"
            "}"
            "return out;")

    def row_order(self):
        return self.s.execute(
            "return [...document.querySelectorAll('#main-panel-devices tr[data-device-id]')].map((r) => r.dataset.deviceId);")

    def dialog_text(self):
        return self.s.execute(
            "const d = document.querySelector('[data-testid=app-dialog-layer] [role=dialog]');"
            " return d && d.firstElementChild.textContent;")

    def toast(self):
        return self.s.execute("const t = document.querySelector('[role=status]'); return t && t.textContent;")


class DevicesTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = harness.App(APP, bluez=True)
        cls.bluez = cls.app.bluez
        cls.session = cls.app.start()
        cls.page = Page(cls.session)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def advertise(self, address, name, laps, rssi=-58, counter_name=None):
        request = {"op": "advertise", "address": address, "name": name, "rssi": rssi,
                   "mfg": {str(harness.VELMORI_CID): harness.counter_block(ADV_KEY, laps)}}
        if counter_name is not None:
            # The name the counter itself keeps (its "@getname/" answer), taken when BlueZ first hears it.
            request["counter_name"] = counter_name
        reply = self.bluez.control(request)
        self.assertTrue(reply.get("ok"), reply)
        return reply["heard"]

    def commands(self, address):
        """The ASCII commands the mock counter received, in order."""
        path = "/org/bluez/hci0/dev_" + address.replace(":", "_")
        journal = self.bluez.control({"op": "journal"})["journal"]
        return [e["args"]["text"] for e in journal if e["call"] == "Command" and e["path"] == path]

    def screenshot(self, name):
        harness.screenshot(self.session, ARTIFACTS, name)

    def set_language(self, label):
        """Presses the sidebar's language button "中" or "En" (also under an open window)."""
        s = self.session
        s.execute("[...document.querySelectorAll('aside button')].find((b) => b.textContent === arguments[0]).click();"
                  "return 1;", label)
        harness.wait_for(lambda: s.execute("return document.documentElement.lang;") == ("zh-CN" if label == "中" else "en"),
                         what=f"language {label}")

    def pointer(self, *steps):
        """Runs pointer actions of the mouse: ("move", x, y) in viewport pixels, ("down",), ("up",)."""
        s = self.session
        actions = []
        for step in steps:
            if step[0] == "move":
                actions.append({"type": "pointerMove", "duration": 150, "origin": "viewport", "x": int(step[1]), "y": int(step[2])})
            else:
                actions.append({"type": "pointerDown" if step[0] == "down" else "pointerUp", "button": 0})
        s._request("POST", f"/session/{s.id}/actions",
                   {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": actions}]})
        s._request("DELETE", f"/session/{s.id}/actions")

    def focused(self):
        return self.session.execute(
            "const e = document.activeElement; return e.getAttribute('aria-label') || e.textContent.trim();")

    def check_rename_editor(self, pencil, language):
        """Opens the name editor from `pencil`: it stays inside its cell, clear of the signal bars, and
        Escape closes it with the focus back on the pencil."""
        page, s = self.page, self.session
        page.click_button(pencil)
        fit = harness.wait_for(lambda: s.execute(
            "const input = document.querySelector('#main-panel-devices td input[type=text]');"
            "if (!input) return null;"
            "const td = input.closest('td'), editor = input.parentElement;"
            "const bars = td.nextElementSibling.querySelector('svg').getBoundingClientRect();"
            "const right = td.getBoundingClientRect().right - parseFloat(getComputedStyle(td).paddingRight);"
            "return [editor.getBoundingClientRect().right, right, bars.left,"
            "  Math.max(...[...editor.querySelectorAll('*')].map((e) => e.getBoundingClientRect().right))];"),
            what="the name editor")
        editor_right, content_right, bars_left, widest = fit
        self.assertLessEqual(editor_right, content_right + 0.5, fit)
        self.assertLessEqual(widest, content_right + 0.5, fit)
        self.assertGreaterEqual(bars_left - widest, 8, fit)
        self.screenshot(f"rename-editor-{language}.png")
        page.keys("\ue00c")
        harness.wait_for(lambda: not s.execute("return !!document.querySelector('#main-panel-devices td input[type=text]');"),
                         what="the editor closed")
        self.assertEqual(self.focused(), pencil)

    def test_devices_table_and_scan_log(self):
        page, s = self.page, self.session
        page.wait_mounted()
        self.assertIn("No devices yet", s.execute("return document.getElementById('main-panel-devices').textContent;"))
        page.click_button("Start collection")
        harness.wait_for(lambda: page.has_button("Stop collection"), timeout=15, what="collection started")

        a, b = A.lower(), B.lower()
        # BlueZ only reports what it hears while discovering: repeat until the rows are there.
        # A keeps no name of its own; B calls itself "Wheel B".
        harness.wait_for(lambda: (self.advertise(A, "VelmoriCounter-A", 120, -55, counter_name=""),
                                  self.advertise(B, "VelmoriCounter-B", 7, -71, counter_name="Wheel B"),
                                  a in page.rows() and b in page.rows())[2],
                         timeout=30, interval=0.5, what="both counters in the table")
        rows = page.rows()
        self.assertEqual((rows[a]["name"], rows[a]["today"], rows[a]["inc"]), ("VelmoriCounter-A", "120", "0"))
        self.assertEqual(rows[b]["today"], "7")
        # The advertised name, or already the one B keeps if its initialisation was that quick.
        self.assertIn(rows[b]["name"], ("VelmoriCounter-B", "Wheel B"))
        self.assertTrue(rows[a]["signal"].endswith("dBm"), rows[a])
        self.assertRegex(rows[a]["updated"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertIn("Total 2 · online 2 · offline 0", s.execute(
            "return document.querySelector('[data-testid=devices-count]').textContent;"))

        # Initialisation (clock set, name asked) ends in "Ready" for both; B takes the name it keeps.
        harness.wait_for(lambda: all(r["status"] == "Ready" for r in page.rows().values()) and len(page.rows()) == 2,
                         timeout=60, interval=0.5, what="initialisation of both counters")
        harness.wait_for(lambda: page.rows()[b]["name"] == "Wheel B", what="the name B keeps")
        self.assertEqual(page.rows()[a]["name"], "VelmoriCounter-A")
        self.assertTrue(any(c.startswith("@date") for c in self.commands(A)), self.commands(A))
        self.assertIn("@getname/", self.commands(A))
        self.screenshot("devices-table.png")

        # The name editor in both languages: within its cell, and the focus back on its pencil.
        self.check_rename_editor("Rename VelmoriCounter-A", "en")
        self.set_language("中")
        self.check_rename_editor("修改名称 VelmoriCounter-A", "zh")
        self.set_language("En")

        # Rename A in place: the counter receives the name and the table shows it.
        page.click_button("Rename VelmoriCounter-A")
        field = f"//input[@aria-label='Edit device name {a}']"
        page.type_into(field, "  Wheel 一号  ")
        page.keys("\ue007")
        harness.wait_for(lambda: page.rows()[a]["name"] == "Wheel 一号", timeout=30, what="the new name in the table")
        self.assertIn("@setname" + "Wheel 一号" + "/", self.commands(A))
        state = self.bluez.control({"op": "device_state", "address": A})
        self.assertEqual(state["name"], "Wheel 一号")
        self.assertIsNone(page.dialog_text())
        self.assertEqual(s.execute("return document.querySelectorAll('#main-panel-devices input[type=text]').length;"), 0)

        # Flash LED: the counter answers late, so the icon's animation can be seen meanwhile.
        self.bluez.control({"op": "script", "address": A,
                            "script": {"replies": [["@flashled", [{"text": "flashledOK", "delay_ms": 2500}]]]}})
        page.click_button("Flash LED Wheel 一号")
        harness.wait_for(lambda: s.execute(
            "return !!document.querySelector('button[aria-label=\"Flashing LED Wheel 一号\"] svg.animate-flash-led');"),
            timeout=15, interval=0.05, what="the LED animation")
        self.assertIn("@flashled/", self.commands(A))
        harness.wait_for(lambda: page.has_button("Flash LED Wheel 一号"), timeout=30, what="the flash to end")
        self.assertIsNone(page.dialog_text())

        # Sync time: a second "@date" goes out and the toast shows the link's reply, then closes.
        dates = sum(1 for c in self.commands(A) if c.startswith("@date"))
        page.click_button("Sync time Wheel 一号")
        harness.wait_for(lambda: page.toast() == SYNC_OK, timeout=30, interval=0.05, what="the sync toast")
        self.assertEqual(sum(1 for c in self.commands(A) if c.startswith("@date")), dates + 1)
        stamp = [c for c in self.commands(A) if c.startswith("@date")][-1]
        self.assertRegex(stamp, r"^@date\d{14}/$")
        harness.wait_for(lambda: page.toast() is None, timeout=10, interval=0.1, what="the toast to close")

        # Remove B: it leaves the table and comes back, at the end, with its next advertisement.
        page.click_button("Remove Wheel B from list")
        harness.wait_for(lambda: page.dialog_text(), what="the removal question")
        self.assertIn('Remove "Wheel B" from the device list?', page.dialog_text())
        page.click("//div[@data-testid='app-dialog-layer']//button[normalize-space()='Remove']")
        harness.wait_for(lambda: b not in page.rows(), what="the row removed")
        self.assertEqual(page.row_order(), [a])
        harness.wait_for(lambda: (self.advertise(B, "VelmoriCounter-B", 9, -70), b in page.rows())[1],
                         timeout=30, interval=0.5, what="the row back after its next advertisement")
        self.assertEqual(page.row_order(), [a, b])
        # Back with no increment: its base was dropped with the row (counts follow at the next tick).
        self.assertEqual((page.rows()[b]["inc"], page.rows()[b]["name"]), ("0", "Wheel B"))

        # The scan log shows the counters' lines while it is open.
        page.click_button("BLE scan log (debug)")
        harness.wait_for(lambda: s.execute("return !!document.querySelector('[data-testid=ble-log-area]');"),
                         what="the log window")
        log = lambda: s.execute("return document.querySelector('[data-testid=ble-log-area]').textContent;")  # noqa: E731
        harness.wait_for(lambda: (self.advertise(A, "Wheel 一号", 130, -55), self.advertise(B, "VelmoriCounter-B", 11),
                                  a in log() and b in log())[2], timeout=30, interval=0.3, what="both counters in the log")
        lines = log().split("\n")
        counter_lines = [ln for ln in lines if a in ln and "Velmori CID 0x07D7" in ln]
        self.assertTrue(counter_lines, lines[-10:])
        self.assertRegex(counter_lines[-1], r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] mfg_data       " + a + r" .* RSSI:-?\d+ \| ")
        page.click("//label[normalize-space()='Filter devices']")
        page.type_into("//input[@id='ble-log-device-id']", B.replace(":", "")[-6:])
        harness.wait_for(lambda: all(b in ln for ln in log().split("\n")), what="the log narrowed to B")
        self.screenshot("scan-log.png")
        self.set_language("中")
        self.screenshot("scan-log-zh.png")
        self.set_language("En")

        # A drag that selects lines and ends over the backdrop is no click on the backdrop: the window
        # stays open with its lines.
        box = s.execute("const r = document.querySelector('[data-testid=ble-log-area]').getBoundingClientRect();"
                        "return [r.left, r.top, r.right, r.bottom];")
        lines_before = log()
        s.execute("getSelection().removeAllRanges(); return 1;")
        self.pointer(("move", box[0] + 12, box[1] + 8), ("down",), ("move", box[0] + 200, box[1] + 14),
                     ("move", 12, 300), ("up",))
        self.assertTrue(s.execute("return !!document.querySelector('[data-testid=ble-log-area]');"),
                        "the drag closed the log window")
        self.assertTrue(log().startswith(lines_before.split("\n")[0]), log()[:200])

        # Dragging the window by its header moves it and selects nothing on its way over the lines.
        s.execute("getSelection().removeAllRanges(); return 1;")
        title = s.execute("const r = document.getElementById('ble-debug-title').getBoundingClientRect();"
                          "return [r.left + 20, r.top + r.height / 2];")
        self.pointer(("move", *title), ("down",), ("move", title[0] + 60, title[1] + 120),
                     ("move", title[0] + 100, title[1] + 200), ("up",))
        self.assertEqual(s.execute("return getSelection().toString();"), "")
        self.assertEqual(s.execute("return document.querySelector('[role=dialog][aria-labelledby=ble-debug-title]').style.transform;"),
                         "translate(100px, 200px)")

        # Tab goes round the window's own controls only.
        for _ in range(10):
            page.keys("\ue004")
            self.assertTrue(s.execute("return !!document.activeElement.closest('[aria-labelledby=ble-debug-title]');"),
                            self.focused())

        page.click_button("Throughput")
        harness.wait_for(lambda: s.execute(
            "const m = document.querySelector('[data-testid=ble-log-metrics]'); return m && m.textContent;"),
            what="the connection summary")
        summary = s.execute("return document.querySelector('[data-testid=ble-log-metrics]').textContent;")
        self.assertRegex(summary, r"^GATT \d+ samples: ")

        page.keys("\ue00c")
        harness.wait_for(lambda: not s.execute("return !!document.querySelector('[data-testid=ble-log-area]');"),
                         what="the log window closed by Escape")
        self.assertEqual(self.focused(), "BLE scan log (debug)")
        # A click on the backdrop closes it too, with the focus back on the button as well.
        page.click_button("BLE scan log (debug)")
        harness.wait_for(lambda: s.execute("return !!document.querySelector('[data-testid=ble-log-area]');"),
                         what="the log window again")
        self.pointer(("move", 12, 300), ("down",), ("up",))
        harness.wait_for(lambda: not s.execute("return !!document.querySelector('[data-testid=ble-log-area]');"),
                         what="the log window closed by the backdrop")
        self.assertEqual(self.focused(), "BLE scan log (debug)")
        history = s.execute("return localStorage.getItem('velmori-tallymere.ble-log-device-id-history');")
        self.assertEqual(json.loads(history), [B.replace(":", "")[-6:]])

        page.click_button("Stop collection")
        harness.wait_for(lambda: page.has_button("Start collection"), timeout=15, what="collection stopped")


if __name__ == "__main__":
    opts = harness.options("--adv-key-file", "--artifacts", required=("--adv-key-file",))
    APP, ARTIFACTS, ADV_KEY = opts.app, opts.artifacts, harness.read_adv_key(opts.adv_key_file)
    harness.run_tests(opts)
