#!/usr/bin/env python3
"""deploy/container/Dockerfile, without building the image: the runtime stage installs every
shared library the built binary loads, the build stage every package the build used (headers,
libraries and tools, as the build folder records them), and the image agrees with the example
configuration and the program; .dockerignore keeps build folders out and every source in.

check_container.py BINARY BUILD_DIR SOURCE_DIR
"""

import os
import re
import shlex
import subprocess
import sys

import yaml

from deploy_support import Checks, run

# Packages of the debian:bookworm-slim base that the runtime stage need not name.
BASE_PACKAGES = {"libc6", "libstdc++6", "libgcc-s1"}
# Packages of scripts/setup.sh that a Release build of the exporter alone does not use: tests,
# benchmarks, fuzzing, formatting and lint, the receivers and the browser of the integration
# tests, the checks of deploy/, the compiler cache.
NOT_FOR_THE_IMAGE = {
    "ccache", "curl", "clang", "clang-14", "clang-format", "clang-tidy", "libclang-rt-14-dev",
    "libgtest-dev", "libgmock-dev", "libbenchmark-dev", "google-perftools", "prometheus",
    "victoria-metrics", "chromium", "python3", "python3-yaml", "systemd",
}
INSTALLED_BINARY = "/usr/local/bin/obv-exporter"


# --- Dockerfile ---------------------------------------------------------------------------------

def dockerfile_stages(text):
    """[{"from": image, "name": alias, "instructions": [(INSTRUCTION, arguments)]}]"""
    stages = []
    text = re.sub(r"\\\n", " ", text)
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        word, rest = word.upper(), rest.strip()
        if word == "FROM":
            parts = rest.split()
            stages.append({"from": parts[0], "name": parts[2] if len(parts) > 2 else None,
                           "instructions": []})
        elif stages:
            stages[-1]["instructions"].append((word, rest))
    return stages


def instructions(stage, word):
    return [rest for w, rest in stage["instructions"] if w == word]


def apt_packages(stage):
    """The packages of every apt-get install of the stage's RUN lines."""
    packages = set()
    for command in instructions(stage, "RUN"):
        for part in re.split(r"&&|;|\|\|", command):
            words = shlex.split(part)
            words = [w for w in words if "=" not in w or w.startswith("-")]  # VAR=value prefixes
            if len(words) >= 2 and words[0] in ("apt-get", "apt") and "install" in words:
                after = words[words.index("install") + 1:]
                packages.update(w for w in after if not w.startswith("-"))
    return packages


def exec_form(args):
    """The argument list of an exec-form (JSON) or shell-form instruction."""
    args = args.strip()
    if args.startswith("["):
        return yaml.safe_load(args)
    return shlex.split(args)


# --- Debian packages ----------------------------------------------------------------------------

