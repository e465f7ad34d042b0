/*
 * Runs HTTP requests through one curl multi handle that a single transfer thread drives. perform()
 * checks the header values, wraps the request in a Transfer and queues it under the engine's
 * mutex; a cancellation queues just the transfer's id. The thread swaps both queues out, starts
 * and aborts transfers, lets curl move data through on_header and on_body, and hands an
 * HttpResponse to the transfer's done callback. Callers touch the mutex-guarded fields, the id
 * counter and curl_multi_wakeup, while the map of active transfers belongs to the thread.
 * Destroying the engine fails whatever is still pending before the multi handle is freed.
 */
#include "services/api_client/curl_transport.h"

#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "services/api_client/post_completion.h"

namespace desktop::services::api_client {

namespace {

// libcurl opens its sockets without close-on-exec: a child started while a connection is kept
// for reuse (the web view's processes, an installer) would hold it open.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// One request with all its curl state. Curl holds raw pointers to this object and to its error
// buffer, so it stays at one heap address while the unique_ptr owning it moves from queue to map.
struct Transfer {
  std::uint64_t id = 0;
  HttpRequest request;
  std::function<void(HttpResponse)> done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  int header_status = 0;
  bool saw_location = false;
  bool follows = false;  // curl follows this transfer's redirects
  bool headers_complete = false;
  bool over_limit = false;
  bool out_of_memory = false;
  // Holds the announced length of the current response; empty when there was none or it could not
  // be parsed.
  std::optional<std::uint64_t> content_length;
  bool saw_content_length = false;

  // The easy handle goes first because it still refers to the header list. The error buffer, a
  // member, outlives both.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// Returning less than was handed over makes curl abort the transfer; no exception may cross
// back into C.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // The body never exceeds max_body, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a chunk of 3 exceeds the remaining 2 and is refused whole, leaving the 8 bytes for
  // finish().
  if (n > t->request.max_body - t->body.size()) {
    t->over_limit = true;
    return 0;
  }
  try {
    // The observer sees 2xx bodies alone, so an error page is not mistaken for the download; it is
    // still collected below.
    if (t->request.on_chunk && t->header_status >= 200 && t->header_status <= 299) {
      // A download with an announced length gets its buffer once: growing a large one step by
      // step holds the old and the new copy at once, and the allocator keeps the freed steps.
      if (t->body.empty() && t->content_length && *t->content_length <= t->request.max_body)
        t->body.reserve(static_cast<std::size_t>(*t->content_length));
      // The view points into curl's buffer and is valid just for this call.
      t->request.on_chunk(std::string_view(data, n), t->content_length);
    }
    t->body.append(data, n);
  } catch (...) {
    t->out_of_memory = true;
    return 0;
  }
  return n;
}

// Follows the header blocks so that a failure after the final status line counts as an
// unreadable body rather than as no answer at all.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A status line opens a new block, after an interim 1xx or a followed redirect for instance, so
  // everything learnt from the previous block is reset. "HTTP/1.1 302 Found" gives 302.
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    t->header_status = space == std::string_view::npos ? 0 : std::atoi(line.data() + space + 1);
    t->saw_location = false;
    t->headers_complete = false;
    t->content_length.reset();
    t->saw_content_length = false;
  } else if (line.size() > 15 && curl_strnequal(line.data(), "content-length:", 15)) {
    // Only the first one counts.
    if (!t->saw_content_length) t->content_length = parse_content_length(line.substr(15));
    // Kept apart from the parsed value: if the first length is malformed, content_length stays
    // empty and a later, readable one is still ignored.
    t->saw_content_length = true;
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends a block. A GET's 302 with a Location is not final, so losing the next
    // hop counts as no answer; the same 302 to a PATCH is final, as curl does not follow it. A 100
    // is below 200 and never final.
    bool redirect =
        t->follows && t->header_status >= 300 && t->header_status < 400 && t->saw_location;
    t->headers_complete = t->header_status >= 200 && !redirect;
  } else if (line.size() > 9 && curl_strnequal(line.data(), "location:", 9)) {
    t->saw_location = true;
  }
  return size * count;
}

// Guards curl_global_init, which the whole process shares, across all transports.
std::once_flag g_curl_init;

// Curl reports an expired connect timeout as CURLE_OPERATION_TIMEDOUT too, so that case comes out
// as TimedOut, not ConnectFailed.
TransportFault fault_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFault::TimedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFault::ConnectFailed;
    default:
      return TransportFault::Other;
  }
}

}  // namespace

struct CurlTransport::Engine {
  CURLM* multi = nullptr;
  std::string user_agent;
  std::optional<std::string> ca_pem;
  std::atomic<std::uint64_t> next_id{1};

  // Guards the two queues and the stop flag below; it is released before any curl call.
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancelled;
  bool stopping = false;

