// A streamed model answer held before one of its pieces until the test
// releases it: the model server is "silent" at a chosen point of the answer.
// A gate opens by itself after 45 s (longer than a test waits for an event,
// so a turn that only notices an end at its next event still fails the
// test), so a failing test cannot hang the model server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "support/scripted_ollama.h"

namespace halvane::test {

class Gate {
 public:
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(45), [this] { return open_; });
  }
  void release() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// `turn` streamed, with the gate waited on before piece `before_piece`.
inline ScriptedReply held(const ChatTurn& turn, std::size_t before_piece, const std::shared_ptr<Gate>& gate) {
  ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.pieces = ScriptedOllama::stream_body(turn);
  reply.before_piece = [gate, before_piece](std::size_t index) {
    if (index == before_piece) gate->wait();
  };
  return reply;
}

}  // namespace halvane::test