def owners(paths):
    """{path: package} for every path a package owns (directly, through /usr, or its target)."""
    found = {}

    def query(candidates):
        if not candidates:
            return {}
        p = subprocess.run(["dpkg-query", "-S", *candidates], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
        result = {}
        for line in p.stdout.splitlines():
            if line.startswith("diversion "):
                continue
            pkgs, _, path = line.rpartition(": ")
            if pkgs:
                result[path] = pkgs.split(",")[0].strip().split(":")[0]
        return result

    def variants(path):
        real = os.path.realpath(path)
        out = []
        for p in (path, real):
            out.append(p)
            if p.startswith("/usr/"):
                out.append(p[4:])
            else:
                out.append("/usr" + p)
        return out

    hits = query(sorted({v for path in paths for v in variants(path)}))
    for path in paths:
        pkg = next((hits[v] for v in variants(path) if v in hits), None)
        if pkg:
            found[path] = pkg
    return found


class Installed:
    """Dependencies of the packages installed here (Depends and Pre-Depends, first alternative;
    virtual packages through Provides)."""

    def __init__(self):
        out = subprocess.run(
            ["dpkg-query", "-W", "-f=${Package}\t${Status}\t${Pre-Depends}, ${Depends}\t"
             "${Provides}\n"], stdout=subprocess.PIPE, text=True, check=True).stdout
        self.depends, self.provided_by = {}, {}
        for line in out.splitlines():
            name, status, depends, provides = (line.split("\t") + ["", "", ""])[:4]
            if not status.endswith(" installed"):
                continue
            self.depends[name] = [
                [a.strip().split()[0].split(":")[0] for a in group.split("|") if a.strip()]
                for group in depends.split(",") if group.strip()]
            for p in provides.split(","):
                if p.strip():
                    self.provided_by.setdefault(p.strip().split()[0], name)

    def closure(self, roots):
        seen, todo = set(), list(roots)
        while todo:
            name = todo.pop()
            name = name if name in self.depends else self.provided_by.get(name, name)
            if name in seen:
                continue
            seen.add(name)
            for group in self.depends.get(name, []):
                todo.append(next((a for a in group if a in self.depends or a in self.provided_by),
                                 group[0]))
        return seen


# --- What the build used ------------------------------------------------------------------------

def ldd_libraries(binary):
    """{library path: needed directly} of the binary; missing libraries fail."""
    status, out = run(["ldd", binary])
    if status != 0:
        raise SystemExit(f"ldd {binary} failed:\n{out}")
    if "not found" in out:
        raise SystemExit(f"ldd {binary}: a library is missing:\n{out}")
    _, dyn = run(["readelf", "-d", binary])
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dyn))
    libs = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line) or re.match(r"\s*(/\S+)", line)
        if m:
            soname, path = (m.group(1), m.group(2)) if m.lastindex == 2 else (None, m.group(1))
            libs[path] = soname in needed
    return libs


def build_inputs(build_dir):
    """Paths under /usr that the exporter's objects included and its link used (Ninja builds);
    None for another generator."""
    if not os.path.exists(os.path.join(build_dir, ".ninja_deps")):
        return None
    status, deps = run(["ninja", "-C", build_dir, "-t", "deps"])
    if status != 0:
        raise SystemExit(f"ninja -t deps failed:\n{deps}")
    paths, wanted = set(), False
    for line in deps.splitlines():
        if not line.startswith(" "):
            # Objects of the program's modules; tests, benchmarks and tools are built elsewhere.
            wanted = line.startswith("src/")
        elif wanted:
            path = os.path.normpath(os.path.join(build_dir, line.strip()))
            if path.startswith("/usr/"):
                paths.add(path)
    status, commands = run(["ninja", "-C", build_dir, "-t", "commands", "obv-exporter"])
    if status != 0:
        raise SystemExit(f"ninja -t commands obv-exporter failed:\n{commands}")
    link = commands.strip().splitlines()[-1]
    paths.update(w for w in shlex.split(link)
                 if w.startswith("/usr/") and re.search(r"\.(a|so)(\.[0-9.]+)?$", w))
    return paths


def build_tools(build_dir):
    """The tools the configuration found: compiler, cmake, ninja, protoc, pkg-config, git."""
    cache = {}
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"([A-Za-z_]+):[A-Z]+=(/\S+)$", line.strip())
            if m:
                cache[m.group(1)] = m.group(2)
    keys = ["CMAKE_CXX_COMPILER", "CMAKE_COMMAND", "CMAKE_MAKE_PROGRAM",
            "Protobuf_PROTOC_EXECUTABLE", "PKG_CONFIG_EXECUTABLE", "GIT_EXECUTABLE"]
    return {k: os.path.realpath(cache[k]) for k in keys if k in cache}


def setup_packages(source_dir):
    with open(os.path.join(source_dir, "scripts/setup.sh")) as f:
        m = re.search(r"PACKAGES=\(([^)]*)\)", f.read())
    return set(m.group(1).split()) if m else set()


# --- .dockerignore ------------------------------------------------------------------------------

def ignore_regex(pattern):
    """A .dockerignore pattern as a regular expression on context paths (no leading /)."""
    pattern = pattern.strip("/")
    out, i = "", 0
    while i < len(pattern):
        if pattern.startswith("**/", i):
            out, i = out + "(?:.*/)?", i + 3
        elif pattern.startswith("**", i):
            out, i = out + ".*", i + 2
        elif pattern[i] == "*":
            out, i = out + "[^/]*", i + 1
        elif pattern[i] == "?":
            out, i = out + "[^/]", i + 1
        else:
            out, i = out + re.escape(pattern[i]), i + 1
    return re.compile(out + "(?:/.*)?$")


