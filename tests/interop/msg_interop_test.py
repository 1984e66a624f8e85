"""Outlook item files (.msg): what we write is read by the npm package @kenjiuno/msgreader and
by msgconvert (Email::Outlook::Message) with the same subject, body, recipients, attachment
names and bytes and embedded subject; every file of the corpus is read by us as msgreader
reads it, also after an import into a store and an export from it.

Environment: MSG_PROBE (tests/interop/msg_probe), STORE_TOOL, NODE_MODULES (folder with
@kenjiuno/msgreader), CORPUS_DIR. A missing reader is reported with "SKIPPED:" and the cases
that need it are left out."""
import email
import email.policy
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

PROBE = os.environ["MSG_PROBE"]
STORE = os.environ.get("STORE_TOOL", "")
HERE = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.environ.get("NODE_MODULES", "")
CORPUS = os.path.join(os.environ.get("CORPUS_DIR", ""), "msg")

HAVE_NODE = bool(NODE_MODULES) and os.path.isdir(os.path.join(NODE_MODULES, "@kenjiuno", "msgreader"))
MSGCONVERT = shutil.which("msgconvert")
HAVE_CORPUS = os.path.isdir(CORPUS)


def msgreader(path):
    env = dict(os.environ, NODE_PATH=NODE_MODULES)
    out = subprocess.run(["node", os.path.join(HERE, "msg_node.js"), "summary", path], env=env,
                         check=True, capture_output=True)
    return json.loads(out.stdout)


def ours(path):
    out = subprocess.run([PROBE, "summary", path], check=True, capture_output=True)
    return json.loads(out.stdout)


def pattern(size):
    """The bytes msg_probe puts into report.pdf."""
    state, out = 12345, bytearray(size)
    for i in range(size):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (state >> 16) & 0xFF
    return bytes(out)


def comparable(summary):
    """What two readers must agree on: subject, class, recipient names, attachment names and
    sizes, embedded subjects."""
    attachments = []
    for a in summary["attachments"]:
        if "embeddedSubject" in a:
            attachments.append(("embedded", a["embeddedSubject"]))
        else:
            attachments.append((a["name"], a["size"]))
    return {
        "subject": summary["subject"],
        "messageClass": summary["messageClass"],
        "recipients": [r["name"] for r in summary["recipients"]],
        "attachments": attachments,
    }


def normalized(text):
    return text.replace("\r\n", "\n").strip()


# msgreader turns 8-bit strings into text byte by byte (as Latin-1), whatever the message's
# code page; such a string agrees with ours when its bytes are ours in some code page.
CODE_PAGES = ("cp1252", "cp1250", "cp1251", "cp1253", "cp932", "cp936", "cp949", "cp950", "big5")


def same_text(ours_text, theirs_text):
    if ours_text == theirs_text:
        return True
    try:
        raw = theirs_text.encode("latin-1")
    except UnicodeEncodeError:
        return False
    for code_page in CODE_PAGES:
        try:
            if ours_text.encode(code_page) == raw:
                return True
        except UnicodeEncodeError:
            pass
    return False


def agree(ours_value, theirs_value):
    """comparable() results, strings compared with same_text."""
    if isinstance(ours_value, str) and isinstance(theirs_value, str):
        return same_text(ours_value, theirs_value)
    if isinstance(ours_value, dict) and isinstance(theirs_value, dict):
        return ours_value.keys() == theirs_value.keys() and all(
            agree(ours_value[k], theirs_value[k]) for k in ours_value)
    if isinstance(ours_value, (list, tuple)) and isinstance(theirs_value, (list, tuple)):
        return len(ours_value) == len(theirs_value) and all(
            agree(a, b) for a, b in zip(ours_value, theirs_value))
    return ours_value == theirs_value


def undo_double_utf8(text):
    """msgconvert prints a single-part body it has encoded already as if it were text (its
    "Wide character in print" warning), so its UTF-8 comes out encoded twice."""
    try:
        return text.encode("latin-1").decode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError):
        return text


