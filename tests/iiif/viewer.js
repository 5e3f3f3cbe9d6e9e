// Opens the IIIF image information at the URL (first argument) in
// OpenSeadragon inside the system's chromium, with the bearer token (second
// argument), zooms in and pans, and saves every tile answer into the
// folder (third argument). Prints the tile answers as JSON: url, status,
// file (empty without a body).
const fs = require("fs");
const path = require("path");
const puppeteer = require("puppeteer-core");

const [infoUrl, token, outDir] = process.argv.slice(2);
const osd = require.resolve("openseadragon/build/openseadragon/openseadragon.min.js");

(async () => {
  const browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu"],
  });
  const tiles = [];
  const pending = [];
  try {
    const page = await browser.newPage();
    await page.setExtraHTTPHeaders({ Authorization: "Bearer " + token });
    page.on("response", (r) => {
      const url = r.url();
      if (!url.includes("/uxo/iiif/") || url.endsWith("/info.json")) return;
      const entry = { url, status: r.status(), file: "" };
      tiles.push(entry);
      if (r.status() !== 200) return;
      pending.push(
        r.buffer().then((b) => {
          entry.file = path.join(outDir, "tile" + tiles.indexOf(entry));
          fs.writeFileSync(entry.file, b);
        })
      );
    });
    // The document takes the server's origin, so the viewer's requests
    // are same-origin.
    await page.goto(infoUrl);
    await page.setContent('<div id="v" style="width:800px;height:600px"></div>');
    await page.addScriptTag({ path: osd });
    const loaded = () =>
      page.waitForFunction(
        () => window.viewer.world.getItemCount() > 0 && window.viewer.world.getItemAt(0).getFullyLoaded(),
        { timeout: 60000 }
      );
    await page.evaluate((url) => {
      window.viewer = OpenSeadragon({ id: "v", tileSources: url, showNavigationControl: false });
    }, infoUrl);
    await loaded();
    await page.evaluate(() => window.viewer.viewport.zoomBy(6, undefined, true));
    await new Promise((r) => setTimeout(r, 300));
    await loaded();
    await page.evaluate(() => window.viewer.viewport.panBy(new OpenSeadragon.Point(0.05, 0.03), true));
    await new Promise((r) => setTimeout(r, 300));
    await loaded();
    await Promise.all(pending);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(tiles));
})().catch((e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
