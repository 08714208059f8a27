// Drovelin page script.
//
// Bridge contract (provided by every shell before this module runs, or
// announced later with a "drovelin-ready" window event):
//
//   window.drovelin.call(methodName, ...args) -> Promise
//       resolves with the method's JSON result (null for methods without one),
//       rejects with an Error whose message is the method's error text.
//   window.drovelin.on(eventName, callback)
//       registers a listener; callback receives the event's one JSON argument.
//
// The rest of this file reaches the application only through `App.<Method>`
// and `EventsOn(name, fn)` below. See frontend/README.md for the full list.

import * as L from "./logic.js";

// ---------------------------------------------------------------------------
// Bridge adapter

const APP_METHODS = [
  "StartSend",
  "StartSendMultiple",
  "StartReceive",
  "StartReceiveWithOptions",
  "Cancel",
  "StartDiscovery",
  "StopDiscovery",
  "SendInvite",
  "DeclineInvite",
  "CheckNetworkEnvironment",
  "FormatSize",
  "GetCurrentDir",
  "GetDownloadsDir",
  "OpenFolder",
  "OpenFile",
  "ResizeWindow",
  "ResetWindowSize",
  "SelectFiles",
  "SelectFolder",
  "SelectOutputFolder",
  "SaveTextToTemp",
  "OpenFilePicker",
  "OpenFilePickerAsync",
  "SetVerifyBeforeTransfer",
  "GetVerifyBeforeTransfer",
  "ConfirmVerificationCode",
  // Shell additions: lists a folder for the page's own file browser; says which chosen paths
  // are folders; lets a watching browser tab take over an empty seat.
  "ListDirectory",
  "PathKinds",
  "TakeControl",
];

const App = Object.fromEntries(
  APP_METHODS.map((name) => [name, (...args) => window.drovelin.call(name, ...args)]),
);

function EventsOn(name, fn) {
  window.drovelin.on(name, (arg) => {
    try {
      fn(arg);
    } catch (err) {
      console.error(`handler of "${name}" failed:`, err);
    }
  });
}

const BRIDGE_WAIT_MS = 10000;

function waitForBridge() {
  if (window.drovelin) return Promise.resolve(true);
  return new Promise((resolve) => {
    const done = (ok) => {
      clearInterval(poll);
      clearTimeout(timer);
      window.removeEventListener("drovelin-ready", onReady);
      resolve(ok);
    };
    const onReady = () => window.drovelin && done(true);
    const poll = setInterval(onReady, 50);
    const timer = setTimeout(() => done(!!window.drovelin), BRIDGE_WAIT_MS);
    window.addEventListener("drovelin-ready", onReady);
  });
}

const errText = (err) => (err && err.message !== undefined ? err.message : String(err));
const ignore = () => {};
const consoleOnly = (what) => (err) => console.warn(`${what}:`, errText(err));

// ---------------------------------------------------------------------------
// DOM helpers. Data from paths, peers and errors only ever goes into
// textContent or attributes, never into markup.

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key === "title") node.title = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of [].concat(children)) {
    if (child !== null && child !== undefined) node.append(child);
  }
  return node;
}

const show = (node, visible = true) => node.classList.toggle("hidden", !visible);
const hide = (node) => show(node, false);

// ---------------------------------------------------------------------------
// Page state

const TOAST_DEFAULT_MS = 3000;
const TOAST_ANIM_MS = 300;
const NETWORK_TOAST_MS = 8000;
const PEER_CANCEL_HOME_MS = 1500;
const FOCUS_DELAY_MS = 100;

const state = {
  selectedPaths: [],
  mode: "",
  transferring: false,
  transferComplete: false,
  totalFiles: 0,
  fileIndex: 0,
  pairingCode: "",
  manifest: null,
  connection: emptyConnection(),
  speed: L.newSpeedState(),
  receivers: new Map(),
  invitedFingerprint: "",
  lastRenderKey: "",
  listExpanded: false,
  activePage: "home",
  dragCounter: 0,
  pendingInvite: null,
  pathKinds: new Map(),
  readOnly: false,
  // The last receive started, for Retry: {code, saveDir, directAddr}.
  lastReceive: null,
};

function emptyConnection() {
  return { type: "", addr: "", verificationCode: "" };
}

// ---------------------------------------------------------------------------
// Views

const PAGES = ["home", "send", "receive", "transfer", "result"];

function showPage(name) {
  for (const page of PAGES) $(`${page}-page`).classList.toggle("active", page === name);
  state.activePage = name;
  window.scrollTo(0, 0);
}

function showSendPage() {
  state.mode = "send";
  updateFileList();
  showPage("send");
}

async function showReceivePage() {
  state.mode = "receive";
  showPage("receive");
  setTimeout(focusCodeUnlessTyping, FOCUS_DELAY_MS);
  if (!$("save-location").value) {
    let dir = ".";
    try {
      dir = (await App.GetDownloadsDir()) || ".";
    } catch (err) {
      consoleOnly("GetDownloadsDir")(err);
    }
    if (!$("save-location").value) $("save-location").value = dir;
  }
}

// Readies the code boxes, but never pulls the cursor out of a field the user already went to:
// text typed there would land in the code boxes instead.
function focusCodeUnlessTyping() {
  if (state.activePage !== "receive") return;
  if (document.activeElement?.matches("input, textarea, select")) return;
  $("code-0").focus();
}

async function goHome() {
  await App.StopDiscovery().catch(ignore);
  state.receivers.clear();
  state.invitedFingerprint = "";
  state.lastRenderKey = "";
  await App.Cancel().catch(ignore);

  Object.assign(state, {
    selectedPaths: [],
    transferring: false,
    transferComplete: false,
    mode: "",
    pairingCode: "",
    manifest: null,
    connection: emptyConnection(),
    totalFiles: 0,
    fileIndex: 0,
    speed: L.newSpeedState(),
    listExpanded: false,
  });
  state.pathKinds.clear();
  updateFileList();
  for (const input of codeInputs()) input.value = "";
  hide($("code-error"));
  $("save-location").value = "";
  $("direct-addr").value = "";
  setDirectAddrOpen(false);
  $("log-terminal").replaceChildren();
  $("connection-box").replaceChildren();
  for (const id of ["connection-box", "overall-progress", "current-file-card", "summary-card", "done-banner", "speed-card"]) {
    hide($(id));
  }
  $("done-title").classList.remove("failed");
  for (const id of ["text-modal", "browser-modal", "verify-modal"]) hide($(id));
  answerQuestion(false);

  clearToasts();
  showPage("home");
  App.StartDiscovery().catch(consoleOnly("StartDiscovery"));
}

