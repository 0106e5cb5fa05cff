// A test suite that shares one real backend and one scripted model server
// among its tests: the backend's OLLAMA_BASE_URL names the model server.
// Each suite (the Suite parameter) gets its own pair, made before its first
// test and stopped after its last.
#pragma once

#include <gtest/gtest.h>

#include "support/backend_process.h"
#include "support/scripted_ollama.h"

namespace halvane::test {

template <class Suite>
class ModelBackendSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ollama_ = new ScriptedOllama();
    BackendOptions options;
    options.env["OLLAMA_BASE_URL"] = ollama_->base_url();
    backend_ = new BackendProcess(options);
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete ollama_;
    backend_ = nullptr;
    ollama_ = nullptr;
  }
  static const BackendProcess& b() { return *backend_; }

  static inline ScriptedOllama* ollama_ = nullptr;
  static inline BackendProcess* backend_ = nullptr;
};

}  // namespace halvane::test
