"""A corpus as the tasks hand it to an encoder: the whole text or its lines, as new str
objects."""


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def fresh(text):
    """An equal str that is a new object: CPython caches a str's UTF-8 form on first use,
    and every run should pay for that conversion as a first call does."""
    return text[:1] + text[1:] if text else ""


def lines(text):
    return text.split("\n")


def total_length(out, whole):
    """The length of what a call made from the whole text, or the sum of the lengths of
    what it made from each line."""
    return len(out) if whole else sum(len(x) for x in out)
