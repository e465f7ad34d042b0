// The local speech server as the program's speech client meets it: nothing before audio, the
// closing metadata the protocol's clients require, known utterances answered with their text
// and any other speech with words heard by pocketsphinx, each on its own channel.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "fakes/signals.h"
#include "fakes/fake_speech_server.h"
#include "platform/linux/beast_speech_client.h"
#include "runtime/runtime.h"

namespace desktop::platform::linux {
namespace {

using namespace std::chrono_literals;
using fakes::FakeSpeechServer;
using nlohmann::json;

// Limits the opening and each single read, not the whole exchange, so a long stream may take
// longer in all.
constexpr auto kWait = 30s;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // Two digits and the closing null. The width of two keeps a leading zero: byte 10 becomes
    // "0a", and the 32 bytes of the digest give 64 characters.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// Speech by espeak-ng at 16 kHz (sox converts), empty without them.
std::vector<float> spoken(const std::string& voice, const std::string& text) {
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("hearing-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto raw = (dir / "raw.wav").string(), wav = (dir / "16k.wav").string();
  // The voice goes in unquoted so that it can hold several options, as "-v en -p 40" does. The
  // text stands in single quotes and so must not contain one itself.
  const std::string cmd = "espeak-ng " + voice + " -w '" + raw + "' '" + text + "' && sox '" + raw +
                          "' -r 16000 -b 16 '" + wav + "' 2>/dev/null";
  // The `&&` in the command makes a failure of either tool a non-zero status, which becomes the
  // empty vector the tests check for. The samples are in memory before the directory goes.
  auto out = std::system(cmd.c_str()) == 0 ? testing::read_wav(wav).samples : std::vector<float>{};
  std::filesystem::remove_all(dir);
  return out;
}

class Hearing : public ::testing::Test {
 protected:
  // Must come before an exchange, which takes the address to connect to from `server_`.
  void serve(FakeSpeechServer::Options options) {
    server_ = std::make_unique<FakeSpeechServer>(std::move(options));
    ASSERT_TRUE(server_->start());
  }

  // Streams `chunks`, ends the source, and answers every message received.
  template <class Session>
  std::vector<SpeechItem> exchange_items(const std::vector<SpeechChunk>& chunks) {
    auto built = make_beast_speech_client_builder(clock_)->build(server_->base_url("/"), {});
    EXPECT_TRUE(built.ok());
    if (!built.ok()) return {};
    // Room for every chunk and eight more, so the `try_send` calls below never find the channel
    // full, however slowly the client reads: three chunks get a capacity of 11.
    auto [tx, rx] = runtime::channel<SpeechChunk>(chunks.size() + 8);
    // The client and the source are parameters, not captures, because a coroutine keeps its
    // parameters in its own frame, while captures stay behind in the lambda object.
    auto task = [](std::shared_ptr<SpeechClient> c,
                   SpeechAudioSource a) -> boost::asio::awaitable<std::optional<SpeechOpen>> {
      const Session session;  // the lazy open refers to it until it is awaited
      auto opening = c->open(session, std::move(a));
      co_return co_await std::move(opening);
    };
    auto handle = runtime_.spawn(task(*built, std::move(rx)));
    auto opened = handle.wait_for(kWait);
    EXPECT_TRUE(opened.ok() && opened.value()->ok())
        << (!opened.ok()
                ? "task " + std::to_string(int(opened.error().kind)) + ": " + opened.error().message
            : !opened.value()->ok() ? opened.value()->error().debug
                                    : "");
    // The expectation above records a failure but does not stop, so this return keeps the code
    // below from using a connection that was never opened.
    if (!opened.ok() || !opened.value()->ok()) return {};
    SpeechOpen open = std::move(*std::move(opened).value());
    // A borrowed pointer: `open` owns the connection and has to stay alive until the last read is
    // done.
    auto* connection = open->get();
    for (const auto& c : chunks) EXPECT_TRUE(tx.try_send(SpeechChunk(c)).ok());
    // Assigning an empty sender drops the one that fed the channel, and that ends the audio
    // source. The closing messages depend on it, so it has to happen before the reading loop.
    tx = {};
    std::vector<SpeechItem> out;
    for (;;) {
      auto next = [](SpeechConnection* c) -> boost::asio::awaitable<std::optional<SpeechItem>> {
        auto item = c->next();
        co_return co_await std::move(item);
      };
      // An empty item is the normal end of the stream. An error, or a wait longer than `kWait`,
      // ends the loop as well, and the caller then gets what had arrived so far.
      auto item = runtime_.block_on(next(connection), kWait);
      if (!item.ok() || !item.value()) break;
      out.push_back(std::move(*item.value()));
    }
    return out;
  }

  // Notes: 20 ms chunks of 16-bit stereo; the messages as JSON.
  std::vector<json> exchange(const std::vector<SpeechChunk>& chunks) {
    // Items that hold something other than a `NovaMessage` are left out, so the sizes the tests
    // check count just these messages.
    std::vector<json> out;
    for (const auto& item : exchange_items<NovaSession>(chunks))
      if (auto* m = std::get_if<NovaMessage>(&item)) out.push_back(json::parse(m->json));
    return out;
  }

  // 16-bit interleaved chunks of 20 ms from one or two channels (the shorter padded).
  static std::vector<SpeechChunk> chunks(std::vector<float> left,
                                         std::optional<std::vector<float>> right = std::nullopt) {
    // Without a right channel the left one alone sets the length, and nothing is padded.
    const std::size_t n = std::max(left.size(), right ? right->size() : 0);
    left.resize(n, 0.0f);
    if (right) right->resize(n, 0.0f);
    std::vector<SpeechChunk> out;
    // 320 samples at 16 kHz are 20 ms: 640 bytes for one channel, 1280 for two. The last chunk may
    // be shorter; 700 samples give chunks of 320, 320 and 60.
    for (std::size_t at = 0; at < n; at += 320) {
      SpeechChunk c;
      for (std::size_t i = at; i < std::min(n, at + 320); ++i)
        for (float s :
             right ? std::vector<float>{left[i], (*right)[i]} : std::vector<float>{left[i]}) {
          // Clamping comes before scaling, so that a sample of 1.5 becomes 32767 and does not wrap
          // round to a negative value. The low byte goes first: 0.5 gives 16384, sent as 00 40 in
          // hex.
          auto v = std::int16_t(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
          c.push_back(std::uint8_t(v & 0xff));
          c.push_back(std::uint8_t((v >> 8) & 0xff));
        }
      out.push_back(std::move(c));
    }
    return out;
  }

  // Members are destroyed in reverse order: the server first, then the runtime with its threads,
  // and the clock last.
  std::shared_ptr<runtime::Clock> clock_ = std::make_shared<runtime::SystemClock>();
  runtime::Runtime runtime_{runtime::RuntimeOptions{.name = "hearing-it", .threads = 2}};
  std::unique_ptr<FakeSpeechServer> server_;
};

TEST_F(Hearing, NothingIsAnsweredBeforeAudioAndTheMetadataNamesTheAudio) {
  FakeSpeechServer::Options options;
  options.result_every = 3;  // a placeholder result after every third chunk, none before
  serve(options);
  // Three chunks of silence on two channels: the third brings the one placeholder result, and the
  // end of the audio brings the metadata, hence two messages.
  auto sent = chunks(std::vector<float>(320 * 3, 0.0f), std::vector<float>(320 * 3, 0.0f));
  auto messages = exchange(sent);
  ASSERT_EQ(messages.size(), 2u) << json(messages).dump();
  EXPECT_EQ(messages[0]["type"], "Results");
  const auto& metadata = messages[1];
  EXPECT_EQ(metadata["type"], "Metadata");
  std::string audio;
  // The hash covers the raw bytes in the order they were sent, both channels interleaved, as if
  // the chunks were one block of 3840 bytes.
  for (const auto& c : sent) audio.append(c.begin(), c.end());
  EXPECT_EQ(metadata["sha256"], sha256_hex(audio));
  ASSERT_TRUE(metadata["created"].is_string());
  EXPECT_TRUE(std::regex_match(metadata["created"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << metadata["created"];
  // 960 samples per channel at 16000 a second make 0.06 s; the second channel does not double it.
  EXPECT_NEAR(metadata["duration"].get<double>(), 0.06, 1e-9);
}

TEST_F(Hearing, KnownUtterancesKeepTheirTextAndOtherSpeechIsHeardOnItsChannel) {
  if (!fakes::SpeechDecoder::available()) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  const std::string known_text = "Good morning, thanks for joining the planning call.";
  auto known = spoken("-v en -p 40", known_text);
  auto other = spoken("-v en-us -s 130", "I want to go home now.");
  ASSERT_FALSE(known.empty() || other.empty()) << "espeak-ng and sox are needed for this test";

  FakeSpeechServer::Options options;
  // The server is given the very samples that are streamed later, together with their text and
  // rate.
  options.recognise = {{known_text, known, 16000}};
  options.hear_speech = true;
  serve(options);
  // the microphone (0) says what nobody was told of, the system audio (1) the known line
  std::vector<float> mic(16000, 0.0f), system(16000 / 2, 0.0f);
  // The microphone has one second of silence before its speech and the system audio half a second,
  // so the two utterances overlap in time and must be told apart by channel.
  mic.insert(mic.end(), other.begin(), other.end());
  system.insert(system.end(), known.begin(), known.end());
  mic.resize(mic.size() + 16000, 0.0f);
  auto messages = exchange(chunks(mic, system));

  std::vector<json> finals[2];
  bool interim_first[2] = {false, false};
  for (const auto& m : messages) {
    if (m["type"] != "Results") continue;
    const int ch = m["channel_index"][0];
    // An interim result counts just while its channel has no final yet; one that comes after the
    // final leaves the flag as it was.
    if (!m["is_final"] && finals[ch].empty()) interim_first[ch] = true;
    if (m["is_final"]) finals[ch].push_back(m);
  }
  ASSERT_EQ(finals[1].size(), 1u) << json(messages).dump();
  EXPECT_EQ(finals[1][0]["channel"]["alternatives"][0]["transcript"], known_text);
  ASSERT_FALSE(finals[0].empty()) << json(messages).dump();
  EXPECT_TRUE(interim_first[0]) << "interim results go before the final";
  for (const auto& f : finals[0]) {
    const auto& alternative = f["channel"]["alternatives"][0];
    EXPECT_NE(alternative["transcript"], known_text);
    EXPECT_EQ(alternative["transcript"].get<std::string>().find("Speech"), std::string::npos);
    ASSERT_FALSE(alternative["words"].empty());
    for (const auto& w : alternative["words"]) {
      // Times run from the start of the stream, not of the utterance, which would put them near
      // zero. The limit of 0.7 allows a word to be placed up to 0.3 s early.
      EXPECT_GE(w["start"].get<double>(), 0.7) << w;  // the speech starts at 1 s
      EXPECT_LE(w["end"].get<double>(), double(mic.size()) / 16000) << w;
    }
    EXPECT_GE(f["start"].get<double>(), 0.7);
  }
}

// Voice mode's turns: the first guess opens the turn, later ones update it, the final ends it.
TEST_F(Hearing, TurnsOfVoiceModeAreHeardAsTheyGoOn) {
  if (!fakes::SpeechDecoder::available()) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  auto speech = spoken("-v en-us -s 130", "I want to go home now.");
  ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed for this test";
  FakeSpeechServer::Options options;
  options.hear_speech = true;
  serve(options);
  std::vector<float> mono(16000, 0.0f);
  mono.insert(mono.end(), speech.begin(), speech.end());
  mono.resize(mono.size() + 16000, 0.0f);

  std::vector<FluxTurnInfo> turns;
  // The result is unpacked twice, since `FluxMessage` is itself a variant and turn information is
  // one of its alternatives.
  for (const auto& item : exchange_items<FluxSession>(chunks(mono)))
    if (auto* m = std::get_if<FluxMessage>(&item))
      if (auto* t = std::get_if<FluxTurnInfo>(m)) turns.push_back(*t);
  // The opening and the end have to be separate events. With exactly two turns the loop below has
  // nothing to check, and its `i + 1` form avoids subtracting from an unsigned size.
  ASSERT_GE(turns.size(), 2u);
  EXPECT_EQ(turns.front().event, FluxTurnEvent::StartOfTurn);
  EXPECT_EQ(turns.back().event, FluxTurnEvent::EndOfTurn);
  for (std::size_t i = 1; i + 1 < turns.size(); ++i)
    EXPECT_EQ(turns[i].event, FluxTurnEvent::Update) << i;
  EXPECT_FALSE(turns.back().transcript.empty());
  EXPECT_FALSE(turns.back().words.empty());
  EXPECT_GE(turns.back().audio_window_start, 0.7);
  // One utterance must stay one turn: a pause between words that split it would show up as a
  // higher index.
  for (const auto& t : turns) EXPECT_EQ(t.turn_index, 0u);
}

}  // namespace
}  // namespace desktop::platform::linux