  std::map<CURL*, std::unique_ptr<Transfer>> active;  // transfer thread only
  std::thread thread;

  // The order matters: set the flag, wake the thread out of its poll, join it once it has failed
  // its transfers, and then free the multi handle it was using. The checks cover an engine whose
  // creation stopped before it had a handle or a thread.
  ~Engine() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
    if (multi) curl_multi_cleanup(multi);
  }

  // Runs on the caller's thread. curl_multi_wakeup is the one multi function that may be called
  // while another thread uses the handle, so the transfer itself is started later, in run().
  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      cancelled.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  // Reports a failure without a status. The caller still owns the transfer and must have taken it
  // out of the active map, if it was there.
  static void fail(Transfer& t, std::string message) {
    HttpResponse r;
    r.transport_error = std::move(message);
    r.fault = TransportFault::Other;
    t.done(std::move(r));
  }

  // Runs on the transfer thread. On an early failure the local unique_ptr frees the transfer after
  // done has been called.
  void start(std::unique_ptr<Transfer> t) {
    t->easy = curl_easy_init();
    if (!t->easy) return fail(*t, "failed to create a transfer");
    CURL* e = t->easy;
    const HttpRequest& req = t->request;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    // Keeps curl from using signals for time-outs, which would be unsafe in a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // On a redirect curl re-sends a PATCH without its body and turns a POST into a GET, and the
    // new address's answer would pass for the write's: a write takes its 3xx as it comes. A read
    // may follow, but never from https down to plain http.
    t->follows = req.method == "GET";
    if (t->follows) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      // An eleventh redirect ends the transfer with an error, which finish() reports as a
      // transport error because no final header block was seen.
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
                       req.url.starts_with("https://") ? "https" : "http,https");
    } else {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    // CURL_BLOB_COPY makes curl keep its own copy of the certificates, which is also why the
    // const_cast does no harm: the bytes are only read.
    if (ca_pem) {
      curl_blob blob{const_cast<char*>(ca_pem->data()), ca_pem->size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    // A zero time-out leaves curl's own default in force; the same goes for the connect limit.
    if (req.timeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.connect_timeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(req.connect_timeout.count()));
    // Less than one byte per second for this many seconds ends the transfer as timed out, so a
    // slow but moving download can go on.
    if (req.stall_limit.count() > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_limit.count()));
    }
    // curl sends a request again, unasked, when the kept-alive connection it reused closes
    // before any answer; the server may have acted on the first copy. A POST or PATCH (not
    // idempotent) therefore always takes a new connection, which curl never re-sends on.
    if (req.method != "GET") curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    if (req.method == "POST") curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (req.method != "GET" && req.method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method != "GET") {
      const std::string& body = req.body ? *req.body : t->body;  // t->body is still empty
      // The size must be set before COPYPOSTFIELDS, which otherwise measures the text up to its
      // first NUL byte. An absent body is sent as an empty one.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    for (const auto& [name, value] : req.headers) {
      // "Name;" is curl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t->headers = curl_slist_append(t->headers, line.c_str());
    }
    // A name with nothing after the colon removes curl's own header: without this, curl may send
    // "Expect: 100-continue" with larger bodies and wait for the server's go-ahead.
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) return fail(*t, "failed to start a transfer");
    // From here the map owns the transfer, keyed by the handle that curl will name in its
    // completion message.
    active.emplace(e, std::move(t));
  }

  // Turns curl's result into one of three outcomes: a full response, a status with a body error
  // when the final headers had arrived, or a transport error.
  void finish(CURL* easy, CURLcode rc) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    // The handle must leave the multi handle before the Transfer's destructor cleans it up.
    curl_multi_remove_handle(multi, easy);
    // Curl's detailed text is preferred; the buffer is empty when curl wrote none, and the generic
    // text for the code is used.
    std::string message = t->error[0] ? t->error : curl_easy_strerror(rc);
    HttpResponse r;
    // Set for body failures as well, so a time-out in the middle of a body has both a status and
    // TimedOut.
    if (rc != CURLE_OK) r.fault = fault_of(rc);
    if (rc == CURLE_OK) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      r.status = static_cast<int>(code);
      r.body = std::move(t->body);
    } else if (t->headers_complete) {
      r.status = t->header_status;
      if (t->over_limit) {
        r.body_over_limit = true;
        r.body = std::move(t->body);
        r.body_error = fmt::format("response body larger than {} bytes", t->request.max_body);
      } else if (t->out_of_memory) {
        r.body_error = std::string("response body does not fit in memory");
      } else {
        r.body_error = "error decoding response body: " + message;
      }
    } else {
      r.transport_error = std::move(message);
    }
    t->done(std::move(r));
  }

  // An id that is no longer active is ignored: its transfer has already finished and called done.
  // An aborted transfer reports no status, even if its headers had arrived.
  void abort_transfer(std::uint64_t id, std::string_view why) {
    for (auto& [easy, t] : active) {
      if (t->id != id) continue;
      std::unique_ptr<Transfer> taken = std::move(t);
      active.erase(easy);
      curl_multi_remove_handle(multi, taken->easy);
      fail(*taken, std::string(why));
      return;
    }
  }

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      std::vector<std::uint64_t> cancels;
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        // Swapping keeps the lock short and lets callers queue more work while this batch is
        // handled.
        fresh.swap(incoming);
        cancels.swap(cancelled);
        stop = stopping;
      }
      // Transfers not yet started are in no map, so they are failed separately. Pending
      // cancellations can be dropped, as every transfer ends here anyway.
      if (stop) {
        for (auto& t : fresh) fail(*t, "HTTP client shut down");
        while (!active.empty()) abort_transfer(active.begin()->second->id, "HTTP client shut down");
        return;
      }
      // Starting comes before cancelling, so a request submitted and cancelled within the same
      // pass is found by its id.
      for (auto& t : fresh) start(std::move(t));
      for (auto id : cancels) abort_transfer(id, "request cancelled");
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      // The handle and result are passed by value because finish() removes the handle, which
      // invalidates the message.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      // Sleeps until a socket is ready, a wakeup arrives or a second passes. A wakeup sent before
      // the poll makes it return at once, so work queued since the swap is not left waiting.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

