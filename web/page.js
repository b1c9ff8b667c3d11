// SPDX-License-Identifier: MIT
// The page's controls, over window.vorcask (vorcask.js).
(function () {
  const $ = (id) => document.getElementById(id);
  const form = $("form");
  const fileInput = $("file");
  const message = $("message");
  const result = $("result");
  const download = $("download");
  const warningList = $("warnings");
  const noWarnings = $("no-warnings");
  const rate = $("rate");
  const play = $("play");
  const wav = $("wav");
  const tapeStatus = $("tape-status");

  // The image last made: its name, its bytes and the addresses of the
  // files offered for download.
  let made = null;
  let playing = null;

  function forget() {
    stop();
    if (made) made.urls.forEach((url) => URL.revokeObjectURL(url));
    made = null;
    result.hidden = true;
    message.textContent = "";
    tapeStatus.textContent = "";
  }

  function fail(text) {
    forget();
    message.textContent = text;
  }

  function offer(link, bytes, name) {
    const url = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
    made.urls.push(url);
    link.href = url;
    link.download = name;
  }

  function show(conversion) {
    made = { ...conversion, urls: [] };
    offer(download, conversion.image, conversion.name);
    download.textContent = `Save ${conversion.name}`;
    $("image-size").textContent = `(${conversion.image.length.toLocaleString("en-US")} bytes)`;
    warningList.replaceChildren(...conversion.warnings.map((line) => {
      const item = document.createElement("li");
      item.textContent = line;
      return item;
    }));
    warningList.hidden = conversion.warnings.length === 0;
    noWarnings.hidden = conversion.warnings.length !== 0;
    result.hidden = false;
    $("result-heading").focus();
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const file = fileInput.files[0];
    if (!file) {
      fail("Choose a file first.");
      fileInput.focus();
      return;
    }
    forget();
    // A file too large is refused unread; an empty one once it is read,
    // as a file that cannot be read may show no size either.
    const refused = file.size > 0 && vorcask.refusal(file.size, file.name);
    if (refused) {
      fail(refused);
      return;
    }
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (error) {
      fail(`Cannot read "${file.name}": ${error.message}`);
      return;
    }
    try {
      await vorcask.ready;
      show(vorcask.convert(bytes, file.name, $("start").value, $("exec").value));
    } catch (error) {
      fail(error.message);
    }
  });

  function stop() {
    if (playing) playing.stop();
  }

  play.addEventListener("click", async () => {
    if (playing) {
      stop();
      return;
    }
    try {
      const sampleRate = Number(rate.value);
      const samples = vorcask.signal(made.image, sampleRate);
      const context = new AudioContext();
      const buffer = context.createBuffer(1, samples.length, sampleRate);
      buffer.copyToChannel(samples, 0);
      const source = context.createBufferSource();
      source.buffer = buffer;
      source.connect(context.destination);
      source.addEventListener("ended", () => {
        context.close();
        playing = null;
        play.textContent = "Play";
        tapeStatus.textContent = "";
      });
      source.start();
      playing = source;
      play.textContent = "Stop";
      tapeStatus.textContent = `Playing ${made.name}: ${vorcask.duration(samples.length / sampleRate)}.`;
    } catch (error) {
      tapeStatus.textContent = `Cannot play the tape: ${error.message}`;
    }
  });

  wav.addEventListener("click", () => {
    try {
      const bytes = vorcask.tape(made.image, Number(rate.value));
      const link = document.createElement("a");
      offer(link, bytes, made.name.replace(/\.c10$/, "") + ".wav");
      link.click();
      tapeStatus.textContent = `Saved ${link.download}.`;
    } catch (error) {
      tapeStatus.textContent = `Cannot save the tape: ${error.message}`;
    }
  });

  // A file dropped anywhere on the page is the file chosen.
  document.addEventListener("dragover", (event) => {
    event.preventDefault();
    document.body.classList.add("dropping");
  });
  document.addEventListener("dragleave", () => document.body.classList.remove("dropping"));
  document.addEventListener("drop", (event) => {
    event.preventDefault();
    document.body.classList.remove("dropping");
    if (event.dataTransfer.files.length === 0) return;
    fileInput.files = event.dataTransfer.files;
    $("start").focus();
  });
})();
