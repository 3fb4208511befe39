// Small helpers the panels share: an error as text and element building.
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
    }
  });
})();
