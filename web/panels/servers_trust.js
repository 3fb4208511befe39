// Beside the servers panel: once a server is paired, the page names it as
// the web trust (its origin, certificate pin and token) and shows the
// server's icon fetched through "vorn-pin" (again on "Load icon again",
// asked of the server afresh each time); and a "Find" button that lists
// the Jellyfin servers answering on the local network.
(function () {
  "use strict";
  var core = window.__VORN__;
  var describe = window.VornPage.describe;
  var el = window.VornPage.el;

  function say(id, message, cls) {
    var p = document.getElementById(id);
    if (!p) return;
    p.textContent = message || "";
    p.className = cls || "";
  }

  // The origin as the native check compares it: lower-case host, no default port.
  function originOf(host, port, tls) {
    var h = host.indexOf(":") >= 0 && host.charAt(0) !== "[" ? "[" + host + "]" : host;
    return new URL((tls ? "https" : "http") + "://" + h + ":" + port).origin;
  }

  var iconOrigin = null;  // the trusted server whose icon is shown
  var iconLoads = 0;      // makes each load a new URL, which no cache answers

  function loadIcon() {
    if (!iconOrigin) return;
    var img = document.getElementById("server-icon");
    img.onload = function () { say("server-icon-note", "The server's icon came over the pinned connection.", "ok"); };
    img.onerror = function () { say("server-icon-note", "The server's icon could not be loaded.", "warn"); };
    iconLoads += 1;
    img.src = "vorn-pin://server/?u=" + encodeURIComponent(iconOrigin + "/favicon.ico") + "&load=" + iconLoads;
  }

  function trustPaired(event) {
    var d = event.detail || {};
    var reply = d.reply || {};
    if (!reply.certSha256) return;
    var origin = originOf(d.host, d.port, reply.tls !== false);
    core.invoke("set_web_server_trust", { origin: origin, certSha256: reply.certSha256, token: reply.token })
      .then(function () {
        iconOrigin = origin;
        loadIcon();
      }, function (err) { say("server-icon-note", "Could not trust " + origin + ": " + describe(err), "warn"); });
  }

  function find() {
    var table = document.getElementById("jellyfin-found");
    say("jellyfin-note", "Looking for Jellyfin servers…");
    return core.invoke("discover_jellyfin_lan").then(function (servers) {
      // A new body in place of the old one: rows added to a table body that
      // was empty are not always announced to assistive tools.
      var body = el("tbody");
      (servers || []).forEach(function (s) {
        var row = el("tr");
        [s.name, s.address, s.id].forEach(function (text) { row.appendChild(el("td", text)); });
        body.appendChild(row);
      });
      table.replaceChild(body, table.tBodies[0]);
      say("jellyfin-note", servers && servers.length ? "" : "No Jellyfin server answered.");
    }, function (err) { say("jellyfin-note", describe(err), "warn"); });
  }

  function start() {
    var main = document.querySelector("main") || document.body;
    var section = el("section", undefined, "panel");
    section.id = "servers-trust-panel";
    section.appendChild(el("h2", "Paired server"));
    var img = el("img");
    img.id = "server-icon";
    img.alt = "Server icon";
    section.appendChild(img);
    var note = el("p", "Pair with a server to see its icon.");
    note.id = "server-icon-note";
    section.appendChild(note);
    var reload = el("button", "Load icon again");
    reload.type = "button";
    reload.addEventListener("click", function () {
      say("server-icon-note", iconOrigin ? "Loading the server's icon…" : "Pair with a server to see its icon.");
      loadIcon();
    });
    section.appendChild(reload);

    section.appendChild(el("h2", "Jellyfin servers"));
    var findButton = el("button", "Find");
    findButton.type = "button";
    findButton.addEventListener("click", find);
    section.appendChild(findButton);
    var table = el("table");
    table.id = "jellyfin-found";
    var head = el("tr");
    ["Server", "Address", "Id"].forEach(function (h) { head.appendChild(el("th", h)); });
    table.appendChild(el("thead")).appendChild(head);
    table.appendChild(el("tbody"));
    section.appendChild(table);
    var jnote = el("p");
    jnote.id = "jellyfin-note";
    jnote.setAttribute("role", "status");
    section.appendChild(jnote);
    main.appendChild(section);

    if (!core) return;
    document.addEventListener("vorn-page:paired", trustPaired);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
