// The environment panel: what kind of build and host the core reports
// (get_app_environment, get_platform_info) and whether the plugin system is
// ready yet. Adds its own section to the page; needs only the bridge.
(function () {
  "use strict";
  var core = window.__VORN__;

  function row(list, label, id) {
    var dt = document.createElement("dt");
    dt.textContent = label;
    var dd = document.createElement("dd");
    dd.id = id;
    dd.textContent = "…";
    list.appendChild(dt);
    list.appendChild(dd);
  }

  function set(id, value, cls) {
    var el = document.getElementById(id);
    if (!el) return;
    el.textContent = value;
    el.className = cls || "";
  }

  function describe(err) {
    return typeof err === "string" ? err : JSON.stringify(err);
  }

  function start() {
    var main = document.querySelector("main") || document.body;
    var section = document.createElement("section");
    section.className = "panel";
    section.id = "environment-panel";
    var title = document.createElement("h2");
    title.textContent = "Environment";
    var list = document.createElement("dl");
    row(list, "Platform", "env-platform");
    row(list, "Build", "env-build");
    row(list, "Device", "env-device");
    row(list, "Plugins", "env-plugins");
    row(list, "Plugin API", "env-plugin-api");
    row(list, "Plugin system", "env-ready");
    section.appendChild(title);
    section.appendChild(list);
    main.appendChild(section);
    if (!core) {
      set("env-ready", "the IPC bridge is missing", "warn");
      return;
    }

    core.invoke("get_app_environment").then(function (env) {
      set("env-platform", env.identifier);
      set("env-build", env.buildFlavor + " " + env.appVersion + (env.updaterEnabled ? ", updater on" : ""));
      set("env-device", env.deviceClass + (env.isTelevision ? " (television)" : ""));
      set("env-plugins", env.pluginLoading + (env.canInstallPlugins ? ", installable" : ""));
    }, function (err) { set("env-platform", "unknown: " + describe(err), "warn"); });
    core.invoke("get_platform_info").then(function (info) {
      set("env-plugin-api", "version " + info.pluginApiVersion);
    }, function (err) { set("env-plugin-api", "unknown: " + describe(err), "warn"); });

    function showReady(ready) {
      set("env-ready", ready ? "ready" : "not ready", ready ? "ok" : "warn");
    }
    core.listen("plugin-system-ready", function () { showReady(true); });
    core.invoke("is_plugin_system_ready").then(showReady, function (err) {
      set("env-ready", "unknown: " + describe(err), "warn");
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
