"""quorvel.__version__ is the installed package's version, which pyproject.toml sets."""
import importlib.metadata
import pathlib
import re

import quorvel

PYPROJECT = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"


def test_the_version_is_the_package_version():
    assert isinstance(quorvel.__version__, str)
    assert quorvel.__version__ == importlib.metadata.version("quorvel")
    if PYPROJECT.is_file():
        (declared,) = re.findall(r'^version = "([^"]+)"$', PYPROJECT.read_text(encoding="utf-8"), re.M)
        assert quorvel.__version__ == declared
