// Draws one D2 diagram as SVG for the documentation site.
//
//   node render.mjs           reads {"source": text, "themeID": n} on stdin,
//                             writes the SVG on stdout
//   node render.mjs --themes  writes the theme catalogue as JSON
//
// A compile or render failure is written on stderr, exit status 1. The
// layout engine is dagre.
import { D2 } from "@terrastruct/d2";

// The library's theme catalogue (id and name as the library names them);
// the first entry is its default theme.
const themes = [
  [0, "Neutral Default"], [1, "Neutral Grey"], [3, "Flagship Terrastruct"],
  [4, "Cool Classics"], [5, "Mixed Berry Blue"], [6, "Grape Soda"], [7, "Aubergine"],
  [8, "Colorblind Clear"], [100, "Vanilla Nitro Cola"], [101, "Orange Creamsicle"],
  [102, "Shirley Temple"], [103, "Earth Tones"], [104, "Everglade Green"],
  [105, "Buttered Toast"], [200, "Dark Mauve"], [201, "Dark Flagship Terrastruct"],
  [300, "Terminal"], [301, "Terminal Grayscale"], [302, "Origami"],
];

function readStdin() {
  return new Promise((resolve, reject) => {
    const chunks = [];
    process.stdin.on("data", (c) => chunks.push(c));
    process.stdin.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    process.stdin.on("error", reject);
  });
}

function message(err) {
  const text = err && err.message ? err.message : String(err);
  try {
    const list = JSON.parse(text);
    if (Array.isArray(list)) return list.map((e) => e.errmsg || JSON.stringify(e)).join("\n");
  } catch {}
  return text;
}

async function main() {
  if (process.argv[2] === "--themes") {
    process.stdout.write(JSON.stringify(themes.map(([id, name]) => ({ id, name }))));
    return 0;
  }
  const input = JSON.parse(await readStdin());
  const d2 = new D2();
  try {
    const result = await d2.compile(String(input.source ?? ""), {
      layout: "dagre",
      themeID: Number(input.themeID ?? 0),
    });
    const svg = await d2.render(result.diagram, result.renderOptions);
    process.stdout.write(svg);
    return 0;
  } catch (err) {
    process.stderr.write(message(err) + "\n");
    return 1;
  }
}

main().then(
  (code) => process.stdout.write("", () => process.exit(code)),
  (err) => {
    process.stderr.write(message(err) + "\n");
    process.exit(1);
  },
);
