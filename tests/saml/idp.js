// A SAML 2.0 identity provider on loopback for the login tests, built on
// samlify: it signs its assertions with the key it is given and answers
// every authentication request (HTTP-Redirect binding) with an HTML form
// that posts the response to the service provider (HTTP-POST binding).
//
// Environment: IDP_PORT, IDP_KEY and IDP_CERT (PEM files), SP_METADATA_URL
// (fetched at each request). GET /metadata gives its own metadata.
// GET /control?mode=...&user=... sets what the next responses say: mode
// "valid" (the default), "expired" (validity over an hour ago) or
// "audience" (for another service provider); user is a JSON object
// {"nameid": "...", "attributes": {"name": ["value", ...]}}.
'use strict';

const http = require('http');
const fs = require('fs');
const zlib = require('zlib');
const samlify = require('samlify');

// The service provider under test checks the signatures itself.
samlify.setSchemaValidator({ validate: () => Promise.resolve('skipped') });

const port = Number(process.env.IDP_PORT);
const base = `http://127.0.0.1:${port}`;
const idp = samlify.IdentityProvider({
  entityID: `${base}/metadata`,
  privateKey: fs.readFileSync(process.env.IDP_KEY),
  signingCert: fs.readFileSync(process.env.IDP_CERT),
  nameIDFormat: ['urn:oasis:names:tc:SAML:2.0:nameid-format:transient'],
  singleSignOnService: [
    { Binding: 'urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect', Location: `${base}/sso` },
  ],
  singleLogoutService: [
    { Binding: 'urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect', Location: `${base}/slo` },
  ],
});

let mode = 'valid';
let user = { nameid: 'nobody', attributes: {} };

function escapeXml(s) {
  return String(s).replace(/[<>&"']/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;', "'": '&apos;' })[c]);
}

function fetchText(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => (res.statusCode < 400 ? resolve(body) : reject(new Error(`GET ${url}: ${res.statusCode}`))));
    }).on('error', reject);
  });
}

function attributeStatement() {
  const attrs = Object.entries(user.attributes || {}).map(([name, values]) =>
    `<saml:Attribute Name="${escapeXml(name)}" NameFormat="urn:oasis:names:tc:SAML:2.0:attrname-format:basic">` +
    values.map((v) => `<saml:AttributeValue xsi:type="xs:string">${escapeXml(v)}</saml:AttributeValue>`).join('') +
    '</saml:Attribute>');
  return attrs.length ? `<saml:AttributeStatement>${attrs.join('')}</saml:AttributeStatement>` : '';
}

async function sso(query, res) {
  const sp = samlify.ServiceProvider({ metadata: await fetchText(process.env.SP_METADATA_URL) });
  const request = zlib.inflateRawSync(Buffer.from(query.get('SAMLRequest'), 'base64')).toString();
  const requestID = (/\sID="([^"]+)"/.exec(request) || [])[1] || '';
  const acs = sp.entityMeta.getAssertionConsumerService('post');
  const now = Date.now();
  const shift = mode === 'expired' ? -2 * 3600 * 1000 : 0;
  const iso = (ms) => new Date(ms + shift).toISOString();
  const id = '_' + require('crypto').randomBytes(16).toString('hex');
  const values = {
    ID: id,
    AssertionID: '_' + require('crypto').randomBytes(16).toString('hex'),
    Destination: acs,
    Audience: mode === 'audience' ? 'http://other.invalid/metadata' : sp.entityMeta.getEntityID(),
    SubjectRecipient: acs,
    Issuer: idp.entityMeta.getEntityID(),
    IssueInstant: iso(now),
    StatusCode: 'urn:oasis:names:tc:SAML:2.0:status:Success',
    ConditionsNotBefore: iso(now - 60 * 1000),
    ConditionsNotOnOrAfter: iso(now + 5 * 60 * 1000),
    SubjectConfirmationDataNotOnOrAfter: iso(now + 5 * 60 * 1000),
    NameIDFormat: 'urn:oasis:names:tc:SAML:2.0:nameid-format:transient',
    NameID: user.nameid,
    InResponseTo: requestID,
  };
  // Fragments of XML, which the tag replacer would escape.
  const fragments = {
    AuthnStatement: `<saml:AuthnStatement AuthnInstant="${iso(now)}"><saml:AuthnContext><saml:AuthnContextClassRef>urn:oasis:names:tc:SAML:2.0:ac:classes:Password</saml:AuthnContextClassRef></saml:AuthnContext></saml:AuthnStatement>`,
    AttributeStatement: attributeStatement(),
  };
  const fill = (template) => samlify.SamlLib.replaceTagsByValue(
    Object.entries(fragments).reduce((t, [k, v]) => t.replace(`{${k}}`, v), template), values);
  const out = await idp.createLoginResponse(sp, { extract: { request: { id: requestID } } }, 'post', {}, {
    relayState: query.get('RelayState') || '',
    customTagReplacement: (template) => ({ id, context: fill(template) }),
  });
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(`<!DOCTYPE html><html><body onload="document.forms[0].submit()">
<form method="post" action="${escapeXml(acs)}">
<input type="hidden" name="SAMLResponse" value="${escapeXml(out.context)}">
<input type="hidden" name="RelayState" value="${escapeXml(query.get('RelayState') || '')}">
<noscript><button type="submit">Continue</button></noscript>
</form></body></html>`);
}

http.createServer((req, res) => {
  const url = new URL(req.url, base);
  const fail = (e) => {
    res.writeHead(500, { 'Content-Type': 'text/plain' });
    res.end(String(e && e.stack || e));
  };
  if (url.pathname === '/metadata') {
    res.writeHead(200, { 'Content-Type': 'application/samlmetadata+xml' });
    res.end(idp.getMetadata());
  } else if (url.pathname === '/control') {
    mode = url.searchParams.get('mode') || 'valid';
    if (url.searchParams.get('user')) user = JSON.parse(url.searchParams.get('user'));
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('ok');
  } else if (url.pathname === '/sso') {
    sso(url.searchParams, res).catch(fail);
  } else {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  }
}).listen(port, '127.0.0.1', () => console.log(`idp on ${base}`));
