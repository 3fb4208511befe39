// The downloads panel: a URL handed to the download queue ("enqueue_download"
// to the quillrun plugin's "create_from_url"), the queued items with retry
// and cancel, and the download sessions the plugins report, with their
// progress, the session events seen, and pause, resume and cancel. Both
// lists are read once and then kept up to date by the "download:queue_item_"
// and "download:session_" events; a cancelled session, which sends no event,
// is read again. An event about an item or session that has a row updates
// that row's cells; the queue table is built anew when its list changes, and
// a new session's row is added to the sessions table, which is built anew
// only when its list is read again.
(function () {
  "use strict";
  var core = window.__VORN__;
  var items = {};     // queue item id -> QueueItem
  var gone = {};      // queue item id -> true once it left the queue
  var sessions = {};  // session id -> DownloadInfo
  var seen = {};      // session id -> the names of its events, repeats in a row once
  var itemRows = {};     // queue item id -> the cells of its row
  var sessionRows = {};  // session id -> the cells of its row
  var page = window.VornPage;
  var describe = window.VornPage.describe;
  var el = window.VornPage.el;

  function button(label, onClick) {
    var b = el("button", label);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  function say(message, cls) {
    var out = document.getElementById("downloads-status");
    out.textContent = message;
    out.className = cls || "";
  }

  function table(id, headings) {
    var t = el("table");
    t.id = id;
    var head = el("tr");
    headings.forEach(function (h) { head.appendChild(el("th", h)); });
    t.appendChild(el("thead")).appendChild(head);
    t.appendChild(el("tbody"));
    return t;
  }

  // A new body in place of the old one: rows added to a table body that was
  // empty are not always announced to assistive tools.
  function replaceBody(id, body) {
    var t = document.getElementById(id);
    t.replaceChild(body, t.tBodies[0]);
  }

  // Runs a command; its refusal text goes to the status line.
  function run(command, args, done) {
    return core.invoke(command, args).then(function (value) {
      say(command + " done", "ok");
      if (done) done(value);
    }, function (err) { say(command + ": " + describe(err), "warn"); });
  }

  // A queue item's action: Retry for a failed one, Cancel otherwise.
  function itemAction(cells, id, it) {
    var failed = it.status === "failed";
    if (cells.failed === failed) return;
    cells.failed = failed;
    cells.actions.textContent = "";
    if (failed) cells.actions.appendChild(button("Retry", function () { run("retry_queued_download", { id: id }); }));
    else cells.actions.appendChild(button("Cancel", function () { run("cancel_queued_download", { id: id }); }));
  }

  function fillItem(cells, id, it) {
    page.setText(cells.name, it.displayName);
    page.setText(cells.status, it.status);
    page.setText(cells.attempts, String(it.attempts) + " / " + String(it.maxAttempts));
    page.setText(cells.error, it.lastError || "");
    itemAction(cells, id, it);
  }

  function renderItems() {
    var body = el("tbody");
    itemRows = {};
    Object.keys(items).forEach(function (id) {
      var tr = el("tr");
      tr.dataset.id = id;
      var cells = { name: el("td"), status: el("td"), attempts: el("td"), error: el("td"), actions: el("td") };
      fillItem(cells, id, items[id]);
      [cells.name, cells.status, cells.attempts, cells.error, cells.actions].forEach(function (td) { tr.appendChild(td); });
      itemRows[id] = cells;
      body.appendChild(tr);
    });
    replaceBody("downloads-queue", body);
    document.getElementById("downloads-queue-note").textContent = Object.keys(items).length ? "" : "Nothing queued.";
  }

  function fillSession(cells, id, s) {
    var known = typeof s.progressPercent === "number";
    page.setText(cells.name, s.name);
    page.setText(cells.status, s.status);
    var value = known ? s.progressPercent : 0;
    if (cells.bar.value !== value) cells.bar.value = value;
    page.setText(cells.percent, " " + (known ? s.progressPercent.toFixed(1) + " %" : "?"));
    page.setText(cells.events, (seen[id] || []).join(", "));
  }

  // A session's row, its cells kept in sessionRows.
  function sessionRow(id) {
    var tr = el("tr");
    tr.dataset.id = id;
    var cells = { name: el("td"), status: el("td"), bar: el("progress"), percent: el("span"), events: el("td") };
    cells.bar.max = 100;
    fillSession(cells, id, sessions[id]);
    tr.appendChild(cells.name);
    tr.appendChild(cells.status);
    var cell = el("td");
    cell.appendChild(cells.bar);
    cell.appendChild(cells.percent);
    tr.appendChild(cell);
    tr.appendChild(cells.events);
    sessionRows[id] = cells;
    var actions = el("td");
    actions.appendChild(button("Pause", function () { run("pause_download", { id: id }); }));
    actions.appendChild(button("Resume", function () { run("resume_download", { id: id }); }));
    actions.appendChild(button("Cancel", function () { run("cancel_download", { id: id, removeFiles: false }, loadSessions); }));
    tr.appendChild(actions);
    return tr;
  }

  // Sessions without a row get one at the end of the table, at most
  // ROWS_PER_TASK in one task: the page lays out every new row, so a batch
  // that brings a hundred sessions would otherwise keep it from its input
  // and its commands' answers for as long as all of them take. The rest
  // follow in the next tasks; a row shows its session's latest state when
  // it is made. Rows are added to the body that is there, except when it is
  // empty or the list was read anew (newBody): then the rows go in a new
  // body in its place, as rows added to an empty body are not always
  // announced to assistive tools.
  var ROWS_PER_TASK = 20;
  var unshown = [];     // ids of sessions with no row yet, in order
  var unshownAt = 0;    // the next of them
  var waitingRow = {};  // session id -> true while it is in unshown
  var adding = false;   // an addRows is arranged
  var newBody = false;

  function addRows() {
    adding = false;
    var fresh = document.createDocumentFragment();
    var made = 0;
    while (unshownAt < unshown.length && made < ROWS_PER_TASK) {
      var id = unshown[unshownAt++];
      delete waitingRow[id];
      if (!sessions[id] || sessionRows[id]) continue;
      fresh.appendChild(sessionRow(id));
      made++;
    }
    if (unshownAt >= unshown.length) {
      unshown = [];
      unshownAt = 0;
    }
    var body = document.getElementById("downloads-sessions").tBodies[0];
    if (newBody || (made > 0 && body.rows.length === 0)) {
      body = el("tbody");
      body.appendChild(fresh);
      replaceBody("downloads-sessions", body);
      newBody = false;
    } else if (made > 0) {
      body.appendChild(fresh);
    }
    page.setText(document.getElementById("downloads-sessions-note"), Object.keys(sessions).length ? "" : "No downloads.");
    if (unshownAt < unshown.length) {
      adding = true;
      setTimeout(addRows, 0);
    }
  }

  // Arranges a row for session `id`: in a microtask after the events of
  // the batch that brought it, so that one batch's new sessions are added
  // together.
  function showSession(id) {
    if (!waitingRow[id]) {
      waitingRow[id] = true;
      unshown.push(id);
    }
    if (adding) return;
    adding = true;
    Promise.resolve().then(addRows);
  }

  // The list was read anew: every row is made again.
  function renderSessions() {
    sessionRows = {};
    unshown = [];
    unshownAt = 0;
    waitingRow = {};
    newBody = true;
    Object.keys(sessions).forEach(showSession);
    if (!adding) {
      adding = true;
      Promise.resolve().then(addRows);
    }
  }

  // A table whose list changed is built once the events of the batch that
  // changed it have run, so a batch that brings many new rows builds it
  // once, not once per row.
  var stale = {};
  function renderSoon(render) {
    if (stale[render.name]) return;
    stale[render.name] = true;
    Promise.resolve().then(function () {
      stale[render.name] = false;
      render();
    });
  }

  function itemEvent(e) {
    var p = e.payload;
    if (!p || !p.item) return;
    var id = p.queueItemId;
    if (p.item.status === "submitted" || p.item.status === "cancelled") {
      delete items[id];
      gone[id] = true;
      renderSoon(renderItems);
      return;
    }
    items[id] = p.item;
    if (itemRows[id]) fillItem(itemRows[id], id, p.item);
    else renderSoon(renderItems);
  }

  // The line naming the latest session event is set once per batch, with
  // the batch's last one.
  var lastSessionEvent = null;
  function showLastSessionEvent(text) {
    var arranged = lastSessionEvent !== null;
    lastSessionEvent = text;
    if (arranged) return;
    Promise.resolve().then(function () {
      page.setText(document.getElementById("downloads-last-session-event"), lastSessionEvent);
      lastSessionEvent = null;
    });
  }

  function sessionEvent(name) {
    return function (e) {
      var p = e.payload;
      if (!p || !p.info) return;
      sessions[p.sessionId] = p.info;
      var names = seen[p.sessionId] || (seen[p.sessionId] = []);
      if (names[names.length - 1] !== name) names.push(name);
      if (sessionRows[p.sessionId]) fillSession(sessionRows[p.sessionId], p.sessionId, p.info);
      else showSession(p.sessionId);
      showLastSessionEvent(name + " " + p.sessionId);
    };
  }

  function enqueue() {
    var url = document.getElementById("download-url").value.trim();
    if (!url) {
      say("Type a URL or magnet link to download.", "warn");
      return;
    }
    run("enqueue_download", { pluginId: "quillrun", command: "create_from_url", args: { url: url } }, function (item) {
      // The worker may have submitted it before this answer came.
      if (!gone[item.id]) items[item.id] = item;
      renderItems();
    });
  }

  function start() {
    var main = document.querySelector("main") || document.body;
    var section = el("section", undefined, "panel");
    section.id = "downloads-panel";
    section.appendChild(el("h2", "Downloads"));
    var form = el("form");
    form.id = "download-form";
    var input = el("input");
    input.type = "text";
    input.id = "download-url";
    input.placeholder = "URL or magnet link";
    input.setAttribute("aria-label", "Download URL");
    input.autocomplete = "off";
    form.appendChild(input);
    form.appendChild(button("Download", enqueue));
    form.addEventListener("submit", function (e) { e.preventDefault(); enqueue(); });
    section.appendChild(form);
    var status = el("p");
    status.id = "downloads-status";
    status.setAttribute("role", "status");
    section.appendChild(status);

    section.appendChild(el("h3", "Queue"));
    section.appendChild(table("downloads-queue", ["Item", "Status", "Attempts", "Last error", ""]));
    var qNote = el("p");
    qNote.id = "downloads-queue-note";
    section.appendChild(qNote);
    section.appendChild(el("h3", "Sessions"));
    section.appendChild(table("downloads-sessions", ["Download", "Status", "Progress", "Events", ""]));
    var sNote = el("p");
    sNote.id = "downloads-sessions-note";
    section.appendChild(sNote);
    var last = el("p");
    last.id = "downloads-last-session-event";
    section.appendChild(last);
    main.appendChild(section);

    if (!core) {
      say("the IPC bridge is missing", "warn");
      return;
    }
    ["added", "updated", "failed", "submitted", "cancelled"].forEach(function (n) {
      core.listen("download:queue_item_" + n, itemEvent);
    });
    ["started", "progress", "completed", "failed"].forEach(function (n) {
      core.listen("download:session_" + n, sessionEvent(n));
    });
    core.listen("download:queue_unhealthy", function (e) {
      say("The download plugin " + (e.payload && e.payload.pluginId) + " timed out five times in a row.", "warn");
    });
    core.invoke("list_queue_items").then(function (list) {
      (list || []).forEach(function (it) { items[it.id] = it; });
      renderItems();
    }, function (err) { say("Queue unavailable: " + describe(err), "warn"); });
    loadSessions();
  }

  function loadSessions() {
    core.invoke("list_downloads").then(function (list) {
      sessions = {};
      (list || []).forEach(function (s) { sessions[s.id] = s; });
      renderSessions();
    }, function (err) { say("Downloads unavailable: " + describe(err), "warn"); });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
