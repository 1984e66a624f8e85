// Reads or writes compound files with the npm package "cfb" for the interoperability tests.
//   node cfb_node.js list FILE          prints JSON: {"path": "sha256 hex", ...} for every stream
//   node cfb_node.js write FILE DIR     packs DIR (folders = storages, files = streams) into FILE
const fs = require("fs");
const path = require("path");
const crypto = require("crypto");
const CFB = require("cfb");

function list(file) {
    const cfb = CFB.read(fs.readFileSync(file), { type: "buffer" });
    const out = {};
    cfb.FileIndex.forEach((entry, i) => {
        if (entry.type !== 2) return;  // streams only
        const name = cfb.FullPaths[i].replace(/^[^/]*\//, "");
        const content = entry.content ? Buffer.from(entry.content) : Buffer.alloc(0);
        out[name] = crypto.createHash("sha256").update(content.subarray(0, entry.size)).digest("hex");
    });
    process.stdout.write(JSON.stringify(out));
}

function write(file, dir) {
    const cfb = CFB.utils.cfb_new();
    const walk = (folder, prefix) => {
        for (const name of fs.readdirSync(folder).sort()) {
            const full = path.join(folder, name);
            if (fs.statSync(full).isDirectory()) walk(full, prefix + name + "/");
            else CFB.utils.cfb_add(cfb, "/" + prefix + name, fs.readFileSync(full));
        }
    };
    walk(dir, "");
    fs.writeFileSync(file, CFB.write(cfb, { type: "buffer", fileType: "cfb" }));
}

const [command, file, dir] = process.argv.slice(2);
if (command === "list") list(file);
else if (command === "write") write(file, dir);
else {
    process.stderr.write("usage: cfb_node.js list FILE | write FILE DIR\n");
    process.exit(2);
}
