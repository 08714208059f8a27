// End-to-end tests of the page against the real program in browser-shell mode.
// Run through run_page_e2e.sh, which puts the program and Chromium into a private network
// namespace with only loopback (sends start LAN discovery). DROVELIN_BIN names the program.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const BIN = process.env.DROVELIN_BIN;
const CHROMIUM = process.env.CHROMIUM_BIN || "/usr/bin/chromium";
const READY_RE = /Drovelin is ready: open (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/;
const READY_TIMEOUT_MS = 20000;
const TRANSFER_TIMEOUT_MS = 60000;
const SUBSCRIBE_SETTLE_MS = 300;
const VIEWPORT = { width: 520, height: 780 };
const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const work = mkdtempSync(join(tmpdir(), "drovelin-e2e-"));
// SCREENSHOT_DIR=docs/screenshots refreshes the pictures of the views; by default they are thrown
// away with the run, so a test run leaves the source tree alone.
const SCREENSHOTS = process.env.SCREENSHOT_DIR || join(work, "screenshots");
let browser;

before(async () => {
  assert.ok(BIN, "DROVELIN_BIN must name the drovelin binary");
  mkdirSync(SCREENSHOTS, { recursive: true });
  // Playwright gives the browser a fresh temporary --user-data-dir of its own.
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
});

after(async () => {
  if (browser) await browser.close();
  rmSync(work, { recursive: true, force: true });
});

const LAB_SH = fileURLToPath(new URL("../netns/lab.sh", import.meta.url));

// A Chromium inside network namespace `netns`, so that it reaches that host's 127.0.0.1.
async function browserIn(netns) {
  const wrapper = join(work, "chromium-in-netns.sh");
  writeFileSync(wrapper, '#!/bin/sh\nexec ip netns exec "$E2E_NETNS" "$E2E_CHROMIUM" "$@"\n', { mode: 0o755 });
  return chromium.launch({
    executablePath: wrapper,
    headless: true,
    args: CHROMIUM_FLAGS,
    env: { ...process.env, E2E_NETNS: netns, E2E_CHROMIUM: CHROMIUM },
  });
}

// One program instance with its own home, runtime folder (single-instance lock) and temp folder;
// with `netns`, it and its browser run on that lab host.
async function startInstance(name, netns = "") {
  const base = mkdtempSync(join(work, `${name}-`));
  const env = { ...process.env };
  for (const [key, sub] of [["HOME", "home"], ["XDG_RUNTIME_DIR", "run"], ["TMPDIR", "tmp"]]) {
    env[key] = join(base, sub);
    mkdirSync(env[key], { recursive: true, mode: 0o700 });
  }
  delete env.XDG_CONFIG_HOME;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const [cmd, args] = netns ? ["ip", ["netns", "exec", netns, BIN, "--browser"]] : [BIN, ["--browser"]];
  const child = spawn(cmd, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name}: no ready line\n${output}`)), READY_TIMEOUT_MS);
    child.stdout.on("data", (d) => {
      output += d;
      const m = output.match(READY_RE);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${name}: exited with ${code}\n${output}`));
    });
  });
  const ownBrowser = netns ? await browserIn(netns) : null;
  const context = await (ownBrowser || browser).newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  page.on("dialog", (d) => d.dismiss()); // an unexpected alert must not hang the test
  // Events reach the page only once its event stream is subscribed. The stream's answer comes
  // with its first event (or keep-alive), so wait for the request and give the server a moment.
  const subscribing = page.waitForRequest((r) => new URL(r.url()).pathname === "/events");
  await page.goto(url);
  await page.locator("#home-page.active").waitFor();
  await page.waitForFunction(() => !!window.drovelin);
  await subscribing;
  await page.waitForTimeout(SUBSCRIBE_SETTLE_MS);
  return {
    page,
    base,
    url,
    output: () => output,
    async stop() {
      await context.close().catch(() => {});
      if (ownBrowser) await ownBrowser.close().catch(() => {});
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
        await exited;
        clearTimeout(timer);
      }
    },
  };
}

async function withInstances(names, body) {
  const instances = [];
  try {
    for (const n of names) instances.push(await startInstance(n));
    await body(...instances);
  } finally {
    for (const i of instances) await i.stop();
  }
}

