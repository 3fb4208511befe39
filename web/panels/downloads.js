// The downloads panel: a URL handed to the download queue ("enqueue_download"
// to the quillrun plugin's "create_from_url"), the queued items with retry
// and cancel, and the download sessions the plugins report, with their
// progress, the session events seen, and pause, resume and cancel. Both
// lists are read once and then kept up to date by the "download:queue_item_"
// and "download:session_" events; a cancelled session, which sends no event,
// is read again.
(function () {
  "use strict";
  var core = window.__VORN__;
  var items = {};     // queue item id -> QueueItem
  var gone = {};      // queue item id -> true once it left the queue
  var sessions = {};  // session id -> DownloadInfo
  var seen = {};      // session id -> the names of its events, repeats in a row once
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

  function renderItems() {
    var body = el("tbody");
    Object.keys(items).forEach(function (id) {
      var it = items[id];
      var tr = el("tr");
      tr.dataset.id = id;
      tr.appendChild(el("td", it.displayName));
      tr.appendChild(el("td", it.status));
      tr.appendChild(el("td", String(it.attempts) + " / " + String(it.maxAttempts)));
      tr.appendChild(el("td", it.lastError || ""));
      var actions = el("td");
      if (it.status === "failed") actions.appendChild(button("Retry", function () { run("retry_queued_download", { id: id }); }));
      else actions.appendChild(button("Cancel", function () { run("cancel_queued_download", { id: id }); }));
      tr.appendChild(actions);
      body.appendChild(tr);
    });
    replaceBody("downloads-queue", body);
    document.getElementById("downloads-queue-note").textContent = Object.keys(items).length ? "" : "Nothing queued.";
  }

  function renderSessions() {
    var body = el("tbody");
    Object.keys(sessions).forEach(function (id) {
      var s = sessions[id];
      var tr = el("tr");
      tr.dataset.id = id;
      tr.appendChild(el("td", s.name));
      tr.appendChild(el("td", s.status));
      var bar = el("progress");
      bar.max = 100;
      bar.value = typeof s.progressPercent === "number" ? s.progressPercent : 0;
      var cell = el("td");
      cell.appendChild(bar);
      cell.appendChild(el("span", " " + (typeof s.progressPercent === "number" ? s.progressPercent.toFixed(1) + " %" : "?")));
      tr.appendChild(cell);
      tr.appendChild(el("td", (seen[id] || []).join(", ")));
      var actions = el("td");
      actions.appendChild(button("Pause", function () { run("pause_download", { id: id }); }));
      actions.appendChild(button("Resume", function () { run("resume_download", { id: id }); }));
      actions.appendChild(button("Cancel", function () { run("cancel_download", { id: id, removeFiles: false }, loadSessions); }));
      tr.appendChild(actions);
      body.appendChild(tr);
    });
    replaceBody("downloads-sessions", body);
    document.getElementById("downloads-sessions-note").textContent = Object.keys(sessions).length ? "" : "No downloads.";
  }

  function itemEvent(e) {
    var p = e.payload;
    if (!p || !p.item) return;
    if (p.item.status === "submitted" || p.item.status === "cancelled") {
      delete items[p.queueItemId];
      gone[p.queueItemId] = true;
    } else items[p.queueItemId] = p.item;
    renderItems();
  }

  function sessionEvent(name) {
    return function (e) {
      var p = e.payload;
      if (!p || !p.info) return;
      sessions[p.sessionId] = p.info;
      var names = seen[p.sessionId] || (seen[p.sessionId] = []);
      if (names[names.length - 1] !== name) names.push(name);
      renderSessions();
      document.getElementById("downloads-last-session-event").textContent = name + " " + p.sessionId;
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
