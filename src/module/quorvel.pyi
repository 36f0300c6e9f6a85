"""Quorvel Tokenizer"""

import os
from collections.abc import Generator, Iterable, KeysView, Sequence, Set, ValuesView
from typing import Any, ClassVar, Literal, Protocol, SupportsIndex, TypeVar

from typing_extensions import Self, TypeAlias

__version__: str

_T = TypeVar("_T")

# Text and tokens: a str is encoded as UTF-8; bytes and bytearray are taken byte for byte.
_Text: TypeAlias = str | bytes | bytearray

# What a list parameter takes: a sequence (not a str or bytes itself), or a generator,
# set, dictionary view, map or zip object, which is consumed whole first. Other
# iterators are refused with TypeError.
_Items: TypeAlias = Sequence[_T] | Generator[_T, Any, Any] | Set[_T] | KeysView[_T] | ValuesView[_T] | map[_T] | zip[_T]

class _IdArray(Protocol):
    """What else an ids parameter takes: any object the module reads as a sequence, that
    is, with a length and an integer at each index: a numpy array of integers (which
    declares no Sequence), a memoryview, array.array or bytearray. One-dimensional ones
    with integer elements are read where they lie, without an int object per id."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> SupportsIndex: ...

_Ids: TypeAlias = _Items[SupportsIndex] | _IdArray

# A file path, as open() takes it.
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

class TokenizerMode:
    """How a vocabulary is learned and used: WORD (whole words) or BPE (byte pairs).

    Members compare equal only to TokenizerMode objects of the same value, never to an int.
    """

    WORD: ClassVar[TokenizerMode]
    BPE: ClassVar[TokenizerMode]
    __members__: ClassVar[dict[str, TokenizerMode]]
    def __init__(self, value: SupportsIndex) -> None:
        """The member with that value (any 32-bit value; one without a member is named "???")."""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: SupportsIndex) -> None: ...
    @property
    def name(self) -> str:
        """The member's name: "WORD", "BPE", or "???" for a value without a member."""
    @property
    def value(self) -> int:
        """The member's value: 0 for WORD, 1 for BPE."""

WORD: TokenizerMode
BPE: TokenizerMode

class _ArrowArray(Protocol):
    """An Arrow array offered through the Arrow PyCapsule interface (a pyarrow Array)."""

    def __arrow_c_array__(self) -> tuple[object, object]: ...

class _ArrowStream(Protocol):
    """A stream of Arrow arrays offered through the Arrow PyCapsule interface (a pyarrow
    ChunkedArray, a polars Series)."""

    def __arrow_c_stream__(self) -> object: ...

# What the batch methods encode: texts one by one, or an Arrow string or binary column.
_Texts: TypeAlias = Iterable[_Text] | _ArrowArray | _ArrowStream

# How training cuts a corpus before BPE learns its merges.
_Pretokenize: TypeAlias = Literal["whitespace", "leading_space", "superwords"]