// Instances on hosts of a namespace lab (tests/netns/lab.sh): one LAN, multicast included.
async function withLab(names, body) {
  const lab = `dl${process.pid}xpage`;
  execFileSync("bash", [LAB_SH, "up", lab, String(names.length)]);
  const instances = [];
  try {
    for (const [i, n] of names.entries()) instances.push(await startInstance(n, `${lab}-h${i}`));
    await body(...instances);
  } finally {
    for (const i of instances) await i.stop();
    execFileSync("bash", [LAB_SH, "down", lab]);
  }
}

const shot = (page, name) => page.screenshot({ path: join(SCREENSHOTS, name) });
const isShown = (page, id) => page.locator(`#${id}:not(.hidden)`).waitFor();
const isHidden = (page, id) => page.locator(`#${id}.hidden`).waitFor({ state: "attached" });

// Sender: a text through the page's text dialog, then "Start Sending"; returns the shown code.
async function startTextSend(page, text, screenshots = false) {
  await page.click("#send-card");
  await page.locator("#send-page.active").waitFor();
  await page.click("#text-btn");
  await isShown(page, "text-modal");
  await page.fill("#text-input", text);
  await page.click("#text-add");
  await isHidden(page, "text-modal");
  await page.locator("#file-list .file-item").first().waitFor();
  assert.equal(await page.locator("#file-list .file-item").count(), 1);
  const fileName = (await page.textContent("#file-list .file-item .file-name")).trim();
  if (screenshots) await shot(page, "send.png");
  await page.click("#start-send-btn");
  await page.locator("#transfer-page.active").waitFor();
  const codeBox = page.locator("#connection-box .pairing-code");
  await codeBox.waitFor();
  const code = (await codeBox.textContent()).trim();
  assert.match(code, /^\d{6}$/);
  await page.locator("#status-text", { hasText: "Waiting for peer..." }).waitFor();
  if (screenshots) await shot(page, "transfer.png");
  return { code, fileName };
}

async function typeCode(page, code) {
  await page.waitForFunction(() => document.activeElement?.id === "code-0");
  await page.keyboard.type(code, { delay: 30 });
}

// Eight digits with spaces, as copied from a chat message; the boxes keep the first six.
async function pasteCode(page, code) {
  const text = `${code.slice(0, 3)} ${code.slice(3)} 42`;
  await page.locator("#code-0").evaluate((input, t) => {
    const data = new DataTransfer();
    data.setData("text/plain", t);
    input.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

async function startReceive(page, code, saveDir, enterCode, screenshots = false) {
  await page.click("#receive-card");
  await page.locator("#receive-page.active").waitFor();
  await enterCode(page, code);
  const boxes = [];
  for (let i = 0; i < 6; i++) boxes.push(await page.inputValue(`#code-${i}`));
  assert.equal(boxes.join(""), code);
  await page.fill("#save-location", saveDir);
  await page.click("#direct-toggle");
  await isShown(page, "direct-box");
  await page.fill("#direct-addr", "127.0.0.1");
  if (screenshots) await shot(page, "receive.png");
  await page.click("#start-receive-btn");
  await page.locator("#transfer-page.active").waitFor();
}

async function summaryOf(page) {
  await page.locator("#summary-card:not(.hidden) .summary-row").first().waitFor({ timeout: TRANSFER_TIMEOUT_MS });
  const rows = {};
  for (const row of await page.locator("#summary-card .summary-row").all()) {
    const label = (await row.locator(".summary-label").textContent()).trim();
    rows[label.replace(/^\W+/u, "").trim()] = (await row.locator(".summary-value").textContent()).trim();
  }
  return rows;
}

function filesUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...filesUnder(p));
    else out.push(p);
  }
  return out;
}

// The short text of a failed transfer, once shown.
async function failureOf(page) {
  const text = page.locator("#summary-card:not(.hidden) .failure-text");
  await text.waitFor({ timeout: TRANSFER_TIMEOUT_MS });
  return (await text.textContent()).trim();
}

// Counts the application's results as they reach the page.
async function countResults(page) {
  await page.evaluate(() => {
    window.resultCount = 0;
    window.drovelin.on("transferResult", () => (window.resultCount += 1));
  });
}

async function goHome(page) {
  await page.click("#home-btn");
  await page.locator("#home-page.active").waitFor();
}

