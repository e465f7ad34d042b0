// The cron matcher's due times for an outside oracle to compare: reads lines of
//   START COUNT EXPRESSION        (START in seconds since the epoch)
// and answers each with the COUNT next due times after START, in seconds since the epoch,
// separated by blanks ("error: ..." when the expression does not parse). Local time is TZ's.
#include <chrono>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

#include "background_scheduler/cron.h"

int main() {
  using desktop::background_scheduler::CronExpression;
  tzset();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    long long start = 0;
    int count = 0;
    in >> start >> count;
    std::string expression;
    std::getline(in >> std::ws, expression);
    auto parsed = CronExpression::parse(expression);
    if (!parsed) {
      std::cout << "error: " << parsed.error() << '\n';
      continue;
    }
    auto at = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(start));
    std::string out;
    for (int i = 0; i < count; ++i) {
      auto next = parsed->next_after(at);
      if (!next) break;
      at = *next;
      if (!out.empty()) out += ' ';
      out += std::to_string(std::chrono::system_clock::to_time_t(at));
    }
    std::cout << out << '\n';
  }
  return 0;
}
