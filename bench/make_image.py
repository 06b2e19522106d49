#!/usr/bin/env python3
"""make_image.py PATH MIB: an image like a distribution's, a megabyte at a time:
a quarter noise (packed files), a quarter zeros (free space), half the
machine's own libraries (programs and data). Seeded, so every run writes the
same bytes."""
import glob, os, random, sys

path, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(29)
library = b"".join(open(f, "rb").read() for f in sorted(glob.glob("/usr/lib/x86_64-linux-gnu/*.so*"))[:400]
                   if os.path.isfile(f))[: 256 * 1024 * 1024]
with open(path, "wb") as out:
    for i in range(mib):
        kind = rng.random()
        if kind < 0.25:
            out.write(rng.randbytes(1 << 20))
        elif kind < 0.5:
            out.write(bytes(1 << 20))
        else:
            at = rng.randrange(0, len(library) - (1 << 20))
            out.write(library[at:at + (1 << 20)])