test("a text sent from one page arrives through the other, with typed and pasted codes", async () => {
  await withInstances(["sender", "receiver"], async (sender, receiver) => {
    await shot(sender.page, "home.png");
    const rounds = [
      { text: "hello from the first page", enterCode: typeCode },
      { text: "second round, pasted code ✓", enterCode: pasteCode },
    ];
    for (const [n, round] of rounds.entries()) {
      const first = n === 0;
      const saveDir = mkdtempSync(join(receiver.base, "save-"));
      const { code, fileName } = await startTextSend(sender.page, round.text, first);
      await startReceive(receiver.page, code, saveDir, round.enterCode, first);

      const got = await summaryOf(receiver.page);
      const sent = await summaryOf(sender.page);
      if (first) {
        // Let the connection toasts fade so they do not cover the summary.
        await receiver.page.waitForFunction(() => !document.querySelector("#toast-container .toast"));
        await shot(receiver.page, "summary.png");
      }
      assert.equal((await receiver.page.textContent("#done-title")).trim(), "Receive Complete");
      assert.equal((await sender.page.textContent("#done-title")).trim(), "Send Complete");
      for (const rows of [got, sent]) {
        assert.equal(rows.Files, "1 file");
        assert.match(rows.Connection, /LAN/);
      }
      assert.equal(got["Save Folder"], saveDir);

      const files = filesUnder(saveDir);
      assert.equal(files.length, 1, `received: ${files.join(", ")}`);
      assert.equal(basename(files[0]), fileName);
      assert.equal(readFileSync(files[0], "utf8"), round.text);

      await goHome(receiver.page);
      await goHome(sender.page);
      assert.equal(await sender.page.locator("#file-list .file-item").count(), 0);
    }
  });
});

test("with the verification setting on, both pages show one code and wait for the answer", async () => {
  await withInstances(["sender", "receiver"], async (sender, receiver) => {
    for (const { page } of [sender, receiver]) {
      await page.check("#verify-setting");
      assert.equal(await page.isChecked("#verify-setting"), true);
    }
    const rounds = [
      { answer: "#verify-match", text: "compared and confirmed" },
      { answer: "#verify-differ", text: "never arrives" },
    ];
    for (const round of rounds) {
      const saveDir = mkdtempSync(join(receiver.base, "save-"));
      const { code } = await startTextSend(sender.page, round.text);
      await startReceive(receiver.page, code, saveDir, typeCode);
      const shown = [];
      for (const { page } of [sender, receiver]) {
        await isShown(page, "verify-modal");
        const inDialog = (await page.textContent("#verify-code")).trim();
        const inBox = (await page.textContent("#connection-box .verification-code")).trim();
        assert.match(inDialog, /^\d{4} \d{4}$/);
        assert.equal(inBox, inDialog);
        shown.push(inDialog);
      }
      assert.equal(shown[0], shown[1], "both ends of one TLS session show one code");
      assert.equal(filesUnder(saveDir).length, 0, "nothing is written before the answer");

      if (round.answer === "#verify-match") {
        await sender.page.click("#verify-match");
        await receiver.page.click("#verify-match");
        await summaryOf(receiver.page);
        await summaryOf(sender.page);
        assert.equal((await receiver.page.textContent("#done-title")).trim(), "Receive Complete");
        const files = filesUnder(saveDir);
        assert.equal(files.length, 1);
        assert.equal(readFileSync(files[0], "utf8"), round.text);
        await goHome(receiver.page);
        await goHome(sender.page);
      } else {
        await receiver.page.click("#verify-differ");
        const failure = await failureOf(receiver.page);
        assert.equal((await receiver.page.textContent("#done-title")).trim(), "Transfer Failed");
        assert.match(failure, /verification code not confirmed/);
        await sender.page.click("#verify-match");
        await sender.page.locator("#home-page.active, #summary-card:not(.hidden)").first().waitFor({ timeout: TRANSFER_TIMEOUT_MS });
        assert.equal(filesUnder(saveDir).length, 0);
      }
    }
  });
});

