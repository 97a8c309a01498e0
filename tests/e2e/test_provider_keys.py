"""The person's provider keys from the hub page, with a real keyring on a private bus and
a provider stand-in on 127.0.0.1: the hub stores a key, the shell puts it into the call it
sends and hands back the status and JSON; an app window learns nothing of the key and may
not use "Connect your AI". The key is found out of band in the keyring and nowhere in what
the run left behind."""
import json
import secrets
import unittest

from harness import Shell, Standin, main

SERVICE = "app.korvelin.studio.provider-keys"


class ProviderKeys(unittest.TestCase):
    def test_hub_stores_and_uses_a_key_an_app_window_cannot(self):
        key = "sk-e2e-" + secrets.token_hex(12)
        shell = Shell(pages="provider_keys", shell_json={"suite": True}, keyring=True)
        standin = Standin(shell.tmp)
        try:
            answer = {"id": "chat-e2e", "choices": [{"message": {"content": "hi"}}]}
            standin.routes({"POST /v1/chat/completions": [{"status": 200, "json": answer}]})
            shell.write_site_file("config.js", "window.klTestConfig = %s;" % json.dumps(
                {"site": standin.url, "key": key}))
            with shell:
                hub = shell.wait_for(lambda r: r.get("hub"))
                self.assertNotIn("failure", hub)
                self.assertEqual((hub["set"], hub["has"]), (None, True))
                self.assertEqual(hub["call"], {"status": 200, "json": answer, "error": None})
                self.assertEqual(hub["missing"], {"status": 0, "json": None, "error": "no_key"})

                app = shell.wait_for(lambda r: r.get("inApp"))
                self.assertEqual(app["has"], {"answered": False})
                self.assertEqual(app["env"], {"refused": "not_allowed: only the hub"})
                self.assertEqual(app["set"], {"refused": "not_allowed: only Studio's own window"})
                self.assertEqual(app["remove"], {"refused": "not_allowed: only Studio's own window"})
                self.assertEqual(app["call"], {"answered": {"status": 0, "json": None, "error": "not_allowed"}})

                heard = standin.requests()
                self.assertEqual([(r["method"], r["path"]) for r in heard], [("POST", "/v1/chat/completions")],
                                 "only the hub's call with a key reached the provider")
                headers = heard[0]["headers"]
                self.assertEqual(headers["authorization"], "Bearer " + key)
                self.assertEqual(headers["openai-organization"], "org-e2e")
                self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
                self.assertEqual(headers["user-agent"], "Korvelin-Studio/0.11.0")
                self.assertEqual(json.loads(heard[0]["body"]),
                                 {"model": "e2e-model", "messages": [{"role": "user", "content": "hello"}]})

                self.assertEqual(shell.keyring.lookup(SERVICE, "e2e-openai"), key, "out of band, still there")
                self.assertNotIn(key, shell.traces())
        finally:
            standin.stop()


if __name__ == "__main__":
    main()
