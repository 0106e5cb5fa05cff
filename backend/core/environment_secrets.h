// The secret variables of the backend's environment (the model key, the
// web-search keys, the SSH password, the session token): taken out of the
// process's environment once at start, so that neither the programs it
// starts nor a reader of /proc/<pid>/environ (which shows the block the
// process started with, whatever unsetenv did since) finds them. Keeps no
// state.
#pragma once

#include <map>
#include <string>

#include "common/system.h"

namespace halvane {

// Every variable whose value is a secret.
inline constexpr const char* SECRET_ENVIRONMENT_VARIABLES[] = {
    "MORVA_LITE_MODEL_API_KEY", "WEB_SEARCH_API_KEY", "SERPER_API_KEY", "MORVA_LITE_SSH_PASSWORD",
    "HALVANE_API_TOKEN"};

// Takes the secret variables out of the process's environment: answers the
// value of each that was set (the first entry of its name), removes every
// entry of their names from the environment and overwrites the bytes of
// each removed "NAME=value" entry with zeros where they lie (the start's
// block for the environment the process started with). Not thread-safe:
// called at the start of main, before any thread runs.
std::map<std::string, std::string> take_secret_environment();

// A lookup that answers the taken values first, then `rest`.
EnvLookup with_taken_values(std::map<std::string, std::string> taken, EnvLookup rest);

}  // namespace halvane
