"""The Python surface of the module: attributes, the enumeration, conversions and loading."""
import importlib.util
import pickle
import subprocess
import sys
import textwrap
import zipfile

import pytest

import quorvel
from conftest import SPECIAL_TOKENS, built_wheels, interpreters


class TestModuleSurface:
    def test_docstring(self):
        assert quorvel.__doc__ == "Quorvel Tokenizer"

    def test_public_attributes(self):
        public = {name for name in dir(quorvel) if not name.startswith("__")}
        assert public == {"TokenizerMode", "TokenizerModel", "WORD", "BPE"}

    def test_members_are_exported_as_the_same_objects(self):
        assert quorvel.WORD is quorvel.TokenizerMode.WORD
        assert quorvel.BPE is quorvel.TokenizerMode.BPE

    def test_constructor_takes_no_arguments(self):
        with pytest.raises(TypeError):
            quorvel.TokenizerModel(1)

    def test_no_dynamic_attributes(self, model):
        with pytest.raises(AttributeError):
            model.anything = 1

    def test_repr_shows_the_mode_and_the_size(self, tmp_path):
        assert repr(quorvel.TokenizerModel()) == "<quorvel.TokenizerModel WORD, 4 entries>"
        model = quorvel.TokenizerModel()
        model.train_from_iterator(["ab ab abc"], 9, mode=quorvel.BPE, progress=False)
        assert repr(model) == f"<quorvel.TokenizerModel BPE, {len(model.get_vocab())} entries>"

        class Mine(quorvel.TokenizerModel):
            pass
        assert repr(Mine()).startswith(f"<{__name__}.TestModuleSurface.test_repr_shows_the_mode_and_the_size."
                                       "<locals>.Mine WORD, ")


class TestTokenizerMode:
    @pytest.mark.parametrize(
        "member, value, name", [(quorvel.WORD, 0, "WORD"), (quorvel.BPE, 1, "BPE")], ids=["WORD", "BPE"]
    )
    def test_member_values_and_names(self, member, value, name):
        assert int(member) == value
        assert member.value == value
        assert member.name == name
        assert str(member) == f"TokenizerMode.{name}"
        assert repr(member) == f"<TokenizerMode.{name}: {value}>"
        assert quorvel.TokenizerMode(value) == member

    def test_comparison_with_a_plain_int_is_strict(self):
        assert quorvel.TokenizerMode.WORD != 0
        assert not (quorvel.TokenizerMode.BPE == 1)

    def test_value_without_a_member(self):
        mode = quorvel.TokenizerMode(7)
        assert mode.name == "???"
        assert int(mode) == 7

    @pytest.mark.parametrize("value", [2**31, -(2**31) - 1, 1.0, "1"], ids=["2**31", "below-int32", "float", "str"])
    def test_construction_rejects_values_that_are_no_int32(self, value):
        with pytest.raises(TypeError):
            quorvel.TokenizerMode(value)

    def test_members_and_pickling(self):
        assert dict(quorvel.TokenizerMode.__members__) == {"WORD": quorvel.WORD, "BPE": quorvel.BPE}
        assert pickle.loads(pickle.dumps(quorvel.BPE)) == quorvel.BPE

    def test_no_ordering(self):
        with pytest.raises(TypeError):
            quorvel.WORD < quorvel.BPE


class TestArgumentConversion:
    @pytest.mark.parametrize(
        "token", ["<unk>", b"<unk>", bytearray(b"<unk>")], ids=["str", "bytes", "bytearray"]
    )
    def test_text_parameters_accept_str_and_bytes(self, model, token):
        assert model.token_to_id(token) == 1

    @pytest.mark.parametrize(
        "call",
        [
            pytest.param(lambda m: m.token_to_id(None), id="token_to_id(None)"),
            pytest.param(lambda m: m.token_to_id(3), id="token_to_id(int)"),
            pytest.param(lambda m: m.token_to_id("\ud800"), id="token_to_id(lone-surrogate)"),
            pytest.param(lambda m: m.token_to_id(token="<unk>"), id="keyword-on-positional-only"),
            pytest.param(lambda m: m.id_to_token(2**31), id="id_to_token(2**31)"),
            pytest.param(lambda m: m.id_to_token(-(2**31) - 1), id="id_to_token(below-int32)"),
            pytest.param(lambda m: m.id_to_token(1.0), id="id_to_token(float)"),
            pytest.param(lambda m: m.id_to_token("1"), id="id_to_token(str)"),
            pytest.param(lambda m: m.id_to_token(), id="missing-argument"),
            pytest.param(lambda m: m.get_token_size(1), id="extra-argument"),
        ],
    )
    def test_bad_arguments_raise_type_error(self, model, call):
        with pytest.raises(TypeError):
            call(model)
        assert model.get_vocab() == SPECIAL_TOKENS

    def test_bool_and_index_objects_count_as_ints(self, model):
        class Index:
            def __index__(self):
                return 2

        assert model.id_to_token(True) == "<unk>"
        assert model.id_to_token(Index()) == "<sos>"


