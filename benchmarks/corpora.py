"""Builds the benchmark corpora on demand into benchmarks/corpora/ (git-ignored).

- multilingual.txt (~11 MB): the fortune cookies of Debian's `fortunes`, `fortunes-de`,
  `fortunes-ru` and `fortunes-zh` packages (English, German, Russian, Chinese): every
  regular file they install under /usr/share/games/, without the `.dat` indexes and the
  `.u8` links, in sorted path order. The packages are installed with apt-get when missing.
- code.txt (~30 MB): every `.py` file of the running interpreter's standard library
  (site-packages excluded), in sorted path order. The few files that are not UTF-8
  (encoding tests) are decoded with replacement characters, so every peer can read the
  file as text.
- large.txt (~200 MB): multilingual.txt repeated, for scale and memory.

`make_smoke` writes tiny stand-ins for the three, for the harness's smoke run.

Run it directly to build and describe them: `python benchmarks/corpora.py`.
"""
import argparse
import collections
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import sysconfig

HERE = pathlib.Path(__file__).resolve().parent
CORPORA = HERE / "corpora"
FORTUNE_PACKAGES = ["fortunes", "fortunes-de", "fortunes-ru", "fortunes-zh"]
LARGE_TARGET_BYTES = 200 * 1000 * 1000
NAMES = ["multilingual", "code", "large"]
WHAT = {"multilingual": "Debian fortunes: en, de, ru, zh", "code": "Python standard library `.py` files",
        "large": "multilingual, repeated"}


def _dpkg_files(package):
    result = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
    if result.returncode != 0:
        return None
    return result.stdout.splitlines()


def _install_fortunes():
    missing = [p for p in FORTUNE_PACKAGES if _dpkg_files(p) is None]
    if not missing:
        return
    print(f"installing {' '.join(missing)} with apt-get", flush=True)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq"] + FORTUNE_PACKAGES, check=True, env=env)


def fortune_files():
    """The fortune text files, sorted: regular files under /usr/share/games/, no indexes."""
    files = set()
    for package in FORTUNE_PACKAGES:
        for path in _dpkg_files(package) or []:
            p = pathlib.Path(path)
            if (path.startswith("/usr/share/games/") and p.is_file() and not p.is_symlink()
                    and p.suffix not in (".dat", ".u8")):
                files.add(path)
    return sorted(files)


def stdlib_files():
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files = []
    for p in root.rglob("*.py"):
        if "site-packages" in p.relative_to(root).parts or not p.is_file() or p.is_symlink():
            continue
        files.append(p)
    return sorted(files)


def _write_concatenation(target, chunks):
    tmp = target.with_suffix(".tmp")
    with open(tmp, "wb") as out:
        for data in chunks:
            out.write(data)
            if data and not data.endswith(b"\n"):
                out.write(b"\n")
    tmp.replace(target)


def build_multilingual(target):
    _install_fortunes()
    files = fortune_files()
    if not files:
        raise SystemExit("no fortune files found; are the fortune packages installed?")
    _write_concatenation(target, (pathlib.Path(f).read_bytes() for f in files))


def build_code(target):
    def chunks():
        for p in stdlib_files():
            # Undecodable bytes become U+FFFD so that every peer reads the same text.
            yield p.read_bytes().decode("utf-8", errors="replace").encode("utf-8")
    _write_concatenation(target, chunks())


def build_large(target, source):
    data = source.read_bytes()
    copies = max(1, round(LARGE_TARGET_BYTES / len(data)))
    tmp = target.with_suffix(".tmp")
    with open(tmp, "wb") as out:
        for _ in range(copies):
            out.write(data)
    tmp.replace(target)


