// The WebSocket speech client against the loopback fake speech server, over ws and wss.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "fakes/fake_speech_server.h"
#include "fakes/test_certificates.h"
#include "platform/linux/beast_speech_client.h"
#include "runtime/runtime.h"

namespace desktop::platform::linux {
namespace {

using namespace std::chrono_literals;
using fakes::FakeSpeechServer;
using fakes::SpeechConnectionRecord;
using fakes::SpeechEnding;
using fakes::SpeechResult;
using fakes::SpeechScript;

// The longest a step may take in real time before it counts as a failure. The virtual-time tests
// use it too, because the server and the runtime's threads still run in real time there.
constexpr auto kWait = 20s;
// Compared with the upgrade request as whole text, so the order of the parameters counts as much
// as their values.
constexpr std::string_view kNovaQuery =
    "model=nova-3&language=en-US&punctuate=true&multichannel=true&encoding=linear16"
    "&sample_rate=16000&channels=2&endpointing=300&interim_results=false";
constexpr std::string_view kFluxQuery = "model=flux-general-en&encoding=linear16&sample_rate=16000";

// The certificate and key are filled in for both modes, so the tls flag alone tells a ws server
// from a wss one.
FakeSpeechServer::Options server_options(bool tls) {
  FakeSpeechServer::Options o;
  o.tls = tls;
  o.cert_pem = fakes::kTestServerCertPem;
  o.key_pem = fakes::kTestServerKeyPem;
  return o;
}

// Keeps the sending end of the audio beside the connection. Dropping or clearing `audio` ends the
// source, which makes the client finish the stream, so a test that wants the stream to stay open
// has to keep this object alive.
struct Open {
  runtime::Sender<SpeechChunk> audio;
  // Starts as an error, so an open that times out reads as "not opened" instead of as a
  // connection.
  SpeechOpen connection = Err(SpeechError{"not opened"});
};

class SpeechClientItest : public ::testing::Test {
 protected:
  // A second call in the same test replaces the server, and connection indexes then start again at
  // 0. The ASSERT leaves only this helper, not the test that called it.
  void serve(bool tls) {
    server_ = std::make_unique<FakeSpeechServer>(server_options(tls));
    ASSERT_TRUE(server_->start());
  }

  // Reads clock_ at the time of the call, so a fixture that swaps the clock in its constructor
  // gets its own clock into the clients built here. A failed build is recorded as a test failure
  // and gives null.
  std::shared_ptr<SpeechClient> client(std::string base, std::optional<std::string> token = {}) {
    auto builder =
        make_beast_speech_client_builder(clock_, SpeechTrust{std::string(fakes::kTestCaPem)});
    auto built = builder->build(base, std::move(token));
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    return built.ok() ? *built : nullptr;
  }

  // Optional: a spawned task's result must be default-constructible.
  template <class Session>
  runtime::JoinHandle<std::optional<SpeechOpen>> spawn_open(std::shared_ptr<SpeechClient> c,
                                                            Session session,
                                                            SpeechAudioSource audio) {
    // The lambda captures nothing and takes all it needs as parameters. Parameters are moved into
    // the coroutine frame, while captures would live in the lambda object, which is gone once
    // spawn_open() returns and the task may still be running.
    auto task = [](std::shared_ptr<SpeechClient> c, Session s,
                   SpeechAudioSource a) -> boost::asio::awaitable<std::optional<SpeechOpen>> {
      auto opening = c->open(s, std::move(a));
      co_return co_await std::move(opening);
    };
    return runtime_.spawn(task(std::move(c), std::move(session), std::move(audio)));
  }

  // Blocks the test thread until the open ends or kWait passes. The client gets the receiving end
  // of the channel and the caller keeps the sender.
  template <class Session = NovaSession>
  Open open(std::shared_ptr<SpeechClient> c, Session session = {}) {
    // Large enough for a test to queue its audio with try_send() without waiting for the client to
    // read.
    auto [tx, rx] = runtime::channel<SpeechChunk>(6000);
    auto handle = spawn_open(std::move(c), std::move(session), std::move(rx));
    auto r = handle.wait_for(kWait);
    EXPECT_TRUE(r.ok());
    Open o;
    o.audio = std::move(tx);
    // Two layers come off here: the result of the wait, then the optional that spawn_open() adds.
    // The task has a single co_return, which gives a value, so the optional is filled whenever the
    // wait succeeded.
    if (r.ok()) o.connection = std::move(*std::move(r).value());
    return o;
  }