def ignored(path, rules):
    result = False
    for negate, regex in rules:
        if regex.match(path):
            result = not negate
    return result


def sources(source_dir):
    """The tracked files; outside a git checkout every file but .git and the build folders."""
    status, tracked = run(["git", "-C", source_dir, "ls-files"])
    if status == 0:
        return tracked.split()
    found = []
    for root, dirs, files in os.walk(source_dir):
        if root == source_dir:
            dirs[:] = [d for d in dirs if d != ".git" and not d.startswith("build")]
        found += [os.path.relpath(os.path.join(root, f), source_dir) for f in files]
    return found


def main():
    binary, build_dir, source_dir = sys.argv[1:4]
    c = Checks("deploy/container")
    with open(os.path.join(source_dir, "deploy/container/Dockerfile")) as f:
        stages = dockerfile_stages(f.read())
    if len(stages) < 2:
        raise SystemExit(f"Dockerfile: {len(stages)} stage(s), expected build and runtime")
    build, runtime = stages[0], stages[-1]
    c.expect(build["from"].startswith("debian:bookworm") and build["name"],
             f"build stage: FROM debian:bookworm AS <name>, not {build['from']} {build['name']}")
    c.equal("runtime stage base", runtime["from"], "debian:bookworm-slim")
    installed = Installed()
    build_pkgs, runtime_pkgs = apt_packages(build), apt_packages(runtime)
    # This machine runs the image's Debian release and has every package of both stages (the
    # build packages through setup.sh, the libraries with them): a name it lacks is misspelt or
    # of another release.
    for pkg in sorted(build_pkgs | runtime_pkgs):
        c.expect(pkg in installed.depends, f"Dockerfile installs {pkg}: not a package installed "
                 "here")

    # Runtime: every library the binary loads comes with a package of the stage (directly or as
    # a dependency); the ones it names itself are installed by name.
    libs = ldd_libraries(binary)
    lib_owner = owners(list(libs))
    runtime_closure = installed.closure(runtime_pkgs | BASE_PACKAGES)
    for lib, direct in sorted(libs.items()):
        pkg = lib_owner.get(lib)
        if not c.expect(pkg, f"{lib}: no Debian package owns it"):
            continue
        if direct and pkg not in BASE_PACKAGES:
            c.expect(pkg in runtime_pkgs, f"runtime stage: install {pkg} (for {lib})")
        else:
            c.expect(pkg in runtime_closure, f"runtime stage: nothing installs {pkg} (for {lib})")
    c.expect("ca-certificates" in runtime_pkgs,
             "runtime stage: install ca-certificates (the cloud is reached over HTTPS)")
    # ... and nothing else: every other package is a library of the binary or the health check's.
    wanted = set(lib_owner.values()) | {"ca-certificates"}

    # Build: the headers and libraries of the build folder and the tools its configuration
    # found come with the stage's packages; the stage has every build package of setup.sh.
    build_closure = installed.closure(build_pkgs)
    inputs = build_inputs(build_dir)
    if inputs is None:
        print(f"{build_dir} is not a Ninja build: headers and libraries not compared")
        inputs = set()
    used = owners(sorted(inputs))
    for path in sorted(inputs - set(used)):
        c.expect(False, f"{path} (used by the build): no Debian package owns it")
    tools = build_tools(build_dir)
    tool_owner = owners(list(tools.values()))
    for key, path in sorted(tools.items()):
        if c.expect(path in tool_owner, f"{key} {path}: no Debian package owns it"):
            used[path] = tool_owner[path]
    setup = setup_packages(source_dir)
    c.expect(setup, "scripts/setup.sh: no PACKAGES list")
    setup_closure = installed.closure(setup)
    for pkg in sorted(set(used.values())):
        c.expect(pkg in build_closure, f"build stage: nothing installs {pkg} (the build uses it)")
        c.expect(pkg in setup_closure, f"scripts/setup.sh: nothing installs {pkg} (the build "
                 "uses it)")
    for pkg in sorted(setup - NOT_FOR_THE_IMAGE):
        c.expect(pkg in build_pkgs, f"build stage: install {pkg} of scripts/setup.sh (or name it "
                 "in NOT_FOR_THE_IMAGE)")

    # The build: Release, exporter only; the binary copied from where that build puts it.
    build_runs = " ".join(instructions(build, "RUN"))
    for flag in ("-DCMAKE_BUILD_TYPE=Release", "-DOBV_BUILD_TESTS=OFF", "-DOBV_BUILD_BENCH=OFF"):
        c.expect(flag in build_runs, f"build stage: cmake {flag}")
    m = re.search(r"cmake -S \S+ -B (\S+)", build_runs)
    rel = os.path.relpath(os.path.realpath(binary), os.path.realpath(build_dir))
    want_src = os.path.join(m.group(1), rel) if m else None
    copies = [exec_form(a) for a in instructions(runtime, "COPY")]
    c.expect([f"--from={build['name']}", want_src, INSTALLED_BINARY] in copies,
             f"runtime stage: COPY --from={build['name']} {want_src} {INSTALLED_BINARY}; "
             f"has {copies}")
    entry = [exec_form(a) for a in instructions(runtime, "ENTRYPOINT")]
    c.expect(entry and entry[-1][:1] == [INSTALLED_BINARY], f"ENTRYPOINT {INSTALLED_BINARY}")

    # A non-root user by number (so that runAsNonRoot can check it), the one useradd creates.
    users = instructions(runtime, "USER")
    uid = users[-1].split(":")[0] if users else ""
    c.expect(uid.isdigit() and uid != "0", f"USER: a numeric id other than 0, not {uid!r}")
    created = re.findall(r"useradd[^&;]*--uid (\d+)", " ".join(instructions(runtime, "RUN")))
    c.equal("useradd --uid", created, [uid])

    # The example configuration of the image: its log_dir a volume, its port exposed and probed.
    with open(os.path.join(source_dir, "deploy/systemd/product.yml")) as f:
        server = yaml.safe_load(f)["serverconf"]
    volumes = [v for a in instructions(runtime, "VOLUME") for v in exec_form(a)]
    c.expect(server["log_dir"] in volumes, f"VOLUME {server['log_dir']} (log_dir): {volumes}")
    exposed = [p.split("/")[0] for a in instructions(runtime, "EXPOSE") for p in a.split()]
    c.equal("EXPOSE (serverconf.port)", exposed, [str(server["port"])])
    health = " ".join(instructions(runtime, "HEALTHCHECK"))
    m = re.search(r"http://[^:/\s\"]+:(\d+)(/[^\s\"]*)", health)
    c.expect(m and m.group(1) == str(server["port"]) and m.group(2) == "/health",
             f"HEALTHCHECK probes /health on port {server['port']}: {health!r}")
    if m:
        tool = exec_form(health[health.index("CMD") + 3:])[0]
        path = subprocess.run(["sh", "-c", f"command -v {shlex.quote(tool)}"],
                              stdout=subprocess.PIPE, text=True).stdout.strip()
        pkg = owners([path]).get(path) if path else None
        c.expect(pkg in runtime_closure, f"runtime stage: nothing installs {tool} ({pkg}) of the "
                 "HEALTHCHECK")
        wanted.add(pkg)
    for pkg in sorted(runtime_pkgs - wanted):
        c.expect(False, f"runtime stage: {pkg} is installed but the binary loads nothing of it")

    # .dockerignore: build folders out of the context, every tracked file in.
    with open(os.path.join(source_dir, ".dockerignore")) as f:
        rules = [(l.startswith("!"), ignore_regex(l.lstrip("!"))) for l in
                 (l.strip() for l in f) if l and not l.startswith("#")]
    for folder in ("build", "build-clang", "build-tsan"):
        c.expect(ignored(f"{folder}/CMakeCache.txt", rules), f".dockerignore: {folder}/ is in")
    for path in sources(source_dir):
        c.expect(not ignored(path, rules), f".dockerignore leaves out {path}")
    c.finish()


if __name__ == "__main__":
    main()
