// The close-to-tray switch: with it on, closing the window keeps Vorn
// running in the tray (set_close_to_tray). No command reads the setting
// back, so the switch starts from the value this page last set, remembered
// in the page's own storage (off when it never set one).
(function () {
  "use strict";
  var core = window.__VORN__;
  var KEY = "vorn.closeToTray";

  function remembered() {
    try { return window.localStorage.getItem(KEY) === "true"; } catch (e) { return false; }
  }

  function remember(on) {
    try { window.localStorage.setItem(KEY, on ? "true" : "false"); } catch (e) { /* storage off: not kept */ }
  }

  function start() {
    var section = document.createElement("section");
    var title = document.createElement("h2");
    section.className = "panel";
    section.id = "tray-panel";
    title.textContent = "Window";
    var label = document.createElement("label");
    var box = document.createElement("input");
    box.type = "checkbox";
    box.id = "close-to-tray";
    box.checked = remembered();
    label.appendChild(box);
    label.appendChild(document.createTextNode(" Keep running in the tray when the window is closed"));
    var status = document.createElement("p");
    status.id = "close-to-tray-status";
    section.appendChild(title);
    section.appendChild(label);
    section.appendChild(status);
    (document.querySelector("main") || document.body).appendChild(section);
    if (!core) {
      box.disabled = true;
      status.textContent = "the IPC bridge is missing";
      status.className = "warn";
      return;
    }

    box.addEventListener("change", function () {
      var on = box.checked;
      box.disabled = true;
      status.textContent = "";
      status.className = "";
      core.invoke("set_close_to_tray", { enabled: on }).then(function () {
        remember(on);
        box.disabled = false;
      }, function (err) {
        // The core keeps the new value even when storing it or showing the
        // tray icon failed; the switch shows what was asked, and why it may
        // not hold.
        remember(on);
        box.disabled = false;
        status.textContent = typeof err === "string" ? err : JSON.stringify(err);
        status.className = "warn";
      });
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
