// The page bridge in a real WebKit window under Xvfb: local test pages get the plug-in's script,
// and tables of JavaScript cases run in them through the automation server, their results read
// back as the execute route answers them.
#include <httplib.h>
#include <gtest/gtest.h>

#include <future>

#include "fakes/automation_window.h"
#include "fakes/glib_loop.h"
#include "fakes/http_probe.h"

namespace desktop::plugins::webdriver {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The inline script calls report while the body is still parsing, so window.__KESTRUM__ has to
// exist before page scripts run.
constexpr const char* kPlain = R"HTML(<!doctype html><html><head><title>plain</title></head>
<body><script>window.__KESTRUM__.core.invoke('report', { page: location.pathname });</script>
</body></html>)HTML";

// Replaces alert while it parses (before the bridge's timer) and once loaded (after it).
constexpr const char* kDialogs = R"HTML(<!doctype html><html><body><script>
  window.alert = function () { window.__early = true; };
  window.addEventListener('load', function () {
    setTimeout(function () {
      window.confirm = function () { window.__late = true; return false; };
      window.__KESTRUM__.core.invoke('report', { page: location.pathname });
    }, 50);
  });
</script></body></html>)HTML";

// The outer page reports only after the iframe's load event, so a report from it means the inner
// /plain document has finished loading.
constexpr const char* kFrame = R"HTML(<!doctype html><html><body>
<iframe src="/plain"></iframe><script>
  document.querySelector('iframe').addEventListener('load', function () {
    window.__KESTRUM__.core.invoke('report', { page: location.pathname });
  });
</script></body></html>)HTML";

// Fixture for the element test: '.item' with index 1 must give the paragraph "two", and the ids
// name and notes supply one input and one textarea for the setReactInputValue case.
constexpr const char* kDom = R"HTML(<!doctype html><html><body>
<div id="list"><p class="item">one</p><p class="item">two</p></div>
<input id="name"><textarea id="notes"></textarea>
<script>window.__KESTRUM__.core.invoke('report', { page: location.pathname });</script>
</body></html>)HTML";

// Each test gets a fresh fixture object, so a new start and stop. Within one test, however, all
// scripts share a page, and whatever one case leaves in the bridge or the DOM is visible to the
// next.
struct Bridge : ::testing::Test, fakes::AutomationWindow {
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, but googletest still calls
    // TearDown, so stop() has to accept a window that was never started.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
    // Builds a handler for one page. The handler keeps only the pointer, which is fine for the
    // constants above because they live as long as the program; a temporary string's c_str() would
    // dangle by the time a request came in.
    auto page = [](const char* html) {
      return [html](const httplib::Request&, httplib::Response& res) {
        res.set_content(html, "text/html");
      };
    };
    pages.server.Get("/plain", page(kPlain));
    pages.server.Get("/dialogs", page(kDialogs));
    pages.server.Get("/frame", page(kFrame));
    pages.server.Get("/dom", page(kDom));
    // Only GET is registered. httplib answers HEAD through the GET handler, giving 200, while a
    // POST finds no route and gets 404; the network table depends on both.
    pages.server.Get("/data", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    pages.server.Get("/missing",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // start() returns an error text, empty on success, so comparing with "" prints the reason when
    // it fails. A fatal failure here also keeps the test body from running.
    ASSERT_EQ(start(), "");
  }
  void TearDown() override { stop(); }

  // A failing ASSERT returns from open() only; the calling test continues with its next statement.
  void open(const std::string& path) { ASSERT_TRUE(open_main(path)); }
  // Runs `script` as the body of an async function in the page; its JSON result, parsed.
  json run(const std::string& script) {
    // The post blocks until the script has answered, and the page can only make progress while
    // this thread turns the GLib loop. Posting from here directly would stall both sides, so the
    // request goes to another thread.
    auto reply = std::async(std::launch::async, [this, script] {
      // The newlines around the script matter: without the second one, a script ending in a //
      // comment would swallow the closing brackets. For example, "return 1" becomes an async
      // function whose value is stringified, so the page hands back the text "1".
      return fakes::http_post_json(
          port, "/webdriver/execute",
          json{
              {"script", "return JSON.stringify(await (async function () {\n" + script + "\n})())"},
              {"timeout_ms", 30000}}
              .dump());
    });
    // The zero wait only polls the future, leaving the thread free to keep turning the loop
    // between checks.
    fakes::run_loop_until([&] { return reply.wait_for(0s) == std::future_status::ready; });
    auto got = reply.get();
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The script and
    // the body are printed to show which case failed.
    EXPECT_EQ(got.status, 200) << script << "\n" << got.body;
    // With exceptions turned off, a body that is not JSON becomes a discarded value, which the
    // is_object check below turns into a null result.
    auto body = json::parse(got.body, nullptr, false);
    if (!body.is_object() || !body.contains("result")) return json();
    // The result is JSON text inside the JSON reply, hence a second parse: a body of
    // {"result":"[1,2]"} yields the array [1,2]. The field must hold a string, since
    // get<std::string>() throws on any other type.
    return json::parse(body["result"].get<std::string>(), nullptr, false);
  }
};

struct Case {
  std::string script;
  // Watch the braces when writing expected values: nlohmann::json reads a list made up solely of
  // two-element lists that start with a string as an object. {{"id", "r1"}} is therefore an
  // object, and an array of such pairs has to be spelled json::array.
  json expected;
};

void run_table(Bridge& bridge, const std::vector<Case>& cases) {
  // Cases run in table order, and a mismatch does not stop the ones after it. Reordering can
  // change results, since some cases use state left by earlier ones.
  for (const auto& c : cases) EXPECT_EQ(bridge.run(c.script), c.expected) << c.script;
}

// How a function's report to the server would look: _sendCallback is caught for one call.
constexpr const char* kCatchReport = R"JS(
  var b = window.__WEBDRIVER__, send = b._sendCallback;
  function caught(start) {
    return new Promise(function (resolve) {
      b._sendCallback = function (id, result, error) {
        b._sendCallback = send;
        resolve({ id: id, result: result, error: error });
        return Promise.resolve();
      };
      start();
    });
  }
)JS";

