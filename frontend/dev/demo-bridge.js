// Development-only stand-in for the application, for looking at the page in a
// plain browser. Loaded by main.js only with "?demo=1" in the URL and only
// when no real bridge exists; never part of the embedded page.
//
//   ?demo=1                    interactive: buttons drive a simulated transfer
//   ?demo=1&view=NAME          jumps to a state for screenshots, NAME one of
//     home send text browser receive waiting transfer summary skipped failed
//     result invite toasts cancel verify drag connecting selftest

const listeners = new Map();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function emit(name, arg) {
  for (const fn of listeners.get(name) || []) setTimeout(() => fn(arg), 0);
}

const MB = 1048576;
const FILES = [
  ["photos/2024/IMG_0001.jpg", 4.2 * MB],
  ["photos/2024/IMG_0002.jpg", 3.9 * MB],
  ["docs/Quarterly report (final).pdf", 12.5 * MB],
  ["video/holiday.mp4", 180 * MB],
  ["notes.txt", 2048],
];
const RECEIVERS = [
  { alias: "studio-desktop", deviceType: "desktop", fingerprint: "A1B2C3D4" },
  { alias: "Pixel 8", deviceType: "mobile", fingerprint: "E5F6A7B8" },
  { alias: "<b>kitchen-laptop</b>", deviceType: "desktop", fingerprint: "C9D0E1F2" },
];

const FAKE_FS = {
  "/home/demo": [
    ["Desktop", true],
    ["Documents", true],
    ["Downloads", true],
    ["Pictures", true],
    [".config", true],
    ["notes.txt", false, 2048],
    ["budget-2024.xlsx", false, 48213],
    ["holiday.mp4", false, 188743680],
  ],
  "/home/demo/Pictures": [
    ["Screenshots", true],
    ["IMG_0001.jpg", false, 4404019],
    ["IMG_0002.jpg", false, 4089446],
  ],
};

const demo = { verify: false, invited: null, mode: "", running: false, freezeAt: Infinity, fail: false, skip: 0 };

const methods = {
  async StartDiscovery() {},
  async StopDiscovery() {},
  async Cancel() {
    demo.running = false;
  },
  async CheckNetworkEnvironment() {
    return [];
  },
  async FormatSize(n) {
    return `${n} B`;
  },
  async GetDownloadsDir() {
    return "/home/demo/Downloads/drovelin";
  },
  async GetCurrentDir() {
    return "/opt/drovelin";
  },
  async GetVerifyBeforeTransfer() {
    return demo.verify;
  },
  async SetVerifyBeforeTransfer(on) {
    demo.verify = !!on;
  },
  async ConfirmVerificationCode() {},
  async ResetWindowSize() {},
  async ResizeWindow() {},
  async OpenFolder() {
    return "";
  },
  async OpenFile() {},
  async OpenFilePickerAsync() {
    emit("openFileBrowserModal", true);
  },
  async OpenFilePicker() {
    return null;
  },
  async SelectFiles() {
    return ["/home/demo/notes.txt", "/home/demo/budget-2024.xlsx"];
  },
  async SelectFolder() {
    return "/home/demo/Pictures";
  },
  async SelectOutputFolder() {
    return "/home/demo/Desktop";
  },
  async SaveTextToTemp(text) {
    if (!text) throw new Error("text is empty");
    return "/tmp/clipboard_20260101_120000.txt";
  },
  async ListDirectory(path) {
    const dir = path || "/home/demo";
    const entries = FAKE_FS[dir];
    if (!entries) throw new Error(`open ${dir}: permission denied`);
    const parent = dir === "/" ? "" : dir.slice(0, dir.lastIndexOf("/")) || "/";
    return {
      path: dir,
      parent,
      entries: entries.map(([name, isDir, size]) => ({ name, path: `${dir}/${name}`, isDir, size: size || 0 })),
    };
  },
  async StartSend(paths) {
    if (!paths || paths.length === 0) throw new Error("no files selected");
    if (demo.fail === "start") throw new Error("send session already in progress");
    demo.mode = "send";
    playSend();
  },
  async StartReceiveWithOptions(code) {
    if (!code) throw new Error("pairing code is required");
    demo.mode = "receive";
    playReceive(code);
  },
  async SendInvite(fingerprint) {
    await sleep(400);
    if (demo.holdInvite) await new Promise(() => {});
    if (fingerprint === "C9D0E1F2") throw new Error(`device not found: ${fingerprint}`);
    demo.invited = fingerprint;
  },
};

