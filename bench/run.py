#!/usr/bin/env python3
"""Benchmarks tolmo against the peer archivers on one corpus, in one run, as ratios.

    python3 bench/run.py <corpus folder> [--runs N] [--only SUBSTR] [--tolmo PATH]
                         [--work DIR] [--markdown FILE]

Builds the Release tolmo (build/release) unless --tolmo names one, writes the corpus when the
folder does not hold it yet, then runs every scenario for tolmo and each peer, interleaved
round by round after one untimed warm-up each, and prints the median wall time, the ratio
tolmo/peer, the output size and the peak resident set size of every tool. Last, the peak
memory per member of tolmo l, t and x over an archive of 400,000 tiny members (less that of a
400-member archive), against the target of 200 bytes (--only memory runs just that).
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import corpus  # noqa: E402


def build_tolmo():
    build = os.path.join(REPO, "build", "release")
    log = tempfile.NamedTemporaryFile("w+", prefix="tolmo-bench-build.", delete=False)
    ok = (
        subprocess.call(
            ["cmake", "-S", REPO, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
            stdout=log,
            stderr=subprocess.STDOUT,
        )
        == 0
        and subprocess.call(
            ["cmake", "--build", build, "--target", "tolmo"], stdout=log, stderr=subprocess.STDOUT
        )
        == 0
    )
    if not ok:
        log.seek(0)
        sys.stderr.write(log.read())
        sys.exit("bench: the Release build failed")
    os.unlink(log.name)
    return os.path.join(build, "quorvel-cli", "tolmo")


def find_7z():
    for name in ("7zz", "7z"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Sample:
    def __init__(self, wall, cpu, rss_kb, rc, out_size):
        self.wall, self.cpu, self.rss_kb, self.rc, self.out_size = wall, cpu, rss_kb, rc, out_size


TIME = "/usr/bin/time"


def run_once(argv, cwd, env=None):
    """Runs one command; wall time around fork..wait, CPU from its rusage, peak RSS from
    /usr/bin/time (a child forked from this Python would count Python's own pages, since
    Linux carries the high-water mark across exec)."""
    with tempfile.NamedTemporaryFile("r", prefix="tolmo-bench-rss.") as rss:
        start = time.perf_counter()
        proc = subprocess.Popen([TIME, "-f", "%M", "-o", rss.name] + argv, cwd=cwd,
                                env=dict(os.environ, **env) if env else None,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        err = proc.stderr.read()
        _, status, ru = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        lines = [ln for ln in rss.read().split() if ln.isdigit()]
        rss_kb = int(lines[-1]) if lines else 0
    return wall, ru.ru_utime + ru.ru_stime, rss_kb, proc.returncode, err


# Inputs that take a while to make (peer archives, images) are made only when a scenario that
# runs needs them, so that --only does not wait for every other scenario's preparation.
MAKERS = {}


def lazily(path, make):
    """The path, with `make` run to create it before the first scenario that uses it."""
    if not os.path.exists(path):
        MAKERS[path] = make
    return path


def ensure(path):
    make = MAKERS.pop(path, None)
    if make:
        make()


def tree_size(path):
    if os.path.isfile(path):
        return os.path.getsize(path), 1
    total = files = 0
    for root, _, names in os.walk(path):
        for n in names:
            total += os.path.getsize(os.path.join(root, n))
            files += 1
    return total, files


def clear(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.unlink(path)


class Tool:
    """One contestant of a scenario: a command, what to remove before each run, what it makes."""

    def __init__(self, name, argv, cwd, output=None, single_thread=True, check=None, env=None,
                 peer=True, prepare=None):
        self.name, self.argv, self.cwd, self.output = name, argv, cwd, output
        self.prepare = prepare  # called before each run, untimed (makes the input or a fresh copy)
        self.single_thread = single_thread
        self.env = env  # added to the environment
        self.peer = peer  # False: another build or setting of tolmo, shown beside, never a target
        self.check = check  # called after the warm-up: returns an error text or None
        self.samples = []
        self.failed = None


# A scenario's target: the time of one named peer, or of the fastest single-threaded one, and
# the largest ratio tolmo/target that meets it.
FASTEST = None
DECODE_LIMIT = 0.6  # extract and test: mostly Deflate decoding, which ISA-L does fast
# tolmo with zlib's inflate instead of ISA-L's, beside the default, to show what the decoder gives.
ZLIB_INFLATE = {"TOLMO_INFLATE": "zlib"}


def scenarios(tolmo, sevenz, corpus_dir, work):
    """The scenarios as (name, tools with tolmo first, target, largest ratio that meets it)."""
    mixed = os.path.join(corpus_dir, "mixed")
    small = os.path.join(corpus_dir, "small")
    sets = {"mixed": (mixed, tree_size(mixed)), "small": (small, tree_size(small))}
    out = []
    tools = ("zip", "unzip", "bsdtar", "gcab", "cabextract", "xorriso")
    missing = [n for n in tools if not shutil.which(n)] + (
        [] if sevenz else ["7zz"])
    if not os.access(TIME, os.X_OK):
        missing.append(TIME)
    if missing:
        sys.exit("bench: missing peers: " + " ".join(missing) + " (run: bash scripts/setup --test)")

    def same_tree(expect, where):
        def check():
            got = tree_size(where)
            return None if got == expect else "extracted {} bytes in {} files, expected {} in {}".format(
                got[0], got[1], expect[0], expect[1])
        return check

    def zip_ok(path):
        def check():
            rc = subprocess.call(["unzip", "-tqq", path], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            return None if rc == 0 else "unzip -t rejects the archive (rc {})".format(rc)
        return check

    for label, (src, _) in sets.items():
        base = os.path.basename(src)
        z = lambda tool: os.path.join(work, "create-{}-{}.zip".format(label, tool))  # noqa: E731
        out.append(("ZIP create, " + label, [
            Tool("tolmo a", [tolmo, "a", "-y", z("tolmo"), base], corpus_dir, z("tolmo"),
                 check=zip_ok(z("tolmo"))),
            Tool("zip -r", ["zip", "-qr", z("zip"), base], corpus_dir, z("zip")),
            Tool("7z a -tzip -mmt=1", [sevenz, "a", "-tzip", "-mmt=1", "-bso0", "-bsp0",
                                       z("7z1"), base], corpus_dir, z("7z1")),
            Tool("7z a -tzip", [sevenz, "a", "-tzip", "-bso0", "-bsp0", z("7z"), base],
                 corpus_dir, z("7z"), single_thread=False),
            Tool("bsdtar --format zip", ["bsdtar", "--format", "zip", "-cf", z("bsdtar"), base],
                 corpus_dir, z("bsdtar")),
        ], "zip -r", 1.0))

    # Extract and test read an archive a peer made, so tolmo's writer plays no part.
    archives = {}
    for label, (src, _) in sets.items():
        path = os.path.join(work, "peer-{}.zip".format(label))
        archives[label] = lazily(path, lambda path=path, src=src: subprocess.check_call(
            ["zip", "-qr", path, os.path.basename(src)], cwd=corpus_dir))

    for label, (src, size) in sets.items():
        arc = archives[label]
        d = lambda tool: os.path.join(work, "x-{}-{}".format(label, tool))  # noqa: E731
        chk = lambda tool: same_tree(size, os.path.join(d(tool), os.path.basename(src)))  # noqa
        out.append(("ZIP extract, " + label, [
            Tool("tolmo x", [tolmo, "x", "-y", arc, d("tolmo") + "/"], work, d("tolmo"),
                 check=chk("tolmo")),
            Tool("tolmo x, zlib inflate", [tolmo, "x", "-y", arc, d("tolmoz") + "/"], work,
                 d("tolmoz"), check=chk("tolmoz"), env=ZLIB_INFLATE, peer=False),
            Tool("unzip", ["unzip", "-qq", "-o", arc, "-d", d("unzip")], work, d("unzip"),
                 check=chk("unzip")),
            Tool("7z x -mmt=1", [sevenz, "x", "-y", "-mmt=1", "-bso0", "-bsp0", "-o" + d("7z1"),
                                 arc], work, d("7z1"), check=chk("7z1")),
            Tool("7z x", [sevenz, "x", "-y", "-bso0", "-bsp0", "-o" + d("7z"), arc], work, d("7z"),
                 single_thread=False, check=chk("7z")),
            Tool("bsdtar -xf", ["bsdtar", "-xf", arc, "-C", d("bsdtar")], work, d("bsdtar"),
                 check=chk("bsdtar")),
        ], FASTEST, DECODE_LIMIT))

    for label in sets:
        arc = archives[label]
        out.append(("ZIP test, " + label, [
            Tool("tolmo t", [tolmo, "t", arc], work),
            Tool("tolmo t, zlib inflate", [tolmo, "t", arc], work, env=ZLIB_INFLATE, peer=False),
            Tool("unzip -t", ["unzip", "-tqq", arc], work),
            Tool("7z t -mmt=1", [sevenz, "t", "-mmt=1", "-bso0", "-bsp0", arc], work),
            Tool("7z t", [sevenz, "t", "-bso0", "-bsp0", arc], work, single_thread=False),
        ], FASTEST, DECODE_LIMIT))

    # The cost of each member, apart from its data: 100,000 tiny members in one folder and in
    # 1,000 folders, extracted into a fresh folder.
    for folders in (1, 1000):
        arc = os.path.join(work, "tiny-{}.zip".format(folders))
        lazily(arc, lambda arc=arc, folders=folders: tiny_archive(arc, TINY_MEMBERS, folders))
        label = "one folder" if folders == 1 else "{:,} folders".format(folders)
        d = lambda tool: os.path.join(work, "x-tiny-{}-{}".format(folders, tool))  # noqa: E731
        want = (TINY_MEMBERS * TINY_SIZE, TINY_MEMBERS)
        out.append(("ZIP extract, {:,} tiny members in {}".format(TINY_MEMBERS, label), [
            Tool("tolmo x", [tolmo, "x", "-y", arc, d("tolmo") + "/"], work, d("tolmo"),
                 check=same_tree(want, d("tolmo"))),
            Tool("unzip", ["unzip", "-qq", "-o", arc, "-d", d("unzip")], work, d("unzip"),
                 check=same_tree(want, d("unzip"))),
        ], "unzip", 1.0))

    # WIM images wimlib made, extracted against wimlib's own apply, which decodes on one thread.
    wimlib = shutil.which("wimlib-imagex")
    if not wimlib:
        sys.exit("bench: missing peers: wimlib-imagex (run: bash scripts/setup --test)")
    mixed_src, mixed_size = sets["mixed"]
    for method in ("LZX", "XPRESS"):
        image = os.path.join(work, "peer-mixed-{}.wim".format(method.lower()))
        lazily(image, lambda image=image, method=method: subprocess.check_call(
            [wimlib, "capture", mixed_src, image, "--compress=" + method.lower()],
            stdout=subprocess.DEVNULL))
        d = lambda tool: os.path.join(work, "x-wim-{}-{}".format(method, tool))  # noqa: E731
        out.append(("WIM extract, mixed ({})".format(method), [
            Tool("tolmo x", [tolmo, "x", "-y", image, d("tolmo") + "/"], work, d("tolmo"),
                 check=same_tree(mixed_size, d("tolmo"))),
            Tool("wimlib-imagex apply", [wimlib, "apply", image, d("wimlib")], work, d("wimlib"),
                 check=same_tree(mixed_size, d("wimlib"))),
        ], "wimlib-imagex apply", 1.2))
    # A disc image of about 1 GB, made now by xorriso from four copies of the mixed set (the
    # image is never kept in the repository). The copies are real ones: xorriso records one
    # file grafted four times as one extent, which bsdtar then writes once and links.
    iso = os.path.join(work, "mixed-x4.iso")

    def make_iso():
        staging = os.path.join(work, "iso-source")
        for i in range(4):
            shutil.copytree(mixed, os.path.join(staging, "copy{}".format(i)))
        subprocess.check_call(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", iso,
                               staging], stderr=subprocess.DEVNULL)
        shutil.rmtree(staging)
    lazily(iso, make_iso)
    want = (4 * sets["mixed"][1][0], 4 * sets["mixed"][1][1])
    d = lambda tool: os.path.join(work, "x-iso-{}".format(tool))  # noqa: E731
    out.append(("ISO extract, mixed x4 (xorriso, about {})".format(human(4 * sets["mixed"][1][0])), [
        Tool("tolmo x", [tolmo, "x", "-y", iso, d("tolmo") + "/"], work, d("tolmo"),
             check=same_tree(want, d("tolmo"))),
        Tool("bsdtar -xf", ["bsdtar", "-xf", iso, "-C", d("bsdtar")], work, d("bsdtar"),
             check=same_tree(want, d("bsdtar"))),
        Tool("7z x -mmt=1", [sevenz, "x", "-y", "-mmt=1", "-bso0", "-bsp0", "-o" + d("7z1"), iso],
             work, d("7z1"), check=same_tree(want, d("7z1"))),
    ], FASTEST, 1.0))
    # Changing an archive: each tool changes its own fresh copy of the peer's archive.
    note = os.path.join(work, "note.txt")
    with open(note, "w") as f:
        f.write("one small file added to an existing archive\n")
    for label in sets:
        arc = archives[label]
        member = first_file(sets[label][0])
        c = lambda tool, what: os.path.join(work, "{}-{}-{}.zip".format(what, label, tool))  # noqa
        fresh = lambda path, arc=arc: lambda: ensure(arc) or shutil.copyfile(arc, path)  # noqa
        add, delete = (lambda tool: c(tool, "add")), (lambda tool: c(tool, "del"))  # noqa: E731
        out.append(("ZIP add one small file, " + label, [
            Tool("tolmo a", [tolmo, "a", add("tolmo"), "note.txt"], work, add("tolmo"),
                 check=zip_ok(add("tolmo")), prepare=fresh(add("tolmo"))),
            Tool("zip", ["zip", "-q", add("zip"), "note.txt"], work, add("zip"),
                 prepare=fresh(add("zip"))),
            Tool("7z a", [sevenz, "a", "-tzip", "-bso0", "-bsp0", add("7z"), "note.txt"], work,
                 add("7z"), prepare=fresh(add("7z"))),
        ], FASTEST, 1.0))
        out.append(("ZIP delete one member, " + label, [
            Tool("tolmo d", [tolmo, "d", delete("tolmo"), member], work, delete("tolmo"),
                 check=zip_ok(delete("tolmo")), prepare=fresh(delete("tolmo"))),
            Tool("zip -d", ["zip", "-qd", delete("zip"), member], work, delete("zip"),
                 prepare=fresh(delete("zip"))),
            Tool("7z d", [sevenz, "d", "-bso0", "-bsp0", delete("7z"), member], work,
                 delete("7z"), prepare=fresh(delete("7z"))),
        ], FASTEST, 1.0))
    out.extend(sevenz_scenarios(tolmo, sevenz, corpus_dir, work, sets["mixed"]))
    out += tar_scenarios(tolmo, corpus_dir, work, sets, same_tree)

    arc = archives["small"]
    out.append(("ZIP list, small (20,000 members)", [
        Tool("tolmo l", [tolmo, "l", arc], work),
        Tool("unzip -l", ["unzip", "-l", arc], work),
        Tool("7z l", [sevenz, "l", arc], work),
    ], "unzip -l", 1.0))

    # A cabinet of the small files, MSZIP-compressed by gcab, extracted by libmspack behind
    # tolmo and by the peers.
    src, size = sets["small"]
    cab = os.path.join(work, "peer-small.cab")

    def make_cab(src=src):
        names = sorted(os.path.relpath(os.path.join(root, n), corpus_dir)
                       for root, _, files in os.walk(src) for n in files)
        subprocess.check_call(["gcab", "-cz", cab] + names, cwd=corpus_dir)
    lazily(cab, make_cab)
    d = lambda tool: os.path.join(work, "x-cab-{}".format(tool))  # noqa: E731
    chk = lambda tool: same_tree(size, os.path.join(d(tool), "small"))  # noqa: E731
    out.append(("CAB extract, small (MSZIP)", [
        Tool("tolmo x", [tolmo, "x", "-y", cab, d("tolmo") + "/"], work, d("tolmo"),
             check=chk("tolmo")),
        Tool("cabextract", ["cabextract", "-q", "-d", d("cabextract"), cab], work,
             d("cabextract"), check=chk("cabextract")),
        Tool("7z x -mmt=1", [sevenz, "x", "-y", "-mmt=1", "-bso0", "-bsp0", "-o" + d("7z1"), cab],
             work, d("7z1"), check=chk("7z1")),
    ], FASTEST, 1.0))
    # Repair: a 1 GiB archive of stored members whose central directory is cut off, rebuilt
    # from its local headers. zip -FF asks whether the archive is on one disk: it is told so
    # (with -q it takes no answer and salvages nothing).
    damaged = os.path.join(work, "damaged-1g.zip")
    rebuilt = os.path.join(work, "rebuilt.damaged-1g.zip")
    fixed = os.path.join(work, "fixed-1g.zip")
    out.append(("ZIP repair, 1 GiB stored, central directory cut off", [
        Tool("tolmo r", [tolmo, "r", "-y", damaged], work, rebuilt, check=zip_ok(rebuilt),
             prepare=lambda: cut_directory_archive(damaged, REPAIR_MEMBERS, REPAIR_MEMBER_SIZE)),
        Tool("zip -FF", ["sh", "-c", "echo y | zip -FF damaged-1g.zip --out fixed-1g.zip"],
             work, fixed, check=zip_ok(fixed)),
    ], "zip -FF", 1.0))
    out.append(split_scenario(tolmo, work))
    out.extend(rar_scenarios(tolmo, work))
    return out


# A sparse input stored in volumes against the same archive in one file. The sizes can be made
# smaller for a quick run: TOLMO_BENCH_SPLIT_INPUT and TOLMO_BENCH_SPLIT_VOLUME, in bytes.
SPLIT_INPUT = int(os.environ.get("TOLMO_BENCH_SPLIT_INPUT", 10 << 30))
SPLIT_VOLUME = int(os.environ.get("TOLMO_BENCH_SPLIT_VOLUME", 1 << 30))


def split_scenario(tolmo, work):
    sparse = os.path.join(work, "sparse.bin")

    def prepare(folder):
        def make():
            if not os.path.exists(sparse):
                with open(sparse, "wb") as f:
                    f.truncate(SPLIT_INPUT)
            os.makedirs(folder, exist_ok=True)
        return make

    def volumes_ok(folder):
        def check():
            parts = sorted(os.listdir(folder))
            sizes = [os.path.getsize(os.path.join(folder, p)) for p in parts]
            if len(parts) < 2 or any(n != SPLIT_VOLUME for n in sizes[:-1]):
                return "volumes {} of sizes {}".format(parts, sizes)
            joined = os.path.join(work, "joined.zip")
            try:
                with open(joined, "wb") as out:
                    for p in parts:
                        with open(os.path.join(folder, p), "rb") as f:
                            shutil.copyfileobj(f, out, 1 << 20)
                with zipfile.ZipFile(joined) as z:
                    info = z.getinfo("sparse.bin")
                    if info.file_size != SPLIT_INPUT:
                        return "sparse.bin holds {} bytes".format(info.file_size)
            finally:
                os.unlink(joined)
            return None
        return check

    split, whole = os.path.join(work, "split"), os.path.join(work, "whole")
    name = "ZIP create stored, {} sparse input in {} volumes vs one file".format(
        human(SPLIT_INPUT), human(SPLIT_VOLUME))
    return (name, [
        Tool("tolmo a -v", [tolmo, "a", "-m0", "-v{}b".format(SPLIT_VOLUME),
                            os.path.join(split, "set.zip"), "sparse.bin"], work, split,
             prepare=prepare(split), check=volumes_ok(split)),
        Tool("tolmo a, one file", [tolmo, "a", "-m0", os.path.join(whole, "set.zip"),
                                   "sparse.bin"], work, whole, prepare=prepare(whole)),
    ], "tolmo a, one file", 1.05)


# The largest compressed RAR5 fixtures that lsar decodes, each tested often enough in a row to
# take a second or more.
RAR_FIXTURES = (("rar5-dict32m-64mb.rar", 10), ("rar5-filter-arm.rar", 150),
                ("rar5-filter-e8-comment.rar", 100), ("rar5-lzvols.part01.rar", 60),
                # RAR 2.9 data: PPMd and LZ blocks, long LZ, the audio and delta filters.
                ("rar4-ppmd-lz-switch.rar", 10), ("rar4-lz-multiblock.rar", 30),
                ("rar4-filter-audio-5mb.rar", 30),
                # RAR 1.5 data: the adaptive lists, long and short matches, the literal mode.
                ("rar15-compressed.rar", 150))


def rar_scenarios(tolmo, work):
    fixtures = os.environ.get("QUORVEL_FIXTURES", os.path.join(REPO, "..", "shared", "fixtures"))
    paths = [(os.path.join(fixtures, "rar", name), loops) for name, loops in RAR_FIXTURES]
    paths = [(p, loops) for p, loops in paths if os.path.exists(p)]
    if not paths:
        return []
    if not shutil.which("lsar"):
        sys.exit("bench: missing peer: lsar (run: bash scripts/setup --test)")
    out = []
    for path, loops in paths:
        def loop(argv, loops=loops):
            return ["sh", "-c", 'for i in $(seq {}); do "$@" >/dev/null || exit 1; done'.format(
                loops), "loop"] + argv
        out.append(("RAR test, {} x{}".format(os.path.basename(path), loops), [
            Tool("tolmo t", loop([tolmo, "t", path]), work),
            Tool("lsar -t", loop(["lsar", "-t", path]), work),
        ], "lsar -t", 1.0))
    return out


REPAIR_MEMBERS, REPAIR_MEMBER_SIZE = 64, 16 << 20


def cut_directory_archive(path, count, size):
    """A ZIP of `count` stored members of `size` bytes each, its central directory and end
    records cut off."""
    if os.path.exists(path):
        return
    import zipfile
    block = os.urandom(size)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            z.writestr("data/part{:03d}.bin".format(i), block[i:] + block[:i])
        start = z.start_dir
    os.truncate(path, start)


def sevenz_scenarios(tolmo, sevenz, corpus_dir, work, mixed):
    """7z extraction of archives 7-Zip made: multi-chunk LZMA2 on every processor and on one
    (both programs pinned to one processor, which is what tolmo's thread count follows), and
    the PPMd and BZip2 decoders against 7-Zip's on one thread."""
    src, size = mixed
    base = os.path.basename(src)
    out = []

    def made(name, switches, what=(base,)):
        path = os.path.join(work, "peer-mixed-{}.7z".format(name))
        return lazily(path, lambda: subprocess.check_call(
            [sevenz, "a", "-bso0", "-bsp0"] + switches + [path, *what], cwd=corpus_dir))

    def check(where):
        def run():
            got = tree_size(os.path.join(where, base))
            return None if got == size else "extracted {} bytes in {} files, expected {}".format(
                got[0], got[1], size)
        return run

    one = ["taskset", "-c", "0"]
    lzma2 = made("lzma2-mt", ["-m0=LZMA2", "-mmt=on"])
    d = lambda tool: os.path.join(work, "x7-{}".format(tool))  # noqa: E731
    out.append(("7z extract, mixed, LZMA2 made with -mmt=on, all threads", [
        Tool("tolmo x", [tolmo, "x", "-y", lzma2, d("tolmo") + "/"], work, d("tolmo"),
             single_thread=False, check=check(d("tolmo"))),
        Tool("7z x", [sevenz, "x", "-y", "-bso0", "-bsp0", "-o" + d("7z"), lzma2], work, d("7z"),
             single_thread=False, check=check(d("7z"))),
    ], "7z x", 1.0))
    out.append(("7z extract, mixed, LZMA2 made with -mmt=on, one processor", [
        Tool("tolmo x", one + [tolmo, "x", "-y", lzma2, d("tolmo1") + "/"], work, d("tolmo1"),
             check=check(d("tolmo1"))),
        Tool("7z x -mmt=1", one + [sevenz, "x", "-y", "-mmt=1", "-bso0", "-bsp0",
                                   "-o" + d("7z1"), lzma2], work, d("7z1"), check=check(d("7z1"))),
    ], "7z x -mmt=1", 1.0))
    # tolmo's own 7z writing against 7-Zip's with the same LZMA2 settings, one block per file,
    # and the extraction of tolmo's archive.
    c = lambda tool: os.path.join(work, "create-mixed-{}.7z".format(tool))  # noqa: E731
    settings = ["-m0=LZMA2:d8m:lc3:lp0:pb2:fb64", "-ms=off", "-mmt=1"]
    out.append(("7z create, mixed, LZMA2 on one thread", [
        Tool("tolmo a", [tolmo, "a", "-y", c("tolmo"), base], corpus_dir, c("tolmo")),
        Tool("7z a -mmt=1", [sevenz, "a", "-bso0", "-bsp0"] + settings + [c("7z1"), base],
             corpus_dir, c("7z1")),
    ], "7z a -mmt=1", 1.1))
    own = lazily(os.path.join(work, "own-mixed.7z"), lambda: subprocess.check_call(
        [tolmo, "a", "-y", os.path.join(work, "own-mixed.7z"), base], cwd=corpus_dir,
        stdout=subprocess.DEVNULL))
    out.append(("7z extract, mixed, tolmo's own archive", [
        Tool("tolmo x", one + [tolmo, "x", "-y", own, d("own") + "/"], work, d("own"),
             check=check(d("own"))),
        Tool("7z x -mmt=1", one + [sevenz, "x", "-y", "-mmt=1", "-bso0", "-bsp0",
                                   "-o" + d("own7z"), own], work, d("own7z"),
             check=check(d("own7z"))),
    ], "7z x -mmt=1", 1.1))
    for method in ("PPMd", "BZip2"):
        arc = made(method, ["-m0=" + method])
        out.append(("7z extract, mixed, " + method, [
            Tool("tolmo x", one + [tolmo, "x", "-y", arc, d(method) + "/"], work, d(method),
                 check=check(d(method))),
            Tool("7z x -mmt=1", one + [sevenz, "x", "-y", "-mmt=1", "-bso0", "-bsp0",
                                       "-o" + d(method + "7z"), arc], work, d(method + "7z"),
                 check=check(d(method + "7z"))),
        ], "7z x -mmt=1", 1.1))
    # The PPMd decoder on a part of the corpus, the first file of each kind: a quicker row.
    part = [os.path.join(base, kind, sorted(os.listdir(os.path.join(src, kind)))[0])
            for kind in sorted(os.listdir(src))]
    arc = made("part-PPMd", ["-m0=PPMd"], part)
    out.append(("7z test, one file of each kind in mixed, PPMd", [
        Tool("tolmo t", one + [tolmo, "t", arc], work),
        Tool("7z t -mmt=1", one + [sevenz, "t", "-mmt=1", "-bso0", "-bsp0", arc], work),
    ], "7z t -mmt=1", 1.1))
    return out


# tar and its compressed forms at tolmo's default level (5), each peer at that level on one
# thread: bsdtar with the library in its own process, GNU tar piping through the tool.
TAR_LEVEL = 5
TAR_KINDS = [
    # (ending, bsdtar's switches, GNU tar's compressor)
    ("tar", [], None),
    ("tar.gz", ["-z", "--options", "gzip:compression-level={}".format(TAR_LEVEL)],
     "gzip -{}".format(TAR_LEVEL)),
    ("tar.xz", ["-J", "--options", "xz:compression-level={},xz:threads=1".format(TAR_LEVEL)],
     "xz -{} -T1".format(TAR_LEVEL)),
    ("tar.zst", ["--zstd", "--options", "zstd:compression-level={}".format(TAR_LEVEL)],
     "zstd -{} -T1 -q".format(TAR_LEVEL)),
]


def tar_scenarios(tolmo, corpus_dir, work, sets, same_tree):
    """Create and extract for tar, .tar.gz, .tar.xz and .tar.zst against bsdtar and GNU tar."""
    if not shutil.which("tar") or not all(shutil.which(t) for t in ("gzip", "xz", "zstd")):
        sys.exit("bench: missing peers: GNU tar, gzip, xz or zstd (run: bash scripts/setup --test)")

    def tar_ok(path):
        def check():
            rc = subprocess.call(["tar", "-tf", path], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            return None if rc == 0 else "GNU tar rejects the archive (rc {})".format(rc)
        return check

    out = []
    for ending, bsd, gnu in TAR_KINDS:
        for label, (src, size) in sets.items():
            base = os.path.basename(src)
            a = lambda tool: os.path.join(work, "create-{}-{}.{}".format(label, tool, ending))  # noqa
            gnu_argv = ["tar", "-cf", a("gnutar")] + (["-I", gnu] if gnu else []) + [base]
            out.append(("{} create, {}".format(ending, label), [
                Tool("tolmo a", [tolmo, "a", "-y", a("tolmo"), base], corpus_dir, a("tolmo"),
                     check=tar_ok(a("tolmo"))),
                Tool("bsdtar -c", ["bsdtar", "-cf", a("bsdtar")] + bsd + [base], corpus_dir,
                     a("bsdtar")),
                Tool("GNU tar -c" + (" -I " + gnu.split()[0] if gnu else ""), gnu_argv,
                     corpus_dir, a("gnutar")),
            ], FASTEST, 1.0))
    for ending, bsd, gnu in TAR_KINDS:
        for label, (src, size) in sets.items():
            base = os.path.basename(src)
            arc = os.path.join(work, "peer-{}.{}".format(label, ending))
            lazily(arc, lambda arc=arc, gnu=gnu, base=base: subprocess.check_call(
                ["tar", "-cf", arc] + (["-I", gnu] if gnu else []) + [base], cwd=corpus_dir))
            d = lambda tool: os.path.join(work, "x-{}-{}-{}".format(ending, label, tool))  # noqa
            chk = lambda tool: same_tree(size, os.path.join(d(tool), base))  # noqa: E731
            gnu_x = ["tar", "-xf", arc, "-C", d("gnutar")] + (
                ["-I", gnu.split()[0]] if gnu else [])
            out.append(("{} extract, {}".format(ending, label), [
                Tool("tolmo x", [tolmo, "x", "-y", arc, d("tolmo") + "/"], work, d("tolmo"),
                     check=chk("tolmo")),
                Tool("bsdtar -x", ["bsdtar", "-xf", arc, "-C", d("bsdtar")], work, d("bsdtar"),
                     check=chk("bsdtar")),
                Tool("GNU tar -x" + (" -I " + gnu.split()[0] if gnu else ""), gnu_x, work,
                     d("gnutar"), check=chk("gnutar")),
            ], FASTEST, 1.0))
    return out


MEMBERS = 400_000
BYTES_PER_MEMBER = 200  # the target for l, t and x


def many_members_zip(path, count):
    """A ZIP of `count` one-byte stored members in folders of 400, written directly (python's
    zipfile takes minutes for this many): the per-member cost is all that differs."""
    import struct
    import zlib
    crc = zlib.crc32(b"x")
    local, central = bytearray(), bytearray()
    for i in range(count):
        name = b"d%04d/member%07d.txt" % (i // 400, i)
        at = len(local)
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, 1, 1,
                             len(name), 0) + name + b"x"
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0x21, crc, 1,
                               1, len(name), 0, 0, 0, 0, 0, at) + name
    if count > 0xFFFF:  # ZIP64 end record and locator, so that every peer agrees on the count
        z64 = len(local) + len(central)
        central += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count,
                               len(central), len(local))
        central += struct.pack("<IIQI", 0x07064B50, 0, z64, 1)
        end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    else:
        end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), len(local), 0)
    with open(path, "wb") as f:
        f.write(local + central + end)