function showResult(success, message, details) {
  $("result-icon").textContent = success ? "✅" : "❌";
  const title = $("result-title");
  title.textContent = success ? "Transfer Complete" : "Transfer Failed";
  title.classList.toggle("success", success);
  title.classList.toggle("error", !success);
  $("result-message").textContent = message || "";
  $("result-details").textContent = details || "";
  showPage("result");
}

// ---------------------------------------------------------------------------
// Toasts

function showToast(message, type = "info", duration = TOAST_DEFAULT_MS) {
  const container = $("toast-container");
  while (container.children.length >= L.MAX_TOASTS) container.firstElementChild.remove();
  const known = ["info", "success", "warning", "error"].includes(type);
  const toast = el("div", { class: `toast${known ? ` toast-${type}` : ""}`, role: "status" }, [
    el("span", { class: "toast-icon", text: L.toastIcon(type) }),
    el("span", { class: "toast-message", text: String(message ?? "") }),
  ]);
  container.append(toast);
  setTimeout(() => {
    toast.classList.add("leaving");
    setTimeout(() => toast.remove(), TOAST_ANIM_MS);
  }, duration);
}

function clearToasts() {
  $("toast-container").replaceChildren();
}

// ---------------------------------------------------------------------------
// Question dialog (the page's own, so it looks the same in every shell)

let confirmResolve = null;

// `yes` and `no` name the two answers, so nobody has to work out what "OK" would do.
function askQuestion(title, message, yes, no) {
  if (confirmResolve) confirmResolve(false);
  $("confirm-title").textContent = title;
  $("confirm-message").textContent = message;
  $("confirm-ok").textContent = yes;
  $("confirm-cancel").textContent = no;
  show($("confirm-modal"));
  $("confirm-ok").focus();
  return new Promise((resolve) => {
    confirmResolve = resolve;
  });
}

function answerQuestion(ok) {
  hide($("confirm-modal"));
  const resolve = confirmResolve;
  confirmResolve = null;
  if (resolve) resolve(ok);
}

// ---------------------------------------------------------------------------
// File selection and list

// `kind` ("dir" or "file") when the way of choosing tells; otherwise the program is asked.
function addPaths(paths, kind) {
  state.selectedPaths = L.mergePaths(state.selectedPaths, paths);
  const unknown = [];
  for (const p of paths) {
    if (kind) state.pathKinds.set(p, kind);
    else if (!state.pathKinds.has(p)) unknown.push(p);
  }
  updateFileList();
  if (unknown.length) {
    App.PathKinds(unknown)
      .then((kinds) => {
        unknown.forEach((p, i) => state.pathKinds.set(p, kinds?.[i]));
        updateFileList();
      })
      .catch(consoleOnly("PathKinds"));
  }
}

function removePath(path) {
  state.selectedPaths = state.selectedPaths.filter((p) => p !== path);
  updateFileList();
}

function updateFileList() {
  const list = $("file-list");
  const paths = state.selectedPaths;
  $("start-send-btn").disabled = paths.length === 0;
  show($("drop-hint"), paths.length === 0);
  show(list, paths.length > 0);
  if (paths.length === 0) {
    list.replaceChildren();
    return;
  }
  const model = L.fileListModel(paths, state.listExpanded);
  const rows = [];
  if (model.summaryCount !== null) {
    rows.push(
      el("div", { class: "file-summary" }, [
        el("span", { text: `${L.countText(model.summaryCount, "file")} selected` }),
        el("button", {
          type: "button",
          class: "link-btn",
          text: "Clear All",
          onclick: () => {
            state.selectedPaths = [];
            state.listExpanded = false;
            updateFileList();
          },
        }),
      ]),
    );
  }
  for (const path of model.visible) {
    rows.push(
      el("div", { class: "file-item", title: path }, [
        el("span", { class: "file-icon", text: L.pathIcon(state.pathKinds.get(path)) }),
        el("span", { class: "file-name", text: L.pathBaseName(path) }),
        el("button", {
          type: "button",
          class: "file-remove",
          title: "Remove",
          text: "✕",
          onclick: () => removePath(path),
        }),
      ]),
    );
  }
  if (model.toggle) {
    rows.push(
      el("button", {
        type: "button",
        class: "file-toggle",
        text: model.toggle,
        onclick: () => {
          state.listExpanded = !state.listExpanded;
          updateFileList();
        },
      }),
    );
  }
  list.replaceChildren(...rows);
}

function selectFilesAndFolders() {
  App.OpenFilePickerAsync().catch((err) => {
    console.warn("OpenFilePickerAsync:", errText(err));
    openFileBrowser();
  });
}

async function selectFilesNative() {
  try {
    const paths = await App.SelectFiles();
    if (Array.isArray(paths)) addPaths(paths, "file");
    return true;
  } catch (err) {
    showToast(`Failed to open file dialog: ${errText(err)}`, "error");
    return false;
  }
}

async function selectFolderNative() {
  try {
    const path = await App.SelectFolder();
    if (path) addPaths([path], "dir");
    return true;
  } catch (err) {
    showToast(`Failed to open folder dialog: ${errText(err)}`, "error");
    return false;
  }
}

// ----- the page's own file browser (no external picker on this system)

// mode "files": pick files and folders to send; mode "folder": pick the save location.
const browser = { mode: "files", path: "", parent: "", entries: [], selected: new Map(), loadSeq: 0 };

function openFileBrowser(mode = "files") {
  browser.mode = mode;
  browser.selected = new Map();
  const picking = mode === "folder";
  $("browser-title").textContent = picking ? "Choose Save Location" : "Select Files/Folders";
  show($("browser-native"), !picking);
  updateBrowserAddButton();
  show($("browser-modal"));
  const start = picking ? $("save-location").value.trim() : browser.path;
  loadBrowserDir(start || "").then((ok) => ok || !start || loadBrowserDir(""));
}

function closeFileBrowser() {
  hide($("browser-modal"));
}

async function loadBrowserDir(path) {
  const seq = ++browser.loadSeq;
  const list = $("browser-list");
  list.replaceChildren(el("div", { class: "browser-note", text: "Loading..." }));
  try {
    const res = (await App.ListDirectory(path)) || {};
    if (seq !== browser.loadSeq) return;
    browser.path = String(res.path || path);
    browser.parent = String(res.parent || "");
    browser.entries = Array.isArray(res.entries) ? res.entries : [];
    renderBrowser();
    return true;
  } catch (err) {
    if (seq !== browser.loadSeq) return true;
    list.replaceChildren(
      el("div", { class: "browser-note browser-error", text: `Cannot open folder: ${errText(err)}` }),
    );
    return false;
  }
}

