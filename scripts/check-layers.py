#!/usr/bin/env python3
"""loadrun's stages depend one way: fails on any include in loadrun/src that goes against the
matrix below (and on a source file outside the stage folders), naming the file and the line, and
when the stages' libraries (cmake/loadrun_stages.cmake) may link other stages than these."""
import pathlib
import re
import sys

# Which folders each stage may include, besides itself. model/ and util/ are the floor.
ALLOWED = {
    "util": set(),
    "model": {"util"},
    "measure": {"model", "util"},
    "engine": {"measure", "model", "util"},
    "figures": {"model", "util"},
    "report": {"figures", "model", "util"},
    "cli": {"engine", "measure", "figures", "report", "model", "util"},
}

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
src = root / "loadrun" / "src"
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
faults = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".cpp", ".hpp"):
        continue
    rel = path.relative_to(src)
    stage = rel.parts[0] if len(rel.parts) > 1 else None
    if stage not in ALLOWED:
        faults.append(f"{rel}: not in a stage folder ({', '.join(sorted(ALLOWED))})")
        continue
    for number, line in enumerate(path.read_text().splitlines(), 1):
        m = include.match(line)
        if not m:
            continue
        target = m.group(1).split("/")[0]
        if target in ALLOWED and target != stage and target not in ALLOWED[stage]:
            faults.append(f"{rel}:{number}: {stage}/ may not include {m.group(1)}")
# The libraries link by the same rows.
linked = re.compile(r"^set\(loadrun_stage_uses_(\w+)\s*([^)]*)\)", re.M)
stages_cmake = root / "cmake" / "loadrun_stages.cmake"
rows = {m.group(1): set(m.group(2).replace('""', "").split()) for m in linked.finditer(stages_cmake.read_text())}
for stage in sorted(set(rows) | set(ALLOWED)):
    if rows.get(stage) != ALLOWED.get(stage):
        faults.append(f"{stages_cmake.relative_to(root)}: {stage} may link {sorted(rows.get(stage, []))}, "
                      f"but include {sorted(ALLOWED.get(stage, []))}")
if faults:
    print("loadrun's stages: includes against the one-way order (CONTRIBUTING.md):", file=sys.stderr)
    for f in faults:
        print("  " + f, file=sys.stderr)
    sys.exit(1)
print("loadrun's stages: every include goes one way")
