// SPDX-License-Identifier: MIT
// The web page's conversion, timed in Chromium for bench/run:
//
//   NODE_PATH=$(tests/web/install) node bench/web.js PAGE ROUNDS SIZE...
//
// For each SIZE, random bytes of that size converted by
// window.vorcask.convert, from the bytes in the page's memory to the image,
// ROUNDS times after a first one: prints the size, the median time in ms
// and the first one's (the module's code is then still the quick first
// compilation that the browser makes before it optimises).
"use strict";
const os = require("node:os");
const fs = require("node:fs");
const path = require("node:path");
const { pathToFileURL } = require("node:url");
const { launch } = require("../tests/web/browser.js");

(async () => {
  const [page, rounds, ...sizes] = process.argv.slice(2);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "vorcask-bench-web-"));
  const context = await launch(work);
  try {
    const tab = context.pages()[0] || (await context.newPage());
    await tab.goto(pathToFileURL(path.resolve(page)).href);
    for (const size of sizes.map(Number)) {
      const [median, first] = await tab.evaluate(async ({ size, rounds }) => {
        await window.vorcask.ready;
        const input = new Uint8Array(size);
        for (let at = 0; at < size; at += 65536) crypto.getRandomValues(input.subarray(at, at + 65536));
        const time = () => {
          const start = performance.now();
          window.vorcask.convert(input, "bench.bin", "0", "0");
          return performance.now() - start;
        };
        const first = time();
        const times = Array.from({ length: rounds }, time).sort((a, b) => a - b);
        return [times[times.length >> 1], first];
      }, { size, rounds: Number(rounds) });
      console.log(`${size} ${median.toFixed(3)} ${first.toFixed(3)}`);
    }
  } finally {
    await context.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
