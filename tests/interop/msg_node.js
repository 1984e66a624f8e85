// Reads Outlook item files with the npm package @kenjiuno/msgreader for the interoperability
// tests and the benchmark.
//   node msg_node.js summary FILE       prints JSON: subject, message class, body, recipients
//                                       (name, email), attachments (name, size, sha256, the
//                                       subject of an embedded message)
//   node msg_node.js recur FILE         prints JSON: msgreader's apptRecur, and the bytes (hex)
//                                       of every binary named-property stream, read with the
//                                       cfb package
//   node msg_node.js time N FILE...     parses each file at least N times and 0.3 s after
//                                       warming up; prints JSON {file: ms per parse}
const fs = require("fs");
const crypto = require("crypto");
const MsgReader = require("@kenjiuno/msgreader").default;

function read(file) {
    const bytes = fs.readFileSync(file);
    const reader = new MsgReader(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
    return { reader, data: reader.getFileData() };
}

function summary(file) {
    const { reader, data } = read(file);
    if (data.error) throw new Error(data.error);
    const attachments = (data.attachments || []).map((a) => {
        if (a.innerMsgContent) {
            const inner = a.innerMsgContentFields || {};
            return { name: a.fileName || a.name || "", embeddedSubject: inner.subject || "" };
        }
        const content = Buffer.from(reader.getAttachment(a).content || []);
        return {
            name: a.fileName || a.fileNameShort || "",
            size: content.length,
            sha256: crypto.createHash("sha256").update(content).digest("hex"),
        };
    });
    return {
        subject: data.subject || "",
        messageClass: data.messageClass || "",
        body: data.body || "",
        recipients: (data.recipients || []).map((r) => ({ name: r.name || "", email: r.email || r.smtpAddress || "" })),
        attachments,
    };
}

function recur(file) {
    const { data } = read(file);
    const CFB = require("cfb");
    const container = CFB.read(fs.readFileSync(file), { type: "buffer" });
    const streams = {};
    container.FullPaths.forEach((path, i) => {
        const name = container.FileIndex[i].name;
        if (/^__substg1\.0_8[0-9A-F]{3}0102$/i.test(name))
            streams[path] = Buffer.from(container.FileIndex[i].content || []).toString("hex").toUpperCase();
    });
    return { apptRecur: data.apptRecur || null, streams };
}

const [command, ...rest] = process.argv.slice(2);
if (command === "summary") {
    process.stdout.write(JSON.stringify(summary(rest[0])));
} else if (command === "recur") {
    process.stdout.write(JSON.stringify(recur(rest[0])));
} else if (command === "time") {
    const repeat = Number(rest[0]);
    // As Google Benchmark times our side: each file is parsed over and over for a while
    // before and while it is timed, so the timed parses run on compiled code (a few parses
    // leave small files timed on the interpreter and the compiler's work).
    const elapsed = (since) => Number(process.hrtime.bigint() - since) / 1e6;
    const out = {};
    for (const file of rest.slice(1)) {
        for (let i = 0, start = process.hrtime.bigint(); i < repeat || elapsed(start) < 100; ++i)
            read(file);
        let count = 0;
        const start = process.hrtime.bigint();
        while (count < repeat || elapsed(start) < 300) {
            read(file);
            ++count;
        }
        out[file] = elapsed(start) / count;
    }
    process.stdout.write(JSON.stringify(out));
} else {
    process.stderr.write("usage: node msg_node.js summary FILE | time N FILE...\n");
    process.exit(2);
}
