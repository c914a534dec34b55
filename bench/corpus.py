#!/usr/bin/env python3
"""Writes the benchmark corpus: about 300 MB, the same bytes on every machine.

    python3 bench/corpus.py <folder>

<folder>/mixed/   large files: text-like (compressible), structured binary, random
<folder>/small/   20,000 small files in nested folders

A finished corpus carries a stamp file and is reused as it stands; a half-written one (no
stamp, or a stamp of another version) is removed and written again.
"""

import os
import random
import shutil
import struct
import sys

VERSION = "tolmo-corpus 2"
SEED = 20240808
MB = 1024 * 1024

# Sizes chosen so the three kinds of data weigh about the same and the whole is ~300 MB.
TEXT_FILES = [("text/log-{:02}.txt".format(i), 8 * MB) for i in range(10)]
BINARY_FILES = [("binary/table-{:02}.bin".format(i), 10 * MB) for i in range(8)]
RANDOM_FILES = [("random/noise-{:02}.bin".format(i), 22 * MB) for i in range(4)]
SMALL_COUNT = 20000


def words(rng):
    # A Zipf-like vocabulary gives text that Deflate squeezes to roughly a third, like real logs.
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    vocab = []
    for _ in range(4000):
        n = rng.randint(2, 10)
        vocab.append("".join(rng.choice(letters[: rng.randint(6, 26)]) for _ in range(n)))
    acc, cum = 0.0, []
    for i in range(len(vocab)):
        acc += 1.0 / (i + 1)
        cum.append(acc)
    return vocab, cum


def text_bytes(rng, size, vocab, weights):
    out = bytearray()
    levels = ["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"]
    t = 1_700_000_000
    while len(out) < size:
        batch = rng.choices(vocab, cum_weights=weights, k=min(4096, size // 6 + 32))
        pos = 0
        lines = []
        while pos < len(batch):
            n = rng.randint(5, 18)
            t += rng.randint(0, 3)
            lines.append(
                "{} {:>5} [worker-{}] {}\n".format(
                    t, rng.choice(levels), rng.randint(1, 16), " ".join(batch[pos : pos + n])
                )
            )
            pos += n
        out += "".join(lines).encode()
    return bytes(out[:size])


def binary_bytes(rng, size):
    # Fixed-width records: counters, slowly varying floats, small enums and padding, the way a
    # database page or a sensor dump looks; compresses to roughly a half.
    rec = struct.Struct("<IIdHHf8s")
    out = bytearray()
    key, value = rng.randint(0, 1 << 20), 100.0
    pad = bytes(8)
    while len(out) < size:
        chunk = []
        for _ in range(min(8192, size // rec.size + 1)):
            key += rng.randint(1, 4)
            value += rng.uniform(-0.5, 0.5)
            chunk.append(
                rec.pack(
                    key,
                    rng.getrandbits(32) if rng.random() < 0.1 else key & 0xFFFF,
                    value,
                    rng.randint(0, 7),
                    rng.randint(0, 2),
                    float(rng.randint(0, 1000)) / 10,
                    pad,
                )
            )
        out += b"".join(chunk)
    return bytes(out[:size])


def random_bytes(rng, size):
    return rng.randbytes(size)


def small_tree(root, rng, vocab, weights):
    # 20,000 files, 100 B to 12 KB, in a tree three levels deep (20 x 10 x ~100 files).
    made = 0
    for a in range(20):
        for b in range(10):
            folder = os.path.join(root, "d{:02}".format(a), "e{:02}".format(b))
            os.makedirs(folder, exist_ok=True)
            for c in range(SMALL_COUNT // 200):
                size = int(rng.lognormvariate(7.3, 1.0))
                size = max(100, min(size, 12 * 1024))
                kind = rng.random()
                if kind < 0.7:
                    data = text_bytes(rng, size, vocab, weights)
                    name = "f{:03}.txt".format(c)
                elif kind < 0.9:
                    data = binary_bytes(rng, size)
                    name = "f{:03}.dat".format(c)
                else:
                    data = random_bytes(rng, size)
                    name = "f{:03}.bin".format(c)
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
                made += 1
    return made


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def generate(folder):
    stamp = os.path.join(folder, ".corpus")
    if os.path.isfile(stamp):
        with open(stamp) as f:
            if f.read().strip() == VERSION:
                return False
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    rng = random.Random(SEED)
    vocab, weights = words(rng)
    mixed = os.path.join(folder, "mixed")
    for name, size in TEXT_FILES:
        write_file(os.path.join(mixed, name), text_bytes(rng, size, vocab, weights))
    for name, size in BINARY_FILES:
        write_file(os.path.join(mixed, name), binary_bytes(rng, size))
    for name, size in RANDOM_FILES:
        write_file(os.path.join(mixed, name), random_bytes(rng, size))
    small_tree(os.path.join(folder, "small"), rng, vocab, weights)
    with open(stamp, "w") as f:
        f.write(VERSION + "\n")
    return True


def main():
    if len(sys.argv) != 2:
        print("usage: corpus.py <folder>", file=sys.stderr)
        return 2
    folder = os.path.abspath(sys.argv[1])
    if generate(folder):
        print("corpus: written to " + folder, file=sys.stderr)
    else:
        print("corpus: reusing " + folder, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