class TokenizerModel:
    """A vocabulary and the tokenizer that uses it; new models hold "<pad>", "<unk>",
    "<sos>" and "<eos>" (ids 0 to 3) in WORD mode. Not picklable: to use one in another
    process, save the vocabulary file and make a model of it there with from_file."""

    def __init__(self) -> None:
        """A new model: the four special tokens, WORD mode."""
    @classmethod
    def from_file(cls, path: _Path, *, mode: TokenizerMode) -> Self:
        """A new model holding the vocabulary of the file at `path` (what load_model
        reads), used in `mode` (WORD or BPE): the file holds no mode, so it is given here.

        Raises OSError as open() does when the file cannot be opened (FileNotFoundError,
        PermissionError, IsADirectoryError, with errno, strerror and filename),
        RuntimeError "Cannot read file" for a read error, ValueError for a mode other than
        WORD or BPE."""
    @property
    def mode(self) -> TokenizerMode:
        """How the vocabulary is used: WORD (whole words) or BPE (longest byte matches).
        WORD for a new model; a training sets it; load_model keeps it; from_file takes it."""
    def __repr__(self) -> str:
        """'<quorvel.TokenizerModel BPE, 32000 entries>': the mode and the number of entries."""

    # --- training --------------------------------------------------------------------

    def train_from_textfile(
        self,
        input_file: _Text,
        vocab_size: SupportsIndex = 10000,
        user_defined_symbols: _Items[_Text] = [],
        mode: TokenizerMode = TokenizerMode.WORD,
    ) -> None:
        """Replaces the vocabulary with one learned from the corpus file `input_file`:
        the special tokens, the most frequent words (WORD; vocab_size words, 0 for all) or
        every corpus byte and then merged pairs while the vocabulary is shorter than
        vocab_size (BPE, at most 50001 merges), then the user-defined symbols. Sets the mode.
        BPE prints two progress lines to the process's standard output.

        Raises RuntimeError "Impossible to open file" / "Cannot read file", ValueError for
        a mode other than WORD/BPE or a symbol that is empty or holds a line feed, TypeError
        for a negative vocab_size or an int as mode, and whatever a signal handler raises
        (KeyboardInterrupt on Ctrl-C). A failed or interrupted call changes nothing.
        """

    def train(
        self,
        files: _Path | Iterable[_Path],
        vocab_size: SupportsIndex = 10000,
        *,
        mode: TokenizerMode = TokenizerMode.WORD,
        user_defined_symbols: Sequence[_Text] = (),
        pretokenize: _Pretokenize = "whitespace",
        num_threads: SupportsIndex = 0,
        progress: bool | None = None,
    ) -> None:
        """Learns a vocabulary from the corpus files `files` (one path or several, read one
        after the other as one corpus) and makes it the model's, in `mode`.

        pretokenize: 'whitespace' (words, whitespace dropped; train_from_textfile's
        vocabulary), 'leading_space' (BPE: a word keeps the space before it, whitespace runs
        are learned too; lines whose bytes occurred in training decode back whole) or
        'superwords' (BPE: as 'leading_space', then entries that span words; fewer tokens).
        WORD mode trains only with 'whitespace'. num_threads counts (and partly learns) on
        that many threads (0: every core); progress None shows a line on standard error when it is a
        terminal, True always, False never. Nothing is written on standard output.

        Raises OSError as open() does for a file that cannot be read, ValueError for bad
        values, TypeError for arguments of the wrong type (user_defined_symbols as one str,
        progress other than None/True/False), KeyboardInterrupt on Ctrl-C; a failed call
        leaves the model as it was."""
    def train_from_iterator(
        self,
        iterator: Iterable[_Text | _ArrowArray | _ArrowStream] | _ArrowArray | _ArrowStream,
        vocab_size: SupportsIndex = 10000,
        *,
        mode: TokenizerMode = TokenizerMode.WORD,
        user_defined_symbols: Sequence[_Text] = (),
        pretokenize: _Pretokenize = "whitespace",
        num_threads: SupportsIndex = 0,
        progress: bool | None = None,
    ) -> None:
        """Learns a vocabulary from the texts of `iterator`: str, bytes, bytearray or Arrow
        string or binary arrays (a null row an empty text), read as if written one after
        another to a file, each followed by a line feed; the vocabulary equals train()'s on
        that file. An Arrow array or stream may be `iterator` itself (a pyarrow column, a
        polars Series); one str or bytes is refused (TypeError). The keywords are train()'s."""

    # --- vocabulary file -------------------------------------------------------------

    def save_model(self, path: _Text, /) -> None:
        """Writes the vocabulary to `path`, one entry and a line feed per id; a regular
        file is replaced whole. Raises RuntimeError "Cannot open file" / "Cannot write
        file"; after a failure the previous file is intact."""
    def load_model(self, path: _Text, /) -> None:
        """Replaces the vocabulary with the non-empty lines of the file at `path`; the mode
        stays (from_file makes a model of a file in the mode given). Raises RuntimeError
        "Cannot open file" / "Cannot read file", after which the model is unchanged."""

    # --- encoding --------------------------------------------------------------------

    def encode_as_ids(self, text: _Text, /) -> list[int]:
        """The ids of the text's pieces (WORD: whitespace-separated words; BPE: greedy
        longest matches); an unknown piece gives the id of "<unk>" (-1 without one).
        Raises TypeError for a str holding a lone surrogate."""
    def encode_as_tokens(self, text: _Text, /) -> list[str]:
        """The same pieces as str; an unknown piece is "<unk>". Raises UnicodeDecodeError
        when a piece is not valid UTF-8 (see encode_as_token_bytes)."""

    # --- decoding --------------------------------------------------------------------

    def decode_ids(self, ids: _Ids, /) -> str:
        """The text of the ids: entries joined by one space (WORD) or directly (BPE); an id
        outside the vocabulary gives "<unk>". ids is a list or any other sequence of ints,
        such as a numpy array. Raises UnicodeDecodeError when the text is not valid UTF-8
        (see decode_ids_bytes)."""
    def decode_tokens(self, tokens: _Items[_Text], /) -> str:
        """The text of the tokens, joined as decode_ids joins; a token that is no entry
        gives "<unk>". Raises UnicodeDecodeError when the text is not valid UTF-8 (see
        decode_tokens_bytes)."""

    # --- vocabulary queries ----------------------------------------------------------

    def token_to_id(self, token: _Text, /) -> int:
        """The token's id, or the id of "<unk>" (-1 when the vocabulary has none)."""
    def id_to_token(self, id: SupportsIndex, /) -> str:
        """The entry with that id; outside the vocabulary the "<unk>" entry (or "<unk>").
        Raises TypeError for an id that is no 32-bit integer, UnicodeDecodeError for an
        entry that is not valid UTF-8 (see id_to_bytes)."""
    def get_token_size(self) -> int:
        """The number of entries."""
    def get_vocab(self) -> list[str]:
        """A copy of the vocabulary in id order. Raises UnicodeDecodeError when an entry is
        not valid UTF-8 (see get_vocab_bytes)."""

    # --- byte-level views ------------------------------------------------------------

    def get_vocab_bytes(self) -> list[bytes]:
        """The vocabulary in id order, each entry as bytes; never raises UnicodeDecodeError."""
    def id_to_bytes(self, id: SupportsIndex) -> bytes:
        """The entry with that id as bytes; outside the vocabulary b"<unk>". Raises
        TypeError for an id that is no 32-bit integer."""
    def encode_as_token_bytes(self, text: _Text) -> list[bytes]:
        """The pieces encode_as_tokens gives, as bytes; an unknown piece is b"<unk>"."""
    def decode_ids_bytes(self, ids: _Ids) -> bytes:
        """The text decode_ids gives, as bytes, also where it is not valid UTF-8."""
    def decode_tokens_bytes(self, tokens: _Items[_Text]) -> bytes:
        """The text decode_tokens gives, as bytes, also where it is not valid UTF-8."""

    # --- batches and arrays ----------------------------------------------------------

    def encode_batch(self, texts: _Texts, *, num_threads: SupportsIndex = 0) -> list[list[int]]:
        """The ids of every text, as encode_as_ids gives them, in one list per text. The
        texts are encoded on num_threads threads (0: one per core; small batches on the
        calling thread) with the interpreter lock released. An Arrow string or binary
        column (pyarrow Array or ChunkedArray, polars Series) is read in place, a null row
        giving an empty list. Raises TypeError for a text that is not str, bytes or
        bytearray, an Arrow column of another type, or a str with a lone surrogate (the
        whole batch is refused), ValueError for a negative num_threads."""
    def encode_to_array(self, text: _Text, *, num_threads: SupportsIndex = 0) -> memoryview:
        """The ids encode_as_ids gives, as a memoryview of 32-bit signed ints (format
        'i') over a new buffer; numpy.asarray() of it shares the memory. A long text is
        cut where no entry can span the cut and encoded on num_threads threads."""
    def encode_batch_to_arrays(
        self, texts: _Texts, *, num_threads: SupportsIndex = 0, line_feed_id: SupportsIndex | None = None
    ) -> tuple[memoryview, memoryview]:
        """(ids, offsets): every text's ids back to back (format 'i') and len(texts) + 1
        offsets (64-bit, format 'q'); text i's ids are ids[offsets[i]:offsets[i + 1]].
        texts as encode_batch takes them. pyarrow.LargeListArray.from_arrays(
        numpy.asarray(offsets), numpy.asarray(ids)) is the Arrow list array, no copy made.
        With line_feed_id, each text is cut at its line feeds (0x0A) and its ids are its
        lines' ids (each line as encode_as_ids encodes it) joined by line_feed_id, one for
        each line feed."""