function renderBrowser() {
  // The path sits in an isolated run so the right-to-left box (which keeps
  // the tail visible) does not reorder its slashes.
  $("browser-path").replaceChildren(el("bdi", { text: browser.path }));
  $("browser-path").title = browser.path;
  $("browser-up").disabled = !browser.parent;
  updateBrowserAddButton();
  let entries = L.sortDirEntries(browser.entries, $("browser-show-hidden").checked);
  if (browser.mode === "folder") entries = entries.filter((e) => e.isDir);
  if (entries.length === 0) {
    $("browser-list").replaceChildren(el("div", { class: "browser-note", text: "This folder is empty" }));
    return;
  }
  $("browser-list").replaceChildren(...entries.map(browserRow));
}

function browserRow(entry) {
  const path = String(entry.path || "");
  const box = el("input", { type: "checkbox", class: "browser-check", "aria-label": entry.name });
  box.checked = browser.selected.has(path);
  if (browser.mode === "folder") box.classList.add("hidden");
  box.addEventListener("change", () => {
    if (box.checked) browser.selected.set(path, entry.isDir ? "dir" : "file");
    else browser.selected.delete(path);
    row.classList.toggle("checked", box.checked);
    updateBrowserAddButton();
  });
  const name = el("span", { class: "browser-name", text: entry.name, title: path });
  const meta = el("span", { class: "browser-meta", text: entry.isDir ? "›" : L.formatSize(entry.size || 0) });
  const row = el("div", { class: `browser-row${entry.isDir ? " is-dir" : ""}${box.checked ? " checked" : ""}` }, [
    box,
    el("span", { class: "browser-icon", text: entry.isDir ? "📁" : "📄" }),
    name,
    meta,
  ]);
  row.addEventListener("click", (ev) => {
    if (ev.target === box) return;
    if (entry.isDir) loadBrowserDir(path);
    else box.click();
  });
  return row;
}

function updateBrowserAddButton() {
  if (browser.mode === "folder") {
    $("browser-add").disabled = !browser.path;
    $("browser-add").textContent = "Use This Folder";
    return;
  }
  const n = browser.selected.size;
  $("browser-add").disabled = n === 0;
  $("browser-add").textContent = n ? `Add (${n})` : "Add";
}

function setupFileBrowser() {
  $("browser-close").addEventListener("click", closeFileBrowser);
  $("browser-cancel").addEventListener("click", closeFileBrowser);
  $("browser-up").addEventListener("click", () => browser.parent && loadBrowserDir(browser.parent));
  $("browser-home").addEventListener("click", () => loadBrowserDir(""));
  $("browser-show-hidden").addEventListener("change", renderBrowser);
  $("browser-add").addEventListener("click", () => {
    if (browser.mode === "folder") {
      $("save-location").value = browser.path;
    } else {
      for (const kind of ["dir", "file"]) {
        const paths = [...browser.selected].filter(([, k]) => k === kind).map(([p]) => p);
        if (paths.length) addPaths(paths, kind);
      }
    }
    closeFileBrowser();
  });
  $("browser-native-files").addEventListener("click", async () => {
    if (await selectFilesNative()) closeFileBrowser();
  });
  $("browser-native-folder").addEventListener("click", async () => {
    if (await selectFolderNative()) closeFileBrowser();
  });
}

// ----- text to send

async function showTextInput() {
  const area = $("text-input");
  area.value = "";
  hide($("text-error"));
  show($("text-modal"));
  try {
    if (navigator.clipboard && navigator.clipboard.readText) {
      const text = await navigator.clipboard.readText();
      if (text && !area.value) area.value = text;
    }
  } catch {
    // reading the clipboard is optional
  }
  area.focus();
}

function closeTextInput() {
  hide($("text-modal"));
}

async function addTextToSend() {
  const text = $("text-input").value.trim();
  const problem = $("text-error");
  if (!text) {
    problem.textContent = "Type or paste the text to send first.";
    show(problem);
    $("text-input").focus();
    return;
  }
  try {
    const path = await App.SaveTextToTemp(text);
    addPaths([path], "file");
    closeTextInput();
  } catch (err) {
    problem.textContent = `The text could not be saved for sending: ${errText(err)}`;
    show(problem);
  }
}

// ---------------------------------------------------------------------------
// Receive inputs

const codeInputs = () => [...document.querySelectorAll(".code-digit")];
const getPairingCode = () => codeInputs().map((i) => i.value).join("");

function setupCodeDigitInputs() {
  const inputs = codeInputs();
  inputs.forEach((input, i) => {
    input.addEventListener("focus", () => input.select());
    input.addEventListener("input", () => {
      input.value = L.keepFirstDigit(input.value);
      if (input.value && i < inputs.length - 1) inputs[i + 1].focus();
    });
    input.addEventListener("keydown", (ev) => {
      if (ev.key === "Backspace" && input.value === "" && i > 0) {
        ev.preventDefault();
        inputs[i - 1].focus();
      } else if (ev.key === "Enter") {
        ev.preventDefault();
        if (L.isCompleteCode(getPairingCode())) startReceive();
      }
    });
    input.addEventListener("paste", (ev) => {
      ev.preventDefault();
      const digits = L.parsePastedCode(ev.clipboardData ? ev.clipboardData.getData("text") : "");
      digits.forEach((d, k) => {
        inputs[k].value = d;
      });
      if (digits.length) inputs[Math.min(digits.length, inputs.length - 1)].focus();
    });
  });
}

function setDirectAddrOpen(open) {
  show($("direct-box"), open);
  $("direct-marker").textContent = open ? "▼" : "▶";
  $("direct-toggle").setAttribute("aria-expanded", String(open));
}

function toggleDirectAddr() {
  setDirectAddrOpen($("direct-box").classList.contains("hidden"));
}

// The window's own folder dialog; where there is none (the browser page), the page's own browser.
async function browseOutputFolder() {
  try {
    const dir = await App.SelectOutputFolder();
    if (dir) $("save-location").value = dir;
  } catch (err) {
    console.warn("SelectOutputFolder:", errText(err));
    openFileBrowser("folder");
  }
}

// ---------------------------------------------------------------------------
// Starting and cancelling

function setStatus(text, style) {
  $("status-text").textContent = text;
  setStatusStyle(style);
}

