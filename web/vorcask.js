// SPDX-License-Identifier: MIT
// window.vorcask: the page's script interface, over the module
// (web/module.cpp) that the page holds in base64.
//
//   vorcask.ready                 a promise, fulfilled once the module is compiled
//   vorcask.convert(bytes, fileName, start, exec)
//                                 { name, image, warnings }: the output name, the
//                                 image (a Uint8Array) and the warning lines, as
//                                 `vorcask fileName start exec` writes and warns
//   vorcask.tape(image, sampleRate)
//                                 the tape as a WAV file's bytes (a Uint8Array)
//   vorcask.signal(image, sampleRate)
//                                 the same sound as samples from -1 to 1 (a
//                                 Float32Array), for Web Audio
//   vorcask.refusal(size, fileName)
//                                 why the page refuses an input of `size` bytes,
//                                 or "" when it takes it
//   vorcask.duration(seconds)     a length of time as the page writes it
//
// convert and tape throw an Error whose message the page shows as it is.
"use strict";
(function () {
  // The input and its image both live in the module's memory, which a
  // browser holds to 4 GiB, and the page keeps a copy of each beside it.
  const kLargestInput = 2 ** 30;
  const kLargestInputText = "1 GiB (1,073,741,824 bytes)";
  // The module's word on a conversion (web/module.cpp).
  const kConverted = 1;
  const kFailed = 2;

  // The tape: one sine cycle a bit, least significant bit first.
  const kOneHz = 2400;
  const kZeroHz = 1200;
  // Silences, as castool's WAV of an image has them: before the tape,
  // while the machine is made ready, and after the namefile block, while
  // BASIC shows the name it found. castool's ends with the tape's last
  // cycle, and so does this one: a sine cycle ends at zero, so the sound
  // stops with no click.
  const kSecondsBefore = 2;
  const kSecondsAfterNamefile = 1;
  const kLevel = 0.95;  // of full scale: loud, with room for rounding
  const kLowestRate = 11025;
  const kHighestRate = 192000;
  const kLeaderByte = 0x55;
  const kSyncByte = 0x3c;
  const kNamefileBlock = 0x00;
  // RIFF counts the bytes after its first 8 in 32 bits.
  const kWavHeader = 44;
  const kLargestWav = 2 ** 32 - 1 + 8;

  const vorcask = (window.vorcask = {});
  let compiled = null;
  vorcask.ready = WebAssembly.compile(moduleBytes()).then((module) => {
    compiled = module;
  });

  function moduleBytes() {
    const text = document.getElementById("vorcask-module").textContent.trim();
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function asBytes(data) {
    if (data instanceof Uint8Array) return data;
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    throw new TypeError("the bytes must be a Uint8Array, another typed array or an ArrayBuffer");
  }

  function count(n) {
    return n.toLocaleString("en-US");
  }

  function bytesText(n) {
    return n === 1 ? "1 byte" : `${count(n)} bytes`;
  }

  vorcask.refusal = function (size, fileName) {
    if (size === 0) return `"${fileName}" is empty: there is nothing to put on a tape.`;
    if (size > kLargestInput) {
      return `"${fileName}" is ${bytesText(size)}, too large for this page, which takes files of ` +
        `up to ${kLargestInputText}. The command-line program takes any size.`;
    }
    return "";
  };

  function noMemory(fileName, size) {
    return `There is not enough memory here to convert "${fileName}": the page needs about ` +
      `${count(Math.ceil((2 * size) / 2 ** 20) + 1)} MiB of this browser's memory for it.`;
  }

  vorcask.convert = function (bytes, fileName, start, exec) {
    const input = asBytes(bytes);
    const name = String(fileName);
    const refused = vorcask.refusal(input.length, name);
    if (refused) throw new Error(refused);
    if (compiled === null) throw new Error("The page is still loading: try again in a moment.");
    // A new instance for each conversion: its memory, which only grows,
    // goes with it.
    const module = new WebAssembly.Instance(compiled, {}).exports;
    const encoder = new TextEncoder();
    try {
      if (module._initialize) module._initialize();
      const put = (data) => {
        const at = module.vorcask_allocate(data.length) >>> 0;
        if (at === 0) throw new Error(noMemory(name, input.length));
        new Uint8Array(module.memory.buffer, at, data.length).set(data);
        return at;
      };
      const texts = [name, String(start), String(exec)].map((text) => encoder.encode(text));
      const inputAt = put(input);
      const [nameAt, startAt, execAt] = texts.map(put);
      const at = module.vorcask_convert(inputAt, input.length, nameAt, texts[0].length, startAt,
                                        texts[1].length, execAt, texts[2].length) >>> 0;
      // The memory may have grown during the call, which gives it a new buffer.
      const memory = module.memory.buffer;
      const view = new DataView(memory, at, 7 * 4);
      const field = (i) => view.getUint32(4 * i, true);
      const status = field(0);
      if (status === kFailed) throw new Error(`vorcask could not convert "${name}": a mistake of its own.`);
      if (status !== kConverted) throw new Error(noMemory(name, input.length));
      const decoder = new TextDecoder();
      const text = (i) => decoder.decode(new Uint8Array(memory, field(i), field(i + 1)));
      const warnings = text(5).split("\n");
      warnings.pop();
      // The image stays where the module wrote it: nothing runs in this
      // instance again, and a copy would cost as much time as the rest.
      return { name: text(3), image: new Uint8Array(memory, field(1), field(2)), warnings };
    } catch (error) {
      // A trap (the module ran out of memory) or an allocation the
      // browser refused.
      if (error instanceof WebAssembly.RuntimeError || error instanceof RangeError) {
        throw new Error(noMemory(name, input.length));
      }
      throw error;
    }
  };

  // The end of the namefile block, after the leader at the start, or -1
  // when the image does not start so.
  function namefileEnd(image) {
    let at = 0;
    while (at < image.length && image[at] === kLeaderByte) at++;
    if (at === 0 || at + 2 >= image.length) return -1;
    if (image[at] !== kSyncByte || image[at + 1] !== kNamefileBlock) return -1;
    // Sync, type, length, the data, the checksum and the trailing byte.
    const end = at + 5 + image[at + 2];
    return end < image.length ? end : -1;
  }

  function checkedRate(sampleRate) {
    const rate = Number(sampleRate);
    if (!Number.isInteger(rate) || rate < kLowestRate || rate > kHighestRate) {
      throw new RangeError(`The sample rate must be a whole number of Hz from ${count(kLowestRate)} ` +
        `to ${count(kHighestRate)}, not ${sampleRate}.`);
    }
    return rate;
  }

  function duration(seconds) {
    const whole = Math.round(seconds);
    if (whole < 60) return `${whole} s`;
    if (whole < 3600) return `${Math.floor(whole / 60)} min ${whole % 60} s`;
    return `${Math.floor(whole / 3600)} h ${Math.floor((whole % 3600) / 60)} min`;
  }
  vorcask.duration = duration;

  // Time is counted in units of 1 / (2400 × rate) s, in which every length
  // is a whole number: a sample lasts 2400 units, a 1 (a cycle of 2400 Hz)
  // `rate` units and a 0 (1200 Hz) twice that, as kOneHz = 2 × kZeroHz. A part of the tape between
  // silences starts on a sample; each sample is the sine at its own time.
  function units(bytes, rate) {
    let ones = 0;
    for (const byte of bytes) {
      for (let b = byte; b !== 0; b >>= 1) ones += b & 1;
    }
    return ones * rate + (8 * bytes.length - ones) * 2 * rate;
  }

  function cycles(bytes, rate, out, at) {
    const length = units(bytes, rate);
    const periodOf = (index, bit) => ((bytes[index] >> bit) & 1 ? rate : 2 * rate);
    let index = 0;
    let bit = 0;
    let start = 0;
    let period = periodOf(0, 0);
    for (let t = 0; t < length; t += kOneHz) {
      while (t >= start + period) {
        start += period;
        if (++bit === 8) {
          bit = 0;
          index++;
        }
        period = periodOf(index, bit);
      }
      out[at++] = kLevel * Math.sin((2 * Math.PI * (t - start)) / period);
    }
    return at;
  }

  // The parts of the tape and the silence before each.
  function plan(image, rate) {
    const split = namefileEnd(image);
    const parts = split < 0 ? [image] : [image.subarray(0, split), image.subarray(split)];
    let samples = 0;
    const pieces = parts.map((bytes, i) => {
      const silence = rate * (i === 0 ? kSecondsBefore : kSecondsAfterNamefile);
      const sound = Math.ceil(units(bytes, rate) / kOneHz);
      samples += silence + sound;
      return { bytes, silence };
    });
    return { pieces, samples };
  }

  vorcask.signal = function (image, sampleRate) {
    const rate = checkedRate(sampleRate);
    const { pieces, samples } = plan(asBytes(image), rate);
    const out = new Float32Array(samples);
    let at = 0;
    for (const piece of pieces) at = cycles(piece.bytes, rate, out, at + piece.silence);
    return out;
  };

  vorcask.tape = function (image, sampleRate = 44100) {
    const rate = checkedRate(sampleRate);
    const bytes = asBytes(image);
    const { samples } = plan(bytes, rate);
    const size = kWavHeader + 2 * samples;
    if (size > kLargestWav) {
      throw new Error(`This tape lasts ${duration(samples / rate)}: more than a WAV file holds ` +
        `(4 GiB, ${duration((kLargestWav - kWavHeader) / 2 / rate)} at ${count(rate)} Hz).`);
    }
    const signal = vorcask.signal(bytes, rate);
    const wav = new Uint8Array(size);
    const view = new DataView(wav.buffer);
    const tag = (at, text) => {
      for (let i = 0; i < 4; i++) wav[at + i] = text.charCodeAt(i);
    };
    tag(0, "RIFF");
    view.setUint32(4, size - 8, true);
    tag(8, "WAVE");
    tag(12, "fmt ");
    view.setUint32(16, 16, true);  // the length of the format
    view.setUint16(20, 1, true);  // PCM
    view.setUint16(22, 1, true);  // mono
    view.setUint32(24, rate, true);
    view.setUint32(28, 2 * rate, true);  // bytes a second
    view.setUint16(32, 2, true);  // bytes a sample
    view.setUint16(34, 16, true);  // bits a sample
    tag(36, "data");
    view.setUint32(40, 2 * samples, true);
    for (let i = 0; i < samples; i++) {
      view.setInt16(kWavHeader + 2 * i, Math.round(signal[i] * 32767), true);
    }
    return wav;
  };
})();
