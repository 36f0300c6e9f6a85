"""A quorvel vocabulary as the mergeable ranks of the peers that merge by rank (tiktoken,
gigatoken)."""
import base64
import pathlib

from engines.common import SPECIALS


def quorvel_tokens(vocab):
    """The entries of a quorvel vocabulary file, in id order."""
    return [line for line in pathlib.Path(vocab).read_bytes().split(b"\n") if line]


def ranks_from_quorvel(vocab, dense=False):
    """Each entry ranked by its id (a repeated entry by its last id, as quorvel resolves
    it), then the byte values the vocabulary lacks, which these peers need as single-byte
    ranks. `dense`: for a peer that wants ranks 0 to n-1 and derives its merges from them,
    the four special tokens (which no merge makes) are left out and the others renumbered
    in the same order."""
    ranks = {token: rank for rank, token in enumerate(quorvel_tokens(vocab))}
    if dense:
        order = [t for t in sorted(ranks, key=ranks.get) if t.decode("latin-1") not in SPECIALS]
        ranks = {token: rank for rank, token in enumerate(order)}
    next_rank = max(ranks.values(), default=-1) + 1
    for value in range(256):
        if bytes([value]) not in ranks:
            ranks[bytes([value])] = next_rank
            next_rank += 1
    return ranks


def write_rank_file(ranks, path):
    """`ranks` as a tiktoken rank file: one "base64(token) rank" line per token, by rank."""
    with open(path, "w") as f:
        for token, rank in sorted(ranks.items(), key=lambda item: item[1]):
            f.write(f"{base64.b64encode(token).decode('ascii')} {rank}\n")
