"""The Dask recipe: a sharded corpus counted, merged, trained and encoded on a local cluster
of worker processes gives the vocabulary of train_from_textfile on the whole corpus and the
ids of `quorvel encode` on it, also when a worker dies mid-run; a shard that cannot be read
fails the run and leaves nothing; the command refuses a shard it cannot read and an output
folder that exists in one line, before any cluster starts, and of two runs into one output
folder exactly one writes it."""
import io
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys

import pytest

import quorvel

if os.environ.get("QUORVEL_REQUIRE_DASK"):
    import dask.distributed as distributed  # the test command promises this run
else:
    distributed = pytest.importorskip("dask.distributed")
numpy = pytest.importorskip("numpy")

ROOT = pathlib.Path(__file__).resolve().parent.parent
RECIPE = ROOT / "recipes" / "train_and_encode_on_dask.py"
sys.path.insert(0, str(RECIPE.parent))
import train_and_encode_on_dask as recipe  # noqa: E402

# The workers find `quorvel` on their PATH: the one installed beside this interpreter.
os.environ["PATH"] = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")
QUORVEL = shutil.which("quorvel")
if os.environ.get("QUORVEL_REQUIRE_DASK"):
    assert QUORVEL is not None, "the quorvel command is not installed beside this interpreter"
pytestmark = pytest.mark.skipif(QUORVEL is None, reason="the quorvel command is not installed")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0", silence_logs=40)
    with distributed.Client(cluster) as connected:
        yield connected
    cluster.close()


def multilingual_text(seed, lines):
    rng = random.Random(seed)
    words = ["Haus", "straße", "кошка", "мир", "中文", "字符", "tokenizer", "ab", "a", "été", "naïve", "😀x"]
    return "".join(
        " ".join(rng.choice(words) + rng.choice(["", "s", "!", "ab"]) for _ in range(rng.randint(0, 12))) + "\n"
        for _ in range(lines)
    )


@pytest.fixture(scope="module")
def shards(tmp_path_factory):
    """Uneven shards of the sample corpus and a generated multilingual one: an empty shard,
    one without a final line feed, one much larger than the rest."""
    folder = tmp_path_factory.mktemp("shards")
    sample = (ROOT / "examples" / "sample_corpus.txt").read_bytes()
    generated = multilingual_text(3, 3000).encode()
    pieces = [sample[:1000], b"", sample[1000:], generated[:5000].rstrip(b"\n"), generated[5000:20000],
              generated[20000:]]
    paths = []
    for i, piece in enumerate(pieces):
        path = folder / f"shard{i}.txt"
        path.write_bytes(piece)
        paths.append(str(path))
    joined = b"".join(piece + (b"\n" if piece and not piece.endswith(b"\n") else b"") for piece in pieces)
    whole = folder / "whole.txt"
    whole.write_bytes(joined)
    return paths, str(whole)


def module_vocabulary(corpus, mode, vocab_size, symbols, tmp_path, pretokenize="whitespace"):
    model = quorvel.TokenizerModel()
    model.train(corpus, vocab_size, mode=quorvel.BPE if mode == "bpe" else quorvel.WORD,
                user_defined_symbols=symbols, pretokenize=pretokenize, progress=False)
    saved = tmp_path / f"module-{mode}.txt"
    model.save_model(str(saved))
    return saved.read_bytes()


def joined_ids(out, manifest):
    arrays = [numpy.load(os.path.join(out, shard["output"])) for shard in manifest["shards"]]
    return numpy.concatenate(arrays) if arrays else numpy.zeros(0, numpy.int32)


@pytest.mark.parametrize("mode, vocab_size, symbols, pretokenize", [
    ("bpe", 400, [" "], "whitespace"), ("word", 50, ["<mask>"], "whitespace"), ("bpe", 400, [], "leading_space")])
