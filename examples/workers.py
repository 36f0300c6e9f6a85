"""Encoding in worker processes: each worker loads the vocabulary file once.

A TokenizerModel cannot be pickled, so it cannot travel to a worker with a task. What
travels is the path of its vocabulary file and its mode: a pool's initializer builds one
model per process from them, and the tasks use that model.

    python examples/workers.py [fork|spawn|forkserver]

trains a small BPE vocabulary on the sample corpus, encodes the corpus's lines with
multiprocessing.Pool and with concurrent.futures.ProcessPoolExecutor (two processes
each), and checks both against encoding in this process.
"""
import argparse
import concurrent.futures
import multiprocessing
import os
import pathlib
import tempfile
from typing import List, Optional, Sequence

import quorvel

# This process's model, made by load_tokenizer when the worker starts.
_model: Optional[quorvel.TokenizerModel] = None


def load_tokenizer(vocab_file: str, mode: quorvel.TokenizerMode) -> None:
    """Pool initializer: builds this worker's model from the vocabulary file, in the mode
    it was trained in (the file holds no mode)."""
    global _model
    _model = quorvel.TokenizerModel.from_file(vocab_file, mode=mode)


def encode(text: str) -> List[int]:
    """A task: the ids of one text, with this worker's model."""
    assert _model is not None, "the pool was made without load_tokenizer"
    return _model.encode_as_ids(text)


def encode_with_pool(vocab_file: str, mode: quorvel.TokenizerMode, texts: Sequence[str],
                     start_method: str) -> List[List[int]]:
    context = multiprocessing.get_context(start_method)
    with context.Pool(2, initializer=load_tokenizer, initargs=(vocab_file, mode)) as pool:
        return pool.map(encode, texts, chunksize=16)


def encode_with_executor(vocab_file: str, mode: quorvel.TokenizerMode, texts: Sequence[str],
                         start_method: str) -> List[List[int]]:
    context = multiprocessing.get_context(start_method)
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context, initializer=load_tokenizer,
                                                initargs=(vocab_file, mode)) as executor:
        return list(executor.map(encode, texts, chunksize=16))


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(
        description="Encodes the sample corpus's lines in two worker processes, each loading the vocabulary "
                    "file once, with multiprocessing.Pool and ProcessPoolExecutor, and checks the ids against "
                    "encoding in this process.")
    parser.add_argument("start_method", nargs="?", default="spawn", choices=multiprocessing.get_all_start_methods(),
                        help="how the workers start (default: spawn)")
    start_method = parser.parse_args(argv).start_method
    corpus = pathlib.Path(__file__).resolve().parent / "sample_corpus.txt"
    texts = corpus.read_text(encoding="utf-8").splitlines()
    with tempfile.TemporaryDirectory() as scratch:
        model = quorvel.TokenizerModel()
        model.train_from_textfile(str(corpus), 600, [" "], quorvel.BPE)
        vocab_file = os.path.join(scratch, "bpe.vocab")
        model.save_model(vocab_file)
        here = [model.encode_as_ids(text) for text in texts]
        pooled = encode_with_pool(vocab_file, quorvel.BPE, texts, start_method)
        executed = encode_with_executor(vocab_file, quorvel.BPE, texts, start_method)
    print(f"{len(texts)} lines, start method {start_method}", flush=True)
    print(f"multiprocessing.Pool: same ids as one process: {pooled == here}", flush=True)
    print(f"ProcessPoolExecutor: same ids as one process: {executed == here}", flush=True)


if __name__ == "__main__":
    main()
