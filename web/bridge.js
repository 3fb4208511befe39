// The page side of the IPC bridge. The shell injects this file at document
// start into the top frame of the embedded interface's pages (and no other
// page), after its own channel script; it defines window.__VORN__:
//
//   __VORN__.invoke(command, args) -> Promise
//   __VORN__.listen(event, handler) -> unlisten()
//
// See README.md for the contract.
(function () {
  "use strict";
  if (window.__VORN__) return;
  // The shell's channel: posts a message to the core, marked as coming from
  // this page.
  var channel = window.__VORN_CHANNEL__;
  var listeners = new Map(); // event name ("*" for all) -> Set of handlers

  function post(message) {
    if (!channel) return Promise.reject("the IPC bridge is not available on this page");
    var sent;
    try {
      sent = channel.post(message);
    } catch (err) {
      return Promise.reject("the arguments cannot be sent as JSON");
    }
    return sent.then(function (text) {
      var reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.value;
    });
  }

  function base64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function invoke(command, args) {
    if (typeof command !== "string" || command.length === 0) {
      return Promise.reject("invoke: the command name must be a non-empty string");
    }
    // A raw byte payload travels as Base64 text in place of the arguments.
    if (args instanceof ArrayBuffer) return post({ kind: "invoke", cmd: command, raw: base64(new Uint8Array(args)) });
    if (ArrayBuffer.isView(args)) {
      return post({ kind: "invoke", cmd: command,
                    raw: base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) });
    }
    return post({ kind: "invoke", cmd: command, args: args === undefined ? {} : args });
  }

  function listen(event, handler) {
    if (typeof event !== "string" || typeof handler !== "function") {
      throw new TypeError("listen(event: string, handler: function)");
    }
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    var entry = function (e) { handler(e); };
    set.add(entry);
    return function unlisten() {
      set.delete(entry);
      if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
    };
  }

  function run(set, message) {
    if (!set) return;
    Array.from(set).forEach(function (fn) {
      try { fn(message); } catch (err) { console.error("listener for " + message.event + " failed", err); }
    });
  }

  function dispatch(event, payload) {
    var message = { event: event, payload: payload };
    run(listeners.get(event), message);
    run(listeners.get("*"), message);
  }

  Object.defineProperty(window, "__VORN__", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, "__VORN_INTERNALS__", {
    value: Object.freeze({ dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
  // The shell holds events back until this first message, sent once the
  // document is parsed so that listeners of the page's own scripts (deferred
  // ones included) are in place.
  function ready() { post({ kind: "ready" }).catch(function () {}); }
  if (channel) {
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, { once: true });
    else ready();
  }
})();