def test_results_equal_the_whole_corpus(client, shards, tmp_path, mode, vocab_size, symbols, pretokenize):
    paths, whole = shards
    out = tmp_path / "out"
    manifest = recipe.run(client, paths, str(out), mode, vocab_size, symbols, eos=True, fan_in=2,
                          pretokenize=pretokenize)

    assert (out / "vocab.txt").read_bytes() == module_vocabulary(whole, mode, vocab_size, symbols, tmp_path,
                                                                 pretokenize)
    assert manifest["pretokenize"] == pretokenize
    expected = tmp_path / "whole.npy"
    subprocess.run([QUORVEL, "encode", "-m", str(out / "vocab.txt"), "--mode", mode, whole, "-o", str(expected),
                    "--format", "npy", "--eos", "--quiet"], check=True)
    assert numpy.array_equal(joined_ids(out, manifest), numpy.load(expected))

    # The whole corpus's counts are kept, to train again from without recounting.
    again = tmp_path / "again.txt"
    arguments = [QUORVEL, "train", "--counts", str(out / "counts.txt"), "--mode", mode, "--vocab-size",
                 str(vocab_size), "-o", str(again), "--quiet"]
    subprocess.run(arguments + [part for symbol in symbols for part in ("--symbol", symbol)], check=True)
    assert again.read_bytes() == (out / "vocab.txt").read_bytes()

    assert json.loads((out / "manifest.json").read_text()) == manifest
    assert [shard["input_bytes"] for shard in manifest["shards"]] == [os.path.getsize(p) for p in paths]
    assert sum(shard["lines"] for shard in manifest["shards"]) == manifest["total_lines"]
    with open(whole, "rb") as corpus:
        assert manifest["total_lines"] == corpus.read().count(b"\n")
    eos = module_eos_id(out / "vocab.txt")
    for shard in manifest["shards"]:
        ids = numpy.load(out / shard["output"])
        assert len(ids) == shard["ids"] and int((ids == eos).sum()) == shard["lines"]
    assert sorted(os.listdir(out)) == ["counts.txt", "ids", "manifest.json", "vocab.txt"]


def module_eos_id(vocabulary):
    return vocabulary.read_bytes().split(b"\n").index(b"<eos>")


class KillOnce(distributed.WorkerPlugin):
    """Kills the worker process that starts a task whose key begins with `prefix`, the
    first time only."""

    def __init__(self, prefix, marker):
        self.prefix = prefix
        self.marker = marker

    def setup(self, worker):
        self.worker = worker

    def transition(self, key, start, finish, **kwargs):
        if isinstance(key, str) and key.startswith(self.prefix) and finish == "executing":
            try:
                os.unlink(self.marker)
            except FileNotFoundError:
                return
            os._exit(1)


def test_a_worker_killed_mid_run_changes_nothing(client, shards, tmp_path):
    paths, _ = shards
    undisturbed = tmp_path / "undisturbed"
    recipe.run(client, paths, str(undisturbed), "bpe", 300)
    marker = tmp_path / "kill-once"
    marker.write_text("")
    client.register_plugin(KillOnce("quorvel-encode-2-", str(marker)), name="kill-once")
    try:
        disturbed = tmp_path / "disturbed"
        recipe.run(client, paths, str(disturbed), "bpe", 300)
    finally:
        client.unregister_worker_plugin("kill-once")
    assert not marker.exists(), "the worker was never killed"
    assert (disturbed / "vocab.txt").read_bytes() == (undisturbed / "vocab.txt").read_bytes()
    for name in sorted(os.listdir(undisturbed / "ids")):
        assert (disturbed / "ids" / name).read_bytes() == (undisturbed / "ids" / name).read_bytes()
    assert sorted(os.listdir(disturbed)) == ["counts.txt", "ids", "manifest.json", "vocab.txt"]


def test_a_shard_the_workers_cannot_read_fails_the_run(client, shards, tmp_path):
    # run() leaves the shards to the workers (the command checks them first, below).
    paths, _ = shards
    missing = str(tmp_path / "no-such-shard.txt")
    out = tmp_path / "out"
    with pytest.raises(recipe.QuorvelFailed, match="no-such-shard.txt"):
        recipe.run(client, [paths[0], missing, paths[2]], str(out), "word", 10)
    assert not out.exists()  # the run made the folder, and took it away again


@pytest.mark.parametrize("existing", ["results", "empty folder", "file"])
def test_an_existing_output_is_never_touched(client, shards, tmp_path, existing):
    paths, _ = shards
    out = tmp_path / "out"
    if existing == "file":
        out.write_text("mine\n")
    else:
        out.mkdir()
        if existing == "results":
            (out / "vocab.txt").write_text("mine\n")
    before = sorted(os.listdir(out)) if out.is_dir() else out.read_text()
    with pytest.raises(recipe.Refused, match="exists already"):
        recipe.run(client, paths, str(out), "word", 10)
    assert (sorted(os.listdir(out)) if out.is_dir() else out.read_text()) == before
    assert os.listdir(tmp_path) == ["out"]


def test_each_phase_has_a_labelled_progress_bar(client, shards, tmp_path):
    paths, _ = shards
    drawn = io.StringIO()
    phases = []

    def show(phase, tasks):
        phases.append((phase, len(tasks)))
        recipe.progress_bar(phase, tasks, drawn, interval=0.05)

    recipe.run(client, paths, str(tmp_path / "out"), "bpe", 300, fan_in=2, show_progress=show)
    # Six count files merged two at a time: 3, 2 and 1 merges.
    assert phases == [("count", 6), ("merge", 6), ("train", 1), ("encode", 6)]
    # Each phase redraws its own line ("\r") and ends it ("\n"); its last drawing stays.
    last_draws = [line.rsplit("\r", 1)[-1] for line in drawn.getvalue().split("\n")[:-1]]
    assert [draw.split()[0] for draw in last_draws] == ["count", "merge", "train", "encode"]
    for (phase, tasks), draw in zip(phases, last_draws):
        assert f"[{'#' * 30}] {tasks}/{tasks} tasks" in draw


