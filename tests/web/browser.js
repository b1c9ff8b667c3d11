// SPDX-License-Identifier: MIT
// Debian's Chromium, headless, with a fresh profile and nothing that would
// reach the network, driven by playwright-core (tests/web/install), for
// the tests (page_test.js) and the benchmark (bench/web.js).
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { chromium } = require("playwright-core");

// VORCASK_CHROMIUM, or chromium on the PATH.
function chromiumPath() {
  if (process.env.VORCASK_CHROMIUM) return process.env.VORCASK_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  throw new Error("no chromium on the PATH (Debian: chromium), and VORCASK_CHROMIUM not set");
}

/// A browser context with its profile in a new folder under `dir`.
/// Without the flags against background networking, Chromium's own
/// connections, refused here, come by the dozen.
function launch(dir, options = {}) {
  return chromium.launchPersistentContext(fs.mkdtempSync(path.join(dir, "profile-")), {
    executablePath: chromiumPath(),
    headless: true,
    // Chromium's sandbox does not start as root.
    chromiumSandbox: process.getuid() !== 0,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
    ...options,
  });
}

module.exports = { launch };
