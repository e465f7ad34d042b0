// Where a real-time player stood still, from its own record of how far it had played when.
#pragma once

#include <utility>
#include <vector>

namespace desktop::fakes {

// A stretch where the wall clock ran a quarter of a second ahead of the player, merged with the
// next when it follows within a second: only the machine or the audio server stops a player at
// a real-time priority (a busy machine was seen to stop it, the server and the program together
// for up to 1.6 s), never the program under test.
struct PlayerStall {
  double from = 0.0, to = 0.0;  // on the timeline
  double secs = 0.0;            // how far the wall clock ran ahead in it
  double wall_from = 0.0, wall_to = 0.0;
};

// `played`: (timeline seconds reached, wall-clock seconds), in the order they were noted.
inline std::vector<PlayerStall> player_stalls(
    const std::vector<std::pair<double, double>>& played) {
  std::vector<PlayerStall> out;
  for (std::size_t i = 1; i < played.size(); ++i) {
    const auto& [from, began] = played[i - 1];
    const auto& [to, ended] = played[i];
    const double excess = (ended - began) - (to - from);
    if (excess <= 0.25) continue;
    if (!out.empty() && began - out.back().wall_to <= 1.0) {
      out.back().to = to;
      out.back().secs += excess;
      out.back().wall_to = ended;
    } else {
      out.push_back({from, to, excess, began, ended});
    }
  }
  return out;
}

}  // namespace desktop::fakes