def describe(path):
    """Bytes, lines, words (runs of bytes other than the six ASCII whitespace bytes) and
    distinct words; cached beside the corpus, keyed by its size and modification time."""
    stat = path.stat()
    cache = path.with_suffix(".stats.json")
    key = [stat.st_size, stat.st_mtime_ns]
    if cache.exists():
        cached = json.loads(cache.read_text())
        if cached.get("key") == key:
            return cached["stats"]
    counts = collections.Counter()
    lines = 0
    with open(path, "rb") as f:
        for line in f:
            lines += 1
            counts.update(line.split())  # bytes.split() cuts at exactly the six bytes
    stats = {"bytes": stat.st_size, "lines": lines, "words": sum(counts.values()),
             "distinct_words": len(counts)}
    cache.write_text(json.dumps({"key": key, "stats": stats}))
    return stats


def ensure(names=NAMES, directory=CORPORA, verbose=True):
    """Builds the missing corpora; returns {name: (path, stats)}."""
    directory.mkdir(parents=True, exist_ok=True)
    paths = {name: directory / f"{name}.txt" for name in NAMES}
    wanted = set(names)
    if "large" in wanted:
        wanted.add("multilingual")
    for name in NAMES:
        if name not in wanted or paths[name].exists():
            continue
        if verbose:
            print(f"building {paths[name]}", flush=True)
        if name == "multilingual":
            build_multilingual(paths[name])
        elif name == "code":
            build_code(paths[name])
        else:
            build_large(paths[name], paths["multilingual"])
    result = {}
    for name in NAMES:
        if name in wanted:
            result[name] = (paths[name], describe(paths[name]))
            if verbose:
                s = result[name][1]
                print(f"{name:>13}: {s['bytes']:>12,} bytes {s['lines']:>11,} lines "
                      f"{s['words']:>12,} words {s['distinct_words']:>10,} distinct words", flush=True)
    return result


def load(names=NAMES):
    """The full corpora, built when missing, as the benchmarks take them:
    {name: {"path", "what", "bytes", "lines", "words", "distinct_words"}}."""
    return {name: {"path": path, "what": WHAT[name], **stats} for name, (path, stats) in ensure(names).items()}


SMOKE_WORDS = ("the of and to a in that it is was for on are as with his they at be this from "
               "der die und in den von zu das mit sich des auf für ist im dem nicht ein eine "
               "и в не на я что тот быть с он а весь это как она по но они к у ты из мы "
               "的 一 是 不 了 人 我 在 有 他 这 中 大 来 上 国 个 到 说 们 为 子 和 你 地").split()
SMOKE_WHAT = {"multilingual": "generated words: en, de, ru, zh", "code": "a few standard library files",
              "large": "multilingual, repeated"}


def make_smoke(directory):
    """Tiny corpora of the same three kinds in `directory`, in the shape of `load`'s."""
    rng = random.Random(0)
    lines = []
    for _ in range(600):
        lines.append(" ".join(rng.choice(SMOKE_WORDS) + rng.choice(["", "", "s", ".", ","])
                              for _ in range(rng.randint(0, 14))))
    multilingual = ("\n".join(lines) + "\n").encode("utf-8")
    code = b""
    for path in stdlib_files():
        code += path.read_bytes().decode("utf-8", "replace").encode("utf-8")
        if len(code) > 60000:
            break
    texts = {"multilingual": multilingual, "code": code, "large": multilingual * 4}
    result = {}
    for name, data in texts.items():
        path = pathlib.Path(directory) / f"{name}.txt"
        path.write_bytes(data)
        result[name] = {"path": path, "what": SMOKE_WHAT[name], **describe(path)}
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", help=f"any of {NAMES}; default: all")
    parser.add_argument("--rebuild", action="store_true", help="delete and rebuild them")
    args = parser.parse_args()
    if args.rebuild:
        shutil.rmtree(CORPORA, ignore_errors=True)
    unknown = set(args.names) - set(NAMES)
    if unknown:
        parser.error(f"unknown corpus {sorted(unknown)}; choose from {NAMES}")
    ensure(args.names or NAMES)


if __name__ == "__main__":
    sys.exit(main())