TEST_F(Bridge, TheBridgeIsReadyBeforeThePageAndItsDialogsNeverBlock) {
  open("/dialogs");
  // The page reports 50 ms after load, right after installing its own confirm. Running the table
  // earlier could miss that late replacement.
  ASSERT_TRUE(fakes::run_loop_until([&] { return reports.size() == 1; }));
  // Object.keys lists members in definition order and JSON arrays compare by position, so adding,
  // removing or moving a bridge member fails that case. In the last case confirm('y') gives false,
  // the page's own answer, where the bridge's shim gives true. The dialog type is read before that
  // call and so is still "alert".
  run_table(
      *this,
      {
          {"var e = __WEBDRIVER__.consoleLogs[0]; return [e.level, e.message, typeof e.timestamp]",
           {"log", "[webdriver] Bridge injected: window.__WEBDRIVER__ ready", "string"}},
          {"return Object.keys(__WEBDRIVER__)",
           {"_resultStore",      "_elementCache",    "_shadowRoots",      "_modifierState",
            "_alertText",        "_alertType",       "_promptDefault",    "_cookieJar",
            "consoleLogs",       "networkLog",       "_sendCallback",     "_waitForResult",
            "_execAndCallback",  "takeScreenshot",   "cacheElement",      "getCachedElement",
            "clearElementCache", "getCookies",       "setCookie",         "deleteCookie",
            "getComputedRole",   "getComputedLabel", "setReactInputValue"}},
          {"return __WEBDRIVER__._modifierState",
           {{"ctrlKey", false}, {"shiftKey", false}, {"altKey", false}, {"metaKey", false}}},
          // The page's early replacement was undone by the timer; its late one stays.
          {"alert('x'); return [window.__early === undefined, __wdAlertType, confirm('y'), "
           "!!window.__late]",
           {true, "alert", false, true}},
      });
}

TEST_F(Bridge, DialogShimsRecordWhatThePageAskedAndReturnAtOnce) {
  open("/plain");
  // The expected list follows the pushes in order. alert() returns undefined, which JSON turns
  // into null. prompt answers with its default as text, so a null default gives "null" and a
  // missing one gives "". alert(7) records "7" but leaves the earlier prompt default in place, and
  // confirm(null) records an empty text. Writing _alertText on the bridge shows through
  // __wdAlertText, so the two names share one value.
  run_table(
      *this,
      {
          {"var r = [alert(), __wdAlertText, __wdAlertType];"
           "r.push(prompt('p', null), __wdPromptDefault); alert(7); r.push(__wdAlertText, "
           "__wdPromptDefault);"
           "r.push(prompt('only'), confirm(null), __wdAlertText, __wdPromptDefault);"
           "__WEBDRIVER__._alertText = 'set'; r.push(__wdAlertText, __WEBDRIVER__._alertType);"
           "return r",
           {nullptr, "", "alert", "null", "null", "7", "null", "", true, "", nullptr, "set",
            "confirm"}},
      });
}

