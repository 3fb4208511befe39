// Plugin updates: the update journal (list_plugin_update_journal) with each
// record's outcome and recovery hint, and the live "plugin:update_progress"
// steps. This page has no plugin surfaces of its own, so it answers every
// activation of a transaction ("plugin:reloaded" carrying a tx_id) at once
// with report_surface_activation {ok: true}; without that answer each
// install made while the page is open would be undone when the core stops
// waiting.
(function () {
  "use strict";
  var core = window.__VORN__;
  var REFRESH_ON = ["plugin-system-ready", "plugin:update_progress"];

  function text(value) {
    return value === null || value === undefined ? "–" : String(value);
  }

  function cell(tr, value, cls) {
    var td = document.createElement("td");
    td.textContent = text(value);
    if (cls) td.className = cls;
    tr.appendChild(td);
  }

  function start() {
    var section = document.createElement("section");
    section.className = "panel";
    section.id = "updates-panel";
    var title = document.createElement("h2");
    title.textContent = "Plugin updates";
    var status = document.createElement("p");
    status.id = "updates-status";
    var table = document.createElement("table");
    table.id = "update-journal";
    var head = document.createElement("tr");
    ["Transaction", "Plugin", "From", "To", "Phase", "Outcome", "Recovery", "Error"].forEach(function (h) {
      var th = document.createElement("th");
      th.textContent = h;
      head.appendChild(th);
    });
    table.appendChild(document.createElement("thead")).appendChild(head);
    var body = document.createElement("tbody");
    body.id = "update-records";
    table.appendChild(body);
    var progress = document.createElement("ol");
    progress.id = "update-progress";
    section.appendChild(title);
    section.appendChild(status);
    section.appendChild(table);
    section.appendChild(progress);
    (document.querySelector("main") || document.body).appendChild(section);
    if (!core) {
      status.textContent = "the IPC bridge is missing";
      status.className = "warn";
      return;
    }

    function refresh() {
      return core.invoke("list_plugin_update_journal").then(function (records) {
        // A new body in place of the old one: rows added to a table body
        // that was empty are not always announced to assistive tools.
        var fresh = document.createElement("tbody");
        fresh.id = "update-records";
        records.forEach(function (r) {
          var tr = document.createElement("tr");
          tr.className = "update-record";
          tr.dataset.txId = r.txId;
          cell(tr, r.txId);
          cell(tr, r.pluginId);
          cell(tr, r.fromVersion);
          cell(tr, r.toVersion);
          cell(tr, r.phase);
          cell(tr, r.outcome, r.outcome === "applied" ? "ok" : r.outcome ? "warn" : "");
          cell(tr, r.recovery);
          cell(tr, r.error);
          fresh.appendChild(tr);
        });
        table.replaceChild(fresh, body);
        body = fresh;
        status.textContent = records.length + " record(s)";
        status.className = "";
      }, function (err) {
        status.textContent = "journal refused: " + (typeof err === "string" ? err : JSON.stringify(err));
        status.className = "warn";
      });
    }

    core.listen("plugin:reloaded", function (e) {
      var p = e.payload || {};
      if (!p.tx_id) return;
      core.invoke("report_surface_activation", { report: { txId: p.tx_id, pluginId: p.plugin_id, ok: true } })
        .catch(function () { /* the transaction stopped waiting; its record says how it ended */ });
    });
    core.listen("plugin:update_progress", function (e) {
      var p = e.payload || {};
      var li = document.createElement("li");
      li.textContent = p.pluginId + " " + text(p.fromVersion) + " → " + p.toVersion + ": " + p.event +
          (p.error ? " (" + p.error + ")" : "");
      progress.appendChild(li);
      while (progress.children.length > 50) progress.removeChild(progress.firstChild);
    });
    REFRESH_ON.forEach(function (name) { core.listen(name, refresh); });
    core.invoke("is_plugin_system_ready").then(function (ready) { if (ready) refresh(); });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
