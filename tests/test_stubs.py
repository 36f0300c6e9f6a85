"""The type stubs, quorvel.pyi, describe the module as it is: installed beside it, one
entry per method with the module's parameter names, defaults and positional-only
parameters, and results of the types they name. (scripts/check_types.sh runs
mypy.stubtest and mypy --strict on top of this.)"""
import ast
import inspect
import pathlib
import re
import subprocess
import sys

import pytest

import quorvel

STUB = pathlib.Path(quorvel.__file__).with_name("quorvel.pyi")


def decorators(node):
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


def stub_members():
    """The stub's public TokenizerModel members by name, as ast.FunctionDef nodes."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    (model,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "TokenizerModel"]
    return {node.name: node for node in model.body
            if isinstance(node, ast.FunctionDef) and not node.name.startswith("_")}


def stub_methods():
    return {name: node for name, node in stub_members().items() if "property" not in decorators(node)}


def stub_properties():
    return {name: node for name, node in stub_members().items() if "property" in decorators(node)}


def runtime_parameters(name):
    """(name, default text or None, keyword-only) for each parameter after self, from the
    signature line pybind11 puts first in the method's docstring."""
    line = getattr(quorvel.TokenizerModel, name).__doc__.splitlines()[0]
    inside = line[line.index("(") + 1 : line.rindex(") ->")]
    parts, depth, current = [], 0, ""
    for char in inside:
        if char in "[<":
            depth += 1
        elif char in "]>":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    parts.append(current.strip())
    parameters = []
    keyword_only = False
    for part in parts[1:]:  # parts[0] is self
        if part == "*":
            keyword_only = True
            continue
        name_and_type, _, default = part.partition(" = ")
        parameters.append((name_and_type.split(":")[0], default or None, keyword_only))
    return parameters


def runtime_methods():
    return {name for name in dir(quorvel.TokenizerModel)
            if not name.startswith("_") and name not in runtime_properties()}


def runtime_properties():
    return {name for name in dir(quorvel.TokenizerModel)
            if isinstance(inspect.getattr_static(quorvel.TokenizerModel, name), property)}


def test_installed_beside_the_module_and_as_a_stub_package():
    assert STUB.is_file()
    assert (STUB.parent / "quorvel-stubs" / "__init__.pyi").read_bytes() == STUB.read_bytes()


def test_every_method_and_no_other():
    assert set(stub_methods()) == runtime_methods()
    assert set(stub_properties()) == runtime_properties()


@pytest.mark.parametrize("name", sorted(runtime_properties()))
def test_properties_match_the_module(model, name):
    getter = stub_properties()[name]
    assert result_matches(getattr(model, name), getter.returns)
    with pytest.raises(AttributeError):  # read-only in the module, as the stub declares no setter
        setattr(model, name, getattr(model, name))


@pytest.mark.parametrize("name", sorted(runtime_methods()))
def test_parameters_match_the_module(name):
    function = stub_methods()[name]
    positional_only = [a.arg for a in function.args.posonlyargs]
    named = [a.arg for a in function.args.args]
    class_method = isinstance(inspect.getattr_static(quorvel.TokenizerModel, name), classmethod)
    assert ("classmethod" in decorators(function)) == class_method
    assert (positional_only + named)[0] == ("cls" if class_method else "self")
    stub_parameters = (positional_only + named)[1:]
    defaults = [None] * (len(named) - len(function.args.defaults)) + list(function.args.defaults)
    stub_defaults = dict(zip(named, defaults))
    keyword_only = [a.arg for a in function.args.kwonlyargs]
    stub_defaults.update(zip(keyword_only, function.args.kw_defaults))
    runtime = runtime_parameters(name)
    assert len(stub_parameters) + len(keyword_only) == len(runtime)
    assert function.args.vararg is None and function.args.kwarg is None
    assert [p for p, _, kw in runtime if kw] == keyword_only
    for stub_name, (runtime_name, runtime_default, _) in zip(stub_parameters + keyword_only, runtime):
        # pybind11 names a parameter the module leaves unnamed arg0, arg1, ...:
        # such a parameter is positional-only, in the module and in the stub.
        if re.fullmatch(r"arg\d+", runtime_name):
            assert stub_name in positional_only, stub_name
            continue
        assert stub_name == runtime_name and stub_name not in positional_only
        default = stub_defaults[stub_name]
        if runtime_default is None:
            assert default is None, stub_name
        elif isinstance(default, ast.Attribute):  # TokenizerMode.WORD
            assert repr(getattr(quorvel.TokenizerMode, default.attr)) == runtime_default
        else:
            assert repr(ast.literal_eval(default)) == runtime_default


