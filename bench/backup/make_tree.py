#!/usr/bin/env python3
"""Writes the benchmark's source tree: many small files and a few large ones,
half of them text (words of a made-up language with a skewed frequency, so it
compresses about as well as prose) and half random bytes. The same seed and
sizes give the same bytes, so runs on different days compare.

usage: make_tree.py FOLDER --seed N --small-files N --small-max-kib N
                           --large-files N --large-mib N
"""
import argparse
import math
import os
import random
import sys

CHUNK = 1 << 20
FILES_PER_FOLDER = 100


def vocabulary(rng):
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    weights = [26 - i for i in range(len(letters))]
    words = []
    for _ in range(6000):
        n = max(1, min(12, int(rng.gauss(5, 2.5))))
        words.append("".join(rng.choices(letters, weights=weights, k=n)))
    # Zipf-like use: a few words make most of the text.
    cum, total = [], 0.0
    for rank in range(1, len(words) + 1):
        total += 1.0 / rank
        cum.append(total)
    return words, cum


def text_bytes(rng, vocab, size):
    words, cum = vocab
    out = []
    length = 0
    while length < size:
        batch = rng.choices(words, cum_weights=cum, k=max(16, (size - length) // 5))
        i = 0
        while i < len(batch) and length < size:
            n = rng.randint(4, 16)
            line = " ".join(batch[i:i + n]) + (".\n" if n % 3 == 0 else "\n")
            out.append(line)
            length += len(line)
            i += n
    return "".join(out).encode()[:size]


def write_file(path, rng, vocab, size, text):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(CHUNK, left)
            f.write(text_bytes(rng, vocab, n) if text else rng.randbytes(n))
            left -= n


def main():
    p = argparse.ArgumentParser()
    p.add_argument("folder")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--small-files", type=int, default=20000)
    p.add_argument("--small-max-kib", type=int, default=64)
    p.add_argument("--large-files", type=int, default=4)
    p.add_argument("--large-mib", type=int, default=100)
    a = p.parse_args()
    if min(a.small_files, a.small_max_kib, a.large_files, a.large_mib) < 0:
        sys.exit("make_tree.py: sizes cannot be negative")

    rng = random.Random(a.seed)
    vocab = vocabulary(rng)
    total = 0
    top = math.log(a.small_max_kib * 1024 + 1)
    for i in range(a.small_files):
        folder = os.path.join(a.folder, "small", "d%03d" % (i // (FILES_PER_FOLDER * 10)),
                              "e%02d" % (i // FILES_PER_FOLDER % 10))
        os.makedirs(folder, exist_ok=True)
        # Sizes spread evenly on a log scale: many tiny files, some empty.
        size = int(math.exp(rng.uniform(0, top))) - 1
        text = rng.random() < 0.5
        name = ("note %05d.txt" if i % 50 == 7 else "f%05d.txt") % i if text else "f%05d.bin" % i
        write_file(os.path.join(folder, name), rng, vocab, size, text)
        total += size
    os.makedirs(os.path.join(a.folder, "large"), exist_ok=True)
    for i in range(a.large_files):
        text = i % 2 == 0
        size = a.large_mib * CHUNK
        write_file(os.path.join(a.folder, "large", "big%02d.%s" % (i, "log" if text else "bin")), rng, vocab, size, text)
        total += size
    print("tree: %d small files (0..%d KiB), %d large files of %d MiB, %.1f MiB in total"
          % (a.small_files, a.small_max_kib, a.large_files, a.large_mib, total / CHUNK))


if __name__ == "__main__":
    main()
