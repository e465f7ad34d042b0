/*
 * Checks which commands a page may call, depending on its origin, its window and whether it is the
 * top document. The authority is built once and then only read; most decisions go through
 * check_command with a caller made up by the test, and one test goes through the hook the shell
 * uses. The first tests fix the size and order of the grant table, the next ones the decisions
 * drawn from it. The last ones cover the scope values handed back with an allowed command and the
 * catalogue that the app's own commands are expanded from.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "context/access_authority.h"
#include "context/access_check.h"
#include "context/deployment.h"

namespace desktop::context {
namespace {

namespace dep = deployment;

// Built on the first call and shared read-only by the tests, so a test that needs a different
// table works on a copy. The check inside is an EXPECT because a fatal ASSERT cannot be used in a
// lambda that returns a value.
const AccessAuthority& authority() {
  static const AccessAuthority a = [] {
    auto built = make_access_authority();
    EXPECT_TRUE(built.ok()) << built.error();
    return std::move(*built);
  }();
  return a;
}

// Uses the one label for both window and webview. The defaults describe the top document of
// "main", so a call that passes only a command and an origin tests the origin alone.
bool allowed(std::string_view command, const PageOrigin& origin, std::string_view window = "main",
             bool top_level = true) {
  return check_command(authority(), command, CallerPage{window, window, origin, top_level}).ok();
}

// Joins the parts without checking them, which lets the tests slip user info, ports or odd endings
// in with the host.
std::string https(std::string_view host, std::string_view rest = "/") {
  return "https://" + std::string(host) + std::string(rest);
}

TEST(PageAccessPolicy, TableHasTheResolvedShapeOfTheThreeGrants) {
  const auto& policy = authority().allowed;
  std::size_t entries = 0, local = 0;
  // Maps the length of a grant list to the number of commands with a list of that length.
  std::map<std::size_t, int> keys_by_list_length;
  for (const auto& [key, list] : policy) {
    entries += list.size();
    ++keys_by_list_length[list.size()];
    for (const auto& grant : list) {
      local += grant.context.local;
      // With "main" as the only window and no webviews listed, a grant can match through the
      // window label alone.
      EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
    }
  }
  EXPECT_EQ(policy.size(), 136u);
  EXPECT_EQ(entries, 1279u);
  EXPECT_EQ(local, 170u);
  // The numbers tie up with the totals above: 4 + 25 + 78 + 28 + 1 = 136 commands, and 2x4 + 7x25
  // + 8x78 + 16x28 + 24x1 = 1279 entries. A changed grant therefore usually shows in several of
  // these checks at once.
  EXPECT_EQ(keys_by_list_length,
            (std::map<std::size_t, int>{{2, 4}, {7, 25}, {8, 78}, {16, 28}, {24, 1}}));
  EXPECT_TRUE(authority().denied.empty());
  EXPECT_TRUE(authority().global_scopes.empty());
  EXPECT_TRUE(authority().app_has_own_catalogue);
}

TEST(PageAccessPolicy, EntriesOfOneKeyStandInGrantOrder) {
  const auto& own = authority().allowed.at("start_mixed_capture");
  std::vector<std::string> sources;
  for (const auto& g : own)
    sources.push_back(g.context.local ? "local" : g.context.remote->source());
  // The local entry comes first, then localhost on any port, then one https entry per web host in
  // the order of kWebHosts.
  std::vector<std::string> expected = {"local", "http://localhost:*"};
  for (auto host : dep::kWebHosts) expected.push_back("https://" + std::string(host));
  EXPECT_EQ(sources, expected);

  const auto& execute = authority().allowed.at("plugin:shell|execute");
  ASSERT_EQ(execute.size(), 8u);
  // The list for execute has one entry more than the app's own commands, the wildcard for tunnel
  // hosts, placed just before the production host.
  EXPECT_EQ(execute[6].context.remote->source(),
            "https://*." + std::string(dep::kTunnelShareDomain));
  EXPECT_EQ(execute[7].context.remote->source(), "https://" + std::string(dep::kWebHostProduction));
  for (const auto& g : execute) EXPECT_EQ(g.scope_id, 2u);

  // Two runs of open: unscoped first, then scope 1.
  const auto& open = authority().allowed.at("plugin:shell|open");
  ASSERT_EQ(open.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(open[i].scope_id, i < 8 ? std::nullopt : std::optional<std::uint64_t>(1)) << i;
  }
}

// The origin matrix: (own command, component command, updater command) for each kind of page.
TEST(PageAccessPolicy, OriginMatrix) {
  // `own` stands for the app's own commands, `component` for plugin commands other than the
  // updater's, and `updater` for those of the updater, which only a local page may call.
  struct Row {
    std::string name;
    PageOrigin origin;
    bool own, component, updater;
  };
  // Localhost is granted over plain http on any port but not over https. Tunnel hosts, at any
  // depth of subdomain, get the component commands but not the app's own.
  std::vector<Row> rows = {
      {"local page", PageOrigin::local_page(), true, true, true},
      {"dev server", PageOrigin::remote("http://localhost:1420/"), true, true, false},
      {"localhost other port", PageOrigin::remote("http://localhost:5173/a?b#c"), true, true,
       false},
      {"localhost default port", PageOrigin::remote("http://localhost/"), true, true, false},
      {"https on localhost", PageOrigin::remote("https://localhost/"), false, false, false},
      {"https on localhost with port", PageOrigin::remote("https://localhost:1420/"), false, false,
       false},
      {"tunnel host", PageOrigin::remote(https("abc." + std::string(dep::kTunnelShareDomain))),
       false, true, false},
      {"deep tunnel host",
       PageOrigin::remote(https("a.b." + std::string(dep::kTunnelShareDomain), "/x?y")), false,
       true, false},
      {"unknown host", PageOrigin::remote("https://unknown.example/"), false, false, false},
  };
  // Path, query and fragment play no part in the decision, while the scheme does: the same host
  // over http loses everything.
  for (auto host : dep::kWebHosts) {
    rows.push_back({std::string(host), PageOrigin::remote(https(host)), true, true, false});
    rows.push_back({std::string(host) + " deep path",
                    PageOrigin::remote(https(host, "/meetings/42?tab=notes#top")), true, true,
                    false});
    rows.push_back({std::string(host) + " over http",
                    PageOrigin::remote("http://" + std::string(host) + "/"), false, false, false});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(allowed("start_mixed_capture", r.origin), r.own);
    EXPECT_EQ(allowed("webdriver_callback", r.origin), r.own);
    EXPECT_EQ(allowed("plugin:log|log", r.origin), r.component);
    EXPECT_EQ(allowed("plugin:window|is_fullscreen", r.origin), r.component);
    EXPECT_EQ(allowed("plugin:shell|execute", r.origin), r.component);
    EXPECT_EQ(allowed("plugin:updater|check", r.origin), r.updater);
    EXPECT_EQ(allowed("plugin:updater|download_and_install", r.origin), r.updater);
  }
}

TEST(PageAccessPolicy, RefusalIsTheExactTextWithTheCommandAsNamed) {
  auto unknown = PageOrigin::remote("https://unknown.example/");
  auto r = check_command(authority(), "start_mixed_capture", {"main", "main", unknown, true});
  ASSERT_FALSE(r.ok());
  // The text is the same whether the origin is unknown, as here, or is granted other commands but
  // not this one, as with the updater below. The command appears in it exactly as the caller gave
  // it.
  EXPECT_EQ(r.error(), "Command start_mixed_capture not allowed by ACL");
  auto prod = PageOrigin::remote(https(dep::kWebHostProduction));
  auto u = check_command(authority(), "plugin:updater|check", {"main", "main", prod, true});
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), "Command plugin:updater|check not allowed by ACL");
}

// Hosts and URLs that only look like a granted origin.
TEST(PageAccessPolicy, LookalikeOriginsAreRefused) {
  const std::string prod(dep::kWebHostProduction);
  const std::string tunnel(dep::kTunnelShareDomain);
  const std::vector<std::string> urls = {
      https("evil-" + prod),
      https(prod + ".evil"),
      https(prod + ".evil.example"),
      https("evil" + prod),
      https(prod + "."),
      https(prod + "@evil.example"),
      https(prod + ":443@evil.example"),
      https("granted:pw@evil.example", "/" + prod),
      "https://" + prod + ":8443/",
      "https://evil.example/?https://" + prod,
      "https://evil.example/#" + prod,
      "https://evil.example/" + prod,
      https(tunnel),  // the share domain itself is no share host
      https("evil" + tunnel),
      https("abc." + tunnel + ".evil"),
      "http://abc." + tunnel + "/",
      "http://localhost.evil:1420/",
      "http://evil-localhost:1420/",
      "http://127.0.0.1:1420/",
      "http://localhost@evil.example:1420/",
      "ws://localhost:1420/",
      "file:///etc/passwd",
      "data:text/html,hi",
      "about:blank",
      "https://" + prod + "%2Eevil.example/",
      "https://" + prod + "\\@evil.example/",
      "not a url",
      "",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(allowed("get_version", PageOrigin::remote(url)));
    // The component command is needed for the tunnel look-alikes. Real tunnel hosts are refused
    // the app's own commands too, so get_version alone would prove nothing there.
    EXPECT_FALSE(allowed("plugin:deep-link|get_current", PageOrigin::remote(url)));
  }
}

TEST(PageAccessPolicy, SpellingsOfAGrantedOriginAreAdmitted) {
  const std::string prod(dep::kWebHostProduction);
  std::string upper = prod;
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // These are the same origin written differently: 443 is the default port of https, scheme and
  // host ignore case, and user info is not part of the origin. Compare the refused list, where
  // port 8443 and a granted name before the "@" fail.
  for (const auto& url : {https(prod, ":443/"), https(upper), https("user@" + prod),
                          "HTTPS://" + prod + "/x", https(prod, "")}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(allowed("get_version", PageOrigin::remote(url)));
  }
}

// The decision is taken on the page's URL at call time, not on the first page of the window.
TEST(PageAccessPolicy, GrantsFollowTheCurrentPageAfterNavigation) {
  // The window stays "main" throughout and only the URL changes. The tunnel page is refused
  // because the command is one of the app's own, and the beta host is admitted again after two
  // refusals, so an earlier answer leaves no trace.
  std::vector<std::pair<std::string, bool>> history = {
      {https(dep::kWebHostProduction), true},
      {https("abc." + std::string(dep::kTunnelShareDomain)), false},
      {"https://evil.example/", false},
      {https(dep::kWebHostBeta, "/after-redirect"), true},
  };
  for (const auto& [url, own] : history) {
    SCOPED_TRACE(url);
    EXPECT_EQ(allowed("consume_pending_auth_callback", PageOrigin::remote(url)), own);
  }
}

TEST(PageAccessPolicy, OnlyTheTopDocumentOfWindowMainMayCall) {
  // Labels are compared exactly and with case, and "*" is taken as a plain label, not as a
  // wildcard.
  for (std::string_view label : {"Main", "main2", "", "overlay", "*"}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(allowed("get_version", PageOrigin::local_page(), label));
    EXPECT_FALSE(allowed("plugin:log|log", PageOrigin::local_page(), label));
  }
  // A frame gets nothing, whatever its origin.
  EXPECT_FALSE(allowed("get_version", PageOrigin::local_page(), "main", false));
  EXPECT_FALSE(
      allowed("plugin:log|log", PageOrigin::remote(https(dep::kWebHostProduction)), "main", false));
}

TEST(PageAccessPolicy, CommandsOutsideTheTableAreRefusedEverywhere) {
  // A local page in "main" passes each group in OriginMatrix, so a refusal here comes from the key
  // itself. The list mixes well-formed plugin commands without a grant, keys with a part missing,
  // and an own command with a trailing space or in capitals: keys are neither trimmed nor
  // case-folded.
  for (std::string_view key :
       {"plugin:window|set_title", "plugin:dialog|message", "plugin:os|platform",
        "plugin:os|hostname", "plugin:store|get", "plugin:opener|open_url", "plugin:app|exit",
        "updater", "log", "log|log", "plugin:log", "plugin:|log", "start_mixed_capture ",
        "START_MIXED_CAPTURE"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(allowed(key, PageOrigin::local_page()));
  }
}

TEST(PageAccessPolicy, DuplicateWindowGrantsChangeNoDecision) {
  AccessAuthority trimmed;
  trimmed.allowed = authority().allowed;
  trimmed.scopes = authority().scopes;
  auto& title = trimmed.allowed.at("plugin:window|title");
  // Keeps the first eight entries and drops the rest; the list must hold at least eight for this
  // to be valid. Only ok() is compared below, because the number of matching grants may well
  // differ.
  title.erase(title.begin() + 8, title.end());
  for (const auto& origin : {PageOrigin::local_page(), PageOrigin::remote("http://localhost:9/"),
                             PageOrigin::remote("https://unknown.example/")}) {
    CallerPage caller{"main", "main", origin, true};
    EXPECT_EQ(check_command(trimmed, "plugin:window|title", caller).ok(),
              check_command(authority(), "plugin:window|title", caller).ok());
  }
}

// The hook the shell calls, fed with the shell's own view of the caller.
TEST(PageAccessPolicy, ShellHookDecidesOnTheShellsCaller) {
  // The hook gets an authority of its own through a shared pointer to const, independent of the
  // one behind authority().
  auto hook = make_access_check(std::make_shared<const AccessAuthority>(*make_access_authority()));
  auto caller = [](std::string url, std::string window = "main") {
    return shell::Caller{window, window, shell::PageOrigin::from_url(std::move(url)), "doc"};
  };
  const std::string execute = shell::component_command_key("shell", "execute");
  const std::string check = shell::component_command_key("updater", "check");
  EXPECT_TRUE(hook(check, caller("app://localhost/index.html")).ok());
  EXPECT_EQ(hook(check, caller("app://evil/")).error(), shell::not_allowed_error(check));
  EXPECT_EQ(hook(check, caller(https(dep::kWebHostProduction))).error(),
            shell::not_allowed_error(check));
  EXPECT_FALSE(hook("get_version", caller("app://localhost/", "overlay")).ok());
  // On success the hook hands back the allowed scope values of the command, which for execute is
  // the single entry of scope 2.
  auto scoped = hook(execute, caller(https(dep::kWebHostDev)));
  ASSERT_TRUE(scoped.ok());
  // nlohmann::json keeps object keys sorted by default, so the dumped text is stable and can be
  // compared as a string.
  EXPECT_EQ(nlohmann::json(*scoped).dump(),
            R"([{"args":true,"cmd":"open","name":"open","sidecar":false}])");
}

TEST(CommandScopes, ExecuteAndOpenCarryTheirScopeValues) {
  const auto& scopes = authority().scopes;
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes.count(0), 0u);
  EXPECT_EQ(scopes.count(3), 0u);
  EXPECT_EQ(nlohmann::json(scopes.at(2).allowed).dump(),
            R"([{"args":true,"cmd":"open","name":"open","sidecar":false}])");
  ASSERT_EQ(scopes.at(1).allowed.size(), 5u);
  // The dump is JSON text, where the backslash is written twice. The value itself holds only one,
  // which is why its length below is 30.
  EXPECT_EQ(scopes.at(1).allowed[0].dump(),
            R"({"sidecar":false,"validator":"^x-apple\\.systempreferences:.*"})");
  EXPECT_EQ(scopes.at(1).allowed[0]["validator"].get<std::string>().size(), 30u);
  std::vector<std::string> validators;
  for (const auto& v : scopes.at(1).allowed) validators.push_back(v["validator"]);
  EXPECT_EQ(validators,
            (std::vector<std::string>{R"(^x-apple\.systempreferences:.*)", "^ms-settings:.*",
                                      "^https?://.+", "^kestrum://.*", "^mailto:.*"}));
  EXPECT_TRUE(scopes.at(1).denied.empty() && scopes.at(2).denied.empty());

  auto prod = PageOrigin::remote(https(dep::kWebHostProduction));
  auto exec = check_command(authority(), "plugin:shell|execute", {"main", "main", prod, true});
  ASSERT_TRUE(exec.ok());
  // Of the eight entries for execute only the one for the production host matches this page; the
  // result lists matching grants, not the whole list.
  EXPECT_EQ(exec->grants.size(), 1u);
  EXPECT_EQ(exec->scope.allowed, scopes.at(2).allowed);
  auto open = check_command(authority(), "plugin:shell|open", {"main", "main", prod, true});
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->grants.size(), 2u);  // the unscoped entry and the scope-1 entry
  // The unscoped entry adds nothing to the merged scope, so what remains is exactly scope 1.
  EXPECT_EQ(open->scope.allowed, scopes.at(1).allowed);
  auto fs = check_command(authority(), "plugin:window|is_fullscreen", {"main", "main", prod, true});
  ASSERT_TRUE(fs.ok());
  EXPECT_EQ(fs->grants.size(), 3u);
  // An empty scope does not mean a refusal: three grants match here and none of them brings scope
  // values.
  EXPECT_TRUE(fs->scope.allowed.empty());
}

TEST(AppCatalogue, DeclaresAllowAndDenyForEveryOwnCommand) {
  const auto& acl = authority().acl;
  ASSERT_EQ(acl.size(), 20u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : acl) keys.push_back(k);
  // The keys come sorted, and "_" (0x5F) sorts before the lower-case letters (from 0x61), which
  // puts the app's own entry first.
  EXPECT_EQ(keys.front(), "__app-acl__");
  EXPECT_EQ(keys.back(), "updater");

  const auto& app = acl.at("__app-acl__");
  EXPECT_FALSE(app.default_set);
  EXPECT_FALSE(app.global_scope_schema);
  ASSERT_EQ(app.permissions.size(), 50u);
  EXPECT_EQ(app.permissions.begin()->first, "allow-ack-navigation-intent");
  EXPECT_EQ(app.permissions.rbegin()->first, "deny-webdriver-callback");
  // 25 allow and 25 deny permissions make the 50. In sorted order the last allow has index 24 and
  // the first deny index 25.
  EXPECT_EQ(std::next(app.permissions.begin(), 24)->first.substr(0, 6), "allow-");
  EXPECT_EQ(std::next(app.permissions.begin(), 25)->first.substr(0, 5), "deny-");
  for (const auto& [id, p] : app.permissions) {
    SCOPED_TRACE(id);
    EXPECT_EQ(p.identifier, id);
    EXPECT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u);
    // Together with the line above, this means that a permission names one command, on the side
    // its prefix tells.
    EXPECT_EQ(id.starts_with("allow-"), p.allowed_commands.size() == 1);
    EXPECT_FALSE(p.description || p.allowed_scope || p.denied_scope || p.platforms || p.version);
  }
  EXPECT_TRUE(app.permissions.contains("allow-set-transcript-write-scope"));
  // Identifiers are written with hyphens, while the command they stand for has underscores.
  EXPECT_EQ(app.permissions.at("allow-set-transcript-write-scope").allowed_commands,
            std::vector<std::string>{"set_transcript_write_scope"});

  const auto& set = app.sets.at("app-commands");
  EXPECT_EQ(set.description, "");
  ASSERT_EQ(set.permissions.size(), 25u);
  // The set keeps an order of its own. Sorted, it would begin with allow-ack-navigation-intent, as
  // the permission map does.
  EXPECT_EQ(set.permissions.front(), "allow-start-mixed-capture");
  EXPECT_EQ(set.permissions.back(), "allow-webdriver-callback");

  auto expanded = expand(app, "app-commands");
  EXPECT_TRUE(expanded.denied.empty());
  // Compared as a list, so the expansion must give the commands in the order of kOwnCommands as
  // well as the right names.
  EXPECT_EQ(expanded.allowed, std::vector<std::string>(kOwnCommands.begin(), kOwnCommands.end()));
  // Every own command in the table came from the set, and nothing else is bare.
  std::set<std::string> bare;
  for (const auto& [key, list] : authority().allowed) {
    if (!split_component_key(key)) bare.insert(key);
  }
  // Compared as sets, because only membership counts here. An own command without a grant fails
  // this check, and so does a bare key in the table that the set does not name.
  EXPECT_EQ(bare, std::set<std::string>(expanded.allowed.begin(), expanded.allowed.end()));
}

}  // namespace
}  // namespace desktop::context