def result_matches(value, annotation):
    """Whether `value` has the stub's result type: None, int, str, bytes, memoryview,
    TokenizerMode, TokenizerModel (Self), list[...] or tuple[...]."""
    if isinstance(annotation, ast.Constant) and annotation.value is None:
        return value is None
    if isinstance(annotation, ast.Subscript):
        inner = annotation.slice.value if isinstance(annotation.slice, ast.Index) else annotation.slice
        if annotation.value.id == "tuple":
            return type(value) is tuple and len(value) == len(inner.elts) and all(
                result_matches(item, element) for item, element in zip(value, inner.elts))
        assert annotation.value.id == "list"
        return type(value) is list and all(result_matches(item, inner) for item in value)
    return type(value) is {"int": int, "str": str, "bytes": bytes, "memoryview": memoryview,
                           "TokenizerMode": quorvel.TokenizerMode, "Self": quorvel.TokenizerModel}[annotation.id]


def same_result(a, b):
    """Equal results; memoryviews compare by their items, models by vocabulary and mode."""
    if isinstance(a, quorvel.TokenizerModel):
        return isinstance(b, quorvel.TokenizerModel) and (a.get_vocab_bytes(), a.mode) == (b.get_vocab_bytes(), b.mode)
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(same_result(x, y) for x, y in zip(a, b))
    if isinstance(a, memoryview):
        return isinstance(b, memoryview) and a.tolist() == b.tolist()
    return a == b


def test_calls_as_the_stubs_describe_them(tmp_path, write_file):
    # Each method called with the stub's parameters: by position always, by keyword
    # where the stub names them, and refused by keyword where it marks them positional-only.
    samples = {
        "input_file": write_file("low lower lowest\n"), "vocab_size": 30,
        "user_defined_symbols": [" "], "mode": quorvel.BPE, "path": str(tmp_path / "vocab.txt"),
        "text": "lower low", "ids": [5, 6], "tokens": ["l", "o"], "token": "l", "id": 5,
        "texts": ["lower low", "low"], "num_threads": 2,
        "files": write_file("low lower lowest\n"), "iterator": ["low lower", "lowest"],
        "pretokenize": "leading_space", "progress": False, "line_feed_id": 3,
    }
    model = quorvel.TokenizerModel()
    for name in ["train_from_textfile", "save_model", "load_model"] + sorted(runtime_methods()):
        function = stub_methods()[name]
        positional_only = [a.arg for a in function.args.posonlyargs[1:]]
        named = [a.arg for a in function.args.args if a.arg not in ("self", "cls")]
        keyword_only = {a.arg: samples[a.arg] for a in function.args.kwonlyargs}
        method = getattr(model, name)
        by_position = method(*[samples[p] for p in positional_only + named], **keyword_only)
        assert result_matches(by_position, function.returns), name
        if named:
            by_keyword = method(*[samples[p] for p in positional_only], **{p: samples[p] for p in named},
                                **keyword_only)
            assert same_result(by_keyword, by_position), name
        if positional_only:
            with pytest.raises(TypeError):
                method(**{p: samples[p] for p in positional_only})


USER_SCRIPT = '''\
import array
import pathlib

import numpy

import quorvel

model = quorvel.TokenizerModel.from_file(pathlib.Path("vocab.txt"), mode=quorvel.BPE)
ids = model.encode_as_ids("some text")
text: str = model.decode_ids(numpy.array(ids, dtype=numpy.int32))
text = model.decode_ids(memoryview(array.array("i", ids)))
data: bytes = model.decode_ids_bytes(numpy.asarray(ids)) + model.decode_ids_bytes(memoryview(bytearray(b"\\x04")))
mode: quorvel.TokenizerMode = model.mode
'''


def test_mypy_strict_takes_arrays_and_memoryviews_of_ids(tmp_path):
    """A user's script passing a numpy array and a memoryview where ids are taken, and a
    Path where a file is, checks under mypy --strict against the installed stubs."""
    pytest.importorskip("mypy")
    pytest.importorskip("numpy")
    (tmp_path / "user.py").write_text(USER_SCRIPT, encoding="utf-8")
    # From a folder without sources, so that only the installed module and stubs are seen.
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                           "--cache-dir", str(tmp_path / "cache"), "user.py"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
