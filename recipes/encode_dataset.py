"""Encode the text column of a dataset's files into one flat array of ids, on every core.

    python recipes/encode_dataset.py INPUT... --column text --vocab V --mode bpe|word --out DIR
        [--eos] [--line-feed-token TOKEN] [--dtype uint16|uint32|int32]

INPUT: Parquet files (.parquet) and JSON Lines files (.jsonl, .jsonl.gz, .jsonl.zst), or
globs of them, read in this order. Each is read one record batch at a time with pyarrow
(`pip install pyarrow`), and each batch's column goes to TokenizerModel.encode_batch_to_arrays
as an Arrow column, read in place, one batch per core at a time; memory stays flat whatever
the inputs' size (a Parquet file is read mapped into memory: the pages read count in the
process's RSS, but they are the file's cached pages, which the kernel may drop).

DIR/ids.npy holds every document's ids back to back (--dtype, int32 by default) and
DIR/offsets.npy (int64) one offset per document and one more: document i's ids are
ids[offsets[i]:offsets[i + 1]]. A document is cut into lines at each line feed (0x0A); each
line is encoded as encode_as_ids encodes it, and the lines' ids are joined by the id of
TOKEN (--line-feed-token, a vocabulary entry such as a user-defined symbol "<nl>"), one per
line feed; without --line-feed-token a document holding a line feed is refused. --eos puts
the id of "<eos>" after each document. A null document (or, in JSON Lines, a record without
the column) is an empty document, so document i is row i of the inputs taken in order.

DIR appears only when complete: everything is written into a temporary folder beside it
and renamed at the end, so a failed or interrupted run leaves nothing. An existing DIR is
refused. A progress line goes to stderr when it is a terminal.
"""
from __future__ import annotations

import argparse
import collections
import concurrent.futures
import glob
import json
import os
import shutil
import sys
import tempfile
import time

# numpy's BLAS threads serve no computation here; starting one per core would only delay
# the start (numpy reads this when it is first imported, pyarrow imports it too).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy  # noqa: E402
import pyarrow  # noqa: E402
import pyarrow.json  # noqa: E402
import pyarrow.parquet  # noqa: E402

import quorvel  # noqa: E402

PROGRAM = "encode_dataset.py"
BATCH_BYTES = 2 << 20                 # Parquet text per record batch, which one thread encodes
JSON_BLOCK_BYTES = 16 << 20           # JSON Lines read per batch (whole lines)
TEXT_TYPES = ("string", "large_string", "string_view", "binary", "large_binary", "binary_view")
WRITEBACK_BYTES = 32 << 20            # ids written between two starts of their disk writes
JSON_COMPRESSION = {".jsonl": None, ".jsonl.gz": "gzip", ".jsonl.zst": "zstd"}


class Refused(Exception):
    """A problem with the command line or the inputs, found before anything is encoded."""


class Failed(Exception):
    """A problem found while encoding."""


# ----------------------------------------------------------------------------
# The vocabulary
# ----------------------------------------------------------------------------

def entry_id(model, token, what):
    """The id of the vocabulary entry `token`, refused when there is none."""
    token_id = model.token_to_id(token)
    if not 0 <= token_id < model.get_token_size() or model.id_to_bytes(token_id) != token.encode():
        raise Refused(f"{what} {token!r} is not an entry of the vocabulary")
    return token_id


def check_dtype(model, dtype):
    """Refuses a dtype that cannot hold every id the vocabulary gives (as `quorvel encode`)."""
    if dtype == "int32":
        return
    if model.token_to_id("<unk>") < 0:
        raise Refused(f"--dtype {dtype} cannot hold -1, the id of unknown text in a vocabulary without <unk>")
    if model.get_token_size() - 1 > numpy.iinfo(dtype).max:
        raise Refused(f"--dtype {dtype} cannot hold the ids of a vocabulary of {model.get_token_size()} entries")


# ----------------------------------------------------------------------------
# Reading the inputs, one record batch at a time
# ----------------------------------------------------------------------------

def input_kind(path):
    """'parquet', or the compression of a JSON Lines file ('jsonl', 'gzip' or 'zstd')."""
    name = path.lower()
    if name.endswith(".parquet"):
        return "parquet"
    for suffix, compression in JSON_COMPRESSION.items():
        if name.endswith(suffix):
            return compression or "jsonl"
    raise Refused(f"{path}: not a .parquet, .jsonl, .jsonl.gz or .jsonl.zst file")


