// The playback queue: the current entry, what comes next, shuffle and
// repeat, and a field that starts the queue from entries given as JSON.
// Driven by the queue's events: a snapshot replaces the view, a delta
// updates it; controls dispatch queue events.
(function () {
  "use strict";
  var core = window.__VORN__;
  var page = window.VornPage;
  var PLUGIN = "plugin:playback-queue|";
  var EVENT = "plugin:playback-queue:";
  var view = { entries: [], userQueue: [], cursor: null, order: { type: "linear" }, repeat: "off", revision: 0 };

  function title(entry) { return entry ? entry.card.title + " (" + entry.item.kind + ")" : "—"; }

  function nextEntry() {
    if (view.repeat === "one") return null;
    if (view.userQueue.length) {
      var queued = view.entries.filter(function (e) { return e.id === view.userQueue[0]; })[0];
      return queued || null;
    }
    if (view.cursor === null) return null;
    if (view.order.type === "shuffled") {
      var p = view.order.perm.indexOf(view.cursor);
      return p >= 0 && p + 1 < view.order.perm.length ? view.entries[view.order.perm[p + 1]] || null : null;
    }
    return view.entries[view.cursor + 1] || null;
  }

  function start() {
    var section = page.el("section", undefined, "panel");
    section.id = "queue-panel";
    section.appendChild(page.el("h2", "Queue"));
    var list = page.el("dl");
    var current = page.el("dd", "—");
    current.id = "queue-current";
    var next = page.el("dd", "—");
    next.id = "queue-next";
    var count = page.el("dd", "0");
    count.id = "queue-count";
    [["Playing", current], ["Next", next], ["Entries", count]].forEach(function (row) {
      list.appendChild(page.el("dt", row[0]));
      list.appendChild(row[1]);
    });
    var controls = page.el("p");
    var prev = page.el("button", "Previous");
    var skip = page.el("button", "Next");
    prev.type = skip.type = "button";
    prev.id = "queue-previous";
    skip.id = "queue-play-next";
    var shuffleLabel = page.el("label");
    var shuffle = document.createElement("input");
    shuffle.type = "checkbox";
    shuffle.id = "queue-shuffle";
    shuffleLabel.appendChild(shuffle);
    shuffleLabel.appendChild(document.createTextNode(" Shuffle "));
    var repeat = document.createElement("select");
    repeat.id = "queue-repeat";
    ["off", "all", "one"].forEach(function (mode) {
      var option = page.el("option", "Repeat " + mode);
      option.value = mode;
      repeat.appendChild(option);
    });
    var status = page.el("p");
    status.id = "queue-status";
    [prev, skip, shuffleLabel, repeat].forEach(function (node) { controls.appendChild(node); });
    var form = page.el("form");
    form.id = "queue-start-form";
    var entriesField = document.createElement("input");
    entriesField.type = "text";
    entriesField.id = "queue-entries";
    entriesField.placeholder = "[{\"id\": ..., \"item\": ..., \"card\": ..., \"origin\": \"context\"}]";
    entriesField.setAttribute("aria-label", "Queue entries");
    var play = page.el("button", "Play entries");
    play.type = "submit";
    form.appendChild(entriesField);
    form.appendChild(play);
    section.appendChild(list);
    section.appendChild(controls);
    section.appendChild(form);
    section.appendChild(status);
    (document.querySelector("main") || document.body).appendChild(section);
    if (!core) {
      status.textContent = "the IPC bridge is missing";
      status.className = "warn";
      return;
    }

    function render() {
      current.textContent = title(view.cursor === null ? null : view.entries[view.cursor]);
      next.textContent = title(nextEntry());
      count.textContent = String(view.entries.length);
      shuffle.checked = view.order.type === "shuffled";
      repeat.value = view.repeat;
    }

    function dispatch(event) {
      status.textContent = "";
      status.className = "";
      return core.invoke(PLUGIN + "queue_dispatch", { event: event }).catch(function (err) {
        status.textContent = page.describe(err);
        status.className = "warn";
      });
    }

    function refresh() {
      return core.invoke(PLUGIN + "queue_snapshot", {}).then(function (snapshot) {
        view = snapshot;
        render();
      }, function (err) {
        status.textContent = page.describe(err);
        status.className = "warn";
      });
    }

    var refreshOnDelta = page.coalesced(refresh);
    core.listen(EVENT + "snapshot", function (message) {
      view = message.payload;
      render();
    });
    core.listen(EVENT + "delta", function (message) {
      var d = message.payload;
      if (d.type === "cursorMoved") view.cursor = d.index;
      else if (d.type === "entryAdded") view.entries.splice(d.index, 0, d.entry);
      else if (d.type === "repeatChanged") view.repeat = d.repeat;
      else if (d.type === "orderChanged") view.order = d.order;
      else {
        // A removal or a move shifts positions: the whole queue again
        // (once for a burst of them).
        refreshOnDelta();
        return;
      }
      view.revision = d.revision;
      render();
    });
    prev.addEventListener("click", function () { dispatch({ type: "playPrevious" }); });
    skip.addEventListener("click", function () { dispatch({ type: "playNext" }); });
    shuffle.addEventListener("change", function () { dispatch({ type: "setShuffle", shuffled: shuffle.checked }); });
    repeat.addEventListener("change", function () { dispatch({ type: "setRepeat", repeat: repeat.value }); });
    form.addEventListener("submit", function (e) {
      e.preventDefault();
      var entries;
      try {
        entries = JSON.parse(entriesField.value);
      } catch (err) {
        status.textContent = "the entries are not JSON: " + err.message;
        status.className = "warn";
        return;
      }
      dispatch({ type: "startFrom", context: { type: "list", listId: "page" }, entries: entries });
    });
    refresh();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