TEST_F(Bridge, ScriptsRunThroughAnInlineScriptAndReportTheirRecord) {
  open("/plain");
  // Builds a case that runs the script through _execAndCallback and returns what it would have
  // reported. kCatchReport restores the real _sendCallback on the first report, before resolving,
  // so the next case starts with the original. Dumping the script as JSON gives a properly quoted
  // JavaScript string literal, whatever quotes or tags it contains.
  auto exec = [](const std::string& script, int timeout) {
    return std::string(kCatchReport) + "return caught(function () { b._execAndCallback('r1', " +
           json(script).dump() + ", " + std::to_string(timeout) + "); });";
  };
  // "return null" reports the text "null", while "1 + 1" returns nothing and reports a real null.
  // Strings arrive without added quotes. A closing script tag inside the text must not cut the
  // script short, and a trailing comment must not hide what follows it. "return (" does not parse,
  // so it never reports and the 100 ms limit produces the error. The last case shows that a stored
  // result is handed out once and then removed.
  run_table(
      *this,
      {
          {exec("return null", 5000), {{"id", "r1"}, {"result", "null"}, {"error", nullptr}}},
          {exec("1 + 1", 5000), {{"id", "r1"}, {"result", nullptr}, {"error", nullptr}}},
          {exec("return { a: [1] }", 5000),
           {{"id", "r1"}, {"result", R"({"a":[1]})"}, {"error", nullptr}}},
          {exec("return 'text'", 5000), {{"id", "r1"}, {"result", "text"}, {"error", nullptr}}},
          {exec("return '</script><b>'", 5000),
           {{"id", "r1"}, {"result", "</script><b>"}, {"error", nullptr}}},
          {exec("throw 'thrown'", 5000), {{"id", "r1"}, {"result", nullptr}, {"error", "thrown"}}},
          {exec("throw null", 5000),
           {{"id", "r1"}, {"result", nullptr}, {"error", "Unknown error"}}},
          {exec("return 1 // a trailing comment", 5000),
           {{"id", "r1"}, {"result", "1"}, {"error", nullptr}}},
          {exec("return (", 100),
           {{"id", "r1"},
            {"result", nullptr},
            {"error", "Timeout waiting for script execution result"}}},
          {"var t = Date.now(); var r = await __WEBDRIVER__._waitForResult('none', 0);"
           "return [r, Date.now() - t < 1000]",
           {{{"result", nullptr}, {"error", "Timeout waiting for script execution result"}}, true}},
          {"__WEBDRIVER__._resultStore.k = { result: 'r', error: null };"
           "var r = await __WEBDRIVER__._waitForResult('k', 1000); return [r, 'k' in "
           "__WEBDRIVER__._resultStore]",
           {{{"result", "r"}, {"error", nullptr}}, false}},
      });
}

