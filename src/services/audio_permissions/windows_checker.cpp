/*
 * Judges microphone access from the consent store in two steps, first the global switch and then
 * the one for desktop apps. A search for the program's own entry follows, which affects only the
 * log. Each exit after a step passes through verdict, which logs the outcome and maps it to a
 * status. describe_microphone_apps separately lists the store's entries for the trace log.
 */
#include "services/audio_permissions/windows_checker.h"

#include <fmt/format.h>

#include "runtime/log.h"

namespace desktop::services::audio_permissions {
namespace {

constexpr std::string_view kTarget = "desktop_lib::services::audio_permissions::windows_checker";

// Four outcomes but two statuses: the first two mean denied, the last two granted. They stay
// separate so that the log tells the reason.
enum class Outcome { GlobalOff, DesktopOff, NotRequested, EntryFound };

PermissionStatus verdict(Outcome outcome) {
  switch (outcome) {
    case Outcome::GlobalOff:
      log::info(kTarget, "Global microphone permission is disabled");
      return PermissionStatus::denied();
    case Outcome::DesktopOff:
      log::info(kTarget, "Desktop apps microphone permission is disabled");
      return PermissionStatus::denied();
    case Outcome::NotRequested:
      log::info(kTarget, "No microphone permission requested yet - Windows allows by default");
      return PermissionStatus::all_granted();
    case Outcome::EntryFound:
      break;
  }
  log::info(kTarget, "All audio permissions granted (Windows - mic only)");
  return PermissionStatus::all_granted();
}

// One of the two values is enough, so an entry with a start but no stop counts too.
bool has_usage_times(const platform::ConsentKey& key) {
  return key.read_u64("LastUsedTimeStart") || key.read_u64("LastUsedTimeStop");
}

}  // namespace

PermissionStatus WindowsPermissionChecker::check_permissions() {
  log::debug(kTarget, "Checking Windows audio permissions for app: {}", app_name_);
  {
    auto store = store_->open_current_user(kMicrophoneConsentStore);
    if (!store) {
      log::error(kTarget, "Global microphone registry key not found - permission denied");
      return verdict(Outcome::GlobalOff);
    }
    // A store without a readable "Value" counts as "Allow", so only a different text turns access
    // off here. The comparison is exact, including case.
    if (store.value()->read_string("Value").value_or("Allow") != "Allow") {
      return verdict(Outcome::GlobalOff);
    }
  }
  {
    auto store = store_->open_current_user(kMicrophoneConsentStore);
    if (!store) {
      log::error(kTarget, "Desktop apps microphone registry key not found - permission denied");
      return verdict(Outcome::DesktopOff);
    }
    auto non_packaged = store.value()->open_subkey("NonPackaged");
    if (!non_packaged) {
      log::debug(kTarget,
                 "NonPackaged microphone registry key not found - treating as allowed (Windows "
                 "default)");
      return verdict(Outcome::NotRequested);
    }
    // The default is the reverse of the global switch: once the NonPackaged key exists, a missing
    // "Value" counts as "Deny". A missing key was already treated as allowed above.
    if (non_packaged.value()->read_string("Value").value_or("Deny") != "Allow") {
      return verdict(Outcome::DesktopOff);
    }
  }
  // Both switches allow: look for our own entry, for the log only.
  auto store = store_->open_current_user(kMicrophoneConsentStore);
  if (!store) {
    log::debug(kTarget, "Microphone consent store not found - global permission disabled");
    return verdict(Outcome::NotRequested);
  }
  auto non_packaged = store.value()->open_subkey("NonPackaged");
  if (!non_packaged) {
    log::debug(kTarget, "No NonPackaged microphone apps found");
    return verdict(Outcome::NotRequested);
  }
  for (const auto& name : non_packaged.value()->subkey_names()) {
    // A substring match, so the key name may hold more than the application name. Names that could
    // not be read are skipped.
    if (!name || name->find(app_name_) == std::string::npos) continue;
    log::debug(kTarget, "Found registry entry for our app: {}", *name);
    auto entry = non_packaged.value()->open_subkey(*name);
    // An entry that cannot be opened, or that has no usage times, does not end the search; a later
    // key may still match.
    if (!entry) continue;
    if (has_usage_times(*entry.value())) {
      log::debug(kTarget, "App has microphone permission entry in registry");
      return verdict(Outcome::EntryFound);
    }
  }
  log::debug(kTarget, "No registry entry found for app: {}", app_name_);
  return verdict(Outcome::NotRequested);
}

Result<PermissionStatus> WindowsPermissionChecker::ensure_permissions() {
  log::debug(kTarget, "Ensuring Windows audio permissions...");
  return check_permissions();
}

void WindowsPermissionChecker::describe_microphone_apps() {
  // Leaves before touching the store when nobody would see the line.
  if (!log::enabled(log::Level::Trace, kTarget)) return;
  auto store = store_->open_current_user(kMicrophoneConsentStore);
  if (!store) {
    log::trace(kTarget, "Failed to open microphone consent store: {}", store.error());
    return;
  }
  std::vector<std::string> entries;
  if (auto non_packaged = store.value()->open_subkey("NonPackaged")) {
    for (const auto& name : non_packaged.value()->subkey_names()) {
      if (!name) continue;
      auto entry = non_packaged.value()->open_subkey(*name);
      // Desktop entries are listed only with usage times; the packaged ones below are listed by
      // name alone.
      if (entry && has_usage_times(*entry.value())) entries.push_back("NonPackaged:" + *name);
    }
  }
  for (const auto& name : store.value()->subkey_names()) {
    // NonPackaged is a sibling of the packaged entries but holds the desktop ones, so it is not an
    // app itself.
    if (name && *name != "NonPackaged") entries.push_back("Packaged:" + *name);
  }
  log::trace(kTarget, "Apps with microphone permissions ({}): {}", entries.size(),
             fmt::join(entries, ", "));
}

}  // namespace desktop::services::audio_permissions
