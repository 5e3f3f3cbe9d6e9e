// Prints the RGBA pixels of a BlurHash decoded by the npm blurhash package
// as a JSON list: node decode.js <hash> <width> <height> <punch>
const { decode } = require("blurhash");
const [hash, width, height, punch] = process.argv.slice(2);
const pixels = decode(hash, Number(width), Number(height), Number(punch));
process.stdout.write(JSON.stringify(Array.from(pixels)));