def expand_inputs(patterns):
    """The files named, each glob replaced by its matches in sorted order."""
    paths = []
    for pattern in patterns:
        if os.path.exists(pattern) or not glob.has_magic(pattern):
            matches = [pattern]
        else:
            matches = sorted(glob.glob(pattern))
            if not matches:
                raise Refused(f"no file matches {pattern}")
        for path in matches:
            if not os.path.isfile(path):
                raise Refused(f"{path}: no such file")
            input_kind(path)
            paths.append(path)
    return paths


class ParquetInput:
    """The column of a Parquet file, a record batch at a time."""

    def __init__(self, path, column):
        self.path, self.column = path, column
        try:
            # Pages are read as they are decoded, not a row group's column ahead,
            # from the file mapped into memory: no buffer to fill per page, which
            # took about a twentieth of the run on the benchmark's 110 MB file.
            # The mapped pages count in the process's RSS as they are read, but
            # they are the file's cached pages, which the kernel may drop.
            self.file = pyarrow.parquet.ParquetFile(path, pre_buffer=False, memory_map=True)
        except (OSError, pyarrow.ArrowException) as error:
            raise Refused(f"{path}: {error}") from None
        schema = self.file.schema_arrow
        if column not in schema.names:
            raise Refused(f"{path}: no column {column!r} (columns: {', '.join(schema.names)})")
        column_type = schema.field(column).type
        if str(column_type) not in TEXT_TYPES:
            raise Refused(f"{path}: column {column!r} holds {column_type}, not text")
        self.size = os.path.getsize(path)
        self.rows = self.file.metadata.num_rows

    def rows_per_batch(self):
        """About BATCH_BYTES of the column's text, from the sizes the file records (its
        pages' sizes: for a dictionary-encoded column, which repeats its texts, the batch
        holds more text; at most 65536 rows)."""
        metadata = self.file.metadata
        leaf = [j for j in range(metadata.num_columns) if metadata.schema.column(j).path == self.column][0]
        text_bytes = sum(metadata.row_group(g).column(leaf).total_uncompressed_size
                         for g in range(metadata.num_row_groups))
        return max(1, min(65536, BATCH_BYTES * self.rows // max(text_bytes, 1)))

    def batches(self):
        """Yields (column, bytes of the file read so far)."""
        done = 0
        # One thread decodes: it runs beside the encoding, which has the cores.
        for batch in self.file.iter_batches(batch_size=self.rows_per_batch(), columns=[self.column],
                                            use_threads=False):
            done += batch.num_rows
            yield batch.column(0), self.size * done // max(self.rows, 1)


class JsonLinesInput:
    """The field `column` of every record of a JSON Lines file, in blocks of whole lines.
    A record without the field, or with null, is a null row; any other value than a
    string fails the run."""

    def __init__(self, path, column, compression):
        self.path, self.column, self.compression = path, column, compression
        self.size = os.path.getsize(path)
        self.parse_options = pyarrow.json.ParseOptions(
            explicit_schema=pyarrow.schema([(column, pyarrow.large_string())]),
            unexpected_field_behavior="ignore")
        self.check_first_record()

    def open(self):
        """(the raw file, for its position; the stream of decompressed bytes)."""
        raw = pyarrow.OSFile(self.path)
        if self.compression == "jsonl":
            return raw, raw
        return raw, pyarrow.CompressedInputStream(raw, self.compression)

    def first_line(self):
        """The first line that is not blank, or None."""
        raw, stream = self.open()
        with raw, stream:
            data = b""
            while True:
                block = stream.read(1 << 16)
                data += block
                lines = data.split(b"\n")
                if block:
                    data = lines.pop()  # maybe not whole yet
                for line in lines:
                    if line.strip():
                        return line
                if not block:
                    return None

    def check_first_record(self):
        """A wrong column name or a column of numbers is refused from the first record."""
        try:
            line = self.first_line()
            if line is None:
                return  # no record: an empty input
            record = json.loads(line)
        except (OSError, pyarrow.ArrowException, ValueError) as error:
            raise Refused(f"{self.path}: cannot read its first record: {error}") from None
        if not isinstance(record, dict) or self.column not in record:
            fields = ", ".join(record) if isinstance(record, dict) else "not an object"
            raise Refused(f"{self.path}: no column {self.column!r} in its first record ({fields})")
        value = record[self.column]
        if value is not None and not isinstance(value, str):
            raise Refused(f"{self.path}: column {self.column!r} holds {type(value).__name__}, not text")

    def batches(self):
        """Yields (column, bytes of the file read so far), a block of whole lines at a time."""
        raw, stream = self.open()
        with raw, stream:
            rest = b""
            while True:
                block = stream.read(JSON_BLOCK_BYTES)
                data = rest + block
                if block:  # the last line may go on in the next block
                    end = data.rfind(b"\n") + 1
                    data, rest = data[:end], data[end:]
                if data.strip():
                    for chunk in self.parse(data).chunks:
                        yield chunk, raw.tell()
                if not block:
                    return

    def parse(self, lines):
        # A record longer than a parsing block would straddle blocks; such lines get
        # a block of their own size.
        for block_size in (4 << 20, len(lines) + 1):
            try:
                table = pyarrow.json.read_json(
                    pyarrow.BufferReader(lines), read_options=pyarrow.json.ReadOptions(block_size=block_size),
                    parse_options=self.parse_options)
                return table.column(0)
            except pyarrow.ArrowInvalid as error:
                if "straddl" not in str(error) or block_size > len(lines):
                    raise Failed(f"{self.path}: {error}") from None
        raise AssertionError("unreachable")


def open_input(path, column):
    kind = input_kind(path)
    return ParquetInput(path, column) if kind == "parquet" else JsonLinesInput(path, column, kind)


# ----------------------------------------------------------------------------
# Encoding documents
# ----------------------------------------------------------------------------

def first_line_feed(documents):
    """The row of the first document holding a line feed, or None."""
    if documents.null_count:  # a null row's bytes, if it has any, are no text
        empty = pyarrow.scalar(b"" if "binary" in str(documents.type) else "", documents.type)
        documents = documents.fill_null(empty)
    if str(documents.type) not in ("string", "binary", "large_string", "large_binary"):
        documents = documents.cast(pyarrow.large_binary())  # a view type: its rows made contiguous
    width = numpy.int64 if str(documents.type).startswith("large_") else numpy.int32
    _, offsets_buffer, data = documents.buffers()
    offsets = numpy.frombuffer(offsets_buffer, dtype=width)[documents.offset:][:len(documents) + 1]
    if data is None or offsets[0] == offsets[-1]:
        return None
    text = numpy.frombuffer(data, dtype=numpy.uint8, count=int(offsets[-1]))[offsets[0]:]
    line_feeds = numpy.flatnonzero(text == 0x0A)
    if not len(line_feeds):
        return None
    return int(numpy.searchsorted(offsets, line_feeds[0] + offsets[0], "right")) - 1


class DocumentEncoder:
    """Encodes a record batch's column of documents in steps that run side by side on
    successive batches: checking it (reading thread), encoding it and putting in "<eos>"
    (an encoding thread, one per core), writing (the main thread). The documents are read
    where they lie in the record batch; the model cuts each at its line feeds and joins its
    lines' ids by the line-feed id (encode_batch_to_arrays(line_feed_id=...))."""

    def __init__(self, model, line_feed_id, eos_id, dtype):
        self.model, self.line_feed_id, self.eos_id, self.dtype = model, line_feed_id, eos_id, dtype

    def prepare(self, documents, path, first_row):
        """The column to encode; without a line-feed id, a document holding a line feed fails."""
        if self.line_feed_id is None:
            row = first_line_feed(documents)
            if row is not None:
                raise Failed(f"{path}: document {first_row + row} holds a line feed; give --line-feed-token, "
                             "a vocabulary entry to stand for it")
        return documents

    def encode(self, documents):
        """(every document's ids back to back, the offsets of each document's ids), on the
        calling thread alone."""
        return tuple(numpy.asarray(part) for part in
                     self.model.encode_batch_to_arrays(documents, num_threads=1, line_feed_id=self.line_feed_id))

    def join(self, ids, offsets):
        """(every document's ids, in --dtype, with "<eos>" after each when asked; the number
        of ids of each document)."""
        lengths = numpy.diff(offsets)
        if self.eos_id is None:
            return ids.astype(self.dtype, copy=False), lengths
        at = offsets[1:] + numpy.arange(len(lengths))  # each document's "<eos>", after its ids
        joined = numpy.empty(len(ids) + len(at), dtype=self.dtype)
        is_id = numpy.ones(len(joined), dtype=bool)
        is_id[at] = False
        joined[at] = self.eos_id
        joined[is_id] = ids
        return joined, lengths + 1


# ----------------------------------------------------------------------------
# Writing the arrays
# ----------------------------------------------------------------------------

class NpyWriter:
    """A one-dimensional .npy file written piece by piece: room is kept for the header,
    which holds the length and is written once the length is known."""

    HEADER_BYTES = 128  # a multiple of 64, as numpy writes them; room for any length

    def __init__(self, path, dtype):
        self.dtype = numpy.dtype(dtype)
        self.file = open(path, "wb")
        self.file.write(b"\0" * self.HEADER_BYTES)
        self.count = 0
        self.written = self.written_back = self.HEADER_BYTES

    def write(self, values):
        values = numpy.ascontiguousarray(values, dtype=self.dtype)
        self.file.write(memoryview(values).cast("B"))
        self.count += len(values)
        self.written += values.nbytes
        if self.written - self.written_back >= WRITEBACK_BYTES and hasattr(os, "posix_fadvise"):
            # Starts the disk writes of the bytes written since the last start (and lets the
            # kernel drop those already on the disk), so that the fsync at the end has little
            # left to wait for.
            self.file.flush()
            os.posix_fadvise(self.file.fileno(), self.written_back, self.written - self.written_back,
                             os.POSIX_FADV_DONTNEED)
            self.written_back = self.written

    def finish(self):
        header = "{'descr': '%s', 'fortran_order': False, 'shape': (%d,), }" % (self.dtype.str, self.count)
        room = self.HEADER_BYTES - 10  # magic, version and header length come first
        self.file.seek(0)
        self.file.write(b"\x93NUMPY\x01\x00" + room.to_bytes(2, "little") + header.ljust(room - 1).encode() + b"\n")
        self.file.flush()
        os.fsync(self.file.fileno())
        self.file.close()


class Progress:
    """bytes read of the total, MB/s and documents, on stderr when it is a terminal."""

    def __init__(self, total_bytes):
        self.total, self.start, self.shown = total_bytes, time.monotonic(), 0.0
        self.on = sys.stderr.isatty()

    def show(self, done_bytes, documents, final=False):
        now = time.monotonic()
        if not self.on or (not final and now - self.shown < 0.2):
            return
        self.shown = now
        rate = done_bytes / max(now - self.start, 1e-9) / 1e6
        sys.stderr.write(f"\r{done_bytes / 1e6:,.0f} of {self.total / 1e6:,.0f} MB, {rate:,.1f} MB/s, "
                         f"{documents:,} documents" + ("\n" if final else ""))
        sys.stderr.flush()


# ----------------------------------------------------------------------------
# The run
# ----------------------------------------------------------------------------

def read_ahead(items):
    """Yields the items of the iterator `items`, each made on a thread of its own while
    the caller works on the one before."""
    with concurrent.futures.ThreadPoolExecutor(1) as reader:
        upcoming = reader.submit(next, items, None)
        while True:
            item = upcoming.result()
            if item is None:
                return
            upcoming = reader.submit(next, items, None)
            yield item


def prepared_batches(inputs, encoder):
    """Per record batch of every input: (the batch prepared for encoding, bytes read)."""
    done_before = 0
    for source in inputs:
        first_row = 0
        for column, done in source.batches():
            batch = encoder.prepare(column, source.path, first_row)
            first_row += len(column)
            yield batch, done_before + done
        done_before += source.size


def available_cores():
    """The processors this process may run on."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def encode_inputs(inputs, encoder, folder, dtype):
    """Writes ids.npy and offsets.npy of every input into `folder`; returns the number of
    documents and of ids. One thread reads the next record batch, one thread per core
    encodes a batch of its own, and this thread writes the oldest encoded batch, all at the
    same time: a core that finishes its batch takes the next one at once, where threads
    sharing each batch would wait at its end for the slowest of them."""
    ids = NpyWriter(os.path.join(folder, "ids.npy"), dtype)
    offsets = NpyWriter(os.path.join(folder, "offsets.npy"), numpy.int64)
    offsets.write([0])

    def encode(batch):
        return encoder.join(*encoder.encode(batch))

    def write(encoded):
        document_ids, lengths = encoded.result()
        offsets.write(ids.count + numpy.cumsum(lengths))
        ids.write(document_ids)

    progress = Progress(sum(source.size for source in inputs))
    documents = 0
    cores = available_cores()
    encoders = concurrent.futures.ThreadPoolExecutor(cores)
    encoding = collections.deque()
    try:
        for batch, done in read_ahead(prepared_batches(inputs, encoder)):
            encoding.append(encoders.submit(encode, batch))
            while len(encoding) > 2 * cores:  # a batch waits for each core as it finishes one
                write(encoding.popleft())
            documents += len(batch)
            progress.show(done, documents)
        while encoding:
            write(encoding.popleft())
    finally:
        for encoded in encoding:  # after a failure, the batches not started are dropped
            encoded.cancel()
        encoders.shutdown()
    progress.show(progress.total, documents, final=True)
    ids.finish()
    offsets.finish()
    return documents, ids.count


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.split("\n\n")[0])
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help=".parquet, .jsonl, .jsonl.gz or .jsonl.zst files or globs")
    parser.add_argument("--column", default="text", help="the column of documents (default: text)")
    # -m/--model and -o/--output as the quorvel command spells them.
    parser.add_argument("--vocab", "-m", "--model", required=True, help="the vocabulary file")
    parser.add_argument("--mode", required=True, choices=["bpe", "word"], type=str.lower,
                        help="how the vocabulary is used, in any case (BPE, as Python spells it)")
    parser.add_argument("--out", "-o", "--output", required=True,
                        help="the folder to create with ids.npy and offsets.npy")
    parser.add_argument("--eos", action="store_true", help='the id of "<eos>" after each document')
    parser.add_argument("--line-feed-token", metavar="TOKEN",
                        help="the vocabulary entry whose id stands for each line feed of a document")
    parser.add_argument("--dtype", default="int32", choices=["uint16", "uint32", "int32"], help="of ids.npy")
    return parser.parse_args(argv)


def main(argv=None):
    arguments = parse_arguments(argv)
    out = os.path.abspath(arguments.out)
    try:
        if os.path.lexists(out):
            raise Refused(f"{arguments.out} exists already")
        if not os.path.isdir(os.path.dirname(out)):
            raise Refused(f"{os.path.dirname(out)}: no such folder")
        inputs = [open_input(path, arguments.column) for path in expand_inputs(arguments.inputs)]
        mode = quorvel.BPE if arguments.mode == "bpe" else quorvel.WORD
        try:
            model = quorvel.TokenizerModel.from_file(arguments.vocab, mode=mode)
        except OSError as error:
            raise Refused(f"{arguments.vocab}: {error.strerror or error}") from None
        except RuntimeError as error:
            raise Refused(f"{arguments.vocab}: {error}") from None
        check_dtype(model, arguments.dtype)
        line_feed_id = None
        if arguments.line_feed_token is not None:
            line_feed_id = entry_id(model, arguments.line_feed_token, "--line-feed-token")
        eos_id = entry_id(model, "<eos>", "--eos needs") if arguments.eos else None
        encoder = DocumentEncoder(model, line_feed_id, eos_id, arguments.dtype)
    except Refused as refusal:
        print(f"{PROGRAM}: {refusal}", file=sys.stderr)
        return 2

    staging = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.", suffix=".partial", dir=os.path.dirname(out))
    try:
        documents, total_ids = encode_inputs(inputs, encoder, staging, arguments.dtype)
        if os.path.lexists(out):
            raise Failed(f"{arguments.out} appeared while encoding; the result is not moved over it")
        os.rename(staging, out)
    except (Failed, OSError, pyarrow.ArrowException) as failure:
        shutil.rmtree(staging, ignore_errors=True)
        print(f"\n{PROGRAM}: {failure}" if sys.stderr.isatty() else f"{PROGRAM}: {failure}", file=sys.stderr)
        return 1
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    descriptor = os.open(os.path.dirname(out), os.O_RDONLY)
    try:
        os.fsync(descriptor)  # the rename itself reaches the disk
    finally:
        os.close(descriptor)
    print(f"{documents} documents, {total_ids} ids: {os.path.join(arguments.out, 'ids.npy')}, "
          f"{os.path.join(arguments.out, 'offsets.npy')}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
