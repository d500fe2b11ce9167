#!/usr/bin/env python3
"""deploy/kubernetes: the manifests agree with each other and with the program (configuration
path, port, probes, progress volume, environment credential, shard count, scraping), and the
ConfigMap's product.yml passes --check-config in each replica's environment.

check_kubernetes.py BINARY SOURCE_DIR WORK_DIR
"""

import glob
import os
import re
import sys

import yaml

from deploy_support import ENV_CREDENTIAL_LINE, Checks, ProgramFacts

IMAGE_DOCKERFILE = "deploy/container/Dockerfile"


def load_manifests(folder):
    """{(kind, name): object} of every document of every *.yaml; the file of each."""
    objects, files = {}, {}
    for path in sorted(glob.glob(os.path.join(folder, "*.yaml"))):
        with open(path) as f:
            for doc in yaml.safe_load_all(f):
                if not doc or doc.get("kind") == "Kustomization":
                    continue
                key = (doc.get("kind"), doc.get("metadata", {}).get("name"))
                if key in objects:
                    raise SystemExit(f"{path}: {key} defined twice")
                objects[key] = doc
                files[key] = os.path.basename(path)
    return objects, files


def one(objects, kind):
    found = [o for (k, _), o in objects.items() if k == kind]
    if len(found) != 1:
        raise SystemExit(f"deploy/kubernetes: {len(found)} {kind} objects, expected one")
    return found[0]


def selects(selector, labels):
    return bool(selector) and all(labels.get(k) == v for k, v in selector.items())


def port_of(container, ref):
    """The containerPort that a probe's or Service's port (name or number) names."""
    for p in container.get("ports", []):
        if ref in (p.get("name"), p.get("containerPort")):
            return p.get("containerPort")
    return None