function setStatusStyle(style) {
  const line = $("status-line");
  line.classList.remove("status-plain", "status-waiting", "status-success");
  line.classList.add(`status-${style}`);
}

function prepareTransferView(mode, title, status) {
  state.mode = mode;
  state.connection = emptyConnection();
  state.manifest = null;
  hide($("invite-modal"));
  hide($("verify-modal"));
  state.pendingInvite = null;
  $("transfer-title").textContent = title;
  setStatus(status, "plain");
  resetTransferUI();
}

async function startSend() {
  if (state.selectedPaths.length === 0 || state.transferring) return;
  state.transferring = true;
  await App.StopDiscovery().catch(ignore);
  state.pairingCode = "";
  state.totalFiles = 0;
  state.fileIndex = 0;
  clearReceivers();
  $("connection-box").replaceChildren();
  hide($("connection-box"));
  prepareTransferView("send", "Send Files", "Scanning files...");
  showPage("transfer");
  try {
    await App.StartSend(state.selectedPaths.slice());
  } catch (err) {
    state.transferring = false;
    showResult(false, "Send Failed", errText(err));
  }
}

async function startReceive() {
  const code = getPairingCode();
  const saveDir = $("save-location").value.trim();
  const directAddr = $("direct-addr").value.trim();
  const problem = L.codeProblem(code);
  if (problem) {
    $("code-error").textContent = problem;
    show($("code-error"));
    codeInputs()[Math.min(code.length, L.CODE_LENGTH - 1)].focus();
    return;
  }
  hide($("code-error"));
  await App.StopDiscovery().catch(ignore);
  if (state.transferring) return;
  beginReceive(code, saveDir, directAddr, "Connecting...");
  try {
    await App.StartReceiveWithOptions(code, saveDir, directAddr);
  } catch (err) {
    state.transferring = false;
    showResult(false, "Receive Failed", errText(err));
  }
}

function beginReceive(code, saveDir, directAddr, status) {
  state.transferring = true;
  state.pairingCode = code;
  state.lastReceive = { code, saveDir, directAddr };
  prepareTransferView("receive", "Receive Files", status);
  updateConnectionInfo();
  showPage("transfer");
}

async function cancelTransfer() {
  const ok = await askQuestion(
    "Cancel Transfer",
    "Are you sure you want to cancel the transfer?",
    "Cancel Transfer",
    "Keep Transferring",
  );
  if (!ok) return;
  await App.Cancel().catch(ignore);
  await goHome();
}

// ---------------------------------------------------------------------------
// Invitations: the user decides; only "Accept" starts a receive.

function onInvite(arg) {
  let record;
  try {
    record = L.parseRecord(arg);
  } catch (err) {
    console.error("invite: bad JSON:", err);
    return;
  }
  if (state.transferring || state.mode === "send" || state.readOnly) return;
  const invite = L.inviteDetails(record);
  if (!invite.code) return;
  state.pendingInvite = invite;
  $("invite-alias").textContent = invite.alias;
  const files = L.countText(invite.totalFiles, "file");
  $("invite-summary").textContent = `${files} · ${L.formatSize(invite.totalSize)}`;
  $("invite-code").textContent = `Pairing code ${invite.code}`;
  show($("invite-modal"));
  $("invite-accept").focus();
}

function closeInvite() {
  state.pendingInvite = null;
  hide($("invite-modal"));
}

// The sender learns of the "no" and may invite again.
function declineInvite() {
  const invite = state.pendingInvite;
  closeInvite();
  if (invite) App.DeclineInvite(invite.code).catch(consoleOnly("DeclineInvite"));
}

async function acceptInvite() {
  const invite = state.pendingInvite;
  closeInvite();
  if (!invite || state.transferring || state.mode === "send") return;
  App.StopDiscovery().catch(ignore);
  // Claim the session before the first await so a second start cannot slip in.
  state.transferring = true;
  let saveDir = $("save-location").value.trim();
  if (!saveDir) {
    try {
      saveDir = (await App.GetDownloadsDir()) || "";
    } catch {
      saveDir = "";
    }
  }
  beginReceive(invite.code, saveDir, invite.directAddr, `Connecting to ${invite.alias}...`);
  App.StartReceiveWithOptions(invite.code, saveDir, invite.directAddr).catch((err) => {
    state.transferring = false;
    showResult(false, "Receive Failed", errText(err));
  });
}

// ---------------------------------------------------------------------------
// Nearby receivers during a send

function onDeviceFound(arg) {
  let dev;
  try {
    dev = L.parseRecord(arg);
  } catch (err) {
    console.error("deviceFound: bad JSON:", err);
    return;
  }
  if (!dev.fingerprint) return;
  if (state.mode !== "send" || dev.localCode) return;
  const known = state.receivers.get(dev.fingerprint);
  state.receivers.set(dev.fingerprint, { ...dev, declined: !!known?.declined });
  renderReceiverList();
}

function clearReceivers() {
  state.receivers.clear();
  state.invitedFingerprint = "";
  state.lastRenderKey = "";
}

// The receiver said no: show it on the card and allow a new invitation.
function onInviteDeclined(arg) {
  let dev;
  try {
    dev = L.parseRecord(arg);
  } catch (err) {
    console.error("inviteDeclined: bad JSON:", err);
    return;
  }
  if (state.mode !== "send" || !dev.fingerprint) return;
  const known = state.receivers.get(dev.fingerprint);
  if (state.invitedFingerprint !== dev.fingerprint && known?.declined) return;  // a repeat
  if (state.invitedFingerprint === dev.fingerprint) state.invitedFingerprint = "";
  if (known) state.receivers.set(dev.fingerprint, { ...known, declined: true });
  showToast(`${String(dev.alias || known?.alias || "The receiver")} declined the invitation`, "warning");
  renderReceiverList();
}

function onDeviceLost(arg) {
  let dev;
  try {
    dev = L.parseRecord(arg);
  } catch (err) {
    console.error("deviceLost: bad JSON:", err);
    return;
  }
  if (!dev.fingerprint) return;
  state.receivers.delete(dev.fingerprint);
  if (state.invitedFingerprint === dev.fingerprint) state.invitedFingerprint = "";
  renderReceiverList();
}

