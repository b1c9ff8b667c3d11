// SPDX-License-Identifier: MIT
// The web page in headless Chromium, opened from file:// with no network,
// against the native program (tests/web/run says how to run it). One
// browser session for all of it: the module, one table of cases converted
// by both, the page's refusals, and the user's path once, through to the
// tape's sound, which decodes back into the image and has its silences
// where castool's WAV of the same image has them.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawnSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { pathToFileURL } = require("node:url");
const { launch } = require("./browser.js");

const build = process.env.VORCASK_WEB_BUILD;
const program = process.env.VORCASK_PROGRAM;
const pagePath = path.join(build, "vorcask.html");
const modulePath = path.join(build, "vorcask.wasm");
const hello = fs.readFileSync(path.join(__dirname, "../../examples/hello.bin"));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "vorcask-web-"));
const kLargestInput = 2 ** 30;
const MiB = 2 ** 20;

let context;
let page;
// Every address the browser asked for that is not the page's own, and
// every error of the page's script.
const requests = [];
const scriptErrors = [];

before(async () => {
  // A phone's width.
  context = await launch(work, { viewport: { width: 390, height: 844 } });
  context.on("request", (request) => {
    if (!/^(file|data|blob):/.test(request.url())) requests.push(request.url());
  });
  page = context.pages()[0] || (await context.newPage());
  page.on("pageerror", (error) => scriptErrors.push(error.message));
  await page.goto(pathToFileURL(pagePath).href);
  await page.evaluate(() => window.vorcask.ready);
});

