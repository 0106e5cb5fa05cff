// The backend's route table: every API path with the function that answers
// it, in the order in which routes are matched.
#pragma once

#include "core/router.h"

namespace halvane {

Router build_routes();

}  // namespace halvane
