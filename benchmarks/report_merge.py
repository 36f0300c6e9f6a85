"""A run of some sections only (`run.py --section`, or `--only` without the figures of the
others) rewrites those sections of the existing results.md and keeps the others as they
are: the report is cut into blocks at its "## " headings, the sections measured replace
their blocks (or are inserted in the report's order), and the Goals table takes the lines
of the goals of the sections measured, keeps the other goals' lines, and drops the lines
of goals that are no longer stated."""

GOALS = "Goals"
# Said once, after the opening paragraph, by the first merge into a report.
LATER = ("Sections measured later by a run of their own say so under their heading (command, date, "
         "commit, load average): their figures and goals replaced that section's; the other sections "
         "keep the figures of the run named above.")
# Blocks that always close the report, after every section.
CLOSING = ("How the plain rules' costs were estimated", "Reproduce")


def _blocks(text):
    """[(title, lines)]: the lines before the first heading under title None, then each
    "## " heading's block (its heading line included)."""
    blocks = [(None, [])]
    for line in text.rstrip("\n").split("\n"):
        if line.startswith("## "):
            blocks.append((line[3:].strip(), []))
        blocks[-1][1].append(line)
    return blocks


def _goal_text(line):
    """The goal a line of the Goals table states, or None for other lines."""
    if not line.startswith("| ") or line.startswith("| goal |") or line.startswith("|---"):
        return None
    return line[2:].split(" | ", 1)[0]


def _merge_goals(lines, goal_lines):
    """The Goals block with its table rebuilt from `goal_lines`, [(text, line, fresh)] in
    the order of the goals stated: a fresh line replaces the old one, an old line stays
    for a goal not measured now, a goal with neither gets its new line."""
    old = {_goal_text(line): line for line in lines if _goal_text(line)}
    table = [line if fresh or text not in old else old[text] for text, line, fresh in goal_lines]
    rows = [i for i, line in enumerate(lines) if line.startswith("|")]
    if not rows:
        return lines
    start, end = rows[0], rows[-1] + 1
    return lines[:start] + lines[start:start + 2] + table + lines[end:]


def merge(old_text, order, sections, goal_lines):
    """The report `old_text` with the blocks of `sections` ({title: lines}) put in place,
    in the order of the section titles `order`, and its Goals table merged."""
    blocks = _blocks(old_text)
    titles = [title for title, _ in blocks]
    for title, lines in sections.items():
        if title in titles:
            blocks[titles.index(title)] = (title, lines)
            continue
        if title not in order:  # a closing block the old report lacks
            blocks.append((title, lines))
            titles.append(title)
            continue
        # After the last block of a section that comes before it, else before the closing blocks.
        earlier = [t for t in order[:order.index(title)] if t in titles]
        if earlier:
            at = titles.index(earlier[-1]) + 1
        else:
            at = next((titles.index(t) for t in CLOSING if t in titles), len(blocks))
        blocks.insert(at, (title, lines))
        titles.insert(at, title)
    blocks = [(title, _merge_goals(lines, goal_lines) if title == GOALS else lines) for title, lines in blocks]
    opening = blocks[0][1]
    if LATER not in opening:
        at = next((i for i, line in enumerate(opening) if line.startswith("Written by")), len(opening) - 1)
        opening[at + 1:at + 1] = ["", LATER]
    return "\n".join(line for _, lines in blocks for line in lines).rstrip("\n") + "\n"
