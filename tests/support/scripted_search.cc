/*
 * Answers search requests with queued replies in push order, then with a fixed default once the
 * queue is empty. The base server calls handle() on connection threads while the test pushes, so
 * both sides lock state_mutex_.
 */
#include "support/scripted_search.h"

namespace halvane::test {

ScriptedSearch::ScriptedSearch(int port, std::string address)
    : ScriptedServer([this](const RecordedRequest& r) { return handle(r); }, port, std::move(address), false) {
  // Started here and not by the base, since handle() needs the mutex and queue of this class.
  start();
}

// Joins those threads before the queue is destroyed.
ScriptedSearch::~ScriptedSearch() { stop(); }

void ScriptedSearch::push_reply(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  replies_.push_back(std::move(reply));
}

Json ScriptedSearch::default_answer() {
  return {{"searchParameters", {{"q", "halvane"}, {"type", "search"}, {"engine", "google"}}},
          {"organic",
           {{{"title", "Первый результат"},
             {"link", "https://example.org/one"},
             {"snippet", "Snippet one"},
             {"date", "Dec 1, 2026"},
             {"position", 1}},
            {{"title", "Second"}, {"link", "https://example.org/two"}, {"snippet", "Snippet two"}, {"position", 2}}}},
          {"news",
           {{{"title", "News"},
             {"link", "https://news.example.org/a"},
             {"snippet", "Fresh"},
             {"date", "2 hours ago"},
             {"source", "Example News"}}}},
          {"credits", 1}};
}

// The request is not looked at, so any method, path or query gets the next reply.
ScriptedReply ScriptedSearch::handle(const RecordedRequest&) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!replies_.empty()) {
    ScriptedReply reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  return ScriptedReply::json(default_answer());
}

}  // namespace halvane::test
