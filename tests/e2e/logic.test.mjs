// Table-driven tests of the page's pure helpers (node --test tests/e2e/).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

// Loaded from its source so that no package.json is needed beside the page
// (older Node versions treat a bare .js file as CommonJS).
const source = readFileSync(new URL("../../frontend/dist/src/logic.js", import.meta.url), "utf8");
const L = await import(`data:text/javascript;base64,${Buffer.from(source).toString("base64")}`);

const cases = (name, fn, rows) => {
  for (const [input, want] of rows) {
    test(`${name}(${JSON.stringify(input)})`, () => assert.deepEqual(fn(...[].concat(input)), want));
  }
};

cases("formatSize", L.formatSize, [
  [0, "0 B"],
  [1023, "1023 B"],
  [1024, "1.00 KB"],
  [1536, "1.50 KB"],
  [1048575, "1024.00 KB"],
  [1048576, "1.00 MB"],
  [1073741824, "1.00 GB"],
  [-5, "-5 B"],
  // exact ties round to even like printf
  [1.125 * 1073741824, "1.12 GB"],
  [1.375 * 1073741824, "1.38 GB"],
  [1024 + 5 * 1024 / 1000, "1.00 KB"],
  [5 * 1099511627776, "5120.00 GB"],
  [13631488, "13.00 MB"],
]);

cases("formatDuration", L.formatDuration, [
  [0, "0ms"],
  [undefined, "0ms"],
  [999, "999ms"],
  [1000, "1.0s"],
  [1500, "1.5s"],
  [61500, "1m 2s"],
  [3599999, "59m 60s"],
  [3600000, "1h 0m 0s"],
  [3723400, "1h 2m 3s"],
]);

cases("averageSpeedText", L.averageSpeedText, [
  [[0, 1000], "—"],
  [[1000, 0], "—"],
  [[undefined, undefined], "—"],
  [[10485760, 1000], "10.00 MB/s"],
  [[1000, 3000], "333 B/s"],
]);

cases("segmentCount", L.segmentCount, [
  [0, 0],
  [4.9, 0],
  [5, 1],
  [44.9, 4],
  [45, 5],
  [94.9, 9],
  [95, 10],
  [100, 10],
  [130, 10],
  [-3, 0],
]);

cases("percentText", L.percentText, [
  [0, "0.0%"],
  [33.333, "33.3%"],
  [100, "100.0%"],
]);

test("sampleSpeed: first sample, too-close sample, smoothing, late event", () => {
  const steps = [
    // [totalBytes, nowMs, updated, speed after]
    [0, 1000, false, 0],
    [1 * 1048576, 1300, false, 0], // 300 ms later: nothing changes
    [5 * 1048576, 1500, true, 10 * 1048576], // 500 ms after the first sample
    [15 * 1048576, 2000, true, 13 * 1048576], // 20 MB/s instant -> 13 MB/s
    [14 * 1048576, 2600, false, 13 * 1048576], // late, smaller: new sample only
    [14 * 1048576 + 65536, 2800, false, 13 * 1048576],
  ];
  let st = L.newSpeedState();
  for (const [bytes, now, wantUpdated, wantSpeed] of steps) {
    const r = L.sampleSpeed(st, bytes, now);
    assert.equal(r.updated, wantUpdated, `at ${now}`);
    assert.ok(Math.abs(r.state.speed - wantSpeed) < 1e-6, `speed at ${now}: ${r.state.speed}`);
    st = r.state;
  }
  assert.equal(st.lastBytes, 14 * 1048576);
  assert.equal(st.lastTime, 2600);
  assert.equal(L.formatSpeed(13 * 1048576), "13.00 MB/s");
});

cases("receiverRenderKey", L.receiverRenderKey, [
  [[[], ""], "|"],
  [[[{ fingerprint: "B", alias: "b" }, { fingerprint: "A", alias: "a" }], ""], "A:a,B:b|"],
  [[[{ fingerprint: "A", alias: "x" }], "A"], "A:x|A"],
  [[[{ fingerprint: "A" }], ""], "A:|"],
  [[[{ fingerprint: "A", alias: "a", declined: true }], ""], "A:a:declined|"],
]);

cases("canRetry", L.canRetry, [
  [["receive", { success: false, reachedPeer: false }], true],
  [["receive", { success: false, reachedPeer: true }], false],
  [["receive", { success: false }], false],
  [["send", { success: false, reachedPeer: false }], false],
  [["receive", { success: true, reachedPeer: false }], false],
]);

cases("failureTitle", L.failureTitle, [
  [["receive", { success: false, reachedPeer: false }], "No Sender Found"],
  [["receive", { success: false, reachedPeer: true }], "Transfer Failed"],
  [["send", { success: false, reachedPeer: false }], "Transfer Failed"],
]);

cases("parsePastedCode", L.parsePastedCode, [
  ["123456", ["1", "2", "3", "4", "5", "6"]],
  ["12 34 56 78", ["1", "2", "3", "4", "5", "6"]],
  ["code: 0 4-2", ["0", "4", "2"]],
  ["", []],
  [null, []],
  ["١٢٣abc", []],
]);

cases("keepFirstDigit", L.keepFirstDigit, [
  ["7", "7"],
  ["a7b8", "7"],
  ["x", ""],
  ["", ""],
]);

cases("isCompleteCode", L.isCompleteCode, [
  ["12345", false],
  ["123456", true],
]);

cases("codeProblem", L.codeProblem, [
  ["", "Please enter a pairing code"],
  ["12345", "Pairing code must be 6 digits"],
  ["12345a", "Pairing code must be 6 digits"],
  ["1234567", "Pairing code must be 6 digits"],
  ["012345", ""],
]);

