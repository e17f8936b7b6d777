#pragma once
// Runs one action.
#include "orvel_core/action.h"
#include "orvel_device/link.h"
#include "orveld/context.h"
#include "orveld/error.h"

namespace orveld::execute {

Result<void> execute(ActionContext& context, const orvel_core::Action& action, const orvel_device::Link& link);

}  // namespace orveld::execute
