// Installing plugins: a package file the user picks is saved into the core's
// temporary plugin folder (save_temp_plugin_file), previewed
// (get_plugin_preview_info) and installed (install_plugin_from_path); a
// package that asks for permissions not granted yet is installed only after
// the user allows them. The saved file is deleted once the install has
// ended. A marketplace address is downloaded and installed
// (download_and_install_plugin) with its progress and a cancel button.
(function () {
  "use strict";
  var core = window.__VORN__;

  function describe(err) {
    return typeof err === "string" ? err : JSON.stringify(err);
  }

  // The install commands refuse with the JSON text of a coded error, or
  // with a plain message.
  function coded(err) {
    if (typeof err !== "string") return err && err.code ? err : null;
    try {
      var value = JSON.parse(err);
      return value && typeof value.code === "string" ? value : null;
    } catch (e) {
      return null;
    }
  }

  function failure(err) {
    var c = coded(err);
    if (!c) return describe(err);
    return c.code + (c.message ? ": " + c.message : "");
  }

  function el(tag, props) {
    var node = document.createElement(tag);
    Object.keys(props || {}).forEach(function (k) {
      if (k === "label") node.setAttribute("aria-label", props[k]);
      else node[k] = props[k];
    });
    return node;
  }

  function row(list, term, value, cls) {
    var dt = el("dt", { textContent: term });
    var dd = el("dd", { textContent: value });
    if (cls) dd.className = cls;
    list.appendChild(dt);
    list.appendChild(dd);
    return dd;
  }

  function megabytes(n) {
    return (n / (1024 * 1024)).toFixed(1) + " MiB";
  }

  function start() {
    var section = el("section", { className: "panel", id: "install-panel" });
    var title = el("h2", { textContent: "Install a plugin" });
    var picker = el("input", { type: "file", id: "install-file", accept: ".vpz", label: "Plugin package file" });
    var preview = el("dl", { id: "install-preview" });
    var install = el("button", { type: "button", id: "install-button", textContent: "Install", disabled: true });
    var prompt = el("div", { id: "install-permissions", hidden: true });
    prompt.setAttribute("role", "alertdialog");
    var promptText = el("p", { id: "install-permissions-text" });
    var allow = el("button", { type: "button", textContent: "Allow and install" });
    var deny = el("button", { type: "button", textContent: "Do not install" });
    prompt.appendChild(promptText);
    prompt.appendChild(allow);
    prompt.appendChild(document.createTextNode(" "));
    prompt.appendChild(deny);
    var status = el("p", { id: "install-status" });
    var progress = el("ol", { id: "install-progress" });

    var urlForm = el("form", { id: "install-marketplace" });
    var url = el("input", { type: "url", id: "install-url", size: 48, placeholder: "https://…/plugin.vpz",
                            label: "Marketplace package address" });
    var download = el("button", { type: "submit", textContent: "Download and install" });
    var cancel = el("button", { type: "button", textContent: "Cancel download", disabled: true });
    var downloaded = el("p", { id: "install-download-progress" });
    urlForm.appendChild(url);
    urlForm.appendChild(document.createTextNode(" "));
    urlForm.appendChild(download);
    urlForm.appendChild(document.createTextNode(" "));
    urlForm.appendChild(cancel);

    [title, picker, preview, install, prompt, status, progress, urlForm, downloaded].forEach(function (n) {
      section.appendChild(n);
    });
    (document.querySelector("main") || document.body).appendChild(section);
    if (!core) {
      picker.disabled = true;
      download.disabled = true;
      status.textContent = "the IPC bridge is missing";
      status.className = "warn";
      return;
    }

    function say(text, cls) {
      status.textContent = text;
      status.className = cls || "";
    }

    // The saved file of the package on offer, and its plugin.
    var saved = null;
    var offered = null;

    function forget() {
      var path = saved;
      saved = null;
      offered = null;
      install.disabled = true;
      if (!path) return Promise.resolve();
      return core.invoke("delete_temp_plugin_file", { filePath: path }).catch(function (err) {
        say("could not delete " + path + ": " + describe(err), "warn");
      });
    }

    picker.addEventListener("change", function () {
      var file = picker.files && picker.files[0];
      preview.textContent = "";
      prompt.hidden = true;
      if (!file) return;
      forget().then(function () {
        say("reading " + file.name + "…");
        return file.arrayBuffer();
      }).then(function (buffer) {
        // A typed array inside the argument object does not survive the
        // message copy: the bytes travel as a plain array of numbers.
        var bytes = new Uint8Array(buffer);
        return core.invoke("save_temp_plugin_file", { fileName: file.name, fileData: Array.from(bytes) });
      }).then(function (path) {
        saved = path;
        return core.invoke("get_plugin_preview_info", { pluginPath: path });
      }).then(function (info) {
        var m = info.manifest || {};
        offered = m;
        row(preview, "Plugin", m.name + " (" + m.id + ") v" + m.version).id = "install-preview-plugin";
        row(preview, "Permissions", (m.permissions && m.permissions.length) ? m.permissions.join(", ") : "none");
        var v = info.verification || {};
        row(preview, "Verification", v.status + ": " + v.message, v.status === "verified" ? "ok" : "warn");
        row(preview, "Size", info.file_size + " bytes");
        install.disabled = false;
        say("ready to install " + m.id + " v" + m.version);
      }, function (err) {
        say("refused: " + describe(err), "warn");
        return forget();
      });
    });

    function finish(promise) {
      return promise.then(function () {
        say("installed " + offered.id + " v" + offered.version, "ok");
      }, function (err) {
        say("install failed: " + failure(err), "warn");
      }).then(forget);
    }

    function run(approved) {
      return core.invoke("install_plugin_from_path", { pluginPath: saved, approvedPermissions: approved });
    }

    install.addEventListener("click", function () {
      if (!saved) return;
      install.disabled = true;
      progress.textContent = "";
      say("installing " + offered.id + " v" + offered.version + "…");
      run(false).then(function () {
        say("installed " + offered.id + " v" + offered.version, "ok");
        return forget();
      }, function (err) {
        var c = coded(err);
        if (!c || c.code !== "permission-approval-required") {
          say("install failed: " + failure(err), "warn");
          return forget();
        }
        promptText.textContent = offered.id + " v" + offered.version + " asks for new permissions: " +
            (c.new_permissions || []).join(", ") + ". Allow them?";
        prompt.hidden = false;
        say("waiting for your approval");
      });
    });
    allow.addEventListener("click", function () {
      prompt.hidden = true;
      say("installing " + offered.id + " v" + offered.version + "…");
      finish(run(true));
    });
    deny.addEventListener("click", function () {
      prompt.hidden = true;
      say("not installed: the new permissions were not allowed", "warn");
      forget();
    });

    core.listen("plugin:update_progress", function (e) {
      var p = e.payload || {};
      var li = el("li", { textContent: p.pluginId + " → " + p.toVersion + ": " + p.event +
          (p.error ? " (" + p.error + ")" : "") });
      progress.appendChild(li);
      while (progress.children.length > 20) progress.removeChild(progress.firstChild);
    });

    // The marketplace download: one at a time; a new one cancels the last.
    urlForm.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var address = url.value.trim();
      if (!address) return;
      cancel.disabled = false;
      downloaded.textContent = "downloading…";
      core.invoke("download_and_install_plugin", { downloadUrl: address, approvedPermissions: false })
        .then(function (id) {
          downloaded.textContent = "installed " + id;
          downloaded.className = "ok";
        }, function (err) {
          var c = coded(err);
          downloaded.textContent = c && c.code === "cancelled" ? "download cancelled" : "download failed: " + failure(err);
          downloaded.className = "warn";
        }).then(function () { cancel.disabled = true; });
    });
    cancel.addEventListener("click", function () {
      core.invoke("cancel_plugin_download").catch(function (err) {
        downloaded.textContent = "cancel refused: " + describe(err);
      });
    });
    core.listen("plugin:download_progress", function (e) {
      var p = e.payload || {};
      downloaded.className = "";
      downloaded.textContent = "downloaded " + megabytes(p.downloaded) +
          (p.total ? " of " + megabytes(p.total) : "");
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
