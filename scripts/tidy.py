"""Runs clang-tidy on every C++ unit of ours in a build folder's compile_commands.json.

Usage: python3 scripts/tidy.py ROOT BUILD_DIR. Fails (exit 1) on any finding. A unit found
clean is remembered in BUILD_DIR/tidy-cache under the hash of its preprocessed text, the
.clang-tidy file and the clang-tidy version, so only changed units are analysed again.
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys

root, build = sys.argv[1], sys.argv[2]
cache = os.path.join(build, "tidy-cache")
os.makedirs(cache, exist_ok=True)
with open(os.path.join(root, ".clang-tidy"), "rb") as f:
    config = f.read()
version = subprocess.run(["clang-tidy", "--version"], capture_output=True).stdout


def ours(path):
    return path.startswith(root + "/") and not path.startswith(build + "/") and \
        "/build" not in path[len(root):]


def key(unit):
    """Hash of what clang-tidy sees: the unit after the preprocessor, and the setup."""
    args = unit.get("arguments") or shlex.split(unit["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a == "-c":
            continue
        out.append(a)
    pre = subprocess.run(out + ["-E", "-P"], cwd=unit["directory"], capture_output=True)
    if pre.returncode != 0:
        return None
    h = hashlib.sha256()
    for part in (config, version, unit["file"].encode(), pre.stdout):
        h.update(hashlib.sha256(part).digest())
    return h.hexdigest()


def check(unit):
    k = key(unit)
    stamp = os.path.join(cache, k) if k else None
    if stamp and os.path.exists(stamp):
        return unit["file"], True, ""
    r = subprocess.run(["clang-tidy", "-p", build, "--quiet", "--warnings-as-errors=*",
                        unit["file"]], capture_output=True, text=True)
    findings = "\n".join(l for l in r.stdout.splitlines() if l.strip())
    clean = r.returncode == 0 and " warning: " not in r.stdout and " error: " not in r.stdout
    if clean and stamp:
        open(stamp, "w").close()
    return unit["file"], clean, findings


with open(os.path.join(build, "compile_commands.json")) as f:
    units = [u for u in json.load(f) if ours(u["file"])]
bad = 0
with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
    for path, clean, findings in pool.map(check, units):
        if not clean:
            bad += 1
            print(findings or f"{path}: clang-tidy failed", flush=True)
print(f"clang-tidy: {len(units)} units, {bad} with findings")
sys.exit(1 if bad else 0)