test("a code that no sender offers says so, keeps the code and offers Retry", async () => {
  await withInstances(["receiver"], async ({ page, base }) => {
    await countResults(page);
    const saveDir = mkdtempSync(join(base, "save-"));
    await startReceive(page, "123456", saveDir, typeCode);
    const text = await failureOf(page);
    assert.match(text, /^No sender with this code was found on the network\b/);
    assert.doesNotMatch(text, /cancel/i);
    assert.doesNotMatch(text, /invalid|connection failed/, "raw details stay behind the toggle");
    assert.equal((await page.textContent("#done-title")).trim(), "No Sender Found");
    assert.equal(await page.locator("#transfer-page.active").count(), 1, "no way back home by itself");
    assert.equal((await page.textContent("#connection-box .pairing-code")).trim(), "123456");
    for (const toast of await page.locator("#toast-container .toast").allTextContents()) {
      assert.doesNotMatch(toast, /cancel/i);
    }

    const details = page.locator("#summary-card .failure-details-text");
    assert.equal(await details.isVisible(), false);
    await page.click("#summary-card .failure-details summary");
    await details.waitFor();
    assert.match(await details.textContent(), /connection failed/);
    await shot(page, "no-sender.png");

    await isShown(page, "retry-btn");
    await page.click("#retry-btn");
    await page.waitForFunction(() => window.resultCount === 2, null, { timeout: TRANSFER_TIMEOUT_MS });
    assert.match(await failureOf(page), /^No sender with this code was found/);
    assert.equal((await page.textContent("#connection-box .pairing-code")).trim(), "123456");
    await isShown(page, "retry-btn");
    assert.equal(filesUnder(saveDir).length, 0);
  });
});

test("a declined invitation shows on the sender's page, which can invite again", async () => {
  await withLab(["sender", "receiver"], async (sender, receiver) => {
    await startTextSend(sender.page, "asked twice");
    const card = sender.page.locator("#receiver-list .receiver-card").first();
    await card.waitFor({ timeout: TRANSFER_TIMEOUT_MS });

    await card.click();
    await card.locator(".receiver-sub", { hasText: "Invite sent..." }).waitFor();
    await isShown(receiver.page, "invite-modal");
    await receiver.page.click("#invite-decline");
    await isHidden(receiver.page, "invite-modal");
    await card.locator(".receiver-sub", { hasText: "Declined · click to invite again" }).waitFor();
    await sender.page.locator("#toast-container .toast", { hasText: "declined the invitation" }).waitFor();
    await shot(sender.page, "invite-declined.png");
    assert.equal(await sender.page.locator("#transfer-page.active").count(), 1);
    assert.match(await sender.page.textContent("#status-text"), /Waiting for peer/);

    await card.click();
    await card.locator(".receiver-sub", { hasText: "Invite sent..." }).waitFor();
    await isShown(receiver.page, "invite-modal");
    await receiver.page.click("#invite-accept");
    await summaryOf(receiver.page);
    await summaryOf(sender.page);
    assert.equal((await receiver.page.textContent("#done-title")).trim(), "Receive Complete");
    assert.equal((await sender.page.textContent("#done-title")).trim(), "Send Complete");
  });
});

test("cancelling a waiting send asks first and returns home", async () => {
  await withInstances(["canceller"], async ({ page }) => {
    await startTextSend(page, "never sent");
    await page.click("#cancel-btn");
    await isShown(page, "confirm-modal");
    assert.equal((await page.textContent("#confirm-title")).trim(), "Cancel Transfer");
    assert.equal((await page.textContent("#confirm-message")).trim(), "Are you sure you want to cancel the transfer?");
    // The answers say what they do.
    assert.equal((await page.textContent("#confirm-ok")).trim(), "Cancel Transfer");
    assert.equal((await page.textContent("#confirm-cancel")).trim(), "Keep Transferring");
    await page.click("#confirm-ok");
    await page.locator("#home-page.active").waitFor();
    await isHidden(page, "confirm-modal");
  });
});