cases("pathBaseName", L.pathBaseName, [
  ["/home/u/a.txt", "a.txt"],
  ["C:\\Users\\u\\photos", "photos"],
  ["/home/u/dir/", "dir"],
  ["name", "name"],
  ["/", "/"],
]);

cases("looksLikeFolder", L.looksLikeFolder, [
  ["/home/u/a.txt", false],
  ["/home/u/Makefile", true],
  ["/home/u/photos", true],
  ["/home/u/v1.2/", true],
  ["C:\\x\\y.doc", false],
  ["C:\\x.d\\", true],
]);

cases("mergePaths", L.mergePaths, [
  [[["/a"], ["/b", "/a", "", "/b", "/c"]], ["/a", "/b", "/c"]],
  [[[], null], []],
  [[["/a"], ["/A"]], ["/a", "/A"]],
]);

cases("countText", (n) => L.countText(n, "file"), [
  [[0], "0 files"],
  [[1], "1 file"],
  [[2], "2 files"],
  [[undefined], "0 files"],
]);

cases("pathIcon", L.pathIcon, [
  [["dir"], "📁"],
  [["file"], "📄"],
  [["missing"], "⚠️"],
  [[undefined], "📄"],
]);

test("fileListModel: preview limit, summary and toggle", () => {
  const paths = (n) => Array.from({ length: n }, (_, i) => `/f${i}.txt`);
  const rows = [
    // [count, expanded, summaryCount, visible, toggle]
    [0, false, null, 0, null],
    [20, false, null, 20, null],
    [21, false, 21, 20, "Show 1 more file..."],
    [21, true, 21, 21, "Collapse list"],
    [45, false, 45, 20, "Show 25 more files..."],
  ];
  for (const [n, expanded, summary, visible, toggle] of rows) {
    const m = L.fileListModel(paths(n), expanded);
    assert.equal(m.summaryCount, summary, `summary ${n}`);
    assert.equal(m.visible.length, visible, `visible ${n}`);
    assert.equal(m.toggle, toggle, `toggle ${n}`);
  }
});

cases("connectionLabel", L.connectionLabel, [
  ["LAN", "LAN Direct"],
  ["direct", "LAN Direct"],
  ["LAN-relay", "LAN Direct"],
  ["relay", "Relay Server"],
  ["other", "Relay Server"],
  ["", "—"],
  [undefined, "—"],
]);

cases("peerDeviceName", L.peerDeviceName, [
  [{ remoteHost: "box", remoteIP: "10.0.0.2" }, "box"],
  [{ remoteHost: "10.0.0.2", remoteIP: "10.0.0.2" }, "10.0.0.2"],
  [{ remoteHost: "", remoteIP: "10.0.0.2" }, "10.0.0.2"],
  [{}, "—"],
]);

cases("localDeviceName", L.localDeviceName, [
  [{ localHost: "me", localIP: "10.0.0.1" }, "me"],
  [{ localIP: "10.0.0.1" }, "10.0.0.1"],
  [{}, "This device"],
]);

cases("logStyle", L.logStyle, [
  [0, "skip"],
  [1, "info"],
  [2, "warning"],
  [3, "error"],
  [7, "error"],
  [undefined, "info"],
]);

cases("toastIcon", L.toastIcon, [
  ["info", "ℹ️"],
  ["success", "✅"],
  ["warning", "⚠️"],
  ["error", "❌"],
  ["other", "ℹ️"],
]);

cases("inviteDetails", (t) => L.inviteDetails(L.parseRecord(t)), [
  [
    '{"alias":"box","code":"042133","directAddr":"10.0.0.2:23000","totalFiles":3,"totalSize":2048}',
    { code: "042133", directAddr: "10.0.0.2:23000", alias: "box", totalFiles: 3, totalSize: 2048 },
  ],
  ['{"code":"111111"}', { code: "111111", directAddr: "", alias: "Sender", totalFiles: 0, totalSize: 0 }],
]);

test("parseRecord rejects broken JSON text", () => {
  assert.throws(() => L.parseRecord("{nope"));
  assert.deepEqual(L.parseRecord({ a: 1 }), { a: 1 });
  assert.deepEqual(L.parseRecord(null), {});
});

cases("scanStatusText", L.scanStatusText, [
  [[12, 2048], "Scanning... 12 files (2.00 KB)"],
  [[1, 10], "Scanning... 1 file (10 B)"],
]);

cases("uriListToPaths", L.uriListToPaths, [
  ["file:///home/u/a%20b.txt\r\nfile:///tmp/dir\n", ["/home/u/a b.txt", "/tmp/dir"]],
  ["# comment\nhttp://x/y\nfile://localhost/etc/x", ["/etc/x"]],
  ["file://otherhost/share/x", []],
  ["file:///C:/Users/a.txt", ["C:/Users/a.txt"]],
  ["file:///bad%zz", []],
  ["", []],
]);

test("sortDirEntries: folders first, names natural, hidden filtered", () => {
  const entries = [
    { name: "b.txt", isDir: false },
    { name: ".hidden", isDir: true },
    { name: "file10", isDir: false },
    { name: "file2", isDir: false },
    { name: "Zdir", isDir: true },
    { name: "adir", isDir: true },
  ];
  assert.deepEqual(
    L.sortDirEntries(entries, false).map((e) => e.name),
    ["adir", "Zdir", "b.txt", "file2", "file10"],
  );
  assert.equal(L.sortDirEntries(entries, true).length, 6);
});
