#!/usr/bin/env python3
"""The help topics in an installed tree: every topic the program's code opens is installed in
InstDir, and every local link, style sheet and picture of every topic resolves (a link to a
part of a page names an id that page has).

usage: check_help_topics.py SOURCE_DIR BUILD_DIR PLENARA_INSTALL_DIR
Installs BUILD_DIR into a temporary prefix and checks PREFIX/PLENARA_INSTALL_DIR."""
import html.parser
import pathlib
import re
import subprocess
import sys
import tempfile
import urllib.parse


class References(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.targets = []  # (attribute, value)
        self.ids = set()

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name == "id" and value:
                self.ids.add(value)
            if name in ("href", "src") and value is not None:
                self.targets.append((name, value))


def parse(path):
    parser = References()
    parser.feed(path.read_text(encoding="utf-8"))
    return parser


def topics_the_code_opens(source):
    names = set()
    for path in (source / "plenara").rglob("*"):
        if path.suffix in (".cpp", ".h"):
            names.update(re.findall(r'"([A-Za-z0-9_]+\.htm)"', path.read_text(encoding="utf-8")))
    return names


def check(source, inst_dir):
    problems = []
    opened = topics_the_code_opens(source)
    if not opened:
        problems.append("the code opens no help topic (the search found none)")
    for topic in sorted(opened):
        if not (inst_dir / topic).is_file():
            problems.append(f"{topic}: the program opens it, but it is not installed in {inst_dir}")
    topics = sorted(inst_dir.glob("*.htm"))
    for topic in topics:
        for attribute, value in parse(topic).targets:
            url = urllib.parse.urlsplit(value)
            if url.scheme or url.netloc:
                continue  # a web address
            target = topic if not url.path else (topic.parent / urllib.parse.unquote(url.path))
            if not target.resolve().is_file():
                problems.append(f"{topic.name}: {attribute}=\"{value}\" does not resolve")
            elif url.fragment and url.fragment not in parse(target).ids:
                problems.append(f"{topic.name}: {attribute}=\"{value}\" names no id of its page")
    return problems, len(topics)


def main():
    source, build, inst_relative = map(pathlib.Path, sys.argv[1:4])
    with tempfile.TemporaryDirectory() as prefix:
        done = subprocess.run(["cmake", "--install", str(build), "--prefix", prefix],
                              capture_output=True, text=True)
        if done.returncode != 0:
            print(done.stdout + done.stderr)
            print("cmake --install failed")
            return 1
        problems, count = check(source, pathlib.Path(prefix) / inst_relative)
    for problem in problems:
        print(problem)
    print(f"{count} topics checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