function renderReceiverList() {
  const receivers = [...state.receivers.values()];
  const key = L.receiverRenderKey(receivers, state.invitedFingerprint);
  if (key === state.lastRenderKey) return;
  state.lastRenderKey = key;
  const list = $("receiver-list");
  if (receivers.length === 0) {
    list.replaceChildren(
      el("div", { class: "receiver-empty" }, [
        el("span", { class: "spinner spinner-small" }),
        el("span", { text: "Searching for nearby receivers..." }),
      ]),
    );
    return;
  }
  list.replaceChildren(
    ...receivers.map((dev) => {
      const invited = dev.fingerprint === state.invitedFingerprint;
      const declined = !invited && dev.declined;
      const sub = invited ? "Invite sent..." : declined ? "Declined · click to invite again" : "Click to send";
      return el(
        "button",
        {
          type: "button",
          class: `receiver-card${invited ? " invited" : ""}`,
          onclick: () => inviteReceiver(dev.fingerprint),
        },
        [
          el("span", { class: "receiver-icon", text: dev.deviceType === "mobile" ? "📱" : "💻" }),
          el("span", { class: "receiver-text" }, [
            el("span", { class: "receiver-name", text: String(dev.alias || "Unknown device") }),
            el("span", { class: `receiver-sub${declined ? " declined" : ""}`, text: sub }),
          ]),
          el("span", { class: "receiver-go", text: invited ? "⏳" : "›" }),
        ],
      );
    }),
  );
}

async function inviteReceiver(fingerprint) {
  if (state.invitedFingerprint === fingerprint) return;
  state.invitedFingerprint = fingerprint;
  const known = state.receivers.get(fingerprint);
  if (known) state.receivers.set(fingerprint, { ...known, declined: false });
  renderReceiverList();
  try {
    await App.SendInvite(fingerprint);
    showToast("Invite sent", "success");
  } catch (err) {
    const text = errText(err);
    // Not heard in the last moment: the list keeps it (it goes once the device is lost), so a
    // device that keeps announcing can be asked again instead of vanishing until it restarts.
    if (text.includes("device not found")) {
      showToast("That device did not answer, try again", "warning");
    } else {
      showToast(`Failed to send invite: ${text}`, "error");
    }
    if (state.invitedFingerprint === fingerprint) state.invitedFingerprint = "";
    renderReceiverList();
  }
}

// ---------------------------------------------------------------------------
// Transfer view

function buildSegments() {
  const row = $("segments");
  row.replaceChildren(...Array.from({ length: L.SEGMENT_COUNT }, () => el("div", { class: "segment" })));
}

function updateSegments(percent) {
  const filled = L.segmentCount(percent);
  [...$("segments").children].forEach((seg, i) => seg.classList.toggle("filled", i < filled));
}

function resetTransferUI() {
  state.totalFiles = 0;
  state.fileIndex = 0;
  state.transferComplete = false;
  state.speed = L.newSpeedState();
  $("log-terminal").replaceChildren();
  for (const id of ["overall-progress", "current-file-card", "summary-card", "done-banner", "speed-card", "home-btn", "retry-btn", "receivers-box"]) {
    hide($(id));
  }
  $("done-icon").textContent = "✅";
  $("done-title").textContent = "Transfer Complete";
  $("done-title").classList.remove("failed");
  show($("status-line"));
  show($("cancel-btn"));
  updateSegments(0);
  $("current-bar").style.width = "0%";
  $("current-percent").textContent = "0%";
  $("progress-percent").textContent = "0%";
  for (const id of ["progress-size", "current-size", "current-file-name", "file-badge", "file-stats"]) {
    $(id).textContent = "";
  }
  $("summary-card").replaceChildren();
  $("speed-value").textContent = "—";
}

function termLog(message, style) {
  const term = $("log-terminal");
  term.append(el("div", { class: `log-line log-${style}`, text: String(message ?? "") }));
  trimLogLines(term);
  term.scrollTop = term.scrollHeight;
}

function trimLogLines(term) {
  while (term.children.length > L.MAX_LOG_LINES) term.firstElementChild.remove();
}

function deviceLine(arrow, role, name) {
  return el("div", { class: "device-line" }, [
    el("span", { class: "device-arrow", text: arrow }),
    el("span", { class: "device-role", text: role }),
    el("span", { class: "device-name", text: name, title: name }),
  ]);
}

function updateConnectionInfo() {
  const box = $("connection-box");
  const info = state.connection;
  const sending = state.mode === "send";
  if (info.addr) {
    const nodes = [
      el("div", { class: "conn-head" }, [
        el("span", { class: "box-title", text: "Connected Device" }),
        el("span", { class: "conn-mode", text: L.isLanType(info.type) ? "🏠 LAN" : "🌐 Relay" }),
      ]),
      deviceLine(sending ? "↑" : "↓", `${sending ? "Sender" : "Receiver"} (Local):`, L.localDeviceName(info)),
    ];
    if (info.remoteIP) {
      const peer = info.remoteHost && info.remoteHost !== info.remoteIP ? info.remoteHost : info.remoteIP;
      nodes.push(deviceLine(sending ? "↓" : "↑", `${sending ? "Receiver" : "Sender"}:`, peer));
    }
    if (info.verificationCode) {
      nodes.push(
        el("div", { class: "verification-row", title: "The other device must show the same code" }, [
          el("span", { class: "verification-label", text: "Verification code" }),
          el("span", { class: "verification-code", text: String(info.verificationCode) }),
        ]),
      );
    }
    if (info.peerDeviceID) nodes.push(deviceLine("🔑", "Device ID:", info.peerDeviceID));
    if (info.codeProof) {
      const proven = info.codeProof === "pairing code proven";
      nodes.push(el("div", { class: proven ? "conn-proof" : "conn-proof unverified",
                             text: proven ? "✅ Pairing code proven" : `⚠️ ${info.codeProof}` }));
    }
    box.replaceChildren(...nodes);
    show(box);
  } else if (state.pairingCode) {
    box.replaceChildren(
      el("div", { class: "box-title", text: "Pairing Code" }),
      el("div", { class: "pairing-code", text: state.pairingCode }),
    );
    show(box);
  } else {
    box.replaceChildren();
    hide(box);
  }
  if (state.manifest) {
    $("file-stats").textContent = `${L.countText(state.manifest.totalFiles, "file")} · ${L.formatSize(state.manifest.totalSize)}`;
  }
}

const STATE_STATUS = {
  scanning: ["Scanning files...", "plain"],
  waiting: ["Waiting for peer...", "waiting"],
  connecting: ["Connecting...", "waiting"],
};

function onState(value) {
  if (value === "cancelled") {
    goHome();
    return;
  }
  const entry = STATE_STATUS[value];
  if (!entry) {
    setStatusStyle("plain");
    return;
  }
  setStatus(entry[0], entry[1]);
  // The list was emptied when the send started: devices may be reported before "waiting".
  if (value === "waiting" && state.mode === "send") {
    state.lastRenderKey = "";
    renderReceiverList();
    show($("receivers-box"));
  }
}

