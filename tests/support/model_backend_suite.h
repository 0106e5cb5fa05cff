// A test suite that shares one real backend and one scripted model server
// among its tests: the backend's OLLAMA_BASE_URL names the model server.
// Each suite (the Suite parameter) gets its own pair, made before its first
// test and stopped after its last; a suite that defines a static
// extra_env() starts its backend with those variables too.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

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
    for (const auto& [name, value] : Suite::extra_env()) options.env[name] = value;
    backend_ = new BackendProcess(options);
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete ollama_;
    backend_ = nullptr;
    ollama_ = nullptr;
  }
  static const BackendProcess& b() { return *backend_; }
  static std::map<std::string, std::string> extra_env() { return {}; }

  static inline ScriptedOllama* ollama_ = nullptr;
  static inline BackendProcess* backend_ = nullptr;
};

}  // namespace halvane::test
