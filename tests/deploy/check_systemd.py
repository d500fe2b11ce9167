#!/usr/bin/env python3
"""deploy/systemd: systemd-analyze verifies the unit (on a copy whose commands run the built
binary) and rates its exposure at most MAX_EXPOSURE; the unit, its example configuration and the
program agree on paths and names; the example configuration passes --check-config.

check_systemd.py SYSTEMD_ANALYZE BINARY SOURCE_DIR WORK_DIR
"""

import os
import re
import sys

import yaml

from deploy_support import ENV_CREDENTIAL_LINE, FAKE_CREDENTIAL, Checks, ProgramFacts, run

# systemd-analyze security's overall exposure, 0.0 (safe) to 10.0; it rates the unit 1.1 now.
MAX_EXPOSURE = 1.5
INSTALLED_BINARY = "/usr/local/bin/obv-exporter"
UNIT_NAME = "obv-exporter.service"


def parse_unit(text):
    """{section: [(key, value), ...]}, keys in order, repeated keys kept."""
    sections, current = {}, None
    text = re.sub(r"\\\n", " ", text)
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], [])
        elif "=" in line and current is not None:
            key, value = line.split("=", 1)
            current.append((key.strip(), value.strip()))
    return sections


def values(section, key):
    return [v for k, v in section if k == key]


def main():
    systemd_analyze, binary, source_dir, work_dir = sys.argv[1:5]
    if systemd_analyze.endswith("NOTFOUND"):
        raise SystemExit("systemd-analyze not found (scripts/setup.sh installs systemd)")
    c = Checks("deploy/systemd")
    facts = ProgramFacts(binary)
    unit_path = os.path.join(source_dir, "deploy/systemd", UNIT_NAME)
    conf_path = os.path.join(source_dir, "deploy/systemd/product.yml")
    with open(unit_path) as f:
        unit_text = f.read()
    unit = parse_unit(unit_text)
    service = unit.get("Service", [])

    # The copy differs only in the binary's path: verify checks that every command exists.
    commands = values(service, "ExecStart") + values(service, "ExecStartPre")
    c.expect(values(service, "ExecStart") and all(
        cmd.lstrip("-+!@:").split()[0] == INSTALLED_BINARY for cmd in commands),
        f"every command runs {INSTALLED_BINARY}: {commands}")
    os.makedirs(work_dir, exist_ok=True)
    copy = os.path.join(work_dir, UNIT_NAME)
    with open(copy, "w") as f:
        f.write(unit_text.replace(INSTALLED_BINARY, os.path.abspath(binary)))
    # verify exits 0 on unknown keys and unparsable values too: any line it prints is a failure.
    status, out = run([systemd_analyze, "verify", copy])
    c.expect(status == 0 and not out.strip(), f"systemd-analyze verify ({status}):\n{out}")
    status, out = run([systemd_analyze, "security", "--offline=true",
                       f"--threshold={int(MAX_EXPOSURE * 10)}", copy])
    m = re.search(r"Overall exposure level for \S+: ([0-9.]+)", out)
    c.expect(status == 0 and m and float(m.group(1)) <= MAX_EXPOSURE,
             f"systemd-analyze security: exposure above {MAX_EXPOSURE} ({status}):\n{out}")

    # The configuration: a root-only file handed over as a credential, bound to where the
    # program looks for it.
    creds = dict(v.split(":", 1) for v in values(service, "LoadCredential"))
    c.equal("LoadCredential product.yml", creds.get("product.yml"), "/etc/obv-exporter/product.yml")
    binds = [v.split(":")[:2] for v in values(service, "BindReadOnlyPaths")]
    c.expect(["%d/product.yml", facts.external_conf] in binds,
             f"BindReadOnlyPaths puts %d/product.yml at {facts.external_conf}: {binds}")
    c.equal("ProtectHome (the bind target lies under /home)", values(service, "ProtectHome"),
            ["tmpfs"])

    # The state directory is the working directory and the configuration's log_dir.
    state = values(service, "StateDirectory")
    c.equal("StateDirectory", state, ["obv-exporter"])
    with open(conf_path) as f:
        conf = yaml.safe_load(f)
    server = conf.get("serverconf", {})
    c.equal("WorkingDirectory", values(service, "WorkingDirectory"), ["/var/lib/obv-exporter"])
    c.equal("log_dir of deploy/systemd/product.yml", server.get("log_dir"), "/var/lib/obv-exporter")
    c.equal("log_dest of deploy/systemd/product.yml (the journal)", server.get("log_dest"), 1)

    # The listening socket takes IPv6 ("::", IPv4 too); the cloud and the receiver are reached
    # over IPv4 or IPv6.
    families = " ".join(values(service, "RestrictAddressFamilies")).split()
    for family in ("AF_INET", "AF_INET6"):
        c.expect(family in families, f"RestrictAddressFamilies allows {family}: {families}")

    # The secret never sits in the unit: it comes from a root-only environment file.
    environment = " ".join(values(service, "Environment"))
    c.expect(not re.search(r"OBV_EXPORTER_LOCAL_(SK|TOKEN)", environment),
             "no secret in Environment=")
    c.equal("EnvironmentFile", values(service, "EnvironmentFile"),
            ["-/etc/obv-exporter/credentials.env"])
    with open(os.path.join(source_dir, "deploy/systemd/credentials.env.example")) as f:
        names = set(re.findall(r"^#?(OBV_[A-Z_]+)=", f.read(), re.M))
    c.equal("names of credentials.env.example", sorted(names), facts.env_credential)

    # The example configuration holds no credential: with the environment's a start goes
    # ahead, without it a start is refused.
    status, out = facts.check_config(conf_path, FAKE_CREDENTIAL)
    c.expect(status == 0 and ENV_CREDENTIAL_LINE in out,
             f"--check-config deploy/systemd/product.yml with the environment credential "
             f"({status}):\n{out}")
    status, out = facts.check_config(conf_path, {})
    c.expect(status == 255, f"--check-config without the environment credential: {status}, "
             f"expected 255 (refused):\n{out}")
    c.finish()


if __name__ == "__main__":
    main()