test("21 dropped paths are summarised, expanded and shrunk back", async () => {
  const dir = mkdtempSync(join(work, "drop-"));
  const paths = [];
  for (let i = 1; i <= 21; i++) {
    const p = join(dir, `file ${String(i).padStart(2, "0")}.txt`);
    writeFileSync(p, `file ${i}\n`);
    paths.push(p);
  }
  await withInstances(["dropper"], async ({ page }) => {
    // A drop carrying file URLs, as a web view that exposes them delivers it.
    const uris = paths.map((p) => pathToFileURL(p).href).join("\r\n");
    await page.evaluate((list) => {
      const data = new DataTransfer();
      data.setData("text/uri-list", list);
      window.dispatchEvent(new DragEvent("dragenter", { dataTransfer: data, bubbles: true, cancelable: true }));
      window.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    }, uris);
    await page.locator("#send-page.active").waitFor();
    await isHidden(page, "drag-overlay");

    const summary = page.locator("#file-list .file-summary");
    assert.equal((await summary.locator("span").first().textContent()).trim(), "21 files selected");
    assert.equal(await page.locator("#file-list .file-item").count(), 20);
    const toggle = page.locator("#file-list .file-toggle");
    assert.equal((await toggle.textContent()).trim(), "Show 1 more file...");
    await toggle.click();
    assert.equal(await page.locator("#file-list .file-item").count(), 21);
    assert.equal((await toggle.textContent()).trim(), "Collapse list");
    assert.equal(await page.locator('#file-list .file-item[title$="file 21.txt"]').count(), 1);

    await page.locator("#file-list .file-item .file-remove").first().click();
    await page.locator("#file-list .file-summary").waitFor({ state: "detached" });
    assert.equal(await page.locator("#file-list .file-toggle").count(), 0);
    assert.equal(await page.locator("#file-list .file-item").count(), 20);
    assert.equal(await page.locator('#file-list .file-item[title$="file 01.txt"]').count(), 0);
    assert.equal(await page.isEnabled("#start-send-btn"), true);
  });
});

test("four failed system dialogs leave three toasts", async () => {
  await withInstances(["toaster"], async ({ page }) => {
    await page.click("#send-card");
    await page.click("#select-btn");
    await isShown(page, "browser-modal");
    // The browser shell has no native dialogs, so every attempt ends in an error toast.
    const toasts = page.locator("#toast-container .toast");
    for (let i = 1; i <= 4; i++) {
      await page.click("#browser-native-folder");
      await toasts.nth(Math.min(i, 3) - 1).waitFor();
    }
    assert.equal(await toasts.count(), 3);
    for (const t of await toasts.all()) {
      assert.match(await t.textContent(), /Failed to open folder dialog: native dialogs are not available/);
    }
  });
});

test("Browse… picks the save folder in the page's own browser, inside the home folder only", async () => {
  await withInstances(["browser"], async ({ page, base }) => {
    const home = join(base, "home");
    mkdirSync(join(home, "Inbox", "Deep"), { recursive: true });
    writeFileSync(join(home, "Inbox", "not-a-folder.txt"), "x\n");
    const row = (name) => page.locator("#browser-list .browser-row", { has: page.locator(".browser-name", { hasText: name }) });

    // A field the user goes to at once keeps the cursor: the page's own move to the code boxes
    // comes later and must not take it (typing there would land in the code boxes).
    await page.evaluate(() => {
      document.getElementById("receive-card").click();
      document.getElementById("save-location").focus();
    });
    await page.locator("#receive-page.active").waitFor();
    await page.waitForTimeout(500);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "save-location");
    // A save folder outside home: the browser opens at home instead of showing it.
    await page.fill("#save-location", "/etc");
    await page.click("#browse-btn");
    await isShown(page, "browser-modal");
    assert.equal((await page.textContent("#browser-title")).trim(), "Choose Save Location");
    await page.locator("#browser-path", { hasText: home }).waitFor();
    // The listing settles at home (the refused /etc is replaced by it), where nothing is above.
    const upDisabled = await page
      .waitForFunction(() => document.getElementById("browser-up").disabled, null, { timeout: 15000 })
      .then(() => true, () => false);
    assert.equal(upDisabled, true, "nothing above home");
    await row("Inbox").click();
    await page.locator("#browser-path", { hasText: join(home, "Inbox") }).waitFor();
    await row("Deep").waitFor();
    assert.equal(await row("not-a-folder.txt").count(), 0, "only folders are offered");
    await shot(page, "picker.png");
    assert.equal((await page.textContent("#browser-add")).trim(), "Use This Folder");
    await page.click("#browser-add");
    await isHidden(page, "browser-modal");
    assert.equal(await page.inputValue("#save-location"), join(home, "Inbox"));

    // The program refuses to list anything outside home, however it is asked.
    for (const path of ["/", "/etc", join(home, ".."), join(home, "Inbox", "..", "..")]) {
      const error = await page.evaluate((p) => window.drovelin.call("ListDirectory", p).then(() => "", (e) => e.message), path);
      assert.match(error, /outside the home folder/, path);
    }
  });
});

