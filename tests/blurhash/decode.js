// Prints the RGBA pixels of BlurHashes decoded by the npm blurhash package
// as JSON: node decode.js <hash> <width> <height> <punch> gives the list
// of one hash; node decode.js - <width> <height> <punch> reads hashes, one
// a line, from standard input and gives a list of lists.
const { decode } = require("blurhash");
const [hash, width, height, punch] = process.argv.slice(2);
const pixels = (h) => Array.from(decode(h, Number(width), Number(height), Number(punch)));
if (hash !== "-") {
  process.stdout.write(JSON.stringify(pixels(hash)));
} else {
  const hashes = require("fs").readFileSync(0, "utf8").split("\n").filter((h) => h !== "");
  process.stdout.write(JSON.stringify(hashes.map(pixels)));
}
