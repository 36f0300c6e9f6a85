"""The worker-process pattern of examples/workers.py (each worker loads the vocabulary
file once, in a pool initializer) gives the ids one process gives, with
multiprocessing.Pool and with concurrent.futures, under the fork and spawn start methods."""
import json
import pathlib
import pickle
import random
import subprocess
import sys
import textwrap

import pytest

import quorvel

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

CHILD = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import quorvel, workers
    vocab_file, mode, start_method, texts_file, out_file = sys.argv[2:]
    mode = getattr(quorvel, mode)
    with open(texts_file, encoding="utf-8") as f:
        texts = json.load(f)
    result = {
        "pool": workers.encode_with_pool(vocab_file, mode, texts, start_method),
        "executor": workers.encode_with_executor(vocab_file, mode, texts, start_method),
    }
    with open(out_file, "w") as f:
        json.dump(result, f)
    """)


def random_lines(count, seed):
    rng = random.Random(seed)
    words = ["the", "baker", "zählt", "Boote", "面包师", "пекарь", "river", "x", "ποτάμι"]
    return [" ".join(rng.choice(words) for _ in range(rng.randrange(1, 12))) for _ in range(count)]


def test_the_model_is_not_picklable(model):
    with pytest.raises(TypeError):
        pickle.dumps(model)


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
@pytest.mark.parametrize("mode", ["WORD", "BPE"])
def test_worker_processes_give_the_single_process_ids(tmp_path, write_file, mode, start_method):
    if not (EXAMPLES / "workers.py").is_file():
        pytest.skip("examples/workers.py is not beside the tests")
    corpus = write_file("\n".join(random_lines(300, seed=1)))
    model = quorvel.TokenizerModel()
    model.train_from_textfile(corpus, 80, [" "], getattr(quorvel, mode))
    vocab_file = tmp_path / "vocab.txt"
    model.save_model(str(vocab_file))
    texts = random_lines(200, seed=2)
    (tmp_path / "texts.json").write_text(json.dumps(texts), encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "-c", CHILD, str(EXAMPLES), str(vocab_file), mode, start_method,
         str(tmp_path / "texts.json"), str(tmp_path / "out.json")],
        capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stderr
    got = json.loads((tmp_path / "out.json").read_text())
    expected = [model.encode_as_ids(text) for text in texts]
    assert got["pool"] == expected
    assert got["executor"] == expected
