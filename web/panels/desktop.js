// The desktop panel: the shell's plugins as the page uses them. It names the
// application and its window (the app and window getters), shows the log
// file in the file manager (opener), opens a file dialog, keeps a note in
// the store file "page.json" across starts, opens a link and fetches an
// address (both only where the capability tables allow).
(function () {
  "use strict";
  var core = window.__VORN__;
  var describe = window.VornPage.describe;
  var el = window.VornPage.el;
  var STORE_FILE = "page.json";
  var NOTE_KEY = "note";

  function say(id, message, cls) {
    var p = document.getElementById(id);
    if (!p) return;
    p.textContent = message || "";
    p.className = cls || "";
  }

  function fail(id) {
    return function (err) { say(id, describe(err), "warn"); };
  }

  function plugin(name, command, args) {
    return core.invoke("plugin:" + name + "|" + command, args || {});
  }

  function showApp() {
    Promise.all([plugin("app", "name"), plugin("app", "version"), plugin("app", "identifier")])
      .then(function (v) { say("desktop-app", "Application: " + v[0] + " " + v[1] + " (" + v[2] + ")"); },
            fail("desktop-app"));
    Promise.all([plugin("window", "inner_size"), plugin("window", "title")])
      .then(function (v) {
        say("desktop-window", "Window: " + v[0].width + " × " + v[0].height + ", titled \"" + v[1] + "\"");
      }, fail("desktop-window"));
  }

  function revealLog() {
    say("desktop-log-note", "Showing the log file…");
    plugin("path", "resolve_directory", { directory: "appLog", path: "vorn.log" }).then(function (file) {
      return plugin("opener", "reveal_item_in_dir", { paths: [file] }).then(function () {
        say("desktop-log-note", "Log file shown: " + file, "ok");
      });
    }).catch(fail("desktop-log-note"));
  }

  function chooseFile() {
    say("desktop-dialog-note", "Waiting for the file dialog…");
    plugin("dialog", "open", { title: "Choose a file" }).then(function (path) {
      say("desktop-dialog-note", path ? "Chosen: " + path : "No file chosen.", path ? "ok" : "");
    }, fail("desktop-dialog-note"));
  }

  // The store's resource id; the store file is loaded once per page.
  var storeRid = null;
  function store() {
    if (storeRid !== null) return Promise.resolve(storeRid);
    return plugin("store", "load", { path: STORE_FILE }).then(function (rid) { storeRid = rid; return rid; });
  }

  function showNote() {
    store().then(function (rid) { return plugin("store", "get", { rid: rid, key: NOTE_KEY }); }).then(function (got) {
      say("desktop-store-note", got.exists ? "Remembered: " + got.value : "Nothing remembered yet.");
    }, fail("desktop-store-note"));
  }

  function remember(note) {
    store().then(function (rid) {
      return plugin("store", "set", { rid: rid, key: NOTE_KEY, value: note }).then(function () {
        return plugin("store", "save", { rid: rid });
      });
    }).then(function () { say("desktop-store-note", "Remembered: " + note, "ok"); }, fail("desktop-store-note"));
  }

  function openLink(url) {
    plugin("opener", "open_url", { url: url }).then(function () { say("desktop-link-note", "Opened " + url, "ok"); },
                                                    fail("desktop-link-note"));
  }

  // The body comes in pieces of Base64 until a null.
  function readBody(rid, total) {
    return plugin("http", "fetch_read_body", { rid: rid }).then(function (piece) {
      return piece === null ? total : readBody(rid, total + atob(piece).length);
    });
  }

  function fetchAddress(url) {
    say("desktop-fetch-note", "Fetching " + url + "…");
    plugin("http", "fetch", { url: url }).then(function (rid) {
      return plugin("http", "fetch_send", { rid: rid });
    }).then(function (response) {
      return readBody(response.rid, 0).then(function (bytes) {
        say("desktop-fetch-note", response.url + ": " + response.status + " " + response.statusText + ", " + bytes + " bytes",
            response.status < 400 ? "ok" : "warn");
      });
    }).catch(fail("desktop-fetch-note"));
  }

  // A text field and a button that hands the field's text to `act`.
  function fieldForm(label, placeholder, buttonText, act) {
    var form = el("form");
    var input = el("input");
    input.type = "text";
    input.placeholder = placeholder;
    input.setAttribute("aria-label", label);
    input.size = 40;
    var button = el("button", buttonText);
    button.type = "submit";
    form.appendChild(input);
    form.appendChild(document.createTextNode(" "));
    form.appendChild(button);
    form.addEventListener("submit", function (e) {
      e.preventDefault();
      act(input.value.trim());
    });
    return form;
  }

  function note(id) {
    var p = el("p");
    p.id = id;
    p.setAttribute("role", "status");
    return p;
  }

  function button(text, act) {
    var b = el("button", text);
    b.type = "button";
    b.addEventListener("click", act);
    return b;
  }

  function start() {
    var section = el("section", undefined, "panel");
    section.id = "desktop-panel";
    section.appendChild(el("h2", "Desktop"));
    section.appendChild(note("desktop-app"));
    section.appendChild(note("desktop-window"));
    section.appendChild(button("Show log file", revealLog));
    section.appendChild(note("desktop-log-note"));
    section.appendChild(button("Choose a file", chooseFile));
    section.appendChild(note("desktop-dialog-note"));
    section.appendChild(fieldForm("Note to remember", "a short note", "Remember", remember));
    section.appendChild(note("desktop-store-note"));
    section.appendChild(fieldForm("Link to open", "https://…", "Open link", openLink));
    section.appendChild(note("desktop-link-note"));
    section.appendChild(fieldForm("Address to fetch", "https://…", "Fetch address", fetchAddress));
    section.appendChild(note("desktop-fetch-note"));
    (document.querySelector("main") || document.body).appendChild(section);
    if (!core) {
      say("desktop-app", "the IPC bridge is missing", "warn");
      return;
    }
    showApp();
    showNote();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
