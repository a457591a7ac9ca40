#!/usr/bin/python3
"""upnp.service and its user, as meson installs them: systemd's own checks
(verify, and the exposure that security rates), and what the unit promises:
its own user, no [Install], the options file and the deliberate refusals."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import lan
import tap

MAX_EXPOSURE = 2.0


class Unit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.destdir = tempfile.mkdtemp(prefix="upnpd-unit.")
        cls.unit_path = lan.install(cls.destdir)
        cls.text = open(cls.unit_path).read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.destdir, ignore_errors=True)

    def lines(self, key):
        return [line.split("=", 1)[1] for line in self.text.splitlines()
                if line.startswith(key + "=")]

    def analyzable_unit(self):
        """The installed unit with its program's path inside the scratch tree:
        systemd-analyze then checks it against this machine's own units."""
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        (start,) = self.lines("ExecStart")
        program = start.split()[0]
        path = os.path.join(self.destdir, "upnp.service")
        with open(path, "w") as out:
            out.write(self.text.replace(program, self.destdir + program))
        return path

    def test_systemd_verifies_the_unit(self):
        unit = self.analyzable_unit()
        result = subprocess.run(["systemd-analyze", "verify", unit],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.strip(), "")

    def test_exposure_is_at_most_two(self):
        unit = self.analyzable_unit()
        result = subprocess.run(["systemd-analyze", "security", "--offline=yes",
                                 f"--threshold={int(MAX_EXPOSURE * 10)}", unit],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr)
        overall = [line for line in result.stdout.splitlines() if "Overall exposure" in line]
        self.assertEqual(len(overall), 1, result.stdout)
        exposure = float(overall[0].split("upnp.service:")[1].split()[0])
        self.assertLessEqual(exposure, MAX_EXPOSURE)

    def test_the_unit_runs_the_installed_daemon_as_its_own_user(self):
        self.assertEqual(self.lines("User"), ["upnp"])
        self.assertEqual(self.lines("EnvironmentFile"), ["-/run/libupnp/libupnp.options"])
        (start,) = self.lines("ExecStart")
        program = start.split()[0]
        self.assertTrue(os.access(self.destdir + program, os.X_OK), program)
        self.assertTrue(program.endswith("/libexec/upnpd"), program)
        self.assertEqual(start.split()[1:], ["$LIBUPNPOPTIONS"])
        self.assertEqual(self.lines("Type"), ["notify"])
        self.assertNotIn("[Install]", self.text.splitlines())
        self.assertEqual(self.lines("RestartPreventExitStatus"), ["1 2"])
        sysusers = [os.path.join(dirpath, name) for dirpath, _, names in os.walk(self.destdir)
                    for name in names if dirpath.endswith("sysusers.d")]
        self.assertEqual(len(sysusers), 1, sysusers)
        entries = [line.split() for line in open(sysusers[0])
                   if line.strip() and not line.startswith("#")]
        self.assertEqual([(e[0], e[1]) for e in entries], [("u", "upnp")])

    def test_polkit_grants_the_daemons_user_the_two_internal_actions(self):
        rules = [os.path.join(dirpath, name) for dirpath, _, names in os.walk(self.destdir)
                 for name in names if dirpath.endswith("polkit-1/rules.d")]
        self.assertEqual(len(rules), 1, rules)
        text = open(rules[0]).read()
        self.assertIn('subject.user == "upnp"', text)
        actions = sorted(re.findall(r'"(com\.tesk[^"]*)"', text))
        self.assertEqual(actions, ["com.tesk.upnp.internal.nattraversal.setactive",
                                   "com.tesk.upnp.internal.nattraversal.setexternalipaddress"])
        # Where a JavaScript engine is at hand, the rule runs as polkit runs it.
        if shutil.which("node") is None:
            return
        script = """
const rules = [];
const polkit = {Result: {YES: "yes"}, addRule: (rule) => rules.push(rule)};
eval(require("fs").readFileSync(process.argv[1], "utf8"));
const ask = (id, user) => String(rules[0]({id: id}, {user: user}));
console.log([ask("com.tesk.upnp.internal.nattraversal.setactive", "upnp"),
             ask("com.tesk.upnp.internal.nattraversal.setexternalipaddress", "upnp"),
             ask("com.tesk.upnp.setfriendlyname", "upnp"),
             ask("com.tesk.upnp.internal.nattraversal.setactive", "nobody")].join(" "));
"""
        run = subprocess.run(["node", "-e", script, rules[0]], capture_output=True, text=True)
        self.assertEqual(run.stdout.strip(), "yes yes undefined undefined", run.stderr)


if __name__ == "__main__":
    tap.main()
