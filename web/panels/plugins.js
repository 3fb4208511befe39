// The plugins panel: every installed plugin with its health and readiness,
// the buttons that enable, disable, reload, roll back and clear its
// quarantine, and a form that invokes one of its commands. Refreshes on the
// plugin events; the page's event list shows them as they come.
(function () {
  "use strict";
  var core = window.__VORN__;
  var REFRESH_ON = ["plugin-system-ready", "plugin:state_changed", "plugin:reloaded", "plugin:quarantined",
                    "plugin:auto_recovered", "plugin:panicked", "plugin:timed_out", "plugin:safe_mode"];
  var ACTIONS = [
    ["enable", "Enable", "enable_plugin"],
    ["disable", "Disable", "disable_plugin"],
    ["reload", "Reload", "reload_plugin"],
    ["rollback", "Roll back", "rollback_plugin"],
    ["clear", "Clear quarantine", "clear_plugin_quarantine"]
  ];

  var describe = window.VornPage.describe;
  var el = window.VornPage.el;

  function status(message, cls) {
    var out = document.getElementById("plugins-status");
    out.textContent = message;
    out.className = cls || "";
  }

  function act(command, id) {
    status(command + " " + id + "…");
    return core.invoke(command, { pluginId: id }).then(function () {
      status(command + " " + id + ": done", "ok");
    }, function (err) {
      status(command + " " + id + ": " + describe(err), "warn");
    }).then(refresh);
  }

  function render(health, installed) {
    var names = {};
    installed.forEach(function (p) { names[p.id] = p; });
    var body = document.getElementById("plugins-rows");
    body.textContent = "";
    var select = document.getElementById("invoke-plugin");
    var chosen = select.value;
    select.textContent = "";
    health.forEach(function (h) {
      var info = names[h.id] || {};
      var row = el("tr");
      row.dataset.plugin = h.id;
      row.appendChild(el("td", h.id));
      row.appendChild(el("td", h.loadedVersion || info.version || ""));
      row.appendChild(el("td", h.readiness, h.readiness === "ready" ? "ok" : "warn")).dataset.field = "readiness";
      row.appendChild(el("td", h.status + (h.quarantineReason ? " (" + h.quarantineReason + ")" : "")))
        .dataset.field = "status";
      row.appendChild(el("td", h.isLoaded ? "loaded" : "not loaded")).dataset.field = "loaded";
      row.appendChild(el("td", h.hasPrevious ? "yes" : "no")).dataset.field = "previous";
      row.appendChild(el("td", h.lastError || "")).dataset.field = "error";
      var buttons = el("td");
      ACTIONS.forEach(function (a) {
        var b = el("button", a[1]);
        b.type = "button";
        b.dataset.action = a[0];
        b.addEventListener("click", function () { act(a[2], h.id); });
        buttons.appendChild(b);
      });
      row.appendChild(buttons);
      body.appendChild(row);
      var option = el("option", h.id);
      option.value = h.id;
      select.appendChild(option);
    });
    if (chosen) select.value = chosen;
  }

  function refresh() {
    return Promise.all([core.invoke("get_all_plugin_health"), core.invoke("list_installed_plugins")])
      .then(function (r) { render(r[0], r[1]); }, function (err) {
        status("plugins unavailable: " + describe(err), "warn");
      });
  }

  function invoke() {
    var id = document.getElementById("invoke-plugin").value;
    var command = document.getElementById("invoke-command").value;
    var out = document.getElementById("invoke-result");
    var args;
    try {
      args = JSON.parse(document.getElementById("invoke-args").value || "{}");
    } catch (e) {
      out.textContent = "arguments are not JSON: " + e.message;
      out.className = "warn";
      return Promise.resolve();
    }
    out.textContent = "…";
    return core.invoke("invoke_plugin_command", { pluginId: id, command: command, args: args }).then(function (v) {
      out.textContent = JSON.stringify(v);
      out.className = "ok";
    }, function (err) {
      out.textContent = describe(err);
      out.className = "warn";
    }).then(refresh);
  }

  function start() {
    var main = document.querySelector("main") || document.body;
    var section = el("section", undefined, "panel");
    section.id = "plugins-panel";
    section.appendChild(el("h2", "Plugins"));
    var table = el("table");
    var head = el("tr");
    ["Plugin", "Version", "Readiness", "Health", "Loaded", "Previous", "Last error", ""].forEach(function (t) {
      head.appendChild(el("th", t));
    });
    table.appendChild(el("thead")).appendChild(head);
    var body = el("tbody");
    body.id = "plugins-rows";
    table.appendChild(body);
    section.appendChild(table);
    var line = el("p");
    line.id = "plugins-status";
    section.appendChild(line);

    var form = el("form");
    form.id = "invoke-form";
    var select = el("select");
    select.id = "invoke-plugin";
    var command = el("input");
    command.id = "invoke-command";
    command.placeholder = "command";
    var args = el("input");
    args.id = "invoke-args";
    args.placeholder = "{}";
    var run = el("button", "Invoke");
    run.type = "submit";
    form.appendChild(select);
    form.appendChild(command);
    form.appendChild(args);
    form.appendChild(run);
    form.addEventListener("submit", function (e) { e.preventDefault(); invoke(); });
    section.appendChild(form);
    var result = el("pre");
    result.id = "invoke-result";
    section.appendChild(result);
    main.appendChild(section);

    if (!core) {
      status("the IPC bridge is missing", "warn");
      return;
    }
    REFRESH_ON.forEach(function (name) { core.listen(name, refresh); });
    core.invoke("is_plugin_system_ready").then(function (ready) { if (ready) refresh(); });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