def run_python(interpreter, code, cwd=None):
    return subprocess.run(
        [interpreter, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True, text=True, timeout=120
    )


class TestInstanceLifetime:
    def test_unconstructed_instance_is_refused(self):
        # In a subprocess, so that a crash cannot take the test run down.
        result = run_python(
            sys.executable,
            """
            import quorvel
            raw = quorvel.TokenizerModel.__new__(quorvel.TokenizerModel)
            for call in (raw.get_vocab, raw.get_token_size, lambda: raw.token_to_id("x"),
                         lambda: raw.id_to_token(0)):
                try:
                    call()
                except TypeError:
                    print("TypeError")
            """,
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == ["TypeError"] * 4

    def test_subclass_must_run_the_base_constructor(self):
        class Sub(quorvel.TokenizerModel):
            def __init__(self):
                pass

        with pytest.raises(TypeError):
            Sub()


ALLOCATION_FAILURE_SCRIPT = """
import sys, _testcapi, quorvel
model = quorvel.TokenizerModel()
model.load_model(sys.argv[1])
short = "t1 t2 zz t1"
long = " ".join("t%d" % (i % 700) for i in range(5000)) + " zz"
calls = {
    "encode_as_ids": lambda: model.encode_as_ids(long),
    "encode_as_ids(short)": lambda: model.encode_as_ids(short),
    "encode_as_tokens": lambda: model.encode_as_tokens(long),
    "encode_as_tokens(short)": lambda: model.encode_as_tokens(short),
    "get_vocab": model.get_vocab,
    "decode_ids": lambda: model.decode_ids([5, 6, 7, 99999] * 300),
    "decode_tokens": lambda: model.decode_tokens(["t1", "zz"] * 300),
    "id_to_token": lambda: model.id_to_token(6),
}
expected = {name: call() for name, call in calls.items()}
before = (model.get_vocab(), model.encode_as_ids(long))
outcomes = set()
for name, call in calls.items():
    for k in range(80):
        result = error = None
        _testcapi.set_nomemory(k, k + 1)  # only the k-th allocation from here fails
        try:
            result = call()
        except BaseException as caught:
            error = caught
        finally:
            _testcapi.remove_mem_hooks()
        if error is not None:
            outcomes.add((name, type(error).__name__))
        else:
            outcomes.add((name, "ok" if result == expected[name] else "wrong result"))
unchanged = (model.get_vocab(), model.encode_as_ids(long)) == before
print(repr((unchanged, sorted(outcomes))))
"""


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs CPython's _testcapi")
def test_allocation_failures_in_results_raise_memory_error(write_file):
    # CPython's test hooks make one allocation fail at a time, at every point
    # of building each kind of result: each call either returns its result or
    # raises MemoryError (never another error), and the model stays as it was.
    vocab = write_file("\n".join(["<pad>", "<unk>", "<sos>", "<eos>"] + ["t%d" % i for i in range(1000)]) + "\n")
    result = subprocess.run([sys.executable, "-c", ALLOCATION_FAILURE_SCRIPT, vocab], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    unchanged, outcomes = eval(result.stdout)
    assert unchanged
    assert {outcome for _, outcome in outcomes} == {"ok", "MemoryError"}, outcomes
    assert {name for name, outcome in outcomes if outcome == "MemoryError"} == {name for name, _ in outcomes}


def extract_extension(version, directory):
    """Writes the extension of one version's build into `directory` as quorvel.so."""
    wheels = built_wheels()
    if version not in wheels:
        pytest.skip(f"no {version} build (run the suite through scripts/test_all.sh)")
    with zipfile.ZipFile(wheels[version]) as wheel:
        (name,) = [n for n in wheel.namelist() if n.endswith(".so")]
        (directory / "quorvel.so").write_bytes(wheel.read(name))


def interpreter_for(version):
    found = interpreters().get(version)
    if not found:
        pytest.skip(f"no CPython {version} interpreter recorded")
    return found


class TestLoading:
    @pytest.mark.parametrize("build, interpreter", [("3.12", "3.11"), ("3.8", "3.13")])
    def test_build_refuses_another_minor_version(self, tmp_path, build, interpreter):
        extract_extension(build, tmp_path)
        python = interpreter_for(interpreter)
        full_version = run_python(python, "import sys; print(sys.version)").stdout.rstrip("\n")
        result = run_python(
            python,
            """
            try:
                import quorvel
            except ImportError as error:
                print(error)
            """,
            cwd=tmp_path,
        )
        assert result.stdout.rstrip("\n") == (
            f"Python version mismatch: module was compiled for Python {build}, "
            f"but the interpreter version is incompatible: {full_version}."
        )

    def test_import_in_a_thread_of_the_main_interpreter(self):
        # Only sub-interpreters are refused; a thread of the main interpreter is not one.
        result = run_python(
            sys.executable,
            """
            import threading
            found = []
            def load():
                import quorvel
                found.append(quorvel.TokenizerModel().get_token_size())
            thread = threading.Thread(target=load)
            thread.start()
            thread.join()
            print(found)
            """,
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "[4]"

    def test_extension_does_not_link_libpython(self):
        elf = subprocess.run(["readelf", "-d", quorvel.__file__], capture_output=True, text=True)
        if elf.returncode != 0:
            pytest.skip("readelf is not available")
        needed = [line for line in elf.stdout.splitlines() if "(NEEDED)" in line]
        assert needed, elf.stdout
        assert not any("libpython" in line for line in needed)


# Runs `import quorvel` in a new sub-interpreter of the given settings and prints
# how it failed (or "imported"), then imports it in the main interpreter, which
# must still work. The first argument says whether the main interpreter imports
# the module first.
SUB_INTERPRETER_IMPORT = """
import sys

main_first, settings = sys.argv[1] == "main-first", sys.argv[2]
if main_first:
    import quorvel
code = "import quorvel"
if sys.version_info >= (3, 13):
    import _interpreters

    failure = _interpreters.run_string(_interpreters.create(settings), code)
    print("imported" if failure is None else f"{failure.type.__name__}: {failure.msg}")
else:
    import _xxsubinterpreters as interpreters

    options = {"isolated": settings == "isolated"} if sys.version_info >= (3, 12) else {}
    try:
        interpreters.run_string(interpreters.create(**options), code)
        print("imported")
    except interpreters.RunFailedError as error:
        print(error)
import quorvel
print(quorvel.TokenizerModel().get_vocab())
"""


def has_sub_interpreters():
    return any(importlib.util.find_spec(name) for name in ("_interpreters", "_xxsubinterpreters"))


@pytest.mark.skipif(not has_sub_interpreters(), reason="this interpreter has no sub-interpreter module")
class TestSubInterpreters:
    # "legacy" is the only kind before 3.12 and what mod_wsgi makes; from 3.12
    # an isolated sub-interpreter also checks the module's own declaration.
    @pytest.mark.parametrize("settings", ["legacy", "isolated"])
    @pytest.mark.parametrize("main_first", [False, True], ids=["sub-first", "main-first"])
    def test_import_is_refused(self, settings, main_first):
        if settings == "isolated" and sys.version_info < (3, 12):
            pytest.skip("isolated sub-interpreters exist from 3.12")
        args = ["main-first" if main_first else "sub-first", settings]
        try:
            result = subprocess.run(
                [sys.executable, "-c", SUB_INTERPRETER_IMPORT, *args], capture_output=True, text=True, timeout=60
            )
        except subprocess.TimeoutExpired:
            pytest.fail("the import in a sub-interpreter did not return")
        assert result.returncode == 0, result.stderr
        refusal, main_vocab = result.stdout.splitlines()
        assert "ImportError" in refusal
        assert refusal.endswith("module quorvel does not support loading in subinterpreters")
        assert main_vocab == "['<pad>', '<unk>', '<sos>', '<eos>']"