// Drops files carrying their contents, as a browser hands them to a page.
async function dropFiles(page, files) {
  await page.evaluate((list) => {
    const data = new DataTransfer();
    for (const [name, text] of list) data.items.add(new File([text], name, { type: "text/plain" }));
    window.dispatchEvent(new DragEvent("dragenter", { dataTransfer: data, bubbles: true, cancelable: true }));
    window.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
  }, files);
}

test("files dropped onto the browser page are uploaded, sent, and their staging copies removed", async () => {
  await withInstances(["sender", "receiver"], async (sender, receiver) => {
    const files = [["first.txt", "dropped one\n"], ["second.md", "# dropped two\n"]];
    await dropFiles(sender.page, files);
    await sender.page.locator("#send-page.active").waitFor();
    await sender.page.locator("#file-list .file-item").nth(1).waitFor();
    const names = await sender.page.locator("#file-list .file-name").allTextContents();
    assert.deepEqual(names.sort(), ["first.txt", "second.md"]);
    const icons = await sender.page.locator("#file-list .file-icon").allTextContents();
    assert.deepEqual(icons, ["📄", "📄"]);
    const staged = await sender.page.locator("#file-list .file-item").evaluateAll((items) => items.map((i) => i.title));
    const tmp = join(sender.base, "tmp");
    for (const p of staged) {
      assert.ok(p.startsWith(tmp), `${p} lies in the staging folder`);
      assert.ok(statSync(p).isFile());
    }
    await sender.page.waitForFunction(() => !document.querySelector("#toast-container .toast"));
    await shot(sender.page, "drop.png");

    await sender.page.click("#start-send-btn");
    const codeBox = sender.page.locator("#connection-box .pairing-code");
    await codeBox.waitFor();
    const saveDir = mkdtempSync(join(receiver.base, "save-"));
    await startReceive(receiver.page, (await codeBox.textContent()).trim(), saveDir, typeCode);
    const sent = await summaryOf(sender.page);
    assert.equal(sent.Files, "2 files");
    assert.equal((await summaryOf(receiver.page)).Files, "2 files");
    assert.deepEqual(filesUnder(saveDir).map((p) => p.slice(saveDir.length + 1)).sort(), files.map(([n]) => n));
    for (const [name, text] of files) assert.equal(readFileSync(join(saveDir, name), "utf8"), text);
    // The staged copies were only for this send.
    assert.deepEqual(readdirSync(tmp).filter((n) => n.startsWith("drovelin-drop-")), []);
  });
});

test("a reloaded page comes back to the running send and follows it to the end", async () => {
  await withInstances(["sender", "receiver"], async (sender, receiver) => {
    const { code } = await startTextSend(sender.page, "survives a reload");
    await sender.page.reload();
    await sender.page.locator("#transfer-page.active").waitFor();
    assert.equal((await sender.page.locator("#connection-box .pairing-code").textContent()).trim(), code);
    assert.equal((await sender.page.textContent("#transfer-title")).trim(), "Send Files");
    await isShown(sender.page, "cancel-btn");

    const saveDir = mkdtempSync(join(receiver.base, "save-"));
    await startReceive(receiver.page, code, saveDir, typeCode);
    await summaryOf(receiver.page);
    const rows = await summaryOf(sender.page);
    assert.equal(rows.Files, "1 file");
    assert.equal((await sender.page.textContent("#done-title")).trim(), "Send Complete");

    // Reloaded after the end, the page still shows how it ended; once home, it stays home.
    await receiver.page.reload();
    assert.equal((await summaryOf(receiver.page)).Files, "1 file");
    assert.equal((await receiver.page.textContent("#done-title")).trim(), "Receive Complete");
    await goHome(receiver.page);
    await receiver.page.reload();
    await receiver.page.locator("#home-page.active").waitFor();
  });
});

