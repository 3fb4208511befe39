// Small helpers the panels share: an error as text, element building, a
// reload that a burst of events runs once, and a cell's text set only when
// it changes.
(function () {
  "use strict";
  window.VornPage = Object.freeze({
    // A command's rejection: a string, or an object for structured errors.
    describe: function (err) {
      return typeof err === "string" ? err : JSON.stringify(err);
    },
    // A new element with optional text and class.
    el: function (tag, text, cls) {
      var node = document.createElement(tag);
      if (text !== undefined) node.textContent = text;
      if (cls) node.className = cls;
      return node;
    },
    // `load` (returning a promise) run at most once at a time: calls made
    // while it runs are one more run after it, so a burst of events costs
    // two loads, not one each.
    coalesced: function (load) {
      var running = false;
      var again = false;
      function run() {
        if (running) {
          again = true;
          return;
        }
        running = true;
        again = false;
        Promise.resolve().then(load).catch(function () {}).then(function () {
          running = false;
          if (again) run();
        });
      }
      return run;
    },
    // Sets a node's text, leaving the node untouched when it is the same.
    setText: function (node, text) {
      if (node.textContent !== text) node.textContent = text;
    }
  });
})();