async function playSend() {
  demo.running = true;
  emit("state", "scanning");
  const total = FILES.reduce((a, f) => a + f[1], 0);
  emit("scanProgress", { phase: "counting", currentFile: "", totalFiles: FILES.length, scannedFiles: FILES.length, totalBytes: total, currentSize: 0 });
  await sleep(300);
  emit("manifest", { totalFiles: FILES.length, totalDirs: 0, totalSize: total });
  emit("state", "connecting");
  await sleep(200);
  emit("connectionInfo", { code: "042133", localCode: "042133", shortCode: "042133", lanAddrs: ["192.168.1.20"], relayAddr: "", relayConnected: true });
  emit("state", "waiting");
  for (const r of RECEIVERS) {
    await sleep(250);
    emit("deviceFound", JSON.stringify(r));
  }
  while (demo.running && !demo.invited) await sleep(100);
  if (!demo.running) return;
  await sleep(600);
  emit("peerConnected", { type: "LAN", addr: "192.168.1.31:51234", localIP: "192.168.1.20", localHost: "work-laptop", remoteIP: "192.168.1.31", remoteHost: "studio-desktop", verificationCode: "4821 0937" });
  await playFiles(total);
}

async function playReceive(code) {
  demo.running = true;
  emit("state", "connecting");
  emit("toast", { message: "Relay server unreachable, trying LAN", type: "warning" });
  await sleep(700);
  if (demo.holdConnect) await new Promise(() => {});
  if (!demo.running) return;
  emit("peerConnected", { type: "relay", addr: "203.0.113.7:443", localIP: "192.168.1.31", localHost: "studio-desktop", remoteIP: "203.0.113.9", remoteHost: "", verificationCode: "7305 1186" });
  emit("peerHostname", "work-laptop");
  const total = FILES.reduce((a, f) => a + f[1], 0);
  emit("manifest", { totalFiles: FILES.length, totalDirs: 0, totalSize: total });
  await playFiles(total, code);
}

async function playFiles(total) {
  const started = Date.now();
  let done = 0;
  let completed = 0;
  for (let i = 0; i < FILES.length; i++) {
    const [path, size] = FILES[i];
    const skip = i < demo.skip;
    if (!skip) emit("fileStart", { relPath: path, size, index: i + 1, total: FILES.length });
    const steps = skip ? 1 : Math.max(2, Math.round(size / (8 * MB)));
    for (let s = 1; s <= steps && !skip; s++) {
      if (!demo.running) return;
      const cur = Math.round((size * s) / steps);
      emit("progress", { currentFile: path, currentBytes: cur, currentTotal: size, totalBytes: done + cur, totalSize: total, filesCompleted: completed, totalFiles: FILES.length });
      if ((done + cur) / total >= demo.freezeAt) return;
      await sleep(110);
    }
    done += size;
    completed += 1;
    emit("fileComplete", { info: { name: path, relPath: path, size }, skipped: skip, reason: skip ? "exists" : undefined, filesCompleted: completed, totalFiles: FILES.length });
    emit("log", { level: 1, message: `  [传输] ${path}` });
  }
  if (!demo.running) return;
  demo.running = false;
  if (demo.fail === "transfer") {
    emit("transferResult", { success: false, peerCancelled: false, error: "connection lost: read tcp 192.168.1.20:23000: connection reset by peer" });
    return;
  }
  const skippedBytes = FILES.slice(0, demo.skip).reduce((a, f) => a + f[1], 0);
  const base = { success: true, filesTransferred: FILES.length - demo.skip, filesSkipped: demo.skip, bytesTransferred: total - skippedBytes, durationMs: Math.max(61500, Date.now() - started), error: "" };
  if (demo.mode === "send") emit("transferResult", { ...base, bytesSkipped: skippedBytes });
  else emit("transferResult", { ...base, saveDir: "/home/demo/Downloads/drovelin" });
}