class OursReadByOthers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="msg-samples-")
        subprocess.run([PROBE, "samples", cls.dir], check=True)
        with open(os.path.join(cls.dir, "expected.json"), encoding="utf-8") as f:
            cls.expected = json.load(f)
        cls.report_sha = hashlib.sha256(pattern(100 * 1024)).hexdigest()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_msgreader_reads_what_we_write(self):
        if not HAVE_NODE:
            print("SKIPPED: @kenjiuno/msgreader is not installed")
            return
        for name, expected in self.expected.items():
            with self.subTest(file=name):
                theirs = msgreader(os.path.join(self.dir, name))
                self.assertEqual(comparable(theirs), comparable(expected))
                self.assertEqual(normalized(theirs["body"]), normalized(expected["body"]))
                for a in theirs["attachments"]:
                    if a.get("name") == "report.pdf":
                        self.assertEqual(a["sha256"], self.report_sha)

    def test_msgconvert_reads_what_we_write(self):
        if not MSGCONVERT:
            print("SKIPPED: msgconvert is not installed")
            return
        for name, expected in self.expected.items():
            with self.subTest(file=name):
                eml = os.path.join(self.dir, name + ".eml")
                subprocess.run([MSGCONVERT, "--outfile", eml, os.path.join(self.dir, name)],
                               check=True, capture_output=True)
                with open(eml, "rb") as f:
                    mail = email.message_from_binary_file(f, policy=email.policy.default)
                self.assertEqual(str(mail["subject"]), expected["subject"])
                body = mail.get_body(preferencelist=("plain",))
                self.assertIsNotNone(body)
                self.assertEqual(normalized(undo_double_utf8(body.get_content())),
                                 normalized(expected["body"]))
                visible = str(mail.get("to", "")) + str(mail.get("cc", ""))
                for r in expected["recipients"][:2]:  # To and Cc; Bcc is not in the headers
                    self.assertIn(r["name"], visible)
                self.check_parts(mail, expected)

    def test_msgreader_reads_our_recurrence_as_written(self):
        """The weekly series with a changed and a deleted occurrence: its value is in the file
        byte for byte (read with the cfb package) and msgreader finds the same pattern."""
        if not HAVE_NODE:
            print("SKIPPED: @kenjiuno/msgreader is not installed")
            return
        with open(os.path.join(self.dir, "recurrence.json"), encoding="utf-8") as f:
            ours_recur = json.load(f)
        env = dict(os.environ, NODE_PATH=NODE_MODULES)
        out = subprocess.run(["node", os.path.join(HERE, "msg_node.js"), "recur",
                              os.path.join(self.dir, "recurring.msg")],
                             env=env, check=True, capture_output=True)
        theirs = json.loads(out.stdout)
        self.assertIn(ours_recur["blob"], theirs["streams"].values())
        recur = theirs["apptRecur"]
        self.assertIsNotNone(recur)
        pattern = recur["recurrencePattern"]
        for field in ("recurFrequency", "patternType", "period", "endType", "occurrenceCount",
                      "startDate", "endDate", "deletedInstanceDates", "modifiedInstanceDates"):
            self.assertEqual(pattern[field], ours_recur[field], field)
        self.assertEqual(recur["startTimeOffset"], ours_recur["startTimeOffset"])
        self.assertEqual(recur["endTimeOffset"], ours_recur["endTimeOffset"])
        self.assertEqual(len(recur["exceptionInfo"]), 1)
        exception = recur["exceptionInfo"][0]
        for field, value in ours_recur["exception"].items():
            self.assertEqual(exception[field], value, field)

    def check_parts(self, mail, expected):
        files = {}
        inner = []
        for part in mail.walk():
            if part.get_content_type() == "message/rfc822":
                inner.append(str(part.get_payload()[0]["subject"]))
            elif part.get_filename():
                files[part.get_filename()] = part.get_payload(decode=True)
        for a in expected["attachments"]:
            if "embeddedSubject" in a:
                self.assertIn(a["embeddedSubject"], inner)
            else:
                self.assertIn(a["name"], files)
                self.assertEqual(len(files[a["name"]]), a["size"])
                self.assertEqual(hashlib.sha256(files[a["name"]]).hexdigest(), self.report_sha)


class TheirsReadByUs(unittest.TestCase):
    def corpus_files(self):
        return sorted(f for f in os.listdir(CORPUS) if f.endswith((".msg", ".oft")))

    def test_corpus_reads_as_msgreader_reads_it(self):
        if not (HAVE_CORPUS and HAVE_NODE):
            print("SKIPPED: the corpus or @kenjiuno/msgreader is missing")
            return
        for name in self.corpus_files():
            if name.startswith("fuzz_"):
                continue
            with self.subTest(file=name):
                path = os.path.join(CORPUS, name)
                mine, theirs = comparable(ours(path)), comparable(msgreader(path))
                self.assertTrue(agree(mine, theirs), "%s\n!=\n%s" % (mine, theirs))

    def test_damaged_files_fail_cleanly(self):
        if not HAVE_CORPUS:
            print("SKIPPED: the corpus is missing")
            return
        for name in self.corpus_files():
            if not name.startswith("fuzz_"):
                continue
            with self.subTest(file=name):
                result = subprocess.run([PROBE, "summary", os.path.join(CORPUS, name)],
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)

    def test_import_then_export_reads_the_same(self):
        if not (HAVE_CORPUS and HAVE_NODE and STORE):
            print("SKIPPED: the corpus, @kenjiuno/msgreader or the store tool is missing")
            return
        root = tempfile.mkdtemp(prefix="msg-root-")
        env = dict(os.environ, STANDIN_ROOT=root)
        try:
            subprocess.run([STORE, "demo"], env=env, check=True, capture_output=True)
            for name in self.corpus_files():
                if name.startswith("fuzz_"):
                    continue
                with self.subTest(file=name):
                    path = os.path.join(CORPUS, name)
                    imported = subprocess.run([STORE, "import", "\\\\Mailbox - Ann\\Inbox", path],
                                              env=env, check=True, capture_output=True)
                    item = imported.stdout.decode().strip()
                    exported = os.path.join(root, name)
                    subprocess.run([STORE, "export", item, exported], env=env, check=True,
                                   capture_output=True)
                    again, before = comparable(msgreader(exported)), comparable(msgreader(path))
                    self.assertTrue(agree(again, before), "%s\n!=\n%s" % (again, before))
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