TEST_F(Bridge, ConsoleAndNetworkTrafficIsCapturedAndBounded) {
  open("/plain");
  // Arguments are joined with one space and undefined becomes empty, so 'a', undefined, 'b' gives
  // "a  b" with two spaces. A cyclic object cannot be stringified and falls back to "[object
  // Object]". After 1001 messages the newest 500 remain, so the first is n502 and the last n1001.
  // A callback for an unknown id is logged as an error instead of rejecting the awaited promise.
  run_table(
      *this,
      {
          {"var o = {}; o.self = o; var before = __WEBDRIVER__.consoleLogs.length;"
           "console.log('a', undefined, 'b'); console.warn(o); console.error(new Error('e'));"
           "console.info(5, { k: [1] }, null); console.debug(10n);"
           "return __WEBDRIVER__.consoleLogs.slice(before).map(function (e) { return [e.level, "
           "e.message]; })",
           json::array({json::array({"log", "a  b"}), json::array({"warn", "[object Object]"}),
                        json::array({"error", "{}"}), json::array({"info", "5 {\"k\":[1]} null"}),
                        json::array({"debug", "10"})})},
          {"__WEBDRIVER__.consoleLogs = [];"
           "for (var i = 1; i <= 1001; i++) console.log('n' + i);"
           "var l = __WEBDRIVER__.consoleLogs; return [l.length, l[0].message, l[499].message]",
           {500, "n502", "n1001"}},
          {"await __WEBDRIVER__._sendCallback('not-pending', 'x', null);"
           "var e = __WEBDRIVER__.consoleLogs.slice(-1)[0]; return [e.level, e.message]",
           {"error", "[webdriver] Failed to send callback: Unknown request ID: not-pending"}},
      });
  // A Request object carries an absolute URL, so its log entry needs the server's base in front,
  // whereas a plain string is logged as the page wrote it.
  const std::string base = url("");
  // The fetches are awaited one by one, which fixes the order of the entries. A URL object is
  // logged with an empty url, and a failed fetch has status 0 and an error key. In the XHR case,
  // the request that is opened but never sent leaves no entry, so two remain. done(c) must attach
  // its listener before c.abort(), because abort fires loadend at once and the wait would
  // otherwise never end.
  run_table(*this, {
                       {"__WEBDRIVER__.networkLog = [];"
                        "await fetch('/data'); await fetch(new Request('/data', { method: 'post' "
                        "})).catch(function () {});"
                        "await fetch(new URL('/missing', location.href)); await fetch('/data', { "
                        "method: 'head' });"
                        "var failed = await fetch('http://127.0.0.1:1/').then(function () { return "
                        "'resolved'; },"
                        "  function (e) { return 'rejected'; });"
                        "return [failed].concat(__WEBDRIVER__.networkLog.map(function (e) {"
                        "  return [e.type, e.method, e.url, e.status, 'error' in e, typeof "
                        "e.timestamp, typeof e.duration]; }))",
                        {"rejected",
                         {"fetch", "GET", "/data", 200, false, "string", "number"},
                         {"fetch", "POST", base + "/data", 404, false, "string", "number"},
                         {"fetch", "GET", "", 404, false, "string", "number"},
                         {"fetch", "HEAD", "/data", 200, false, "string", "number"},
                         {"fetch", "GET", "http://127.0.0.1:1/", 0, true, "string", "number"}}},
                       {"__WEBDRIVER__.networkLog = [];"
                        "function done(x) { return new Promise(function (r) { "
                        "x.addEventListener('loadend', r); }); }"
                        "var a = new XMLHttpRequest(); a.open('get', '/data'); a.send(); "
                        "var wa = done(a); await wa;"
                        "var unsent = new XMLHttpRequest(); unsent.open('GET', '/data');"
                        "var c = new XMLHttpRequest(); c.open('GET', '/data'); c.send(); "
                        "var wc = done(c); c.abort(); await wc;"
                        "return __WEBDRIVER__.networkLog.map(function (e) { return [e.type, "
                        "e.method, e.url, e.status]; })",
                        json::array({json::array({"xhr", "GET", "/data", 200}),
                                     json::array({"xhr", "GET", "/data", 0})})},
                   });
}