export function install() {
  window.drovelin = {
    call(name, ...args) {
      const fn = methods[name];
      if (!fn) return Promise.reject(new Error(`unknown method ${name}`));
      return fn(...args);
    },
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(fn);
    },
  };
}

const click = (id) => document.getElementById(id).click();

function pickManyFiles(n) {
  const paths = [];
  for (let i = 1; i <= n; i++) paths.push(`/home/demo/Pictures/IMG_${String(i).padStart(4, "0")}.jpg`);
  paths.splice(2, 0, "/home/demo/Documents", "/home/demo/Projects/drovelin-notes/");
  emit("filePickerResult", paths);
}

async function toTransfer({ freezeAt = Infinity, fail = false, skip = 0, invite = true } = {}) {
  Object.assign(demo, { freezeAt, fail, skip });
  click("send-card");
  emit("filePickerResult", FILES.map((f) => `/home/demo/${f[0]}`));
  await sleep(50);
  click("start-send-btn");
  if (!invite) return;
  await sleep(1200);
  document.querySelector(".receiver-card")?.click();
}

const SCENARIOS = {
  home: async () => {},
  send: async () => {
    click("send-card");
    pickManyFiles(21);
  },
  text: async () => {
    click("send-card");
    emit("filePickerResult", ["/home/demo/notes.txt"]);
    await sleep(50);
    click("text-btn");
    document.getElementById("text-input").value = "Meeting moved to 3pm — room 4B.";
  },
  browser: async () => {
    click("send-card");
    click("select-btn");
    await sleep(200);
    document.querySelectorAll(".browser-row")[5]?.click();
    document.querySelectorAll(".browser-row")[7]?.click();
  },
  receive: async () => {
    click("receive-card");
    await sleep(200);
    const digits = ["0", "4", "2"];
    document.querySelectorAll(".code-digit").forEach((el, i) => {
      el.value = digits[i] || "";
    });
    click("direct-toggle");
  },
  waiting: async () => {
    demo.holdInvite = true;
    await toTransfer({ invite: false });
    await sleep(1200);
    document.querySelectorAll(".receiver-card")[1]?.click();
  },
  transfer: () => toTransfer({ freezeAt: 0.62 }),
  summary: async () => {
    click("receive-card");
    await sleep(100);
    "042133".split("").forEach((d, i) => {
      document.querySelectorAll(".code-digit")[i].value = d;
    });
    demo.freezeAt = Infinity;
    click("start-receive-btn");
  },
  connecting: async () => {
    demo.holdConnect = true;
    await SCENARIOS.summary();
  },
  skipped: () => toTransfer({ skip: 2 }),
  failed: () => toTransfer({ fail: "transfer" }),
  result: () => toTransfer({ fail: "start", invite: false }),
  invite: async () => {
    emit("invite", JSON.stringify({ alias: "work-laptop", code: "042133", directAddr: "192.168.1.20:23000", totalFiles: 12, totalSize: 734003200 }));
  },
  toasts: async () => {
    // the first of four is pushed out: at most three show
    emit("toast", { message: "first (should vanish)", type: "info", duration: 60000 });
    emit("toast", { message: "Ready to transfer 5 files", type: "info", duration: 60000 });
    emit("toast", { message: "Proxy variable HTTP_PROXY is set; LAN transfers may fail", type: "warning", duration: 60000 });
    emit("toast", { message: "Connected - LAN Direct", type: "success", duration: 60000 });
  },
  cancel: async () => {
    await toTransfer({ freezeAt: 0.3 });
    await sleep(2500);
    click("cancel-btn");
  },
  verify: async () => {
    await toTransfer({ freezeAt: 0 });
    await sleep(1000);
    emit("verificationRequest", { code: "4821 0937" });
  },
  drag: async () => {
    window.dispatchEvent(new Event("dragenter"));
  },
};

