"""Shared by the checks of deploy/: failure collection, the facts the exporter binary states about
itself, running its --check-config."""

import os
import re
import subprocess
import sys


class Checks:
    """Collects failures so that one run reports every mismatch, not just the first."""

    def __init__(self, name):
        self.name = name
        self.failures = []

    def expect(self, ok, message):
        if not ok:
            self.failures.append(message)
        return ok

    def equal(self, what, got, want):
        return self.expect(got == want, f"{what}: {got!r}, expected {want!r}")

    def finish(self):
        if self.failures:
            print(f"{self.name}: {len(self.failures)} failure(s):")
            for f in self.failures:
                print(f"  - {f}")
            sys.exit(1)
        print(f"{self.name}: ok")


def run(cmd, **kwargs):
    """Runs cmd, returns (exit status, standard output and error together)."""
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    return p.returncode, p.stdout


class ProgramFacts:
    """What the built binary itself says: where it looks for its configuration (--help) and the
    environment credential names it reads (the names compiled into it)."""

    def __init__(self, binary):
        self.binary = binary
        status, usage = run([binary, "--help"])
        if status != 0:
            raise SystemExit(f"{binary} --help failed ({status}):\n{usage}")
        m = re.search(
            r"Configuration: (\S+) \(relative to the working folder\),\s*else (\S+?)\.?\n", usage)
        if not m:
            raise SystemExit(f"{binary} --help names no configuration paths:\n{usage}")
        self.local_conf, self.external_conf = m.group(1), m.group(2)
        with open(binary, "rb") as f:
            data = f.read()
        self.env_credential = sorted(
            {n.decode() for n in re.findall(rb"OBV_EXPORTER_LOCAL_[A-Z]+", data)})
        if not self.env_credential:
            raise SystemExit(f"{binary} holds no OBV_EXPORTER_LOCAL_* name")

    def check_config(self, conf_path, env):
        """--check-config of conf_path with exactly env (plus PATH): (exit status, output)."""
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        full.update(env)
        return run([self.binary, "--check-config", conf_path], env=full, timeout=60)


# A complete environment credential (the program wants id, and key id and secret of 10
# characters or more).
FAKE_CREDENTIAL = {
    "OBV_EXPORTER_LOCAL_UID": "1234567890",
    "OBV_EXPORTER_LOCAL_AK": "AKID-for-the-test",
    "OBV_EXPORTER_LOCAL_SK": "secret-for-the-test",
}
ENV_CREDENTIAL_LINE = "credential: from OBV_EXPORTER_LOCAL_*"
