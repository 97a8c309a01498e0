#!/usr/bin/env python3
"""Refuses a JSON library parse outside src/base.

Text from outside the program (pages' arguments and headers, the second start's line,
answers of the website, the providers and LAN hosts, settings and state files) is read
only through the bounded readers of src/base/json_strict: a size cap before parsing, a
depth bound while parsing. The JSON library copies, compares and prints its values
recursively, so a value that skipped those readers can run the stack out once it is
printed; a value that passed them cannot. Refused outside src/base, then:

- any of the library's own entry points that turn text or bytes into a value (`parse`,
  `accept`, `sax_parse`, the binary formats' `from_*`), whatever the type is called;
- the `_json` literals, and `using namespace nlohmann`, which would hide such a call;
- a round trip through the library's printer and parser, a recursive print of a value
  that is then read again without a bound (`X::parse(y.dump())`).

A reviewed exception goes into ALLOWED with its reason; an entry that no longer matches
anything fails too, so the list cannot outlive its reasons.
Exit 1 with one line per finding.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
BASE = SRC / "base"

ENTRY = r"(?:parse|accept|sax_parse|from_msgpack|from_cbor|from_bson|from_ubjson|from_bjdata)"
PATTERNS = [
    # json::parse, Json::parse, OrderedJson::parse, nlohmann::ordered_json::parse, ...
    (re.compile(r"\b\w*(?:json|Json|JSON)\w*\s*::\s*" + ENTRY + r"\s*\("), "a JSON library parse"),
    (re.compile(r"\bbasic_json\s*<[^;]*>\s*::\s*" + ENTRY + r"\s*\("), "a JSON library parse"),
    (re.compile(r"\bfrom_(?:msgpack|cbor|bson|ubjson|bjdata)\s*\("), "a JSON library parse of a binary form"),
    (re.compile(r"\b_json(?:_pointer)?\b"), "a JSON literal, parsed by the library"),
    (re.compile(r"\busing\s+namespace\s+nlohmann\b"), "using namespace nlohmann hides the library's parse"),
    (re.compile(r"\bparse\s*\([^;]*\.dump\s*\("), "a recursive print read back by the library"),
]

# (path below the repository, text on the line, reason). Reviewed exceptions only.
ALLOWED = []

# Lines the patterns must find, and lines they must leave alone: a pattern that stops
# finding what it was written for fails here before it passes a real file.
MUST_FIND = [
    'auto j = nlohmann::json::parse(text, nullptr, false);',
    'Json args = Json::parse(json, nullptr, false);',
    'r.result = nlohmann::ordered_json::parse(result->dump());',
    'auto v = OrderedJson::parse(s);',
    'json j = json::parse(line);',
    'bool ok = json::accept(text);',
    'json::sax_parse(text, &sax);',
    'auto v = nlohmann::basic_json<std::map>::parse(text);',
    'auto v = json::from_msgpack(bytes);',
    'auto v = from_cbor(bytes);',
    'auto v = "{\\"a\\":1}"_json;',
    'using namespace nlohmann;',
    'x = parse(y.dump());',
]
MUST_PASS = [
    'auto v = parse_json_within(text, page_arguments_bounds);',
    'auto v = parse_settings_json(*text);',
    'auto ip = net::IpAddress::parse(host);',
    'call.answer->json_text(out.dump());',
    'auto url = gate::parse_gate_url(*call.url);',
]


def code_of(line):
    """The line without its string literals' contents and its // comment."""
    line = re.sub(r'"(?:[^"\\]|\\.)*"', '""', line)
    return line.split("//", 1)[0]


def findings(line):
    code = code_of(line)
    # A literal's suffix follows the closing quote that code_of keeps.
    return [why for pattern, why in PATTERNS if pattern.search(code)]


def self_test():
    bad = [f"check-outside-json: the patterns miss: {line}" for line in MUST_FIND if not findings(line)]
    bad += [f"check-outside-json: the patterns refuse: {line}" for line in MUST_PASS if findings(line)]
    return bad


def main():
    bad = self_test()
    used = set()
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".c") or BASE in path.parents:
            continue
        rel = path.relative_to(ROOT).as_posix()
        in_block_comment = False
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if in_block_comment:
                if "*/" not in line:
                    continue
                line = line.split("*/", 1)[1]
                in_block_comment = False
            if "/*" in code_of(line) and "*/" not in line.split("/*", 1)[1]:
                in_block_comment = True
                line = line.split("/*", 1)[0]
            for why in findings(line):
                allowed = [i for i, (p, text, _) in enumerate(ALLOWED) if p == rel and text in line]
                if allowed:
                    used.update(allowed)
                    continue
                bad.append(f"{rel}:{n}: {why} outside src/base; read it through base/json_strict")
    for i, (p, text, _) in enumerate(ALLOWED):
        if i not in used:
            bad.append(f"check-outside-json: the allowed exception {p}: {text!r} matches nothing")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