after(async () => {
  if (context) await context.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// --- the native program ----------------------------------------------------

// `vorcask NAME START EXEC` in a folder of its own, with the input under
// NAME: the name of the file it wrote, its bytes and its warnings.
function runNative(name, input, start, exec) {
  const dir = fs.mkdtempSync(path.join(work, "native-"));
  if (typeof input === "number") writePattern(path.join(dir, name), input);
  else fs.writeFileSync(path.join(dir, name), input);
  const run = spawnSync(program, [name, start, exec], { cwd: dir, encoding: "utf8" });
  assert.equal(run.status, 0, `vorcask ${name} ${start} ${exec}: ${run.stdout}${run.stderr}`);
  const written = fs.readdirSync(dir).filter((file) => file !== name);
  assert.equal(written.length, 1, `vorcask wrote ${written}`);
  return { dir, name: written[0], file: path.join(dir, written[0]), warnings: lines(run.stderr) };
}

function lines(text) {
  return text.split("\n").filter((line) => line !== "");
}

// A large input of bytes that no rule treats specially, made alike here
// and in the page from its size alone: a block of a prime length, so that
// no two neighbouring blocks of the image are alike, repeated.
const kPatternLength = 65521;
function patternBlock(length) {
  const block = new Uint8Array(length);
  for (let i = 0; i < length; i++) block[i] = (i * 31 + (i >>> 9) + 1) & 255;
  return block;
}
function writePattern(file, size) {
  const chunk = Buffer.alloc(kPatternLength * 256);
  const block = patternBlock(kPatternLength);
  for (let at = 0; at < chunk.length; at += kPatternLength) chunk.set(block, at);
  const fd = fs.openSync(file, "w");
  for (let at = 0; at < size; at += chunk.length) fs.writeSync(fd, chunk, 0, Math.min(chunk.length, size - at));
  fs.closeSync(fd);
}

function sha256(file) {
  const hash = crypto.createHash("sha256");
  const fd = fs.openSync(file, "r");
  const chunk = Buffer.alloc(16 * MiB);
  for (let n; (n = fs.readSync(fd, chunk)) > 0;) hash.update(chunk.subarray(0, n));
  fs.closeSync(fd);
  return hash.digest("hex");
}

// What the command line says that a page has no place for: how to quote
// a '$' in a shell.
function withoutShellAdvice(line) {
  return line.replace(/, and in a shell quoted: '[^']*'$/, "");
}

// --- the page's script interface -------------------------------------------

// window.vorcask.convert in the page: the name, the warnings, and the
// image's length and SHA-256 (and its bytes, for a small one); or the
// message it refused with.
function convertInPage(name, input, start, exec) {
  const bytes = typeof input === "number" ? { size: input } : { base64: input.toString("base64") };
  return page.evaluate(async ({ name, bytes, start, exec, patternBlock, patternLength }) => {
    let input;
    if (bytes.base64 !== undefined) {
      input = Uint8Array.from(atob(bytes.base64), (c) => c.charCodeAt(0));
    } else {
      input = new Uint8Array(bytes.size);
      const block = eval(`(${patternBlock})`)(patternLength);
      input.set(block.subarray(0, Math.min(block.length, input.length)));
      for (let done = block.length; done < input.length; done *= 2) input.copyWithin(done, 0, done);
    }
    let made;
    try {
      made = window.vorcask.convert(input, name, start, exec);
    } catch (error) {
      return { refused: error.message };
    }
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", made.image));
    const small = made.image.length <= 2 ** 20;
    return {
      name: made.name,
      warnings: made.warnings,
      isUint8Array: made.image instanceof Uint8Array,
      length: made.image.length,
      sha256: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join(""),
      base64: small ? btoa(Array.from(made.image, (b) => String.fromCharCode(b)).join("")) : undefined,
    };
  }, { name, bytes, start, exec, patternBlock: patternBlock.toString(), patternLength: kPatternLength });
}

// --- the tape's sound ------------------------------------------------------

function wavSamples(bytes) {
  const wav = Buffer.from(bytes);
  assert.equal(wav.toString("latin1", 0, 4), "RIFF");
  assert.equal(wav.readUInt32LE(4), wav.length - 8, "RIFF's length");
  assert.equal(wav.toString("latin1", 8, 12), "WAVE");
  let at = 12;
  let format;
  for (;;) {
    const id = wav.toString("latin1", at, at + 4);
    const size = wav.readUInt32LE(at + 4);
    if (id === "fmt ") format = wav.subarray(at + 8, at + 8 + size);
    if (id === "data") {
      assert.deepEqual([format.readUInt16LE(0), format.readUInt16LE(2), format.readUInt16LE(14)],
                       [1, 1, 16], "PCM, mono, 16 bits");
      const data = wav.subarray(at + 8, at + 8 + size);
      const samples = new Int16Array(data.length / 2);
      for (let i = 0; i < samples.length; i++) samples[i] = data.readInt16LE(2 * i);
      return { rate: format.readUInt32LE(4), samples };
    }
    at += 8 + size;
  }
}

// What a tape's sound carries: its bytes, least significant bit first, and
// its silences, each with the count of bits before it and its length in
// seconds. A cycle runs from one rising zero crossing to the next, or to
// the silence or the end after it: shorter than 1/1800 s it is a 1 (2400
// Hz), else a 0 (1200 Hz). A silence is a run of zero samples of 10 ms or
// more.
function decodeTape({ rate, samples }) {
  const bits = [];
  const silences = [];
  let rise = -1;  // where the cycle being read began, in samples
  const endCycle = (at) => {
    if (rise < 0) return;
    const seconds = (at - rise) / rate;
    assert.ok(seconds < 1 / 600, `a cycle of ${seconds} s at ${rise / rate} s`);
    bits.push(seconds < 1 / 1800 ? 1 : 0);
    rise = -1;
  };
  for (let i = 0; i < samples.length;) {
    if (samples[i] === 0) {
      let end = i;
      while (end < samples.length && samples[end] === 0) end++;
      if (end - i >= rate / 100) {
        endCycle(i);
        silences.push({ bitsBefore: bits.length, seconds: (end - i) / rate });
      }
      i = end;
      continue;
    }
    const previous = i > 0 ? samples[i - 1] : 0;
    if (previous <= 0 && samples[i] > 0) {
      const crossing = i - 1 - previous / (samples[i] - previous);
      endCycle(crossing);
      rise = crossing;
    }
    i++;
  }
  endCycle(samples.length);
  assert.equal(bits.length % 8, 0, "whole bytes");
  const bytes = Buffer.alloc(bits.length / 8);
  bits.forEach((bit, i) => (bytes[i >> 3] |= bit << (i & 7)));
  return { bytes, silences };
}

// castool's WAV of an image, which it reads under a .cas name.
function castoolSound(image) {
  const dir = fs.mkdtempSync(path.join(work, "castool-"));
  fs.writeFileSync(path.join(dir, "tape.cas"), image);
  const run = spawnSync("castool", ["convert", "coco", "tape.cas", "tape.wav"], { cwd: dir, encoding: "utf8" });
  assert.equal(run.status, 0, `castool: ${run.stdout}${run.stderr}`);
  return decodeTape(wavSamples(fs.readFileSync(path.join(dir, "tape.wav"))));
}

// Our sound decodes into the image, and its silences come after the same
// bits as castool's, as long within 2 ms.
function assertTape(wav, image, rate) {
  const sound = wavSamples(wav);
  assert.equal(sound.rate, rate);
  const ours = decodeTape(sound);
  assert.ok(ours.bytes.equals(Buffer.from(image)), "the sound decodes into the image's bytes");
  const castools = castoolSound(image).silences;
  assert.deepEqual(ours.silences.map((s) => s.bitsBefore), castools.map((s) => s.bitsBefore),
                   "silences after the same bits as castool's");
  ours.silences.forEach((silence, i) => {
    assert.ok(Math.abs(silence.seconds - castools[i].seconds) < 0.002,
              `silence ${i}: ${silence.seconds} s, castool's ${castools[i].seconds} s`);
  });
}

// --- the tests -------------------------------------------------------------

test("the module imports nothing and uses no feature past WebAssembly's first version", () => {
  const module = new WebAssembly.Module(fs.readFileSync(modulePath));
  assert.deepEqual(WebAssembly.Module.imports(module), []);
  const run = spawnSync("wasm-validate", [
    "--disable-mutable-globals", "--disable-saturating-float-to-int", "--disable-sign-extension",
    "--disable-simd", "--disable-multi-value", "--disable-bulk-memory", "--disable-reference-types",
    modulePath], { encoding: "utf8" });
  assert.equal(run.status, 0, `wasm-validate: ${run.stdout}${run.stderr}`);
});

// Each case converted by `vorcask NAME START EXEC` and by
// window.vorcask.convert(bytes, NAME, START, EXEC). `input` is the bytes,
// or the size of a patterned input. The page's warnings are the command
// line's without the advice on quoting for a shell, or `pageWarnings`
// where that advice is all the line has. An empty input the command line
// converts, as it does any file; the page refuses it (`refused`), as a
// file chosen in a page that holds nothing is a mistake: a download cut
// short, a file picked in place of another.
const diskBinary = Buffer.from([0x00, 0x00, 0x03, 0x4c, 0x00, 0x86, 0x39, 0x7e,
                                0xff, 0x00, 0x00, 0x4c, 0x00]);
const cases = [
  { what: "hello.bin", name: "hello.bin", input: hello, start: "$4C00", exec: "$4C00" },
  { what: "addresses in other notations", name: "hello.bin", input: hello, start: "0x4C00", exec: "4C00" },
  { what: "more addresses in other notations", name: "hello.bin", input: hello, start: "&H4C00", exec: "0b1010" },
  { what: "hexadecimal that lost its $ and a digit to a shell", name: "hello.bin", input: hello,
    start: "C00", exec: "4C00h",
    pageWarnings: ['vorcask: warning: start address "C00" reads as $0000; hexadecimal is written $C00',
                   'vorcask: warning: exec address "4C00h" reads as $0004; hexadecimal is written $4C00'] },
  { what: "addresses that 16 bits do not hold", name: "hello.bin", input: hello, start: "65536", exec: "$10000" },
  { what: "a program past $FFFF", name: "game.BIN", input: hello, start: "$FFF8", exec: "-8" },
  { what: "a Disk BASIC binary", name: "disk.bin", input: diskBinary, start: "$4C00", exec: "$4C00" },
  { what: "an empty input", name: "empty.bin", input: Buffer.alloc(0), start: "$4C00", exec: "$4C00",
    refused: '"empty.bin" is empty: there is nothing to put on a tape.' },
  { what: "a name that is not ASCII", name: "Grüße aus Köln.bin", input: hello, start: "$FFFF", exec: "$4C00" },
  { what: "a name without .bin", name: "λόγος.rom", input: diskBinary, start: "0", exec: "0" },
  { what: "16 MiB", name: "large.bin", input: 16 * MiB, start: "$4C00", exec: "$4C00" },
  // The module's sizes and addresses pass 2 GiB here, where a signed
  // reading of them fails.
  { what: "1 GiB, the page's largest", name: "largest.bin", input: kLargestInput, start: "0", exec: "0",
    needs: { memory: 10 * 2 ** 30, disk: 3 * 2 ** 30 } },
];

test("the page and the command line give the same name, warnings and bytes", async (t) => {
  for (const c of cases) {
    await t.test(c.what, async (t) => {
      if (c.needs) {
        const free = fs.statfsSync(work);
        const memory = Number(/MemAvailable:\s+(\d+)/.exec(fs.readFileSync("/proc/meminfo", "utf8"))[1]) * 1024;
        if (memory < c.needs.memory || free.bavail * free.bsize < c.needs.disk) {
          t.skip(`needs ${c.needs.memory / 2 ** 30} GiB of memory and ${c.needs.disk / 2 ** 30} GiB ` +
                 `of disk free; this machine has ${(memory / 2 ** 30).toFixed(1)} and ` +
                 `${(free.bavail * free.bsize / 2 ** 30).toFixed(1)}`);
          return;
        }
      }
      const native = runNative(c.name, c.input, c.start, c.exec);
      const inPage = await convertInPage(c.name, c.input, c.start, c.exec);
      if (c.refused) {
        assert.deepEqual(inPage, { refused: c.refused });
        return;
      }
      assert.equal(inPage.name, native.name);
      assert.deepEqual(inPage.warnings, c.pageWarnings || native.warnings.map(withoutShellAdvice));
      assert.ok(inPage.isUint8Array, "the image is a Uint8Array");
      assert.equal(inPage.length, fs.statSync(native.file).size);
      if (inPage.base64 !== undefined) {
        assert.ok(Buffer.from(inPage.base64, "base64").equals(fs.readFileSync(native.file)), "the same bytes");
      } else {
        assert.equal(inPage.sha256, sha256(native.file), "the same bytes");
      }
      fs.rmSync(native.dir, { recursive: true });
    });
  }
});

test("the page refuses an empty file (chosen or dropped), one too large and one it cannot read, with a message and nothing to save", async () => {
  const empty = path.join(work, "nothing.bin");
  fs.writeFileSync(empty, "");
  // Sparse: its size is all that is looked at.
  const large = path.join(work, "huge.bin");
  fs.closeSync(fs.openSync(large, "w"));
  fs.truncateSync(large, kLargestInput + 1);
  const vanished = path.join(work, "vanished.bin");
  fs.writeFileSync(vanished, hello);
  const refusals = [
    { file: empty, message: '"nothing.bin" is empty: there is nothing to put on a tape.' },
    { dropped: "dropped.bin", message: '"dropped.bin" is empty: there is nothing to put on a tape.' },
    { file: large, message: '"huge.bin" is 1,073,741,825 bytes, too large for this page, which takes ' +
      "files of up to 1 GiB (1,073,741,824 bytes). The command-line program takes any size." },
    { file: vanished, removed: true, message: /^Cannot read "vanished\.bin": ./ },
  ];
  for (const r of refusals) {
    // An image made before is not offered once a later one fails.
    await page.setInputFiles("#file", path.join(__dirname, "../../examples/hello.bin"));
    await page.getByLabel("Start address").fill("$4C00");
    await page.getByLabel("Exec address").fill("$4C00");
    await page.getByRole("button", { name: "Make the image" }).click();
    await page.locator("#result").waitFor({ state: "visible" });
    if (r.dropped) {
      // Dropped anywhere on the page.
      const files = await page.evaluateHandle((name) => {
        const files = new DataTransfer();
        files.items.add(new File([], name));
        return files;
      }, r.dropped);
      await page.dispatchEvent("h1", "drop", { dataTransfer: files });
    } else {
      await page.setInputFiles("#file", r.file);
    }
    if (r.removed) fs.rmSync(r.file);
    await page.getByRole("button", { name: "Make the image" }).click();
    const message = page.getByRole("alert");
    await message.filter({ hasText: /./ }).waitFor();
    if (r.message instanceof RegExp) assert.match(await message.textContent(), r.message);
    else assert.equal(await message.textContent(), r.message);
    assert.equal(await page.locator("#result").isVisible(), false, "nothing offered to save");
  }
});

test("the user's path: a file chosen, the addresses typed, the image and its tape saved", async () => {
  await page.reload();
  await page.evaluate(() => window.vorcask.ready);
  // Every control has a label or a text of its own.
  const unlabelled = await page.evaluate(() =>
    Array.from(document.querySelectorAll("input, select, button"))
      .filter((c) => (c.labels ? !Array.from(c.labels).some((l) => l.textContent.trim()) : true) &&
                     !c.textContent.trim())
      .map((c) => c.id));
  assert.deepEqual(unlabelled, []);

  // Typed from the keyboard, as a user without a mouse would.
  await page.setInputFiles("#file", path.join(__dirname, "../../examples/hello.bin"));
  await page.getByLabel("Start address").focus();
  await page.keyboard.type("$4C00");
  await page.keyboard.press("Tab");
  await page.keyboard.type("0x4C00");
  await page.keyboard.press("Enter");
  await page.locator("#result").waitFor({ state: "visible" });
  const native = runNative("hello.bin", hello, "$4C00", "0x4C00");
  assert.deepEqual(await page.locator("#warnings li").allTextContents(), native.warnings);
  const saved = page.waitForEvent("download");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  const image = await saved;
  assert.equal(image.suggestedFilename(), "hello.c10");
  const bytes = fs.readFileSync(await image.path());
  assert.ok(bytes.equals(fs.readFileSync(native.file)), "the image saved is the command line's");

  // The page fits a phone's width.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
            "no sideways scrolling at 390 px");
  if (process.env.VORCASK_SCREENSHOT) await page.screenshot({ path: process.env.VORCASK_SCREENSHOT, fullPage: true });

  const wav = page.waitForEvent("download");
  await page.getByRole("button", { name: "Save as WAV" }).click();
  const tape = await wav;
  assert.equal(tape.suggestedFilename(), "hello.wav");
  assertTape(fs.readFileSync(await tape.path()), bytes, 44100);

  await page.getByLabel("Sample rate").selectOption("22050");
  await page.getByRole("button", { name: "Play" }).click();
  await page.getByRole("button", { name: "Stop" }).waitFor();
  assert.match(await page.getByRole("status").textContent(), /^Playing hello\.c10: 5 s\.$/);
  await page.getByRole("button", { name: "Stop" }).click();
  await page.getByRole("button", { name: "Play" }).waitFor();
});

test("window.vorcask.tape at another sample rate", async () => {
  const image = fs.readFileSync(runNative("hello.bin", hello, "$4C00", "$4C00").file);
  const wav = await page.evaluate((base64) => {
    const image = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const wav = window.vorcask.tape(image, 22050);
    return { isUint8Array: wav instanceof Uint8Array, base64: btoa(Array.from(wav, (b) => String.fromCharCode(b)).join("")) };
  }, image.toString("base64"));
  assert.ok(wav.isUint8Array, "the WAV file is a Uint8Array");
  assertTape(Buffer.from(wav.base64, "base64"), image, 22050);
});

test("the page asked for nothing beyond its own file, and its script failed nowhere", () => {
  assert.deepEqual(requests, []);
  assert.deepEqual(scriptErrors, []);
});
