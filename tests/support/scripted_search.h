// A scripted web-search service of the Serper kind owned by a test: POST of a
// JSON query, answered from a queue of replies (default: two organic results
// and one news item); every request is recorded.
#pragma once

#include <deque>
#include <mutex>

#include "support/scripted_server.h"

namespace halvane::test {

class ScriptedSearch : public ScriptedServer {
 public:
  explicit ScriptedSearch(int port = 0, std::string address = "127.0.0.1");
  ~ScriptedSearch() override;

  // The endpoint URL to configure as the search URL.
  std::string url() const { return base_url() + "/search"; }
  void push_reply(ScriptedReply reply);
  static Json default_answer();

 private:
  ScriptedReply handle(const RecordedRequest& request);

  std::mutex state_mutex_;
  std::deque<ScriptedReply> replies_;
};

}  // namespace halvane::test
