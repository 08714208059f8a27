// Pure helpers of the page: no DOM, no bridge. Loaded as an ES module by
// main.js in the window and imported directly by the Node tests.

export const FILE_PREVIEW_LIMIT = 20;
export const MAX_LOG_LINES = 500;
export const SEGMENT_COUNT = 10;
export const MAX_TOASTS = 3;
export const SPEED_SAMPLE_MS = 500;
export const SPEED_SMOOTHING = 0.7;
export const CODE_LENGTH = 6;

const KB = 1024n;
const MB = 1024n * 1024n;
const GB = 1024n * 1024n * 1024n;

// Fixed-point "%.2f" of n / unit. printf rounds the exact binary value with
// ties to even; integer arithmetic reproduces that without float surprises.
function twoDecimals(n, unit) {
  const scaled = n * 100n;
  let q = scaled / unit;
  const twiceRem = (scaled % unit) * 2n;
  if (twiceRem > unit || (twiceRem === unit && q % 2n === 1n)) q += 1n;
  const whole = q / 100n;
  const frac = (q % 100n).toString().padStart(2, "0");
  return `${whole}.${frac}`;
}

// Same texts as the application's FormatSize: B, KB, MB or GB.
export function formatSize(bytes) {
  const num = Number(bytes);
  const n = BigInt(Number.isFinite(num) ? Math.round(num) : 0);
  if (n >= GB) return `${twoDecimals(n, GB)} GB`;
  if (n >= MB) return `${twoDecimals(n, MB)} MB`;
  if (n < KB) return `${n} B`;
  return `${twoDecimals(n, KB)} KB`;
}

export function formatDuration(ms) {
  const d = Number(ms) || 0;
  if (d >= 3600000) {
    const h = Math.floor(d / 3600000);
    const rest = d - h * 3600000;
    const m = Math.floor(rest / 60000);
    const s = Math.round((rest - m * 60000) / 1000);
    return `${h}h ${m}m ${s}s`;
  }
  if (d >= 60000) {
    const m = Math.floor(d / 60000);
    const s = Math.round((d - m * 60000) / 1000);
    return `${m}m ${s}s`;
  }
  if (d >= 1000) return `${(d / 1000).toFixed(1)}s`;
  return `${d}ms`;
}

export function formatSpeed(bytesPerSecond) {
  return `${formatSize(Math.round(bytesPerSecond))}/s`;
}

export function averageSpeedText(bytes, durationMs) {
  const b = Number(bytes) || 0;
  const d = Number(durationMs) || 0;
  if (b <= 0 || d <= 0) return "—";
  return formatSpeed(b / (d / 1000));
}

export function percentText(percent) {
  return `${percent.toFixed(1)}%`;
}

// Filled segments of the ten-part bar: the nearest whole tenth, halves up.
export function segmentCount(percent) {
  const n = Math.round((Number(percent) || 0) / 10);
  return Math.min(SEGMENT_COUNT, Math.max(0, n));
}

export function newSpeedState() {
  return { lastBytes: 0, lastTime: 0, speed: 0 };
}

// One progress sample. Returns the next state and whether the smoothed speed
// was recomputed (only then is the speed figure redrawn).
export function sampleSpeed(state, totalBytes, nowMs) {
  if (state.lastTime === 0) {
    return { state: { ...state, lastBytes: totalBytes, lastTime: nowMs }, updated: false };
  }
  if (nowMs - state.lastTime < SPEED_SAMPLE_MS) return { state, updated: false };
  const deltaBytes = totalBytes - state.lastBytes;
  const deltaSec = (nowMs - state.lastTime) / 1000;
  let speed = state.speed;
  let updated = false;
  if (deltaSec > 0 && deltaBytes >= 0) {
    const instant = deltaBytes / deltaSec;
    speed = speed === 0 ? instant : SPEED_SMOOTHING * speed + (1 - SPEED_SMOOTHING) * instant;
    updated = true;
  }
  return { state: { lastBytes: totalBytes, lastTime: nowMs, speed }, updated };
}

// Key of the drawn receiver list; an unchanged key skips the redraw.
export function receiverRenderKey(receivers, invitedFingerprint) {
  const items = receivers.map((r) => `${r.fingerprint}:${r.alias ?? ""}${r.declined ? ":declined" : ""}`).sort();
  return `${items.join(",")}|${invitedFingerprint || ""}`;
}

// A receive that never reached a sender can simply be tried again with the same code.
export function canRetry(mode, result) {
  return mode === "receive" && !!result && !result.success && result.reachedPeer === false;
}

// The heading of a failed transfer: nobody to talk to is not an interrupted transfer.
export function failureTitle(mode, result) {
  if (mode === "receive" && result && result.reachedPeer === false) return "No Sender Found";
  return "Transfer Failed";
}

// Digits of a pasted text, at most six.
export function parsePastedCode(text) {
  return (String(text ?? "").match(/\d/g) || []).slice(0, CODE_LENGTH);
}