def memory_rows(tolmo, work):
    """Peak RSS per member of l, t and x over a 400,000-member archive, less a 400-member
    baseline, against the target."""
    big, small = os.path.join(work, "many.zip"), os.path.join(work, "few.zip")
    many_members_zip(big, MEMBERS)
    many_members_zip(small, 400)
    lines = ["| memory per member ({:,} members) | peak RSS | baseline | bytes per member | "
             "target | met |".format(MEMBERS), "|---|---|---|---|---|---|"]
    for cmd in ("l", "t", "x"):
        peaks = []
        for arc in (big, small):
            out = os.path.join(work, "mem-x")
            argv = [tolmo, cmd, arc] + (["-y", out + "/"] if cmd == "x" else [])
            _, _, rss_kb, rc, err = run_once(argv, work)
            clear(out)
            if rc != 0:
                sys.exit("bench: tolmo {} failed (exit code {}): {}".format(
                    cmd, rc, err.decode(errors="replace").strip()))
            peaks.append(rss_kb * 1024)
        per = (peaks[0] - peaks[1]) / (MEMBERS - 400)
        lines.append("| tolmo {} | {} | {} | {:.0f} | {} | {} |".format(
            cmd, human(peaks[0]), human(peaks[1]), per, BYTES_PER_MEMBER,
            "yes" if per <= BYTES_PER_MEMBER else "no"))
    return "\n".join(lines)


