#!/usr/bin/env python3
"""Lists the functions of loadrun/src longer than a bound, longest first.

A function's length is the lines from the one that opens its body to the one that closes it,
its lambdas and local classes included. The C++ is read with its comments, strings and
character literals blanked out; a body is a brace that follows a parameter list at namespace or
class scope (not a control statement's, an initializer's or a type's).

  long-functions.py [--over N] [--check] [--allowed FILE] [ROOT]

--check fails (status 1) when a function over N lines is not named in the allowed file (one
"path:function" a line, '#' for a comment): units waiting to be split are listed there, so that
no new one joins them; an entry that is no longer over N is reported, so that the list shrinks.
"""
import argparse
import pathlib
import re
import sys

CONTROL = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype", "requires"}


def blanked(text):
    """The text with comments, strings and character literals turned into spaces, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator: 1'000
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def name_of(head):
    """The function's name from the text before its body, or None when it opens no function."""
    head = head.strip()
    if not head or head.startswith("#"):
        return None
    words = re.findall(r"[A-Za-z_]\w*", head)
    if not words or words[0] in ("namespace", "class", "struct", "union", "enum", "extern"):
        return None
    if re.search(r"(^|[^=!<>])=\s*$", head) or head.endswith(","):  # an initializer
        return None
    # The parameter list: the last parenthesis group that is not a trailing specifier's.
    stripped = re.sub(r"\s*(const|noexcept|override|final|mutable|->\s*[\w:<>,\s&*]+)\s*$", "", head)
    depth, close = 0, None
    for k in range(len(stripped) - 1, -1, -1):
        ch = stripped[k]
        if ch == ")":
            if depth == 0 and close is None:
                close = k
            depth += 1
        elif ch == "(":
            depth -= 1
            if depth == 0 and close is not None:
                before = stripped[:k].rstrip()
                m = re.search(r"((?:[A-Za-z_]\w*\s*::\s*)*~?[A-Za-z_]\w*|operator\s*\S+)\s*$", before)
                if not m:
                    return None
                name = re.sub(r"\s+", "", m.group(1))
                if name.split("::")[-1] in CONTROL:
                    return None
                return name
    # A constructor's initializer list: "child::child(...) : a_(b) {"
    return None


def functions(path):
    """(name, first line, line count) of every function body at namespace or class scope."""
    text = blanked(path.read_text())
    found = []
    scopes = []  # for each open brace: "scope" (namespace, class), "function" or "other"
    head_start = 0
    line = 1
    body_line = {}
    for i, ch in enumerate(text):
        if ch == "\n":
            line += 1
        elif ch == "{":
            head = text[head_start:i]
            inside = all(s == "scope" for s in scopes)
            kind = "other"
            if inside:
                # A constructor's initializer list: the name is before the list's colon.
                ctor = re.match(r"(.*?\))\s*:\s*[^:].*$", head, re.S)
                name = name_of(head) or (name_of(ctor.group(1)) if ctor else None)
                if name:
                    kind = "function"
                    body_line[len(scopes)] = (name, line)
                elif re.search(r"\b(namespace|class|struct|union)\b[^;()]*$", head) or re.search(
                    r'extern\s*$', head
                ):
                    kind = "scope"
            scopes.append(kind)
            head_start = i + 1
        elif ch == "}":
            if scopes:
                kind = scopes.pop()
                if kind == "function":
                    name, first = body_line.pop(len(scopes))
                    found.append((name, first, line - first + 1))
            head_start = i + 1
        elif ch == ";":
            head_start = i + 1
        elif ch == ":" and scopes and scopes[-1] == "scope":
            # "public:" ends a head; a "::" does not.
            if text[i - 1 : i] != ":" and text[i + 1 : i + 2] != ":":
                prev = text[head_start:i].strip()
                if prev in ("public", "private", "protected"):
                    head_start = i + 1
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--over", type=int, default=100)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--allowed", default=None)
    parser.add_argument("root", nargs="?", default=None)
    args = parser.parse_args()
    repo = pathlib.Path(__file__).resolve().parent.parent
    root = pathlib.Path(args.root) if args.root else repo / "loadrun" / "src"
    long = []
    for path in sorted(root.rglob("*.[ch]pp")):
        rel = path.relative_to(root).as_posix()
        for name, first, count in functions(path):
            if count > args.over:
                long.append((count, rel, first, name))
    long.sort(key=lambda e: (-e[0], e[1], e[2]))
    for count, rel, first, name in long:
        print(f"{count:5d}  {rel}:{first}  {name}")
    if not args.check:
        return 0
    allowed_file = pathlib.Path(args.allowed) if args.allowed else repo / "scripts" / "long-functions.allowed"
    allowed = set()
    if allowed_file.exists():
        for entry in allowed_file.read_text().splitlines():
            entry = entry.split("#", 1)[0].strip()
            if entry:
                allowed.add(entry)
    named = {f"{rel}:{name}" for _, rel, _, name in long}
    status = 0
    for count, rel, first, name in long:
        if f"{rel}:{name}" not in allowed:
            print(f"{rel}:{first}: {name} has {count} lines, over {args.over}: split it by what it does",
                  file=sys.stderr)
            status = 1
    for entry in sorted(allowed - named):
        print(f"{allowed_file.name}: {entry} is no longer over {args.over} lines: take it off the list",
              file=sys.stderr)
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
