// The enrichment line: starts a library catch-up in the media-server
// plugin's pipeline (trigger_enrichment_catchup, for the library typed or,
// left empty, for all) and shows the matching progress that
// get_enrichment_status reports, read again every two seconds while the
// stage is active and once more on "Refresh".
(function () {
  "use strict";
  var core = window.__VORN__;
  var POLL_MS = 2000;
  var timer = null;

  function text(err) {
    return typeof err === "string" ? err : JSON.stringify(err);
  }

  function say(message, cls) {
    var out = document.getElementById("enrichment-status");
    out.textContent = message;
    out.className = cls || "";
  }

  function show(status) {
    var bar = document.getElementById("enrichment-progress");
    var line = document.getElementById("enrichment-progress-text");
    bar.max = status.total > 0 ? status.total : 1;
    bar.value = Math.min(status.completed, bar.max);
    line.textContent = (status.active ? "matching: " : "idle: ") + status.completed + " of " + status.total;
    line.dataset.active = status.active ? "true" : "false";
    line.dataset.completed = String(status.completed);
    line.dataset.total = String(status.total);
  }

  function refresh() {
    if (timer !== null) {
      window.clearTimeout(timer);
      timer = null;
    }
    return core.invoke("get_enrichment_status", {}).then(function (status) {
      show(status);
      if (status.active) timer = window.setTimeout(refresh, POLL_MS);
    }, function (err) {
      say(text(err), "warn");
    });
  }

  function start() {
    var section = document.createElement("section");
    section.className = "panel";
    section.id = "enrichment-panel";
    var title = document.createElement("h2");
    title.textContent = "Library enrichment";
    var library = document.createElement("input");
    library.type = "text";
    library.id = "enrichment-library";
    library.placeholder = "library id (empty: all)";
    library.setAttribute("aria-label", "Library id");
    library.autocomplete = "off";
    var run = document.createElement("button");
    run.type = "button";
    run.id = "enrichment-start";
    run.textContent = "Start catch-up";
    var again = document.createElement("button");
    again.type = "button";
    again.id = "enrichment-refresh";
    again.textContent = "Refresh";
    var bar = document.createElement("progress");
    bar.id = "enrichment-progress";
    bar.max = 1;
    bar.value = 0;
    var line = document.createElement("span");
    line.id = "enrichment-progress-text";
    line.textContent = "not read yet";
    var status = document.createElement("p");
    status.id = "enrichment-status";
    var row = document.createElement("p");
    row.appendChild(library);
    row.appendChild(run);
    row.appendChild(again);
    var progress = document.createElement("p");
    progress.appendChild(bar);
    progress.appendChild(document.createTextNode(" "));
    progress.appendChild(line);
    section.appendChild(title);
    section.appendChild(row);
    section.appendChild(progress);
    section.appendChild(status);
    (document.querySelector("main") || document.body).appendChild(section);
    if (!core) {
      run.disabled = true;
      again.disabled = true;
      say("the IPC bridge is missing", "warn");
      return;
    }

    run.addEventListener("click", function () {
      var id = library.value.trim();
      run.disabled = true;
      say("starting…");
      core.invoke("trigger_enrichment_catchup", { libraryId: id === "" ? null : id }).then(function (reply) {
        run.disabled = false;
        say("catch-up started: " + JSON.stringify(reply), "ok");
        refresh();
      }, function (err) {
        run.disabled = false;
        say(text(err), "warn");
      });
    });
    again.addEventListener("click", refresh);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