TEST_F(Bridge, ElementsCookiesRolesAndLabels) {
  open("/dom");
  // cacheElement returns whether the element exists now but keeps the lookup either way, so
  // 'later' resolves once the paragraph is added. An entry whose element is gone answers "stale
  // element reference" once and is then dropped, so the second call says "no such element". For
  // cookies, setting 'n m' twice leaves two jar entries, getCookies lists the name once, and
  // deleteCookie clears both. The cookie 'c', which has no equals sign, is left out of the first
  // list.
  run_table(
      *this,
      {
          {"var w = __WEBDRIVER__, r = [];"
           "r.push(w.cacheElement('a', '.item', 1), w.getCachedElement('a').node.textContent);"
           "r.push(w.cacheElement('later', '.new', 0), w.getCachedElement('nothing').error);"
           "var p = document.createElement('p'); p.className = 'new'; document.body.appendChild(p);"
           "r.push(w.getCachedElement('later').error, w.getCachedElement('later').node === p);"
           "w.cacheElement('gone', '.new', 0); p.remove();"
           "r.push(w.getCachedElement('gone').error, w.getCachedElement('gone').error);"
           "w.cacheElement('never', '.none', 0);"
           "r.push(w.getCachedElement('never').error, w.getCachedElement('never').error);"
           "w.clearElementCache(); r.push(w.getCachedElement('a').error);"
           "return r",
           {true, "two", false, "no such element", nullptr, true, "stale element reference",
            "no such element", "stale element reference", "no such element", "no such element"}},
          {"var w = __WEBDRIVER__;"
           "document.cookie = 'a=1'; document.cookie = 'b=x%20y'; document.cookie = 'c';"
           "var first = w.getCookies();"
           "w.setCookie({ name: 'n m', value: 'v;1', path: '/', expiry: 0, secure: false });"
           "w.setCookie({ name: 'n m', value: 'v2' }); w.deleteCookie('never-set');"
           "var jar = w._cookieJar.length; var got = w.getCookies();"
           "w.deleteCookie('n m');"
           "return [first, jar, got.filter(function (c) { return c.name === 'n m'; }).length,"
           "  w._cookieJar.length, w.getCookies().some(function (c) { return c.name === 'n m'; })]",
           {{{{"name", "a"}, {"value", "1"}}, {{"name", "b"}, {"value", "x y"}}}, 2, 1, 0, false}},
      });
  struct Role {
    std::string html;
    std::string role;
  };
  // The first word of a role attribute wins, and a blank attribute still counts, giving "" for the
  // h2 rather than "heading". Presence alone also matters elsewhere: alt="" makes an image
  // presentational while a missing alt leaves it "img", and an empty title is enough to turn a
  // section into a region.
  const Role roles[] = {
      {R"(<div role="button primary"></div>)", "button"},
      {R"(<h2 role="   "></h2>)", ""},
      {"<input>", "textbox"},
      {R"(<input type="hidden">)", "textbox"},
      {R"(<input type="CheckBox">)", "checkbox"},
      {R"(<input type="image">)", "button"},
      {R"(<input type="range">)", "slider"},
      {R"(<input type="search">)", "searchbox"},
      {R"(<input type="number">)", "spinbutton"},
      {"<h3></h3>", "heading"},
      {"<ul></ul>", "list"},
      {"<a></a>", "generic"},
      {R"(<a href="#x"></a>)", "link"},
      {R"(<img alt="">)", "presentation"},
      {"<img>", "img"},
      {R"(<section title="">)", "region"},
      {"<section></section>", "generic"},
      {"<select multiple></select>", "listbox"},
      {"<select></select>", "combobox"},
      {R"(<table><tr><th scope="row"></th></tr></table>)", "rowheader"},
      {"<table><tr><th></th></tr></table>", "columnheader"},
      {"<span></span>", ""},
      {"<textarea></textarea>", "textbox"},
      {"<nav></nav>", "navigation"},
      {"<output></output>", "status"},
      {"<hr>", "separator"},
  };
  for (const auto& r : roles) {
    auto html = json(r.html).dump();
    // A template parses the markup without putting it in the document. The selector picks the
    // element to test, and it omits table so that the table rows reach their th. A row with a new
    // tag needs that tag added here, or the query finds nothing.
    EXPECT_EQ(run("var t = document.createElement('template'); t.innerHTML = " + html +
                  "; var e = t.content.querySelector('div,h2,h3,input,ul,a,img,section,select,th,"
                  "span,textarea,nav,output,hr'); return __WEBDRIVER__.getComputedRole(e)"),
              r.role)
        << r.html;
  }
  // These roles depend on ancestors, so the elements go into the real document: a header or footer
  // inside a section is "generic", while one directly under body is a landmark.
  run_table(*this,
            {
                {"var b = document.createElement('section'); b.innerHTML ="
                 "'<header id=h1></header><footer id=f1></footer>'; document.body.appendChild(b);"
                 "var h = document.createElement('header'); document.body.appendChild(h);"
                 "var f = document.createElement('footer'); document.body.appendChild(f);"
                 "var w = __WEBDRIVER__; return [w.getComputedRole(document.getElementById('h1')),"
                 "  w.getComputedRole(document.getElementById('f1')), w.getComputedRole(h), "
                 "w.getComputedRole(f)]",
                 {"generic", "generic", "banner", "contentinfo"}},
            });
  struct Label {
    std::string html;  // the element under test has id "t"
    std::string label;
  };
  // The rows pin down which source wins. A blank aria-label or an empty matching label ends the
  // search with "", even though a title is present, but aria-labelledby naming only missing ids
  // falls through to the title. Referenced texts are trimmed and joined with a space, giving "One
  // Two".
  const Label labels[] = {
      {R"(<input id="t" aria-label="  Name  ">)", "Name"},
      {R"(<input id="t" aria-label="   " title="T">)", ""},
      {R"(<span id="a1"> One </span><span id="a2">Two</span><input id="t" aria-labelledby="a1 a2">)",
       "One Two"},
      {R"(<input id="t" aria-labelledby="none1 none2" title="Fallback">)", "Fallback"},
      {R"(<label for="t"></label><input id="t" title="T">)", ""},
      {R"(<label for="t"> For </label><input id="t">)", "For"},
      {R"(<label> Around <input id="t"></label>)", "Around"},
      {R"(<img id="t" alt=" Alt ">)", "Alt"},
      {R"(<input id="t" placeholder="Type">)", "Type"},
      {R"(<div id="t"></div>)", ""},
  };
  for (const auto& l : labels) {
    // The box must be attached for getElementById to find the element. It is removed again before
    // returning, because every row reuses the id "t" and a leftover would be found first.
    EXPECT_EQ(
        run("var box = document.createElement('div'); box.innerHTML = " + json(l.html).dump() +
            "; document.body.appendChild(box); var got = __WEBDRIVER__.getComputedLabel("
            "document.getElementById('t')); box.remove(); return got"),
        l.label)
        << l.html;
  }
  // The listeners record e.value when input fires, so the expected text proves that the value is
  // set before the event and that change comes after it. Both events fire synchronously; otherwise
  // the list would still be empty when it is returned.
  run_table(
      *this,
      {
          {"var seen = [];"
           "['name', 'notes'].forEach(function (id) {"
           "  var e = document.getElementById(id);"
           "  e.addEventListener('input', function () { seen.push(id + ':input:' + e.value); });"
           "  e.addEventListener('change', function () { seen.push(id + ':change'); });"
           "  __WEBDRIVER__.setReactInputValue(e, 'v-' + id); });"
           "return seen",
           {"name:input:v-name", "name:change", "notes:input:v-notes", "notes:change"}},
      });
}

TEST_F(Bridge, AScreenshotIsBase64PngAndASubFrameGetsNoBridge) {
  open("/frame");
  // The replacement constructor returns a real Image, and its zero timer calls onerror only after
  // the current code has finished, by which time the bridge must have assigned the handler.
  // Searching for 'data:' checks that the result is bare base64 with no data URL prefix.
  run_table(
      *this,
      {
          {"return [typeof window.__WEBDRIVER__, "
           "document.querySelector('iframe').contentWindow.__WEBDRIVER__ === undefined]",
           {"object", true}},
          // The SVG image cannot load: the fallback drawing is exported instead.
          {std::string(kCatchReport) +
               "var Real = window.Image; window.Image = function () { var i = new Real();"
               "  setTimeout(function () { i.onerror(); }, 0); return i; };"
               "var r = await caught(function () { b.takeScreenshot('s1'); }); window.Image = Real;"
               "return [r.id, r.error, r.result.slice(0, 11), r.result.indexOf('data:')]",
           {"s1", nullptr, "iVBORw0KGgo", -1}},
      });
  // The page itself: a PNG, or the canvas export's own refusal, never a prefixed text.
  auto shot = run(std::string(kCatchReport) +
                  "var r = await caught(function () { b.takeScreenshot('s2'); });"
                  "return [r.result === null ? null : r.result.slice(0, 11), r.error]");
  // Fatal, since the indexing below only makes sense on the [result, error] pair.
  ASSERT_TRUE(shot.is_array());
  // Either outcome is accepted, but not a mixture: a null result must come with an error text, and
  // a result must come with a null error.
  if (shot[0].is_null()) {
    EXPECT_TRUE(shot[1].is_string()) << shot;
  } else {
    EXPECT_EQ(shot[0], "iVBORw0KGgo");
    EXPECT_EQ(shot[1], nullptr);
  }
}

}  // namespace
}  // namespace desktop::plugins::webdriver
