// The start page: shows that the core is working (version, plugin system,
// safe mode) and lists the events it sends.
(function () {
  "use strict";
  var core = window.__VORN__;
  var MAX_EVENTS = 500;

  function text(id, value, cls) {
    var el = document.getElementById(id);
    el.textContent = value;
    el.className = cls || "";
  }

  function describe(err) {
    return typeof err === "string" ? err : JSON.stringify(err);
  }

  // Events arrive in bursts; the list takes them in one change every
  // SHOW_EVERY_MS, not one change each, and a change shows the newest
  // SHOW_AT_ONCE of those waiting at most. A change costs the page the
  // layout of its new entries plus a repaint of the list's visible part
  // (every entry moves down), so changes are few and small: each is short
  // enough for the page to answer commands in between, and the list takes
  // at most 25 entries a second however fast events come. Under a steady
  // flood the list's repaints were most of the page's busy time (changes
  // four times a second on a list as tall as the window held answers back
  // by 40-60 ms each): a change a second, on a box of a fixed height
  // (app.css), keeps it a small share. The entries are plain blocks, not
  // numbered list items (every change renumbered them all, and a new number
  // lays its entry out anew); their roles keep them a list to assistive
  // tools.
  var SHOW_EVERY_MS = 1000;
  var SHOW_AT_ONCE = 25;
  var pending = [];
  var showing = false;

  function showPending() {
    showing = false;
    var list = document.getElementById("events");
    var fresh = document.createDocumentFragment();
    pending.reverse().forEach(function (message) {
      var item = document.createElement("li");
      item.setAttribute("role", "listitem");
      var name = document.createElement("span");
      name.className = "name";
      name.textContent = message.event;
      item.appendChild(name);
      item.appendChild(document.createTextNode(JSON.stringify(message.payload)));
      fresh.appendChild(item);
    });
    pending = [];
    list.insertBefore(fresh, list.firstChild);
    while (list.children.length > MAX_EVENTS) list.removeChild(list.lastChild);
  }

  function addEvent(message) {
    pending.push(message);
    if (pending.length > SHOW_AT_ONCE) pending.shift();
    if (!showing) {
      showing = true;
      setTimeout(showPending, SHOW_EVERY_MS);
    }
  }

  function showReady(ready) {
    text("plugin-system", ready ? "ready" : "starting…", ready ? "ok" : "warn");
  }

  function refreshSafeMode() {
    core.invoke("get_safe_mode_state").then(function (state) {
      if (state && state.active) text("safe-mode", "on (" + state.reason + ")", "warn");
      else text("safe-mode", "off", "ok");
    }, function (err) { text("safe-mode", "unknown: " + describe(err), "warn"); });
  }

  function start() {
    if (!core) {
      text("plugin-system", "the IPC bridge is missing", "warn");
      return;
    }
    core.listen("*", addEvent);
    core.listen("plugin-system-ready", function () { showReady(true); refreshSafeMode(); });
    core.listen("plugin:safe_mode", refreshSafeMode);
    document.getElementById("clear-events").addEventListener("click", function () {
      pending = [];
      document.getElementById("events").textContent = "";
    });
    core.invoke("get_app_environment").then(function (env) {
      text("version", "version " + env.appVersion);
    }, function (err) { text("version", "version unknown: " + describe(err)); });
    core.invoke("is_plugin_system_ready").then(showReady, function (err) {
      text("plugin-system", "unknown: " + describe(err), "warn");
    });
    refreshSafeMode();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
