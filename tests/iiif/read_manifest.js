// Reads a IIIF Presentation 3 manifest (the file named by the first
// argument) with @iiif/parser and manifesto.js and prints what they make
// of it as JSON: the strict upgrade's warnings, whether normalising
// found the manifest, and manifesto's canvases (id, image body ids and
// their image service ids) and range ids in tree order.
const fs = require("fs");
const { normalize } = require("@iiif/parser");
const { upgrade } = require("@iiif/parser/upgrader");
const { presentation3StrictUpgrade } = require("@iiif/parser/strict");
const manifesto = require("manifesto.js");

const text = fs.readFileSync(process.argv[2], "utf8");
const doc = JSON.parse(text);
const state = { warnings: [] };
presentation3StrictUpgrade(JSON.parse(text), state);
const normalized = normalize(upgrade(JSON.parse(text)));

const manifest = manifesto.parseManifest(doc);
const canvases = manifest.getSequences()[0].getCanvases().map((c) => ({
  id: c.id,
  images: c.getContent().map((a) => {
    const body = a.getBody()[0];
    return { id: body.id, services: body.getServices().map((s) => s.id) };
  }),
}));
const ranges = [];
const walk = (r) => {
  ranges.push(r.id);
  for (const sub of r.getRanges()) walk(sub);
};
for (const r of manifest.getTopRanges()) walk(r);
console.log(
  JSON.stringify({
    warnings: state.warnings,
    normalized: normalized.resource !== undefined && normalized.resource.id === doc.id,
    canvases,
    ranges,
  })
);