test("a second tab only watches: its buttons cannot cancel the first tab's send", async () => {
  await withInstances(["sender"], async ({ page, url }) => {
    const { code } = await startTextSend(page, "one controlling tab");
    const second = await page.context().newPage();
    await second.goto(url);
    await second.locator("#transfer-page.active").waitFor();
    assert.equal((await second.locator("#connection-box .pairing-code").textContent()).trim(), code);
    await isShown(second, "tab-notice");
    assert.match(await second.textContent("#tab-notice-text"), /open in another tab/);
    await shot(second, "second-tab.png");
    await isHidden(page, "tab-notice");

    // Its controls are inert, and the program refuses what it would ask anyway.
    assert.equal(await second.locator("#cancel-btn").evaluate((b) => getComputedStyle(b).pointerEvents), "none");
    for (const method of ["Cancel", "StopDiscovery"]) {
      const error = await second.evaluate((m) => window.drovelin.call(m).then(() => "", (e) => e.message), method);
      assert.match(error, /another tab controls Drovelin/, method);
    }
    await page.locator("#status-text", { hasText: "Waiting for peer..." }).waitFor();
    await page.locator("#transfer-page.active").waitFor();

    // The first tab goes home; the second follows it there.
    await page.click("#cancel-btn");
    await page.click("#confirm-ok");
    await page.locator("#home-page.active").waitFor();
    await second.locator("#home-page.active").waitFor();

    // Once the first tab is closed, the second may take over.
    await page.close();
    await second.locator("#take-control-btn:not(.hidden)").waitFor({ timeout: TRANSFER_TIMEOUT_MS });
    await second.click("#take-control-btn");
    await isHidden(second, "tab-notice");
    await second.click("#send-card");
    await second.locator("#send-page.active").waitFor();
  });
});

test("the page's own file browser picks files from two folders", async () => {
  await withInstances(["picker"], async ({ page, base }) => {
    const home = join(base, "home");
    mkdirSync(join(home, "docs"), { recursive: true });
    writeFileSync(join(home, "docs", "report.txt"), "report\n");
    writeFileSync(join(home, "notes.txt"), "notes\n");
    const row = (name) => page.locator("#browser-list .browser-row", { has: page.locator(".browser-name", { hasText: name }) });

    await page.click("#send-card");
    await page.click("#select-btn");
    await isShown(page, "browser-modal");
    await page.locator("#browser-path", { hasText: home }).waitFor();
    await row("notes.txt").click();
    await row("docs").click();
    await page.locator("#browser-path", { hasText: join(home, "docs") }).waitFor();
    await row("report.txt").click();
    assert.equal((await page.textContent("#browser-add")).trim(), "Add (2)");
    await page.click("#browser-add");
    await isHidden(page, "browser-modal");

    const titles = await page.locator("#file-list .file-item").evaluateAll((items) => items.map((i) => i.title));
    assert.deepEqual(titles.sort(), [join(home, "docs", "report.txt"), join(home, "notes.txt")]);
  });
});

test("a 600-file transfer keeps the last 500 log lines", async () => {
  const folder = join(mkdtempSync(join(work, "many-")), "many");
  mkdirSync(folder);
  const count = 600;
  for (let i = 0; i < count; i++) writeFileSync(join(folder, `f${String(i).padStart(3, "0")}.txt`), `${i}\n`);
  await withInstances(["sender", "receiver"], async (sender, receiver) => {
    await sender.page.evaluate((uri) => {
      const data = new DataTransfer();
      data.setData("text/uri-list", uri);
      window.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    }, pathToFileURL(folder).href);
    await sender.page.locator("#send-page.active").waitFor();
    await sender.page.click("#start-send-btn");
    const codeBox = sender.page.locator("#connection-box .pairing-code");
    await codeBox.waitFor();
    const saveDir = mkdtempSync(join(receiver.base, "save-"));
    await startReceive(receiver.page, (await codeBox.textContent()).trim(), saveDir, typeCode);

    for (const [page, action] of [[receiver.page, "Receive"], [sender.page, "Send"]]) {
      assert.equal((await summaryOf(page)).Files, `${count} files`);
      const lines = await page.locator("#log-terminal .log-line").evaluateAll((ls) => ls.map((l) => l.textContent));
      assert.equal(lines.length, 500, `${action} log`);
      assert.match(lines.at(-1), new RegExp(`^✓ Transfer complete! ${action} succeeded: ${count} files`));
      // Files go in name order, one "[n/600] many/fNNN.txt [done] 4 B" line each: the first
      // files' lines have scrolled out, the last file's line is kept.
      assert.equal(lines.filter((l) => / many\/f599\.txt \[done\] /.test(l)).length, 1);
      assert.equal(lines.filter((l) => / many\/f000\.txt \[done\] /.test(l)).length, 0, "the oldest lines are gone");
    }
    assert.equal(filesUnder(saveDir).length, count);
  });
});
