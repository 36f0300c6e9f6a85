"""Every example of the README runs as written, in the order the README gives them, in one
scratch folder laid out like a fresh clone with `corpus.txt` (a copy of the sample corpus)
at its root.

- ```python blocks share one namespace, as one reader's session would. A block with an
  `if __name__ == "__main__":` part is a program (worker processes need to import it), so it
  runs as a script of its own. A top-level expression followed by `# value`, where the
  value (or its part before a ", " or " (" of prose) is a Python literal, is checked: the
  expression's value must equal it (or its repr be the comment). `# SomeError: ...` means
  the expression must raise that error. Comment lines that end a block show what it
  prints, and are checked too.
- ```sh blocks run with `bash -e` with this interpreter's `python` and `quorvel` first on
  PATH.
- ```text and other fences are not run.
- A block that imports an optional package (or runs a recipe that does) is skipped where the
  package is missing, and so are the blocks after it under the same heading; such blocks
  import everything they use themselves.

One test per block, named by its heading and its place under it. A block runs after every
block before it (in one pass, kept for the whole module), so selecting one test runs its
predecessors first; a failure says which earlier block failed too."""
import ast
import builtins
import contextlib
import importlib.util
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
SAMPLE_CORPUS = ROOT / "examples" / "sample_corpus.txt"
# What a fresh clone holds that the README's blocks refer to.
CLONE_FOLDERS = ("examples", "recipes")
# Packages that quorvel does not need; a block that uses one is skipped without it.
OPTIONAL = {"numpy", "pyarrow", "polars", "datasets", "dask", "distributed"}

if not README.is_file() or not all((ROOT / folder).is_dir() for folder in CLONE_FOLDERS):
    pytest.skip("README.md, examples/ and recipes/ are not beside the tests", allow_module_level=True)


class Block:
    def __init__(self, language, code, heading, index, line):
        self.language = language  # "python" or "sh"
        self.code = code
        self.heading = heading    # the heading the block is under
        self.index = index        # its place among the runnable blocks under that heading
        self.line = line          # the README line of its first line of code

    @property
    def name(self):
        words = re.sub(r"[^\w]+", "-", self.heading.lstrip("#").strip().lower()).strip("-")
        return f"{words}-{self.index}"


def readme_blocks():
    blocks, heading, under_heading = [], "top", 0
    lines = README.read_text(encoding="utf-8").splitlines()
    number = 0
    while number < len(lines):
        line = lines[number]
        if line.startswith("#"):
            heading, under_heading = line, 0
        fence = re.match(r"```(\w*)\s*$", line)
        if fence:
            end = lines.index("```", number + 1)
            if fence.group(1) in ("python", "sh"):
                under_heading += 1
                blocks.append(Block(fence.group(1), "\n".join(lines[number + 1:end]) + "\n", heading,
                                    under_heading, number + 2))
            number = end
        number += 1
    return blocks


BLOCKS = readme_blocks()


def imported_modules(source):
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            names.add(node.module.split(".")[0])
    return names


def optional_needs(block):
    """The optional packages a block uses: its own imports, or those of the programs of
    this repository a shell block runs."""
    if block.language == "python":
        return imported_modules(block.code) & OPTIONAL
    needs = set()
    for program in re.findall(r"python3? ((?:recipes|examples)/\w+\.py)", block.code):
        needs |= imported_modules((ROOT / program).read_text(encoding="utf-8")) & OPTIONAL
    return needs


def expected_value(comment):
    """The value a `# comment` shows, or None when it shows none: the comment, or its
    part before a ", " or " (" of prose, read as a Python literal."""
    candidates = [comment] + [comment[:m.start()] for m in re.finditer(r", | \(", comment)]
    for candidate in candidates:
        try:
            return (ast.literal_eval(candidate),)
        except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
            continue
    return None


def run_python(block, namespace):
    """Runs the block's statements one by one, checking `# value` comments; when the block
    ends in comment lines, what it printed must be those lines."""
    source_lines = block.code.splitlines()
    tree = ast.parse(block.code, filename="README.md")
    shown = [line.strip()[1:].strip() for line in source_lines[tree.body[-1].end_lineno:] if line.strip()]
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        run_statements(block, tree, source_lines, namespace)
    if shown and printed.getvalue():
        assert [line.strip() for line in printed.getvalue().splitlines()] == shown, f"README.md line {block.line}"


def run_statements(block, tree, source_lines, namespace):
    for statement in tree.body:
        code = compile(ast.Module(body=[statement], type_ignores=[]), f"README.md:{block.line}", "exec")
        last = source_lines[statement.end_lineno - 1]
        rest = last[statement.end_col_offset:].strip()
        comment = rest[1:].strip() if rest.startswith("#") else ""
        if not isinstance(statement, ast.Expr) or not comment:
            exec(code, namespace)
            continue
        where = f"README.md line {block.line + statement.lineno - 1}: {last.strip()}"
        error = re.match(r"(\w+Error)\b", comment)
        if error:
            with pytest.raises(getattr(builtins, error.group(1))):
                eval(compile(ast.Expression(statement.value), where, "eval"), namespace)
            continue
        value = eval(compile(ast.Expression(statement.value), where, "eval"), namespace)
        expected = expected_value(comment)
        if expected is not None and repr(value) != comment:
            assert value == expected[0], f"{where}\n  gives {value!r}"