TINY_MEMBERS, TINY_SIZE = 100_000, 8


def tiny_archive(path, count, folders):
    """A ZIP of `count` stored members of TINY_SIZE bytes spread over `folders` folders, made
    directly by python3's zipfile (writing the files first would take longer than the runs)."""
    if os.path.exists(path):
        return
    import zipfile
    per = count // folders
    with zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            name = "tiny/f{:06}".format(i) if folders == 1 else "d{:04}/f{:04}".format(i // per, i % per)
            info = zipfile.ZipInfo(name, (2024, 8, 8, 0, 0, 0))
            info.external_attr = 0o644 << 16
            z.writestr(info, "{:07}\n".format(i % 10_000_000).encode())
    os.rename(path + ".part", path)


def first_file(src):
    """The archive name of the first file of a corpus set in sorted order (a member of every
    archive made of that set)."""
    for root, dirs, files in os.walk(src):
        dirs.sort()
        if files:
            rel = os.path.relpath(os.path.join(root, sorted(files)[0]), os.path.dirname(src))
            return rel.replace(os.sep, "/")
    sys.exit("bench: no file in " + src)


def run_tool(tool, keep_output=False):
    if tool.output:
        clear(tool.output)
        if tool.argv[1:2] != ["a"] and not tool.output.endswith((".zip", ".tar", ".gz", ".xz",
                                                                   ".zst")):
            os.makedirs(tool.output, exist_ok=True)
    if tool.prepare:
        tool.prepare()
    wall, cpu, rss, rc, err = run_once(tool.argv, tool.cwd, tool.env)
    out_size = tree_size(tool.output)[0] if tool.output and os.path.exists(tool.output) else None
    if rc != 0:
        msg = err.decode(errors="replace").strip().splitlines()
        tool.failed = "exit code {}{}".format(rc, ": " + msg[-1] if msg else "")
    return Sample(wall, cpu, rss, rc, out_size)


def human(n):
    if n is None:
        return "-"
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return "{:.1f} {}".format(n, unit) if unit != "B" else "{} B".format(n)
        n /= 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("corpus", help="corpus folder (written when absent, reused when present)")
    ap.add_argument("--runs", type=int, default=5, help="timed runs per tool (default 5)")
    ap.add_argument("--only", action="append", default=[],
                    help="run only scenarios whose name contains this text (repeatable)")
    ap.add_argument("--tolmo", help="use this tolmo instead of building build/release")
    ap.add_argument("--work", help="scratch folder (default: a new one in /dev/shm or the temp folder)")
    ap.add_argument("--markdown", help="also write the table to this file as Markdown")
    args = ap.parse_args()

    tolmo = os.path.abspath(args.tolmo) if args.tolmo else build_tolmo()
    sevenz = find_7z()
    corpus_dir = os.path.abspath(args.corpus)
    corpus.generate(corpus_dir)

    # Scratch space in memory when there is room, so the disk's write-back does not time itself
    # into the results.
    parent = args.work
    if not parent:
        shm = "/dev/shm"
        parent = shm if os.path.isdir(shm) and shutil.disk_usage(shm).free > 4 << 30 else None
    work = tempfile.mkdtemp(prefix="tolmo-bench.", dir=parent)

    machine = machine_line()
    print("bench: " + machine, file=sys.stderr)
    print("bench: tolmo {}, peers zip/unzip/{}/bsdtar, scratch {}, {} runs".format(
        tolmo, os.path.basename(sevenz), work, args.runs), file=sys.stderr)

    rows = []
    try:
        for name, tools, target, limit in scenarios(tolmo, sevenz, corpus_dir, work):
            if args.only and not any(s.lower() in name.lower() for s in args.only):
                continue
            print("bench: " + name, file=sys.stderr)
            for t in tools:
                for arg in t.argv:
                    ensure(arg)
            for t in tools:  # warm-up: fills the page cache and checks the result
                run_tool(t)
                if not t.failed and t.check:
                    t.failed = t.check()
            for _ in range(args.runs):
                for t in tools:
                    if not t.failed:
                        t.samples.append(run_tool(t))
            rows.append((name, tools, target, limit))
            for t in tools:
                if t.output:
                    clear(t.output)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    table = render(rows)
    if not args.only or any(s.lower() in "memory per member" for s in args.only):
        work = tempfile.mkdtemp(prefix="tolmo-bench.", dir=parent)
        try:
            table += "\n\n" + memory_rows(tolmo, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print(table)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write("Machine: " + machine + "\n\n" + table + "\n")


def machine_line():
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    return "{} CPUs ({}), {:.1f} GiB memory, {} {}".format(
        os.cpu_count(), cpu, mem / (1 << 30), platform.system(), platform.release())


def render(rows):
    head = ["scenario", "tool", "median s", "tolmo/tool", "cpu s", "output", "peak RSS"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for name, tools, _, _ in rows:
        tolmo = tools[0]
        tolmo_med = statistics.median(s.wall for s in tolmo.samples) if tolmo.samples else None
        for t in tools:
            if t.failed or not t.samples:
                lines.append("| {} | {} | failed: {} | | | | |".format(name, t.name, t.failed))
                continue
            med = statistics.median(s.wall for s in t.samples)
            ratio = "{:.2f}".format(tolmo_med / med) if tolmo_med else "-"
            cpu = statistics.median(s.cpu for s in t.samples)
            rss = max(s.rss_kb for s in t.samples) * 1024
            size = t.samples[-1].out_size
            lines.append("| {} | {}{} | {:.3f} | {} | {:.2f} | {} | {} |".format(
                name, t.name, "" if t.single_thread else " (mt)", med, ratio, cpu, human(size),
                human(rss)))
    lines += ["", "| target | tolmo s | reference | reference s | ratio | at most | met |",
              "|---|---|---|---|---|---|---|"]
    for name, tools, target, limit in rows:
        tolmo = tools[0]
        # A named target counts however many threads it runs; the fastest is single-threaded.
        peers = [t for t in tools[1:] if t.samples and not t.failed and t.peer
                 and (t.name == target if target is not None else t.single_thread)]
        if not tolmo.samples or tolmo.failed or not peers:
            lines.append("| {} | - | - | - | - | {:.2f} | no data |".format(name, limit))
            continue
        t_med = statistics.median(s.wall for s in tolmo.samples)
        ref = min(peers, key=lambda t: statistics.median(s.wall for s in t.samples))
        r_med = statistics.median(s.wall for s in ref.samples)
        lines.append("| {} | {:.3f} | {}{} | {:.3f} | {:.2f} | {:.2f} | {} |".format(
            name, t_med, ref.name, " (fastest single-threaded)" if target is None else "", r_med,
            t_med / r_med, limit, "yes" if t_med <= limit * r_med else "no"))
    return "\n".join(lines)


if __name__ == "__main__":
    main()
