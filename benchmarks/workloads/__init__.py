"""What the benchmarks measure: every workload, the report's sections, and the goals.

A workload is one operation (a task of tasks/) of one implementation (engines.IMPLS) on
one input, run in a child process (child.py); its id is "section/what/corpus/impl", and
the rows of one group ("section/what/corpus") are compared with that group's quorvel row.

Each module of this package holds a part of the report: its SECTIONS (title, notes, chart
panel), `declare(rows)`, which adds its workloads to a common.Rows, and `goals(settings)`
where it states goals. To add rows, add them in the module of their section; a new part
of the report is a new module listed in MODULES (and GOAL_MODULES when it has goals). The
runner and the report take everything from here.
"""
from workloads import adversarial, batches, command_line, encoding, growth, tokens, training, vocab_file
from workloads.common import MAIN_CORPORA, Rows, Section, Settings, Workload, size_text, vocab_path  # noqa: F401

# The parts of the report, in the order of its sections.
MODULES = (training, encoding, vocab_file, adversarial, batches, command_line, tokens, growth)
# The parts with goals, in the order the Goals section lists them.
GOAL_MODULES = (encoding, training, adversarial, batches, command_line, tokens, growth)

SECTIONS = [section for module in MODULES for section in module.SECTIONS]


def declare(settings, corpora, work):
    """Every workload, in the report's order, peers included whether installed or not."""
    rows = Rows(settings, corpora, work)
    for module in MODULES:
        module.declare(rows)
    return rows.loads


def goals(settings):
    return [goal for module in GOAL_MODULES for goal in module.goals(settings)]


def unknown_rows(goal_list, loads):
    """The workload ids that goals name but no workload has: a goal with a mistyped row
    would otherwise never be measured."""
    ids = {load.id for load in loads}
    return sorted({row for g in goal_list for row in g.named_rows} - ids)
