/*
 * Assembles the page scripts as text. make_page_scripts puts the shell's own script first, then
 * wraps one JavaScript body per component between a shared prologue and epilogue. The prologue
 * opens a function and supplies invoke and listen, the body must declare a variable api, and the
 * epilogue attaches that object to the global interface and closes the function. That function
 * scope keeps one component's helper names out of the next one's way.
 */
#include "context/page_scripts.h"

#include <fmt/format.h>

namespace desktop::context {

namespace {

// Each component script attaches to the global interface only when script 1 defined it, and
// then as a property that cannot be reassigned, enumerated or deleted.
constexpr std::string_view kPrologue = R"JS((function () {
  "use strict";
  var g = window.{global};
  if (typeof g !== "object" || g === null) return;
  function invoke(cmd, args) {
    return g.core.invoke(cmd, args === undefined ? {} : args);
  }
  function listen(event, handler) {
    return g.event.listen(event, handler);
  }
)JS";

// Closes the function that kPrologue opens, so the two must change as a pair. Freezing api stops a
// page from replacing its single methods. As the property is not configurable, running the same
// script twice in one document throws here.
constexpr std::string_view kEpilogue = R"JS(
  Object.defineProperty(g, "{property}", {
    value: Object.freeze(api),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
)JS";

// onOpenUrl passes the handler only the event's payload and returns the result of listen, which
// the caller needs to unsubscribe.
constexpr std::string_view kDeepLink = R"JS(
  var api = {
    getCurrent: function () { return invoke("plugin:deep-link|get_current"); },
    isRegistered: function (protocol) { return invoke("plugin:deep-link|is_registered", { protocol: protocol }); },
    register: function (protocol) { return invoke("plugin:deep-link|register", { protocol: protocol }); },
    unregister: function (protocol) { return invoke("plugin:deep-link|unregister", { protocol: protocol }); },
    onOpenUrl: function (handler) {
      return listen("deep-link://new-url", function (event) { handler(event.payload); });
    },
  };
)JS";

// A string in place of options is taken as the title. ask and confirm only add default labels:
// ask("Delete?", "Files") reaches message with okLabel "Yes", cancelLabel "No" and title "Files".
// Labels given by the caller win because they are assigned last.
constexpr std::string_view kDialog = R"JS(
  function message(text, options) {
    var o = typeof options === "string" ? { title: options } : options || {};
    return invoke("plugin:dialog|message", {
      message: String(text), title: o.title, kind: o.kind,
      okButtonLabel: o.okLabel, cancelButtonLabel: o.cancelLabel,
    });
  }
  var api = {
    message: message,
    ask: function (text, options) {
      var o = typeof options === "string" ? { title: options } : options || {};
      return message(text, Object.assign({ okLabel: "Yes", cancelLabel: "No" }, o));
    },
    confirm: function (text, options) {
      var o = typeof options === "string" ? { title: options } : options || {};
      return message(text, Object.assign({ okLabel: "Ok", cancelLabel: "Cancel" }, o));
    },
    open: function (options) { return invoke("plugin:dialog|open", { options: options || {} }); },
    save: function (options) { return invoke("plugin:dialog|save", { options: options || {} }); },
  };
)JS";

// The level numbers 1 to 5 double as indexes into sinks: a record of level 4 goes to console.warn,
// and a level without a sink falls back to console.log. callerLocation reads a fixed line of the
// stack, so adding or removing a function between it and the page's call shifts the location that
// is logged.
constexpr std::string_view kLog = R"JS(
  function callerLocation() {
    var lines = (new Error().stack || "").split("\n");
    var line = lines[3] || lines[lines.length - 1] || "";
    return line.trim().replace(/^at\s+/, "");
  }
  function write(level, text, options) {
    var o = options || {};
    return invoke("plugin:log|log", {
      level: level, message: String(text), location: callerLocation(),
      file: o.file, line: o.line, keyValues: o.keyValues,
    });
  }
  function attachLogger(fn) {
    return listen("log://log", function (event) { fn(event.payload); });
  }
  var api = {
    trace: function (text, options) { return write(1, text, options); },
    debug: function (text, options) { return write(2, text, options); },
    info: function (text, options) { return write(3, text, options); },
    warn: function (text, options) { return write(4, text, options); },
    error: function (text, options) { return write(5, text, options); },
    attachLogger: attachLogger,
    attachConsole: function () {
      var sinks = [null, console.log, console.debug, console.info, console.warn, console.error];
      return attachLogger(function (record) {
        (sinks[record.level] || console.log).call(console, record.message);
      });
    },
  };
)JS";

// "with" is a reserved word in JavaScript, so it can be the argument's key but not the parameter's
// name.
constexpr std::string_view kOpener = R"JS(
  var api = {
    openUrl: function (url, openWith) { return invoke("plugin:opener|open_url", { url: url, with: openWith }); },
    openPath: function (path, openWith) { return invoke("plugin:opener|open_path", { path: path, with: openWith }); },
    revealItemInDir: function (path) { return invoke("plugin:opener|reveal_item_in_dir", { path: path }); },
  };
)JS";

