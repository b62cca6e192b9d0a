// The status page: static HTML and a small script that reads /ops/jobs every
// two seconds and the followed build's log every second. Everything a client
// sent (package names, owners, logs) is put on the page as text, never as
// markup.
#include "server/ops/ops_routes.h"

namespace brax::server {

// The markup carries no live data: the table bodies start empty and the counts and figures hold 0
// or an ellipsis until refresh() in status_page_script() fills them by element id. An id renamed
// here must be renamed there too, since $() gives null for an unknown id and setting textContent
// on null throws, which ends that refresh before the later fields are filled. Column order is
// shared the same way: row() appends cells in the order the script lists them, so the eleven
// headings of the recent table must match the eleven cells refresh() builds for it.
const std::string& status_page_html() {
  // Built once, on the first call, which C++ makes safe when several threads get here together.
  // The raw string runs to its own closing delimiter, so quotes and parentheses in the CSS need no
  // escaping. The queue and running tables end in an empty heading, which stands over the Cancel
  // button that fill() appends as a sixth cell. The classes succeeded, failed and cancelled are
  // picked by the job's result text, which the script also uses as the class of the Outcome cell.
  // The script tag comes last in the body because the script looks up elements as soon as it runs.
  static const std::string kPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>brax_server</title>
<style>
  body { font: 15px/1.4 system-ui, sans-serif; margin: 0; color: #1d1d1f; background: #f5f5f7; }
  header { background: #23395d; color: #fff; padding: 10px 14px; }
  header h1 { font-size: 18px; margin: 0; }
  header p { margin: 2px 0 0; font-size: 13px; opacity: .85; overflow-wrap: anywhere; }
  main { padding: 8px; max-width: 1100px; margin: 0 auto; }
  section { background: #fff; border-radius: 8px; padding: 8px 12px; margin: 8px 0; box-shadow: 0 1px 2px rgba(0,0,0,.08); }
  h2 { font-size: 16px; margin: 4px 0 8px; }
  .scroll { overflow-x: auto; }
  table { border-collapse: collapse; width: 100%; font-size: 14px; }
  th, td { text-align: left; padding: 4px 6px; border-bottom: 1px solid #e5e5ea; white-space: nowrap; }
  td.id { font-family: ui-monospace, monospace; font-size: 12px; }
  td.reason { white-space: normal; overflow-wrap: anywhere; min-width: 14em; }
  .empty { color: #6e6e73; font-style: italic; }
  .succeeded { color: #1a7f37; font-weight: 600; }
  .failed { color: #c62828; font-weight: 600; }
  .cancelled { color: #8a6d00; font-weight: 600; }
  #health.ok { color: #9be49b; } #health.bad { color: #ffb4b4; }
  pre#live-log { background: #111; color: #e6e6e6; padding: 8px; border-radius: 6px; max-height: 45vh; overflow: auto; font-size: 12px; white-space: pre-wrap; overflow-wrap: anywhere; margin: 0; }
  button { font: inherit; font-size: 13px; padding: 2px 8px; }
  dl { display: grid; grid-template-columns: max-content 1fr; gap: 2px 12px; margin: 0; }
  dt { color: #6e6e73; }
</style>
</head>
<body>
<header>
  <h1>brax_server <span id="health">…</span></h1>
  <p id="server-facts"></p>
</header>
<main>
  <section id="queue-section">
    <h2>Queue (<span id="queue-count">0</span>)</h2>
    <div class="scroll"><table id="queue"><thead><tr><th>Job</th><th>Owner</th><th>Package</th><th>Target</th><th>Waiting</th><th></th></tr></thead><tbody></tbody></table></div>
  </section>
  <section id="running-section">
    <h2>Running (<span id="running-count">0</span>)</h2>
    <div class="scroll"><table id="running"><thead><tr><th>Job</th><th>Owner</th><th>Package</th><th>Target</th><th>Running</th><th></th></tr></thead><tbody></tbody></table></div>
    <h2>Log of <span id="log-job">no build</span></h2>
    <pre id="live-log"></pre>
  </section>
  <section id="recent-section">
    <h2>Recent builds</h2>
    <div class="scroll"><table id="recent"><thead><tr><th>Job</th><th>Owner</th><th>Package</th><th>Target</th><th>Toolchain</th><th>Outcome</th><th>Queued</th><th>Built</th><th>Cache</th><th>Ended</th><th>Reason</th></tr></thead><tbody></tbody></table></div>
  </section>
  <section id="resources">
    <h2>Cache and disk</h2>
    <dl>
      <dt>Build caches</dt><dd id="cache-use">…</dd>
      <dt>Shared dependency layers</dt><dd id="layer-use">…</dd>
      <dt>Jobs on disk</dt><dd id="jobs-disk">…</dd>
      <dt>Free on the state disk</dt><dd id="free-disk">…</dd>
      <dt>Awaiting download</dt><dd id="awaiting">…</dd>
      <dt>Open connections</dt><dd id="connections">…</dd>
    </dl>
  </section>
</main>
<script src="/ops/page.js"></script>
</body>
</html>
)HTML";
  return kPage;
}

// The first refresh() is awaited before followLog() because it picks the build to follow; after
// that the two timers run independently. The choice in `followed` stands while that build runs,
// and a click on a running row changes it. Once that build has ended, the first running one takes
// its place, but with none running the old id stays, so the page goes on showing the last log and
// its final state. When /ops/jobs cannot be read, refresh() marks the health text and returns
// early, leaving the tables as they were.
const std::string& status_page_script() {
  // fill() discards and rebuilds the rows on each refresh, so the click handlers on running rows
  // are set again afterwards; the row shown for an empty list has no data-id and gets none.
  // followLog() must test whether the view is at the end before it replaces the text, so that a
  // reader who scrolled up is not pulled down; 4 pixels of slack count as the end. bytes(1536)
  // gives "1.5 KiB" and bytes(512) "512 B", while seconds(3725) gives "1 h 2 min". With no hits or
  // misses the rate reads "none yet", which avoids dividing by zero.
  static const std::string kScript = R"JS("use strict";
const $ = (id) => document.getElementById(id);
let followed = null;

function bytes(n) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i ? n.toFixed(1) : n) + " " + units[i];
}
function seconds(s) {
  if (s < 60) return s.toFixed(1) + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + Math.round(s % 60) + " s";
  return Math.floor(s / 3600) + " h " + Math.round((s % 3600) / 60) + " min";
}
function row(body, cells, cls) {
  const tr = document.createElement("tr");
  if (cls) tr.className = cls;
  for (const [text, klass] of cells) {
    const td = document.createElement("td");
    td.textContent = text;
    if (klass) td.className = klass;
    tr.appendChild(td);
  }
  body.appendChild(tr);
  return tr;
}
function fill(table, items, columns, empty) {
  const body = $(table).tBodies[0];
  body.replaceChildren();
  if (!items.length) {
    const tr = row(body, [[empty, "empty"]]);
    tr.firstChild.colSpan = $(table).tHead.rows[0].cells.length;
  }
  for (const item of items) {
    const tr = row(body, columns(item));
    tr.dataset.id = item.id;
    if (item.cancellable) {
      const td = document.createElement("td");
      const button = document.createElement("button");
      button.textContent = "Cancel";
      button.onclick = () => cancelJob(item.id);
      td.appendChild(button);
      tr.appendChild(td);
    }
  }
}
function short(id) { return id.slice(0, 12); }

async function post(path, body) {
  const reply = await fetch(path, {
    method: "POST", cache: "no-store",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body) });
  return reply.json();
}

async function refresh() {
  let o;
  try {
    const reply = await fetch("/ops/jobs", { cache: "no-store" });
    if (!reply.ok) throw new Error("HTTP " + reply.status);
    o = await reply.json();
  } catch (e) {
    $("health").textContent = "unreachable (" + e.message + ")";
    $("health").className = "bad";
    return;
  }
  const failing = o.checks.filter((c) => !c.ok).map((c) => c.name + ": " + c.detail);
  $("health").textContent = o.ready ? "ready" : "not ready — " + failing.join("; ");
  $("health").className = o.ready ? "ok" : "bad";
  const s = o.server;
  $("server-facts").textContent = "version " + s.version + " · " + s.toolchain +
      " for " + s.target + " · " + s.executor + " executor, " + s.workers + " workers";
  $("queue-count").textContent = o.queued.length;
  $("running-count").textContent = o.running.length;
  for (const j of o.queued.concat(o.running)) j.cancellable = true;
  fill("queue", o.queued, (j) => [[short(j.id), "id"], [j.owner || "anyone"],
      [j.package], [j.target], [seconds(j.waiting_seconds)]], "Nothing waits.");
  fill("running", o.running, (j) => [[short(j.id), "id"], [j.owner || "anyone"],
      [j.package], [j.target], [seconds(j.running_seconds)]], "No build runs.");
  fill("recent", o.recent, (j) => [[short(j.id), "id"], [j.owner || "anyone"],
      [j.package], [j.target], [j.toolchain], [j.result, j.result],
      [seconds(j.queue_seconds)],
      [seconds(j.build_seconds)], [j.cache],
      [new Date(j.ended_ms).toLocaleTimeString()], [j.reason, "reason"]],
      "No build has ended yet.");
  for (const tr of $("running").tBodies[0].rows)
    if (tr.dataset.id) tr.onclick = () => { followed = tr.dataset.id; followLog(); };
  if (!o.running.some((j) => j.id === followed) && o.running.length)
    followed = o.running[0].id;
  const c = o.cache, d = o.disk;
  $("cache-use").textContent = bytes(c.bytes) + " of " + bytes(c.limit_bytes);
  const l = o.layers, asked = l.hits + l.misses;
  $("layer-use").textContent = l.count + " layers, " + bytes(l.bytes) + " of " +
    bytes(l.limit_bytes) + ", hit rate " +
    (asked ? Math.round(100 * l.hits / asked) + "%" : "none yet");
  $("jobs-disk").textContent = bytes(d.jobs_bytes) + " (budget " + bytes(d.budget_bytes) + ")";
  $("free-disk").textContent = bytes(d.free_bytes) + " of " + bytes(d.total_bytes);
  $("awaiting").textContent = o.awaiting_download.length + " finished jobs";
  $("connections").textContent = o.open_connections;
}

async function followLog() {
  if (!followed) return;
  const o = await post("/ops/log", { id: followed }).catch(() => null);
  if (!o || o.error) return;
  $("log-job").textContent = short(followed) + " (" + o.state + ")";
  const pre = $("live-log");
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.textContent = o.log;
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

async function cancelJob(id) {
  if (!confirm("Cancel job " + short(id) + "?")) return;
  const o = await post("/ops/cancel", { id: id }).catch((e) => ({ error: e.message }));
  if (o.error) alert(o.error);
  refresh();
}

refresh().then(followLog);
setInterval(refresh, 2000);
setInterval(followLog, 1000);
)JS";
  // The reference is to the one static string, so callers share it without a copy and it stays
  // valid until the program's statics are destroyed.
  return kScript;
}

}  // namespace brax::server
