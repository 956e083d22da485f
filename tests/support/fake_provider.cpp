/*
 * Runs a local HTTP server that stands in for a chat-completions service. Each POST whose path
 * ends in /chat/completions is recorded and shown to an optional observer. It is then answered
 * with the next reply from a first-in, first-out queue filled by enqueue, and the reply's pieces
 * are streamed as chunks with scripted delays. One mutex guards the requests, the queue, the
 * observer and the stopping flag. Destruction sets that flag first so any reply still pausing ends
 * early.
 */
#include "support/fake_provider.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace quorvel::test_support {
namespace {

// ASCII-only lowering; bytes outside A to Z, UTF-8 included, pass through unchanged.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

// Wraps a delta in a chunk with a single choice at index 0.
std::string chunk_with_delta(nlohmann::json delta) {
  nlohmann::json chunk = {{"id", "chatcmpl-fake"},
                          {"object", "chat.completion.chunk"},
                          {"choices", {{{"index", 0}, {"delta", std::move(delta)}}}}};
  return chunk.dump();
}

}  // namespace

// Compares exactly against stored names, which the server has lowered, so callers must pass the
// name in lower case; the first match wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

FakeProvider::FakeProvider() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(
      R"(.*/chat/completions)", [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.method = req.method;
        record.path = req.path;
        for (const auto& [name, value] : req.headers) {
          record.headers.emplace_back(lower(name), value);
        }
        record.body = req.body;
        // A body that is not JSON leaves a discarded value in json instead of throwing, and the
        // raw body is still recorded.
        record.json = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
        // The observer is copied under the lock and called after the lock is released, so an
        // observer may call requests or enqueue without deadlock.
        std::function<void(const RecordedRequest&)> observer;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(record);
          observer = observer_;
        }
        if (observer) {
          observer(record);
        }
        // The request is recorded even when no reply is queued; the client then sees a 500.
        auto reply = take_reply();
        if (!reply) {
          res.status = 500;
          res.set_content("no scripted reply", "text/plain");
          return;
        }
        if (!pause(reply->delay_before_head)) {
          res.status = 503;
          return;
        }
        res.status = reply->status;
        for (const auto& [name, value] : reply->headers) {
          res.set_header(name, value);
        }
        // The content provider runs after this handler returns, and shared ownership keeps the
        // reply's pieces alive for it.
        auto shared = std::make_shared<ScriptedReply>(std::move(*reply));
        res.set_chunked_content_provider(shared->content_type,
                                         [this, shared](std::size_t, httplib::DataSink& sink) {
                                           for (const auto& piece : shared->pieces) {
                                             if (!pause(shared->delay_before_piece)) {
                                               return false;
                                             }
                                             if (!sink.write(piece.data(), piece.size())) {
                                               return false;
                                             }
                                           }
                                           if (!pause(shared->hold_open) || shared->cut_short) {
                                             return false;
                                           }
                                           sink.done();
                                           return true;
                                         });
      });
  // Listens only on loopback, on a port the system picks; base_url reports that port.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("fake provider: cannot bind 127.0.0.1");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the server runs, so a provider destroyed at once would never end.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// stopping_ is set and waiters woken before stop(), so handlers sleeping in pause return at once
// and join does not wait out their delays.
FakeProvider::~FakeProvider() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string FakeProvider::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

void FakeProvider::enqueue(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

// A copy taken under the lock, unaffected by requests that arrive later.
std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeProvider::pending_replies() const {
  std::lock_guard lock(mutex_);
  return replies_.size();
}

void FakeProvider::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// Replies are used in the order they were enqueued, one per request.
std::optional<ScriptedReply> FakeProvider::take_reply() {
  std::lock_guard lock(mutex_);
  if (replies_.empty()) {
    return std::nullopt;
  }
  ScriptedReply reply = std::move(replies_.front());
  replies_.pop_front();
  return reply;
}

// Waits up to delay and wakes early once stopping_ is set; a zero or negative delay does not wait
// at all. Returns false when the provider is stopping.
bool FakeProvider::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  if (delay.count() > 0) {
    stopping_changed_.wait_for(lock, delay, [this] { return stopping_; });
  }
  return !stopping_;
}

std::string text_chunk(std::string_view text) {
  return chunk_with_delta({{"content", std::string(text)}});
}

std::string reasoning_chunk(std::string_view text) {
  return chunk_with_delta({{"reasoning_content", std::string(text)}});
}