def main():
    binary, source_dir, work_dir = sys.argv[1:4]
    c = Checks("deploy/kubernetes")
    facts = ProgramFacts(binary)
    folder = os.path.join(source_dir, "deploy/kubernetes")
    objects, files = load_manifests(folder)
    sts = one(objects, "StatefulSet")
    pod = sts["spec"]["template"]
    pod_labels = pod["metadata"]["labels"]
    spec = pod["spec"]
    containers = spec["containers"]
    c.equal("containers", len(containers), 1)
    container = containers[0]
    volumes = {v["name"]: v for v in spec.get("volumes", [])}
    claims = {t["metadata"]["name"]: t for t in sts["spec"].get("volumeClaimTemplates", [])}
    mounts = container.get("volumeMounts", [])

    # kustomization: every resource exists; the Secret is left out, so that an apply never
    # writes its placeholders over the real credential.
    with open(os.path.join(folder, "kustomization.yaml")) as f:
        resources = yaml.safe_load(f).get("resources", [])
    for r in resources:
        c.expect(os.path.exists(os.path.join(folder, r)), f"kustomization: {r} does not exist")
    secret_files = {files[k] for k in objects if k[0] == "Secret"}
    c.expect(not secret_files & set(resources), "kustomization lists the Secret's placeholders")
    listed = {files[k] for k in objects if k[0] != "Secret"}
    c.equal("manifests not in the kustomization", sorted(listed - set(resources)), [])

    c.expect(selects(sts["spec"]["selector"]["matchLabels"], pod_labels),
             "StatefulSet selector matches its pod labels")
    c.equal("podManagementPolicy", sts["spec"].get("podManagementPolicy"), "Parallel")

    # product.yml: the ConfigMap's key mounted where the program looks for it.
    conf_text, config_map = None, None
    for m in mounts:
        vol = volumes.get(m["name"], {})
        if "configMap" not in vol:
            continue
        config_map = objects.get(("ConfigMap", vol["configMap"]["name"]))
        if not c.expect(config_map, f"ConfigMap {vol['configMap']['name']} is not defined"):
            continue
        if "subPath" in m:
            key, target = m["subPath"], m["mountPath"]
        else:
            items = {i["path"]: i["key"] for i in vol["configMap"].get("items", [])}
            name = os.path.basename(facts.external_conf)
            key = items.get(name, name if not items else None)
            target = os.path.join(m["mountPath"], name)
        if target == facts.external_conf and key in config_map.get("data", {}):
            conf_text = config_map["data"][key]
    if not c.expect(conf_text, f"a ConfigMap key is mounted at {facts.external_conf}"):
        c.finish()
    conf = yaml.safe_load(conf_text)
    server = conf.get("serverconf", {})
    port = int(server.get("port", 9123))

    # The port: the config's, the container's "http", the probes', the Service's.
    http = [p for p in container.get("ports", []) if p.get("name") == "http"]
    c.expect(http and http[0].get("containerPort") == port,
             f"container port http = serverconf.port {port}: {container.get('ports')}")
    for probe, path in (("readinessProbe", "/ready"), ("livenessProbe", "/health")):
        get = container.get(probe, {}).get("httpGet", {})
        c.equal(f"{probe} path", get.get("path"), path)
        c.equal(f"{probe} port", port_of(container, get.get("port")), port)

    # The progress file: log_dir on the replica's own claim; logs to stdout.
    state = [m for m in mounts if m["name"] in claims]
    c.expect(len(state) == 1 and state[0]["mountPath"] == server.get("log_dir")
             and not state[0].get("readOnly"),
             f"a volume claim mounted writable at log_dir {server.get('log_dir')!r}: {mounts}")
    c.equal("log_dest (the container log)", server.get("log_dest"), 1)

    # The read-only root: every other place written is a volume (/tmp: CPU profiles).
    sc = container.get("securityContext", {})
    c.equal("readOnlyRootFilesystem", sc.get("readOnlyRootFilesystem"), True)
    c.equal("allowPrivilegeEscalation", sc.get("allowPrivilegeEscalation"), False)
    c.expect("ALL" in sc.get("capabilities", {}).get("drop", []), "capabilities: drop ALL")
    c.expect(any(m["mountPath"] == "/tmp" and not m.get("readOnly") for m in mounts),
             "/tmp is a writable volume")
    psc = spec.get("securityContext", {})
    c.equal("runAsNonRoot", psc.get("runAsNonRoot"), True)
    with open(os.path.join(source_dir, IMAGE_DOCKERFILE)) as f:
        users = re.findall(r"^USER\s+(\d+)", f.read(), re.M)
    c.expect(users and psc.get("runAsUser") == int(users[-1]),
             f"runAsUser {psc.get('runAsUser')} = the image's USER {users}")
    res = container.get("resources", {})
    c.expect(res.get("requests") and res.get("limits", {}).get("memory"),
             f"resources: requests and a memory limit: {res}")

    # The environment: the shard count is the replica count; the credential comes from the
    # Secret, under the names the program reads.
    env = {e["name"]: e for e in container.get("env", [])}
    c.equal("OBV_SHARD_COUNT", env.get("OBV_SHARD_COUNT", {}).get("value"),
            str(sts["spec"]["replicas"]))
    c.expect("OBV_SHARD_INDEX" not in env,
             "OBV_SHARD_INDEX is not set: each replica takes its index from its host name")
    secret = one(objects, "Secret")
    secret_data = secret.get("stringData", {})
    cred_env = {}
    for name, e in env.items():
        ref = e.get("valueFrom", {}).get("secretKeyRef")
        if not name.startswith("OBV_EXPORTER_LOCAL_"):
            c.expect(not ref, f"{name} comes from a Secret but is no credential")
            continue
        c.expect(name in facts.env_credential, f"{name}: the program reads no such variable "
                 f"({facts.env_credential})")
        if not c.expect(ref, f"{name} comes from the Secret, not a plain value"):
            continue
        c.equal(f"{name}: Secret", ref.get("name"), secret["metadata"]["name"])
        c.equal(f"{name}: Secret key", ref.get("key"), name)
        if ref.get("key") in secret_data:
            cred_env[name] = secret_data[ref["key"]]
        else:
            c.expect(ref.get("optional"), f"{name}: key {ref.get('key')} missing from the Secret")
    for name in ("OBV_EXPORTER_LOCAL_UID", "OBV_EXPORTER_LOCAL_AK", "OBV_EXPORTER_LOCAL_SK"):
        ref = env.get(name, {}).get("valueFrom", {}).get("secretKeyRef")
        c.expect(ref and not ref.get("optional"),
                 f"{name} is set from the Secret (required)")

    # Service and PodMonitor: select the pods, by the named port; /metrics with the alerts' job.
    for svc in (o for (k, _), o in objects.items() if k == "Service"):
        c.expect(selects(svc["spec"].get("selector"), pod_labels), "Service selects the pods")
        for p in svc["spec"].get("ports", []):
            c.equal("Service targetPort", port_of(container, p.get("targetPort")), port)
    service_names = [n for (k, n) in objects if k == "Service"]
    c.expect(sts["spec"].get("serviceName") in service_names,
             f"serviceName {sts['spec'].get('serviceName')} is a Service here")
    pm = one(objects, "PodMonitor")
    c.equal("PodMonitor apiVersion", pm.get("apiVersion"), "monitoring.coreos.com/v1")
    c.expect(selects(pm["spec"]["selector"].get("matchLabels"), pod_labels),
             "PodMonitor selects the pods")
    with open(os.path.join(source_dir, "deploy/prometheus/alerts.yml")) as f:
        jobs = set(re.findall(r'up\{job="([^"]+)"\}', f.read()))
    for ep in pm["spec"].get("podMetricsEndpoints", []):
        c.equal("PodMonitor port", ep.get("port"), "http")
        c.equal("PodMonitor path", ep.get("path"), "/metrics")
        job = [r.get("replacement") for r in ep.get("relabelings", [])
               if r.get("targetLabel") == "job"]
        c.expect(jobs and job == sorted(jobs),
                 f"PodMonitor job label {job} = the alert rules' job {sorted(jobs)}")

    # The program: each replica's environment (its host name's index as OBV_SHARD_INDEX, since
    # this host has another name) passes --check-config, and the replicas together run every
    # collector of the configuration exactly once; without the Secret a start is refused.
    os.makedirs(work_dir, exist_ok=True)
    conf_path = os.path.join(work_dir, "product.yml")
    with open(conf_path, "w") as f:
        f.write(conf_text)
    plain = {n: e["value"] for n, e in env.items() if "value" in e}
    shown, total = [], None
    for index in range(int(sts["spec"]["replicas"])):
        status, out = facts.check_config(
            conf_path, {**plain, **cred_env, "OBV_SHARD_INDEX": str(index)})
        c.expect(status == 0, f"--check-config of the ConfigMap's product.yml as replica {index} "
                 f"({status}):\n{out}")
        shown += re.findall(r"^collector (\d+) ", out, re.M)
        c.expect(out.count(ENV_CREDENTIAL_LINE) == len(re.findall(r"^collector ", out, re.M)),
                 f"replica {index}: every collector has the environment credential:\n{out}")
        m = re.search(r"configuration ok: \d+ collectors? would start(?: in this shard \((\d+) in all\))?",
                      out)
        if m:
            total = int(m.group(1)) if m.group(1) else len(shown)
    c.expect(total and sorted(shown, key=int) == [str(i) for i in range(1, total + 1)],
             f"the replicas run every collector once: {shown} of {total}")
    status, out = facts.check_config(conf_path, plain)
    c.expect(status == 255, f"--check-config without the Secret: {status}, expected 255:\n{out}")
    c.finish()


if __name__ == "__main__":
    main()
