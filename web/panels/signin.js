// A loopback sign-in: "Start a sign-in" opens a callback server of the
// "oauth" plugin on 127.0.0.1 and shows its port; a browser sent back to that
// port after signing in ends the server, and the address it was sent to
// arrives as the event "oauth://url" (listed with the other events).
(function () {
  "use strict";
  var core = window.__VORN__;

  function start() {
    var section = document.createElement("section");
    var title = document.createElement("h2");
    section.className = "panel";
    section.id = "signin-panel";
    title.textContent = "Sign-in";
    var button = document.createElement("button");
    button.type = "button";
    button.textContent = "Start a sign-in";
    var status = document.createElement("p");
    status.id = "signin-status";
    section.appendChild(title);
    section.appendChild(button);
    section.appendChild(status);
    (document.querySelector("main") || document.body).appendChild(section);
    if (!core) {
      button.disabled = true;
      status.textContent = "the IPC bridge is missing";
      status.className = "warn";
      return;
    }

    button.addEventListener("click", function () {
      status.className = "";
      core.invoke("plugin:oauth|start", {}).then(function (port) {
        status.textContent = "Waiting for the browser at http://127.0.0.1:" + port + "/";
      }, function (err) {
        status.textContent = typeof err === "string" ? err : JSON.stringify(err);
        status.className = "warn";
      });
    });
    core.listen("oauth://url", function (event) {
      status.textContent = "Signed in: the browser came back to " + event.payload;
    });
    core.listen("oauth://invalid-url", function (event) {
      status.textContent = "The browser came back with an address that is not a URL: " + event.payload;
      status.className = "warn";
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