def run_program(block, scratch):
    script = scratch / f"readme_line_{block.line}.py"
    script.write_text(block.code, encoding="utf-8")
    done = subprocess.run([sys.executable, script.name], cwd=scratch, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"README.md line {block.line}: exit {done.returncode}\n{done.stdout}{done.stderr}"


def run_shell(block, scratch, environment):
    if "quorvel " in block.code and shutil.which("quorvel", path=environment["PATH"]) is None:
        pytest.skip("the quorvel command is not installed beside this interpreter")
    done = subprocess.run(["bash", "-e", "-c", block.code], cwd=scratch, env=environment, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, f"README.md line {block.line}: exit {done.returncode}\n{done.stdout}{done.stderr}"


class Session:
    """The blocks run so far, in README order, in one scratch folder and one namespace."""

    def __init__(self, scratch):
        self.scratch = scratch
        shutil.copy(SAMPLE_CORPUS, scratch / "corpus.txt")
        for folder in CLONE_FOLDERS:
            (scratch / folder).symlink_to(ROOT / folder, target_is_directory=True)
        # `python` is this interpreter, wherever it lives; `quorvel` the command installed
        # beside it.
        bin_folder = scratch.parent / (scratch.name + "-bin")
        bin_folder.mkdir()
        (bin_folder / "python").write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
        (bin_folder / "python").chmod(0o755)
        path = [str(bin_folder), sysconfig.get_path("scripts"), os.path.dirname(sys.executable),
                os.environ.get("PATH", "")]
        self.environment = dict(os.environ, PATH=os.pathsep.join(path))
        self.namespace = {"__name__": "readme"}
        self.done = 0          # blocks run so far
        self.failed = []       # names of the blocks that failed
        self.skipped_headings = set()  # headings under which a block was skipped
        self.outcomes = {}     # block name -> the exception it ended with, if any

    def run(self, block):
        needs = sorted(name for name in optional_needs(block) if importlib.util.find_spec(name) is None)
        if needs:
            pytest.skip(f"needs {', '.join(needs)}")
        if block.heading in self.skipped_headings:
            pytest.skip(f"follows a skipped block under {block.heading!r}")
        if block.language == "sh":
            run_shell(block, self.scratch, self.environment)
        elif re.search(r"^if __name__ == .__main__.:", block.code, re.M):
            run_program(block, self.scratch)
        else:
            here = os.getcwd()
            os.chdir(self.scratch)
            try:
                run_python(block, self.namespace)
            finally:
                os.chdir(here)

    def run_to(self, position):
        """Runs the blocks before `position` not run yet, then the block there."""
        while self.done <= position:
            block = BLOCKS[self.done]
            self.done += 1
            try:
                self.run(block)
            except BaseException as error:
                self.outcomes[block.name] = error
                if isinstance(error, pytest.skip.Exception):
                    self.skipped_headings.add(block.heading)
                else:
                    self.failed.append(block.name)
        error = self.outcomes.get(BLOCKS[position].name)
        if error is not None:
            earlier = [name for name in self.failed if name != BLOCKS[position].name]
            if earlier and not isinstance(error, pytest.skip.Exception):
                raise AssertionError(f"{error}\n(earlier blocks failed too: {', '.join(earlier)})") from error
            raise error


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    return Session(tmp_path_factory.mktemp("readme"))


def test_every_block_is_named_once():
    names = [block.name for block in BLOCKS]
    assert len(names) == len(set(names))
    assert any(block.language == "sh" for block in BLOCKS) and any(block.language == "python" for block in BLOCKS)


@pytest.mark.parametrize("position", range(len(BLOCKS)), ids=[block.name for block in BLOCKS])
def test_block(session, position):
    session.run_to(position)


def test_value_comments_are_read():
    """The checking itself: a literal comment is the value, prose after it is not."""
    assert expected_value("[1, 2]") == ([1, 2],)
    assert expected_value('1, the id of "<unk>"') == (1,)
    assert expected_value("'ab' (two bytes)") == ("ab",)
    assert expected_value("[ids]") is None and expected_value("memoryview of int32 ids") is None
    namespace = {}
    run_python(Block("python", "x = 2\nx + 1  # 3\n", "# t", 1, 1), namespace)
    with pytest.raises(AssertionError):
        run_python(Block("python", "x = 2\nx + 1  # 4\n", "# t", 1, 1), namespace)
    with pytest.raises(pytest.fail.Exception):
        run_python(Block("python", "int('1')  # ValueError: not a number\n", "# t", 1, 1), namespace)
    run_python(Block("python", "print(x, 'a')\n# 2 a\n", "# t", 1, 1), namespace)
    with pytest.raises(AssertionError):
        run_python(Block("python", "print(x, 'b')\n# 2 a\n", "# t", 1, 1), namespace)