// Quick wiring checks in a real browser; results land in <pre id="selftest">
// (read them with chromium --dump-dom).
SCENARIOS.selftest = async () => {
  const out = [];
  const check = (name, ok, detail = "") => out.push(`${ok ? "PASS" : "FAIL"} ${name}${detail ? `: ${detail}` : ""}`);
  const $ = (id) => document.getElementById(id);
  const visible = (id) => !$(id).classList.contains("hidden");
  const alerts = [];
  window.alert = (m) => alerts.push(m);

  // file list: dedup, 21 entries, toggle, removal
  click("send-card");
  emit("filePickerResult", ["/a/x.txt", "/a/x.txt"]);
  await sleep(20);
  window.dispatchEvent(new Event("dragenter"));
  check("overlay on send view", visible("drag-overlay"));
  emit("fileDrop", ["/a/x.txt"]);
  await sleep(20);
  check("overlay hidden after drop", !visible("drag-overlay"));
  check("dedup", document.querySelectorAll(".file-item").length === 1);
  emit("filePickerResult", Array.from({ length: 20 }, (_, i) => `/b/f${i}.bin`));
  await sleep(20);
  const summary = document.querySelector(".file-summary");
  check("summary of 21", summary && summary.textContent.startsWith("21 files selected"), summary?.textContent);
  check("20 rows", document.querySelectorAll(".file-item").length === 20);
  check("toggle", document.querySelector(".file-toggle")?.textContent === "Show 1 more files...");
  document.querySelector(".file-remove").click();
  await sleep(20);
  check("no summary at 20", !document.querySelector(".file-summary") && !document.querySelector(".file-toggle"));
  check("folder icon", [...document.querySelectorAll(".file-item")].every((r) => r.querySelector(".file-icon").textContent === "📄"));

  // invite ignored in send mode
  emit("invite", JSON.stringify({ alias: "x", code: "111111", directAddr: "", totalFiles: 1, totalSize: 1 }));
  await sleep(20);
  check("invite ignored in send mode", !visible("invite-modal"));

  // receive view: paste, enter with 5 digits
  document.querySelector('#send-page [data-action="home"]').click();
  await sleep(50);
  click("receive-card");
  await sleep(150);
  const ev = new Event("paste", { cancelable: true });
  ev.clipboardData = { getData: () => "12 34 5" };
  $("code-2").dispatchEvent(ev);
  check("paste fills", [...document.querySelectorAll(".code-digit")].map((i) => i.value).join("") === "12345");
  check("focus after paste", document.activeElement === $("code-5"));
  $("code-4").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  await sleep(20);
  check("enter with 5 digits does nothing", $("receive-page").classList.contains("active"));
  const ev8 = new Event("paste", { cancelable: true });
  ev8.clipboardData = { getData: () => "0 4 2 1 3 3 9 9" };
  $("code-0").dispatchEvent(ev8);
  check("paste 8 digits", [...document.querySelectorAll(".code-digit")].map((i) => i.value).join("") === "042133");
  $("code-5").value = "";
  click("start-receive-btn");
  check("alert short code", alerts.pop() === "Pairing code must be 6 digits");

  // invite on the receive view: prompt, not a receive
  emit("invite", JSON.stringify({ alias: "<img src=x onerror=alert(1)>", code: "424242", directAddr: "10.0.0.2:23000", totalFiles: 3, totalSize: 3145728 }));
  await sleep(20);
  check("invite prompt", visible("invite-modal") && $("receive-page").classList.contains("active"));
  check("alias as text", $("invite-alias").textContent.startsWith("<img") && !document.querySelector("#invite-alias img"));
  check("invite summary", $("invite-summary").textContent === "3 files · 3.00 MB", $("invite-summary").textContent);
  demo.freezeAt = 0.01;
  click("invite-accept");
  await sleep(100);
  check("accept starts receive", $("transfer-page").classList.contains("active") && $("status-text").textContent !== "", $("status-text").textContent);

  // log trimming
  for (let i = 0; i < 600; i++) emit("log", { level: 1, message: `line ${i}` });
  await sleep(50);
  const lines = $("log-terminal").children;
  check("log keeps 500", lines.length === 500 && lines[0].textContent === "line 100", `${lines.length}`);

  // three toasts at most
  for (let i = 0; i < 5; i++) emit("toast", { message: `t${i}`, type: "info" });
  await sleep(20);
  check("three toasts", $("toast-container").children.length === 3);

  const pre = document.createElement("pre");
  pre.id = "selftest";
  pre.textContent = out.join("\n");
  document.body.append(pre);
};

export function runScenario(view) {
  const fn = SCENARIOS[view];
  if (fn) fn();
}
