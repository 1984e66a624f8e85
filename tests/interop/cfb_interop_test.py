"""Compound files: what we write is read by olefile and the npm package cfb; what they
(and the corpus) hold is read by us the same way.

Environment: CFB_TOOL (our cfb program), NODE_MODULES (folder with npm's cfb), CORPUS_DIR.
A missing reader is reported with "SKIPPED:" and the cases that need it are left out."""
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import unittest

CFB = os.environ["CFB_TOOL"]
HERE = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.environ.get("NODE_MODULES", "")
CORPUS = os.environ.get("CORPUS_DIR", "")

try:
    import olefile
except ImportError:
    olefile = None

HAVE_NODE = bool(NODE_MODULES) and os.path.isdir(os.path.join(NODE_MODULES, "cfb"))


def make_tree(root, layout):
    """layout: list of (relative path, size); folders are made as needed."""
    rng = random.Random(len(layout))
    for rel, size in layout:
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(bytes(rng.getrandbits(8) for _ in range(size)) if size < 100000 else os.urandom(size))


def tree_streams(root):
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            full = os.path.join(folder, name)
            with open(full, "rb") as f:
                out[os.path.relpath(full, root)] = f.read()
    return out


def tree_storages(root):
    return {os.path.relpath(folder, root) for folder, _, _ in os.walk(root) if folder != root}


def sha(data):
    return hashlib.sha256(data).hexdigest()


TREES = {
    "small": [("a", 10), ("b", 0), ("c", 100)],
    "mini_only": [("s%02d" % i, 10 + i * 80) for i in range(50)],
    "large_difat": [("big", 9 * 1024 * 1024), ("note", 5)],
    "many_storages": [("store%03d/%s" % (i, n), 30 + i) for i in range(300) for n in ("Contents", "Extra")],
    "nested": [("x/y/z/deep", 5000), ("x/top", 4096), ("x/y/mid", 4095)],
}


class CfbInterop(unittest.TestCase):
    def run_cfb(self, *args):
        return subprocess.run([CFB, *args], capture_output=True)

    def write_ours(self, tmp, name):
        tree = os.path.join(tmp, name)
        make_tree(tree, TREES[name])
        out = os.path.join(tmp, name + ".cfb")
        result = self.run_cfb("create", out, tree)
        self.assertEqual(result.returncode, 0, result.stderr)
        return tree, out

    @unittest.skipUnless(olefile, "python3-olefile is not installed")
    def test_olefile_reads_what_we_write(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in TREES:
                tree, out = self.write_ours(tmp, name)
                ole = olefile.OleFileIO(out)
                streams = {"/".join(p): ole.openstream(p).read() for p in ole.listdir(streams=True, storages=False)}
                storages = {"/".join(p) for p in ole.listdir(streams=False, storages=True)}
                self.assertEqual(streams, tree_streams(tree), name)
                self.assertEqual(storages, tree_storages(tree), name)
                ole.close()

    @unittest.skipUnless(HAVE_NODE, "npm package cfb is not installed")
    def test_npm_cfb_reads_what_we_write(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in TREES:
                tree, out = self.write_ours(tmp, name)
                listed = json.loads(self.node("list", out))
                self.assertEqual(listed, {p: sha(d) for p, d in tree_streams(tree).items()}, name)

    @unittest.skipUnless(HAVE_NODE, "npm package cfb is not installed")
    def test_we_read_what_npm_cfb_writes(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("small", "nested", "mini_only"):
                tree = os.path.join(tmp, name)
                make_tree(tree, TREES[name])
                theirs = os.path.join(tmp, name + ".npm.cfb")
                self.node("write", theirs, tree)
                unpacked = os.path.join(tmp, name + ".out")
                result = self.run_cfb("extract", theirs, unpacked)
                self.assertEqual(result.returncode, 0, result.stderr)
                ours = {p: d for p, d in tree_streams(unpacked).items() if not p.startswith("\x01Sh33tJ5")}
                self.assertEqual(ours, tree_streams(tree), name)

    @unittest.skipUnless(olefile and os.path.isdir(CORPUS), "python3-olefile or the corpus is missing")
    def test_corpus_reads_as_olefile_reads_it(self):
        compared = 0
        with tempfile.TemporaryDirectory() as tmp:
            for folder, _, files in os.walk(CORPUS):
                for name in sorted(files):
                    if name.endswith(".md"):
                        continue
                    path = os.path.join(folder, name)
                    unpacked = os.path.join(tmp, name)
                    result = self.run_cfb("extract", path, unpacked)
                    # Damaged files may be refused, but only with a message, never a crash.
                    self.assertIn(result.returncode, (0, 1), name)
                    if result.returncode != 0:
                        self.assertTrue(result.stderr, name)
                        continue
                    ole = olefile.OleFileIO(path)
                    streams = {"/".join(p): ole.openstream(p).read() for p in ole.listdir()}
                    ole.close()
                    self.assertEqual(tree_streams(unpacked), streams, name)
                    compared += 1
        self.assertGreaterEqual(compared, 30)

    def node(self, *args):
        env = dict(os.environ, NODE_PATH=NODE_MODULES)
        result = subprocess.run(["node", os.path.join(HERE, "cfb_node.js"), *args], capture_output=True, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout


if __name__ == "__main__":
    missing = [what for what, ok in (("python3-olefile", olefile), ("npm cfb", HAVE_NODE), ("corpus", os.path.isdir(CORPUS))) if not ok]
    if missing:
        print("SKIPPED: some cases need " + ", ".join(missing))
    unittest.main(verbosity=2)
