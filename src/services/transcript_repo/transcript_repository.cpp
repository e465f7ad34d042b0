/*
 * Turns a repository error into text by its kind alone, so a text set on NotRunning, for example,
 * is left out.
 */
#include "services/transcript_repo/transcript_repository.h"

#include <fmt/format.h>

namespace desktop::services::transcript_repo {

std::string debug_text(const TranscriptRepositoryError& error) {
  using Kind = TranscriptRepositoryError::Kind;
  switch (error.kind) {
    case Kind::SaveFailed:
      // `:?` quotes and escapes the text, so a line break inside it shows as `\n`.
      return fmt::format("SaveFailed({:?})", error.text);
    case Kind::RetrieveFailed:
      return fmt::format("RetrieveFailed({:?})", error.text);
    case Kind::NotInitialized:
      return "NotInitialized";
    case Kind::AlreadyRunning:
      return "AlreadyRunning";
    case Kind::NotRunning:
      return "NotRunning";
    case Kind::InvalidConfig:
      return fmt::format("InvalidConfig({:?})", error.text);
    case Kind::Internal:
      break;
  }
  // A kind outside the enumerators ends up here too.
  return fmt::format("Internal({:?})", error.text);
}

}  // namespace desktop::services::transcript_repo
