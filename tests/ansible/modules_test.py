#!/usr/bin/env python3
"""The collection's modules against a scripted stand-in for the tool.

Each case runs a module the way Ansible runs it (a process with its arguments in a file), with a
stand-in `orvel` that records its command line and standard input and answers with the result
objects the case scripts, one per run. What the modules decide on their own shows here: which
runs they make (-dry-run in check mode, a dry run before a real one under --diff), what reaches
the tool (secrets on standard input only), which failures they repeat, and what they report.

    modules_test.py COLLECTION_DIR        (the collection's source: ansible/ of the source tree)
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

COLLECTION = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None

# The stand-in: appends {"argv", "stdin"} to $FAKE_LOG and prints the next scripted answer
# (a line of $FAKE_ANSWERS); the answer's "exit" key, when there is one, is its exit status.
FAKE_TOOL = r"""#!/usr/bin/env python3
import json, os, sys
log, answers = os.environ["FAKE_LOG"], os.environ["FAKE_ANSWERS"]
with open(log, "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "stdin": sys.stdin.read()}) + "\n")
with open(log) as f:
    run = sum(1 for _ in f) - 1
lines = open(answers).read().splitlines()
answer = json.loads(lines[min(run, len(lines) - 1)])
status = answer.pop("exit", 0 if answer.get("ok") else 1)
print(answer["raw"] if "raw" in answer else json.dumps(answer))
sys.exit(status)
"""

REFUSED = {"ok": False, "changed": False,
           "error": "Error retrieving configuration, try again in 10 seconds - Get \"http://127.0.0.1:9/r/\": "
                    "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"}
TIMED_OUT = {"ok": False, "changed": False,
             "error": "no answer to the enrolment within 120 seconds (ORVEL_ENROL_TIMEOUT)"}
SETUP_DIFF = {"ok": True, "changed": True, "steps": [], "changes": [
    {"path": "/ws/keenon/config/config.yaml", "action": "updated",
     "diff": "--- a\n+++ b\n@@ -1 +1 @@\n-revision: 1\n+revision: 2\n", "summary": "would update"},
    {"path": "/home/.orvel/device_configuration.yaml", "action": "unchanged", "summary": "unchanged"},
    {"path": "", "action": "post", "summary": "would post the configuration back"}]}


class ModuleCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvel-modules-")
        self.tool = os.path.join(self.dir, "orvel")
        with open(self.tool, "w") as f:
            f.write(FAKE_TOOL)
        os.chmod(self.tool, 0o755)
        self.log = os.path.join(self.dir, "runs.log")
        self.answers = os.path.join(self.dir, "answers")
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        # The modules import the collection by its full name, as Ansible loads it.
        root = os.path.join(self.dir, "collections", "ansible_collections", "orvel")
        os.makedirs(root)
        os.symlink(COLLECTION, os.path.join(root, "fleet"))
        self.pythonpath = os.path.join(self.dir, "collections")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir], check=True)

    def run_module(self, name, args, answers=(), check=False, diff=False):
        with open(self.answers, "w") as f:
            f.write("".join(json.dumps(a) + "\n" for a in answers) or "{}\n")
        params = dict(binary=self.tool, chdir=self.dir, retry_delay=0,
                      environment={"HOME": self.home})
        params.update(args)
        params["_ansible_check_mode"] = check
        params["_ansible_diff"] = diff
        path = os.path.join(self.dir, "args.json")
        with open(path, "w") as f:
            json.dump({"ANSIBLE_MODULE_ARGS": params}, f)
        module = os.path.join(COLLECTION, "plugins", "modules", name + ".py")
        env = dict(os.environ, PYTHONPATH=self.pythonpath, FAKE_LOG=self.log,
                   FAKE_ANSWERS=self.answers)
        done = subprocess.run([sys.executable, module, path], env=env, capture_output=True,
                              text=True, timeout=60)
        self.assertTrue(done.stdout.strip(), done.stderr)
        return json.loads(done.stdout)

    def runs(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]


class Modes(ModuleCase):
    def test_check_mode_runs_dry_and_reports_the_tools_prediction(self):
        result = self.run_module("setup", {}, [SETUP_DIFF], check=True, diff=True)
        self.assertEqual([r["argv"] for r in self.runs()], [["setup", "-json", "-dry-run"]])
        self.assertTrue(result["changed"])
        self.assertEqual(len(result["changes"]), 3)
        # Unchanged files make no diff; a file's diff is the tool's, an effect its summary.
        self.assertEqual([d["prepared"] for d in result["diff"]],
                         [SETUP_DIFF["changes"][0]["diff"], "would post the configuration back\n"])

    def test_a_real_run_with_diff_predicts_first_and_reports_the_real_result(self):
        real = {"ok": True, "changed": True, "steps": [{"step": "file", "result": "written"}]}
        result = self.run_module("setup", {}, [SETUP_DIFF, real], diff=True)
        self.assertEqual([r["argv"] for r in self.runs()],
                         [["setup", "-json", "-dry-run"], ["setup", "-json"]])
        self.assertEqual(result["steps"], real["steps"])
        self.assertNotIn("changes", result)
        self.assertIn("revision: 2", result["diff"][0]["prepared"])

    def test_without_diff_a_real_run_is_one_run(self):
        result = self.run_module("setup", {}, [{"ok": True, "changed": False, "steps": []}])
        self.assertEqual([r["argv"] for r in self.runs()], [["setup", "-json"]])
        self.assertFalse(result["changed"])
        self.assertNotIn("diff", result)

    def test_doctor_only_reads_so_check_mode_runs_it_as_it_is(self):
        checks = [{"id": "clock", "result": "failed", "hint": "set the clock"},
                  {"id": "ssh", "result": "warning", "detail": "no known hosts"},
                  {"id": "record", "result": "ok"}]
        result = self.run_module("doctor", {}, [{"ok": False, "changed": False, "checks": checks,
                                                 "error": "1 check failed"}], check=True)
        self.assertEqual([r["argv"] for r in self.runs()], [["doctor", "-http=true", "-json"]])
        self.assertTrue(result["failed"])
        self.assertEqual(result["msg"], "clock: set the clock")
        self.assertEqual(result["warnings"], ["ssh: no known hosts"])


class Secrets(ModuleCase):
    def test_secrets_reach_the_tool_on_standard_input_only(self):
        token, password = "token-secret-4711", "password-secret-0815"
        vehicles = {"r1": {"user": "admin", "password": password}}
        result = self.run_module("setup", {"access_token": token, "vehicles": vehicles},
                                 [{"ok": True, "changed": False, "steps": []}])
        (run,) = self.runs()
        self.assertEqual(json.loads(run["stdin"]), {"access_token": token, "vehicles": vehicles})
        self.assertNotIn(token, json.dumps(run["argv"]))
        self.assertNotIn(token, json.dumps(result))
        self.assertNotIn(password, json.dumps(result))

    def test_enrolment_sends_the_pin_as_written(self):
        self.run_module("enrol", {"pin": "012345"}, [{"ok": True, "changed": True, "system": "s"}])
        (run,) = self.runs()
        self.assertEqual(run["argv"], ["init", "-json"])
        self.assertEqual(json.loads(run["stdin"]), {"pin": "012345"})


class Enrolment(ModuleCase):
    def test_an_enrolled_robot_runs_nothing(self):
        os.makedirs(os.path.join(self.home, ".orvel"))
        open(os.path.join(self.home, ".orvel", "cfg.yaml"), "w").close()
        result = self.run_module("enrol", {"pin": ""})
        self.assertEqual(self.runs(), [])
        self.assertFalse(result["changed"])
        self.assertTrue(result["enrolled_before"])

    def test_a_pin_that_cannot_be_one_sends_nothing(self):
        for pin, message in [("", "no PIN"), ("12 34", "digits"), ("5349.0", "digits")]:
            with self.subTest(pin=pin):
                result = self.run_module("enrol", {"pin": pin})
                self.assertTrue(result["failed"])
                self.assertIn(message, result["msg"])
                self.assertEqual(self.runs(), [])


class SetupEnrolsFirst(ModuleCase):
    def test_setup_with_a_pin_enrols_a_robot_without_a_record_first(self):
        enrolled = {"ok": True, "changed": True, "system": "s-1", "fleet": "f"}
        unchanged = {"ok": True, "changed": False, "steps": []}
        refused = {"ok": False, "changed": True, "error": "Wrong PIN"}
        dry_enrol = {"ok": True, "changed": True,
                     "changes": [{"path": "", "action": "enrol", "summary": "would enrol with the PIN"}]}
        # answers, check mode, whether the record exists, the commands run, changed, failed
        cases = [
            ([enrolled, unchanged], False, False, [["init", "-json"], ["setup", "-json"]], True, False),
            ([refused, unchanged], False, False, [["init", "-json"]], True, True),
            ([dry_enrol], True, False, [["init", "-json", "-dry-run"]], True, False),
            ([unchanged], False, True, [["setup", "-json"]], False, False),
        ]
        record = os.path.join(self.home, ".orvel", "cfg.yaml")
        for answers, check, enrolled_before, commands, changed, failed in cases:
            with self.subTest(first=answers[0], check=check, record=enrolled_before):
                if os.path.exists(self.log):
                    os.remove(self.log)
                if enrolled_before:
                    os.makedirs(os.path.dirname(record), exist_ok=True)
                    open(record, "w").close()
                result = self.run_module("setup", {"pin": "012345"}, answers, check=check)
                self.assertEqual([r["argv"] for r in self.runs()], commands)
                self.assertEqual((result["changed"], bool(result.get("failed"))), (changed, failed))
                if commands[0][0] == "init":
                    self.assertEqual(json.loads(self.runs()[0]["stdin"]), {"pin": "012345"})
                if len(commands) == 2:
                    self.assertEqual(result["enrolment"], {"system": "s-1", "fleet": "f"})
                    # The PIN goes to the enrolment only.
                    self.assertNotIn("012345", self.runs()[1]["stdin"])


class Retries(ModuleCase):
    def test_only_a_request_that_never_left_is_repeated(self):
        ok = {"ok": True, "changed": False, "steps": []}
        # module, answers, retries, the runs expected, whether the task fails
        cases = [
            ("setup", [REFUSED, REFUSED, ok], 2, 3, False),
            ("setup", [REFUSED, REFUSED, REFUSED], 1, 2, True),
            ("setup", [REFUSED, ok], 0, 1, True),
            ("enrol", [REFUSED, {"ok": True, "changed": True}], 2, 2, False),
            ("enrol", [TIMED_OUT, {"ok": True, "changed": True}], 2, 1, True),
            ("setup", [{"ok": False, "changed": False, "error": "Wrong token"}, ok], 2, 1, True),
        ]
        for module, answers, retries, runs, fails in cases:
            with self.subTest(module=module, first=answers[0].get("error"), retries=retries):
                if os.path.exists(self.log):
                    os.remove(self.log)
                args = {"retries": retries}
                if module == "enrol":
                    args["pin"] = "123456"
                result = self.run_module(module, args, answers)
                self.assertEqual(len(self.runs()), runs)
                self.assertEqual(result["attempts"], runs)
                self.assertEqual(bool(result.get("failed")), fails)


class Failures(ModuleCase):
    def test_failures_carry_the_tools_words(self):
        hinted = {"ok": False, "changed": False, "error": "Wrong PIN",
                  "hint": "the PIN was empty: -pin takes the one-time PIN from Orvel FMS"}
        result = self.run_module("enrol", {"pin": "1"}, [hinted])
        self.assertEqual((result["msg"], result["hint"]), ("Wrong PIN", hinted["hint"]))

        result = self.run_module("schedules", {}, [{"raw": "Segmentation fault", "exit": 139}])
        self.assertTrue(result["failed"])
        self.assertIn("orvel gave no result (status 139)", result["msg"])

    def test_bad_arguments_are_refused_before_the_tool_runs(self):
        cases = [
            ("setup", {"options": ["-split -log"]}, "value of options must be one or more of"),
            ("setup", {"environment": {"HOME": self.home, "ROS_VERSION": 2}}, "must be text"),
            ("setup", {"vehicles": {"r1": {"user": "admin", "pass": "xsecret-77"}}}, "only address, user and password"),
            ("setup", {"binary": os.path.join(self.dir, "missing")}, "orvel is not installed at"),
            ("maps", {"mode": "sideways"}, "value of mode must be one of"),
        ]
        for module, args, message in cases:
            with self.subTest(module=module, args=args):
                result = self.run_module(module, args)
                self.assertTrue(result.get("failed"), result)
                self.assertIn(message, result["msg"])
                self.assertEqual(self.runs(), [])

    def test_a_single_option_may_be_a_string(self):
        self.run_module("setup", {"options": "-split"}, [{"ok": True, "changed": False}])
        self.assertEqual(self.runs()[0]["argv"], ["setup", "-split", "-json"])


class PinFilter(unittest.TestCase):
    def test_a_pin_is_digits_as_text(self):
        sys.path.insert(0, os.path.join(COLLECTION, "plugins", "filter"))
        from pin import pin  # noqa: E402
        from ansible.errors import AnsibleFilterError
        self.assertEqual(pin("012345"), "012345")
        self.assertEqual(pin(""), "")
        for value, message in [(5349, "must be quoted"), (True, "digits as text"),
                               ("12a4", "digits, nothing else"), (None, "digits as text")]:
            with self.subTest(value=value):
                with self.assertRaisesRegex(AnsibleFilterError, message):
                    pin(value)


if __name__ == "__main__":
    if COLLECTION is None:
        sys.exit("usage: modules_test.py COLLECTION_DIR")
    unittest.main(verbosity=2)