# ---------------------------------------------------------------- the command


def command(*arguments):
    return subprocess.run([sys.executable, str(RECIPE), *map(str, arguments)], capture_output=True, text=True,
                          timeout=600)


@pytest.fixture
def no_cluster(monkeypatch):
    """Makes starting a cluster or connecting to one fail the test."""
    def started(*args, **kwargs):
        raise AssertionError("a cluster was started")

    monkeypatch.setattr(distributed, "LocalCluster", started)
    monkeypatch.setattr(distributed, "Client", started)


def refusal(capsys, *arguments):
    """The status and standard error of the command run in this process."""
    status = recipe.main([str(argument) for argument in arguments])
    captured = capsys.readouterr()
    assert captured.out == ""
    return status, captured.err


@pytest.mark.parametrize("bad", ["missing", "directory"])
def test_a_shard_that_cannot_be_read_is_refused_before_any_cluster_starts(no_cluster, capsys, shards, tmp_path,
                                                                          bad):
    paths, _ = shards
    shard = tmp_path / "no-such-shard.txt" if bad == "missing" else tmp_path
    out = tmp_path / "out"
    status, error = refusal(capsys, paths[0], shard, paths[1], "--mode", "bpe", "--vocab-size", 10, "--out", out)
    reason = "No such file or directory" if bad == "missing" else "Is a directory"
    assert (status, error) == (2, f"train_and_encode_on_dask.py: cannot read shard {shard}: {reason}\n")
    assert not out.exists()


def test_an_existing_output_is_refused_before_any_cluster_starts(no_cluster, capsys, shards, tmp_path):
    paths, _ = shards
    out = tmp_path / "out"
    out.mkdir()
    status, error = refusal(capsys, *paths, "--mode", "bpe", "--vocab-size", 10, "--out", out)
    assert (status, error) == (
        2, f"train_and_encode_on_dask.py: {out} exists already; choose another output folder or remove it\n")
    assert os.listdir(out) == []


def test_an_existing_output_is_refused_in_one_line(shards, tmp_path):
    paths, _ = shards
    out = tmp_path / "out"
    out.mkdir()
    (out / "vocab.txt").write_text("mine\n")
    result = command(*paths, "--mode", "bpe", "--vocab-size", 10, "--out", out)
    assert result.returncode == 2
    assert result.stderr == f"train_and_encode_on_dask.py: {out} exists already; choose another output folder or remove it\n"
    assert result.stdout == ""
    assert os.listdir(out) == ["vocab.txt"] and (out / "vocab.txt").read_text() == "mine\n"


def test_two_runs_into_one_output_one_wins_whole(client, shards, tmp_path):
    paths, whole = shards
    race = tmp_path / "race"
    race.mkdir()
    out = race / "out"
    sizes = [300, 200]  # the vocabulary tells which run wrote it
    runs = [subprocess.Popen([sys.executable, str(RECIPE), *paths, "--mode", "bpe", "--vocab-size", str(size),
                              "--out", str(out), "--scheduler", client.scheduler.address],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for size in sizes]
    outcomes = [(run.wait(timeout=600), run.stderr.read()) for run in runs]
    for run in runs:
        run.stdout.close()
        run.stderr.close()
    assert sorted(status for status, _ in outcomes) == [0, 2], outcomes
    (winner,) = [size for size, (status, _) in zip(sizes, outcomes) if status == 0]
    (refused,) = [error for status, error in outcomes if status == 2]
    assert refused == f"train_and_encode_on_dask.py: {out} exists already; choose another output folder or remove it\n"

    assert os.listdir(race) == ["out"]
    assert sorted(os.listdir(out)) == ["counts.txt", "ids", "manifest.json", "vocab.txt"]
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["vocab_size"] == winner
    assert (out / "vocab.txt").read_bytes() == module_vocabulary(whole, "bpe", winner, [], tmp_path)
    expected = tmp_path / "whole.npy"
    subprocess.run([QUORVEL, "encode", "-m", str(out / "vocab.txt"), "--mode", "bpe", whole, "-o", str(expected),
                    "--format", "npy", "--quiet"], check=True)
    assert numpy.array_equal(joined_ids(out, manifest), numpy.load(expected))
    assert sorted(os.listdir(out / "ids")) == [f"{i:06d}.npy" for i in range(len(paths))]