// Writes only the fields given; function appears only when a name or arguments are given. index is
// any JSON, so tests can send unusual values.
std::string tool_call_chunk(const nlohmann::json& index, std::optional<std::string> id,
                            std::optional<std::string> name, std::optional<std::string> arguments,
                            std::optional<std::string> type) {
  nlohmann::json call = {{"index", index}};
  if (id) {
    call["id"] = *id;
  }
  if (type) {
    call["type"] = *type;
  }
  if (name || arguments) {
    nlohmann::json function = nlohmann::json::object();
    if (name) {
      function["name"] = *name;
    }
    if (arguments) {
      function["arguments"] = *arguments;
    }
    call["function"] = std::move(function);
  }
  return chunk_with_delta({{"tool_calls", nlohmann::json::array({std::move(call)})}});
}

// Carries an empty delta and the finish reason; unlike chunk_with_delta it has no object field.
std::string finish_chunk(std::string_view reason) {
  nlohmann::json chunk = {{"id", "chatcmpl-fake"},
                          {"choices",
                           {{{"index", 0},
                             {"delta", nlohmann::json::object()},
                             {"finish_reason", std::string(reason)}}}}};
  return chunk.dump();
}

// choices is empty, so this chunk carries only token counts.
std::string usage_chunk(std::uint64_t prompt, std::uint64_t completion, std::uint64_t total) {
  nlohmann::json chunk = {
      {"id", "chatcmpl-fake"},
      {"choices", nlohmann::json::array()},
      {"usage",
       {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", total}}}};
  return chunk.dump();
}

// Each payload becomes one data event ending in a blank line; done appends the [DONE] event.
std::string sse_body(const std::vector<std::string>& payloads, bool done) {
  std::string body;
  for (const auto& payload : payloads) {
    body += "data: " + payload + "\n\n";
  }
  if (done) {
    body += "data: [DONE]\n\n";
  }
  return body;
}

// Ten bytes with size 4 give pieces of 4, 4 and 2 bytes; an empty body gives none.
std::vector<std::string> split_every(std::string_view body, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < body.size(); at += size) {
    pieces.emplace_back(body.substr(at, size));
  }
  return pieces;
}

ScriptedReply sse_reply(std::string body, std::size_t piece_size) {
  ScriptedReply reply;
  // A piece size of zero sends the body as a single piece.
  reply.pieces =
      piece_size == 0 ? std::vector<std::string>{std::move(body)} : split_every(body, piece_size);
  return reply;
}

ScriptedReply json_reply(const nlohmann::json& body, int status) {
  ScriptedReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.pieces = {body.dump()};
  return reply;
}

ScriptedReply error_reply(int status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  ScriptedReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.headers = std::move(headers);
  reply.pieces = {std::move(body)};
  return reply;
}

// pieces takes precedence over body, and piece_size applies only to body; with neither, pieces
// keeps its default. A field of the wrong type raises a JSON exception, which becomes the error
// message. Delays are read in milliseconds from the _ms keys.
tl::expected<ScriptedReply, std::string> scripted_reply_from_json(const nlohmann::json& value) {
  if (!value.is_object()) {
    return tl::unexpected(std::string("a reply must be a JSON object"));
  }
  ScriptedReply reply;
  try {
    reply.status = value.value("status", 200);
    reply.content_type = value.value("content_type", reply.content_type);
    if (auto headers = value.find("headers"); headers != value.end()) {
      for (const auto& [name, header] : headers->items()) {
        reply.headers.emplace_back(name, header.get<std::string>());
      }
    }
    if (auto pieces = value.find("pieces"); pieces != value.end()) {
      reply.pieces = pieces->get<std::vector<std::string>>();
    } else if (auto body = value.find("body"); body != value.end()) {
      auto piece_size = value.value("piece_size", std::size_t{0});
      std::string text = body->get<std::string>();
      reply.pieces =
          piece_size == 0 ? std::vector<std::string>{text} : split_every(text, piece_size);
    }
    reply.delay_before_head = std::chrono::milliseconds(value.value("delay_before_head_ms", 0));
    reply.delay_before_piece = std::chrono::milliseconds(value.value("delay_before_piece_ms", 0));
    reply.hold_open = std::chrono::milliseconds(value.value("hold_open_ms", 0));
    reply.cut_short = value.value("cut_short", false);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string("bad reply: ") + e.what());
  }
  return reply;
}

// Headers become an array of [name, value] pairs, which keeps their order and repeated names; the
// parsed json is left out.
nlohmann::json recorded_request_to_json(const RecordedRequest& request) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers) {
    headers.push_back({name, value});
  }
  return {{"method", request.method},
          {"path", request.path},
          {"headers", std::move(headers)},
          {"body", request.body}};
}

}  // namespace quorvel::test_support