// What a code box keeps of its typed content: the first digit only.
export function keepFirstDigit(value) {
  const m = String(value ?? "").match(/\d/);
  return m ? m[0] : "";
}

export function isCompleteCode(code) {
  return code.length === CODE_LENGTH;
}

// The alert text for a code the user wants to receive with, or "" when valid.
export function codeProblem(code) {
  if (!code) return "Please enter a pairing code";
  if (!/^\d{6}$/.test(code)) return "Pairing code must be 6 digits";
  return "";
}

// "1 file", "2 files", "0 files": the count with the noun in the number it needs.
export function countText(n, noun) {
  const count = Number(n) || 0;
  return `${count} ${noun}${count === 1 ? "" : "s"}`;
}

// The icon of a chosen path: what the program found on disk, or a plain file while unknown.
export function pathIcon(kind) {
  if (kind === "dir") return "📁";
  if (kind === "missing") return "⚠️";
  return "📄";
}

export function pathBaseName(path) {
  const parts = String(path).split(/[\\/]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : String(path);
}

export function looksLikeFolder(path) {
  const p = String(path);
  if (p.endsWith("/") || p.endsWith("\\")) return true;
  const parts = p.split(/[\\/]/);
  return !parts[parts.length - 1].includes(".");
}

// Appends new non-empty paths in order, skipping exact duplicates.
export function mergePaths(current, added) {
  const out = current.slice();
  const seen = new Set(out);
  for (const p of added || []) {
    if (typeof p !== "string" || p === "" || seen.has(p)) continue;
    seen.add(p);
    out.push(p);
  }
  return out;
}

// What the file list draws: an optional summary count, the visible entries
// and an optional fold toggle.
export function fileListModel(paths, expanded) {
  const long = paths.length > FILE_PREVIEW_LIMIT;
  const visible = long && !expanded ? paths.slice(0, FILE_PREVIEW_LIMIT) : paths.slice();
  let toggle = null;
  if (long) {
    toggle = expanded
      ? "Collapse list"
      : `Show ${countText(paths.length - FILE_PREVIEW_LIMIT, "more file")}...`;
  }
  return { summaryCount: long ? paths.length : null, visible, toggle };
}

export function isLanType(type) {
  return type === "LAN" || type === "direct" || type === "LAN-relay";
}

export function connectionLabel(type) {
  if (!type) return "—";
  return isLanType(type) ? "LAN Direct" : "Relay Server";
}

export function peerDeviceName(info) {
  const host = info?.remoteHost || "";
  const ip = info?.remoteIP || "";
  if (host && host !== ip) return host;
  return ip || "—";
}

export function localDeviceName(info) {
  return info?.localHost || info?.localIP || "This device";
}

export function logStyle(level) {
  if (typeof level !== "number") return "info";
  if (level >= 3) return "error";
  if (level === 2) return "warning";
  if (level === 0) return "skip";
  return "info";
}

export function toastIcon(type) {
  switch (type) {
    case "success":
      return "✅";
    case "warning":
      return "⚠️";
    case "error":
      return "❌";
    default:
      return "ℹ️";
  }
}

// Events that carry a record either as JSON text or as an object.
export function parseRecord(arg) {
  if (typeof arg === "string") return JSON.parse(arg);
  return arg && typeof arg === "object" ? arg : {};
}

export function inviteDetails(record) {
  return {
    code: String(record.code || ""),
    directAddr: String(record.directAddr || ""),
    alias: String(record.alias || "Sender"),
    totalFiles: Number(record.totalFiles) || 0,
    totalSize: Number(record.totalSize) || 0,
  };
}

export function fileBadge(completed, total) {
  return `[${completed}/${total}]`;
}

export function scanStatusText(scannedFiles, totalBytes) {
  return `Scanning... ${countText(scannedFiles, "file")} (${formatSize(totalBytes)})`;
}

// Local paths of a dropped "text/uri-list": file URLs only, comments skipped.
export function uriListToPaths(text) {
  const out = [];
  for (const raw of String(text || "").split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith("#") || !line.toLowerCase().startsWith("file://")) continue;
    let rest = line.slice("file://".length);
    const slash = rest.indexOf("/");
    if (slash < 0) continue;
    const host = rest.slice(0, slash);
    if (host !== "" && host !== "localhost") continue;
    rest = rest.slice(slash);
    try {
      rest = decodeURIComponent(rest);
    } catch {
      continue;
    }
    if (/^\/[A-Za-z]:\//.test(rest)) rest = rest.slice(1);
    out.push(rest);
  }
  return out;
}

// Entries of the page's own file browser: folders first, then by name;
// hidden (dot) entries only on request.
export function sortDirEntries(entries, showHidden) {
  return (entries || [])
    .filter((e) => e && typeof e.name === "string" && (showHidden || !e.name.startsWith(".")))
    .slice()
    .sort((a, b) => {
      if (!!a.isDir !== !!b.isDir) return a.isDir ? -1 : 1;
      return a.name.localeCompare(b.name, undefined, { sensitivity: "base", numeric: true });
    });
}