// Accepts blanks around the digits and one leading plus: " +42\r\n" gives 42, while "4 2", "-1"
// and an empty value give nullopt.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n'))
    value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap: 18446744073709551615 is accepted, but with a
    // final 6 the bound drops to 1844674407370955160, below n, and the value is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

namespace {

// The standard reason phrases: the one table every status text of the program is rendered from.
std::string_view reason_phrase(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return "<unknown status code>";
}

}  // namespace

// For example "404 Not Found"; a number outside the table, such as 599, gives "599 <unknown status
// code>".
std::string status_with_reason(int status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

// Allows tabs and printable ASCII. Line breaks are refused, since they would end the header and
// begin another; an empty value passes.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

Result<std::shared_ptr<CurlTransport>> CurlTransport::create(std::string user_agent,
                                                             std::optional<std::string> ca_pem) {
  // The result is kept, so if the first initialisation fails, later calls return the same error
  // without trying again.
  static CURLcode init = CURLE_OK;
  std::call_once(g_curl_init, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return Err(std::string(curl_easy_strerror(init)));
  auto engine = std::make_shared<Engine>();
  engine->multi = curl_multi_init();
  if (!engine->multi) return Err(std::string("curl multi handle could not be created"));
  engine->user_agent = std::move(user_agent);
  engine->ca_pem = std::move(ca_pem);
  // The thread starts last because it reads the fields above without a lock. It gets a raw
  // pointer: a shared one would keep the engine alive, and its destructor, which stops the thread,
  // would never run.
  engine->thread = std::thread([e = engine.get()] { e->run(); });
  return std::shared_ptr<CurlTransport>(new CurlTransport(std::move(engine)));
}

CurlTransport::CurlTransport(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

// Drops this transport's reference; when it is the last, the engine's destructor stops the thread
// and fails pending requests.
CurlTransport::~CurlTransport() = default;

boost::asio::awaitable<HttpResponse> CurlTransport::perform(HttpRequest request) {
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_value(value)) {
      HttpResponse refused;
      refused.transport_error = "failed to parse header value of " + name;
      refused.fault = TransportFault::Other;
      co_return refused;
    }
  }
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(HttpResponse)>(
      [](auto handler, std::shared_ptr<Engine> engine, HttpRequest req) {
        // Read before the handler is moved away on the next line.
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        detail::SharedCompletion<decltype(handler), HttpResponse> completion(std::move(handler));
        auto t = std::make_unique<Transfer>();
        // Cancellation names the transfer by this number, not by pointer, so a late cancel cannot
        // reach a freed transfer.
        t->id = engine->next_id++;
        t->request = std::move(req);
        t->done = [completion](HttpResponse r) { completion.complete(std::move(r)); };
        if (slot.is_connected()) {
          // The slot is set up before submit(), after which the transfer thread may complete the
          // request at any moment. The weak pointer makes cancelling after the engine is gone do
          // nothing.
          slot.assign(
              [weak = std::weak_ptr<Engine>(engine), id = t->id](boost::asio::cancellation_type) {
                if (auto e = weak.lock()) e->cancel(id);
              });
        }
        engine->submit(std::move(t));
      },
      boost::asio::use_awaitable, engine_, std::move(request));
}

}  // namespace desktop::services::api_client