  // A timeout also gives nullopt, which stops drain() just as a real end does. The failed
  // expectation is what tells the two apart.
  std::optional<SpeechItem> next(SpeechConnection& c) {
    auto task = [](SpeechConnection* c) -> boost::asio::awaitable<std::optional<SpeechItem>> {
      auto item = c->next();
      co_return co_await std::move(item);
    };
    auto r = runtime_.block_on(task(&c), kWait);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : std::nullopt;
  }

  // Every item until the end; an error item is the last one.
  std::vector<SpeechItem> drain(SpeechConnection& c) {
    std::vector<SpeechItem> items;
    while (auto item = next(c)) items.push_back(std::move(*item));
    return items;
  }

  // Connections are numbered in the order the server saw them, from 0. The wait covers the
  // connection's arrival only, not its messages, and the result is a copy, so tests drain the
  // results or wait for messages before they call this.
  SpeechConnectionRecord record(std::size_t index) {
    EXPECT_TRUE(server_->wait([&](const auto& r) { return r.size() > index; }, kWait));
    return server_->connections().at(index);
  }

  std::shared_ptr<runtime::Clock> clock_ = std::make_shared<runtime::SystemClock>();
  runtime::Runtime runtime_{runtime::RuntimeOptions{.name = "speech-it", .threads = 2}};
  // Declared last and so destroyed first: the server goes before the runtime whose threads run the
  // client.
  std::unique_ptr<FakeSpeechServer> server_;
};

// Gives "(opened)" for a success, so a test that looks for an error text fails with a readable
// message if the open went through.
std::string error_of(const SpeechOpen& o) {
  return o.ok() ? "(opened)" : o.error().debug;
}

TEST(SpeechRequestId, ReadsUuidsInTheirCommonForms) {
  struct Case {
    std::string_view header;
    std::optional<std::string> id;
  };
  const std::string id = "3f2a9c4e-1b7d-4e2f-9a1c-5d6e7f8a9b0c";
  // The five accepted spellings give one and the same text, lowercase with hyphens. A header that
  // is empty or off by a single character gives no ID, and nothing is trimmed or repaired.
  const Case cases[] = {
      {"3f2a9c4e-1b7d-4e2f-9a1c-5d6e7f8a9b0c", id},
      {"3F2A9C4E-1B7D-4E2F-9A1C-5D6E7F8A9B0C", id},
      {"3f2a9c4e1b7d4e2f9a1c5d6e7f8a9b0c", id},
      {"{3f2a9c4e-1b7d-4e2f-9a1c-5d6e7f8a9b0c}", id},
      {"urn:uuid:3f2a9c4e-1b7d-4e2f-9a1c-5d6e7f8a9b0c", id},
      {"", std::nullopt},
      {"not-a-request-id", std::nullopt},
      {"3f2a9c4e-1b7d-4e2f-9a1c-5d6e7f8a9b0", std::nullopt},    // one digit short
      {"3f2a9c4e-1b7d-4e2f-9a1c-5d6e7f8a9b0g", std::nullopt},   // not hex
      {"3f2a9c4e1-b7d-4e2f-9a1c-5d6e7f8a9b0c", std::nullopt},   // hyphen misplaced
      {" 3f2a9c4e-1b7d-4e2f-9a1c-5d6e7f8a9b0c", std::nullopt},  // padded
  };
  for (const auto& c : cases) EXPECT_EQ(parse_speech_request_id(c.header), c.id) << c.header;
}

TEST(SpeechClientBuild, AcceptsWebAndSocketSchemesOnly) {
  auto builder = make_beast_speech_client_builder(std::make_shared<runtime::SystemClock>());
  for (std::string_view ok : {"ws://h/", "wss://h/x/", "http://h:1/a/", "HTTPS://h/"})
    EXPECT_TRUE(builder->build(ok, std::nullopt).ok()) << ok;
  for (std::string_view bad : {"ftp://h/", "h/listen", "", "ws:///path"})
    EXPECT_FALSE(builder->build(bad, std::nullopt).ok()) << bad;
}

// The parameter goes straight to serve() as its tls flag, so each test body runs once over ws and
// once over wss.
class OverBothTransports : public SpeechClientItest, public ::testing::WithParamInterface<bool> {};

TEST_P(OverBothTransports, UpgradeCarriesTheListenTargetAndTheTokenWhenThereIsOne) {
  serve(GetParam());
  struct Case {
    bool flux;
    std::optional<std::string> token;
    std::string path;
  };
  const Case cases[] = {
      {false, "secret-token", "/transcription/notes/v1/listen?"},
      {false, std::nullopt, "/transcription/notes/v1/listen?"},
      {true, "secret-token", "/transcription/chat/v2/listen?"},
      {true, std::nullopt, "/transcription/chat/v2/listen?"},
  };
  // One server takes all four connections, so connection i belongs to case i. The ASSERT on the
  // open stops the loop before a failed case could shift that pairing.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto base = server_->base_url(c.flux ? "/transcription/chat/" : "/transcription/notes/");
    auto o = c.flux ? open(client(base, c.token), FluxSession{})
                    : open(client(base, c.token), NovaSession{});
    ASSERT_TRUE(o.connection.ok()) << error_of(o.connection);
    auto r = record(i);
    // The client adds the version and "listen" to the base path according to the session type. A
    // base of /transcription/chat/ with a FluxSession becomes /transcription/chat/v2/listen?
    // followed by kFluxQuery.
    EXPECT_EQ(r.target, c.path + std::string(c.flux ? kFluxQuery : kNovaQuery)) << i;
    // Without a token the header must be missing altogether, not present and empty.
    EXPECT_EQ(r.header("Authorization"),
              c.token ? std::optional<std::string>("Bearer " + *c.token) : std::nullopt)
        << i;
    EXPECT_EQ(r.header("Upgrade"), "websocket");
  }
}

TEST_P(OverBothTransports, ChunksArriveInOrderThenCloseStreamAndTheResults) {
  serve(GetParam());
  SpeechScript script;
  script.results = {{.transcript = "hello there", .channel = 1, .start = 0.5, .after_audio = 3}};
  server_->script(script);
  auto o = open(client(server_->base_url("/")));
  ASSERT_TRUE(o.connection.ok()) << error_of(o.connection);
  auto& connection = **o.connection;

  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 640 to 679 bytes, so a merged, split or swapped message would show. With
    // chunk 7 empty, 39 messages are expected from 40 sends.
    SpeechChunk chunk(i == 7 ? 0 : 640 + i);  // an empty chunk is never written
    for (std::size_t b = 0; b < chunk.size(); ++b) chunk[b] = static_cast<std::uint8_t>(i * 7 + b);
    // Copied before the send below, which moves the chunk away.
    if (!chunk.empty()) sent.emplace_back(chunk.begin(), chunk.end());
    ASSERT_TRUE(o.audio.try_send(std::move(chunk)).ok());
  }
  // What is already queued still goes out before CloseStream. Without this line the stream would
  // stay open and drain() would run into its timeout.
  o.audio = {};  // the source ends

