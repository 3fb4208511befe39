// The package inspector: a plugin package's path in; its manifest, digest
// verification, size and package digest out (get_plugin_preview_info,
// calculate_plugin_hash), or the reason the core refused the package.
(function () {
  "use strict";
  var core = window.__VORN__;

  function describe(err) {
    return typeof err === "string" ? err : JSON.stringify(err);
  }

  function row(list, term, value, cls) {
    var dt = document.createElement("dt");
    var dd = document.createElement("dd");
    dt.textContent = term;
    dd.textContent = value;
    if (cls) dd.className = cls;
    list.appendChild(dt);
    list.appendChild(dd);
    return dd;
  }

  function start() {
    var section = document.createElement("section");
    section.className = "panel";
    section.id = "package-panel";
    var title = document.createElement("h2");
    title.textContent = "Plugin package";
    var form = document.createElement("form");
    var input = document.createElement("input");
    input.type = "text";
    input.id = "package-path";
    input.placeholder = "/path/to/plugin.vpz";
    input.setAttribute("aria-label", "Package path");
    input.size = 48;
    var button = document.createElement("button");
    button.type = "submit";
    button.id = "package-inspect";
    button.textContent = "Inspect";
    form.appendChild(input);
    form.appendChild(document.createTextNode(" "));
    form.appendChild(button);
    var result = document.createElement("dl");
    result.id = "package-result";
    section.appendChild(title);
    section.appendChild(form);
    section.appendChild(result);
    (document.querySelector("main") || document.body).appendChild(section);
    if (!core) {
      button.disabled = true;
      row(result, "Status", "the IPC bridge is missing", "warn");
      return;
    }

    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var path = input.value.trim();
      if (!path) return;
      button.disabled = true;
      result.textContent = "";
      var status = row(result, "Status", "inspecting…");
      status.id = "package-status";
      Promise.all([
        core.invoke("get_plugin_preview_info", { pluginPath: path }),
        core.invoke("calculate_plugin_hash", { pluginPath: path })
      ]).then(function (answers) {
        var info = answers[0];
        var m = info.manifest || {};
        status.textContent = "read";
        status.className = "ok";
        row(result, "Plugin", m.name + " (" + m.id + ") v" + m.version);
        row(result, "Platform", m.platform);
        row(result, "Manifest", JSON.stringify(m)).id = "package-manifest";
        var v = info.verification || {};
        var verified = row(result, "Verification", v.status + ": " + v.message, v.status === "verified" ? "ok" : "warn");
        verified.id = "package-verification";
        row(result, "Size", info.file_size + " bytes").id = "package-size";
        row(result, "Digest", answers[1]).id = "package-digest";
      }, function (err) {
        status.textContent = "refused: " + describe(err);
        status.className = "warn";
      }).then(function () { button.disabled = false; });
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
