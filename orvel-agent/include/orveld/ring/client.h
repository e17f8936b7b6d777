#pragma once
// The ring thread's body: a Wayland client that shows the Actions Ring on request.
#include "orveld/ring/ring.h"

namespace orveld::ring::client {

// Runs until the request queue closes (every sender gone) or the compositor connection fails.
// Without a compositor it discards requests, sending no event, until the queue closes.
// Requests that come before the compositor's globals are known wait for them, ten seconds at
// most.
void run(RequestReceiver requests, EventSender events);

}  // namespace orveld::ring::client