function onScanProgress(p) {
  if (!state.transferring || !p || p.phase !== "counting") return;
  $("status-text").textContent = L.scanStatusText(p.scannedFiles ?? 0, p.totalBytes ?? 0);
}

function onConnectionInfo(info) {
  state.pairingCode = String(info?.code || "");
  updateConnectionInfo();
}

function onPeerConnected(info) {
  state.connection = { ...emptyConnection(), ...(info || {}) };
  setStatus("Connected", "success");
  updateConnectionInfo();
  hide($("receivers-box"));
  showToast(L.isLanType(state.connection.type) ? "Connected - LAN Direct" : "Connected - Relay Server", "success");
}

// The application waits after the handshake until the user says whether both devices show the
// same code; "Codes Differ" closes the connection before any file moves.
function onVerificationRequest(arg) {
  if (!state.transferring) return;
  const code = String(arg?.code || "");
  if (code && !state.connection.verificationCode) {
    state.connection.verificationCode = code;
    updateConnectionInfo();
  }
  $("verify-code").textContent = code;
  show($("verify-modal"));
  $("verify-match").focus();
}

function answerVerification(same) {
  if ($("verify-modal").classList.contains("hidden")) return;
  hide($("verify-modal"));
  App.ConfirmVerificationCode(same).catch(consoleOnly("ConfirmVerificationCode"));
}

const VERIFY_SETTING_KEY = "drovelin.verifyCode";

async function setupVerifySetting() {
  const box = $("verify-setting");
  let saved = null;
  try {
    saved = localStorage.getItem(VERIFY_SETTING_KEY);
  } catch {
    saved = null;
  }
  if (saved !== null) {
    box.checked = saved === "1";
    await App.SetVerifyBeforeTransfer(box.checked).catch(consoleOnly("SetVerifyBeforeTransfer"));
  } else {
    box.checked = !!(await App.GetVerifyBeforeTransfer().catch(() => false));
  }
  box.addEventListener("change", () => {
    try {
      localStorage.setItem(VERIFY_SETTING_KEY, box.checked ? "1" : "0");
    } catch {
      // a page without storage keeps the setting for this run only
    }
    App.SetVerifyBeforeTransfer(box.checked).catch(consoleOnly("SetVerifyBeforeTransfer"));
  });
}

function onPeerHostname(name) {
  if (!name) return;
  state.connection.remoteHost = String(name);
  updateConnectionInfo();
}

function onManifest(m) {
  state.manifest = m || {};
  state.totalFiles = Number(state.manifest.totalFiles) || 0;
  updateConnectionInfo();
  show($("overall-progress"));
  if (state.mode === "receive") showToast(`Ready to transfer ${L.countText(state.manifest.totalFiles, "file")}`, "info");
}

function onProgress(p) {
  if (state.transferComplete || !p) return;
  show($("overall-progress"));
  const totalSize = Number(p.totalSize) || 0;
  const totalBytes = Number(p.totalBytes) || 0;
  if (totalSize > 0) {
    const percent = (totalBytes / totalSize) * 100;
    hide($("status-line"));
    updateSegments(percent);
    $("progress-percent").textContent = L.percentText(percent);
    $("progress-size").textContent = `${L.formatSize(totalBytes)} / ${L.formatSize(totalSize)}`;
    if (state.manifest) $("file-stats").textContent = L.countText(state.manifest.totalFiles, "file");
    const sample = L.sampleSpeed(state.speed, totalBytes, Date.now());
    state.speed = sample.state;
    if (sample.updated) {
      show($("speed-card"));
      $("speed-value").textContent = L.formatSpeed(state.speed.speed);
    }
  }
  const currentTotal = Number(p.currentTotal) || 0;
  if (currentTotal > 0 && p.currentFile) {
    const percent = L.percentText(((Number(p.currentBytes) || 0) / currentTotal) * 100);
    show($("current-file-card"));
    setCurrentFileName(p.currentFile);
    $("current-bar").style.width = percent;
    $("current-percent").textContent = percent;
    $("current-size").textContent = `${L.formatSize(p.currentBytes || 0)} / ${L.formatSize(currentTotal)}`;
    const completed = p.filesCompleted || state.fileIndex;
    const total = p.totalFiles || state.totalFiles;
    $("file-badge").textContent = L.fileBadge(completed, total);
  }
}

function setCurrentFileName(name) {
  $("current-file-name").textContent = name ? `📄 ${name}` : "";
  $("current-file-name").title = name || "";
}

function onFileStart(f) {
  if (state.transferComplete || !f) return;
  state.fileIndex += 1;
  if (state.totalFiles < state.fileIndex) state.totalFiles = state.fileIndex;
  show($("current-file-card"));
  setCurrentFileName(String(f.relPath ?? ""));
  $("current-bar").style.width = "0%";
  $("current-percent").textContent = "0%";
  $("file-badge").textContent = L.fileBadge(state.fileIndex, state.totalFiles);
  $("current-size").textContent = `0 B / ${L.formatSize(f.size || 0)}`;
}

function onFileComplete(f) {
  if (!f) return;
  const info = f.info || {};
  const size = L.formatSize(info.size || 0);
  const number = f.filesCompleted || state.fileIndex;
  const total = f.totalFiles || state.totalFiles;
  const path = info.relPath ?? info.name ?? "";
  if (f.skipped) termLog(`${L.fileBadge(number, total)} ${path} [skipped: exists] ${size}`, "skip");
  else termLog(`${L.fileBadge(number, total)} ${path} [done] ${size}`, "success");
}

function onLog(entry) {
  const level = entry ? entry.level : undefined;
  const message = entry ? entry.message : "";
  termLog(message, L.logStyle(level));
  console.log(`[log ${level ?? "-"}]`, message);
}

function onToast(t) {
  if (!t) return;
  showToast(t.message, t.type || "info", t.duration || TOAST_DEFAULT_MS);
}

function summaryRow(icon, label, value, valueClass) {
  const valueNode = value instanceof Node ? value : el("span", { text: String(value) });
  valueNode.classList.add("summary-value");
  if (valueClass) valueNode.classList.add(valueClass);
  return el("div", { class: "summary-row" }, [
    el("span", { class: "summary-label" }, [
      icon ? el("span", { class: "summary-icon", text: icon }) : null,
      el("span", { text: label }),
    ]),
    valueNode,
  ]);
}

