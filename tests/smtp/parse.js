// Parses one captured message with mailparser and prints its structure as
// JSON: node parse.js FILE
// {"subject", "from", "to", "cc", "text", "html", "attachments": [{"filename",
// "contentType", "contentId", "related", "sha256"}]}
"use strict";
const fs = require("fs");
const crypto = require("crypto");
const { simpleParser } = require("mailparser");

simpleParser(fs.readFileSync(process.argv[2]), {
  skipHtmlToText: true,
  skipTextToHtml: true,
  skipTextLinks: true,
  keepCidLinks: true,
})
  .then((m) => {
    const addr = (a) => (a ? a.value.map((v) => v.address) : []);
    process.stdout.write(
      JSON.stringify({
        subject: m.subject || "",
        from: addr(m.from),
        to: addr(m.to),
        cc: addr(m.cc),
        bcc: addr(m.bcc),
        text: m.text || "",
        html: m.html || "",
        attachments: (m.attachments || []).map((a) => ({
          filename: a.filename || "",
          contentType: a.contentType,
          sha256: crypto.createHash("sha256").update(a.content).digest("hex"),
        })),
      }),
    );
  })
  .catch((e) => {
    console.error(e);
    process.exit(1);
  });
