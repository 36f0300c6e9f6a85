"""Writing a corpus's ids as one .npy file, as the command-line rows' peers do."""
import array
import sys

# Lines handed to a peer's batch encoder at once when it writes a whole corpus's ids.
NPY_BATCH_LINES = 1 << 16


def write_npy(path, ids):
    """Writes `ids` (an array('i')) as a one-dimensional .npy file of little-endian int32,
    version 1.0 of the format: magic, header length, a header padded to a multiple of 64
    bytes, the values."""
    header = "{'descr': '<i4', 'fortran_order': False, 'shape': (%d,), }" % len(ids)
    header += " " * (63 - (10 + len(header)) % 64) + "\n"
    if sys.byteorder != "little":
        ids = array.array("i", ids)
        ids.byteswap()
    with open(path, "wb") as f:
        f.write(b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode("latin-1"))
        ids.tofile(f)


def batched_npy_writer(encode_batch):
    """A writer of the .npy of a corpus's ids that hands its lines (str, line feeds cut
    off) to `encode_batch` NPY_BATCH_LINES at a time; encode_batch returns id lists."""
    def write(corpus, target):
        ids = array.array("i")
        with open(corpus, encoding="utf-8", newline="\n") as f:
            while True:
                lines = [line[:-1] if line.endswith("\n") else line
                         for _, line in zip(range(NPY_BATCH_LINES), f)]
                if not lines:
                    break
                for line_ids in encode_batch(lines):
                    ids.extend(line_ids)
        write_npy(target, ids)
        return len(ids)
    return write