  auto items = drain(connection);
  auto r = record(0);
  EXPECT_EQ(r.audio(), sent);
  ASSERT_FALSE(r.texts().empty());
  // Only the last text is checked, so a keep-alive sent during a slow run does no harm.
  EXPECT_EQ(r.texts().back(), R"({"type":"CloseStream"})");

  ASSERT_EQ(items.size(), 2u);  // the result, then the service's metadata before its close 1000
  auto* result = std::get_if<NovaMessage>(&items[0]);
  ASSERT_NE(result, nullptr);
  // Compared as raw text: the client hands on the service's JSON unchanged.
  EXPECT_EQ(result->json, FakeSpeechServer::nova_result(script.results[0], r.request_id));
  EXPECT_EQ(nlohmann::json::parse(std::get<NovaMessage>(items[1]).json)["type"], "Metadata");
  EXPECT_EQ(connection.request_id(), r.request_id);
}

TEST_P(OverBothTransports, TheRequestIdOfTheUpgradeAnswer) {
  serve(GetParam());
  using Id = SpeechScript::RequestId;
  for (auto mode : {Id::uuid, Id::absent, Id::malformed}) {
    SpeechScript script;
    script.request_id = mode;
    server_->script(script);
    auto o = open(client(server_->base_url("/")));
    // Each round opens one more connection on the same server, so the newest record is the one for
    // this mode.
    auto r = server_->connections().back();
    switch (mode) {
      case Id::uuid:
        ASSERT_TRUE(o.connection.ok()) << error_of(o.connection);
        EXPECT_EQ((*o.connection)->request_id(), r.request_id);
        break;
      case Id::absent:
        ASSERT_TRUE(o.connection.ok()) << error_of(o.connection);
        EXPECT_EQ((*o.connection)->request_id(), std::nullopt);
        break;
      // A missing ID is tolerated and reads as nullopt, but one that cannot be parsed fails the
      // whole open.
      case Id::malformed:
        EXPECT_EQ(error_of(o.connection),
                  "Received malformed request ID in websocket upgrade headers");
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, OverBothTransports, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_F(SpeechClientItest, SchemesMapToTheTransport) {
  struct Case {
    bool tls;
    std::string scheme;
  };
  for (const Case& c :
       {Case{false, "http"}, Case{false, "ws"}, Case{true, "https"}, Case{true, "wss"}}) {
    // Starts a fresh server in each round, which is why record(0) is right every time.
    serve(c.tls);
    // Put together by hand because base_url() takes only a path, and the scheme is what varies
    // here.
    auto base = c.scheme + "://127.0.0.1:" + std::to_string(server_->port()) + "/s/";
    auto o = open(client(base));
    EXPECT_TRUE(o.connection.ok()) << c.scheme << ": " << error_of(o.connection);
    EXPECT_EQ(record(0).path, "/s/v1/listen") << c.scheme;
  }
}

TEST_F(SpeechClientItest, RefusedUpgradesFailWithTheirStatusAndErrorButNeverTheToken) {
  serve(false);
  for (int status : {401, 402, 429, 500}) {
    SpeechScript script;
    script.refuse_status = status;
    script.dg_error = "refused " + std::to_string(status);
    server_->script(script);
    auto o = open(client(server_->base_url("/"), "secret-token"));
    auto error = error_of(o.connection);
    EXPECT_NE(error.find(std::to_string(status)), std::string::npos) << error;
    EXPECT_NE(error.find("refused " + std::to_string(status)), std::string::npos) << error;
    // The token was given to the client for this request, so the check covers a text that could
    // have carried it.
    EXPECT_EQ(error.find("secret-token"), std::string::npos) << error;
  }
}

TEST_F(SpeechClientItest, CloseCodesEndTheResultsOrEndThemWithAnError) {
  serve(false);
  struct Case {
    std::uint16_t code;  // 0: dropped without a close frame
    std::string reason;
    std::optional<std::string> error;  // none: the results just end
  };
  const Case cases[] = {
      {1000, "", std::nullopt},
      {1011, "NET-0001", "closed with 1011: NET-0001"},
      {1008, "", "closed with 1008"},
      {0, "", "connection lost without a close frame"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The audio sender stays alive in `o` while the results are drained, so these closes come
    // before the client has sent CloseStream. That is why codes other than 1000 count as errors
    // here.
    auto o = open(client(server_->base_url("/")));
    ASSERT_TRUE(o.connection.ok()) << error_of(o.connection);
    // The server must have marked this connection as upgraded before it is told to close or drop
    // it. The size is tested first so that r[i] exists.
    ASSERT_TRUE(server_->wait([&](const auto& r) { return r.size() > i && r[i].upgraded; }, kWait));
    if (c.code == 0)
      server_->drop(static_cast<int>(i));
    else
      server_->close(c.code, c.reason, static_cast<int>(i));
    auto items = drain(**o.connection);
    if (!c.error) {
      EXPECT_TRUE(items.empty()) << i;
      continue;
    }
    ASSERT_EQ(items.size(), 1u) << i;
    auto* error = std::get_if<SpeechError>(&items[0]);
    ASSERT_NE(error, nullptr) << i;
    // Only the beginning is fixed; more detail may follow it.
    EXPECT_TRUE(error->debug.starts_with(*c.error)) << error->debug;
  }
}

TEST_F(SpeechClientItest, TurnsParseAndAnyCloseAfterCloseStreamEnds) {
  serve(false);
  SpeechScript script;
  script.results = {{.transcript = "first turn", .event = "StartOfTurn"},
                    {.transcript = "first turn done", .after_audio = 1000}};
  server_->script(script);
  auto o = open(client(server_->base_url("/")), FluxSession{});
  ASSERT_TRUE(o.connection.ok()) << error_of(o.connection);
  ASSERT_TRUE(o.audio.try_send(SpeechChunk(320, 1)).ok());
  o.audio = {};

  auto items = drain(**o.connection);  // the close carries no status
  ASSERT_EQ(items.size(), 3u);
  // Captures `items` by reference, so after the second drain below it reads the failing
  // connection's items. A wrong index or type throws and fails the test.
  auto flux = [&](std::size_t i) { return std::get<FluxMessage>(items.at(i)); };
  EXPECT_TRUE(std::holds_alternative<FluxConnected>(flux(0)));
  auto start = std::get<FluxTurnInfo>(flux(1));
  EXPECT_EQ(start.event, FluxTurnEvent::StartOfTurn);
  EXPECT_EQ(start.transcript, "first turn");
  auto update = std::get<FluxTurnInfo>(flux(2));
  EXPECT_EQ(update.event, FluxTurnEvent::Update);
  EXPECT_EQ(update.transcript, "first turn done");
  EXPECT_EQ(record(0).texts(), std::vector<std::string>{R"({"type":"CloseStream"})"});

  SpeechScript failing;
  failing.ending = SpeechEnding{.kind = SpeechEnding::Kind::error,
                                .code = 1011,
                                .reason = "INTERNAL",
                                .error_code = "INTERNAL_SERVER_ERROR",
                                .error_description = "went wrong"};
  server_->script(failing);
  auto f = open(client(server_->base_url("/")), FluxSession{});
  ASSERT_TRUE(f.connection.ok()) << error_of(f.connection);
  items = drain(**f.connection);
  // The service's error arrives as an ordinary message and does not end the results. The close
  // that follows adds its own SpeechError, because the audio was still open: connected, fatal
  // error, close.
  ASSERT_EQ(items.size(), 3u);
  auto fatal = std::get<FluxFatalError>(flux(1));
  EXPECT_EQ(fatal.code, "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(fatal.description, "went wrong");
  EXPECT_EQ(std::get<SpeechError>(items[2]).debug, "closed with 1011: INTERNAL");
}

// A source that is never empty while the connection opens (a capture that outpaces the
// client): the open still ends, and what it took meanwhile goes first, in order, none lost.
TEST_F(SpeechClientItest, AnOpenEndsUnderAudioThatNeverPauses) {
  serve(false);
  // The open() helper would block until the connection is up, and this test has to keep sending
  // during that time, so it spawns the task itself.
  auto [tx, rx] = runtime::channel<SpeechChunk>(6000);
  std::atomic<bool> done{false};
  auto task = [](std::shared_ptr<SpeechClient> c, SpeechAudioSource a,
                 std::atomic<bool>* done) -> boost::asio::awaitable<std::optional<SpeechOpen>> {
    NovaSession session;
    auto opening = c->open(session, std::move(a));
    auto opened = co_await std::move(opening);
    // Set from a runtime thread as soon as the open ends; the sending loop on the test thread
    // watches it.
    done->store(true);
    co_return opened;
  };
  auto pending = runtime_.spawn(task(client(server_->base_url("/")), std::move(rx), &done));
  std::vector<std::string> sent;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done.load() && std::chrono::steady_clock::now() < deadline) {
    auto n = static_cast<std::uint32_t>(sent.size());
    // Each chunk carries its own number, lowest byte first, so a lost or swapped one shows. Number
    // 258 becomes the bytes 2, 1, 0, 1.
    SpeechChunk chunk{std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), 1};
    std::string bytes(chunk.begin(), chunk.end());
    // Only accepted chunks are counted. When the channel refuses one, `sent` does not grow and the
    // next round tries the same number again.
    if (tx.try_send(std::move(chunk)).ok()) sent.push_back(std::move(bytes));
  }
  ASSERT_TRUE(done.load()) << "still opening after " << sent.size() << " chunks";
  auto opened = pending.wait_for(kWait);
  ASSERT_TRUE(opened.ok());
  auto& connection = **opened;
  ASSERT_TRUE(connection.ok()) << error_of(connection);
  tx = {};  // the source ends

  // Run for its waiting, not its items: once the results have ended, the server's record holds all
  // the audio.
  drain(**connection);
  EXPECT_EQ(record(0).audio(), sent);
}

TEST_F(SpeechClientItest, CertificateFromAnUnknownAuthorityIsRefused) {
  // The clients built by client() trust the test authority, and this certificate comes from
  // another one, so the handshake has to fail on the client's side.
  auto options = server_options(true);
  options.cert_pem = fakes::kUnknownCaServerCertPem;
  options.key_pem = fakes::kUnknownCaServerKeyPem;
  server_ = std::make_unique<FakeSpeechServer>(options);
  ASSERT_TRUE(server_->start());
  auto o = open(client(server_->base_url("/")));
  EXPECT_NE(error_of(o.connection).find("TLS handshake"), std::string::npos)
      << error_of(o.connection);
  // The server still records the connection, which got as far as TCP but never reached the
  // upgrade.
  EXPECT_FALSE(record(0).upgraded);
}

// Puts a clock that moves only on advance() under the client, so timeouts of many seconds are
// tested without waiting for them.
class SpeechClientVirtualTime : public SpeechClientItest {
 protected:
  SpeechClientVirtualTime() { clock_ = virtual_clock_; }

  // Waits until the client's tasks have parked on `n` sleeps.
  bool sleeping(std::size_t n) {
    // Measured on the real clock, since the virtual one stands still while this loop runs.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (virtual_clock_->sleepers() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::shared_ptr<runtime::VirtualClock> virtual_clock_ = std::make_shared<runtime::VirtualClock>();
};

TEST_F(SpeechClientVirtualTime, NotesSendKeepAliveAfterFourSilentSecondsAndTurnsNever) {
  serve(false);
  auto notes = open(client(server_->base_url("/")));
  ASSERT_TRUE(notes.connection.ok()) << error_of(notes.connection);
  for (std::size_t k = 1; k <= 3; ++k) {  // 12 s of silence
    // The client must be asleep before the clock moves. A sleep that began after the advance would
    // count from the new time and miss this step.
    ASSERT_TRUE(sleeping(1));
    virtual_clock_->advance(4s);
    // Waiting for message k before the next advance ties each keep-alive to its own four seconds:
    // one at 4 s, two at 8 s, three at 12 s.
    ASSERT_TRUE(server_->wait_for_messages(0, k, kWait)) << k;
  }
  EXPECT_EQ(record(0).texts(), std::vector<std::string>(3, R"({"type":"KeepAlive"})"));
  notes = {};

  auto turns = open(client(server_->base_url("/")), FluxSession{});
  ASSERT_TRUE(turns.connection.ok()) << error_of(turns.connection);
  virtual_clock_->advance(12s);
  // The chunk serves as a marker. A keep-alive from the 12 s before it would have reached the
  // server first, so a single binary message proves there was none.
  ASSERT_TRUE(turns.audio.try_send(SpeechChunk(320, 2)).ok());
  ASSERT_TRUE(server_->wait_for_messages(1, 1, kWait));
  auto r = record(1);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_TRUE(r.messages[0].binary);
}

TEST_F(SpeechClientVirtualTime, AStalledUpgradeFailsAfterTenSecondsAndAStopEndsItAtOnce) {
  serve(false);
  SpeechScript stall;
  stall.stall_upgrade = true;
  // Scripted twice, once for each of the two opens below.
  server_->script(stall);
  server_->script(stall);
  auto c = client(server_->base_url("/"));

  auto [tx, rx] = runtime::channel<SpeechChunk>(16);
  auto pending = spawn_open(c, NovaSession{}, std::move(rx));
  // A target in the record means the server has read the request, so the client is now waiting for
  // the answer and not still connecting.
  ASSERT_TRUE(
      server_->wait([](const auto& r) { return r.size() == 1 && !r[0].target.empty(); }, kWait));
  ASSERT_TRUE(sleeping(1));
  virtual_clock_->advance(9900ms);
  // The 100 ms are real time, given to a timeout that fires too early. The next advance brings the
  // virtual total to exactly 10 s.
  EXPECT_FALSE(pending.wait_for(100ms).ok());
  virtual_clock_->advance(100ms);
  auto timed_out = pending.wait_for(kWait);
  ASSERT_TRUE(timed_out.ok());
  EXPECT_TRUE(error_of(**timed_out).starts_with("connection failed")) << error_of(**timed_out);

  auto [tx2, rx2] = runtime::channel<SpeechChunk>(16);
  auto stopped = spawn_open(c, NovaSession{}, std::move(rx2));
  ASSERT_TRUE(
      server_->wait([](const auto& r) { return r.size() == 2 && !r[1].target.empty(); }, kWait));
  tx2 = {};  // what a stop of the client does to the audio source
  // The clock is not advanced for this one: the end of the audio alone has to finish the open.
  auto ended = stopped.wait_for(kWait);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(error_of(**ended), "the audio source ended while the connection opened");
}

}  // namespace
}  // namespace desktop::platform::linux
