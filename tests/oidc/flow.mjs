// Drives the authorization-code flow with PKCE, the refresh and the user
// info through openid-client against a running server, logging in through
// the server's own login form. Arguments: issuer URL, client id, client
// secret, redirect URI, login, password and, optionally, an ID token of an
// earlier run (of a server since restarted) that must verify against the
// key set published now and name the same subject. Prints one line per
// step; any failed check ends with exit status 1.
import * as client from "openid-client";

const [issuer, clientId, clientSecret, redirectUri, login, password, previous] =
  process.argv.slice(2);

function fromBase64Url(text) {
  return Buffer.from(text.replace(/-/g, "+").replace(/_/g, "/"), "base64");
}

// Verifies an RS256 JWT against the key set; its claims.
async function verifyAgainstKeySet(jwt, jwksUri) {
  const [head, body, sig] = jwt.split(".");
  const header = JSON.parse(fromBase64Url(head));
  const set = await (await fetch(jwksUri)).json();
  const jwk = set.keys.find((k) => k.kid === header.kid);
  if (!jwk) throw new Error("key " + header.kid + " is not in the key set");
  const key = await crypto.subtle.importKey(
    "jwk", jwk, { name: "RSASSA-PKCS1-v1_5", hash: "SHA-256" }, false, ["verify"]);
  const ok = await crypto.subtle.verify(
    "RSASSA-PKCS1-v1_5", key, fromBase64Url(sig), new TextEncoder().encode(head + "." + body));
  if (!ok) throw new Error("signature does not verify");
  return JSON.parse(fromBase64Url(body));
}

function cookieOf(res) {
  return res.headers.getSetCookie().map((c) => c.split(";")[0]).join("; ");
}

async function main() {
  const config = await client.discovery(
    new URL(issuer), clientId, undefined, client.ClientSecretBasic(clientSecret),
    { execute: [client.allowInsecureRequests] });
  // ID tokens are checked against the published key set.
  client.enableNonRepudiationChecks(config);
  console.log("discovered " + config.serverMetadata().issuer);

  const verifier = client.randomPKCECodeVerifier();
  const state = client.randomState();
  const nonce = client.randomNonce();
  const authUrl = client.buildAuthorizationUrl(config, {
    redirect_uri: redirectUri,
    scope: "openid offline read",
    code_challenge: await client.calculatePKCECodeChallenge(verifier),
    code_challenge_method: "S256",
    state,
    nonce,
  });

  // The login form, as a browser fills it in.
  const form = await fetch(authUrl, { redirect: "manual" });
  const html = await form.text();
  const csrf = /name="csrf_token" value="([^"]+)"/.exec(html);
  if (form.status !== 200 || !csrf) throw new Error("no login form: " + form.status + " " + html);
  const posted = await fetch(authUrl, {
    method: "POST",
    redirect: "manual",
    headers: { "Content-Type": "application/x-www-form-urlencoded", Cookie: cookieOf(form) },
    body: new URLSearchParams({ login, password, csrf_token: csrf[1] }),
  });
  const landed = posted.headers.get("location");
  if (posted.status !== 303 || !landed || !landed.startsWith(redirectUri + "?")) {
    throw new Error("login did not come back: " + posted.status + " " + landed);
  }

  const tokens = await client.authorizationCodeGrant(config, new URL(landed), {
    pkceCodeVerifier: verifier,
    expectedState: state,
    expectedNonce: nonce,
    idTokenExpected: true,
  });
  const claims = tokens.claims();
  console.log("id token sub " + claims.sub + " aud " + claims.aud);
  if (!tokens.refresh_token) throw new Error("no refresh token");

  console.log("id token " + tokens.id_token);

  const refreshed = await client.refreshTokenGrant(config, tokens.refresh_token);
  if (!refreshed.access_token || refreshed.access_token === tokens.access_token) {
    throw new Error("refresh gave no new access token");
  }
  if (refreshed.id_token && refreshed.claims().sub !== claims.sub) {
    throw new Error("refreshed id token sub " + refreshed.claims().sub);
  }
  console.log("refreshed");

  // The user info must name the ID token's subject.
  const info = await client.fetchUserInfo(config, refreshed.access_token, claims.sub);
  console.log("userinfo sub " + info.sub);

  if (previous) {
    const old = await verifyAgainstKeySet(previous, config.serverMetadata().jwks_uri);
    if (old.sub !== claims.sub) throw new Error("earlier id token sub " + old.sub);
    console.log("earlier id token verifies, sub " + old.sub);
  }
}

main().catch((err) => {
  console.error("FAILED: " + (err && err.stack ? err.stack : err));
  if (err && err.cause) console.error("cause: " + JSON.stringify(err.cause));
  process.exit(1);
});