// The seven queries answer from the information object; only hostname and locale ask.
constexpr std::string_view kOs = R"JS(
  var info = {info};
  var api = {
    platform: function () { return info.platform; },
    arch: function () { return info.arch; },
    family: function () { return info.family; },
    version: function () { return info.version; },
    type: function () { return info.os_type; },
    exeExtension: function () { return info.exe_extension; },
    eol: function () { return info.eol; },
    hostname: function () { return invoke("plugin:os|hostname"); },
    locale: function () { return invoke("plugin:os|locale"); },
  };
)JS";

// Command only records what to run: missing args become [], the string "-v" becomes ["-v"], and an
// array is kept as it is. Nothing is sent before execute or spawn. spawn wraps the returned pid in
// a Child, whose write and kill send that pid back.
constexpr std::string_view kShell = R"JS(
  function Child(pid) { this.pid = pid; }
  Child.prototype.write = function (data) {
    return invoke("plugin:shell|stdin_write", { pid: this.pid, buffer: data });
  };
  Child.prototype.kill = function () { return invoke("plugin:shell|kill", { cmd: "killChild", pid: this.pid }); };
  function Command(program, args, options) {
    this.program = program;
    this.args = args === undefined ? [] : typeof args === "string" ? [args] : args;
    this.options = options || {};
  }
  Command.create = function (program, args, options) { return new Command(program, args, options); };
  Command.prototype.execute = function () {
    return invoke("plugin:shell|execute", { program: this.program, args: this.args, options: this.options });
  };
  Command.prototype.spawn = function () {
    return invoke("plugin:shell|spawn", { program: this.program, args: this.args, options: this.options })
        .then(function (pid) { return new Child(pid); });
  };
  var api = {
    open: function (path, openWith) { return invoke("plugin:shell|open", { path: path, with: openWith }); },
    Command: Command,
    Child: Child,
  };
)JS";

// The loop gives Store one method per listed command, each sending rid, key and value; for a call
// such as save() the last two are undefined. The rid comes from load.
constexpr std::string_view kStore = R"JS(
  function Store(rid) { this.rid = rid; }
  ["set", "get", "has", "delete", "clear", "reset", "keys", "values", "entries", "length",
   "reload", "save"].forEach(function (name) {
    Store.prototype[name] = function (key, value) {
      return invoke("plugin:store|" + name, { rid: this.rid, key: key, value: value });
    };
  });
  var api = {
    load: function (path, options) {
      return invoke("plugin:store|load", { path: path, options: options || {} })
          .then(function (rid) { return new Store(rid); });
    },
    Store: Store,
  };
)JS";

// The metadata must carry the rid, since download and install read it from the fields copied onto
// the Update. check resolves to null when the answer is empty.
constexpr std::string_view kUpdater = R"JS(
  function Update(metadata) {
    Object.assign(this, metadata);
  }
  Update.prototype.download = function (onEvent, options) {
    return invoke("plugin:updater|download", { rid: this.rid, onEvent: onEvent, options: options });
  };
  Update.prototype.install = function () { return invoke("plugin:updater|install", { rid: this.rid }); };
  Update.prototype.downloadAndInstall = function (onEvent, options) {
    return invoke("plugin:updater|download_and_install", { rid: this.rid, onEvent: onEvent, options: options });
  };
  var api = {
    check: function (options) {
      return invoke("plugin:updater|check", options || {}).then(function (metadata) {
        return metadata ? new Update(metadata) : null;
      });
    },
    Update: Update,
  };
)JS";

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string component_script(std::string_view property, std::string_view body) {
  // Placeholders are filled in before the parts are joined, so similar text inside the body stays
  // untouched.
  std::string text = replace_all(std::string(kPrologue), "{global}", kGlobalInterface);
  text += body;
  text += replace_all(std::string(kEpilogue), "{property}", property);
  return text;
}

}  // namespace

PageScriptTable make_page_scripts(std::string core_script, const nlohmann::json& os_info) {
  // JSON text can stand as a JavaScript expression after "var info =". The string must outlive the
  // loop below, because bodies holds only a view of it.
  const std::string os_body = replace_all(std::string(kOs), "{info}", os_info.dump());
  // The loop pairs this list with kComponentScripts by index, so both need the same order and
  // length.
  const std::string_view bodies[] = {kDeepLink, kDialog, kLog,   kOpener,
                                     os_body,   kShell,  kStore, kUpdater};
  PageScriptTable table;
  table.push_back(std::move(core_script));
  for (std::size_t i = 0; i < kComponentScripts.size(); ++i) {
    table.push_back(component_script(kComponentScripts[i].second, bodies[i]));
  }
  return table;
}

}  // namespace desktop::context