function saveFolderLink(dir) {
  return el("button", {
    type: "button",
    class: "folder-link",
    text: dir,
    title: "Click to open folder",
    onclick: async () => {
      try {
        const failure = await App.OpenFolder(dir);
        if (failure) showToast(`Failed to open folder: ${failure}`, "error");
      } catch (err) {
        showToast(`Failed to open folder: ${errText(err)}`, "error");
      }
    },
  });
}

function onTransferResult(r) {
  state.transferring = false;
  state.transferComplete = true;
  hide($("verify-modal"));
  App.StartDiscovery().catch(ignore);
  const result = r || {};
  if (!result.success && result.peerCancelled) {
    showToast("Peer cancelled the transfer", "warning", TOAST_DEFAULT_MS);
    setTimeout(goHome, PEER_CANCEL_HOME_MS);
    return;
  }
  try {
    hide($("current-file-card"));
    hide($("cancel-btn"));
    show($("home-btn"));
    if (result.success) showSuccessSummary(result);
    else showFailureSummary(result);
  } catch (err) {
    console.error("drawing the result failed:", err);
    termLog(errText(err), "error");
  }
}

function showSuccessSummary(r) {
  const size = L.formatSize(r.bytesTransferred || 0);
  const action = state.mode === "send" ? "Send" : "Receive";
  updateSegments(100);
  $("progress-percent").textContent = "100%";
  hide($("speed-card"));
  hide($("overall-progress"));
  hide($("connection-box"));
  $("done-icon").textContent = "✅";
  $("done-title").textContent = `${action} Complete`;
  $("done-title").classList.remove("failed");
  show($("done-banner"));

  const rows = [summaryRow("📄", "Files", L.countText(r.filesTransferred, "file"))];
  if (r.filesSkipped > 0) rows.push(summaryRow("⏭", "Skipped", L.countText(r.filesSkipped, "file")));
  // A resumed file moves only its missing part: the total is what the files hold.
  const total = Number(state.manifest?.totalSize) || 0;
  if (total > (Number(r.bytesTransferred) || 0)) rows.push(summaryRow("📦", "Total Size", L.formatSize(total)));
  rows.push(
    summaryRow("📦", total > (Number(r.bytesTransferred) || 0) ? "Transferred" : "Total Size", size),
    summaryRow("⏱", "Duration", L.formatDuration(r.durationMs || 0)),
    summaryRow("⚡", "Avg Speed", L.averageSpeedText(r.bytesTransferred, r.durationMs)),
    summaryRow("🔗", "Connection", L.connectionLabel(state.connection.type)),
    summaryRow("🖥", "Peer Device", L.peerDeviceName(state.connection)),
  );
  if (state.mode === "receive" && r.saveDir) {
    rows.push(summaryRow("", "📂 Save Folder", saveFolderLink(String(r.saveDir))));
  }
  $("summary-card").replaceChildren(...rows);
  show($("summary-card"));
  hide($("status-line"));
  termLog(`✓ Transfer complete! ${action} succeeded: ${L.countText(r.filesTransferred, "file")} (${size})`, "success");
}

// The short text first; the error's own words only behind "Details".
function showFailureSummary(r) {
  const message = r.error || "Unknown error";
  const details = String(r.details || "");
  $("done-icon").textContent = "❌";
  $("done-title").textContent = L.failureTitle(state.mode, r);
  $("done-title").classList.add("failed");
  show($("done-banner"));
  const rows = [el("p", { class: "failure-text", text: message })];
  if (details && details !== message) {
    rows.push(
      el("details", { class: "failure-details" }, [
        el("summary", { text: "Details" }),
        el("pre", { class: "failure-details-text", text: details }),
      ]),
    );
  }
  $("summary-card").replaceChildren(...rows);
  show($("summary-card"));
  hide($("status-line"));
  show($("retry-btn"), L.canRetry(state.mode, r) && !!state.lastReceive);
  termLog(`✗ ${message}`, "error");
  if (details) termLog(details, "error");
}

// The same code, folder and address again; the code stays on screen meanwhile.
async function retryReceive() {
  const last = state.lastReceive;
  if (!last || state.transferring) return;
  await App.StopDiscovery().catch(ignore);
  beginReceive(last.code, last.saveDir, last.directAddr, "Connecting...");
  try {
    await App.StartReceiveWithOptions(last.code, last.saveDir, last.directAddr);
  } catch (err) {
    state.transferring = false;
    showResult(false, "Receive Failed", errText(err));
  }
}

// ---------------------------------------------------------------------------
// Drag and drop

function handleDroppedPaths(paths) {
  hide($("drag-overlay"));
  state.dragCounter = 0;
  const list = Array.isArray(paths) ? paths.filter((p) => typeof p === "string" && p) : [];
  if (list.length === 0) return;
  if (state.activePage === "home") showSendPage();
  addPaths(list);
}

function setupDragAndDrop() {
  window.addEventListener("dragenter", (ev) => {
    ev.preventDefault();
    state.dragCounter += 1;
    if (state.activePage === "home" || state.activePage === "send") show($("drag-overlay"));
  });
  window.addEventListener("dragleave", (ev) => {
    ev.preventDefault();
    state.dragCounter -= 1;
    if (state.dragCounter <= 0) {
      state.dragCounter = 0;
      hide($("drag-overlay"));
    }
  });
  window.addEventListener("dragover", (ev) => ev.preventDefault());
  window.addEventListener("drop", (ev) => {
    ev.preventDefault();
    state.dragCounter = 0;
    hide($("drag-overlay"));
    // Shells that expose file URLs to the page; the window sends "fileDrop"; a browser hands
    // over the files' contents, which go to the program as uploads.
    const uris = ev.dataTransfer ? ev.dataTransfer.getData("text/uri-list") : "";
    const paths = L.uriListToPaths(uris);
    if (paths.length) handleDroppedPaths(paths);
    else if (window.drovelin?.upload && ev.dataTransfer) uploadDropped(ev.dataTransfer);
  });
}

// The files of a drop; the data is gone once the event handler returns, so read it at once.
function droppedFiles(data) {
  const files = [];
  let folders = 0;
  for (const item of data.items || []) {
    if (item.kind !== "file") continue;
    const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
    if (entry && entry.isDirectory) folders += 1;
    else if (item.getAsFile()) files.push(item.getAsFile());
  }
  return { files, folders };
}

