// The SMTP peers of the mail tests, all on loopback, started by
// scripts/test-servers: node server.js SPOOL CERT KEY PORTS_FILE
// Each set-up records every accepted message as <spool>/<setup>/<n>.eml
// (the raw DATA) beside <n>.json (the envelope and the authenticated user).
//   plain      no STARTTLS; AUTH PLAIN, LOGIN, CRAM-MD5 (also on 127.0.0.2)
//   starttls   STARTTLS offered with the test certificate; AUTH as above
//   tls        implicit TLS; AUTH as above
//   noauth     neither STARTTLS nor AUTH
//   fail       answers every DATA with 451
//   slow       answers every DATA after one second
"use strict";
const fs = require("fs");
const path = require("path");
const { SMTPServer } = require("smtp-server");

const [spool, certFile, keyFile, portsFile] = process.argv.slice(2);
const USER = "vyro";
const PASSWORD = "vyro-mail-secret";
const cert = fs.readFileSync(certFile);
const key = fs.readFileSync(keyFile);
let counter = 0;

function onAuth(auth, session, cb) {
  if (auth.username !== USER) return cb(new Error("Invalid username or password"));
  const ok = auth.method === "CRAM-MD5" ? auth.validatePassword(PASSWORD) : auth.password === PASSWORD;
  if (!ok) return cb(new Error("Invalid username or password"));
  cb(null, { user: `${auth.method}:${auth.username}` });
}

function recorder(setup, delayMs, failCode) {
  const dir = path.join(spool, setup);
  fs.mkdirSync(dir, { recursive: true });
  return (stream, session, cb) => {
    const chunks = [];
    stream.on("data", (c) => chunks.push(c));
    stream.on("end", () => {
      const finish = () => {
        if (failCode) {
          const err = new Error("Temporary failure, try again later");
          err.responseCode = failCode;
          return cb(err);
        }
        const n = `${Date.now()}-${process.pid}-${++counter}`;
        const env = {
          from: session.envelope.mailFrom ? session.envelope.mailFrom.address : "",
          to: session.envelope.rcptTo.map((r) => r.address),
          user: session.user || null,
          secure: !!session.secure,
          hello: session.hostNameAppearsAs,
        };
        fs.writeFileSync(path.join(dir, n + ".eml.part"), Buffer.concat(chunks));
        fs.renameSync(path.join(dir, n + ".eml.part"), path.join(dir, n + ".eml"));
        fs.writeFileSync(path.join(dir, n + ".json"), JSON.stringify(env));
        cb(null, "Queued as " + n);
      };
      if (delayMs) setTimeout(finish, delayMs);
      else finish();
    });
  };
}

function make(setup, opts) {
  const server = new SMTPServer({
    logger: false,
    banner: `vyro test ${setup}`,
    size: 32 * 1024 * 1024,
    authMethods: ["PLAIN", "LOGIN", "CRAM-MD5"],
    allowInsecureAuth: true,
    // No reverse lookup of the loopback client: it only waits for DNS.
    disableReverseLookup: true,
    authOptional: true,
    key,
    cert,
    onAuth,
    onData: recorder(setup, opts.delayMs, opts.failCode),
    ...opts.server,
  });
  // A client that drops the connection (say, refusing the certificate) is
  // no reason to stop.
  server.on("error", (e) => console.error(`${setup}: ${e.message}`));
  return server;
}

function listen(server, host, port) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => resolve(server.server.address().port));
  });
}

async function main() {
  const setups = {
    plain: { server: { disabledCommands: ["STARTTLS"] } },
    starttls: { server: {} },
    tls: { server: { secure: true } },
    noauth: { server: { disabledCommands: ["STARTTLS", "AUTH"] } },
    fail: { server: { disabledCommands: ["STARTTLS"] }, failCode: 451 },
    slow: { server: { disabledCommands: ["STARTTLS"] }, delayMs: 1000 },
  };
  const ports = {};
  for (const [name, opts] of Object.entries(setups)) {
    ports[name] = await listen(make(name, opts), "127.0.0.1", 0);
  }
  // The plain set-up once more on a second loopback address, which the
  // client does not count as a loopback host name.
  ports.plain2 = await listen(make("plain", setups.plain), "127.0.0.2", ports.plain);
  fs.writeFileSync(portsFile + ".part", JSON.stringify(ports));
  fs.renameSync(portsFile + ".part", portsFile);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
