"""Item files written by IItem.SaveToFile: python3-olefile sees the item storage ("Contents"
with the persisted block, the message in "MAPI_DATA"), and the "MAPI_DATA" storage, taken
out by olefile and packed as a file of its own by the npm package cfb, is read by
@kenjiuno/msgreader with the item's subject. Package files: olefile sees exactly "1.0",
"Folders", "Items" and one storage per item named by the MD5 of its ID.

Environment: ITEM_PROBE (tests/interop/item_probe), NODE_MODULES. A missing reader is
reported with "SKIPPED:" and the cases that need it are left out."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

PROBE = os.environ["ITEM_PROBE"]
HERE = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.environ.get("NODE_MODULES", "")
HAVE_NODE = bool(NODE_MODULES) and os.path.isdir(os.path.join(NODE_MODULES, "@kenjiuno", "msgreader")) \
    and os.path.isdir(os.path.join(NODE_MODULES, "cfb"))
try:
    import olefile
except ImportError:
    olefile = None

ITEM_ID = "{6B29FC40-CA47-1067-B31D-00DD010662DA}"
SUBJECT = "Team meeting \u00e9t\u00e9"


def node(*args):
    env = dict(os.environ, NODE_PATH=NODE_MODULES)
    out = subprocess.run(["node", *args], check=True, capture_output=True, env=env)
    return out.stdout.decode("utf-8")


@unittest.skipIf(olefile is None, "python3-olefile is missing")
class ItemFileInterop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.item = os.path.join(cls.dir, "item.kri")
        subprocess.run([PROBE, "save", cls.item, ITEM_ID, SUBJECT], check=True)

    def test_olefile_sees_contents_and_mapi_data(self):
        with olefile.OleFileIO(self.item) as ole:
            entries = ole.listdir(streams=True, storages=True)
            self.assertIn(["Contents"], entries)
            self.assertIn(["MAPI_DATA"], entries)
            self.assertTrue(any(e[0] == "MAPI_DATA" and e[-1].startswith("__substg1.0_0037")
                                for e in entries))
            contents = ole.openstream("Contents").read()
        self.assertEqual(contents[:4], bytes([0x10, 0x07, 0, 0]))
        self.assertIn(ITEM_ID.encode("utf-16-le"), contents)
        self.assertEqual(contents[-4:], bytes(4))  # Action: no action

    def test_msgreader_reads_the_message_taken_out(self):
        if not HAVE_NODE:
            print("SKIPPED: the npm packages cfb and @kenjiuno/msgreader are not installed")
            return
        unpacked = os.path.join(self.dir, "MAPI_DATA")
        with olefile.OleFileIO(self.item) as ole:
            for entry in ole.listdir(streams=True, storages=False):
                if entry[0] != "MAPI_DATA":
                    continue
                target = os.path.join(unpacked, *entry[1:])
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as out:
                    out.write(ole.openstream(entry).read())
        message = os.path.join(self.dir, "taken-out.msg")
        node(os.path.join(HERE, "cfb_node.js"), "write", message, unpacked)
        summary = json.loads(node(os.path.join(HERE, "msg_node.js"), "summary", message))
        self.assertEqual(summary["subject"], SUBJECT)
        self.assertEqual(summary["messageClass"], "IPM.Appointment")


@unittest.skipIf(olefile is None, "python3-olefile is missing")
class PackageFileInterop(unittest.TestCase):
    IDS = ["{6B29FC40-CA47-1067-B31D-00DD010662DA}", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"]

    def test_olefile_sees_the_documented_layout(self):
        root = tempfile.mkdtemp()
        env = dict(os.environ, STANDIN_ROOT=root)
        out = subprocess.run([PROBE, "package", SUBJECT, *self.IDS], check=True,
                             capture_output=True, env=env)
        path = out.stdout.decode("utf-8").strip()
        self.assertEqual(os.path.dirname(path), os.path.join(root, "Temp"))
        self.assertRegex(os.path.basename(path), r"^KRL[0-9A-F]{1,4}\.krl$")
        names = [hashlib.md5(i.encode("ascii")).hexdigest()[:31] for i in self.IDS]
        with olefile.OleFileIO(path) as ole:
            # The package's own levels; "MAPI_DATA" has storages of its own below.
            storages = sorted(e for e in ole.listdir(streams=False, storages=True) if len(e) <= 4)
            streams = ole.listdir(streams=True, storages=False)
            # Each item was written twice: one storage each, holding the later copy.
            expected = [["1.0"], ["1.0", "Folders"], ["1.0", "Items"]]
            for name in names:
                expected += [["1.0", "Items", name], ["1.0", "Items", name, "MAPI_DATA"]]
            self.assertEqual(storages, sorted(expected))
            for name, item_id in zip(names, self.IDS):
                self.assertIn(["1.0", "Items", name, "Contents"], streams)
                contents = ole.openstream(["1.0", "Items", name, "Contents"]).read()
                self.assertIn(item_id.encode("utf-16-le"), contents)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
