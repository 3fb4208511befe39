// The servers panel: media servers found on the local network (kept up to
// date by "vorn:server_discovered" and "vorn:server_removed"), pairing with
// a server by its code, connecting and disconnecting, the current session,
// and the libraries of the connected server with the media of one of them.
// The libraries are read again when the server says they changed
// ("libraryChanged" in a "vorn:session_event").
//
// The token and pin a pairing returns stay in this page's memory only; with
// them "Connect" reaches the same server again until the page is reloaded.
(function () {
  "use strict";
  var core = window.__VORN__;
  var discovered = [];     // DiscoveredServer records, in the order found
  var paired = {};         // "host:port" -> {token, certSha256}
  var session = null;      // the ServerInfo of the current server, or null
  var shownLibrary = null; // the library whose media are listed
  var libraryReads = 0;

  var describe = window.VornPage.describe;
  var el = window.VornPage.el;

  function button(label, onClick) {
    var b = el("button", label);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  function field(id, label, placeholder) {
    var input = el("input");
    input.type = "text";
    input.id = id;
    input.placeholder = placeholder;
    input.setAttribute("aria-label", label);
    input.autocomplete = "off";
    return input;
  }

  function say(id, message, cls) {
    var out = document.getElementById(id);
    out.textContent = message;
    out.className = cls || "";
  }

  function value(id) {
    return document.getElementById(id).value.trim();
  }

  // Host and port from the form; null (and a message) when they are not usable.
  function target() {
    var host = value("server-host");
    var portText = value("server-port");
    var port = Number(portText);
    if (!host) {
      say("servers-status", "Type the server's host (a name or an address).", "warn");
      return null;
    }
    if (!/^[0-9]+$/.test(portText) || port < 1 || port > 65535) {
      say("servers-status", "The port must be a number from 1 to 65535, not \"" + portText + "\".", "warn");
      return null;
    }
    return { host: host, port: port, key: host + ":" + port };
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

  function rows(id) {
    var body = document.getElementById(id).tBodies[0];
    body.textContent = "";
    return body;
  }

  // --- discovered servers ---------------------------------------------

  function renderDiscovered() {
    var body = rows("servers-found");
    discovered.forEach(function (s) {
      var row = el("tr");
      row.dataset.server = s.id;
      row.appendChild(el("td", s.name));
      row.appendChild(el("td", s.host + ":" + s.port));
      row.appendChild(el("td", (s.tls ? "HTTPS" : "HTTP") + (s.pairing_required ? ", pairing required" : "")));
      row.appendChild(el("td", s.user_name || ""));
      var cell = el("td");
      cell.appendChild(button("Use", function () {
        document.getElementById("server-host").value = s.host;
        document.getElementById("server-port").value = String(s.port);
        say("servers-status", "Chosen " + s.name + " at " + s.host + ":" + s.port +
            (s.pairing_required ? "; type its pairing code and press Pair." : "."));
      }));
      row.appendChild(cell);
      body.appendChild(row);
    });
    say("servers-found-note", discovered.length ? "" : "No servers found on the local network (yet).");
  }

  function found(event) {
    var s = event.payload;
    if (!s || !s.id) return;
    var at = discovered.findIndex(function (d) { return d.id === s.id; });
    if (at >= 0) discovered[at] = s;
    else discovered.push(s);
    renderDiscovered();
  }

  function removed(event) {
    var gone = event.payload || {};
    discovered = discovered.filter(function (d) { return !(d.id === gone.id && d.name === gone.name); });
    renderDiscovered();
  }

  // --- session ----------------------------------------------------------

  function showSession(info) {
    session = info || null;
    if (session) {
      say("server-session", "Connected to " + session.name + " (" + session.id + ") at " + session.host + ":" +
          session.port + (session.tls ? " over HTTPS" : " over HTTP") + ", server version " + session.version, "ok");
    } else {
      say("server-session", "Not connected");
      rows("server-libraries");
      rows("server-media");
      shownLibrary = null;
      say("server-libraries-note", "");
      say("server-media-note", "");
    }
  }

  function readSession() {
    return core.invoke("get_session").then(function (s) {
      showSession(s && s.status === "connected" ? s.selected : null);
    }, function (err) { say("server-session", "Session unknown: " + describe(err), "warn"); });
  }

  function connected(info, how) {
    showSession(info);
    say("servers-status", how + " " + info.name + ".", "ok");
    return readLibraries();
  }

  function pair() {
    var t = target();
    if (!t) return Promise.resolve();
    var code = value("server-code");
    if (!code) {
      say("servers-status", "Type the pairing code the server shows.", "warn");
      return Promise.resolve();
    }
    say("servers-status", "Pairing with " + t.key + "…");
    return core.invoke("pair_server", { host: t.host, port: t.port, code: code, deviceName: "Vorn" })
      .then(function (reply) {
        paired[t.key] = { token: reply.token, certSha256: reply.certSha256 };
        return connected(reply, "Paired with");
      }, function (err) {
        say("servers-status", "Could not pair with " + t.key + ": " + describe(err), "warn");
      });
  }

  function select() {
    var t = target();
    if (!t) return Promise.resolve();
    var args = { host: t.host, port: t.port };
    var known = paired[t.key];
    if (known) {
      args.token = known.token;
      args.certSha256 = known.certSha256;
      args.useTls = true;
    }
    say("servers-status", "Connecting to " + t.key + "…");
    return core.invoke("select_server", args).then(function (info) {
      return connected(info, "Connected to");
    }, function (err) {
      var text = describe(err);
      // A protocol mismatch comes as {"code", "message"} text.
      try {
        var parsed = JSON.parse(text);
        if (parsed && parsed.message) text = parsed.message + " (" + parsed.code + ")";
      } catch (e) { /* a plain text */ }
      say("servers-status", "Could not connect to " + t.key + ": " + text, "warn");
    });
  }

  function disconnect() {
    return core.invoke("disconnect_server").then(function () {
      showSession(null);
      say("servers-status", "Disconnected.");
    }, function (err) { say("servers-status", "Could not disconnect: " + describe(err), "warn"); });
  }

  // --- libraries and media ----------------------------------------------

  function readLibraries(reason) {
    return core.invoke("list_libraries").then(function (libraries) {
      libraryReads += 1;
      var body = rows("server-libraries");
      libraries.forEach(function (l) {
        var row = el("tr");
        row.dataset.library = l.id;
        row.appendChild(el("td", l.name));
        row.appendChild(el("td", String(l.item_count)));
        row.appendChild(el("td", l.path));
        var cell = el("td");
        cell.appendChild(button("Show media", function () { readMedia(l); }));
        row.appendChild(cell);
        body.appendChild(row);
      });
      say("server-libraries-note", libraries.length + (libraries.length === 1 ? " library" : " libraries") +
          (reason ? ", read again after " + reason : "") + " (read " + libraryReads + " times)");
      if (shownLibrary) {
        var still = libraries.find(function (l) { return l.id === shownLibrary.id; });
        if (still) return readMedia(still);
        shownLibrary = null;
        rows("server-media");
        say("server-media-note", "The library whose media were shown is gone.");
      }
    }, function (err) { say("server-libraries-note", "Could not read the libraries: " + describe(err), "warn"); });
  }

  function readMedia(library) {
    shownLibrary = library;
    return core.invoke("list_media", { libraryId: library.id }).then(function (media) {
      var body = rows("server-media");
      media.forEach(function (m) {
        var row = el("tr");
        row.dataset.media = m.id;
        row.appendChild(el("td", m.title));
        row.appendChild(el("td", m.mediaType || ""));
        row.appendChild(el("td", m.fileName));
        body.appendChild(row);
      });
      say("server-media-note", "Media of " + library.name + ": " + media.length + (media.length === 1 ? " item" : " items"));
    }, function (err) {
      say("server-media-note", "Could not read the media of " + library.name + ": " + describe(err), "warn");
    });
  }

  function sessionEvent(message) {
    var p = message.payload || {};
    if (p.event === "disconnected") {
      say("servers-status", "The event stream of " + p.source + " was lost; connect again to follow it.", "warn");
      return;
    }
    var e = p.event && p.event.server;
    if (!e || !session || p.source !== session.id) return;
    if (e.type === "libraryChanged") readLibraries("the server's libraryChanged (" + e.action + " " + e.libraryId + ")");
    else if (e.type === "shutdown") say("servers-status", session.name + " is shutting down.", "warn");
  }

  function start() {
    var main = document.querySelector("main") || document.body;
    var section = el("section", undefined, "panel");
    section.id = "servers-panel";
    section.appendChild(el("h2", "Servers"));

    section.appendChild(el("h3", "On the local network"));
    section.appendChild(table("servers-found", ["Server", "Address", "Kind", "User", ""]));
    var note = el("p");
    note.id = "servers-found-note";
    section.appendChild(note);

    var form = el("form");
    form.id = "server-form";
    form.appendChild(field("server-host", "Server host", "host"));
    form.appendChild(field("server-port", "Server port", "port"));
    form.appendChild(field("server-code", "Pairing code", "pairing code"));
    form.appendChild(button("Pair", pair));
    form.appendChild(button("Connect", select));
    form.appendChild(button("Disconnect", disconnect));
    form.addEventListener("submit", function (e) { e.preventDefault(); pair(); });
    section.appendChild(form);
    var status = el("p");
    status.id = "servers-status";
    status.setAttribute("role", "status");
    section.appendChild(status);
    var current = el("p", "Not connected");
    current.id = "server-session";
    section.appendChild(current);

    section.appendChild(el("h3", "Libraries"));
    section.appendChild(table("server-libraries", ["Library", "Items", "Path", ""]));
    var libNote = el("p");
    libNote.id = "server-libraries-note";
    section.appendChild(libNote);
    section.appendChild(button("Refresh libraries", function () { readLibraries(); }));
    section.appendChild(el("h3", "Media"));
    section.appendChild(table("server-media", ["Title", "Kind", "File"]));
    var mediaNote = el("p");
    mediaNote.id = "server-media-note";
    section.appendChild(mediaNote);
    main.appendChild(section);

    if (!core) {
      say("servers-status", "the IPC bridge is missing", "warn");
      return;
    }
    core.listen("vorn:server_discovered", found);
    core.listen("vorn:server_removed", removed);
    core.listen("vorn:discovery_started", function () { say("servers-found-note", discovered.length ? "" : "Looking for servers…"); });
    core.listen("vorn:session_event", sessionEvent);
    core.invoke("list_servers").then(function (list) {
      (list || []).forEach(function (s) { found({ payload: s }); });
      renderDiscovered();
    }, function (err) { say("servers-found-note", "Servers on the local network unavailable: " + describe(err), "warn"); });
    readSession().then(function () { if (session) readLibraries(); });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