async function uploadDropped(data) {
  const { files, folders } = droppedFiles(data);
  if (files.length === 0 && folders === 0) return;
  if (state.activePage === "home") showSendPage();
  if (state.activePage !== "send") return;
  if (folders) {
    showToast(`${L.countText(folders, "folder")} left out: a browser cannot hand over folders. Use Select Files/Folders.`, "warning", ERROR_TOAST_MS);
  }
  if (files.length === 0) return;
  showToast(`Adding ${L.countText(files.length, "dropped file")}...`, "info");
  for (const file of files) {
    try {
      addPaths([await window.drovelin.upload(file)], "file");
    } catch (err) {
      showToast(`${file.name} was not added: ${errText(err)}`, "error", ERROR_TOAST_MS);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Browser tabs: a reloaded or second tab learns the running flow from the program

// A flow started, by this tab or another one; a tab that did not start it shows it from here.
function onFlowStarted(flow) {
  const mode = flow?.mode;
  if (mode !== "send" && mode !== "receive") return;
  if (state.transferring && state.mode === mode) return;
  state.transferring = true;
  clearToasts();
  if (mode === "send") {
    state.pairingCode = "";
    prepareTransferView("send", "Send Files", "Scanning files...");
    $("connection-box").replaceChildren();
    hide($("connection-box"));
  } else {
    state.pairingCode = String(flow.code || "");
    prepareTransferView("receive", "Receive Files", "Connecting...");
    updateConnectionInfo();
  }
  showPage("transfer");
}

// The controlling tab went home or its start failed; a watching tab follows it.
function onFlowReset() {
  if (state.readOnly) goHome();
}

function onTabRole(role) {
  state.readOnly = !role?.controlling;
  document.body.classList.toggle("read-only", state.readOnly);
  show($("tab-notice"), state.readOnly);
  $("tab-notice-text").textContent = role?.vacant
    ? "The tab that controlled Drovelin was closed."
    : "Drovelin is open in another tab. This tab only shows what happens there.";
  show($("take-control-btn"), !!role?.vacant);
  if (state.readOnly) {
    for (const id of ["text-modal", "browser-modal", "invite-modal"]) hide($(id));
    answerQuestion(false);
  }
}

// ---------------------------------------------------------------------------
// Start-up

function setupEventListeners() {
  EventsOn("state", onState);
  EventsOn("log", onLog);
  EventsOn("scanProgress", onScanProgress);
  EventsOn("manifest", onManifest);
  EventsOn("connectionInfo", onConnectionInfo);
  EventsOn("peerConnected", onPeerConnected);
  EventsOn("peerHostname", onPeerHostname);
  EventsOn("verificationRequest", onVerificationRequest);
  EventsOn("fileStart", onFileStart);
  EventsOn("fileComplete", onFileComplete);
  EventsOn("progress", onProgress);
  EventsOn("toast", onToast);
  EventsOn("transferResult", onTransferResult);
  EventsOn("deviceFound", onDeviceFound);
  EventsOn("deviceLost", onDeviceLost);
  EventsOn("inviteDeclined", onInviteDeclined);
  EventsOn("invite", onInvite);
  EventsOn("filePickerResult", (paths) => addPaths(Array.isArray(paths) ? paths : []));
  EventsOn("filePickerError", (text) => {
    console.warn("file picker:", text);
    openFileBrowser();
  });
  EventsOn("openFileBrowserModal", () => openFileBrowser());
  EventsOn("fileDrop", handleDroppedPaths);
  EventsOn("flowStarted", onFlowStarted);
  EventsOn("flowReset", onFlowReset);
  EventsOn("tabRole", onTabRole);
}

function setupControls() {
  document.querySelectorAll('[data-action="home"]').forEach((b) => b.addEventListener("click", () => goHome()));
  $("send-card").addEventListener("click", showSendPage);
  $("receive-card").addEventListener("click", showReceivePage);
  $("text-btn").addEventListener("click", showTextInput);
  $("select-btn").addEventListener("click", selectFilesAndFolders);
  $("start-send-btn").addEventListener("click", startSend);
  $("text-close").addEventListener("click", closeTextInput);
  $("text-cancel").addEventListener("click", closeTextInput);
  $("text-add").addEventListener("click", addTextToSend);
  $("browse-btn").addEventListener("click", browseOutputFolder);
  $("direct-toggle").addEventListener("click", toggleDirectAddr);
  $("start-receive-btn").addEventListener("click", startReceive);
  $("cancel-btn").addEventListener("click", cancelTransfer);
  $("retry-btn").addEventListener("click", retryReceive);
  $("confirm-ok").addEventListener("click", () => answerQuestion(true));
  $("confirm-cancel").addEventListener("click", () => answerQuestion(false));
  $("invite-accept").addEventListener("click", acceptInvite);
  $("invite-decline").addEventListener("click", declineInvite);
  $("verify-match").addEventListener("click", () => answerVerification(true));
  $("verify-differ").addEventListener("click", () => answerVerification(false));
  $("take-control-btn").addEventListener("click", () => App.TakeControl().catch(consoleOnly("TakeControl")));
  document.addEventListener("keydown", (ev) => {
    if (ev.key !== "Escape") return;
    if (!$("confirm-modal").classList.contains("hidden")) answerQuestion(false);
    else if (!$("text-modal").classList.contains("hidden")) closeTextInput();
    else if (!$("browser-modal").classList.contains("hidden")) closeFileBrowser();
  });
  setupFileBrowser();
}

async function checkNetworkEnvironment() {
  try {
    const warnings = await App.CheckNetworkEnvironment();
    for (const w of warnings || []) showToast(w.message, "warning", NETWORK_TOAST_MS);
  } catch (err) {
    consoleOnly("CheckNetworkEnvironment")(err);
  }
}

async function loadDemoBridge(params) {
  if (window.drovelin || !params.has("demo")) return null;
  // Development only: a fake application for looking at the views.
  return import("../../dev/demo-bridge.js");
}

async function init() {
  buildSegments();
  setupControls();
  setupCodeDigitInputs();
  setupDragAndDrop();
  updateFileList();

  const params = new URLSearchParams(window.location.search);
  const demo = await loadDemoBridge(params).catch((err) => {
    console.error("demo bridge:", err);
    return null;
  });
  if (demo) demo.install();
  if (!(await waitForBridge())) {
    showToast("Cannot reach the application", "error", 60000);
    return;
  }
  setupEventListeners();
  setupVerifySetting();
  App.StartDiscovery().catch(consoleOnly("StartDiscovery"));
  checkNetworkEnvironment();
  if (demo) demo.runScenario(params.get("view") || "");
}

init();
